// The client's WebSocket framing against a server that sends anything: the
// bytes come from memory, read after read, and go through the upgrade and the
// frame reader into messages until an error ends the connection. A message
// is never longer than the limit; one that is not UTF-8 is failed as a reader
// fails it, which must send 1007. What the client sends back is masked pongs
// and at most one close frame, last, with a code a close may carry; only
// ws::Error leaves the reader.
//
// Input: one flags byte, then the server's bytes.
//   bits 0-3: bytes per read (0: all there are)
//   bit 4:    the input starts with the server's upgrade answer (to RFC
//             6455's example key); otherwise a valid one comes first
//   bit 5:    a message limit of 64 bytes instead of 64 KiB
//   bit 6:    after the first message, close (our closing handshake reads on)
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "solvane/nymea/ws_framing.hpp"
#include "support/memory_channel.hpp"

namespace {

namespace ws = solvane::ws;
namespace testing = solvane::testing;

[[noreturn]] void finding() { __builtin_trap(); }

void expect(bool holds) {
  if (!holds) finding();
}

// UTF-8 one code point at a time, as plainly as it is defined.
bool plain_utf8(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    if (length == 0 || at + length > text.size()) return false;
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

bool sendable_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// What the client wrote after its upgrade request.
void check_sent(std::string_view written) {
  const auto request_end = written.find("\r\n\r\n");
  expect(request_end != std::string_view::npos);
  const auto frames_bytes = written.substr(request_end + 4);
  std::size_t length = 0;
  const auto frames = testing::client_frames(frames_bytes);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& [opcode, payload] = frames[i];
    if (opcode == ws::kClose) {
      expect(i + 1 == frames.size());
      expect(payload.empty() ||
             (payload.size() == 2 &&
              sendable_close_code(static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8 |
                                  static_cast<unsigned char>(payload[1]))));
    } else {
      expect(opcode == ws::kPong && payload.size() <= 125);
    }
    length += (payload.size() < 126 ? 2 : 4) + 4 + payload.size();
  }
  expect(length == frames_bytes.size());
  // Every frame is final and masked.
  for (std::size_t at = 0; at < frames_bytes.size();) {
    const auto first = static_cast<unsigned char>(frames_bytes[at]);
    const auto second = static_cast<unsigned char>(frames_bytes[at + 1]);
    expect((first & 0xF0) == 0x80 && (second & 0x80) != 0);
    at += 2 + 4 + (second & 0x7F);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  const auto input = solvane::fuzzing::as_text(data + 1, size - 1);
  const std::string server =
      (flags & 0x10) ? std::string(input) : std::string(testing::kRfcExampleUpgradeAnswer) + std::string(input);
  const std::size_t limit = (flags & 0x20) ? 64 : 64 * 1024;

  testing::MemoryChannel channel(server, (flags & 0x0F) ? (flags & 0x0F) : SIZE_MAX);
  ws::ClientFraming framing(channel);
  framing.set_message_limit(limit);
  const auto deadline = ws::deadline_after(std::chrono::seconds(1));
  try {
    framing.upgrade({"nymea:4444", "/ws", "fuzz", std::string(testing::kRfcExampleKey)}, deadline);
    std::string message;
    for (;;) {
      try {
        framing.read_text(message, deadline);
      } catch (const ws::Error& e) {
        if (e.failure() != ws::Failure::Binary) throw;
        continue;
      }
      expect(message.size() <= limit);
      if (!plain_utf8(message)) {
        framing.fail_not_utf8(deadline);
        expect(channel.closed());
        const auto frames = testing::client_frames(channel.written().substr(channel.written().find("\r\n\r\n") + 4));
        expect(!frames.empty() && frames.back() == std::make_pair(static_cast<int>(ws::kClose), std::string("\x03\xef", 2)));
        break;
      }
      if (flags & 0x40) {
        framing.close(deadline);
        break;
      }
    }
  } catch (const ws::Error&) {
    // How a connection ends.
  }
  check_sent(channel.written());
  return 0;
}
