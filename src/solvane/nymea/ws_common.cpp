// What the transport's files share: deadlines and how a failure is thrown.
#include "solvane/nymea/ws_common.hpp"

namespace solvane::ws {

namespace {

const char* step_text(Step step) {
  switch (step) {
    case Step::Listen: return "Listening";
    case Step::Resolve: return "Resolving";
    case Step::Connect: return "Connecting";
    case Step::TlsHandshake: return "TLS handshake";
    case Step::Upgrade: return "WebSocket handshake";
    case Step::Read: return "Reading";
    case Step::Write: return "Writing";
  }
  // Reached only by a value outside the enumeration.
  return "?";
}

}  // namespace

// A time-out's text leaves out `detail` ("Reading timed out"), other failures append it; the Error
// carries `detail` separately in both cases.
void fail(Failure failure, Step step, const std::string& detail) {
  const std::string what = failure == Failure::Timeout ? std::string(step_text(step)) + " timed out"
                                                       : std::string(step_text(step)) + " failed: " + detail;
  throw Error(failure, step, detail, what);
}

// The cap keeps a huge time-out such as kNoTimeout from overflowing the clock's range when it is
// added to now.
Deadline deadline_after(Timeout timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= kFar ? now + kFar : now + timeout;
}

// Rounds towards zero: 0.9 ms left counts as 0, which callers treat as expired.
Timeout time_left(Deadline deadline) {
  return std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
}

}  // namespace solvane::ws
