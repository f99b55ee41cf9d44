// WsNymeaClient against the house simulator over real loopback sockets: login,
// every operation's reply shape, actions, failures of the peer, TLS pinning.
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/example_house.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "support/log_capture.hpp"
#include "support/read_records.hpp"
#include "support/temp_dir.hpp"
#include "support/thrown.hpp"

namespace solvane {
namespace {

using Json = NymeaClient::Json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using solvane::testing::LogCapture;
using solvane::testing::state_vals_of;
using solvane::testing::things_of;
using solvane::testing::thrown_message;

// The tests pass these names to the simulator, which turns them into ids with thing_id(), so both
// must name things in the example house loaded by SetUp().
const std::string kPoolPump = "Pool pump";
const std::string kClientBattery = "Home battery";

// Each test gets its own simulated house and its own pin directory, so neither records nor pinned
// certificates carry over from one test to the next. The server is left to the test: options such
// as a login or TLS have to be known when it is built.
class NymeaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = house_sim::Simulator::load_file(integration::kExampleHouse);
    sim->set_time(integration::kExampleNoon, true);
  }
  // The server is null in a test that never called start(), such as the one for a refused
  // connection.
  void TearDown() override {
    if (server) server->stop();
  }

  // The server works on the fixture's own simulator, so a test can change the house or inject
  // faults through `sim` while clients are connected.
  void start(house_sim::ServerOptions options = {}) {
    server = std::make_unique<house_sim::Server>(*sim, options);
    server->start();
  }

  // Needs start() first, because the URL is read from the running server. The returned client has
  // not shaken hands yet; each test does that itself. All clients of one test share one pin file,
  // so a later client meets what an earlier one pinned.
  std::unique_ptr<WsNymeaClient> client(std::optional<std::string> user = std::nullopt,
                                        std::optional<std::string> password = std::nullopt,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    WsNymeaClientOptions options;
    options.user = std::move(user);
    options.password = std::move(password);
    options.timeout = timeout;
    options.pin_file = pin_file();
    return std::make_unique<WsNymeaClient>(server->url(), options);
  }
  // In a directory of our own: the client trusts no other.
  std::string pin_file() const { return pin_dir.file("pins"); }

  // Declared before the server, which is built on a reference to it: members are destroyed in
  // reverse order, so the server goes first and never outlives its house.
  std::unique_ptr<house_sim::Simulator> sim;
  std::unique_ptr<house_sim::Server> server;
  solvane::testing::TempDir pin_dir;
};

TEST_F(NymeaClientTest, HandshakeWithoutLoginReturnsTheHello) {
  start();
  auto nymea = client();
  const auto hello = nymea->handshake();
  EXPECT_EQ(hello["protocol version"], "9.0");
  EXPECT_EQ(hello["authenticationRequired"], false);
  EXPECT_TRUE(nymea->connected());
}

TEST_F(NymeaClientTest, LoginCarriesTheTokenAndFailuresNeverShowThePassword) {
  house_sim::ServerOptions options;
  options.user = "installer";
  options.password = "pa55-word";
  start(options);
  // Set up before the first login, so that the last check covers the log of the successful attempt
  // as well as the failed ones.
  LogCapture log("solvane.nymea_client");

  auto good = client("installer", "pa55-word");
  good->handshake();
  EXPECT_FALSE(things_of(*good).empty()) << "the token is accepted";

  // The user name may appear in the error, the password may not. The thrown text is checked here,
  // the log separately at the end.
  const auto wrong = thrown_message<NymeaError>([&] { client("installer", "not-it")->handshake(); });
  EXPECT_THAT(wrong, AllOf(HasSubstr("installer"), Not(HasSubstr("not-it"))));

  const auto missing = thrown_message<NymeaError>([&] { client()->handshake(); });
  EXPECT_THAT(missing, HasSubstr("requires authentication"));

  EXPECT_THAT(log.text(), AllOf(Not(HasSubstr("pa55-word")), Not(HasSubstr("not-it"))));
}

TEST_F(NymeaClientTest, EveryOperationAnswersInItsDocumentedShape) {
  start();
  auto nymea = client();
  nymea->handshake();

  const auto classes = nymea->get_thing_classes();
  ASSERT_TRUE(classes.is_object());
  const auto things = things_of(*nymea);
  ASSERT_FALSE(things.empty());
  // The reply is an object keyed by class id, so each thing's class must be found by direct
  // lookup.
  for (const auto& thing : things) {
    const auto class_id = thing["thingClassId"].get<std::string>();
    ASSERT_TRUE(classes.contains(class_id)) << class_id;
    EXPECT_TRUE(classes[class_id]["interfaces"].is_array());
  }

  const auto battery = sim->thing_id(kClientBattery);
  std::string battery_class;
  for (const auto& thing : things) {
    if (sim->thing_id(thing["id"].get<std::string>()) == battery) battery_class = thing["thingClassId"].get<std::string>();
  }
  const auto types = nymea->read_state_types(battery_class);
  types.check();
  const auto values = state_vals_of(*nymea, battery);
  ASSERT_FALSE(values.empty());
  for (const auto& value : values) {
    EXPECT_TRUE(value.contains("stateTypeId") && value.contains("value") && value.contains("filter")) << value;
    // Ties two replies together: a state value carries only its type id, and the types read for
    // the battery's class must be able to name it.
    EXPECT_NO_THROW(types.name_for(value["stateTypeId"].get<std::string>())) << value;
  }

  // The simulated clock moves, not the real one. The query below starts 150 s before the new time,
  // so 30 s after the old one, and its whole window lies in the stretch just simulated.
  sim->advance(180);  // some power log minutes
  const auto logs = nymea->get_thing_power_logs({battery, sim->thing_id("Grid meter")}, sim->now() - 150,
                                                std::nullopt, "SampleRate1Min");
  ASSERT_TRUE(logs.contains("thingPowerLogEntries"));
  for (const auto& entry : logs["thingPowerLogEntries"]) {
    EXPECT_TRUE(entry.contains("thingId") && entry["currentPower"].is_number()) << entry;
  }

  EXPECT_TRUE(nymea->get_root_meter().is_object());
  EXPECT_TRUE(nymea->get_datasource_plugins().is_object());
  EXPECT_TRUE(nymea->get_hems_use_cases()["availableUseCases"].is_array());
  EXPECT_TRUE(nymea->get_phase_limit().is_object());
  EXPECT_TRUE(nymea->get_dev_config_pv_surplus()["devConfigPvSurplus"].is_object());
  EXPECT_TRUE(nymea->get_ems_config()["emsConfigurations"].is_array());
  // These getters share one signature and differ only in the key that holds their array, so a
  // table of member pointers covers them. A new getter of this shape needs just a row.
  const struct {
    Json (WsNymeaClient::*get)();
    const char* key;
  } lists[] = {
      {&WsNymeaClient::get_charging_sessions, "chargingSessionConfigurations"},
      {&WsNymeaClient::get_heating_configs, "heatingConfigurations"},
      {&WsNymeaClient::get_switch_configs, "switchConfigurations"},
      {&WsNymeaClient::get_heating_rod_configs, "heatingRodConfigurations"},
      {&WsNymeaClient::get_charging_configs, "chargingConfigurations"},
      {&WsNymeaClient::get_charging_optimization_configs, "chargingOptimizationConfigurations"},
      {&WsNymeaClient::get_pv_configs, "pvConfigurations"},
      {&WsNymeaClient::get_battery_configs, "batteryConfigurations"},
      {&WsNymeaClient::get_dynamic_e_pricing_configs, "dynamicElectricPricingConfigurations"},
  };
  // The outer parentheses are needed: a call binds tighter than `.*`, so without them the call
  // would be applied to the pointer itself.
  for (const auto& list : lists) EXPECT_TRUE(((*nymea).*list.get)()[list.key].is_array()) << list.key;

  // A null record has to arrive as an empty optional, not as an empty string or an error.
  sim->set_record("gridSupportThingId", nullptr);
  EXPECT_EQ(nymea->get_grid_support_thing_id(), std::nullopt);
  sim->set_record("gridSupportThingId", sim->thing_id("Grid operator control box"));
  EXPECT_EQ(nymea->get_grid_support_thing_id(), sim->thing_id("Grid operator control box"));
}

TEST_F(NymeaClientTest, WritesReplaceRecordsThatTheNextReadReturns) {
  start();
  auto nymea = client();
  nymea->handshake();
  const auto battery = sim->thing_id(kClientBattery);
  Json record = {{"batteryThingId", battery}, {"controllableLocalSystem", false}, {"chargeOnlyRatio", 200.0}};
  nymea->set_battery_config({{"batteryConfiguration", record}});
  // Stays null when no entry has the battery's id, so a lost record fails the comparison below
  // instead of passing unnoticed.
  Json found;
  const auto stored = nymea->get_battery_configs();
  for (const auto& entry : stored["batteryConfigurations"]) {
    if (entry["batteryThingId"] == battery) found = entry;
  }
  // Compares the whole record, not single fields: anything left over from an earlier record of
  // this battery would show up as a difference.
  EXPECT_EQ(found, record);
  nymea->set_solvane_state({{"solvaneState", {{"operatingState", 1}}}});
  // This write is checked in the simulator's list of received writes, not by reading it back;
  // back() is only valid once the list is known to be non-empty.
  ASSERT_FALSE(sim->record_writes().empty());
  EXPECT_EQ(sim->record_writes().back().params, (Json{{"solvaneState", {{"operatingState", 1}}}}));
  // A write nymea refuses is an error, not a silent success.
  EXPECT_THAT(thrown_message<NymeaError>([&] { nymea->set_ems_config({{"noSuchRecord", Json::object()}}); }),
              HasSubstr("Hems.SetEmsConfiguration"));
}

TEST_F(NymeaClientTest, AnActionShowsInTheNextPollAndARefusedOneIsOnlyLogged) {
  start();
  auto nymea = client();
  nymea->handshake();
  LogCapture log("solvane.nymea_client");
  const auto pump = sim->thing_id(kPoolPump);
  const auto power = sim->state_type_id(kPoolPump, "power");
  // Polls the house anew on each call, so it sees the effect of the action just sent. A missing
  // state gives null, on which the get<bool>() below throws.
  const auto value_of = [&](const std::string& type_id) {
    for (const auto& value : state_vals_of(*nymea, pump)) {
      if (value["stateTypeId"] == type_id) return value["value"];
    }
    return Json();
  };

  const bool was_on = value_of(power).get<bool>();
  // Toggling from the value just read keeps the test independent of whether the example house
  // starts with the pump on or off.
  nymea->execute_action(pump, power, !was_on);
  EXPECT_EQ(value_of(power), !was_on);

  // Unlike a refused configuration write, a refused action does not throw. The value stays, the
  // log names thing, state and error, and the connection remains usable.
  nymea->execute_action(pump, power, "not a bool");  // wrong type: nymea refuses
  EXPECT_EQ(value_of(power), !was_on);
  EXPECT_THAT(log.text(), AllOf(HasSubstr(pump), HasSubstr(power), HasSubstr("ThingErrorInvalidParameter")));
  EXPECT_TRUE(nymea->connected());
}

TEST_F(NymeaClientTest, ARefusedConnectionHasItsOwnErrorType) {
  // Port 0 lets the system choose a free port. The listener is a temporary that is destroyed at
  // the end of this statement, so the port is closed again before the client tries it.
  const std::uint16_t port = ws::Listener(0).port();  // free, and nobody listens once it is gone
  WsNymeaClientOptions options;
  options.pin_file = pin_file();
  WsNymeaClient nymea("ws://127.0.0.1:" + std::to_string(port), options);
  EXPECT_THROW(nymea.handshake(), NymeaConnectionRefused);
}

TEST_F(NymeaClientTest, PeerFailuresBecomeNymeaErrors) {
  using house_sim::FaultKind;
  // Only an error reply to the call leaves the connection usable; after the other failures the
  // client must report itself as disconnected. The "2 s" in the first message comes from the
  // time-out given to client() below, so the two change together.
  const struct {
    FaultKind kind;
    const char* message;
    bool connection_survives;
  } cases[] = {
      {FaultKind::Delay, "did not answer Integrations.GetThings within 2 s", false},
      {FaultKind::Drop, "closed the connection", false},
      {FaultKind::Malformed, "Malformed reply", false},
      {FaultKind::Error, "Simulated failure", true},
      {FaultKind::Unauthorized, "unauthorized", false},
  };
  start();
  for (const auto& c : cases) {
    // The handshake and every undelayed reply come well within the time-out
    // on a busy machine; the delay outlasts it by far.
    auto nymea = client(std::nullopt, std::nullopt, std::chrono::seconds(2));
    // Done before the fault is injected, so the failure hits an established connection and not the
    // login.
    nymea->handshake();
    house_sim::Fault fault;
    fault.kind = c.kind;
    fault.method = "Integrations.GetThings";
    fault.seconds = 20;
    sim->inject_fault(fault);
    const auto message = thrown_message<NymeaError>([&] { things_of(*nymea); });
    EXPECT_THAT(message, HasSubstr(c.message)) << house_sim::fault_kind_name(c.kind);
    EXPECT_EQ(nymea->connected(), c.connection_survives) << house_sim::fault_kind_name(c.kind);
    // Keeps a fault from reaching the next row, which starts with a fresh client because most rows
    // end the connection.
    sim->clear_faults();
  }
}

TEST_F(NymeaClientTest, NotificationsAndStaleRepliesAreSkipped) {
  start();
  auto nymea = client();
  nymea->handshake();
  // Both kinds go through the same client, so the second round also shows that the first left
  // requests and replies in step.
  for (const auto kind : {house_sim::FaultKind::Notification, house_sim::FaultKind::StaleReply}) {
    house_sim::Fault fault;
    fault.kind = kind;
    fault.method = "Integrations.GetStateValues";
    sim->inject_fault(fault);
    EXPECT_FALSE(state_vals_of(*nymea, sim->thing_id(kClientBattery)).empty()) << house_sim::fault_kind_name(kind);
  }
}

TEST_F(NymeaClientTest, TlsCertificateIsPinnedOnFirstUseAndAChangeIsRefused) {
  house_sim::ServerOptions options;
  options.tls = true;
  start(options);
  // With start position 0, rfind() can match only at the very beginning, which makes this a prefix
  // test.
  ASSERT_EQ(server->url().rfind("wss://", 0), 0u);

  // This client is gone after the statement, so what later clients know of the certificate can
  // only come from the file.
  client()->handshake();
  std::ifstream file(pin_file());
  std::stringstream content;
  content << file.rdbuf();
  EXPECT_THAT(content.str(), HasSubstr(server->certificate_fingerprint()));
  // The word `struct` is required, because the function stat() hides the type of the same name.
  struct stat st {};
  ASSERT_EQ(::stat(pin_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = client();
  again->handshake();
  EXPECT_FALSE(things_of(*again).empty());

  // The pin file still holds the old fingerprint, so the next client meets a certificate that does
  // not match it. The error must name the file, which tells the user where the pin is kept.
  server->regenerate_certificate();
  auto fooled = client();
  const auto message = thrown_message<NymeaError>([&] { fooled->handshake(); });
  EXPECT_THAT(message, AllOf(HasSubstr(pin_file()), HasSubstr("differs")));
  EXPECT_FALSE(fooled->connected());
  std::ifstream after(pin_file());
  std::stringstream kept;
  kept << after.rdbuf();
  EXPECT_EQ(kept.str(), content.str()) << "a mismatch never re-pins";
}

}  // namespace
}  // namespace solvane
