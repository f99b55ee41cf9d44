// The client side of ws::Connection frames on its own: checked against a raw
// TCP peer that sends exactly the bytes a case needs, and in memory where the
// framing's rules are the point.
#include "solvane/nymea/ws_transport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "solvane/nymea/ws_framing.hpp"
#include "support/memory_channel.hpp"

namespace solvane::ws {
namespace {

using namespace std::chrono_literals;
using solvane::testing::client_frames;

std::string frame_bytes(unsigned char first, std::string_view payload, bool masked = false) {
  std::string bytes(1, static_cast<char>(first));
  const auto mask_bit = static_cast<char>(masked ? 0x80 : 0);
  if (payload.size() < 126) {
    bytes += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    bytes += static_cast<char>(mask_bit | 126);
    bytes += static_cast<char>(payload.size() >> 8);
    bytes += static_cast<char>(payload.size() & 0xff);
  } else {
    bytes += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((payload.size() >> shift) & 0xff);
  }
  if (masked) bytes += std::string(4, '\0');  // a zero key leaves the payload as it is
  return bytes + std::string(payload);
}
std::string text_frame(std::string_view payload) { return frame_bytes(0x81, payload); }

// Accepts one connection, reads the upgrade request, sends what `answer`
// makes of the request's key (the status line and headers included), then
// keeps what the client sends until it closes.
class RawPeer {
 public:
  using Answer = std::function<std::string(const std::string& accept)>;

  explicit RawPeer(Answer answer) : answer_(std::move(answer)) {
    listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listening_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(listening_, SHUT_RDWR);
    thread_.join();
    ::close(listening_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent after the upgrade, once it closed.
  std::string received() {
    thread_.join();
    thread_ = std::thread([] {});
    return received_;
  }

  static std::string upgrade_answer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
  }

 private:
  void serve() {
    const int fd = ::accept(listening_, nullptr, nullptr);
    if (fd < 0) return;
    std::string request;
    char chunk[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      request.append(chunk, static_cast<std::size_t>(got));
    }
    const auto end = request.find("\r\n\r\n");
    const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
    const auto magic = request.substr(key_at, request.find("\r\n", key_at) - key_at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(magic.data(), magic.size(), digest, &digest_size, EVP_sha1(), nullptr);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
    const auto answer = answer_(reinterpret_cast<const char*>(accept));
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (end != std::string::npos) received_ = request.substr(end + 4);
    for (;;) {
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      received_.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
  }

  Answer answer_;
  int listening_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string received_;
};

ClientOptions options_for(const RawPeer& peer) {
  ClientOptions options;
  options.host = "127.0.0.1";
  options.port = peer.port();
  options.timeout = 5s;
  return options;
}

TEST(WsClientFraming, FramesAfterTheUpgradeFragmentsAndPingsAreRead) {
  RawPeer peer([](const std::string& accept) {
    // All in one write: the frames arrive with the upgrade answer.
    return RawPeer::upgrade_answer(accept) + frame_bytes(0x01, "{\"a\":") + frame_bytes(0x89, "beat") +
           frame_bytes(0x80, "\"\xc3\xa4\"}") + frame_bytes(0x82, "bin") + text_frame(std::string(300, 'x'));
  });
  auto connection = Connection::connect(options_for(peer));
  EXPECT_EQ(connection->read_text(1s), "{\"a\":\"\xc3\xa4\"}");
  try {
    connection->read_text(1s);
    ADD_FAILURE() << "a binary message was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.failure(), Failure::Binary);
  }
  EXPECT_EQ(connection->read_text(1s), std::string(300, 'x')) << "the connection lives on after a binary message";
  connection->write_text(std::string(200, 'y'), 1s);
  connection->close(100ms);
  const auto frames = client_frames(peer.received());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(0xA, std::string("beat"))) << "the ping is answered";
  EXPECT_EQ(frames[1], std::make_pair(0x1, std::string(200, 'y')));
  EXPECT_EQ(frames[2], std::make_pair(0x8, std::string("\x03\xe8", 2))) << "a normal close";
}

TEST(WsClientFraming, BrokenFramesAndRefusedUpgradesFail) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& accept)> answer;
    Step step;
    Failure failure;
  } cases[] = {
      {"declined", [](const std::string&) { return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"); },
       Step::Upgrade, Failure::Failed},
      {"wrong accept key", [](const std::string&) { return RawPeer::upgrade_answer("AAAA"); }, Step::Upgrade,
       Failure::Failed},
      {"masked frame", [](const std::string& a) { return RawPeer::upgrade_answer(a) + frame_bytes(0x81, "{}", true); },
       Step::Read, Failure::Failed},
      {"reserved bits", [](const std::string& a) { return RawPeer::upgrade_answer(a) + frame_bytes(0xC1, "{}"); },
       Step::Read, Failure::Failed},
      {"not UTF-8", [](const std::string& a) { return RawPeer::upgrade_answer(a) + text_frame("\"\xc3\x28\""); },
       Step::Read, Failure::Failed},
      {"over the limit", [](const std::string& a) { return RawPeer::upgrade_answer(a) + text_frame(std::string(65, 'x')); },
       Step::Read, Failure::Failed},
      {"continuation first", [](const std::string& a) { return RawPeer::upgrade_answer(a) + frame_bytes(0x80, "{}"); },
       Step::Read, Failure::Failed},
      {"closed", [](const std::string& a) { return RawPeer::upgrade_answer(a) + frame_bytes(0x88, "\x03\xe8"); },
       Step::Read, Failure::Closed},
      {"silent", [](const std::string& a) { return RawPeer::upgrade_answer(a); }, Step::Read, Failure::Timeout},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.answer);
    try {
      auto connection = Connection::connect(options_for(peer));
      connection->set_message_limit(64);
      connection->read_text(100ms);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.step(), c.step) << c.name << ": " << e.what();
      EXPECT_EQ(e.failure(), c.failure) << c.name << ": " << e.what();
    }
  }
}


// ---- the framing's rules, in memory

// RFC 6455's example key and the accept value it gives.
constexpr std::string_view kRfcKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr std::string_view kRfcUpgradeAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

std::string close_frame(unsigned code, std::string_view reason = "") {
  const std::string payload = std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
  return frame_bytes(0x88, payload);
}

// An upgraded client framing over memory: the server sends `frames` after
// its upgrade answer.
struct MemoryFraming {
  explicit MemoryFraming(std::string_view frames, std::size_t chunk = SIZE_MAX, std::size_t limit = 64)
      : server(std::string(kRfcUpgradeAnswer) + std::string(frames)), channel(server, chunk) {
    framing.set_message_limit(limit);
    framing.upgrade({"nymea:4444", "/", "", std::string(kRfcKey)}, deadline_after(1s));
  }
  // What the client sent after its upgrade request.
  std::vector<std::pair<int, std::string>> sent() const {
    const auto& written = channel.written();
    return client_frames(std::string_view(written).substr(written.find("\r\n\r\n") + 4));
  }
  // The error of the next read, if any.
  std::optional<Error> read_error() {
    try {
      std::string message;
      framing.read_text(message, deadline_after(1s));
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }

  std::string server;
  solvane::testing::MemoryChannel channel;
  ClientFraming framing{channel};
};

TEST(WsClientFramingRules, KeysAndTheAcceptValueAreRfc6455s) {
  EXPECT_EQ(websocket_accept(kRfcKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto key = make_websocket_key();
  unsigned char decoded[32];
  ASSERT_EQ(key.size(), 24u) << key;
  EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()), 24), 18) << key;
  EXPECT_EQ(key.substr(22), "==") << "16 bytes";
  EXPECT_NE(make_websocket_key(), key);
  EXPECT_NO_THROW(MemoryFraming("")) << "the upgrade takes the RFC's accept value";
}

TEST(WsClientFramingRules, FramesSplitAnywhereMakeTheSameMessages) {
  const std::string big(70000, 'b');
  const std::string frames = frame_bytes(0x01, "{\"a\":") + frame_bytes(0x89, "beat") + frame_bytes(0x00, "\"\xe2\x82") +
                             frame_bytes(0x8A, "late") + frame_bytes(0x80, "\xac\"}") + text_frame(std::string(300, 'x')) +
                             text_frame(big) + text_frame("");
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}, SIZE_MAX}) {
    MemoryFraming memory(frames, chunk, big.size());
    std::string message;
    for (const auto& expected : {std::string("{\"a\":\"\xe2\x82\xac\"}"), std::string(300, 'x'), big, std::string()}) {
      memory.framing.read_text(message, deadline_after(1s));
      EXPECT_EQ(message, expected) << "chunk " << chunk;
    }
    const auto end = memory.read_error();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->failure(), Failure::Closed) << "chunk " << chunk;
    EXPECT_EQ(memory.sent(), (std::vector<std::pair<int, std::string>>{{0xA, "beat"}})) << "chunk " << chunk;
  }
}

// The peer's close: a valid one is answered with its code; one against RFC
// 6455 (§5.5.1, §7.4) fails the connection with 1002 or, for a reason that
// is not UTF-8, 1007.
TEST(WsClientFramingRules, ThePeersCloseIsCheckedAndAnswered) {
  const struct {
    std::string frame;
    std::string answer;
    Failure failure;
  } cases[] = {
      {frame_bytes(0x88, ""), "", Failure::Closed},
      {close_frame(1000, "bye \xc3\xa4"), "\x03\xe8", Failure::Closed},
      {close_frame(1001), "\x03\xe9", Failure::Closed},
      {close_frame(1003), "\x03\xeb", Failure::Closed},
      {close_frame(1007), "\x03\xef", Failure::Closed},
      {close_frame(1014), "\x03\xf6", Failure::Closed},
      {close_frame(3000), "\x0b\xb8", Failure::Closed},
      {close_frame(4999), "\x13\x87", Failure::Closed},
      {frame_bytes(0x88, "\x03"), "\x03\xea", Failure::Failed},
      {close_frame(0), "\x03\xea", Failure::Failed},
      {close_frame(999), "\x03\xea", Failure::Failed},
      {close_frame(1004), "\x03\xea", Failure::Failed},
      {close_frame(1005), "\x03\xea", Failure::Failed},
      {close_frame(1006), "\x03\xea", Failure::Failed},
      {close_frame(1015), "\x03\xea", Failure::Failed},
      {close_frame(1016), "\x03\xea", Failure::Failed},
      {close_frame(2999), "\x03\xea", Failure::Failed},
      {close_frame(5000), "\x03\xea", Failure::Failed},
      {close_frame(65535), "\x03\xea", Failure::Failed},
      {close_frame(1000, "\xc3\x28"), "\x03\xef", Failure::Failed},
      {close_frame(1000, "\xed\xa0\x80"), "\x03\xef", Failure::Failed},
  };
  for (const auto& c : cases) {
    MemoryFraming memory(c.frame);
    const auto error = memory.read_error();
    ASSERT_TRUE(error) << ::testing::PrintToString(c.frame);
    EXPECT_EQ(error->failure(), c.failure) << ::testing::PrintToString(c.frame) << ": " << error->what();
    EXPECT_EQ(error->step(), Step::Read);
    EXPECT_EQ(memory.sent(), (std::vector<std::pair<int, std::string>>{{0x8, c.answer}})) << ::testing::PrintToString(c.frame);
    EXPECT_TRUE(memory.channel.closed());
  }
}

// Every frame against the protocol fails the connection: one close frame
// with the code for it, then the socket goes, and the error is the one the
// nymea client reports as a lost connection.
TEST(WsClientFramingRules, AProtocolErrorSendsItsCloseCode) {
  const struct {
    const char* name;
    std::string frames;
    unsigned code;
  } cases[] = {
      {"masked", frame_bytes(0x81, "{}", true), 1002},
      {"reserved bits", frame_bytes(0xC1, "{}"), 1002},
      {"unknown data opcode", frame_bytes(0x83, "{}"), 1002},
      {"unknown control opcode", frame_bytes(0x8B, "{}"), 1002},
      {"continuation first", frame_bytes(0x80, "{}"), 1002},
      {"new message inside a fragmented one", frame_bytes(0x01, "{") + text_frame("}"), 1002},
      {"fragmented ping", frame_bytes(0x09, "a") + frame_bytes(0x80, "b"), 1002},
      {"long ping", frame_bytes(0x89, std::string(126, 'p')), 1002},
      {"long close", frame_bytes(0x88, "\x03\xe8" + std::string(124, 'r')), 1002},
      {"length not in its shortest form", std::string("\x81\x7e\x00\x05", 4) + "hello", 1002},
      {"length with the top bit", std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), 1002},
      {"not UTF-8", text_frame("\"\xc3\x28\""), 1007},
      {"UTF-8 cut at the end", text_frame("\"\xe2\x82"), 1007},
      {"over the limit", text_frame(std::string(65, 'x')), 1009},
      {"over the limit in fragments", frame_bytes(0x01, std::string(40, 'x')) + frame_bytes(0x80, std::string(25, 'x')),
       1009},
  };
  for (const auto& c : cases) {
    MemoryFraming memory(c.frames);
    const auto error = memory.read_error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->failure(), Failure::Failed) << c.name << ": " << error->what();
    EXPECT_EQ(error->step(), Step::Read) << c.name;
    const std::string code{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
    EXPECT_EQ(memory.sent(), (std::vector<std::pair<int, std::string>>{{0x8, code}})) << c.name;
    EXPECT_TRUE(memory.channel.closed()) << c.name;
    EXPECT_THROW(memory.framing.write(kText, "{}", deadline_after(1s)), Error) << c.name << ": the connection is dead";
  }
}

// Whatever the peer sends while we close, ours stays the only close frame.
TEST(WsClientFramingRules, OurCloseIsTheLastFrameWeSend) {
  for (const auto& frames : {close_frame(1000), close_frame(999), frame_bytes(0x89, "ping") + close_frame(1001),
                             frame_bytes(0xC1, "{}"), std::string()}) {
    MemoryFraming memory(frames);
    memory.framing.close(deadline_after(1s));
    EXPECT_EQ(memory.sent(), (std::vector<std::pair<int, std::string>>{{0x8, "\x03\xe8"}}))
        << ::testing::PrintToString(frames);
    EXPECT_TRUE(memory.channel.closed());
  }
}

}  // namespace
}  // namespace solvane::ws
