// The version every program shows for --version: the project's, given by
// the build to every unit.
#pragma once

#include <stdio.h>

// Prints "<program> (brakvel) <version>" and a line feed on standard output.
inline void print_version(const char* program) { printf("%s (brakvel) %s\n", program, BRAKVEL_VERSION); }
