#pragma once
// The message of an exception a test expects, for matching its text.
#include <string>

namespace solvane::testing {

// what() of the E that `f` throws; "(no E thrown)" when it throws none.
template <typename E, typename F>
std::string thrown_message(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no E thrown)";
}

}  // namespace solvane::testing
