#pragma once
// What the transport's files share: deadlines and how a failure is thrown.
#include <chrono>
#include <cstddef>
#include <string>

#include "solvane/nymea/ws_transport.hpp"

namespace solvane::ws {

using Deadline = std::chrono::steady_clock::time_point;

// Longer time-outs (kNoTimeout) end this far ahead.
inline constexpr auto kFar = std::chrono::hours(24 * 365);
inline constexpr std::size_t kDefaultMessageLimit = 16 * 1024 * 1024;

Deadline deadline_after(Timeout timeout);
// What is left before `deadline`; negative once it passed.
Timeout time_left(Deadline deadline);

// Throws Error with the step's text ("Reading failed: ...").
[[noreturn]] void fail(Failure failure, Step step, const std::string& detail);

}  // namespace solvane::ws
