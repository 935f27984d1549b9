// text_rules_bench: what the rules over a text device's transcript cost per
// rule, beside the GLib regex library alone on the same transcript.
//
//   text_rules_bench [ROUNDS [KIND [COUNT]]]
//
// For 1, 100 and 1,000 rules of each of three kinds, the daemon's loader
// reads a configuration of that many rules and the daemon's evaluation runs
// them over one transcript, again and again; beside it, the library alone
// matches the same compiled expressions over the same transcript and takes
// every capture's position, which is the least any evaluation must do:
//
//   nomatch    a regexp that never matches (the rule never holds)
//   capture    a regexp with one capture that matches once; the rule holds
//              (its event is held back by quantize) and its message takes
//              the capture in place of "match0"
//   condition  the same capture, and a condition on match0 that never holds
//
// Each measurement runs ROUNDS times (default 3), the daemon's and the
// library's in turn, so the rounds' spread shows the run's noise. CPU time
// per rule comes from CLOCK_PROCESS_CPUTIME_ID. Prints per kind and count
// the time per rule of both and their ratio (goal at 1,000 rules: <= 1.5).
// KIND and COUNT pick one measurement (for a profiler).
#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/loader.h"
#include "regex_alone.h"
#include "rules/evaluate.h"
#include "rules/expr.h"

namespace {

constexpr double MEASURE_S = 0.3;  // CPU time per measurement

// A thermometer's answer to a few questions, as a script gathers it.
const char* const TRANSCRIPT =
    "ID=THERMO-1 FW=2.4.1\nT=24.7\nH=41.2\nSTATUS=OK\nUPTIME=123456\n"
    "ERR=0 WARN=0\nP=1013.2\nBAT=3.61\n";

struct kind {
    const char* name;
    const char* regexp;     // in the key file's spelling (backslashes doubled)
    const char* condition;  // "%d" takes the rule's number, or none
    const char* message;
};
const kind KINDS[] = {
    {"nomatch", "ALARM=(\\\\d+)", nullptr, "Alarm match0"},
    {"capture", "T=(\\\\d+\\\\.\\\\d)", nullptr, "Temperature match0"},
    {"condition", "T=(\\\\d+\\\\.\\\\d)", "match0 > %d", "Temperature match0"},
};

double cpu_s() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// Runs work until MEASURE_S of CPU time have passed; seconds per call.
template <typename Work>
double time_per_call(Work work) {
    work();  // the first run compiles what it compiles
    long calls = 0;
    double start = cpu_s();
    double elapsed = 0;
    while (elapsed < MEASURE_S) {
        for (int i = 0; i < 16; ++i) work();
        calls += 16;
        elapsed = cpu_s() - start;
    }
    return elapsed / calls;
}

// Loads a configuration of count rules of kind k with the daemon's loader.
void load_rules(const kind& k, int count) {
    char directory[] = "/tmp/text-rules-bench-XXXXXX";
    if (!mkdtemp(directory)) {
        perror("mkdtemp");
        exit(1);
    }
    std::string path = std::string(directory) + "/rules.conf";
    FILE* file = fopen(path.c_str(), "w");
    fprintf(file, "[common]\nlogfile=%s/log\npoll_time=20\nquantize=1000000000\n\n", directory);
    fprintf(
        file,
        "[port1]\ndevice=/dev/"
        "null\nspeed=9600\ndatabits=8\nstopbits=1\nparity=0\n\n[device1]\nprotocol=textio\nname=thermo\nport=port1\n"
        "say1=T?\nreceive1=1\n\n");
    for (int i = 0; i < count; ++i) {
        fprintf(file, "[state%d]\nname=s%d\nmessage=%s %d\nreaction=log\nregexp=%s\n", i, i, k.message, i, k.regexp);
        if (k.condition) {
            fprintf(file, "condition=");
            fprintf(file, k.condition, 100 + i);
            fprintf(file, "\n");
        }
        fprintf(file, "\n");
    }
    fclose(file);
    load_config("text_rules_bench", path.c_str(), log_file_use::path_only);
    unlink(path.c_str());
    rmdir(directory);
}

// The library alone: every rule's expression over the transcript, each
// match's capture position taken.
void library_alone() {
    for (const state_rule& rule : states) match_alone(rule.regex, TRANSCRIPT);
}

void unload() {
    release_expr_parser();
    release_config();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 2) rounds = 2;
    const char* only_kind = argc > 2 ? argv[2] : nullptr;
    int only_count = argc > 3 ? atoi(argv[3]) : 0;
    printf("text rules over a %zu-byte transcript, %d rounds each: ns per rule\n", strlen(TRANSCRIPT), rounds);
    printf("%-10s %6s  %-28s %-28s %s\n", "kind", "rules", "brakvel", "library alone", "brakvel / library");
    for (const kind& k : KINDS) {
        for (int count : {1, 100, 1000}) {
            if ((only_kind && strcmp(only_kind, k.name) != 0) || (only_count && only_count != count)) continue;
            create_expr_parser();
            load_rules(k, count);
            register_operators();
            std::vector<double> daemon_ns;
            std::vector<double> library_ns;
            for (int r = 0; r < rounds; ++r) {
                daemon_ns.push_back(time_per_call([] { evaluate_states_textio(devices[0], TRANSCRIPT); }) * 1e9 /
                                    count);
                library_ns.push_back(time_per_call(library_alone) * 1e9 / count);
            }
            std::vector<double> ratios;
            for (int r = 0; r < rounds; ++r) ratios.push_back(daemon_ns[r] / library_ns[r]);
            auto range = [](const std::vector<double>& v) {
                char text[64];
                double mean = 0;
                for (double x : v) mean += x / static_cast<double>(v.size());
                snprintf(text, sizeof text, "%.0f (%.0f to %.0f)", mean, *std::min_element(v.begin(), v.end()),
                         *std::max_element(v.begin(), v.end()));
                return std::string(text);
            };
            double mean_ratio = 0;
            for (double x : ratios) mean_ratio += x / rounds;
            printf("%-10s %6d  %-28s %-28s %.2f (%.2f to %.2f)%s\n", k.name, count, range(daemon_ns).c_str(),
                   range(library_ns).c_str(), mean_ratio, *std::min_element(ratios.begin(), ratios.end()),
                   *std::max_element(ratios.begin(), ratios.end()), count == 1000 ? " (goal <= 1.5)" : "");
            unload();
        }
    }
}
