#pragma once
// The client's framing (ws_framing.hpp) over memory: the server's bytes come
// from a string, at most `chunk` bytes a read, and what the client writes is
// kept. The end of the bytes reads as the peer closing the socket. With the
// frames as either side sends them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "solvane/nymea/ws_framing.hpp"

namespace solvane::testing {

// RFC 6455's example key, and a server's upgrade answer to it.
inline constexpr std::string_view kRfcExampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline constexpr std::string_view kRfcExampleUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

class MemoryChannel final : public ws::ByteChannel {
 public:
  explicit MemoryChannel(std::string_view server_bytes, std::size_t chunk = SIZE_MAX)
      : in_(server_bytes), chunk_(std::max<std::size_t>(chunk, 1)) {}

  std::size_t read_some(char* data, std::size_t size, ws::Deadline, ws::Step step) override {
    if (closed_ || in_.empty()) ws::fail(ws::Failure::Closed, step, "End of file");
    const auto taken = std::min({size, chunk_, in_.size()});
    std::copy_n(in_.data(), taken, data);
    in_.remove_prefix(taken);
    return taken;
  }
  void write_all(const char* data, std::size_t size, ws::Deadline, ws::Step step) override {
    if (closed_) ws::fail(ws::Failure::Failed, step, "Bad file descriptor");
    written_.append(data, size);
  }
  void close() override { closed_ = true; }

  const std::string& written() const { return written_; }
  bool closed() const { return closed_; }

 private:
  std::string_view in_;
  std::size_t chunk_;
  std::string written_;
  bool closed_ = false;
};

// A server's frame: `first` is the byte of FIN, reserved bits and opcode.
// Masked (with a zero key) where a case wants the server to break that rule.
inline std::string server_frame(unsigned char first, std::string_view payload, bool masked = false) {
  std::string bytes;
  ws::append_frame_header(bytes, first, payload.size(), masked);
  if (masked) bytes += std::string(4, '\0');  // a zero key leaves the payload as it is
  return bytes + std::string(payload);
}
inline std::string text_frame(std::string_view payload) { return server_frame(0x81, payload); }

// A client's frames as sent (masked) back to opcode and payload; a frame cut
// short ends the list.
inline std::vector<std::pair<int, std::string>> client_frames(std::string_view bytes) {
  std::vector<std::pair<int, std::string>> frames;
  std::size_t at = 0;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  while (at + 2 <= bytes.size()) {
    std::uint64_t length = byte(at + 1) & 0x7f;
    std::size_t header = 2;
    if (length >= 126) {
      header += length == 126 ? 2 : 8;
      if (at + header > bytes.size()) break;
      length = 0;
      for (std::size_t i = at + 2; i < at + header; ++i) length = (length << 8) | byte(i);
    }
    if (at + header + 4 > bytes.size() || bytes.size() - (at + header + 4) < length) break;
    const auto* key = bytes.data() + at + header;
    std::string payload(bytes.substr(at + header + 4, length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i & 3]);
    frames.emplace_back(static_cast<int>(byte(at) & 0x0f), std::move(payload));
    at += header + 4 + length;
  }
  return frames;
}

}  // namespace solvane::testing
