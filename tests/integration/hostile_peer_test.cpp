// Broken and hostile peers on both ends of the nymea protocol: a scripted
// server that answers the client with what no sane nymea sends, and a raw
// client that sends the house simulator what no sane daemon sends. Both ends
// must answer with an error and live on.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/example_house.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "support/daemon_process.hpp"
#include "support/log_capture.hpp"
#include "support/read_records.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Json = NymeaClient::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using solvane::testing::state_vals_of;
using solvane::testing::things_of;
using solvane::testing::thrown_message;
using solvane::testing::LogCapture;
using solvane::testing::TempDir;

// Upper bound for a single upgrade, read or write in the scripted server and the raw peers, so a
// peer that stays silent fails a test instead of hanging it.
constexpr auto kWait = std::chrono::seconds(10);

// Gives balanced brackets, so the text is valid JSON and only its depth can be refused: nested(2)
// is "[[]]", nested(100000) is 200,000 characters long.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---------------------------------------------------------------- a hostile nymea

struct Frame {
  std::string bytes;
  // The default lets a script write {{success(...)}} for one text frame; only the "binary reply"
  // case sets it.
  bool binary = false;
};

// Serves one connection after another; each request gets the frames the script
// returns for it (none: the connection is closed).
class ScriptedNymea {
 public:
  using Script = std::function<std::vector<Frame>(const Json& request)>;

  // The thread starts in the body, not in the initializer list, because serve() uses mutex_ and
  // current_, which are declared after thread_ and must already exist.
  explicit ScriptedNymea(Script script) : listener_(0), script_(std::move(script)) {
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: aborting the listener ends the accept loop, aborting the current connection
  // ends a read that could otherwise last up to kWait, and only then can the join return. The join
  // must come before the members go, since serve() uses them to its end.
  ~ScriptedNymea() {
    listener_.abort();
    {
      std::lock_guard lock(mutex_);
      if (current_) current_->abort();
    }
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  // Runs on thread_ and handles one connection at a time until accept() returns null. Anything
  // thrown while a connection is served, be it a closed peer, a time-out or a request that is not
  // JSON, ends that connection only, and the loop goes on to the next accept().
  void serve() {
    while (std::shared_ptr<ws::ServerConnection> connection = listener_.accept()) {
      {
        std::lock_guard lock(mutex_);
        // Shared with the destructor, which may abort the connection from the test's thread while
        // this thread is blocked in it. The shared_ptr keeps it alive for both.
        current_ = connection;
      }
      try {
        // A failed upgrade skips to the next accept() without asking the script.
        if (!connection->accept_upgrade(nullptr, kWait)) continue;
        for (;;) {
          const auto frames = script_(Json::parse(connection->read_text(kWait)));
          if (frames.empty()) break;
          for (const auto& frame : frames) {
            if (frame.binary) {
              connection->write_binary(frame.bytes, kWait);
            } else {
              connection->write_text(frame.bytes, kWait);
            }
          }
        }
      } catch (const std::exception&) {
        // The client went away.
      }
    }
  }

  ws::Listener listener_;
  Script script_;
  std::thread thread_;
  // Guards current_, the one member that both threads touch after construction.
  std::mutex mutex_;
  std::shared_ptr<ws::ServerConnection> current_;
};

// Copies the request's id into the reply so that the client can match the two; the request must
// therefore carry an id.
std::string success(const Json& request, const Json& params) {
  return Json{{"id", request["id"]}, {"status", "success"}, {"params", params}}.dump();
}
// Without authentication, the handshake needs no user or password, so the tests that use this
// hello can go straight to the request they are about.
const Json kHelloParams = {{"name", "scripted"}, {"protocol version", "9.0"}, {"authenticationRequired", false}};

// The pin file lies in the test's own temporary directory, so no test sees another's pins. The 5 s
// time-out is shorter than the server's kWait of 10 s, so the client is the first to give up.
WsNymeaClientOptions client_options(const TempDir& dir) {
  WsNymeaClientOptions options;
  options.pin_file = dir.file("pins");
  options.timeout = std::chrono::seconds(5);
  return options;
}

// Runs each row against a fresh server and client, because a hostile answer is expected to cost
// the client its connection. The row names the request that gets the bad answer; the others are
// answered properly, so the error can only come from that one.
TEST(HostileNymea, MalformedAndOversizedRepliesRaiseNymeaErrorAndEndTheConnection) {
  const std::string deep = nested(100000);
  const struct {
    const char* name;
    const char* method;  // the request that gets the hostile answer
    std::function<Frame(const Json& request)> answer;
    const char* error;
  } cases[] = {
      {"hello nested 10^5 deep", "JSONRPC.Hello",
       [&](const Json& r) { return Frame{R"({"id":)" + r["id"].dump() + R"(,"status":"success","params":{"x":)" + deep + "}}"}; },
       "nested deeper than"},
      {"reply nested 10^5 deep", "Integrations.GetThings",
       [&](const Json& r) { return Frame{R"({"id":)" + r["id"].dump() + R"(,"status":"error","error":)" + deep + "}"}; },
       "nested deeper than"},
      {"binary reply", "Integrations.GetThings",
       [](const Json& r) { return Frame{success(r, {{"things", Json::array()}}), true}; }, "binary message"},
      {"id beyond a double", "Integrations.GetThings",
       [](const Json&) { return Frame{R"({"id":1e999,"status":"success","params":{}})"}; }, "Malformed reply"},
      {"reply not UTF-8", "Integrations.GetThings",
       [](const Json& r) {
         // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is "(" and not a continuation byte, so
         // the text is invalid. The bytes stand in an ordinary literal because raw strings take no
         // escapes.
         return Frame{R"({"id":)" + r["id"].dump() + R"(,"status":"success","params":{"things":[{"id":")" + "\xc3\x28" +
                      "\"}]}}"};
       },
       "a text message that is not UTF-8"},
  };
  for (const auto& c : cases) {
    ScriptedNymea nymea([&](const Json& request) -> std::vector<Frame> {
      // Tested before the regular hello, so that a row naming JSONRPC.Hello replaces the good
      // hello with its own.
      if (request["method"] == c.method) return {c.answer(request)};
      if (request["method"] == "JSONRPC.Hello") return {{success(request, kHelloParams)}};
      return {{success(request, {{"things", Json::array()}})}};
    });
    TempDir dir;
    WsNymeaClient client(nymea.url(), client_options(dir));
    // Both calls share one lambda because the hello row already fails in handshake(), while the
    // other rows get through it and fail in things_of().
    const auto error = thrown_message<NymeaError>([&] {
      client.handshake();
      things_of(client);
    });
    EXPECT_THAT(error, HasSubstr(c.error)) << c.name;
    // After a reply it cannot make sense of, the client must drop the connection rather than read
    // on.
    EXPECT_FALSE(client.connected()) << c.name;
  }
}

// The upgrade's own time-out is 20 s; a stop ends it after the 3 s grace,
// well before the time-out could have.
TEST(HostileNymea, AStopEndsTheDaemonWhileTheUpgradeHangs) {
  // Accepts the TCP connection but never calls accept_upgrade(), so the daemon gets no answer. The
  // connection is kept in silent until the test ends; dropping it earlier would close it and end
  // the very wait under test.
  ws::Listener listener(0);
  std::unique_ptr<ws::ServerConnection> silent;
  std::thread server([&] { silent = listener.accept(); });
  TempDir home;
  solvane::testing::DaemonProcess daemon(SOLVANED_BINARY,
                                         {"-n", "-v", "-H", "ws://127.0.0.1", "-P", std::to_string(listener.port())},
                                         home.path().string());
  server.join();  // connected: the daemon waits for the upgrade's answer
  const auto connected = std::chrono::steady_clock::now();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log_text();
  // 15 s lies between the two times that matter: ample slack above the 3 s grace, yet below the 20
  // s time-out, so a daemon that merely waited for the time-out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(15)) << daemon.log_text();
  EXPECT_EQ(daemon.count("Interrupted by user. Exiting gracefully..."), 1) << daemon.log_text();
}

// Puts 1 MiB of "x" (1 << 20 = 1,048,576 characters) where an error text may quote it: nested in
// an error object, as a thingError and as an unknown status. The last reply serves whatever
// get_root_meter() asks for.
TEST(HostileNymea, ErrorTextsQuoteOnlyABoundedPrefixOfHugeValues) {
  const std::string huge(1 << 20, 'x');
  ScriptedNymea nymea([&](const Json& request) -> std::vector<Frame> {
    if (request["method"] == "JSONRPC.Hello") return {{success(request, kHelloParams)}};
    if (request["method"] == "Integrations.GetThings") {
      return {{Json{{"id", request["id"]}, {"status", "error"}, {"error", {{"detail", huge}}}}.dump()}};
    }
    if (request["method"] == "Integrations.GetStateValues") return {{success(request, {{"thingError", huge}})}};
    return {{Json{{"id", request["id"]}, {"status", huge}}.dump()}};
  });
  TempDir dir;
  WsNymeaClient client(nymea.url(), client_options(dir));
  client.handshake();
  // The three calls use one client in turn, so an error reply must leave it usable for the next
  // call; a mere "not connected" text would lack the quoted prefix.
  for (const auto& error : {thrown_message<NymeaError>([&] { things_of(client); }),
                            thrown_message<NymeaError>([&] { state_vals_of(client, "t1"); }),
                            thrown_message<NymeaError>([&] { client.get_root_meter(); })}) {
    // The dots straight after the x's show that the value was quoted and cut, not left out. The
    // limit of 1000 covers the whole text, prefix and wording included.
    EXPECT_THAT(error, HasSubstr("xxx..."));
    EXPECT_LT(error.size(), 1000u);
  }
}

// What a server may echo: the secret itself, inside a JSON string, with
// non-ASCII as \u escapes (either case), or JSON inside JSON.
std::vector<std::string> forms_of(const std::string& secret) {
  const auto inner = [](const std::string& text, bool ascii) {
    const auto quoted = Json(text).dump(-1, ' ', ascii);
    return quoted.substr(1, quoted.size() - 2);
  };
  std::vector<std::string> forms = {secret};
  for (bool ascii : {false, true}) {
    forms.push_back(inner(secret, ascii));
    forms.push_back(inner(inner(secret, ascii), ascii));
  }
  auto upper = inner(secret, true);
  for (auto at = upper.find("\\u"); at != std::string::npos; at = upper.find("\\u", at + 2)) {
    for (std::size_t i = at + 2; i < at + 6; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  }
  forms.push_back(upper);
  return forms;
}

// Both secrets hold a non-ASCII letter and a quote, and the password a backslash too, so that
// their raw and escaped forms differ and a mask that knows only the raw text would fail. Each echo
// gets its own server and client; the log is captured across all of them.
TEST(HostileNymea, PasswordAndTokenAppearInNoErrorAndNoLogLineInAnyForm) {
  const std::string password = "p\xC3\xA4\"ss\\word";  // pä"ss\word
  const std::string token = "t\xC3\xB6k\"en";          // tök"en
  // How each request is answered; the login is answered properly.
  const std::vector<std::function<std::vector<Frame>(const Json&)>> echoes = {
      [&](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", "error"}, {"error", "raw " + password + " " + token}}.dump()}}; },
      [](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", "error"}, {"error", "echo " + r.dump()}}.dump()}}; },
      [](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", "error"}, {"error", "echo " + r.dump(-1, ' ', true)}}.dump()}}; },
      [](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", "error"}, {"error", {{"request", r.dump()}}}}.dump()}}; },
      [](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", "unauthorized"}, {"error", "token " + r["token"].get<std::string>()}}.dump()}}; },
      [&](const Json& r) { return std::vector<Frame>{{Json{{"id", r["id"]}, {"status", password}, {"error", token}}.dump()}}; },
      [](const Json& r) { return std::vector<Frame>{{success(r, {{"thingError", "ThingErrorHardwareFailure " + r.dump()}}), false}}; },
  };
  LogCapture log("solvane.nymea_client");
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < echoes.size(); ++i) {
    ScriptedNymea nymea([&](const Json& request) -> std::vector<Frame> {
      const auto method = request["method"].get<std::string>();
      // The hello already echoes the password in the server's name, before any login.
      // authenticationRequired makes the client send user and password, and the token it gets back
      // is part of its later requests, which the echoes then repeat.
      if (method == "JSONRPC.Hello") return {{success(request, {{"name", "echo " + password}, {"authenticationRequired", true}})}};
      if (method == "JSONRPC.Authenticate") return {{success(request, {{"success", true}, {"token", token}})}};
      return echoes[i](request);
    });
    TempDir dir;
    auto options = client_options(dir);
    options.user = "installer";
    options.password = password;
    WsNymeaClient client(nymea.url(), options);
    texts.push_back(thrown_message<NymeaError>([&] {
      client.handshake();
      client.execute_action("thing", "state", 1);  // a thingError is only logged
      // Needed for the last echo: execute_action() returns there despite the thingError, and this
      // call raises the error that thrown_message expects.
      state_vals_of(client, "thing");
    }));
  }
  for (const auto& line : log.lines()) texts.push_back(line);
  // There is one error text per echo, so a larger count proves that at least one log line was
  // captured. Without this, an empty log would pass unnoticed.
  ASSERT_GT(texts.size(), echoes.size()) << "the echoes were logged too";
  for (const auto& text : texts) {
    // The mask must be present as well: a text that had simply dropped the echo would pass the
    // search for the secrets and prove nothing about masking.
    EXPECT_THAT(text, HasSubstr("***")) << text;
    for (const auto& secret : {password, token}) {
      for (const auto& form : forms_of(secret)) EXPECT_THAT(text, Not(HasSubstr(form))) << text;
    }
  }
}

// ---------------------------------------------------------------- the pin directory

TEST(HostileNymea, AnUntrustedPinDirectoryIsRefusedNeverAFirstUse) {
  // Offers the client two pin directories it must refuse: one that anybody may write to, and a
  // symbolic link to a directory elsewhere. The server uses TLS because a certificate is what gets
  // pinned.
  auto sim = house_sim::Simulator::load_file(integration::kExampleHouse);
  house_sim::ServerOptions options;
  options.tls = true;
  house_sim::Server server(*sim, options);
  server.start();

  TempDir dir;
  const auto open = dir.file("open");
  fs::create_directory(open);
  fs::permissions(open, fs::perms::all);
  const auto elsewhere = dir.file("elsewhere");
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms::owner_all);
  // Only root can give a directory away. Run as another user, the target stays the test's own with
  // owner-only permissions, and the link alone has to be reason enough to refuse.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);  // another user's
  }
  const auto link = dir.file("link");
  fs::create_directory_symlink(elsewhere, link);

  // The first of each pair is the path the client is given, the second the directory where a pin
  // file would really land; they differ only for the link.
  for (const auto& [pin_dir, target] : {std::pair{open, open}, std::pair{link, elsewhere}}) {
    WsNymeaClientOptions client_opts;
    client_opts.pin_file = pin_dir + "/pins";
    WsNymeaClient client(server.url(), client_opts);
    EXPECT_THAT(thrown_message<NymeaError>([&] { client.handshake(); }), HasSubstr(pin_dir + " is ")) << pin_dir;
    EXPECT_FALSE(client.connected());
    EXPECT_FALSE(fs::exists(target + "/pins")) << "nothing was pinned in " << target;
  }
}

// ---------------------------------------------------------------- a hostile daemon

ws::ClientOptions raw_options(std::uint16_t port) {
  ws::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.timeout = kWait;
  return options;
}

// Sends anything, reads whatever comes back.
struct RawPeer {
  // Connects and completes the WebSocket upgrade but sends no hello, so a test can leave the hello
  // out. A refused upgrade throws ws::Error from here.
  explicit RawPeer(std::uint16_t port) : connection(ws::Connection::connect(raw_options(port))) {}
  // Returns the next message whatever its id, so a stale reply comes back from here and the real
  // one is left for a further read.
  Json exchange(const std::string& text, bool binary = false) {
    if (binary) {
      connection->write_binary(text, kWait);
    } else {
      connection->write_text(text, kWait);
    }
    return Json::parse(connection->read_text(kWait));
  }
  Json call(const std::string& method, const Json& params = Json::object()) {
    return exchange(Json{{"id", ++id}, {"method", method}, {"params", params}}.dump());
  }
  // Whether the server closes the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    // Only a reported close counts. A message that arrives, or a time-out, gives false.
    try {
      connection->read_text(wait);
      return false;
    } catch (const ws::Error& e) {
      return e.failure() == ws::Failure::Closed;
    }
  }
  std::unique_ptr<ws::Connection> connection;
  long long id = 0;
};

struct HostileSim {
  // The server works on *sim, so sim is declared first and destroyed last. The clock is set to a
  // known value so that a test can later check that refused requests did not move it.
  explicit HostileSim(house_sim::ServerOptions options) : sim(house_sim::Simulator::load_file(integration::kExampleHouse)), server(*sim, options) {
    sim->set_time(1718971200.0, true);
    port = server.start();
  }
  std::unique_ptr<house_sim::Simulator> sim;
  house_sim::Server server;
  std::uint16_t port = 0;
};

// All rows go over one connection, so each answer also shows that the row before it did no lasting
// harm.
TEST(HostileDaemon, EveryMalformedRequestIsAnsweredAndTheConnectionLives) {
  house_sim::ServerOptions options;  // no short idle limit: this connection has to outlast the table
  HostileSim s(options);
  RawPeer peer(s.port);
  peer.call("JSONRPC.Hello");
  const struct {
    const char* name;
    std::string text;
    bool binary;
    // It is -1 where the request is refused before its id is taken over: the nested row carries id
    // 1 and the second binary row id 2, yet both are answered with -1.
    long long id;  // the reply's
    const char* error;
  } cases[] = {
      {"params nested 10^5 deep", R"({"id":1,"method":"Energy.GetRootMeter","params":{"a":)" + nested(100000) + "}}",
       false, -1, "nested deeper than"},
      {"an id beyond a double", R"({"id":1e999,"method":"Energy.GetRootMeter"})", false, -1, "Malformed JSON"},
      {"a binary message", "\xff", true, -1, "binary"},
      {"a request as a binary message", R"({"id":2,"method":"Energy.GetRootMeter"})", true, -1, "binary"},
      {"a time after the year 9999", R"({"id":3,"method":"Sim.SetTime","params":{"time":1e19}})", false, 3, "years 1 to 9999"},
      {"a time before the year 1", R"({"id":4,"method":"Sim.SetTime","params":{"time":-1e19}})", false, 4, "years 1 to 9999"},
      {"advancing past the year 9999", R"({"id":5,"method":"Sim.AdvanceTime","params":{"seconds":1e19}})", false, 5, "years 1 to 9999"},
      {"a fault for ever and a day", R"({"id":6,"method":"Sim.InjectFault","params":{"kind":"error","count":1e300}})", false, 6, "bad count"},
  };
  for (const auto& c : cases) {
    const auto reply = peer.exchange(c.text, c.binary);
    EXPECT_EQ(reply["id"], c.id) << c.name;
    EXPECT_EQ(reply["status"], "error") << c.name;
    EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr(c.error)) << c.name;
    // The reply must not send the input back: the nested row alone is more than 200,000 characters
    // long.
    EXPECT_LT(reply.dump().size(), 1000u) << c.name;
  }
  EXPECT_EQ(peer.call("Sim.GetTime")["params"]["time"], 1718971200.0) << "the clock was left alone";

  // A stale reply before the real one takes another id, whatever the id.
  for (const auto* id : {"-9223372036854775808", "18446744073709551615", "0"}) {
    // The ids are the lowest signed and the highest unsigned 64-bit number, where counting one
    // down or one up to get another id would overflow, and 0.
    s.sim->inject_fault({house_sim::FaultKind::StaleReply, "Energy.GetRootMeter"});
    const auto stale = peer.exchange(std::string(R"({"id":)") + id + R"(,"method":"Energy.GetRootMeter"})");
    // Compared as text, because no single integer type holds both extremes.
    EXPECT_NE(stale["id"].dump(), id);
    // exchange() has taken the stale reply; the real one follows without another request.
    const auto real = Json::parse(peer.connection->read_text(kWait));
    EXPECT_EQ(real["id"].dump(), id);
    EXPECT_EQ(real["status"], "success");
  }
}

// A raw TCP peer that starts a WebSocket message and never finishes it.
class HalfSentMessage {
 public:
  // Uses a bare socket so that it can announce a payload of any length and send just the start of
  // it.
  HalfSentMessage(std::uint16_t port, std::uint64_t announced) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    send_all("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string answer;
    char c = 0;
    while (answer.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) answer += c;
    EXPECT_THAT(answer, HasSubstr("101"));
    // A masked text frame with a 64-bit length, then a little of its payload.
    std::string frame = {'\x81', '\xff'};
    // The length goes out with the highest byte first, as WebSocket requires: 500000 is 0x7A120
    // and becomes 00 00 00 00 00 07 A1 20.
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((announced >> shift) & 0xff);
    // Four bytes of mask key, then 1000 bytes of payload. With 500000 announced, the server is
    // left waiting for 499000 more.
    frame += std::string(4, '\0') + std::string(1000, ' ');
    send_all(frame);
  }
  ~HalfSentMessage() { ::close(fd_); }
  // Whether the server closes the connection within `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    // Splits the milliseconds into seconds and microseconds: 1500 gives 1 s and 500,000 µs.
    timeval timeout{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char buffer[256];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A reset counts as closed too, since a server that closes with unread bytes in its buffer
      // resets the connection. Data that still arrives is read and dropped until the end shows.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;  // timed out
    }
  }

 private:
  // MSG_NOSIGNAL turns a write to a closed connection into a failed expectation; without it
  // SIGPIPE would end the whole test program.
  void send_all(const std::string& bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size())); }
  int fd_ = -1;
};

TEST(HostileDaemon, SilentConnectionsAndHalfSentMessagesAreClosedAtTheirTimeLimits) {
  house_sim::ServerOptions options;
  // Long enough for the silent peer's hello to come in time on a busy machine.
  options.hello_timeout_seconds = 2;
  // Applies to the silent peer, which has said its hello; the shy one has not and falls under the
  // hello limit. Both are far below the 10 s that the checks allow.
  options.idle_timeout_seconds = 0.2;
  HostileSim s(options);
  RawPeer silent(s.port);
  silent.call("JSONRPC.Hello");
  RawPeer shy(s.port);  // never says hello
  HalfSentMessage stalled(s.port, 500000);
  HalfSentMessage oversized(s.port, 15000000);  // beyond what a request may be: closed at once
  for (auto* peer : {&silent, &shy}) EXPECT_TRUE(peer->closed_within(kWait));
  for (auto* peer : {&stalled, &oversized}) EXPECT_TRUE(peer->closed_within(kWait));
}

TEST(HostileDaemon, ConnectionsBeyondTheCapAreRefusedAndTheServerGoesOn) {
  house_sim::ServerOptions options;
  options.max_connections = 2;
  HostileSim s(options);
  auto first = std::make_unique<RawPeer>(s.port);
  RawPeer second(s.port);
  EXPECT_EQ(second.call("JSONRPC.Hello")["status"], "success");
  try {
    RawPeer extra(s.port);
    ADD_FAILURE() << "a third connection was served";
  } catch (const ws::Error& e) {
    // The refusal has to come as an answer to the upgrade, not as a failed TCP connect.
    EXPECT_EQ(e.step(), ws::Step::Upgrade) << e.what();
  }
  first.reset();
  // The server learns of the closed connection in its own time, so connecting at once could still
  // meet the cap of 2.
  ASSERT_TRUE(solvane::testing::eventually([&] { return s.server.open_connections() <= 1; }));
  RawPeer next(s.port);
  EXPECT_EQ(next.call("JSONRPC.Hello")["status"], "success");
  // The second connection was open throughout and must have survived both the refusal and the
  // other's end.
  EXPECT_EQ(second.call("Energy.GetRootMeter")["status"], "success");
}

// The executable: bad limits are refused, no thread to start ends it with a
// message, and a time of 1e19 leaves SIGTERM working.
class SimProcess {
 public:
  // With `thread_stack`, threads get stacks that large by default: too large
  // for any thread to start.
  explicit SimProcess(std::vector<std::string> extra, rlim_t thread_stack = 0) {
    // Starts the simulator as a child process with both output streams in one pipe. Port 0 lets
    // the system choose a free port, which the test reads from the first line.
    std::vector<std::string> args = {std::string(SOLVANE_BINARY_DIR) + "/tools/house-sim/solvane-house-sim",
                                     "--house", integration::kExampleHouse, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete first: a later insert
    // could move them. execv needs the closing null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(out[1], STDERR_FILENO);
      close(out[0]);
      if (thread_stack > 0) {
        // Set between fork and execv so that it hits the child alone and is in place when the new
        // program starts, which is when the C library derives its default thread stack size from
        // it.
        const rlimit limit{thread_stack, RLIM_INFINITY};
        setrlimit(RLIMIT_STACK, &limit);
      }
      execv(argv[0], argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffers inherited from the
      // test program, and 127 cannot be mistaken for the expected 0 or 1.
      _exit(127);
    }
    // While the parent held the write end, reading from a child that ended without a word would
    // block for ever instead of finding the end of the output.
    close(out[1]);
    output_ = fdopen(out[0], "r");
  }
  ~SimProcess() {
    // pid_ is still set only if the test did not collect the exit status itself, for instance
    // after a failed assertion; the child is then killed and reaped here.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      exit_status();
    }
    fclose(output_);
  }
  // Blocks until a line or the end of the output; a child that printed nothing gives an empty
  // string.
  std::string first_line() {
    char line[512] = {};
    return fgets(line, sizeof line, output_) != nullptr ? line : "";
  }
  int exit_status() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // Once reaped, the number may belong to another process, so the destructor must not signal it.
    pid_ = -1;
    // A child ended by a signal, such as an abort, gives -1, which no expected exit code matches.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Call it before exit_status(), which sets pid_ to -1: kill() with -1 addresses every process
  // the caller may signal.
  void terminate() { kill(pid_, SIGTERM); }

 private:
  pid_t pid_ = -1;
  FILE* output_ = nullptr;
};

TEST(HostileDaemon, TheExecutableEndsWithAMessageOnBadLimitsAndStillStopsOnSigterm) {
  // "nan" is the awkward one: every ordering comparison with it is false, so a plain check for
  // values below zero would let it through.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"--hello-timeout", "nan"}, {"--idle-timeout", "-1"}}) {
    SimProcess sim(bad);
    EXPECT_THAT(sim.first_line(), HasSubstr("solvane-house-sim: ")) << bad[0] << " " << bad[1];
    EXPECT_EQ(sim.exit_status(), 1) << bad[0] << " " << bad[1];
  }
  rlimit stack{};
  // The child asks for an unlimited hard limit, which an ordinary user cannot raise again once it
  // is lowered; elsewhere this part is skipped.
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_max == RLIM_INFINITY) {
    // 1 << 40 bytes is 1 TiB of stack per thread. The rlim_t operand matters, since an int is too
    // narrow for the shift.
    SimProcess starved({}, rlim_t{1} << 40);
    EXPECT_THAT(starved.first_line(), HasSubstr("solvane-house-sim: "));
    EXPECT_EQ(starved.exit_status(), 1) << "ends with a message, not an abort";
  }

  SimProcess sim({"--pinned"});
  const auto line = sim.first_line();
  const auto at = line.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << line;
  RawPeer peer(static_cast<std::uint16_t>(std::stoi(line.substr(at + 10))));
  peer.call("JSONRPC.Hello");
  EXPECT_EQ(peer.call("Sim.SetTime", {{"time", 1e19}})["status"], "error");
  EXPECT_EQ(peer.call("Sim.AdvanceTime", {{"seconds", 1e19}})["status"], "error");
  // Shows that the simulator still serves requests after the two refused times, before SIGTERM has
  // to end it with exit code 0.
  EXPECT_EQ(peer.call("Integrations.GetThings")["status"], "success");
  sim.terminate();
  EXPECT_EQ(sim.exit_status(), 0);
}

}  // namespace
}  // namespace solvane
