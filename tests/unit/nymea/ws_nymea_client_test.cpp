// WsNymeaClient pieces that need no simulator: host texts, the pin file, and
// framing details checked against a tiny scripted WebSocket server.
#include "solvane/nymea/ws_nymea_client.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "support/read_records.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace solvane {
namespace {

namespace fs = std::filesystem;
using Json = NymeaClient::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using solvane::testing::as_json;
using solvane::testing::state_vals_of;
using solvane::testing::things_of;
using solvane::testing::thrown_message;
using solvane::testing::TempDir;

// Building the client and asking for url() is enough here, so no server is involved. A port in the
// text wins over options.port (1234 stays although 4444 is passed), scheme and host come out in
// lower case, and a trailing slash is dropped. A bare IPv6 address gains brackets, as its own
// colons could otherwise not be told from the one before the port.
TEST(WsNymeaClientHost, HostTextsGiveSchemeHostAndPort) {
  const struct {
    const char* host;
    std::uint16_t port;
    const char* url;
  } cases[] = {
      {"nymea.local", 4444, "wss://nymea.local:4444"},  // bare host means TLS
      {"ws://127.0.0.1", 4444, "ws://127.0.0.1:4444"},
      {"WS://Nymea.Local:1234/", 4444, "ws://nymea.local:1234"},
      {"wss://10.0.0.2", 5555, "wss://10.0.0.2:5555"},
      {"wss://[::1]:5000", 4444, "wss://[::1]:5000"},
      {"::1", 4444, "wss://[::1]:4444"},
  };
  for (const auto& c : cases) {
    WsNymeaClientOptions options;
    options.port = c.port;
    EXPECT_EQ(WsNymeaClient(c.host, options).url(), c.url) << c.host;
  }
  // Each text breaks one rule: a foreign scheme, no host, port 0, a port above 65535, a port with
  // a letter in it, a user part, and a bracket that is not closed. All must fail in the
  // constructor already, before any connection is tried.
  for (const char* bad : {"http://nymea", "ws://", "ws://h:0", "ws://h:70000", "ws://h:4a", "ws://user@h", "[::1"}) {
    EXPECT_THROW(WsNymeaClient{bad}, ValueError) << bad;
  }
  // A user without a password is refused when the client is built, not later when nymea would turn
  // the login down.
  WsNymeaClientOptions half;
  half.user = "admin";
  EXPECT_THROW(WsNymeaClient("ws://h", half), ValueError);
}

TEST(CertificatePins, FirstPinIsWrittenPrivatelyAndOthersSurviveARepin) {
  TempDir dir;
  const auto path = dir.file("state/pins");  // the directory is created too
  CertificatePins pins(path);
  // The file does not exist yet at this point; that counts as "nothing pinned" and is no error.
  EXPECT_EQ(pins.lookup("h:4444"), std::nullopt);
  pins.pin("h:4444", std::string(64, 'a'));
  pins.pin("[::1]:4444", std::string(64, 'b'));
  // The second pin for h:4444 replaces the first, so the file ends with two entries, not three.
  // The entry for [::1]:4444, written in between, must survive that rewrite.
  pins.pin("h:4444", std::string(64, 'c'));
  // Fresh objects do the lookups, so the answers come from the file and not from anything the pins
  // object above may still hold.
  EXPECT_EQ(CertificatePins(path).lookup("h:4444"), std::string(64, 'c'));
  EXPECT_EQ(CertificatePins(path).lookup("[::1]:4444"), std::string(64, 'b'));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type from st_mode and keeps the permission bits: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("state")), fs::directory_iterator()), 1)
      << "no temporary file left behind";
}

TEST(CertificatePins, UntrustworthyFilesAreRefusedNamingTheFile) {
  TempDir dir;
  const auto good = dir.file("good");
  // The link and the copy below start from this valid file, so they can be refused only for being
  // a link or for their mode, not for what they contain.
  CertificatePins(good).pin("h:1", std::string(64, 'a'));

  const auto link = dir.file("link");
  fs::create_symlink(good, link);
  const auto writable = dir.file("writable");
  fs::copy_file(good, writable);
  fs::permissions(writable, fs::perms::group_write, fs::perm_options::add);
  const auto garbage = dir.file("garbage");
  std::ofstream(garbage) << "h:1 not-a-fingerprint\n";
  // The mode is narrowed to the owner so that the umask of the test run cannot get this file
  // refused for its permissions before its first line is parsed.
  fs::permissions(garbage, fs::perms::owner_read | fs::perms::owner_write);

  for (const auto& [path, reason] : {std::pair{link, "symbolic link"}, std::pair{writable, "writable by group"},
                                     std::pair{garbage, "line 1"}}) {
    // The init capture gives the lambda an ordinary reference to hold, since not every compiler
    // lets a lambda capture a structured binding by its own name.
    const auto text = thrown_message<NymeaError>([&file = path] { CertificatePins(file).lookup("h:1"); });
    EXPECT_THAT(text, HasSubstr(path));
    EXPECT_THAT(text, HasSubstr(reason));
    // Pinning must not replace what it could not read.
    EXPECT_THROW(CertificatePins(path).pin("h:2", std::string(64, 'b')), NymeaError) << path;
  }
  // A pin() that wrote a new file and renamed it over the path would have turned the link into a
  // regular file; the refusal has to come before any such step.
  EXPECT_TRUE(fs::is_symlink(link));
}

// Answers each request of one connection with whatever `respond` returns: a
// list of raw frames to send; an empty list closes the connection.
class ScriptedServer {
 public:
  using Respond = std::function<std::vector<std::string>(const Json& request)>;

  // Port 0 lets the system pick a free port, and the listener is up before the thread starts, so
  // url() can be used as soon as the constructor returns.
  explicit ScriptedServer(Respond respond) : listener_(0), respond_(std::move(respond)) {
    thread_ = std::thread([this] { serve(); });
  }
  // After finish() the thread is already joined, hence the joinable() check. The tests declare the
  // client after the server, so the client is destroyed before this join waits for the connection
  // to end.
  ~ScriptedServer() {
    listener_.abort();  // in case nobody came
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the client to leave; returns the raw request texts received.
  std::vector<std::string> finish() {
    // The join is what makes requests_ readable here, as the serving thread fills it without a
    // lock. Call this once, and only when the client has closed or the script has ended the
    // connection; until then the thread may still be waiting for a request.
    thread_.join();
    return requests_;
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  // Serves a single connection and takes one request at a time, so a script sees requests strictly
  // in the order they were sent. It ends when the script returns no frames, or when a read, a
  // write or the script itself throws.
  void serve() {
    try {
      const auto connection = listener_.accept();
      if (!connection || !connection->accept_upgrade(nullptr, std::chrono::seconds(10))) return;
      for (;;) {
        // The request is stored before the script sees it, so one that is answered by closing the
        // connection is still counted by finish().
        requests_.push_back(connection->read_text(std::chrono::seconds(10)));
        const auto frames = respond_(Json::parse(requests_.back()));
        if (frames.empty()) return;
        for (const auto& frame : frames) connection->write_text(frame, std::chrono::seconds(10));
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  ws::Listener listener_;
  Respond respond_;
  std::vector<std::string> requests_;
  // Started in the constructor's body, when the listener, the script and the request list that
  // serve() uses have all been built.
  std::thread thread_;
};

// Echoes the request's id, by which the client matches replies to calls. With any status but
// "success" the same argument is sent as "error" instead of "params", which is why the failing
// scripts pass a plain string.
std::string reply(const Json& request, Json params, const char* status = "success") {
  Json message = {{"id", request["id"]}, {"status", status}};
  if (std::string(status) == "success") {
    message["params"] = std::move(params);
  } else {
    message["error"] = std::move(params);
  }
  return message.dump();  // no trailing newline: must be accepted too
}

// Says that no authentication is required. A client that was given a user and password still sends
// JSONRPC.Authenticate after it, as the request texts checked below show.
const Json kHello = {{"name", "scripted"}, {"protocol version", "9.0"}, {"authenticationRequired", false}};

TEST(WsNymeaClientFraming, RequestsAreCompactLinesAndStrayMessagesAreSkipped) {
  ScriptedServer server([](const Json& request) -> std::vector<std::string> {
    const auto method = request["method"].get<std::string>();
    // Only this reply ends in a newline; the others go out without one, so both forms are read in
    // one run.
    if (method == "JSONRPC.Hello") return {reply(request, kHello) + "\n"};
    if (method == "JSONRPC.Authenticate") return {reply(request, {{"success", true}, {"token", "tok-123"}})};
    if (method == "Integrations.GetStateTypes") {
      // Two strays come before the real answer. The first carries the id of the waiting request
      // but is a notification, so matching by id alone would wrongly take it; the second is a
      // success with an id that nobody waits for. Only the third may be returned.
      return {Json{{"id", request["id"]}, {"notification", "Integrations.StateChanged"}, {"params", Json::object()}}.dump(),
              Json{{"id", 999}, {"status", "success"}, {"params", {{"stateTypes", "stale"}}}}.dump(),
              reply(request, {{"stateTypes", Json::array({{{"id", "s1"}, {"name", "power"}}})}})};
    }
    if (method == "Hems.GetPvConfigurations") return {reply(request, Json::object())};
    if (method == "Hems.SetSolvaneState") {
      // A server that could not parse a request cannot name its id. Unlike the stray with id 999
      // above, this error must reach the waiting call instead of being skipped, or the call would
      // sit until its time-out.
      return {Json{{"id", -1}, {"status", "error"}, {"error", "Failed to parse JSON data"}}.dump()};
    }
    return {reply(request, "unknown method", "error")};
  });
  WsNymeaClientOptions options;
  options.user = "admin";
  options.password = "s3cret";
  WsNymeaClient client(server.url(), options);
  EXPECT_EQ(client.handshake()["name"], "scripted");
  // Finding "power" proves that both strays were passed over, since neither of them holds a usable
  // list.
  EXPECT_EQ(client.read_state_types("c1").name_for("s1"), "power");
  // A missing list comes back empty, as an empty one would.
  EXPECT_EQ(client.get_pv_configs(), (Json{{"pvConfigurations", Json::array()}}));
  EXPECT_THAT(thrown_message<NymeaError>([&] { client.set_solvane_state({{"solvaneState", {{"ratio", 200.0}}}}); }),
              HasSubstr("Failed to parse JSON data"));
  // No branch of the script knows this method, so it runs into the last return, with an error
  // status.
  EXPECT_THAT(thrown_message<NymeaError>([&] { client.get_phase_limit(); }), HasSubstr("unknown method"));
  EXPECT_TRUE(client.connected()) << "an error status leaves the connection usable";
  client.close();

  const auto requests = server.finish();
  // Hello, Authenticate, the state types, the PV configurations, the refused state and the phase
  // limit: one text per call, failed ones included. The fixed indexes below rely on this order.
  ASSERT_EQ(requests.size(), 6u);
  // Whole texts are compared, so key order, the missing blanks and the closing newline all count.
  // The token stays empty until Authenticate has answered; from id 3 on it is the one the server
  // gave.
  EXPECT_EQ(requests[0], R"({"id":1,"method":"JSONRPC.Hello","token":"","params":{}})"
                                "\n");
  EXPECT_EQ(requests[1],
            R"({"id":2,"method":"JSONRPC.Authenticate","token":"","params":{"username":"admin","password":"s3cret","deviceName":"solvaned"}})"
            "\n");
  EXPECT_EQ(requests[2],
            R"({"id":3,"method":"Integrations.GetStateTypes","token":"tok-123","params":{"thingClassId":"c1"}})"
            "\n");
  // The value has to go out as 200.0; written as 200 it would reach the server as an integer.
  EXPECT_THAT(requests[4], HasSubstr(R"("params":{"solvaneState":{"ratio":200.0}})"));
}

// Reads sent ahead answer the calls that ask for them, whatever order their
// replies come in; any other call drops the rest, so a read never overtakes a
// write: the dropped read is sent again after it.
TEST(WsNymeaClientFraming, ReadsSentAheadAnswerTheirCallsUntilAnotherCallComes) {
  // Declared before the server, whose script captures it by reference, so that it outlives the
  // serving thread.
  std::string held;  // the first read's reply, sent after the second's
  ScriptedServer server([&](const Json& request) -> std::vector<std::string> {
    const auto method = request["method"].get<std::string>();
    const auto& params = request["params"];
    if (method == "JSONRPC.Hello") return {reply(request, kHello)};
    if (method == "Integrations.GetStateTypes") {
      held = reply(request, {{"stateTypes", Json::array({{{"id", "s1"}, {"name", "power"}, {"unit", "Watt"}}})}});
      // The first read gets only a notification for now. Its reply waits in `held` until the
      // second read arrives.
      return {Json{{"notification", "Integrations.StateChanged"}, {"params", Json::object()}}.dump()};
    }
    // The replies leave in the order t1, c1, although c1 was asked first. The client must
    // therefore set the error for t1 aside while it looks for the answer for c1, and raise it only
    // in the call that asks for t1.
    if (method == "Integrations.GetStateValues" && params["thingId"] == "t1") {
      return {reply(request, "no such thing", "error"), held};
    }
    if (method == "Integrations.GetStateValues") {
      return {reply(request, {{"thingError", "ThingErrorNoError"}, {"values", Json::array({{{"stateTypeId", "s1"}, {"value", 5}}})}})};
    }
    if (method == "Integrations.ExecuteAction") return {reply(request, {{"thingError", "ThingErrorNoError"}})};
    return {reply(request, "unknown method", "error")};
  });
  WsNymeaClient client(server.url());
  client.handshake();
  using Kind = NymeaClient::AheadRead::Kind;
  // Three requests go out here without waiting for a reply; the calls below then pick up their
  // answers.
  client.send_ahead({{Kind::StateTypes, "c1"}, {Kind::StateValues, "t1"}, {Kind::StateValues, "t2"}});
  EXPECT_EQ(client.read_state_types("c1").name_for("s1"), "power");
  EXPECT_THAT(thrown_message<NymeaError>([&] { state_vals_of(client, "t1"); }), HasSubstr("no such thing"));
  // This is not a read sent ahead, so it drops what is left, the read of t2. The reply to that
  // read still arrives and must not be taken for the answer to this action.
  client.execute_action("t2", "s1", 10);
  EXPECT_EQ(state_vals_of(client, "t2"), Json::array({{{"stateTypeId", "s1"}, {"value", 5}}}));
  client.close();

  std::vector<std::string> sent;
  for (const auto& text : server.finish()) {
    const auto request = Json::parse(text);
    sent.push_back(request["method"].get<std::string>() + " " + request["params"].dump());
  }
  // The read of t2 appears twice, before and after the action: the second one is what the last
  // call was answered from, so its value cannot be older than the write.
  EXPECT_THAT(sent, ::testing::ElementsAre("JSONRPC.Hello {}", R"(Integrations.GetStateTypes {"thingClassId":"c1"})",
                                           R"(Integrations.GetStateValues {"thingId":"t1"})",
                                           R"(Integrations.GetStateValues {"thingId":"t2"})",
                                           ::testing::StartsWith("Integrations.ExecuteAction"),
                                           R"(Integrations.GetStateValues {"thingId":"t2"})"));
}

// A class's state types read again give what their reply says each time: a
// reply that says the same as the last one taken gives the same index, and a
// refused one is refused again, however often it comes.
TEST(WsNymeaClientFraming, StateTypesReadAgainFollowTheirReplies) {
  // Both lists use the id s1 and differ only in the name, so an index kept from an earlier reply
  // would show up as the wrong name.
  const Json power = Json::array({{{"id", "s1"}, {"name", "power"}}});
  const Json renamed = Json::array({{{"id", "s1"}, {"name", "currentPower"}}});
  // Per read of class c1: the reply's params, or a failing status.
  const std::vector<std::pair<Json, const char*>> script = {
      {{{"stateTypes", power}}, "success"},   {{{"stateTypes", power}}, "success"},
      {"no such class", "error"},             {{{"stateTypes", power}}, "success"},
      {{{"stateTypes", renamed}}, "success"}, {{{"stateTypes", renamed}}, "success"},
      {Json::object(), "success"},            {Json::object(), "success"},
      {{{"stateTypes", power}}, "success"},
  };
  // Moves on by one for each read, but not for Hello, so script[i] answers the i-th pass of the
  // loop below.
  std::size_t next = 0;
  ScriptedServer server([&](const Json& request) -> std::vector<std::string> {
    if (request["method"] == "JSONRPC.Hello") return {reply(request, kHello)};
    // With at(), a read too many throws in the serving thread and ends the connection, instead of
    // reading past the end of the script.
    const auto& [params, status] = script.at(next++);
    return {reply(request, params, status)};
  });
  WsNymeaClient client(server.url());
  client.handshake();
  std::vector<std::string> seen;
  for (std::size_t i = 0; i < script.size(); ++i) {
    try {
      const auto index = client.read_state_types("c1");
      seen.emplace_back(index.name_for("s1"));
    } catch (const NymeaError& e) {
      // A refused status and a reply without the list raise the same type, so only the text can
      // tell them apart.
      seen.emplace_back(std::string(e.what()).find("no \"stateTypes\" list") != std::string::npos ? "no list"
                                                                                                    : "refused");
    }
  }
  client.close();
  server.finish();
  // The fourth read follows a refusal and still gives "power"; the last one returns to the first
  // list after another list and two bad replies. Neither a refusal nor an older index may stick.
  EXPECT_THAT(seen, ::testing::ElementsAre("power", "power", "refused", "power", "currentPower", "currentPower",
                                           "no list", "no list", "power"));
}

// The replies of the reads are checked as every reply is: a malformed one
// raises NymeaError naming the method and the fault, and the connection
// lives on.
TEST(WsNymeaClientFraming, MalformedRepliesToTheReadsRaiseNymeaError) {
  // Has to be set before the call whose reply it is, as the script looks at it only when the
  // request arrives.
  Json next;  // the params of the next reply; null: a reply without params
  ScriptedServer server([&](const Json& request) -> std::vector<std::string> {
    if (request["method"] == "JSONRPC.Hello") return {reply(request, kHello)};
    // Built by hand because reply() would write "params":null, while this case needs the key to be
    // absent altogether.
    if (next.is_null()) return {Json{{"id", request["id"]}, {"status", "success"}}.dump()};
    return {reply(request, next)};
  });
  WsNymeaClient client(server.url());
  client.handshake();
  const struct {
    std::string list;
    const char* method;
    std::function<void()> read;
  } reads[] = {
      {"things", "Integrations.GetThings", [&] { things_of(client); }},
      {"stateTypes", "Integrations.GetStateTypes", [&] { client.read_state_types("c1"); }},
      {"values", "Integrations.GetStateValues", [&] { state_vals_of(client, "t1"); }},
  };
  for (const auto& read : reads) {
    // A list that is null counts as missing, while an object in its place is reported as the wrong
    // type. Both texts are built from the list's own name, so the same cases serve all three
    // reads.
    std::vector<std::pair<Json, std::string>> cases = {
        {nullptr, "no params object"},
        {Json::object(), "no \"" + read.list + "\" list"},
        {{{read.list, nullptr}}, "no \"" + read.list + "\" list"},
        {{{read.list, Json::object()}}, "\"" + read.list + "\" is not a list"},
    };
    // Things and state values are also checked for "thingError". Here the list itself is fine, so
    // the error must come from that field alone: once because it is a number, once because it
    // names a failure.
    if (read.list != "stateTypes") {
      cases.emplace_back(Json{{"thingError", 5}, {read.list, Json::array()}}, "\"thingError\" is not text");
      cases.emplace_back(Json{{"thingError", "ThingErrorHardwareFailure"}, {read.list, Json::array()}},
                         "failed: ThingErrorHardwareFailure");
    }
    for (const auto& [params, error] : cases) {
      next = params;
      const auto text = thrown_message<NymeaError>(read.read);
      EXPECT_THAT(text, HasSubstr(read.method)) << params;
      EXPECT_THAT(text, HasSubstr(error)) << params;
    }
  }
  EXPECT_TRUE(client.connected());

  // A reader's records stay valid while it runs, whatever it asks nymea meanwhile.
  const Json values = Json::array({{{"stateTypeId", "s1"}, {"value", 5}}, {{"stateTypeId", "s2"}, {"value", "on"}}});
  next = {{"values", values}, {"things", Json::array()}};
  client.read_state_vals("t1", [&](std::span<const RawRecord* const> records) {
    // The inner request brings in a new reply while the outer records are in use. They are
    // compared only after it, so a receive buffer or record store shared by both calls would be
    // caught.
    next = {{"things", Json::array({{{"id", "other"}}})}};
    EXPECT_EQ(things_of(client).size(), 1u);
    EXPECT_EQ(as_json(records), values);
  });
}

// The request text is written directly: it must stay what dumping the whole
// message object gives, escapes and the UTF-8 check included.
TEST(WsNymeaClientFraming, RequestTextsAreTheDumpOfTheMessageObject) {
  ScriptedServer server([](const Json& request) -> std::vector<std::string> {
    const auto method = request["method"].get<std::string>();
    if (method == "JSONRPC.Hello") return {reply(request, kHello)};
    // The token has a quote, a non-ASCII letter and a DEL character, as it is written into every
    // later request and needs the same escaping as the ids.
    if (method == "JSONRPC.Authenticate") return {reply(request, {{"success", true}, {"token", "t\"ök\x7f"}})};
    // One reply with both lists answers either read; both are empty because only the requests
    // matter here.
    return {reply(request, {{"values", Json::array()}, {"stateTypes", Json::array()}})};
  });
  WsNymeaClientOptions options;
  options.user = "admin";
  options.password = "s3cret";
  WsNymeaClient client(server.url(), options);
  client.handshake();
  // Between them the ids cover braces, which could upset a text built from a template, a quote and
  // a backslash, control characters with and without a short escape, and a letter of two bytes.
  const std::vector<std::string> ids = {"{plain-id}", "quote \" and \\ back", "tab\t nl\n \x01 \x7f", "grün"};
  for (const auto& id : ids) {
    state_vals_of(client, id);
    client.read_state_types(id);
  }
  // Invalid UTF-8 is refused as the whole message's dump refused it, and its id is spent.
  EXPECT_THROW(state_vals_of(client, "bad \xff"), nlohmann::json::type_error);
  state_vals_of(client, "after");
  client.close();

  const auto requests = server.finish();
  // With four ids that is 2 + 8 + 1 = 11 texts: the login pair, two reads for each id, and
  // "after". The refused one is not among them.
  ASSERT_EQ(requests.size(), 2 + 2 * ids.size() + 1);
  const auto expected = [](long long id, const char* method, const char* key, const std::string& value) {
    // The keys are set in the order in which the client writes them, since the comparison is of
    // texts and not of parsed objects.
    Json message = Json::object();
    message["id"] = id;
    message["method"] = method;
    message["token"] = "t\"ök\x7f";
    message["params"] = Json{{key, value}};
    return message.dump() + "\n";
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Ids 1 and 2 went to Hello and Authenticate, so i = 0 gives ids 3 and 4, found at indexes 2
    // and 3.
    const auto id = static_cast<long long>(3 + 2 * i);
    EXPECT_EQ(requests[2 + 2 * i], expected(id, "Integrations.GetStateValues", "thingId", ids[i]));
    EXPECT_EQ(requests[3 + 2 * i], expected(id + 1, "Integrations.GetStateTypes", "thingClassId", ids[i]));
  }
  // The reads of the four ids used 3 to 10 and the refused one spent 11, so this request must
  // carry 4 + 2 * 4 = 12.
  EXPECT_EQ(requests.back(), expected(static_cast<long long>(4 + 2 * ids.size()), "Integrations.GetStateValues",
                                      "thingId", "after"));
}

TEST(WsNymeaClientFraming, SecretsEchoedByTheServerAreBlankedInErrors) {
  ScriptedServer server([](const Json& request) -> std::vector<std::string> {
    const auto method = request["method"].get<std::string>();
    if (method == "JSONRPC.Hello") return {reply(request, kHello)};
    if (method == "JSONRPC.Authenticate") return {reply(request, {{"success", true}, {"token", "tok-123"}})};
    // The echoed request holds the token in its "token" field, so the error text would show it
    // unless the client blanks it.
    return {reply(request, "bad request " + request.dump(), "error")};
  });
  WsNymeaClientOptions options;
  options.user = "admin";
  options.password = "s3cret";
  WsNymeaClient client(server.url(), options);
  client.handshake();
  // The password is placed in the note on purpose: this request would not contain it otherwise,
  // and its absence from the error would prove nothing.
  const auto text = thrown_message<NymeaError>([&] { client.set_ems_config({{"emsConfiguration", {{"note", "s3cret"}}}}); });
  EXPECT_THAT(text, HasSubstr("bad request"));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, Not(HasSubstr("tok-123")));
}

// A connection that broke fails every later call at once, as lost, and sends
// nothing: the daemon learns once that nymea is gone, not at every write. An
// error status, or a call before any connection, is no loss.
TEST(WsNymeaClientFraming, ALostConnectionFailsEveryLaterCallAtOnceWithoutSendingIt) {
  ScriptedServer server([](const Json& request) -> std::vector<std::string> {
    const auto method = request["method"].get<std::string>();
    if (method == "JSONRPC.Hello") return {reply(request, kHello)};
    if (method == "Hems.GetHousholdPhaseLimit") return {reply(request, "busy", "error")};
    return {};  // closes the connection
  });
  // The prefix records which exception type was thrown; the text alone would not show whether the
  // caller was told of a loss.
  const auto failure = [](const std::function<void()>& call) -> std::string {
    try {
      call();
    } catch (const NymeaConnectionLost& e) {
      return std::string("lost: ") + e.what();
    } catch (const NymeaError& e) {
      return std::string("error: ") + e.what();
    }
    return "none";
  };
  WsNymeaClient client(server.url());
  const std::string url = client.url();
  EXPECT_THAT(failure([&] { client.get_phase_limit(); }), ::testing::StartsWith("error: Not connected"));
  client.handshake();
  // An error status is a plain error, and the connection must still work afterwards: the next call
  // does reach the server.
  EXPECT_THAT(failure([&] { client.get_phase_limit(); }), ::testing::StartsWith("error: nymea at"));
  // The call during which the connection breaks has its own text, because its request was sent.
  // Only the calls after it say "is not sent".
  EXPECT_EQ(failure([&] { things_of(client); }),
            "lost: nymea at " + url + " closed the connection before answering Integrations.GetThings");
  EXPECT_FALSE(client.connected());
  const std::string not_sent = "lost: The connection to nymea at " + url + " is lost: ";
  EXPECT_EQ(failure([&] { client.try_execute_action("t1", "s1", 1); }), not_sent + "Integrations.ExecuteAction is not sent");
  EXPECT_EQ(failure([&] { client.execute_action("t1", "s1", 1); }), not_sent + "Integrations.ExecuteAction is not sent");
  EXPECT_EQ(failure([&] { client.set_solvane_state(Json::object()); }), not_sent + "Hems.SetSolvaneState is not sent");
  // Sending ahead on a lost connection raises nothing here; the loss is reported by the call that
  // asks for the read.
  client.send_ahead({{NymeaClient::AheadRead::Kind::StateValues, "t1"}});
  EXPECT_EQ(failure([&] { state_vals_of(client, "t1"); }), not_sent + "Integrations.GetStateValues is not sent");
  EXPECT_EQ(server.finish().size(), 3u) << "Hello, the refused read and the read the connection broke on";
}

// A nymea that stops answering must not hold a daemon that was told to stop.
TEST(WsNymeaClientAbort, AbortEndsAWaitingRequestAndRefusesLaterHandshakes) {
  std::promise<void> asked, release;
  // A shared future, because the script is kept in a std::function, which needs a callable that
  // can be copied.
  auto released = release.get_future().share();
  ScriptedServer server([&asked, released](const Json& request) -> std::vector<std::string> {
    if (request["method"] == "JSONRPC.Hello") return {reply(request, kHello)};
    asked.set_value();
    released.wait();  // silent
    return {};
  });
  WsNymeaClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.aborter = std::make_shared<NymeaAborter>();
  WsNymeaClient client(server.url(), options);
  client.handshake();
  // Waiting for `asked` makes sure that the abort meets a request the server already has, not one
  // that is still to be sent.
  std::thread stopper([&] {
    asked.get_future().wait();
    options.aborter->abort("The stop ran past its grace");
  });
  const auto started = std::chrono::steady_clock::now();
  // The abort's reason, not nymea, ended the connection.
  EXPECT_EQ(thrown_message<NymeaError>([&] { things_of(client); }),
            "The stop ran past its grace (nymea at " + server.url() + " had not answered Integrations.GetThings)");
  // Half of the client's 60 s time-out: staying below it shows that the abort ended the wait and
  // not the time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  stopper.join();
  EXPECT_THAT(thrown_message<NymeaError>([&] { client.handshake(); }), HasSubstr("aborted"));
  // The serving thread still sits in released.wait(), and the server's destructor joins it, so
  // without this line the test would never end.
  release.set_value();
}

// A server that takes the TCP connection and never answers: a stop must not
// wait for the TLS or WebSocket handshake's time-out.
TEST(WsNymeaClientAbort, AbortCutsAHangingHandshake) {
  for (const std::string scheme : {"ws://", "wss://"}) {
    ws::Listener listener(0);
    // Holds the accepted connection open until the end of the pass. If it were dropped, the client
    // would see a close instead of silence.
    std::unique_ptr<ws::ServerConnection> silent;
    std::thread server([&] { silent = listener.accept(); });
    TempDir dir;
    WsNymeaClientOptions options;
    // Keeps any pin of the wss case inside the test's own directory.
    options.pin_file = dir.file("pins");
    options.timeout = std::chrono::seconds(60);
    options.aborter = std::make_shared<NymeaAborter>();
    WsNymeaClient client(scheme + "127.0.0.1:" + std::to_string(listener.port()), options);
    std::thread stopper([&] {
      server.join();  // connected: the client now waits for the handshake
      // The join only proves that the TCP connection was accepted; the pause gives the client time
      // to get into the handshake.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      options.aborter->abort();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THAT(thrown_message<NymeaError>([&] { client.handshake(); }), HasSubstr("was aborted")) << scheme;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << scheme;
    stopper.join();
  }
}

}  // namespace
}  // namespace solvane
