// The model's start-up and release order, and the binding of the register
// variables after the load.
#include "rules/model.h"

#include <utility>

#include "config/alarm_config.h"
#include "config/config.h"
#include "config/load_report.h"
#include "core/wait.h"
#include "rules/expr.h"
#include "rules/freshness.h"

namespace {

// The block's variables, <prefix>0 .. <prefix><count-1>, bound to its
// values, and its freshness variables <prefix>_ok and <prefix>_age.
void bind_block_variables(register_block& block) {
    if (!block.prefix) return;
    // The parser keeps the addresses of the values for the whole run.
    expr_bind_register_variables(block.prefix->c_str(), block.values.get(), block.count);
    bind_block_freshness(block, block.prefix->c_str());
}

// The rules' reader of the load: each register block's variables are bound
// as soon as the block is read, so that a large configuration's binding
// (256,000 variables take a good fraction of a second) stays inside the load,
// where a termination signal is looked for between keys. Everything else goes
// to the program's own reader, if any.
class model_loading : public load_report {
public:
    explicit model_loading(load_report* program_report) : inner_(program_report) {}

    bool judges_keys() const override { return inner_ && inner_->judges_keys(); }
    void register_block_read(register_block& block) override {
        bind_block_variables(block);
        if (inner_) inner_->register_block_read(block);
    }
    void file_read(const GKeyFile* key_file) override { inner_->file_read(key_file); }
    void load_ends() override { inner_->load_ends(); }
    void section_repeated(const char* section, int times) override { inner_->section_repeated(section, times); }
    void section_begins(const char* section, const section_kinds& kinds) override {
        inner_->section_begins(section, kinds);
    }
    void port_read(const char* section, const port_config& port, const char* parity_unreadable) override {
        inner_->port_read(section, port, parity_unreadable);
    }
    void device_read(const char* section, const device_config& device,
                     const std::vector<register_fields>& fields) override {
        inner_->device_read(section, device, fields);
    }
    void state_read(const char* section, const state_rule& rule, const char* unknown_level,
                    const regexp_seen& regexp) override {
        inner_->state_read(section, rule, unknown_level, regexp);
    }
    void script_key(const char* section, const char* key, script_key_fate fate, const char* say_section,
                    const char* say_key) override {
        inner_->script_key(section, key, fate, say_section, say_key);
    }
    void alarm_key_ignored(const char* section, const char* key) override {
        inner_->alarm_key_ignored(section, key);
    }
    void key_passed_over(const char* section, const char* key) override { inner_->key_passed_over(section, key); }
    void say_unanswered(const char* section, const char* key) override { inner_->say_unanswered(section, key); }

private:
    load_report* inner_;  // the program's reader; the calls past judges_keys come only when it is there
};

// Whether any expression the model evaluates names something ending in
// "_age": a rule's condition, an alarm's clear condition, a point. A user's
// own variable of such a name only keeps the clock read.
bool model_reads_ages() {
    auto names_age = [](const std::string& text) { return text.find("_age") != std::string::npos; };
    for (const state_rule& rule : states) {
        if (rule.condition && names_age(*rule.condition)) return true;
        if (rule.alarm && rule.alarm->clear && names_age(*rule.alarm->clear)) return true;
    }
    for (const device_config& device : devices)
        for (const point_config& point : device.points)
            if (names_age(point.expression)) return true;
    return false;
}

}  // namespace

void bind_register_variables() {
    for (device_config& device : devices)
        for (register_block& block : device.registers) {
            check_for_signal_now_and_then();
            bind_block_variables(block);
        }
}

void set_model_releases(std::vector<exit_release> held_between) {
    // The parser holds the addresses of doubles the configuration's release frees.
    std::vector<exit_release> releases = {{release_expr_parser, true}};
    for (exit_release& release : held_between) releases.push_back(release);
    releases.push_back({release_config, true});
    set_exit_releases(std::move(releases));
}

void start_model(const char* program_name, const char* config_path, log_file_use log_use,
                 std::vector<exit_release> held_between, load_report* report) {
    set_model_releases(std::move(held_between));

    create_expr_parser();
    model_loading loading(report);
    load_config(program_name, config_path, log_use, &loading);
    register_operators();
    freshness_set_ages_read(model_reads_ages());
}
