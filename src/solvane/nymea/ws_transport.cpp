// What both ends of the transport share: errors, deadlines, MessageStream.
#include "solvane/nymea/ws_transport.hpp"

#include <algorithm>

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
  return "?";
}

}  // namespace

Error::Error(Failure failure, Step step, std::string detail, const std::string& what)
    : std::runtime_error(what), failure_(failure), step_(step), detail_(std::move(detail)) {}

void fail(Failure failure, Step step, const std::string& detail) {
  const std::string what = failure == Failure::Timeout ? std::string(step_text(step)) + " timed out"
                                                       : std::string(step_text(step)) + " failed: " + detail;
  throw Error(failure, step, detail, what);
}

Deadline deadline_after(Timeout timeout) {
  const auto now = std::chrono::steady_clock::now();
  return timeout >= kFar ? now + kFar : now + timeout;
}

Timeout time_left(Deadline deadline) {
  return std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
}

MessageStream::~MessageStream() = default;

void MessageStream::read_text_into(std::string& message, Timeout timeout) { message = read_text(timeout); }

void MessageStream::fail_not_utf8(Timeout timeout) { close(timeout); }

void MessageStream::write_texts(std::span<const std::string> texts, Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  for (const auto& text : texts) write_text(text, std::max(time_left(deadline), Timeout::zero()));
}

}  // namespace solvane::ws
