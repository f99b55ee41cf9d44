// The house simulator against a raw WebSocket client: the wire contract, the
// Sim namespace, the physical model, TLS and the executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/example_house.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "support/daemon_process.hpp"
#include "tls.hpp"

namespace {

namespace ws = solvane::ws;
using house_sim::Json;
using solvane::integration::kExampleHouse;
using solvane::integration::kExampleNoon;


// Noon, 21 June 2024, in UTC: PV produces in any time zone near Europe.

std::unique_ptr<house_sim::Simulator> demo_house(double time = kExampleNoon) {
  auto sim = house_sim::Simulator::load_file(kExampleHouse);
  // The second argument pins the clock. Without it simulated time would run on between two
  // assertions, and sun, prices and energy counters would move under the test.
  sim->set_time(time, true);
  return sim;
}

// Options for a connection to the local simulator. `path` is a parameter only because one test
// asks for a path that is not served; the other callers leave it at "/".
ws::ClientOptions sim_client_options(std::uint16_t port, bool tls, const std::string& path = "/") {
  ws::ClientOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.tls = tls;  // no pinning here: tests compare the fingerprint themselves
  options.path = path;
  options.timeout = std::chrono::seconds(10);
  return options;
}

// A synchronous JSON-RPC client, plain or TLS, with a read time-out.
class RawClient {
 public:
  // Connects in the initializer list, so a failed connection throws ws::Error out of the
  // constructor and no half-open client exists; the tests of a stopped server and of the TLS port
  // rely on that. Nothing is sent yet: hello() has to come first, unless the test is about leaving
  // it out.
  explicit RawClient(std::uint16_t port, bool tls = false)
      : connection_(ws::Connection::connect(sim_client_options(port, tls))) {
    // Taken once, at the handshake. It stays the fingerprint this connection was opened with, even
    // after the server changes its certificate, which is what lets the TLS test compare old and
    // new.
    fingerprint = connection_->peer_fingerprint();
  }

  // Sends the text exactly as given, with no JSON check and no newline added, so tests can send
  // broken or unterminated messages through it.
  void send_text(const std::string& text) { connection_->write_text(text, std::chrono::seconds(10)); }
  // The next message, or nullopt when the connection is closed or silent.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Only ws::Error becomes nullopt; any other exception goes on to the test. A caller cannot
    // tell a time-out from a closed connection here, and closed() accepts either.
    try {
      return connection_->read_text(timeout);
    } catch (const ws::Error&) {
      return std::nullopt;
    }
  }
  // Throws when nothing arrives, so that a missing reply ends the test at once instead of being
  // passed on as an empty value.
  Json read() {
    auto text = read_text();
    if (!text) throw std::runtime_error("connection closed");
    return Json::parse(*text);
  }
  // One request; returns the whole reply.
  Json request(const std::string& method, const Json& params = Json::object()) {
    // The id is counted up before use: the first request of a client has id 1, and last_id() is
    // then the id of the latest request. The token goes along even while it is empty.
    Json message = {{"id", ++id_}, {"method", method}, {"token", token}, {"params", params}};
    send_text(message.dump() + "\n");
    // Returns the next message, whatever its id. The fault tests need this: an injected
    // notification or stale reply is returned here, and the true reply is then fetched with
    // read().
    return read();
  }
  // The reply's params; fails the test on another status.
  Json ok(const std::string& method, const Json& params = Json::object()) {
    Json reply = request(method, params);
    // A Json on both sides: `json == "text"` inlined here draws a false GCC 12
    // -Warray-bounds at -O2.
    EXPECT_EQ(reply["status"], Json("success")) << method << " " << reply.dump();
    // EXPECT does not stop the test, so this line also runs after a failure. `reply` is not const,
    // hence a reply without "params" gives null here.
    return reply["params"];
  }
  void hello() { ok("JSONRPC.Hello"); }
  // True when no message arrives within 2 s. A message that does arrive is consumed, so call it
  // only when no reply is outstanding. A server-side time-out tested with it must be shorter than
  // these 2 s.
  bool closed() { return !read_text(std::chrono::milliseconds(2000)).has_value(); }
  int last_id() const { return id_; }

  // Empty until a test stores the token of JSONRPC.Authenticate; from then on request() sends it
  // with every message.
  std::string token;
  std::string fingerprint;

 private:
  // Owned through a pointer, which makes the client movable but not copyable; Served::client() can
  // return one by value, and the connection ends with its client.
  std::unique_ptr<ws::Connection> connection_;
  int id_ = 0;
};

// A demo house with a running server on it, for one test. The port is the one start() reports, so
// tests must take it from here and not assume a number.
struct Served {
  explicit Served(house_sim::ServerOptions options = {}) : sim(demo_house()), server(*sim, options) {
    port = server.start();
  }
  // A new connection on each call, TLS or plain as the server is. With `do_hello` the greeting is
  // already done and has used id 1, so the test's first own request has id 2.
  RawClient client(bool do_hello = true) {
    RawClient c(port, server.tls());
    if (do_hello) c.hello();
    return c;
  }
  // Declared before `server` on purpose: the server is built on *sim, and members are destroyed in
  // reverse order, so the server goes first and never outlives the house it refers to.
  std::unique_ptr<house_sim::Simulator> sim;
  house_sim::Server server;
  std::uint16_t port = 0;
};

// Finds one state's entry in a GetStateValues reply. It returns the whole entry, with bounds and
// filter, not just the value, because some tests check those too.
Json state_value(RawClient& c, const std::string& thing_id, const std::string& state_type_id) {
  Json values = c.ok("Integrations.GetStateValues", {{"thingId", thing_id}})["values"];
  for (const auto& v : values) {
    if (v["stateTypeId"] == state_type_id) return v;
  }
  // A JSON null for a state the thing does not have; an EXPECT on one of its fields then fails
  // instead of the lookup throwing.
  return nullptr;
}

// ---------------------------------------------------------------- handshake, shapes

TEST(HouseSimProtocol, HelloFirstAndItsShape) {
  Served s;
  // Built directly instead of through s.client(), which would already have said hello and hidden
  // the refusal tested next.
  RawClient c(s.port);
  Json early = c.request("Integrations.GetThings");
  EXPECT_EQ(early["status"], "error");
  // The refusal still carries the request's id, 1 for the first request of a client, so a caller
  // can match an error to what it asked.
  EXPECT_EQ(early["id"], 1);
  Json hello = c.ok("JSONRPC.Hello");
  for (const char* key : {"server", "name", "version", "uuid", "protocol version", "initialSetupRequired",
                          "authenticationRequired", "pushButtonAuthAvailable"}) {
    EXPECT_TRUE(hello.contains(key)) << key;
  }
  EXPECT_EQ(hello["protocol version"], "9.0");
  EXPECT_EQ(hello["authenticationRequired"], false);
  // Without login, Authenticate still answers success with a token.
  Json auth = c.ok("JSONRPC.Authenticate", {{"username", "a"}, {"password", "b"}, {"deviceName", "solvaned"}});
  EXPECT_EQ(auth["success"], true);
  EXPECT_FALSE(auth["token"].get<std::string>().empty());
}

TEST(HouseSimProtocol, ThingsClassesAndStatesHaveNymeasShapes) {
  Served s;
  RawClient c = s.client();
  Json classes = c.ok("Integrations.GetThingClasses");
  EXPECT_EQ(classes["thingError"], "ThingErrorNoError");
  Json things = c.ok("Integrations.GetThings");
  // ASSERT, since the checks below search this list for the battery. The number is that of the
  // things in the demo house and has to follow when the house changes.
  ASSERT_EQ(things["things"].size(), 12u);
  for (const auto& thing : things["things"]) {
    for (const char* key : {"id", "thingClassId", "name", "params", "states", "setupStatus"}) {
      EXPECT_TRUE(thing.contains(key)) << key;
    }
  }
  std::string battery = s.sim->thing_id("Home battery");
  // State types belong to the class, not to the thing, so the way to them is thing, then
  // thingClassId, then GetStateTypes.
  std::string battery_class;
  for (const auto& thing : things["things"]) {
    if (thing["id"] == battery) battery_class = thing["thingClassId"];
  }
  Json types = c.ok("Integrations.GetStateTypes", {{"thingClassId", battery_class}})["stateTypes"];
  // Indexed by name because the ids are what the later requests need, while the test knows only
  // the names.
  std::map<std::string, Json> by_name;
  for (const auto& t : types) by_name[t["name"]] = t;
  // The lower bound that ExecuteAction enforces: -5000 is allowed, and
  // ExecuteActionValidatesAndLogs sees -5000.5 refused.
  EXPECT_EQ(by_name["forcePower"]["minValue"], -5000.0);
  EXPECT_EQ(by_name["batteryLevel"]["type"], "Int");

  // Bounded states carry their bounds with the value; unbounded ones do not.
  Json level = state_value(c, battery, by_name["batteryLevel"]["id"]);
  EXPECT_EQ(level["minValue"], 0);
  EXPECT_EQ(level["maxValue"], 100);
  EXPECT_EQ(level["filter"], "StateValueFilterNone");
  EXPECT_FALSE(state_value(c, battery, by_name["currentPower"]["id"]).contains("minValue"));

  // A writable state S has an action type S with one param type S.
  for (const auto& cls : classes["thingClasses"]) {
    if (cls["id"] != battery_class) continue;
    // Without this flag the check would pass when the class has no such action at all, because the
    // loop would simply skip every entry.
    bool found = false;
    for (const auto& action : cls["actionTypes"]) {
      if (action["id"] != by_name["forcePower"]["id"]) continue;
      found = true;
      ASSERT_EQ(action["paramTypes"].size(), 1u);
      EXPECT_EQ(action["paramTypes"][0]["id"], by_name["forcePower"]["id"]);
    }
    EXPECT_TRUE(found);
  }
  // A well-formed id that names nothing is no protocol error: the status is success, as ok()
  // demands, and the failure stands in thingError.
  EXPECT_EQ(c.ok("Integrations.GetStateValues", {{"thingId", "{00000000-0000-0000-0000-000000000001}"}})["thingError"],
            "ThingErrorThingNotFound");
}

TEST(HouseSimProtocol, BadRequestsGetErrorReplies) {
  Served s;
  RawClient c = s.client();
  // The expected id is -1 where no id can be taken from the message: text that does not parse, an
  // array instead of an object, an object without "id". In the other cases the request's own id
  // must come back.
  struct Case {
    std::string text;
    int id;  // expected reply id
  } cases[] = {
      {"{not json", -1},
      {"[1, 2]", -1},
      {R"({"method": "JSONRPC.Hello"})", -1},
      {R"({"id": 7, "method": "No.Such"})", 7},
      {R"({"id": 8, "method": "Integrations.GetThings", "params": {"bogus": 1}})", 8},
      {R"({"id": 9, "method": "Integrations.GetStateValues", "params": {"thingId": 5}})", 9},
      {R"({"id": 10, "method": "Integrations.GetStateValues", "params": {}})", 10},
      {R"({"id": 11, "method": "Integrations.GetThings", "params": []})", 11},
      {R"({"id": 12, "method": "Integrations.GetThings", "extra": true})", 12},
      {R"({"id": 13, "method": "Energy.GetThingPowerLogs", "params": {"sampleRate": "SampleRate2Min"}})", 13},
      {R"({"id": 14, "method": "Hems.SetBatteryConfiguration", "params": {"batteryConfiguration": [1]}})", 14},
      {R"({"id": 15, "method": "Integrations.ExecuteAction", "params": {"thingId": "x", "actionTypeId": "y", "params": {}}})", 15},
  };
  for (const auto& tc : cases) {
    // Sent raw because request() would always build a well-formed message. One reply is read per
    // message, so a missing or extra reply would put all the following ids out of step.
    c.send_text(tc.text);
    Json reply = c.read();
    EXPECT_EQ(reply["status"], "error") << tc.text;
    EXPECT_EQ(reply["id"], tc.id) << tc.text;
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
  // The connection survives all of them, and nothing was stored.
  EXPECT_EQ(c.ok("Hems.GetBatteryConfigurations")["batteryConfigurations"].size(), 1u);
  // Frames without the trailing newline are accepted.
  c.send_text(R"({"id": 20, "method": "Energy.GetRootMeter", "params": {}})");
  EXPECT_EQ(c.read()["params"]["rootMeterThingId"], s.sim->thing_id("Grid meter"));
}

// ---------------------------------------------------------------- actions

TEST(HouseSimActions, ExecuteActionValidatesAndLogs) {
  Served s;
  RawClient c = s.client();
  std::string battery = s.sim->thing_id("Home battery");
  // The same id serves as state type, action type and parameter type in the requests below.
  std::string force = s.sim->state_type_id(battery, "forcePower");
  std::string level = s.sim->state_type_id(battery, "batteryLevel");
  std::string hp = s.sim->thing_id("Heat pump");
  std::string mode = s.sim->state_type_id(hp, "sgReadyMode");
  std::string rod = s.sim->thing_id("Heating rod");
  std::string setpoint = s.sim->state_type_id(rod, "powerSetpointConsumer");
  // The order counts. For each state the valid values come before the refused ones, so a refused
  // write that got through would show in the final state: forcePower gets -2500, then 200, then
  // -5000.5, and must end at 200.
  struct Case {
    std::string thing, type;
    Json value;
    std::string error;
  } cases[] = {
      {battery, force, -2500.0, "ThingErrorNoError"},
      {battery, force, 200, "ThingErrorNoError"},
      {battery, force, -5000.5, "ThingErrorInvalidParameter"},
      {battery, force, "100", "ThingErrorInvalidParameter"},
      {battery, force, true, "ThingErrorInvalidParameter"},
      {battery, level, 50, "ThingErrorActionTypeNotFound"},  // read-only state
      {hp, mode, "High", "ThingErrorNoError"},
      {hp, mode, "Increased", "ThingErrorInvalidParameter"},
      {rod, setpoint, 2000.0, "ThingErrorNoError"},  // a whole double is an Int
      {rod, setpoint, 1500.5, "ThingErrorInvalidParameter"},
      {rod, setpoint, 3001, "ThingErrorInvalidParameter"},
      {"{00000000-0000-0000-0000-0000000000aa}", force, 1.0, "ThingErrorThingNotFound"},
  };
  for (const auto& tc : cases) {
    // ok() passes for refused actions as well: the request itself succeeds, and only thingError
    // tells whether the write was accepted.
    Json reply = c.ok("Integrations.ExecuteAction",
                      {{"thingId", tc.thing},
                       {"actionTypeId", tc.type},
                       {"params", Json::array({{{"paramTypeId", tc.type}, {"value", tc.value}}})}});
    EXPECT_EQ(reply["thingError"], tc.error) << tc.value.dump();
  }
  // Only valid writes changed the states: the last valid value of each.
  EXPECT_EQ(s.sim->state(battery, "forcePower"), 200);
  EXPECT_EQ(s.sim->state(hp, "sgReadyMode"), "High");
  EXPECT_EQ(s.sim->state(rod, "powerSetpointConsumer"), 2000);
  // Every attempt is logged, with its outcome.
  auto log = c.ok("Sim.GetActionLog")["actions"];
  // All 12 attempts are logged, also the one on a read-only state and the one on a thing that does
  // not exist. ASSERT, because the entries are indexed below.
  ASSERT_EQ(log.size(), std::size(cases));
  EXPECT_EQ(log[0]["stateName"], "forcePower");
  EXPECT_EQ(log[0]["value"], -2500.0);
  EXPECT_EQ(log[0]["thingName"], "Home battery");
  EXPECT_EQ(log[2]["thingError"], "ThingErrorInvalidParameter");
  c.ok("Sim.ClearActionLog");
  // Read from the simulator itself, to show that clearing over the connection empties the log that
  // actions() returns.
  EXPECT_TRUE(s.sim->actions().empty());
  // Braces are optional in ids.
  std::string bare = battery.substr(1, battery.size() - 2);
  EXPECT_EQ(c.ok("Integrations.ExecuteAction",
                 {{"thingId", bare}, {"actionTypeId", force},
                  {"params", Json::array({{{"paramTypeId", force}, {"value", 10.0}}})}})["thingError"],
            "ThingErrorNoError");
  // Counted per method, refused writes included: what a benchmark counts a daemon's writes or cycles by, and
  // the integration tests a daemon's cycles (one list of things each).
  for (int i = 0; i < 2; ++i) c.ok("Integrations.GetThings");
  // 12 table cases and the one with the bare id make 13. The count includes calls from before
  // Sim.ClearActionLog, so clearing the log does not reset it.
  EXPECT_EQ(c.ok("Sim.GetCalls", {{"method", "Integrations.ExecuteAction"}})["calls"], std::size(cases) + 1);
  EXPECT_EQ(c.ok("Sim.GetCalls", {{"method", "Integrations.GetThings"}})["calls"], 2);
}

// ---------------------------------------------------------------- login

TEST(HouseSimLogin, TokensBelongToTheirConnection) {
  house_sim::ServerOptions options;
  // Setting a user turns the login on. A Served with default options answers
  // authenticationRequired false and needs no token.
  options.user = "installer";
  options.password = "s3cret";
  Served s(options);
  RawClient a = s.client();
  // Goes through ok() although the password is wrong: the request counts as answered, and the
  // refusal is the "success" field inside the params.
  Json bad = a.ok("JSONRPC.Authenticate", {{"username", "installer"}, {"password", "wrong"}, {"deviceName", "solvaned"}});
  EXPECT_EQ(bad["success"], false);
  EXPECT_FALSE(bad.contains("token"));
  Json good = a.ok("JSONRPC.Authenticate", {{"username", "installer"}, {"password", "s3cret"}, {"deviceName", "solvaned"}});
  ASSERT_EQ(good["success"], true);
  // From here on every request of `a` carries the token. Hello and Authenticate worked without
  // one, as they must, since a client has no token before them.
  a.token = good["token"];
  EXPECT_EQ(a.ok("Hems.GetAvailableUseCases")["availableUseCases"].size(), 8u);

  // No token: unauthorized, and the connection is closed.
  RawClient b = s.client();
  Json refused = b.request("Integrations.GetThings");
  EXPECT_EQ(refused["status"], "unauthorized");
  EXPECT_TRUE(b.closed());
  // Another connection's token does not count either.
  RawClient d = s.client();
  d.token = a.token;
  EXPECT_EQ(d.request("Integrations.GetThings")["status"], "unauthorized");
  EXPECT_TRUE(d.closed());
  // The two refusals closed only their own connections; `a` and its token still work.
  EXPECT_EQ(a.ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
}

// ---------------------------------------------------------------- energy plugin records

TEST(HouseSimHems, GettersAnswerEveryRecordInItsShape) {
  Served s;
  RawClient c = s.client();
  // `key` is both the name of the reply's single field and the name under which the simulator
  // stores the record. The spelling "houshold" is part of the wire names and has to stay.
  struct Case {
    const char* method;
    const char* key;
  } cases[] = {{"Hems.GetDataSourcePlugins", "dataSourcePlugins"},
               {"Hems.GetAvailableUseCases", "availableUseCases"},
               {"Hems.GetHousholdPhaseLimit", "housholdPhaseLimit"},
               {"Hems.GetGridSupportThingId", "gridSupportThingId"},
               {"Hems.GetDevConfigPvSurplus", "devConfigPvSurplus"},
               {"Hems.GetEmsConfigurations", "emsConfigurations"},
               {"Hems.GetChargingSessionConfigurations", "chargingSessionConfigurations"},
               {"Hems.GetHeatingConfigurations", "heatingConfigurations"},
               {"Hems.GetSwitchConfigurations", "switchConfigurations"},
               {"Hems.GetHeatingRodConfigurations", "heatingRodConfigurations"},
               {"Hems.GetChargingConfigurations", "chargingConfigurations"},
               {"Hems.GetChargingOptimizationConfigurations", "chargingOptimizationConfigurations"},
               {"Hems.GetPvConfigurations", "pvConfigurations"},
               {"Hems.GetBatteryConfigurations", "batteryConfigurations"},
               {"Hems.GetDynamicElectricPricingConfigurations", "dynamicElectricPricingConfigurations"},
               {"Energy.GetRootMeter", "rootMeterThingId"}};
  for (const auto& tc : cases) {
    Json params = c.ok(tc.method);
    EXPECT_TRUE(params.contains(tc.key)) << tc.method;
    // Compares the complete params, so an additional field in the reply fails too. The check
    // before it only gives a clearer message when the key is missing.
    EXPECT_EQ(params, (Json{{tc.key, s.sim->record(tc.key)}})) << tc.method;
  }
  EXPECT_EQ(c.ok("Hems.GetDataSourcePlugins")["dataSourcePlugins"]["epexdatasource"],
            s.sim->thing_id("Spot market prices"));
  // Optional records are left out when absent; lists come back empty.
  for (const char* key : {"gridSupportThingId", "housholdPhaseLimit", "chargingSessionConfigurations",
                          "rootMeterThingId", "heatingConfigurations"}) {
    // A null value removes the record. Both sorts of record are in the list: those whose getter
    // then answers an empty object, and heatingConfigurations, whose getter answers an empty list.
    c.ok("Sim.SetRecord", {{"key", key}, {"value", nullptr}});
  }
  EXPECT_EQ(c.ok("Hems.GetGridSupportThingId"), Json::object());
  EXPECT_EQ(c.ok("Hems.GetHousholdPhaseLimit"), Json::object());
  EXPECT_EQ(c.ok("Hems.GetChargingSessionConfigurations"), Json::object());
  EXPECT_EQ(c.ok("Energy.GetRootMeter"), Json::object());
  EXPECT_EQ(c.ok("Hems.GetHeatingConfigurations")["heatingConfigurations"], Json::array());
  // A value of the wrong type and an unknown record name are refused by SetRecord itself, so a
  // mistake in a test shows at the call that makes it.
  EXPECT_EQ(c.request("Sim.SetRecord", {{"key", "heatingConfigurations"}, {"value", "x"}})["status"], "error");
  EXPECT_EQ(c.request("Sim.SetRecord", {{"key", "noSuchRecord"}, {"value", Json::array()}})["status"], "error");
}

TEST(HouseSimHems, SettersReplaceTheMatchingRecordWhole) {
  Served s;
  RawClient c = s.client();
  std::string battery = s.sim->thing_id("Home battery");
  // A copy: the edits below do not touch the simulator until they are sent.
  Json first = s.sim->record("batteryConfigurations")[0];
  first["chargeOnce"] = true;
  // A key the simulator does not know. It must be stored and returned as sent, which the
  // comparison with stored[0] checks.
  first["someNewKey"] = 1;
  EXPECT_EQ(c.ok("Hems.SetBatteryConfiguration", {{"batteryConfiguration", first}}), (Json{{"success", true}}));
  // A battery id with no record yet, so this one is appended, while `first` kept its
  // batteryThingId and replaces the record at index 0. That gives two records, not three.
  Json other = {{"batteryThingId", "{11111111-2222-3333-4444-555555555555}"}, {"maxSoC", 90}};
  c.ok("Hems.SetBatteryConfiguration", {{"batteryConfiguration", other}});
  Json stored = c.ok("Hems.GetBatteryConfigurations")["batteryConfigurations"];
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], first);  // key order kept as written
  EXPECT_EQ(stored[0].items().begin().key(), "batteryThingId");
  EXPECT_EQ(stored[1], other);

  // Unlike the battery records, a new EMS configuration takes the place of the one there is: the
  // list read back holds exactly this one.
  Json ems = {{"pvSurplusPriolist", Json::array({{{"thingId", battery}, {"locked", true}}})},
              {"defaultPvSurplusPriolist", Json::array()},
              {"limitPriolist", Json::array({battery})},
              {"defaultLimitPriolist", Json::array()}};
  c.ok("Hems.SetEmsConfiguration", {{"emsConfiguration", ems}});
  EXPECT_EQ(c.ok("Hems.GetEmsConfigurations")["emsConfigurations"], Json::array({ems}));
  // A malformed EMS configuration is refused and the stored one stays.
  Json broken = ems;
  // The entry has no thingId, which makes the whole configuration invalid.
  broken["pvSurplusPriolist"] = Json::array({{{"locked", true}}});
  EXPECT_EQ(c.request("Hems.SetEmsConfiguration", {{"emsConfiguration", broken}})["status"], "error");
  EXPECT_EQ(c.ok("Hems.GetEmsConfigurations")["emsConfigurations"], Json::array({ems}));

  std::string cp = s.sim->thing_id("Charge point");
  Json session = s.sim->record("chargingSessionConfigurations")[0];
  session["state"] = 2;
  session["duration"] = 61.5;
  c.ok("Hems.SetChargingSessionConfiguration", {{"chargingSessionConfiguration", session}});
  EXPECT_EQ(c.ok("Hems.GetChargingSessionConfigurations")["chargingSessionConfigurations"], Json::array({session}));

  // currentState is a string that contains JSON, not a nested object, and has to come back
  // character for character. The timestamp is in milliseconds and larger than 32 bits can hold.
  Json state = {{"currentState", R"({"forecast": null, "operating_state": 1})"}, {"timestamp", 1718971200123LL}};
  c.ok("Hems.SetSolvaneState", {{"solvaneState", state}});
  EXPECT_EQ(s.sim->record("solvaneState"), state);
  auto writes = c.ok("Sim.GetRecordWrites")["writes"];
  // Two battery writes, one EMS configuration, one charging session and one solvaneState, in the
  // order they were made; the last is therefore at index 4.
  ASSERT_EQ(writes.size(), 5u);  // the refused one is not among them
  EXPECT_EQ(writes[4]["method"], "Hems.SetSolvaneState");
  EXPECT_EQ(writes[4]["params"]["solvaneState"], state);
}

// ---------------------------------------------------------------- faults

TEST(HouseSimFaults, EachKindOfFault) {
  Served s;
  RawClient c = s.client();
  // Sends the fault over the same connection it will act on. Faults outside Sim do not hit these
  // calls, so injecting and clearing keep working while a fault is active.
  auto inject = [&](Json fault) { c.ok("Sim.InjectFault", fault); };

  inject({{"kind", "error"}, {"method", "Hems.GetPvConfigurations"}, {"error", "boom"}});
  Json reply = c.request("Hems.GetPvConfigurations");
  EXPECT_EQ(reply["status"], "error");
  EXPECT_EQ(reply["error"], "boom");
  EXPECT_EQ(c.request("Hems.GetPvConfigurations")["status"], "success");  // count 1 by default

  inject({{"kind", "malformed"}, {"method", "Energy.GetRootMeter"}});
  // Sent by hand, since request() parses the reply and would throw outside the EXPECT_THROW below.
  c.send_text(Json{{"id", 100}, {"method", "Energy.GetRootMeter"}, {"params", Json::object()}}.dump());
  EXPECT_THROW(reply = Json::parse(*c.read_text()), Json::parse_error);

  inject({{"kind", "notification"}, {"method", "Energy.GetRootMeter"}});
  // The notification is sent ahead of the reply, so request() returns it and the read() after it
  // gets the answer proper. A client under test has to skip such messages.
  reply = c.request("Energy.GetRootMeter");
  EXPECT_TRUE(reply.contains("notification"));
  EXPECT_EQ(c.read()["status"], "success");

  inject({{"kind", "staleReply"}, {"method", "Energy.GetRootMeter"}});
  reply = c.request("Energy.GetRootMeter");
  // The extra reply carries the id of the request before this one. A client that took the next
  // message without comparing ids would accept it as its answer.
  EXPECT_EQ(reply["id"], c.last_id() - 1);
  EXPECT_EQ(c.read()["id"], c.last_id());

  std::string battery = s.sim->thing_id("Home battery");
  std::string force = s.sim->state_type_id(battery, "forcePower");
  // This kind leaves the request's status at success and puts the error into thingError, as a
  // device that refuses a command would. Hence ok() and not request() below.
  inject({{"kind", "thingError"}, {"method", "Integrations.ExecuteAction"}, {"error", "ThingErrorHardwareNotAvailable"}});
  reply = c.ok("Integrations.ExecuteAction",
               {{"thingId", battery}, {"actionTypeId", force},
                {"params", Json::array({{{"paramTypeId", force}, {"value", 300.0}}})}});
  EXPECT_EQ(reply["thingError"], "ThingErrorHardwareNotAvailable");
  EXPECT_EQ(s.sim->state(battery, "forcePower"), 0.0);  // refused, not written
  // A write refused by a fault is logged like any other, with the fault's error as its outcome.
  EXPECT_EQ(s.sim->actions().back().thing_error, "ThingErrorHardwareNotAvailable");

  // A fault of one thing (named by its name) leaves the other things' requests alone.
  const auto write = [&](const std::string& thing, const char* state, const Json& value) {
    const std::string type = s.sim->state_type_id(thing, state);
    return c.ok("Integrations.ExecuteAction", {{"thingId", thing}, {"actionTypeId", type},
                                               {"params", Json::array({{{"paramTypeId", type}, {"value", value}}})}});
  };
  // Count 0 matters here: with a count of 1 it would remain open whether the rod's write had
  // merely passed by or used the fault up.
  inject({{"kind", "thingError"}, {"method", "Integrations.ExecuteAction"}, {"thingId", "Home battery"},
          {"count", 0}, {"error", "ThingErrorHardwareNotAvailable"}});
  EXPECT_EQ(write(s.sim->thing_id("Heating rod"), "activateControlConsumer", true)["thingError"], "ThingErrorNoError");
  EXPECT_EQ(write(battery, "forcePower", 200.0)["thingError"], "ThingErrorHardwareNotAvailable");
  c.ok("Sim.ClearFaults");
  EXPECT_EQ(write(battery, "forcePower", 200.0)["thingError"], "ThingErrorNoError");
  EXPECT_EQ(c.request("Sim.InjectFault", {{"kind", "error"}, {"thingId", "No such thing"}})["status"], "error");

  // count 0 = until cleared; an empty method hits every method outside Sim.
  inject({{"kind", "error"}, {"count", 0}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("Energy.GetRootMeter")["status"], "error");
  c.ok("Sim.ClearFaults");
  EXPECT_EQ(c.request("Energy.GetRootMeter")["status"], "success");

  // Ends the use of `c`: after an unauthorized reply the server closes the connection, so the
  // remaining faults need a new client.
  inject({{"kind", "unauthorized"}, {"method", "Integrations.GetThings"}});
  EXPECT_EQ(c.request("Integrations.GetThings")["status"], "unauthorized");
  EXPECT_TRUE(c.closed());

  RawClient d = s.client();
  d.ok("Sim.InjectFault", {{"kind", "drop"}, {"method", "Integrations.GetThings"}});
  // Only sent, not requested: a dropped connection gives no reply, and request() would throw.
  d.send_text(Json{{"id", 50}, {"method", "Integrations.GetThings"}}.dump());
  EXPECT_TRUE(d.closed());
  EXPECT_EQ(s.client().request("Sim.InjectFault", {{"kind", "melt"}})["status"], "error");
}

// The other connection is answered while the delayed reply still waits: no
// reply to the delayed request can come before its delay has run out.
TEST(HouseSimFaults, ADelayedReplyHoldsOnlyItsOwnConnection) {
  constexpr auto kDelay = std::chrono::seconds(3);
  Served s;
  RawClient slow = s.client();
  RawClient fast = s.client();
  // Injected over `fast`, though meant for `slow`: a fault is tied to a method, not to the
  // connection that injects it.
  fast.ok("Sim.InjectFault", {{"kind", "delay"}, {"method", "Integrations.GetThings"}, {"seconds", 3}});
  // Taken before the request is sent. The time measured below can then only be longer than the
  // delay, never shorter, and the last check cannot fail by a hair.
  auto start = std::chrono::steady_clock::now();
  // Sent without waiting for the reply. Reading it here would block the test for the 3 s and leave
  // nothing to show about the other connection.
  slow.send_text(Json{{"id", 1}, {"method", "Integrations.GetThings"}}.dump());
  EXPECT_EQ(fast.ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDelay);
  EXPECT_EQ(slow.read()["status"], "success");
  EXPECT_GE(std::chrono::steady_clock::now() - start, kDelay);
}

// A fault of one state hits only the writes of that state, and only those use
// up its count: nymea refusing just the charger's first switch-on.
TEST(HouseSimFaults, AStateFaultRefusesOnlyWritesOfThatState) {
  Served s;
  RawClient c = s.client();
  // Writes one state of a thing given by name and returns thingError. Name and ids are resolved in
  // the simulator, without a request, so no other call reaches the server.
  const auto write = [&](const char* thing, const char* state, const Json& value) {
    const std::string type = s.sim->state_type_id(thing, state);
    return c.ok("Integrations.ExecuteAction",
                {{"thingId", s.sim->thing_id(thing)},
                 {"actionTypeId", type},
                 {"params", Json::array({{{"paramTypeId", type}, {"value", value}}})}})["thingError"];
  };
  c.ok("Sim.InjectFault", {{"kind", "thingError"}, {"thingId", "Charge point"}, {"stateName", "power"},
                           {"count", 1}, {"error", "ThingErrorHardwareNotAvailable"}});
  // Neither this read of the same thing nor the two writes after it match the fault. Had any of
  // them used up its count of 1, the switch-on below would go through.
  EXPECT_EQ(c.ok("Integrations.GetStateValues", {{"thingId", s.sim->thing_id("Charge point")}})["thingError"],
            "ThingErrorNoError");
  EXPECT_EQ(write("Charge point", "maxChargingCurrent", 10), "ThingErrorNoError");
  EXPECT_EQ(write("Pool pump", "power", true), "ThingErrorNoError");  // the same state of another thing
  EXPECT_EQ(write("Charge point", "power", true), "ThingErrorHardwareNotAvailable");
  EXPECT_EQ(s.sim->state("Charge point", "power"), false);
  // The identical write again: the count is spent, so the second attempt succeeds.
  EXPECT_EQ(write("Charge point", "power", true), "ThingErrorNoError");
  EXPECT_EQ(s.sim->state("Charge point", "power"), true);

  // Without a thing, the state of every thing that has it; named by its id, too.
  house_sim::Fault refusal;
  refusal.kind = house_sim::FaultKind::ThingError;
  refusal.count = 0;
  refusal.error = "ThingErrorHardwareNotAvailable";
  // An id, not the name "power". Ids belong to a class, so the charge point's state of the same
  // name has another id and is not matched.
  refusal.state = s.sim->state_type_id("Pool pump", "power");
  s.sim->inject_fault(refusal);
  // Refused twice in a row, since count 0 does not run out.
  EXPECT_EQ(write("Pool pump", "power", false), "ThingErrorHardwareNotAvailable");
  EXPECT_EQ(write("Pool pump", "power", false), "ThingErrorHardwareNotAvailable");
  EXPECT_EQ(write("Charge point", "power", false), "ThingErrorNoError");  // another class's power
  s.sim->clear_faults();

  // A fault that could never apply is refused.
  const Json refused[] = {
      {{"kind", "thingError"}, {"thingId", "Charge point"}, {"stateName", "pwer"}},
      {{"kind", "thingError"}, {"thingId", "Grid meter"}, {"stateName", "power"}},
      {{"kind", "thingError"}, {"stateName", "pwer"}},
      {{"kind", "error"}, {"method", "Integrations.GetStateValues"}, {"stateName", "power"}},
  };
  for (const auto& fault : refused) {
    EXPECT_EQ(c.request("Sim.InjectFault", fault)["status"], "error") << fault.dump();
  }
  // Thing and state both exist, but not together; inject_fault() throws for it just as the request
  // answers an error.
  refusal.thing = "Grid meter";
  refusal.state = "power";
  EXPECT_THROW(s.sim->inject_fault(refusal), house_sim::RpcError);
}

// ---------------------------------------------------------------- physical model

TEST(HouseSimModel, GridMeterIsTheSumOfTheHouse) {
  auto sim = demo_house();
  // Hold the battery out of the balance so that the meter shows the rest.
  sim->set_state("Home battery", "currentPower", 0.0);
  double pv = sim->state("PV roof south", "currentPower").get<double>() +
              sim->state("PV garage", "currentPower").get<double>();
  EXPECT_LT(pv, -5000.0);  // producing at noon: negative
  double consumers = 0;
  for (const char* name : {"Heat pump", "Heating rod", "Pool pump", "Charge point"}) {
    consumers += sim->state(name, "currentPower").get<double>();
  }
  double meter = sim->state("Grid meter", "currentPower").get<double>();
  // Works the household load back out of the balance. Production counts negative: with a meter at
  // -7900 W, PV at -9000 W and consumers at 600 W, -7900 + 9000 - 600 leaves 500 W.
  double base = meter - pv - consumers;
  EXPECT_GT(base, 100.0);  // the household's own load
  EXPECT_LT(base, 1000.0);

  // Switching the rod on raises the meter by its set-point.
  sim->set_state("Heating rod", "activateControlConsumer", true, false);
  sim->set_state("Heating rod", "powerSetpointConsumer", 1200, false);
  // No advance() in between: writing a control state settles the dependent powers, the meter
  // included, at once.
  EXPECT_EQ(sim->state("Heating rod", "currentPower"), 1200.0);
  EXPECT_NEAR(sim->state("Grid meter", "currentPower").get<double>(), meter + 1200.0, 1e-6);

  // A held state is the test's: the model leaves it alone until released.
  sim->set_state("PV garage", "currentPower", -100.0);
  // Ten minutes of simulated time, in which the model would have set its own value if the state
  // were not held.
  sim->advance(600);
  EXPECT_EQ(sim->state("PV garage", "currentPower"), -100.0);
  sim->release_state("PV garage", "currentPower");
  EXPECT_LT(sim->state("PV garage", "currentPower").get<double>(), -1000.0);
}

// A lagged plug reports over Integrations the power of `seconds` before, the
// switch itself at once; the test's view and the grid meter see the house as
// it is.
TEST(HouseSimModel, ALaggedThingReportsThePowerOfBefore) {
  Served s;
  RawClient c = s.client();
  s.sim->set_state("Home battery", "currentPower", 0.0);  // out of the meter's balance
  const std::string pump = s.sim->thing_id("Pool pump");
  const std::string power = s.sim->state_type_id(pump, "currentPower");
  const std::string on = s.sim->state_type_id(pump, "power");
  const auto switch_pump = [&](bool value) {
    c.ok("Integrations.ExecuteAction",
         {{"thingId", pump}, {"actionTypeId", on}, {"params", Json::array({{{"paramTypeId", on}, {"value", value}}})}});
  };
  // Every Integrations read of the power: GetStateValues, GetStateValue and GetThings.
  const auto reported = [&] {
    const Json things = c.ok("Integrations.GetThings", {{"thingId", pump}})["things"];
    std::vector<Json> values = {
        state_value(c, pump, power)["value"],
        c.ok("Integrations.GetStateValue", {{"thingId", pump}, {"stateTypeId", power}})["value"]};
    for (const auto& state : things.at(0)["states"]) {
      if (state["stateTypeId"] == power) values.push_back(state["value"]);
    }
    return values;
  };
  // Always three values. If GetThings left the state out, the list would have two and the
  // comparison would fail, although the loop above raises no error itself.
  const auto all = [](double watts) { return std::vector<Json>(3, watts); };

  s.sim->set_reading_lag("Pool pump", 30);
  // Read while the pump is off, as the reference for the 900 W it adds.
  const double meter = s.sim->state("Grid meter", "currentPower").get<double>();
  switch_pump(true);
  EXPECT_EQ(state_value(c, pump, on)["value"], true);
  EXPECT_EQ(reported(), all(0));
  EXPECT_EQ(s.sim->state(pump, "currentPower"), 900.0);
  EXPECT_NEAR(s.sim->state("Grid meter", "currentPower").get<double>(), meter + 900.0, 1e-6);
  // One second short of the lag, then exactly at it: the new power appears when the full 30 s have
  // passed, not after them.
  s.sim->advance(29);
  EXPECT_EQ(reported(), all(0));
  s.sim->advance(1);
  EXPECT_EQ(reported(), all(900));

  // Off again: the old power lingers as long; a lag of 0 shows the truth at once.
  switch_pump(false);
  // 20 of the 30 s: the reading is still the old 900 W, while the pump itself already draws
  // nothing.
  s.sim->advance(20);
  EXPECT_EQ(reported(), all(900));
  EXPECT_EQ(s.sim->state(pump, "currentPower"), 0.0);
  s.sim->set_reading_lag("Pool pump", 0);
  EXPECT_EQ(reported(), all(0));

  EXPECT_EQ(c.request("Sim.SetReadingLag", {{"thingId", "Pool pump"}, {"seconds", -1}})["status"], "error");
  EXPECT_THROW(s.sim->set_reading_lag("Dynamic tariff", 30), house_sim::RpcError);  // measures no power
}

// Released, the rod draws its own power (never below 0); steered, its
// set-point. The meter and the energy counter follow what it draws.
TEST(HouseSimModel, HeatingRodDrawsItsOwnPowerWhenReleased) {
  // `own_power` goes into the house file's model and `released` is the power expected from it.
  // Without a value the model stays as in the file, which gives 0 W; -500 is cut to 0, so the rod
  // never feeds in.
  struct Case {
    std::optional<double> own_power;
    double released;
  } cases[] = {{std::nullopt, 0.0}, {2500.0, 2500.0}, {-500.0, 0.0}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.own_power ? std::to_string(*tc.own_power) : "default");
    // Read anew for every case, since ownPower has to be in the JSON before the simulator is built
    // from it, and one case must not inherit another's value.
    std::ifstream file(kExampleHouse);
    Json house = Json::parse(file);
    for (auto& thing : house["things"]) {
      if (thing["name"] == "Heating rod" && tc.own_power) thing["model"]["ownPower"] = *tc.own_power;
    }
    house_sim::Simulator sim(house);
    sim.set_time(kExampleNoon, true);
    sim.set_state("Home battery", "currentPower", 0.0);  // no balancing: the meter shows the rod
    EXPECT_EQ(sim.state("Heating rod", "currentPower"), tc.released);
    EXPECT_EQ(sim.overview()["heatingRod"], tc.released);
    const double released_meter = sim.state("Grid meter", "currentPower").get<double>();

    sim.set_state("Heating rod", "activateControlConsumer", true, false);
    sim.set_state("Heating rod", "powerSetpointConsumer", 1200, false);
    EXPECT_EQ(sim.state("Heating rod", "currentPower"), 1200.0);
    // Takes out what the rod drew when released and adds the set-point. With an own power of 2500
    // W the meter thus falls by 1300 W when the rod is steered to 1200 W.
    EXPECT_NEAR(sim.state("Grid meter", "currentPower").get<double>(), released_meter - tc.released + 1200.0, 1e-6);

    // Handing back control makes the rod ignore the set-point, which is still 1200.
    sim.set_state("Heating rod", "activateControlConsumer", false, false);
    const double energy = sim.state("Heating rod", "totalEnergyConsumed").get<double>();
    sim.advance(3600);
    // Power in W over one hour, divided by 1000, is the energy in kWh: 2500 W add 2.5.
    EXPECT_NEAR(sim.state("Heating rod", "totalEnergyConsumed").get<double>() - energy, tc.released / 1000, 1e-6);
  }
}

TEST(HouseSimModel, BatteryAndCarIntegrateTheirPower) {
  auto sim = demo_house();
  // Forced charging at 5 kW into 10 kWh: one hour adds 50 %, capped at 100 %.
  sim->set_state("Home battery", "batteryLevel", 20);
  // Set, then released: the first call gives the starting level, and the second lets the model
  // change it. A level still held would stay at 20.
  sim->release_state("Home battery", "batteryLevel");
  sim->set_state("Home battery", "enableForcePower", true, false);
  sim->set_state("Home battery", "forcePower", 5000.0, false);
  // Half an hour at 5 kW is 2.5 kWh, or 25 % of 10 kWh: 20 % becomes 45 %.
  sim->advance(1800);
  EXPECT_EQ(sim->state("Home battery", "batteryLevel"), 45);
  // Two hours more would add 100 %, so this also tests the cap.
  sim->advance(7200);
  EXPECT_EQ(sim->state("Home battery", "batteryLevel"), 100);
  EXPECT_EQ(sim->state("Home battery", "currentPower"), 0.0);  // full: no more charging
  // Max SoC stops charging early.
  sim->set_state("Home battery", "batteryLevel", 50);
  sim->release_state("Home battery", "batteryLevel");
  sim->set_state("Home battery", "activateMaxSoC", true, false);
  sim->set_state("Home battery", "setMaxSoC", 60, false);
  // The battery is still forced to 5 kW and would reach 100 % within the hour; the limit holds it
  // at 60 %.
  sim->advance(3600);
  EXPECT_EQ(sim->state("Home battery", "batteryLevel"), 60);

  // The charger draws current x phases x 230 V; the car gets 90 % of it.
  sim->set_state("Charge point", "maxChargingCurrent", 16, false);
  sim->set_state("Charge point", "desiredPhaseCount", 1, false);
  sim->set_state("Charge point", "power", true, false);
  EXPECT_EQ(sim->state("Charge point", "phaseCount"), 1);
  EXPECT_EQ(sim->state("Charge point", "currentPower"), 3680);
  EXPECT_EQ(sim->state("Charge point", "charging"), true);
  double energy = sim->state("Charge point", "totalEnergyConsumed").get<double>();
  sim->advance(3600);
  EXPECT_NEAR(sim->state("Charge point", "totalEnergyConsumed").get<double>() - energy, 3.68, 1e-6);
  // 3.312 of 60 kWh are 5.52 %, so the car is at 45.52 %, and the state shows whole percent,
  // rounded.
  EXPECT_EQ(sim->state("Family car", "batteryLevel"), 46);  // 40 % + 3.312 kWh of 60 kWh
  // Unplugging at the charge point ends the charging and is passed on to the car, whose own
  // pluggedIn is not written here.
  sim->set_state("Charge point", "pluggedIn", false, false);
  EXPECT_EQ(sim->state("Charge point", "currentPower"), 0);
  EXPECT_EQ(sim->state("Family car", "pluggedIn"), false);
}

// What the grid meter shows with the battery and the export limit settled as
// a house settles them: a battery on its own charges from the surplus only
// and covers an import, forced or not within its rates; an inverter's export
// limit bounds the feed-in at the meter, curtailing that inverter only beyond
// it and only as far as its production goes. Flat profiles: PV roof south
// makes 6000 W, PV garage 3000 W, the household 500 W, the heat pump 600 W.
TEST(HouseSimModel, BatteryAndExportLimitSettleAsAHouseDoes) {
  // Signs as in the house's states: a battery charges with positive power, an inverter produces
  // with negative power, and the meter is negative when the house feeds in. A missing `forced` or
  // `export_limit` leaves the matching enable state off.
  struct Case {
    const char* name;
    int level;
    std::optional<double> forced;  // forcePower, with enableForcePower
    double max_charge, max_discharge;
    std::optional<double> export_limit;  // roof south's, enabled
    bool dark;                           // both inverters held at 0 W
    // Expected values in W. First case: 500 + 600 + 5000 - 6000 - 3000 gives -2900; the limit
    // allows -2000, so the roof gives up 900 and makes 5100. Full with a limit of 0: 7900 W would
    // have to go, but the roof has only 6000, and -1900 remains.
    double battery, roof, meter;
  } cases[] = {
      {"forced charging, the export above the limit", 30, 5000.0, 5000, 5000, 2000.0, false, 5000, -5100, -2000},
      {"forced charging, the export below the limit", 30, 5000.0, 5000, 5000, 3000.0, false, 5000, -6000, -2900},
      {"forced charging, no export allowed", 30, 5000.0, 5000, 5000, 0.0, false, 5000, -3100, 0},
      {"forced charging, no export limit", 30, 5000.0, 5000, 5000, std::nullopt, false, 5000, -6000, -2900},
      {"on its own: the surplus first, then the limit", 50, std::nullopt, 5000, 5000, 2000.0, false, 5000, -5100, -2000},
      {"on its own, full", 100, std::nullopt, 5000, 5000, 2000.0, false, 0, -100, -2000},
      {"full, the limit beyond what the inverter makes", 100, std::nullopt, 5000, 5000, 0.0, false, 0, 0, -1900},
      {"on its own in the dark: covers the import", 50, std::nullopt, 5000, 5000, 2000.0, true, -1100, 0, 0},
      {"in the dark, within its discharging rate", 50, std::nullopt, 5000, 300, std::nullopt, true, -300, 0, 800},
      {"forced beyond its charging rate", 50, 5000.0, 2000, 5000, std::nullopt, false, 2000, -6000, -5900},
      {"forced beyond its discharging rate", 50, -5000.0, 5000, 1000, std::nullopt, true, -1000, 0, 100},
  };
  std::ifstream file(kExampleHouse);
  Json house = Json::parse(file);
  // The same value for each of the 24 hours, so the expected powers do not depend on the hour or
  // on the time zone of the machine.
  house["model"]["baseLoad"] = Json(std::vector<double>(24, 500.0));
  house["model"]["pvProfile"] = Json(std::vector<double>(24, 0.75));
  house_sim::Simulator noon(house);
  noon.set_time(kExampleNoon, true);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from its own copy of the noon house. Held states and control values of one
    // case would otherwise carry over into the next.
    auto copy = noon.clone();
    house_sim::Simulator& sim = *copy;
    sim.set_state("Home battery", "maxChargingRate", tc.max_charge);
    sim.set_state("Home battery", "maxDischargingRate", tc.max_discharge);
    sim.set_state("Home battery", "batteryLevel", tc.level);
    // The enable state is written in every case, also as false; the power or the limit itself only
    // when the case has one.
    sim.set_state("Home battery", "enableForcePower", tc.forced.has_value(), false);
    if (tc.forced) sim.set_state("Home battery", "forcePower", *tc.forced, false);
    sim.set_state("PV roof south", "enableExportLimit", tc.export_limit.has_value(), false);
    if (tc.export_limit) sim.set_state("PV roof south", "exportLimit", *tc.export_limit, false);
    // The inverters are held at 0 W instead of moving the clock to the night, so load and prices
    // stay those of noon.
    if (tc.dark) {
      sim.set_state("PV roof south", "currentPower", 0.0);
      sim.set_state("PV garage", "currentPower", 0.0);
    }
    EXPECT_NEAR(sim.state("Home battery", "currentPower").get<double>(), tc.battery, 1e-6);
    EXPECT_NEAR(sim.state("PV roof south", "currentPower").get<double>(), tc.roof, 1e-6);
    EXPECT_NEAR(sim.state("Grid meter", "currentPower").get<double>(), tc.meter, 1e-6);
  }
}

TEST(HouseSimModel, PricesPowerLogsAndTime) {
  auto sim = demo_house();
  Json series = sim->state("Spot market prices", "priceSeries");
  ASSERT_EQ(series.size(), 24u);
  EXPECT_EQ(series.begin().key().back(), 'Z');
  // Position 14 of a key such as 2024-06-21T12:00:00Z is where the minutes start: every series
  // begins on a full hour.
  EXPECT_EQ(series.begin().key().substr(14), "00:00Z");
  EXPECT_EQ(sim->state("Dynamic tariff", "priceSeries"), series);
  double current = sim->state("Dynamic tariff", "currentTotalCost").get<double>();
  // The first entry is the hour running now, so its price has to be the current one.
  EXPECT_EQ(current, series.begin().value().get<double>());
  EXPECT_LE(sim->state("Dynamic tariff", "lowestPrice").get<double>(), current);

  // The history starts a day back; one entry per minute for 1Min samples.
  std::string meter = sim->thing_id("Grid meter");
  // Called without a server, through the same method names. The all-zero id names no thing and
  // adds no entries: the ten found below all belong to the meter.
  Json logs = sim->call("Energy.GetThingPowerLogs", {{"thingIds", Json::array({meter, "{00000000-0000-0000-0000-000000000000}"})},
                                                     {"sampleRate", "SampleRate1Min"},
                                                     {"from", kExampleNoon - 600}})["thingPowerLogEntries"];
  // From 11:50 on, one per minute: 11:50 to 11:59 are ten entries. The first lies exactly on
  // `from`.
  ASSERT_EQ(logs.size(), 10u);
  EXPECT_EQ(logs[0]["thingId"], meter);
  EXPECT_EQ(logs[0]["timestamp"], static_cast<long long>(kExampleNoon - 600));
  // Without "from" the log begins where the history does. Hourly entries from 24 hours to 1 hour
  // before noon, both included, make 24.
  Json hours = sim->call("Energy.GetThingPowerLogs",
                         {{"thingIds", Json::array({meter})}, {"sampleRate", "SampleRate1Hour"}, {"to", kExampleNoon - 3600}});
  EXPECT_EQ(hours["thingPowerLogEntries"].size(), 24u);

  // Pinned time stands still; speed moves it again.
  double t = sim->now();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sim->now(), t);
  // Setting a speed also releases the pin. 20 ms at 1000x are 20 simulated seconds, and the check
  // asks for only 10 of them.
  sim->set_speed(1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GT(sim->now(), t + 10);
  EXPECT_FALSE(sim->pinned());
}

TEST(HouseSimModel, ThingsComeAndGo) {
  Served s;
  RawClient c = s.client();
  // A class the demo house does not have. It is sent together with the thing, since a thing can
  // only be added when its class is known.
  Json cls = {{"id", "{aaaaaaaa-0000-0000-0000-000000000001}"},
              {"name", "sauna"},
              {"interfaces", {"smartmeterconsumer"}},
              {"stateTypes", {{{"name", "currentPower"}, {"type", "Double"}}}}};
  Json thing = {{"id", "{aaaaaaaa-0000-0000-0000-000000000002}"},
                {"thingClassId", cls["id"]},
                {"name", "Sauna"},
                {"model", {{"kind", "consumer"}, {"power", 6000}}}};
  s.sim->set_state("Home battery", "currentPower", 0.0);  // no balancing
  double before = s.sim->state("Grid meter", "currentPower").get<double>();
  // The id given in the request is kept and returned, so the test can go on using it.
  EXPECT_EQ(c.ok("Sim.AddThing", {{"thing", thing}, {"thingClass", cls}})["thingId"], thing["id"]);
  EXPECT_EQ(c.ok("Integrations.GetThings")["things"].size(), 13u);
  EXPECT_NEAR(s.sim->state("Grid meter", "currentPower").get<double>(), before + 6000, 1e-6);
  // Adding it twice fails and changes nothing.
  EXPECT_EQ(c.request("Sim.AddThing", {{"thing", thing}})["status"], "error");
  // Accepts the thing's name in place of its id. Afterwards its id is unknown, as for a thing that
  // never was.
  c.ok("Sim.RemoveThing", {{"thingId", "Sauna"}});
  EXPECT_EQ(c.ok("Integrations.GetThings")["things"].size(), 12u);
  EXPECT_EQ(c.ok("Integrations.GetStateValues", {{"thingId", thing["id"]}})["thingError"], "ThingErrorThingNotFound");
}

// ---------------------------------------------------------------- house files

// What --scale-durations does to a record: its durations divided, at least
// 1 s where they were above 0; everything else as it was.
TEST(HouseSimHouseFile, RecordDurationsAreDividedByTheFactor) {
  // Covers the values that must not change, a null, a 0 and meanSgr2, next to those that are
  // divided by 60: 900 becomes 15 and 14400 becomes 240, while 20 would be a third of a second and
  // is raised to 1.
  const Json list = Json::array({{{"durationMinAfterTurnOn", 900}, {"durationMaxTotal", nullptr}, {"meanSgr2", 600}},
                                 {{"durationMinDwell", 0}, {"switchDelayPhase", 20}, {"durationMaxTotal", 14400}}});
  EXPECT_EQ(house_sim::scale_record_durations(list, 60),
            Json::array({{{"durationMinAfterTurnOn", 15}, {"durationMaxTotal", nullptr}, {"meanSgr2", 600}},
                         {{"durationMinDwell", 0}, {"switchDelayPhase", 1}, {"durationMaxTotal", 240}}}));
  // The PV-surplus filter smooths over the daemon's cycles: it stays.
  const Json object = {{"filterTimeConstant", 600}, {"postSwitchTimeout", 60}, {"pidKp", 0.05}};
  EXPECT_EQ(house_sim::scale_record_durations(object, 120),
            (Json{{"filterTimeConstant", 600}, {"postSwitchTimeout", 1}, {"pidKp", 0.05}}));
  // Dividing by so small a factor gives a number far too large for whole seconds; the record then
  // stays as it was instead of overflowing.
  EXPECT_EQ(house_sim::scale_record_durations(object, 1e-300), object);  // no whole number of seconds
}

TEST(HouseSimHouseFile, BadHousesAreRefusedWithTheirReason) {
  // The smallest class that will do: one state, of type Double. Each house below is valid except
  // for the one thing its case is about.
  Json cls = {{"id", "{c0000000-0000-0000-0000-000000000001}"},
              {"name", "meter"},
              {"stateTypes", {{{"name", "currentPower"}, {"type", "Double"}}}}};
  // A list of things, never a Json: `{thing}` as a Json is a one-element
  // array under GCC but a copy of `thing` under clang.
  auto house = [&](const std::vector<Json>& things, Json extra = Json::object()) {
    Json h = {{"thingClasses", {cls}}, {"things", things}};
    // Adds or replaces keys at the top level of the house, so one case can contribute "energy",
    // "time" or "events" without writing out the rest.
    for (auto& [k, v] : extra.items()) h[k] = v;
    return h;
  };
  Json thing = {{"id", "{t0000000-0000-0000-0000-000000000001}"}, {"thingClassId", cls["id"]}, {"name", "M"}};
  // `reason` is a part of the expected message, not all of it. It makes sure that a house is
  // refused for the fault under test and not for some other one.
  struct Case {
    Json house;
    std::string reason;
  } cases[] = {
      {house({thing, thing}), "duplicate id"},
      {house({Json{{"id", "x"}, {"thingClassId", "nope"}, {"name", "M"}}}), "unknown thing class"},
      {house({Json{{"id", "x"}, {"thingClassId", cls["id"]}, {"name", "M"}, {"states", {{"voltage", 1}}}}}),
       "unknown state \"voltage\""},
      {house({Json{{"id", "x"}, {"thingClassId", cls["id"]}, {"name", "M"}, {"states", {{"currentPower", "hi"}}}}}),
       "is not of type Double"},
      {house({Json{{"id", "x"}, {"thingClassId", cls["id"]}, {"name", "M"}, {"model", {{"kind", "fusion"}}}}}),
       "unknown model kind"},
      {house({thing}, {{"energy", {{"heatingConfig", Json::array()}}}}), "unknown record \"heatingConfig\""},
      {house({thing}, {{"model", {{"baseLoad", {1, 2, 3}}}}}), "24 hourly numbers"},
      {house({thing}, {{"colour", "red"}}), "unknown key \"colour\""},
      {house({thing}, {{"energy", {{"batteryConfigurations", Json::object()}}}}),
       "house energy: Energy record \"batteryConfigurations\" has the wrong type"},
      {house({thing}, {{"energy", {{"housholdPhaseLimit", "16"}}}}), "\"housholdPhaseLimit\" has the wrong type"},
      {house({thing}, {{"time", {{"start", "2024-02-30T12:00:00"}}}}), "house time: \"start\""},
      {house({thing}, {{"time", {{"start", "2024-06-21T24:00:00"}}}}), "house time: \"start\""},
      {house({thing}, {{"time", {{"start", "2024-6-21T08:00:00"}}}}), "house time: \"start\""},
      {house({thing}, {{"time", {{"start", 1e19}}}}), "within the years 1 to 9999"},
      {house({thing}, {{"events", {{{"time", "6:30"}, {"thing", "M"}, {"states", Json::object()}}}}}),
       "\"time\" must be HH:MM"},
      {house({thing}, {{"events", {{{"time", "06:30"}, {"thing", "N"}, {"states", Json::object()}}}}}),
       "house event at 06:30: unknown thing \"N\""},
      {house({thing}, {{"events", {{{"time", "06:30"}, {"thing", "M"}, {"states", {{"power", 1}}}}}}}),
       "unknown state \"power\""},
      {house({thing}, {{"events", {{{"time", "06:30"}, {"thing", "M"}, {"states", {{"currentPower", "x"}}}}}}}),
       "state \"currentPower\""},
  };
  for (const auto& tc : cases) {
    try {
      // Checking happens in the constructor, so a bad house never becomes a simulator. An
      // exception other than RpcError is not caught here and fails the test.
      house_sim::Simulator sim(tc.house);
      ADD_FAILURE() << "accepted: " << tc.reason;
    } catch (const house_sim::RpcError& e) {
      EXPECT_NE(std::string(e.what()).find(tc.reason), std::string::npos) << e.what();
    }
  }
  // A misspelt model parameter would fall back to its default without a word:
  // each kind refuses what it does not read, naming the thing and the key.
  const std::pair<Json, std::string> models[] = {
      {{{"kind", "gridMeter"}, {"baseLoad", 300}}, "thing \"M\" model: unknown key \"baseLoad\""},
      {{{"kind", "pv"}, {"peakPowr", 7200}}, "thing \"M\" model: unknown key \"peakPowr\""},
      {{{"kind", "battery"}, {"maxChargingPower", 3000}}, "thing \"M\" model: unknown key \"maxChargingPower\""},
      {{{"kind", "heatPump"}, {"maxPowr", 2000}}, "thing \"M\" model: unknown key \"maxPowr\""},
      {{{"kind", "heatPump"}, {"sgReadyPower", {{"Low", 600}, {"Hgh", 3200}}}},
       "thing \"M\" model \"sgReadyPower\": unknown key \"Hgh\""},
      {{{"kind", "heatingRod"}, {"power", 2500}}, "thing \"M\" model: unknown key \"power\""},
      {{{"kind", "switch"}, {"pwer", 900}}, "thing \"M\" model: unknown key \"pwer\""},
      {{{"kind", "consumer"}, {"ownPower", 100}}, "thing \"M\" model: unknown key \"ownPower\""},
      {{{"kind", "charger"}, {"cars", "M"}}, "thing \"M\" model: unknown key \"cars\""},
      {{{"kind", "charger"}, {"car", "Family car"}}, "thing \"M\" model: unknown car \"Family car\""},
      {{{"kind", "car"}, {"capacity", 60}}, "thing \"M\" model: unknown key \"capacity\""},
      {{{"kind", "dynamicPricing"}, {"prices", 1}}, "thing \"M\" model: unknown key \"prices\""},
      {{{"kind", "epex"}, {"price", 1}}, "thing \"M\" model: unknown key \"price\""},
  };
  for (const auto& [model, reason] : models) {
    Json modelled = thing;
    // Each model is put on the same otherwise valid thing, so "M" is the name every message has to
    // give.
    modelled["model"] = model;
    try {
      house_sim::Simulator sim(house({modelled}));
      ADD_FAILURE() << "accepted: " << reason;
    } catch (const house_sim::RpcError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  }
  try {
    house_sim::Simulator::load_file("/nonexistent/house.json");
    ADD_FAILURE() << "accepted a missing file";
  } catch (const house_sim::RpcError& e) {
    // The full text, with the system's own reason for the failed read, because this is what a user
    // sees who mistypes the path.
    EXPECT_STREQ(e.what(), "Cannot read the house file /nonexistent/house.json: No such file or directory");
  }
  // Two inputs that get past a simple syntax check: brackets nested 100000 deep, which must be
  // stopped by a limit and not by the stack, and a number no double can hold. The parser's own
  // exceptions must not come out of load_text.
  for (const auto& [text, reason] : {std::pair<std::string, const char*>{std::string(100000, '['), "nested deeper than"},
                                     {R"({"time": {"start": 1e999}})", "not valid JSON"}}) {
    try {
      house_sim::Simulator::load_text(text, "hostile.json");
      ADD_FAILURE() << "accepted: " << reason;
    } catch (const house_sim::RpcError& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
      // The second argument of load_text is the name used in messages; it must appear even when
      // the text could not be parsed.
      EXPECT_NE(std::string(e.what()).find("hostile.json"), std::string::npos) << e.what();
    }
  }
  // A real date, with null standing for a record left out.
  EXPECT_NO_THROW(house_sim::Simulator(house({thing}, {{"time", {{"start", "2024-02-29T23:59:59"}}},
                                                       {"energy", {{"gridSupportThingId", nullptr}}}})));
}

// The demo house carries, for each device kind, the states the daemon's
// device records require.
TEST(HouseSimHouseFile, DemoHouseHasEveryKindsRequiredStates) {
  auto sim = demo_house();
  struct Case {
    const char* thing;
    std::vector<const char*> states;
  } cases[] = {
      {"Grid meter", {"totalEnergyConsumed", "totalEnergyProduced", "currentPower", "currentPhaseA", "voltagePhaseA"}},
      {"Grid operator control box", {"isLpcActive", "lpcValue", "isLppActive", "lppValue"}},
      {"PV roof south", {"totalEnergyProduced", "currentPower", "exportLimit", "enableExportLimit"}},
      {"PV garage", {"totalEnergyProduced", "currentPower", "activateLpp", "powerLimitProducer"}},
      {"Home battery", {"currentPower", "capacity", "batteryCritical", "batteryLevel", "forcePower", "enableForcePower"}},
      {"Heat pump", {"currentPower", "sgReadyMode", "sgReadyStandard"}},
      {"Heating rod", {"totalEnergyConsumed", "currentPower", "activateControlConsumer", "powerSetpointConsumer"}},
      {"Pool pump", {"totalEnergyConsumed", "currentPower", "power"}},
      {"Charge point", {"power", "maxChargingCurrent", "pluggedIn", "charging", "phaseCount", "desiredPhaseCount"}},
      {"Family car", {"capacity", "minChargingCurrent", "phaseCount", "batteryCritical", "batteryLevel"}},
      {"Dynamic tariff", {"priceSeries", "currentSlot", "currentSlotISO", "currentTotalCost", "averageDeviation",
                          "averageTotalCost"}},
      {"Spot market prices", {"priceSeries", "currentSlotISO"}},
  };
  for (const auto& tc : cases) {
    for (const char* state : tc.states) {
      // state_type_id throws for a thing or a state that does not exist, so the lookup itself is
      // the check and the id is not needed.
      EXPECT_NO_THROW(sim->state_type_id(tc.thing, state)) << tc.thing << " " << state;
    }
  }
  // Every thing id an energy record names is a thing of the house.
  for (const char* key : {"rootMeterThingId", "gridSupportThingId"}) {
    // thing_id takes an id as well as a name and throws when the house has no such thing.
    EXPECT_NO_THROW(sim->thing_id(sim->record(key).get<std::string>())) << key;
  }
  Json priolist = sim->record("emsConfigurations")[0]["pvSurplusPriolist"];
  for (const auto& entry : priolist) {
    EXPECT_NO_THROW(sim->thing_id(entry["thingId"].get<std::string>()));
  }
}

// ---------------------------------------------------------------- TLS and load

TEST(HouseSimServer, TlsPresentsTheCertificateTestsCanSwap) {
  house_sim::ServerOptions options;
  options.tls = true;
  Served s(options);
  EXPECT_EQ(s.server.url().rfind("wss://", 0), 0u);
  RawClient a = s.client();
  EXPECT_EQ(a.fingerprint, s.server.certificate_fingerprint());
  EXPECT_EQ(a.ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
  // Asked for over a connection that still uses the old certificate, and answered on it. The new
  // one is presented to connections made from now on.
  std::string fresh = a.ok("Sim.RegenerateCertificate")["fingerprint"];
  EXPECT_NE(fresh, a.fingerprint);
  EXPECT_EQ(s.client().fingerprint, fresh);
  auto cert = house_sim::make_self_signed_certificate("other");
  s.server.set_certificate(cert.cert_pem, cert.key_pem);
  // The fingerprint is computed here from the PEM text, independently of what the server says it
  // uses.
  EXPECT_EQ(s.client().fingerprint, house_sim::sha256_fingerprint(cert.cert_pem));
  // A plain WebSocket client gets nowhere on the TLS port.
  EXPECT_ANY_THROW(RawClient(s.port, false));
}

TEST(HouseSimServer, SurvivesClientsThatConnectPollAndDrop) {
  Served s;
  std::vector<std::thread> threads;
  // Counted by all threads. A round counts only after all its requests are through.
  std::atomic<int> polls{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, since the loop goes on changing it while the threads run;
    // everything else is shared by reference.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 15; ++round) {
        RawClient c(s.port);
        c.hello();
        Json things = c.ok("Integrations.GetThings")["things"];
        for (const auto& thing : things) {
          c.ok("Integrations.GetStateValues", {{"thingId", thing["id"]}});
        }
        ++polls;
        // In about every third round an unfinished message is left behind just before the client
        // goes away, so the server has to cope with an error it can no longer answer. Adding t
        // keeps the threads from all doing it in the same rounds.
        if ((round + t) % 3 == 0) c.send_text("{\"id\": 99, \"method\": \"Integrations.GetThings\"");  // cut off
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(polls.load(), 60);
  // Polled, since the server notices a closed connection only some time after the client has gone.
  EXPECT_TRUE(solvane::testing::eventually([&] { return s.server.open_connections() == 0; }))
      << s.server.open_connections();
  // Four threads with 15 rounds each. Has to be checked before the next line, which opens
  // connection number 61.
  EXPECT_EQ(s.server.accepted_connections(), 60u);
  EXPECT_EQ(s.client().ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
}

TEST(HouseSimServer, ClosesConnectionsWithoutHelloAndOffPath) {
  house_sim::ServerOptions options;
  // Shorter than the 2 s that closed() waits, or the silent client would not see its connection
  // end in time.
  options.hello_timeout_seconds = 1;
  Served s(options);
  RawClient silent(s.port);
  EXPECT_TRUE(silent.closed());
  // Hello in time: the time-out no longer applies once it has passed.
  RawClient greeted(s.port);
  greeted.hello();
  // Longer than the time-out of 1 s: were it still running after the hello, the next request would
  // find the connection closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(greeted.ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
  // Only path / is served.
  try {
    ws::Connection::connect(sim_client_options(s.port, false, "/other"));
    ADD_FAILURE() << "path /other was served";
  } catch (const ws::Error& e) {
    // The step tells that the server was reached and turned the WebSocket upgrade down, as opposed
    // to a connection that failed earlier.
    EXPECT_EQ(e.step(), ws::Step::Upgrade) << e.what();
  }
}

TEST(HouseSimServer, StopClosesConnectionsAndRefusesUntilRestarted) {
  Served s;
  RawClient c = s.client();
  s.server.stop();
  EXPECT_TRUE(c.closed());
  try {
    RawClient refused(s.port);
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const ws::Error& e) {
    // Refused, and not a time-out: after stop() nothing listens on the port any more.
    EXPECT_EQ(e.failure(), ws::Failure::Refused) << e.what();
  }
  // The old port is asked for by number, so that s.port stays right and s.client() works without a
  // change.
  EXPECT_EQ(s.server.start(s.port), s.port);
  EXPECT_EQ(s.client().ok("Energy.GetRootMeter")["rootMeterThingId"], s.sim->thing_id("Grid meter"));
}

// The executable: starts, serves, survives a client loop, prints the house
// line each simulated quarter hour, stops on SIGTERM.
TEST(HouseSimExecutable, ServesUntilTerminated) {
  std::string binary = std::string(SOLVANE_BINARY_DIR) + "/tools/house-sim/solvane-house-sim";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // The child keeps only the writing end, which is now its standard output.
    close(out[0]);
    // Port 0 lets the system choose, and the number is read from the first line printed. At 60x,
    // starting at 06:10, the quarter hour at 06:15 comes after 5 real seconds.
    execl(binary.c_str(), binary.c_str(), "--house", kExampleHouse.c_str(), "--port", "0", "--speed", "60",
          "--start", "2024-06-21T06:10:00", "--user", "u", "--password", "p", "--scale-durations",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child at once; returning would run the rest of
    // the tests a second time in a copy of the test program.
    _exit(127);
  }
  // The parent has to give up its copy of the writing end. As long as one is open, fgets would
  // never see the end of the output after the simulator has gone.
  close(out[1]);
  FILE* stream = fdopen(out[0], "r");
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, stream), nullptr);
  std::string text = line;
  auto colon = text.find("127.0.0.1:");
  ASSERT_NE(colon, std::string::npos) << text;
  auto port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 10)));
  for (int round = 0; round < 10; ++round) {
    RawClient c(port);
    c.hello();
    // Needed in each round anew, because a token is valid only on the connection that obtained it.
    c.token = c.ok("JSONRPC.Authenticate", {{"username", "u"}, {"password", "p"}, {"deviceName", "solvaned"}})["token"];
    EXPECT_EQ(c.ok("Integrations.GetThings")["things"].size(), 12u);
  }
  // At 60x the durations of the house file's records, and of those its events
  // set at 00:00, are a sixtieth.
  {
    RawClient c(port);
    c.hello();
    c.token = c.ok("JSONRPC.Authenticate", {{"username", "u"}, {"password", "p"}, {"deviceName", "d"}})["token"];
    const Json heating = c.ok("Hems.GetHeatingConfigurations")["heatingConfigurations"][0];
    EXPECT_EQ(heating["durationMinAfterTurnOn"], 15);
    EXPECT_EQ(heating["durationMinDwell"], 10);
    EXPECT_EQ(heating["meanSgr2"], 600);  // no duration
    const Json charging = c.ok("Hems.GetChargingConfigurations")["chargingConfigurations"][0];
    EXPECT_EQ(charging["switchDelayPhase"], 1);
    EXPECT_EQ(charging["durationMinAfterTurnOn"], 5);
    const Json pv_surplus = c.ok("Hems.GetDevConfigPvSurplus")["devConfigPvSurplus"];
    // Stays unscaled although it is a time, as in RecordDurationsAreDividedByTheFactor.
    EXPECT_EQ(pv_surplus["filterTimeConstant"], 60);
    EXPECT_EQ(pv_surplus["postSwitchTimeout"], 1);  // half a second: at least one
  }
  std::vector<std::string> house_lines;
  // Skips other output until the first house line and then stops. It also stops at the end of the
  // output, so a simulator that dies early does not hang the test; the size check at the end
  // reports it.
  while (house_lines.empty() && fgets(line, sizeof line, stream) != nullptr) {
    std::string text_line = line;
    if (text_line.find("  PV ") != std::string::npos) house_lines.push_back(text_line.substr(0, text_line.find('\n')));
  }
  // Whatever its clock does, SIGTERM stops it: here the clock leaps to the
  // year 9999.
  RawClient fast(port);
  fast.hello();
  fast.token = fast.ok("JSONRPC.Authenticate", {{"username", "u"}, {"password", "p"}, {"deviceName", "t"}})["token"];
  fast.ok("Sim.SetSpeed", {{"speed", 1e300}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // At that speed the simulator may print a great deal. If nobody read it, the pipe would fill up
  // and the simulator would block in a write, so the reader has to run before SIGTERM is sent.
  // From here until join() the stream belongs to this thread.
  std::thread drain([stream] {
    char rest[512];
    while (fgets(rest, sizeof rest, stream) != nullptr) {
    }
  });
  kill(pid, SIGTERM);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is still running, so it can be polled against a
  // time-out instead of blocking for good.
  if (!solvane::testing::eventually([&] { return waitpid(pid, &status, WNOHANG) != 0; })) {
    ADD_FAILURE() << "SIGTERM did not stop the simulator";
    // SIGKILL cannot be ignored. Without it the child would live on and hold the pipe open, and
    // drain.join() below would never return.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // The reader ends when the child's end of the pipe closes. Only then may the stream be closed.
  drain.join();
  fclose(stream);
  // The process has to end by itself, with status 0; one that is simply killed by the signal would
  // not count as exited.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Checked only now, after the child has been waited for and the thread joined: an ASSERT returns
  // from the test at once, and a thread still joinable would then abort the program.
  ASSERT_EQ(house_lines.size(), 1u);
  // The expression has to match the entire line. Grid and battery carry a sign, since power flows
  // both ways there, while PV and house are printed without one.
  EXPECT_THAT(house_lines[0], ::testing::MatchesRegex("06:15  PV [0-9.]+  house [0-9.]+  grid [-+][0-9.]+  battery "
                                                      "[-+][0-9.]+ [0-9]+%  rod .*  charger [0-9]+A x[123] .*"));
}

}  // namespace
