// What both ends of the transport share: the error type and MessageStream.
#include "solvane/nymea/ws_transport.hpp"

#include <algorithm>

namespace solvane::ws {

// Gives MessageStream's optional operations defaults built on read_text, write_text and close, so
// a scripted peer has to implement only those three.
Error::Error(Failure failure, Step step, std::string detail, const std::string& what)
    : std::runtime_error(what), failure_(failure), step_(step), detail_(std::move(detail)) {}

MessageStream::~MessageStream() = default;

void MessageStream::read_text_into(std::string& message, Timeout timeout) { message = read_text(timeout); }

void MessageStream::fail_not_utf8(Timeout timeout) { close(timeout); }

void MessageStream::write_texts(std::span<const std::string> texts, Timeout timeout) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& text : texts) {
    const auto spent = std::chrono::duration_cast<Timeout>(std::chrono::steady_clock::now() - start);
    // The texts share one budget: of 100 ms with 30 spent, the next gets 70; once it is overspent,
    // the rest get zero, not a negative time-out.
    write_text(text, std::max(timeout - spent, Timeout::zero()));
  }
}

}  // namespace solvane::ws
