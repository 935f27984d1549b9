// brakvel-simulator: a simulated field device for trying a configuration
// without hardware. It opens a pseudo-terminal, links the slave side at a
// path of the user's choice (point a port's device key there) and plays the
// device on the master side: a Modbus RTU slave served by libmodbus, or a
// thermometer that answers text commands. Several slaves can share the line,
// registers can be preset from the command line or a file, and faults can be
// switched on (a silent slave, exception replies for an address range, a
// reply delay, a share of replies with a broken CRC) to rehearse a site. The
// link is removed again when the simulator ends on SIGTERM, SIGINT or SIGHUP.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/version.h"
#include "simulator.h"

namespace {

// Turns the command line into a simulator_options and then runs the chosen device on a
// pseudo-terminal. parse_options picks the mode and passes each option with its value to
// parse_modbus_option, whose helpers report bad input by returning false, so main alone prints the
// usage and picks the exit code. Presets and faults are only collected while parsing; serve_modbus
// gets them once the line is open. main needs its order: stop signals and clock first, then the
// line, then serving, and close_line last on the failed path as well as the normal one.
const char* const SIMULATOR_USAGE =
    "usage: brakvel-simulator modbus LINK [--slave N]\n"
    "       brakvel-simulator modbus LINK [--slave N]... [OPTION]...\n"
    "       brakvel-simulator text LINK\n"
    "       brakvel-simulator --help | --version\n"
    "\n"
    "Plays a field device on a pseudo-terminal whose slave side is linked at\n"
    "LINK (a symbolic link, removed again on SIGTERM, SIGINT or SIGHUP). Point\n"
    "a port's device key at LINK; the line speed and framing do not matter.\n"
    "\n"
    "modbus  Modbus RTU slave N (1 to 247, default 1). Functions 3 and 4 read\n"
    "        registers 0x00 to 0xFF, functions 6 and 16 write them:\n"
    "          0x10  tank level, rises and falls between 0 and 1000 (40 s)\n"
    "          0x11  water temperature in tenths of a degree, 120 to 280 (60 s)\n"
    "          0x12  seconds since the simulator started\n"
    "          others read 0 until written; 0x10 to 0x12 follow the clock\n"
    "        Options (REG is hexadecimal, as in a register key; VALUE decimal\n"
    "        or 0x hexadecimal):\n"
    "          --slave N             answer as slave N; repeat it for several\n"
    "                                slaves on the line\n"
    "          --set [N:]REG=VALUE   register REG of slave N (of every slave\n"
    "                                without N:) holds VALUE; it no longer\n"
    "                                follows the clock\n"
    "          --registers FILE      one --set value per line; # comments\n"
    "          --silent N            slave N is on the line but never answers\n"
    "          --exception CODE:FIRST[-LAST]\n"
    "                                a request touching registers FIRST to LAST\n"
    "                                gets exception CODE (1 to 255)\n"
    "          --delay MS            every answer goes out MS ms late\n"
    "          --corrupt-crc PERCENT this share of the answers, evenly spread,\n"
    "                                goes out with a broken CRC\n"
    "        A read of more than 125 registers (or none) gets exception 3,\n"
    "        illegal data value, as from a real slave.\n"
    "\n"
    "text    thermometer; a command ends in CR or LF, each answer in CR LF:\n"
    "          ID?   THERMO-1\n"
    "          T?    T=<degrees Celsius>, e.g. T=24.7 (21.5 to 26.5, 40 s)\n"
    "          H?    H=<relative humidity in percent>, e.g. H=47\n"
    "          else  ERR\n";

// link_path points into argv rather than holding a copy; argv lasts as long as main, and so does
// this struct.
struct simulator_options {
    bool modbus = false;
    const char* link_path = nullptr;
    std::vector<int> slaves;  // in the order given; slave 1 when none is
    std::vector<register_preset> presets;
    modbus_faults faults;
};

// A whole word as a number in [low, high]; base as strtol takes it.
bool parse_number(const char* text, int base, long low, long high, int* number) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would make a good number look bad.
    errno = 0;
    long value = strtol(text, &end, base);
    // end == text catches a word without digits, the empty one included, and *end catches a tail
    // as in "12x". The range is tested on the long, before the cast to int could change the value.
    // On failure *number keeps what it held.
    if (errno || end == text || *end != '\0' || value < low || value > high) return false;
    *number = static_cast<int>(value);
    return true;
}

bool parse_slave_address(const char* text, int* address) { return parse_number(text, 10, 1, 247, address); }

// Base 16 with or without the prefix: "10" and "0x10" both give register 16. The upper limit keeps
// the address inside the register tables, which are indexed with it unchecked later.
bool parse_register(const std::string& text, int* address) {
    return parse_number(text.c_str(), 16, 0, SIMULATOR_REGISTER_COUNT - 1, address);
}

// "[N:]REG=VALUE"
bool parse_preset(const std::string& text, register_preset& preset) {
    // "3:10=0x1F4" splits into target "3:10" and value 500, then into slave 3 and register 0x10.
    size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    std::string target = text.substr(0, equals);
    size_t colon = target.find(':');
    // 0 means every slave. A written "0:" cannot produce it, because parse_slave_address starts at
    // 1.
    preset.slave = 0;
    if (colon != std::string::npos && !parse_slave_address(target.substr(0, colon).c_str(), &preset.slave))
        return false;
    int value = 0;
    // With nothing after the equals sign the pointer stands on the closing null, and parse_number
    // refuses the empty word.
    if (!parse_register(colon == std::string::npos ? target : target.substr(colon + 1), &preset.address) ||
        !parse_number(text.c_str() + equals + 1, 0, 0, 0xFFFF, &value))
        return false;
    preset.value = static_cast<uint16_t>(value);
    return true;
}

// "CODE:FIRST[-LAST]"
bool parse_exception(const std::string& text, exception_range& range) {
    // "2:20-2F" gives code 2 for registers 32 to 47: the code is decimal unless prefixed with 0x,
    // the registers are hexadecimal.
    size_t colon = text.find(':');
    if (colon == std::string::npos || !parse_number(text.substr(0, colon).c_str(), 0, 1, 255, &range.code))
        return false;
    std::string span = text.substr(colon + 1);
    size_t dash = span.find('-');
    if (!parse_register(span.substr(0, dash), &range.first)) return false;
    // Without LAST the range is this one register. A LAST below FIRST is refused, since the
    // overlap test in answer relies on first <= last.
    range.last = range.first;
    return dash == std::string::npos ||
           (parse_register(span.substr(dash + 1), &range.last) && range.last >= range.first);
}

// One preset a line; blank lines and "#" comments are skipped.
bool read_register_file(const char* path, std::vector<register_preset>& presets) {
    FILE* file = fopen(path, "r");
    if (!file) {
        fprintf(stderr, "brakvel-simulator: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    char text[512];
    int line_number = 0;
    bool good = true;
    while (good && fgets(text, sizeof text, file)) {
        ++line_number;
        std::string line = text;
        size_t comment = line.find('#');
        // The comment goes before the trimming, so that the blanks in front of it are trimmed too:
        // "10=5 # start" ends as "10=5".
        if (comment != std::string::npos) line.erase(comment);
        // On a blank line the search gives npos and everything is erased; in the next line npos +
        // 1 wraps to 0, which is a valid position in the empty string.
        line.erase(0, line.find_first_not_of(" \t\r\n"));
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        if (line.empty()) continue;
        register_preset preset;
        good = parse_preset(line, preset);
        if (good)
            presets.push_back(preset);
        else
            fprintf(stderr, "brakvel-simulator: %s:%d: not [N:]REG=VALUE: %s\n", path, line_number, line.c_str());
    }
    fclose(file);
    return good;
}

// One Modbus option and its value; false when either is not understood.
bool parse_modbus_option(const std::string& option, const char* value, simulator_options& options) {
    int number = 0;
    if (option == "--slave") {
        if (!parse_slave_address(value, &number)) return false;
        // A repeated address counts as understood but is kept once, so each slave gets a single
        // register map.
        for (int known : options.slaves)
            if (known == number) return true;
        options.slaves.push_back(number);
        return true;
    }
    if (option == "--set") {
        register_preset preset;
        if (!parse_preset(value, preset)) return false;
        options.presets.push_back(preset);
        return true;
    }
    // File values join the same list as --set. Presets are applied in list order, so for the same
    // register the later one on the command line wins.
    if (option == "--registers") return read_register_file(value, options.presets);
    if (option == "--silent") {
        if (!parse_slave_address(value, &number)) return false;
        options.faults.silent.insert(number);
        return true;
    }
    if (option == "--exception") {
        exception_range range;
        if (!parse_exception(value, range)) return false;
        // Order matters: where ranges overlap, answer uses the first one that matches.
        options.faults.exceptions.push_back(range);
        return true;
    }
    if (option == "--delay") return parse_number(value, 10, 0, 60000, &options.faults.delay_ms);
    if (option == "--corrupt-crc") return parse_number(value, 10, 0, 100, &options.faults.corrupt_percent);
    return false;
}

bool parse_options(int argc, char** argv, simulator_options& options) {
    if (argc < 3) return false;
    std::string mode = argv[1];
    if (mode != "modbus" && mode != "text") return false;
    options.modbus = mode == "modbus";
    options.link_path = argv[2];
    if (options.link_path[0] == '\0') return false;
    if (!options.modbus) return argc == 3;  // the thermometer takes no options
    // Options come in pairs. The test for a missing value stands first, so the null at the end of
    // argv is never taken as one.
    for (int i = 3; i < argc; i += 2)
        if (i + 1 >= argc || !parse_modbus_option(argv[i], argv[i + 1], options)) return false;
    // Filled in only after the loop; otherwise "--slave 3" would add to slave 1 instead of
    // replacing it.
    if (options.slaves.empty()) options.slaves.push_back(1);
    return true;
}

// "slave 3" or "slaves 3, 4"
std::string slave_list(const std::vector<int>& slaves) {
    std::string text = slaves.size() == 1 ? "slave " : "slaves ";
    for (size_t i = 0; i < slaves.size(); ++i) text += (i ? ", " : "") + std::to_string(slaves[i]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before parse_options, which needs at least a mode and a link and would treat a lone
    // --help as a usage error.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(SIMULATOR_USAGE, stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version("brakvel-simulator");
        return 0;
    }
    simulator_options options;
    if (!parse_options(argc, argv, options)) {
        fputs(SIMULATOR_USAGE, stderr);
        return SIMULATOR_EXIT_USAGE;
    }
    // Must come before open_line: once the link exists, a signal with its default action would end
    // the process without removing it.
    install_stop_signals();
    start_clock();

    simulated_line line;
    if (!open_line(options.link_path, line)) {
        // A failed open may leave the terminal open. link_path is set only after the link was
        // made, so a file that was already there is not removed here.
        close_line(line);
        return SIMULATOR_EXIT_SETUP;
    }
    if (options.modbus)
        printf("brakvel-simulator: Modbus RTU %s on %s (%s)\n", slave_list(options.slaves).c_str(),
               line.link_path.c_str(), line.slave_path.c_str());
    else
        printf("brakvel-simulator: thermometer on %s (%s)\n", line.link_path.c_str(), line.slave_path.c_str());
    // Output to a pipe or file is buffered in full, so without this a script waiting for the
    // message would not see it while the simulator serves.
    fflush(stdout);

    int status =
        options.modbus ? serve_modbus(line, options.slaves, options.presets, options.faults) : serve_text(line);
    close_line(line);
    return status;
}
