// The fixture of every in-process test of the daemon's units: each test
// starts and ends with the model as a fresh process has it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

// Before and after each test: empty tables and the settings record as at
// start, no log open, a fresh expression parser (created as the daemon
// creates it before the configuration is read; the operators are the test's
// to register), and the daemon's releases registered with the fatal exit. A temporary directory holds the test's log file.
struct device_config;
struct port_config;

class model_test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A port section's record named name on path, as the loader appends it.
    port_config& add_port_record(const std::string& name, const std::string& path);
    // A text device named name in the model, on port when one is given.
    device_config& add_text_device(const std::string& name, port_config* port = nullptr);

    temp_dir dir;
    std::string log_path = dir.path() + "/brakvel.log";
    log_reader log_file{log_path};
};
