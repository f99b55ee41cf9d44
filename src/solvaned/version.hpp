#pragma once
#include <cstdio>
#include <string>

namespace solvane::daemon {

// The version of this build (the project version).
std::string version();
// The version and a line end.
void print_version(std::FILE* out = stdout);

}  // namespace solvane::daemon
