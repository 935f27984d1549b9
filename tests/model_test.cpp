// One reset of the model for all in-process tests, through the daemon's own
// release of its tables rather than a copy of it.
#include "model_test.h"

#include "config/config.h"
#include "log/log.h"
#include "poll/device_port.h"
#include "rules/events.h"
#include "rules/expr.h"
#include "rules/model.h"

namespace {

void reset_model() {
    close_log();
    release_config();
    settings = settings_record{};
    release_expr_parser();
}

}  // namespace

void model_test::SetUp() {
    reset_model();
    // A fatal exit in a test releases what the daemon's would.
    set_model_releases({{remove_event_queue}, {close_open_ports}});
    create_expr_parser();
}

void model_test::TearDown() { reset_model(); }

port_config& model_test::add_port_record(const std::string& name, const std::string& path) {
    port_config& port = add_port(name.c_str());
    port.device = path;
    return port;
}

device_config& model_test::add_text_device(const std::string& name, port_config* port) {
    device_config& device = devices.emplace_back();
    device.name = name;
    device.protocol = PROTOCOL_TEXTIO;
    device.port = port;
    return device;
}
