// One reset of the model for all in-process tests, through the daemon's own
// release of its tables rather than a copy of it.
#include "model_test.h"

#include "config/config.h"
#include "log/log.h"
#include "rules/expr.h"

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
    create_expr_parser();
}

void model_test::TearDown() { reset_model(); }
