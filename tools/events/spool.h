// The spool: every record taken from the queue while a broker is configured
// is appended here (and synced) before it is taken out of the queue, and
// leaves only when the broker has acknowledged it. Two files in the spool
// directory: "spool", the records' JSON lines in the order taken, and
// "delivered", the sequence number of the last acknowledged record. The mark
// is kept by sequence number, not by offset, and synced before any space is
// given back, so a crash at any moment leaves the two consistent; a crash
// may find it behind the acknowledgements, and those records go again.
//
// Space is given back in place, without writing anything new, so that a
// full file system can always be relieved: the whole file is cut to nothing
// once everything in it is delivered, and before that its delivered head is
// punched out (a hole that reads as zeros) a block at a time.
#pragma once

#include <stdint.h>
#include <time.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// The spool file's and the mark's names in the spool directory.
constexpr const char* SPOOL_FILE = "spool";
constexpr const char* SPOOL_MARK_FILE = "delivered";
// Where lines that are no record are kept, each as it was, before they are
// blanked in the spool.
constexpr const char* SPOOL_DAMAGED_FILE = "spool.damaged";
// The delivered part of the spool is given back once it is this large (at
// once while the file system is full).
constexpr long long SPOOL_COMPACT_BYTES = 64 * 1024;
// The mark is synced before any space is given back, at a stop, and else
// this long after it moved at the latest: not at every acknowledgement,
// so that its sync does not hold up the records behind.
constexpr long long SPOOL_MARK_SYNC_MS = 1000;

// A record in the spool, not yet acknowledged.
struct spooled_record {
    uint64_t seq;
    std::string line;  // the JSON line, without its line feed
    long long offset;  // where the line starts in the spool file
};

// A record to append: its number and its JSON line, without its line feed.
struct spool_entry {
    uint64_t seq;
    const std::string* line;
};

// How an append ended.
enum class spool_append {
    done,
    no_room,  // the file system is full (or the quota reached): nothing was added
    failed,   // any other failure: nothing was added
};

class spool {
public:
    spool() = default;
    ~spool();
    spool(const spool&) = delete;
    spool& operator=(const spool&) = delete;

    // Opens (or creates) the spool in dir and reads what is not delivered.
    // torn_line is the line a killed reader was appending (from its intake
    // note), or empty: a last line without its line feed that begins it is
    // that append, cut off silently, and so is one that follows a record
    // numbered past last_taken (a batch's append, its first line that
    // record). last_taken is the highest sequence
    // number the intake note knows (0 for none). Everything that does not
    // add up (a line that is no record, numbers out of order or missing, a
    // mark past the end, another cut) is said in problems, one line each
    // with the file and line, and what can be delivered still is. False
    // with error set when the files cannot be used at all.
    bool open(const std::string& dir, bool sync, const std::string& torn_line, uint64_t last_taken,
              std::string& error, std::vector<std::string>& problems);
    // The highest sequence number in the spool or delivered; 0 for none.
    uint64_t last_seq() const { return last_seq_; }
    // Bytes of the records not yet acknowledged, line feeds included.
    long long pending_bytes() const { return pending_bytes_; }
    // The records not yet acknowledged, oldest first.
    const std::deque<spooled_record>& pending() const { return pending_; }

    // Appends one record and syncs it; on a failure nothing stays of it.
    spool_append append(uint64_t seq, const std::string& line, std::string& error);
    // Appends the records in one write and syncs them once; on a failure
    // nothing stays of any of them. written, when given, is called between
    // the write and the sync, with the records pending already: what it
    // hands on of them goes while the sync runs (after a failed sync they
    // are no longer pending).
    spool_append append(const std::vector<spool_entry>& records, std::string& error,
                        const std::function<void()>& written = nullptr);
    // The broker has acknowledged the count oldest pending records: moves
    // the mark past them, syncs it and gives back what space it can. False
    // with error set (then nothing moved; no_room tells a full disk).
    bool mark_delivered(size_t count, std::string& error, bool& no_room);
    // Syncs the mark when it was moved and not synced since: at once, or
    // (due_only) once SPOOL_MARK_SYNC_MS have passed since it was moved.
    // False with error set when the sync fails.
    bool sync_mark(bool due_only, std::string& error);
    // While the file system is full, every block that can be given back is
    // given back at once.
    void set_short_of_room(bool short_of_room) { short_of_room_ = short_of_room; }
    // Whether space was given back since the last take_gave_back(), which
    // clears it.
    bool gave_back() const { return gave_back_; }
    bool take_gave_back();

private:
    bool read_mark(const std::string& path, std::vector<std::string>& problems);
    void read_lines(const std::string& contents, long long start, bool head_given_back, uint64_t last_taken,
                    std::vector<std::string>& problems);
    bool set_line_aside(long long offset, const std::string& line, std::string& error);
    bool write_mark(uint64_t seq, std::string& error, bool sync = true);
    // Cuts the file back to file_bytes after a failed append (errno its
    // cause): no_room or failed.
    spool_append undo_append(long long file_bytes, std::string& error);
    void give_back();
    bool sync_file(int fd, const char* what, std::string& error) const;

    std::string dir_;
    std::string path_;
    bool sync_ = true;
    int spool_fd_ = -1;
    int mark_fd_ = -1;
    long long file_bytes_ = 0;     // the spool file's size, holes included
    long long pending_bytes_ = 0;  // its undelivered tail
    long long hole_bytes_ = 0;     // the head given back so far
    long long block_bytes_ = 4096;
    uint64_t last_seq_ = 0;
    uint64_t delivered_seq_ = 0;
    bool keep_whole_ = false;  // a damaged line could not be kept aside: give nothing back
    bool punch_works_ = true;
    bool short_of_room_ = false;
    bool gave_back_ = false;
    bool mark_unsynced_ = false;  // moved since its last sync
    timespec mark_written_at_{};  // when it was first moved after that sync
    std::deque<spooled_record> pending_;
};
