// Configuration loader: brakvel.conf read once at start-up into the model.
#pragma once

// Reads the key file (config_path, or brakvel.conf from ".", "/etc/",
// "/usr/local/etc/"), opens the log and fills the model. Every error ends the
// process through fatal_exit with EXIT_CONFIG.
void load_config(const char* program_name, const char* config_path);
