#pragma once
// The protocol floor: a WebSocket JSON-RPC client with nothing but blocking
// system calls. It frames by hand (client frames masked, the header laid out
// as the client's framing lays it), sends each request with one write and
// reads the reply without a JSON library, checking only its id and status.
// What a round trip costs it is what any client must pay.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "solvane/nymea/ws_framing.hpp"

namespace bench {

class RawWsClient {
 public:
  // Connects to 127.0.0.1:port, upgrades and says Hello.
  explicit RawWsClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string upgrade =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n";
    send_all(upgrade.data(), upgrade.size());
    std::size_t end = std::string::npos;
    while ((end = std::string_view(in_.data(), filled_).find("\r\n\r\n")) == std::string_view::npos) fill();
    if (std::string_view(in_.data(), filled_).substr(0, 12) != "HTTP/1.1 101") {
      throw std::runtime_error("the upgrade was refused");
    }
    consumed_ = end + 4;
    round_trip(R"(,"method":"JSONRPC.Hello","token":"","params":{}})" "\n");
  }
  ~RawWsClient() { ::close(fd_); }
  RawWsClient(const RawWsClient&) = delete;
  RawWsClient& operator=(const RawWsClient&) = delete;

  // A request as the project's client writes it, `{"id":N` included; the id
  // is replaced by this client's own.
  static std::string_view without_id(std::string_view request) { return request.substr(request.find(',')); }

  // Sends `{"id":<next id>` + rest and returns the reply with that id; throws
  // unless its status is "success".
  std::string_view round_trip(std::string_view rest) {
    const auto id = std::to_string(++last_id_);
    const std::size_t length = 6 + id.size() + rest.size();
    out_.clear();
    solvane::ws::append_frame_header(out_, 0x81, length, true);  // FIN, text
    key_ ^= key_ << 13;
    key_ ^= key_ >> 17;
    key_ ^= key_ << 5;
    char mask[4];
    std::memcpy(mask, &key_, 4);
    out_.append(mask, 4);
    const std::size_t payload = out_.size();
    out_ += "{\"id\":";
    out_ += id;
    out_ += rest;
    for (std::size_t i = payload; i < out_.size(); ++i) out_[i] = static_cast<char>(out_[i] ^ mask[(i - payload) & 3]);
    send_all(out_.data(), out_.size());

    const std::string prefix = "{\"id\":" + id + ",";
    for (;;) {
      const auto message = read_message();
      if (message.substr(0, prefix.size()) != prefix) continue;  // not ours
      if (message.find("\"status\":\"success\"") == std::string_view::npos) {
        throw std::runtime_error("not a success: " + std::string(message.substr(0, 200)));
      }
      return message;
    }
  }

 private:
  void send_all(const char* data, std::size_t size) {
    while (size > 0) {
      const auto sent = ::send(fd_, data, size, MSG_NOSIGNAL);
      if (sent <= 0) throw std::runtime_error("send failed");
      data += sent;
      size -= static_cast<std::size_t>(sent);
    }
  }

  // Reads more; moves what is unread to the front first.
  void fill() {
    if (consumed_ > 0) {
      std::memmove(in_.data(), in_.data() + consumed_, filled_ - consumed_);
      filled_ -= consumed_;
      consumed_ = 0;
    }
    if (in_.size() - filled_ < 65536) in_.resize(in_.size() * 2 + 65536);
    const auto got = ::recv(fd_, in_.data() + filled_, in_.size() - filled_, 0);
    if (got <= 0) throw std::runtime_error("the server closed the connection");
    filled_ += static_cast<std::size_t>(got);
  }

  std::size_t available() const { return filled_ - consumed_; }

  // One text message from the server (unmasked frames); the server cuts
  // long ones into fragments.
  std::string_view read_message() {
    bool fragmented = false;
    for (;;) {
      while (available() < 2) fill();
      const auto* head = reinterpret_cast<const unsigned char*>(in_.data() + consumed_);
      const bool fin = (head[0] & 0x80) != 0;
      const unsigned opcode = head[0] & 0x0f;
      if ((head[1] & 0x80) != 0 || opcode != (fragmented ? 0u : 1u)) throw std::runtime_error("unexpected frame");
      std::size_t header = 2;
      std::size_t length = head[1] & 0x7f;
      if (length >= 126) {
        header += length == 126 ? 2 : 8;
        while (available() < header) fill();
        head = reinterpret_cast<const unsigned char*>(in_.data() + consumed_);
        length = 0;
        for (std::size_t i = 2; i < header; ++i) length = (length << 8) | head[i];
      }
      if (available() < header + length) {
        fill();
        continue;
      }
      const std::string_view payload(in_.data() + consumed_ + header, length);
      consumed_ += header + length;
      if (fin && !fragmented) return payload;
      if (!fragmented) message_.clear();
      fragmented = true;
      message_.append(payload);
      if (fin) return message_;
    }
  }

  int fd_ = -1;
  long long last_id_ = 0;
  std::uint32_t key_ = 0x9e3779b9;
  std::string out_;
  std::string message_;
  std::string in_ = std::string(65536, '\0');
  std::size_t filled_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace bench
