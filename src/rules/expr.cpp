#include "rules/rules.h"

muParserHandle_t expr_parser = nullptr;
void create_expr_parser() { expr_parser = mupCreate(muBASETYPE_FLOAT); }
void register_operators() {}
int32_t to_int32(double) { return 0; }
bool condition_holds(double) { return false; }
double op_and(double, double) { return 0; }
double op_or(double, double) { return 0; }
double op_shr(double, double) { return 0; }
double op_shl(double, double) { return 0; }
