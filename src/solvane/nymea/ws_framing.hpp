#pragma once
// The client's end of the WebSocket protocol (RFC 6455) over any byte
// channel: the upgrade, the frames both ways and the closing handshake. It
// knows no sockets, so the fuzz target drives it from memory.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "solvane/nymea/ws_common.hpp"

namespace solvane::ws {

// What the framing reads and writes. Failures throw Error; a time-out also
// closes the channel.
class ByteChannel {
 public:
  virtual ~ByteChannel();
  // Between 1 and `size` bytes.
  virtual std::size_t read_some(char* data, std::size_t size, Deadline deadline, Step step) = 0;
  virtual void write_all(const char* data, std::size_t size, Deadline deadline, Step step) = 0;
  // Drops the connection without a word.
  virtual void close() = 0;
};

enum Opcode : unsigned { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Appends a frame's header up to its masking key: `first` (FIN, reserved bits
// and opcode), then the mask bit and the payload's length in its shortest form.
void append_frame_header(std::string& out, unsigned char first, std::uint64_t length, bool masked);

// A Sec-WebSocket-Key: 16 random bytes in base64.
std::string make_websocket_key();
// The Sec-WebSocket-Accept that a server answers to `key`.
std::string websocket_accept(std::string_view key);
struct UpgradeRequest {
  std::string host;  // as the Host header has it
  std::string path;
  std::string user_agent;  // none when empty
  std::string key;         // make_websocket_key()
};

class ClientFraming {
 public:
  explicit ClientFraming(ByteChannel& channel) : channel_(channel) {}
  ClientFraming(const ClientFraming&) = delete;
  ClientFraming& operator=(const ClientFraming&) = delete;

  void set_message_limit(std::size_t bytes) { message_limit_ = bytes; }

  // The HTTP upgrade; what follows the server's answer stays buffered for
  // the frames.
  void upgrade(const UpgradeRequest& request, Deadline deadline);

  // One whole text message into `message` (its memory is reused): fragments
  // joined, pings answered, pongs passed over. A binary message throws
  // Error(Binary) and the connection lives on; the peer's close is answered
  // and throws Error(Closed); a frame against the protocol fails the
  // connection with the matching close code and throws Error(Failed). The
  // text is not checked to be UTF-8: the reader does that (fail_not_utf8).
  void read_text(std::string& message, Deadline deadline);
  // Fails the connection with the close code 1007, for a reader that found
  // a message not UTF-8. Never throws.
  void fail_not_utf8(Deadline deadline);

  void write(Opcode opcode, std::string_view payload, Deadline deadline);
  // Several text messages in one write.
  void write_texts(std::span<const std::string> payloads, Deadline deadline);

  // Our close (1000) and the peer's answer, within `deadline`; then the
  // channel closes. Never throws.
  void close(Deadline deadline);

 private:
  struct FrameHeader {
    bool fin = false;
    unsigned opcode = 0;
    std::uint64_t length = 0;
  };

  [[noreturn]] void broke(Failure failure, Step step, const std::string& detail);
  [[noreturn]] void protocol_error(std::uint16_t code, const std::string& detail, Deadline deadline);
  void fail_connection(std::uint16_t code, Deadline deadline);
  void send_close(std::string_view payload, Deadline deadline);
  [[noreturn]] void peer_closed(std::string_view payload, Deadline deadline);

  std::size_t read_some(char* data, std::size_t size, Deadline deadline, Step step);
  void write_all(const char* data, std::size_t size, Deadline deadline, Step step);
  std::size_t buffered() const { return in_end_ - in_begin_; }
  void fill(std::size_t count, Deadline deadline, Step step);
  FrameHeader read_header(Deadline deadline);
  void read_payload(std::string& message, std::size_t length, Deadline deadline);
  void control_frame(const FrameHeader& header, Deadline deadline);
  void append_frame(unsigned opcode, std::string_view payload);
  void flush_out(Deadline deadline);

  ByteChannel& channel_;
  std::size_t message_limit_ = kDefaultMessageLimit;
  bool upgraded_ = false;
  bool broken_ = false;      // failed or closed: only close() remains
  bool close_sent_ = false;  // a close frame is the last frame we send
  std::string in_;           // received: in_[in_begin_, in_end_) is not consumed yet
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;                         // the frames being sent
  std::array<unsigned char, 256> masks_{};  // random masking keys, used 4 bytes at a time
  std::size_t masks_used_ = masks_.size();
};

}  // namespace solvane::ws
