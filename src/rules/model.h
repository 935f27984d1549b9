// The one start-up order and the one release order of the model that every
// program of the house loads (the daemon, the checker, the probe): the
// expression parser, the configuration with the register variables bound by
// the rules' side in file order as the loader reports each block, the
// operators; released in the order that never leaves a pointer to something
// freed.
#pragma once

#include <vector>

#include "config/loader.h"
#include "core/fatal.h"

class load_report;

// Registers the model's releases with the fatal exit, as start_model does
// (the parser, held_between, the configuration); for a program or a test
// that loads its model in another way.
void set_model_releases(std::vector<exit_release> held_between);

// Registers the model's releases with the fatal exit (set_model_releases):
// the parser first (it holds the addresses of the register values), then
// held_between in their order (what the program opened over the model: the
// event queue, the ports), then the configuration. The parser's and the
// configuration's releases only hand memory back. Then creates the parser,
// loads config_path (telling report), binding each register block's
// variables as it is read, and registers the operators.
void start_model(const char* program_name, const char* config_path, log_file_use log_use,
                 std::vector<exit_release> held_between = {}, load_report* report = nullptr);

// Binds every register block's variables, <prefix>0 .. <prefix><count-1>, to
// its values, device by device and block by block in file order, as
// start_model does during the load; a later block's name takes the place of
// an earlier one. For a model loaded with load_config alone.
void bind_register_variables();
