// The expression environment through the real muParser: the four bitwise
// operators with their operand conversion, how a condition's value is read,
// and variables bound to doubles.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "model_test.h"
#include "rules/expr.h"
#include "rules/expr_reference.h"

namespace {

class ExpressionEnvironment : public model_test {
protected:
    void SetUp() override {
        model_test::SetUp();
        register_operators();
    }
};

bool holds(const char* condition) { return condition_holds(evaluate_expression(condition)); }

struct value_case {
    const char* expression;
    double value;
};

const value_case OPERATOR_CASES[] = {
    {"5 & 3", 1},
    {"5 | 3", 7},
    {"-8 >> 1", -4},
    {"-1 >> 31", -1},  // the sign bit is copied in
    {"1 << 31", -2147483648.0},
    {"3 << 31", -2147483648.0},  // bits that leave the word are dropped
    {"1 << 33", 2},              // only the count's low 5 bits count
    {"256 >> -1", 0},            // -1 counts as 31
    {"7.9 & 7", 7},              // operands truncate toward zero
    {"-7.9 & 15", 9},
    {"2.5 >> 0.9", 2},
    {"2147483647.9 | 0", 2147483647},
    {"-2147483648.9 | 0", -2147483648.0},
    // Outside the 32-bit range, NaN and the infinities all read as INT32_MIN.
    {"3000000000 & 1", 0},
    {"2147483648 | 0", -2147483648.0},
    {"-2147483649 | 0", -2147483648.0},
    {"sqrt(-1) | 0", -2147483648.0},
    {"1/0 | 0", -2147483648.0},
    {"-1/0 | 0", -2147483648.0},
    // Left to right, and on the level of "+" and "-".
    {"8 >> 1 >> 1", 2},
    {"1 + 2 & 4", 0},
    {"4 & 1 + 2", 2},
    {"2 * 3 & 2", 2},
    {"(5 & 3) == 1", 1},
};

struct condition_case {
    const char* condition;
    bool holds;
};

// clang-format off
const condition_case CONDITION_CASES[] = {
    {"1", true},          {"-3", true},         {"1.5", true},       {"0", false},
    {"0.5", false},       {"-0.5", false},      {"-2", true},        {"sqrt(-1)", true},  // NaN
    {"1/0", true},        {"-1/0", true},       {"5 > 3", true},     {"5 < 3", false},
    {"3000000000", true},  // reads as INT32_MIN, which is not 0
    {"6 & 1", false},     {"6 & 2", true},
    // Expressions that cannot be parsed or evaluated count as 0.
    {"1 +* 2", false},    {"(1", false},        {"nosuch0 > 1", false}, {"", false},
    {"match0 > 20", false},
};
// clang-format on

}  // namespace

TEST_F(ExpressionEnvironment, BitwiseOperatorsWorkOnTruncated32BitOperands) {
    for (const value_case& c : OPERATOR_CASES) EXPECT_EQ(evaluate_expression(c.expression), c.value) << c.expression;
}

TEST_F(ExpressionEnvironment, ConditionHoldsWhenItsConvertedValueIsNotZero) {
    output_capture output(dir.path() + "/output", true);
    for (const condition_case& c : CONDITION_CASES) EXPECT_EQ(holds(c.condition), c.holds) << c.condition;
    EXPECT_EQ(output.text(), "");  // failed evaluations report nothing
}

TEST_F(ExpressionEnvironment, RegisterVariablesFollowTheirDoublesWithoutRedefinition) {
    // Bound the way the loader binds a register block "t" with three values.
    auto values = std::make_unique<double[]>(3);
    for (int i = 0; i < 3; ++i) {
        char name[256];
        snprintf(name, sizeof name, "%s%i", "t", i);
        mupDefineVar(expr_parser, name, &values[i]);
        values[i] = i + 1;
    }
    EXPECT_EQ(evaluate_expression("t0 + 10 * t1 + 100 * t2"), 321);
    EXPECT_FALSE(holds("t1 & 4"));

    values[1] = 812;  // a new reading stored by the poll
    EXPECT_EQ(evaluate_expression("t1"), 812);
    EXPECT_TRUE(holds("t1 > 800"));
    EXPECT_TRUE(holds("t1 & 4"));
    EXPECT_FALSE(holds("t3 > 0"));  // no such register variable
}

TEST_F(ExpressionEnvironment, ARefusedVariableNameLeavesLaterEvaluationsIntact) {
    double value = 5;
    mupDefineVar(expr_parser, "a b0", &value);  // a prefix with a blank
    EXPECT_EQ(evaluate_expression("2 + 3"), 5);
    EXPECT_FALSE(holds("a b0"));
    EXPECT_TRUE(holds("1"));
}

TEST_F(ExpressionEnvironment, MatchVariableCountsOnlyWhileDefined) {
    double capture = 25;
    mupDefineVar(expr_parser, "match0", &capture);
    EXPECT_TRUE(holds("match0 > 20"));
    capture = 15;
    EXPECT_FALSE(holds("match0 > 20"));
    mupRemoveVar(expr_parser, "match0");
    capture = 25;
    EXPECT_FALSE(holds("match0 > 20"));
    EXPECT_TRUE(holds("1"));
}
