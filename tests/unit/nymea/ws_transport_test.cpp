// The client side of ws::Connection frames on its own: checked against a raw
// TCP peer that sends exactly the bytes a case needs (the framing's rules in
// detail: ws_framing_test.cpp).
#include "solvane/nymea/ws_transport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/memory_channel.hpp"

namespace solvane::ws {
namespace {

using namespace std::chrono_literals;
using solvane::testing::client_frames;
using solvane::testing::server_frame;
using solvane::testing::text_frame;

// Accepts one connection, reads the upgrade request, sends what `answer`
// makes of the request's key (the status line and headers included), then
// keeps what the client sends until it closes.
class RawPeer {
 public:
  using Answer = std::function<std::string(const std::string& accept)>;

  // The socket listens before the thread starts, so a client can connect at once, even if serve()
  // has not yet reached accept().
  explicit RawPeer(Answer answer) : answer_(std::move(answer)) {
    listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listening_, 1);
    // The port was left at 0, so bind() took a free one; getsockname() is the only way to learn
    // which.
    socklen_t size = sizeof address;
    ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawPeer() {
    ::shutdown(listening_, SHUT_RDWR);
    // The shutdown wakes a thread still waiting in accept() when no client came. The join comes
    // before the close so that the descriptor is not given up while serve() may still use it.
    thread_.join();
    ::close(listening_);
  }
  std::uint16_t port() const { return port_; }
  // What the client sent after the upgrade, once it closed.
  std::string received() {
    // Returns only when the client has closed its end, so close or fail the connection first;
    // otherwise this waits for good.
    thread_.join();
    // An empty thread takes the place of the joined one, because the destructor joins without
    // asking and would throw on a thread that is no longer joinable.
    thread_ = std::thread([] {});
    return received_;
  }

  // Ends with the blank line that closes the headers, so the frames of a case can simply be
  // appended.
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
    // 19 is the length of "Sec-WebSocket-Key: ", so this points at the first character of the key.
    const auto key_at = request.find("Sec-WebSocket-Key: ") + 19;
    // The accept value of the WebSocket standard: the key with this fixed text appended, hashed
    // with SHA-1 and written in base64. The 20 bytes of the digest become 28 characters, well
    // within the buffer.
    const auto magic = request.substr(key_at, request.find("\r\n", key_at) - key_at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(magic.data(), magic.size(), digest, &digest_size, EVP_sha1(), nullptr);
    unsigned char accept[64] = {};
    EVP_EncodeBlock(accept, digest, static_cast<int>(digest_size));
    const auto answer = answer_(reinterpret_cast<const char*>(accept));
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    // What was read beyond the blank line already belongs to the client's frames and must not be
    // lost.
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
  // Written by the serving thread without a lock, hence read only after the join in received().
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
  // A frame's first byte is the final bit 0x80 plus the opcode. 0x01 opens a text that goes on,
  // 0x89 is a ping in the middle of it, 0x80 is the last piece, and 0x82 is a whole binary
  // message. The 300 bytes at the end need the longer length field, as the short one stops at 125.
  RawPeer peer([](const std::string& accept) {
    // All in one write: the frames arrive with the upgrade answer.
    return RawPeer::upgrade_answer(accept) + server_frame(0x01, "{\"a\":") + server_frame(0x89, "beat") +
           server_frame(0x80, "\"\xc3\xa4\"}") + server_frame(0x82, "bin") + text_frame(std::string(300, 'x'));
  });
  auto connection = Connection::connect(options_for(peer));
  // The two pieces come back as one text, and the ping between them neither ends nor enters it.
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
  // The pong comes first, as it was sent while the first text was being read, before the client
  // wrote anything of its own.
  const auto frames = client_frames(peer.received());
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], std::make_pair(0xA, std::string("beat"))) << "the ping is answered";
  EXPECT_EQ(frames[1], std::make_pair(0x1, std::string(200, 'y')));
  // The close code is two bytes, high byte first: 0x03e8 is 1000. The length is given so that
  // exactly these two are compared.
  EXPECT_EQ(frames[2], std::make_pair(0x8, std::string("\x03\xe8", 2))) << "a normal close";
}

// A text that is not UTF-8 reaches the reader, who fails the connection
// with 1007.
TEST(WsClientFraming, AReaderFailsTheConnectionForTextThatIsNotUtf8) {
  // 0xc3 opens a character of two bytes, but 0x28 is "(" and cannot continue it.
  RawPeer peer([](const std::string& accept) { return RawPeer::upgrade_answer(accept) + text_frame("\"\xc3\x28\""); });
  auto connection = Connection::connect(options_for(peer));
  // read_text() hands the bytes on unchanged; checking them is left to whoever parses the text.
  EXPECT_EQ(connection->read_text(1s), "\"\xc3\x28\"");
  connection->fail_not_utf8(100ms);
  const auto frames = client_frames(peer.received());
  ASSERT_EQ(frames.size(), 1u);
  // 0x03ef is 1007. It is the only frame sent, and after it the connection takes no more writes.
  EXPECT_EQ(frames[0], std::make_pair(0x8, std::string("\x03\xef", 2)));
  EXPECT_THROW(connection->write_text("{}", 1s), Error);
}

TEST(WsClientFraming, BrokenFramesAndRefusedUpgradesFail) {
  const struct {
    const char* name;
    std::function<std::string(const std::string& accept)> answer;
    // Where the failure must show: in connect() for a bad upgrade answer, in read_text() for bad
    // frames after a good one.
    Step step;
    Failure failure;
  } cases[] = {
      {"declined", [](const std::string&) { return std::string("HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"); },
       Step::Upgrade, Failure::Failed},
      {"wrong accept key", [](const std::string&) { return RawPeer::upgrade_answer("AAAA"); }, Step::Upgrade,
       Failure::Failed},
      {"masked frame", [](const std::string& a) { return RawPeer::upgrade_answer(a) + server_frame(0x81, "{}", true); },
       Step::Read, Failure::Failed},
      {"reserved bits", [](const std::string& a) { return RawPeer::upgrade_answer(a) + server_frame(0xC1, "{}"); },
       Step::Read, Failure::Failed},
      {"over the limit", [](const std::string& a) { return RawPeer::upgrade_answer(a) + text_frame(std::string(65, 'x')); },
       Step::Read, Failure::Failed},
      {"continuation first", [](const std::string& a) { return RawPeer::upgrade_answer(a) + server_frame(0x80, "{}"); },
       Step::Read, Failure::Failed},
      {"closed", [](const std::string& a) { return RawPeer::upgrade_answer(a) + server_frame(0x88, "\x03\xe8"); },
       Step::Read, Failure::Closed},
      {"silent", [](const std::string& a) { return RawPeer::upgrade_answer(a); }, Step::Read, Failure::Timeout},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.answer);
    try {
      // The connection lives inside the try block, so it is gone before the peer's destructor
      // waits for the client to close.
      auto connection = Connection::connect(options_for(peer));
      // One byte below the 65 of the "over the limit" case; the other cases' payloads are far
      // shorter and fail for their own reason.
      connection->set_message_limit(64);
      // The short wait is there for the "silent" case, the only one that has to run into it; the
      // others have their answer or close on the way already.
      connection->read_text(100ms);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.step(), c.step) << c.name << ": " << e.what();
      EXPECT_EQ(e.failure(), c.failure) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace solvane::ws
