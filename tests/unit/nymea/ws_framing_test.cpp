// The client's framing in memory: the peer's bytes split anywhere, its close
// frames and every protocol error, each with what the client sends back.
#include "solvane/nymea/ws_framing.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/memory_channel.hpp"

namespace solvane::ws {
namespace {

using namespace std::chrono_literals;
using solvane::testing::client_frames;
using solvane::testing::server_frame;
using solvane::testing::text_frame;
using solvane::testing::kRfcExampleKey;
using solvane::testing::kRfcExampleUpgradeAnswer;
using Frames = std::vector<std::pair<int, std::string>>;

std::string close_frame(unsigned code, std::string_view reason = "") {
  const std::string payload = std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} + std::string(reason);
  return server_frame(0x88, payload);
}

// An upgraded client framing over memory: the server sends `frames` after
// its upgrade answer.
struct MemoryFraming {
  explicit MemoryFraming(std::string_view frames, std::size_t chunk = SIZE_MAX, std::size_t limit = 64)
      : server(std::string(kRfcExampleUpgradeAnswer) + std::string(frames)), channel(server, chunk) {
    framing.set_message_limit(limit);
    framing.upgrade({"nymea:4444", "/", "", std::string(kRfcExampleKey)}, deadline_after(1s));
  }
  // What the client sent after its upgrade request.
  Frames sent() const {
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
  EXPECT_EQ(websocket_accept(kRfcExampleKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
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
  const std::string frames = server_frame(0x01, "{\"a\":") + server_frame(0x89, "beat") + server_frame(0x00, "\"\xe2\x82") +
                             server_frame(0x8A, "late") + server_frame(0x80, "\xac\"}") + text_frame(std::string(300, 'x')) +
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
    EXPECT_EQ(memory.sent(), (Frames{{0xA, "beat"}})) << "chunk " << chunk;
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
      {server_frame(0x88, ""), "", Failure::Closed},
      {close_frame(1000, "bye \xc3\xa4"), "\x03\xe8", Failure::Closed},
      {close_frame(1001), "\x03\xe9", Failure::Closed},
      {close_frame(1003), "\x03\xeb", Failure::Closed},
      {close_frame(1007), "\x03\xef", Failure::Closed},
      {close_frame(1014), "\x03\xf6", Failure::Closed},
      {close_frame(3000), "\x0b\xb8", Failure::Closed},
      {close_frame(4999), "\x13\x87", Failure::Closed},
      {server_frame(0x88, "\x03"), "\x03\xea", Failure::Failed},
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
    EXPECT_EQ(memory.sent(), (Frames{{0x8, c.answer}})) << ::testing::PrintToString(c.frame);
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
      {"masked", server_frame(0x81, "{}", true), 1002},
      {"reserved bits", server_frame(0xC1, "{}"), 1002},
      {"unknown data opcode", server_frame(0x83, "{}"), 1002},
      {"unknown control opcode", server_frame(0x8B, "{}"), 1002},
      {"continuation first", server_frame(0x80, "{}"), 1002},
      {"new message inside a fragmented one", server_frame(0x01, "{") + text_frame("}"), 1002},
      {"fragmented ping", server_frame(0x09, "a") + server_frame(0x80, "b"), 1002},
      {"long ping", server_frame(0x89, std::string(126, 'p')), 1002},
      {"long close", server_frame(0x88, "\x03\xe8" + std::string(124, 'r')), 1002},
      {"length not in its shortest form", std::string("\x81\x7e\x00\x05", 4) + "hello", 1002},
      {"length with the top bit", std::string("\x81\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), 1002},
      {"over the limit", text_frame(std::string(65, 'x')), 1009},
      {"over the limit in fragments", server_frame(0x01, std::string(40, 'x')) + server_frame(0x80, std::string(25, 'x')),
       1009},
  };
  for (const auto& c : cases) {
    MemoryFraming memory(c.frames);
    const auto error = memory.read_error();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->failure(), Failure::Failed) << c.name << ": " << error->what();
    EXPECT_EQ(error->step(), Step::Read) << c.name;
    const std::string code{static_cast<char>(c.code >> 8), static_cast<char>(c.code & 0xff)};
    EXPECT_EQ(memory.sent(), (Frames{{0x8, code}})) << c.name;
    EXPECT_TRUE(memory.channel.closed()) << c.name;
    EXPECT_THROW(memory.framing.write(kText, "{}", deadline_after(1s)), Error) << c.name << ": the connection is dead";
  }
}

// Text comes as it was sent: whether it is UTF-8 is for the reader, whose
// parser checks it anyway. A reader that finds it is not fails the
// connection with 1007 (RFC 6455 §8.1), once.
TEST(WsClientFramingRules, AReaderFailsTheConnectionForTextThatIsNotUtf8) {
  for (const std::string text : {"\"\xc3\x28\"", "\"\xe2\x82", "\"\xed\xa0\x80\""}) {
    MemoryFraming memory(text_frame(text) + text_frame("next"));
    std::string message;
    memory.framing.read_text(message, deadline_after(1s));
    EXPECT_EQ(message, text);
    memory.framing.fail_not_utf8(deadline_after(1s));
    memory.framing.fail_not_utf8(deadline_after(1s));
    EXPECT_EQ(memory.sent(), (Frames{{0x8, "\x03\xef"}})) << ::testing::PrintToString(text);
    EXPECT_TRUE(memory.channel.closed());
    EXPECT_THROW(memory.framing.read_text(message, deadline_after(1s)), Error) << "the connection is dead";
  }
}

// Whatever the peer sends while we close, ours stays the only close frame.
TEST(WsClientFramingRules, OurCloseIsTheLastFrameWeSend) {
  for (const auto& frames : {close_frame(1000), close_frame(999), server_frame(0x89, "ping") + close_frame(1001),
                             server_frame(0xC1, "{}"), std::string()}) {
    MemoryFraming memory(frames);
    memory.framing.close(deadline_after(1s));
    EXPECT_EQ(memory.sent(), (Frames{{0x8, "\x03\xe8"}}))
        << ::testing::PrintToString(frames);
    EXPECT_TRUE(memory.channel.closed());
  }
}

}  // namespace
}  // namespace solvane::ws
