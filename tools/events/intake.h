// The intake note: the file "intake" in the spool directory says where the
// record in hand stands, so that a reader killed at any step of a take can
// finish that take exactly on its next start. It names the record by its
// content (its text and its JSON line) and the queue by what tells it apart
// from any later queue with the same identifier, and says how far the output
// was before the record's line went to it.
//
// It is written in place with one pwrite within the first page, which a
// kill cannot tear, and not synced: it has to outlive the process, not the
// machine, whose queue goes down with it. A checksum finds a note that a
// crash of the machine or a person damaged. The page ends in a field that
// the note of a record stored for a child to take clears: that child writes
// its number there before it takes the record out of the queue (take.h).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

// The file's name in the spool directory.
constexpr const char* INTAKE_FILE = "intake";

// The steps of a take, each noted before it is done.
enum class intake_state {
    none,     // no record in hand (a first start, or a note set aside)
    storing,  // the record is being spooled and written to the output; not taken out of the queue
    stored,   // spooled and written; being taken out of the queue
    taken,    // out of the queue: nothing left to do
};

// The queue as a note names it: its identifier alone may come again after
// the queue is removed and made anew, its identifier, creation time and the
// machine's boot together do not.
struct queue_identity {
    int id = -1;
    long long created = 0;  // msg_ctime
    std::string boot;       // the kernel's boot id

    bool operator==(const queue_identity&) const = default;
};

// Everything a note holds.
struct intake_note {
    intake_state state = intake_state::none;
    uint64_t seq = 0;
    queue_identity queue;
    long pid = 0;             // the reader that wrote it, the queue's one reader
    long long noted_at = 0;   // when, in seconds of the real-time clock (the queue's own clock)
    long long output_dev = 0;  // the regular output file the line goes to, and its size before the line;
    long long output_ino = 0;  // offset -1 when the output is no regular file
    long long output_offset = -1;
    std::string text;  // the record's text
    std::string line;  // its JSON line, without the line feed
    // How it is taken out of the queue: by the reader itself when a record
    // of another text stood behind it (after the take that one is the
    // head), else by a child process that first writes its number into the
    // page's last field (the queue then names it as the last taker).
    bool child_take = false;
    long taker = 0;  // the field, as read back: 0 when no child wrote it
};

// Where the taker's field lies in the intake file, and its width.
constexpr long long INTAKE_TAKER_OFFSET = 4080;
constexpr size_t INTAKE_TAKER_BYTES = 16;

class intake {
public:
    intake() = default;
    ~intake();
    intake(const intake&) = delete;
    intake& operator=(const intake&) = delete;

    // Opens (or creates) dir/intake; false with error set.
    bool open(const std::string& dir, std::string& error);
    // Reads the note a previous run left. An empty file is no note (state
    // none); a note that does not add up gives false with problem set, and
    // the file is moved aside as intake.damaged, so the caller says so once.
    bool load(intake_note& note, std::string& problem);
    // Writes the note in place; false when it cannot (the caller then does
    // not go on to the step it would have noted).
    bool write(const intake_note& note);
    // Writes a note of the next state, the rest as last written.
    bool advance(intake_state state);
    // The note last written.
    const intake_note& current() const { return current_; }
    // The file's path, for messages.
    const std::string& path() const { return path_; }
    // The descriptor, for the child that writes the taker's field.
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
    intake_note current_;
};

// The machine's boot id, read once; empty when the kernel does not tell.
const std::string& boot_id();
