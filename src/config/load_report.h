// What the loader sees while it reads a configuration, told to an optional
// reader (the checker): the kinds of each section, what it made of each key,
// and what it let through without a word. The daemon passes none and the
// loader then does no more than it always did.
#pragma once

#include <string>
#include <vector>

typedef struct _GKeyFile GKeyFile;
struct port_config;
struct register_block;
struct device_config;
struct state_rule;

// The kinds the loader reads a section as, told from its name. A section can
// be several kinds at once, each read from the same keys.
struct section_kinds {
    bool common = false;      // exactly "common": the settings
    bool port = false;        // the name holds "port"
    bool device = false;      // ... "device"
    bool state = false;       // ... "state": a rule, unless it is a communication-error name
    bool comm_error = false;  // ... "state_comm_error": holds nothing
    bool init = false;        // ... "init" (and is no communication-error name): the event queue is wanted
    bool feed = false;        // exactly "feed": where the feed goes

    bool any() const { return common || port || device || state || comm_error || init || feed; }
};

// The loader's one rule for the kinds of a section.
section_kinds kinds_of_section(const char* section);

// What the say/receive pairing of text devices made of a key holding "say"
// or "receive".
enum class script_key_fate {
    say_taken,            // the say of the next step
    receive_taken,        // the receive that completes the pending step
    say_unreadable,       // the say wanted next is not text: the step is left out
    receive_unreadable,   // the receive wanted next is not text: it is passed over
    say_out_of_turn,      // a say while the pending step waits for its receive: passed over
    receive_out_of_turn,  // a receive with no say before it: passed over
};

// How the fields of a register key read: "<hex address>,<decimal count>,<prefix>".
struct register_fields {
    std::string value;          // the key's value as read
    bool address_clean = true;  // the address is hexadecimal up to its comma or the end
    bool count_clean = true;    // the count, when there is one, is decimal up to its comma or the end
    bool has_prefix = false;    // a variable prefix follows the count
};

// What a rule's regexp key came to.
struct regexp_seen {
    bool present = false;           // the section has the key
    const char* raw = nullptr;      // as written, escapes and all; null when absent
    bool readable = false;          // it reads as text (UTF-8)
    const char* refused = nullptr;  // the compiler's words when it did not compile, else null
};

// A reader of the load. Each call has a default that does nothing; every
// pointer and reference is valid for the call only.
class load_report {
public:
    virtual ~load_report() = default;

    // Whether the reader wants what the loader made of every key (the calls
    // below from section_begins on). Keeping that account costs the loader
    // time, so a reader that only follows the register blocks says no.
    virtual bool judges_keys() const;
    // The key file as read, before any section; valid until load_ends.
    virtual void file_read(const GKeyFile* key_file);
    // The load is over; nothing of the key file is left.
    virtual void load_ends();
    // A register block read, with its values allocated, as soon as it is there
    // (the rules bind its variables and give it its freshness cells).
    virtual void register_block_read(register_block& block);

    // A section, in file order, before anything of it is read.
    virtual void section_begins(const char* section, const section_kinds& kinds);
    // Right after section_begins, for a section whose header stands times
    // (more than once) in the file: the key file reads them as one.
    virtual void section_repeated(const char* section, int times);
    // A port section read; parity_unreadable is its parity as written when
    // that is no integer (the line then runs without parity), else null.
    virtual void port_read(const char* section, const port_config& port, const char* parity_unreadable);
    // A device section read; fields lists the register keys' fields in the
    // order of device.registers.
    virtual void device_read(const char* section, const device_config& device,
                             const std::vector<register_fields>& fields);
    // A rule read; unknown_level is the level word of its reaction when the
    // loader does not know it (the line is then logged as EMERGENCY), else null.
    virtual void state_read(const char* section, const state_rule& rule, const char* unknown_level,
                            const regexp_seen& regexp);
    // Right before state_read, for a rule without alarm=yes: a key it has
    // that only an alarm reads, in the order an alarm reads them. It is
    // ignored, and passed over like any key nobody reads.
    virtual void alarm_key_ignored(const char* section, const char* key);
    // A key of a text device that the pairing judged, in the section's key order.
    virtual void script_key(const char* section, const char* key, script_key_fate fate, const char* say_section,
                            const char* say_key);
    // A key that no kind of its section reads, in the section's key order.
    virtual void key_passed_over(const char* section, const char* key);
    // After the last section: the say still waiting for its receive.
    virtual void say_unanswered(const char* section, const char* key);
};
