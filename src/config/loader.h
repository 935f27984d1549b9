// Configuration loader: brakvel.conf read once at start-up into the model.
#pragma once

#include <map>
#include <string>

// What load_config does with the log file once its path is known: the daemon
// opens it; a program that only looks at a configuration (a checker, a
// probe) records the path and neither creates nor writes the file.
enum class log_file_use { open, path_only };

class load_report;

// Reads the key file (config_path, or brakvel.conf from ".", "/etc/",
// "/usr/local/etc/"), opens the log (unless told otherwise) and fills the
// model, telling report (when given) what it sees (config/load_report.h).
// Every error ends the process through fatal_exit with EXIT_CONFIG.
void load_config(const char* program_name, const char* config_path, log_file_use log_use = log_file_use::open,
                 load_report* report = nullptr);

// How often each section's header stands in text: the key file reads a
// section given twice as one, later keys overriding earlier ones.
std::map<std::string, int> section_header_counts(const std::string& text);
