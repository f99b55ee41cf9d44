/*
 * Gives out the compiled-in version, as a string or a flushed line.
 */
#include "solvaned/version.hpp"

namespace solvane::daemon {

std::string version() { return SOLVANE_VERSION; }

void print_version(std::FILE* out) {
  const auto text = version() + "\n";
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

}  // namespace solvane::daemon
