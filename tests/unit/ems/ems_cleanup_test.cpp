// The end of an EMS: cleanup with its wait for the shared signals' receivers,
// and the restart on a configured device added or removed.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::EmsFixture;
using testing::LogCapture;
using testing::RecordingReceiver;
using Json = nlohmann::ordered_json;

// Runs a callback on each record it sees.
class CallbackHandler final : public logging::Handler {
 public:
  explicit CallbackHandler(std::function<void(const std::string&)> callback) : callback_(std::move(callback)) {}

 protected:
  // Passes on the bare message without level and logger name, so a callback can compare the start
  // of the text. It runs while the record is being logged, which lets a test change something in
  // the middle of a cleanup.
  void emit(const std::string&, const logging::LogRecord& record) override { callback_(record.message); }

 private:
  std::function<void(const std::string&)> callback_;
};

// The tests bring up an EMS with start(), run as many cycles as the case needs and call cleanup().
// What happened is then read from three places: the events of the fake parts, the calls to the
// fake nymea and the time slept on the fake clock.
class EmsCleanupTest : public ::testing::Test {
 protected:
  // The replies are set before an EMS is built. The heating record names only hp1, so a later
  // reply that also names hp2 stands for a device added to the configuration.
  EmsCleanupTest()
      : fx({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 0.0}}},
            {DeviceKind::HeatPump, "hp1", {}, {"smartgridheatpump"}},
            {DeviceKind::HeatingRod, "rod", {}}}) {
    fx.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseHeatingRod", "HemsUseCaseDynamicEPricing"});
    fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    fx.set_reply("get_heating_configs", Json::parse(R"({"heatingConfigurations": [{"heatPumpThingId": "hp1"}]})"));
  }
  // Order matters: the EMS must exist before things are registered, and the controllers are added
  // by looking up registered devices. hp1 goes in before rod, the order in which their cleanups
  // are expected. No cycle runs here; each test decides on that.
  EMS& start() {
    EMS& ems = fx.build();
    fx.register_things();
    ems.add_controller(fx.device<BaseDevice>("hp1"), fx.subsystems.hp_controller_class(*fx.device<BaseDevice>("hp1")));
    ems.add_controller(fx.device<BaseDevice>("rod"), fx.subsystems.heating_rod);
    return ems;
  }
  // Keeps the order of the events and goes by their ending, so a "let_go" is not among them; the
  // test on the lost connection collects those itself.
  std::vector<std::string> cleanups() const {
    std::vector<std::string> events;
    for (const auto& event : fx.parts.events) {
      if (event.ends_with("cleanup")) events.push_back(event);
    }
    return events;
  }
  // nymea calls that change something.
  std::vector<std::string> writes() {
    std::vector<std::string> names;
    for (const auto& name : fx.nymea().call_names()) {
      if (name == "execute_action" || name.starts_with("set_")) names.push_back(name);
    }
    return names;
  }

  EmsFixture fx;
  LogCapture log{"solvane.ems"};
};

// Controllers that never ran never took control: they give nothing back.
TEST_F(EmsCleanupTest, BeforeTheFirstCycleNoControllerIsCleanedUpAndNothingIsWritten) {
  EMS& ems = start();
  // Building and registering have talked to nymea already; without this the check for writes would
  // see those calls too.
  fx.nymea().clear_calls();
  ems.cleanup();
  EXPECT_THAT(cleanups(), IsEmpty());
  EXPECT_THAT(writes(), IsEmpty());
  // Even with no receiver left the wait takes one short round of 0.1 s.
  EXPECT_EQ(fx.clock.slept(), 0.1);
  EXPECT_EQ(signals::all_signals_receiver_count(), 0u);
}

// The first cleanup gives up the controllers and the state handler, so the second finds only the
// prio part to call. The runner can therefore clean up an EMS that has already done so itself.
TEST_F(EmsCleanupTest, ASecondCleanupSendsAndWritesNothing) {
  EMS& ems = start();
  fx.run_cycles(1);
  // Makes sure that the handler was there after the cycle, so the null pointer below is the work
  // of the cleanup.
  ASSERT_NE(ems.solvane_state_handler, nullptr);
  ems.cleanup();
  EXPECT_EQ(ems.solvane_state_handler, nullptr);
  EXPECT_THAT(cleanups(), ElementsAre("prio.cleanup", "controller hp1.cleanup", "controller rod.cleanup"));
  fx.nymea().clear_calls();
  fx.parts.events.clear();
  // Only the time of the second cleanup is of interest, so the earlier sleep is subtracted; the
  // difference of two doubles is then compared with a tolerance.
  const double slept = fx.clock.slept();
  ems.cleanup();
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_THAT(cleanups(), ElementsAre("prio.cleanup"));
  EXPECT_NEAR(fx.clock.slept() - slept, 0.1, 1e-9);
}

TEST_F(EmsCleanupTest, AFailingControllerCleanupIsLoggedAndTheOthersGoOn) {
  EMS& ems = start();
  fx.run_cycles(1);
  // The hook throws out of the controller's own cleanup. The event is recorded before that, which
  // is why hp1 still shows up in the list, followed by rod.
  fx.parts.on_event = [](const std::string& event) {
    if (event == "controller hp1.cleanup") throw ValueError("stuck relay");
  };
  ems.cleanup();
  EXPECT_THAT(cleanups(), ElementsAre("prio.cleanup", "controller hp1.cleanup", "controller rod.cleanup"));
  EXPECT_THAT(log.lines(), Contains("ERROR - solvane.ems While cleanup controller \"FakeController\", stuck relay\n"
                                    "solvane::ValueError: stuck relay"));
}

// Once the connection is lost nothing can be written: each controller lets go
// without its cleanup's writes, what it forced stays noted for the next
// connection, and the loss is one line without a traceback, whether the poll
// found it or a controller's cleanup did (a stop while nymea goes).
TEST_F(EmsCleanupTest, AfterALostConnectionTheControllersLetGoAndTheNotesStay) {
  for (const bool in_cleanup : {false, true}) {
    SCOPED_TRACE(in_cleanup ? "lost in a cleanup" : "lost in the poll");
    // The EMS of the previous round goes and its hook is taken away before a new one is built, so
    // both ways of losing the connection start alike.
    fx.destroy();
    fx.parts.on_event = nullptr;
    EMS& ems = start();
    fx.run_cycles(1);
    // Stands for something the rod's controller has forced. Nothing can be written to undo it
    // here, so the note must outlive the cleanup.
    const ReleaseNote forced{"rod", "activateControlConsumer", {{"activateControlConsumer", "acc-id", false}}};
    ems.release_ledger->note(forced);
    log.clear();
    if (in_cleanup) {
      fx.parts.on_event = [](const std::string& event) {
        if (event == "controller hp1.cleanup") throw NymeaConnectionLost("closed");
      };
    } else {
      // Set only after a good first cycle: the poll runs into the loss and marks the connection as
      // lost before cleanup is called.
      fx.nymea().fail_always("", NymeaConnectionLost("closed"));
      EXPECT_TRUE(fx.run_cycles(3));
      EXPECT_TRUE(ems.connection_lost);
    }
    fx.parts.events.clear();
    fx.nymea().clear_calls();
    ems.cleanup();
    std::vector<std::string> events;
    for (const auto& event : fx.parts.events) {
      if (event.ends_with("cleanup") || event.ends_with("let_go")) events.push_back(event);
    }
    std::vector<std::string> expected = {"prio.cleanup", "controller hp1.let_go", "controller rod.let_go"};
    // If hp1's own cleanup finds the loss, it is tried first and let go afterwards: prio.cleanup,
    // hp1.cleanup, hp1.let_go, rod.let_go. The rod is no longer tried, as the loss is known by
    // then.
    if (in_cleanup) expected.insert(expected.begin() + 1, "controller hp1.cleanup");
    EXPECT_EQ(events, expected);
    EXPECT_THAT(fx.nymea().calls(), IsEmpty());
    // A second ledger is opened on the same state directory, so the note is read back from what
    // was stored and not from the memory of the first one.
    EXPECT_EQ(ReleaseLedger(ems.release_ledger->state_dir(), ems.release_ledger->nymea(), fx.clock).notes(),
              std::vector<ReleaseNote>{forced});
    std::vector<std::string> said;
    for (const auto& line : log.lines()) {
      if (line.starts_with("ERROR") || line.starts_with("WARNING")) said.push_back(line);
    }
    // An exact list: one error and no warning. A traceback would make the line longer and a report
    // per controller would add lines, so both would fail here.
    EXPECT_THAT(said, ElementsAre("ERROR - solvane.ems closed: Trying to reconnect to nymea..."));
    EXPECT_EQ(testing::lines_containing(log, "the connection to nymea is lost; they are released over the next one"),
              1);
  }
}

// A round that still finds a receiver takes 1.1 s. Eleven of them make 12.1 s, and then the wait
// gives up by throwing SystemExit with status 1.
TEST_F(EmsCleanupTest, AReceiverThatStaysEndsTheProcessAfterElevenCounts) {
  EMS& ems = start();
  RecordingReceiver stays;
  stays.connect(signals::slot_changed());
  const double wait_start = fx.clock.monotonic();
  try {
    ems.cleanup();
    // Reached only if cleanup returns although the receiver is still connected.
    FAIL() << "no exit";
  } catch (const SystemExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_NEAR(fx.clock.monotonic() - wait_start, 12.1, 1e-9);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Waiting for signals to be removed..."), 11);
  EXPECT_EQ(log.count("DEBUG - solvane.ems Currently 1 signals registered: {slot_changed: 1}"), 11);
  EXPECT_EQ(log.lines().back(), "ERROR ESOLVANE0005 solvane.ems Timeout while waiting for signals to be removed.");
}

// Three rounds with a receiver take 3 x 1.1 s and the fourth, which finds none, takes 0.1 s: 3.4 s
// together.
TEST_F(EmsCleanupTest, AReceiverGoneDuringTheThirdRoundEndsTheWaitAtTheFourthCount) {
  EMS& ems = start();
  // Held by a pointer so that it can be destroyed, and with it disconnected, while cleanup is
  // still waiting.
  auto stays = std::make_unique<RecordingReceiver>();
  stays->connect(signals::slot_changed());
  int counts = 0;
  // The counter moves only for messages that begin with "Currently", as the second half of the
  // condition is not evaluated otherwise. The third of them still reports the receiver, which goes
  // right after.
  auto watcher = std::make_shared<CallbackHandler>([&](const std::string& message) {
    if (message.starts_with("Currently") && ++counts == 3) stays.reset();
  });
  logging::get_logger("solvane.ems").add_handler(watcher);
  const double wait_start = fx.clock.monotonic();
  ems.cleanup();
  // The callback refers to local variables of this test, so the handler must be off the shared
  // logger before they go out of scope.
  logging::get_logger("solvane.ems").remove_handler(watcher);
  EXPECT_EQ(counts, 4);
  EXPECT_NEAR(fx.clock.monotonic() - wait_start, 3.4, 1e-9);
}

// The EMS cleans up by itself when hp2 appears, and the runner's cleanup comes on top. The second
// must not write to nymea or announce the change again.
TEST_F(EmsCleanupTest, AConfiguredDeviceAddedWhileRunningCleansUpOnceAndRestarts) {
  EMS& ems = start();
  fx.run_cycles(1);
  fx.set_reply("get_heating_configs", Json::parse(R"({"heatingConfigurations": [{"heatPumpThingId": "hp1"},
                                                                             {"heatPumpThingId": "hp2"}]})"));
  EXPECT_TRUE(fx.run_cycles(3));
  EXPECT_EQ(log.count("INFO - solvane.ems Devices added or removed. Triggering rescheduling."), 1);
  EXPECT_THAT(log.lines(), Contains(StartsWith("ERROR - solvane.ems Device added or removed. Solvane will shut down and "
                                               "restart to reinitialize EMS.: Trying to reconnect to nymea...")));
  EXPECT_THAT(cleanups(), ElementsAre("prio.cleanup", "controller hp1.cleanup", "controller rod.cleanup"));
  // The runner's cleanup of the same EMS goes through and sends nothing.
  fx.nymea().clear_calls();
  ems.cleanup();
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_EQ(log.count("INFO - solvane.ems Devices added or removed. Triggering rescheduling."), 1);
}

// The new record is in place before the first cycle, so the set-up itself ends in the restart. The
// error then ends in "Error in the main loop", where a running EMS says that it tries to
// reconnect.
TEST_F(EmsCleanupTest, ADeviceAddedDuringTheSetUpRestartsTheEms) {
  EMS& ems = start();
  fx.set_reply("get_heating_configs", Json::parse(R"({"heatingConfigurations": [{"heatPumpThingId": "hp1"},
                                                                             {"heatPumpThingId": "hp2"}]})"));
  EXPECT_TRUE(fx.run_cycles(3));
  EXPECT_THAT(log.lines(), Contains(StartsWith("ERROR - solvane.ems Device added or removed. Solvane will shut down and "
                                               "restart to reinitialize EMS.: Error in the main loop. Restarting...")));
  // 0.1 s for the one empty round of the signal wait and 1 s more before the restart.
  EXPECT_EQ(fx.clock.slept(), 0.1 + 1);
  EXPECT_FALSE(ems.initialized);
}

TEST_F(EmsCleanupTest, TheEmsLeavesNoReceiverBehind) {
  // Added before start(), which registers whatever the fixture lists; later it would not be picked
  // up there.
  fx.things.push_back({DeviceKind::ChargePoint, "cp", {}});
  {
    start();  // registers the charge point too
    fx.run_cycles(1);
    // Shows that there were receivers while the EMS lived; without it, the zeros at the end would
    // prove nothing.
    EXPECT_GT(signal("charging_changed").receiver_count(), 0u);
    fx.destroy();
  }
  EXPECT_EQ(signals::all_signals_receiver_count(), 0u);
  EXPECT_EQ(signal("charging_changed").receiver_count(), 0u);
  EXPECT_EQ(signal("pluggedIn_changed").receiver_count(), 0u);
}

}  // namespace
}  // namespace solvane
