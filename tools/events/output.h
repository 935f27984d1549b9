// The output of brakvel-events: the file (or standard output) that every
// record's JSON line goes to, and the finishing of a line that a killed
// reader may have begun.
#pragma once

#include <string>

#include "intake.h"

class output_sink {
public:
    output_sink() = default;
    ~output_sink();
    output_sink(const output_sink&) = delete;
    output_sink& operator=(const output_sink&) = delete;

    // Opens path for appending (created when missing); empty: standard
    // output. False with error set.
    bool open(const std::string& path, std::string& error);
    // Notes in note where the next line starts: the file and its size when
    // the output is a regular file, offset -1 otherwise.
    void position(intake_note& note) const;
    // Writes line and a line feed; false with errno set.
    bool write_line(const std::string& line) const;
    // Makes sure the line of note stands whole in the output, once: on the
    // file it was begun on, what a killed writer left of it is completed or
    // found complete; elsewhere (another file, a pipe, a terminal) it is
    // written whole, and wrote_again says so. False with errno set.
    bool finish_line(const intake_note& note, bool& wrote_again) const;
    // Ends with a line feed a regular output whose last line a kill cut
    // short (a notice: a record's line is finished by finish_line), so the
    // next line starts on a line of its own.
    void end_torn_line() const;

private:
    int fd_ = 1;
    bool own_ = false;
};
