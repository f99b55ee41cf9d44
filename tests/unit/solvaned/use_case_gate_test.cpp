// The use-case gate: which combinations open it, and the wait for one.
#include "solvaned/use_case_gate.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/log_capture.hpp"

namespace solvane::daemon {
namespace {

using testing::FakeClock;
using testing::FakeNymeaClient;
using Json = NymeaClient::Json;
using testing::LogCapture;

// PV opens the gate alone. Dynamic pricing needs heating, battery or charging beside it, and those
// three without pricing leave it closed. Order does not matter, and unknown names neither open nor
// block it.
TEST(DaemonUseCaseGate, OpensOnAMinimalCombinationOnly) {
  const struct {
    std::vector<std::string> use_cases;
    bool open;
  } cases[] = {
      {{"HemsUseCasePv"}, true},
      {{"HemsUseCaseDynamicEPricing", "HemsUseCaseHeating"}, true},
      {{"HemsUseCaseBattery", "HemsUseCaseDynamicEPricing"}, true},
      {{"HemsUseCaseDynamicEPricing", "HemsUseCaseCharging", "HemsUseCaseSwitch"}, true},
      {{"HemsUseCaseNothing", "HemsUseCasePv"}, true},
      {{}, false},
      {{"HemsUseCaseDynamicEPricing"}, false},
      {{"HemsUseCaseHeating", "HemsUseCaseBattery", "HemsUseCaseCharging"}, false},
      {{"HemsUseCaseHeatingRod", "HemsUseCaseSwitch", "HemsUseCaseAvoidZeroCompensation",
        "HemsUseCaseBlackoutProtection"},
       false},
      {{"hemsusecasepv", "HemsUseCasePv "}, false},  // whole texts, case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(gate_open(c.use_cases), c.open) << ::testing::PrintToString(c.use_cases);
}

// A nymea holding the one EMS configuration every energy plugin has.
struct GateNymea : FakeNymeaClient {
  GateNymea() { set_reply("get_ems_config", Json{{"emsConfigurations", Json::array({Json::object()})}}); }
};

TEST(DaemonUseCaseGate, OpenGateReturnsAtOnceWithoutReading) {
  GateNymea nymea;
  FakeClock clock;
  nymea.set_use_cases({"HemsUseCasePv"});
  TarvellEnergyConfigHandler config(nymea, clock);
  // Constructing the handler already fetched the use cases, so the recorded calls are dropped here
  // to count only what the wait itself does.
  nymea.clear_calls();
  LogCapture log;
  wait_for_use_cases(config, clock);
  EXPECT_TRUE(nymea.calls().empty());
  EXPECT_EQ(clock.slept(), 0);
  EXPECT_TRUE(log.lines().empty());
}

TEST(DaemonUseCaseGate, ClosedGateRereadsEveryHalfSecondUntilItOpens) {
  GateNymea nymea;
  FakeClock clock;
  nymea.set_use_cases({"HemsUseCaseHeating"});
  TarvellEnergyConfigHandler config(nymea, clock);
  int reads = 0;
  // Installed after the handler is built, so its initial read is not counted. The hook runs before
  // the reply is formed: the list changed during the third read is the one that read returns.
  nymea.on_call([&](const testing::NymeaCall& call) {
    if (call.method == "get_hems_use_cases" && ++reads == 3) {
      nymea.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"});
    }
  });
  LogCapture log;
  wait_for_use_cases(config, clock);
  EXPECT_EQ(reads, 3);
  // Each pass sleeps 0.5 s and then reads, so three reads take 3 x 0.5 = 1.5 s.
  EXPECT_DOUBLE_EQ(clock.slept(), 1.5);
  EXPECT_EQ(log.count("DEBUG - solvane Waiting for available Use cases..."), 3);
}

// Said once at the default level however many passes the wait lasts, and
// once when it ends; an open gate says nothing.
TEST(DaemonUseCaseGate, AWaitIsSaidOnceAndWhenItEnds) {
  GateNymea nymea;
  FakeClock clock;
  nymea.set_use_cases({"HemsUseCaseHeating"});
  TarvellEnergyConfigHandler config(nymea, clock);
  // Carries the state of the wait from one call to the next. It must outlive the calls, since the
  // warning and the start time have to survive a pass that throws.
  UseCaseWait said;
  LogCapture log;
  // Armed only after the handler exists, otherwise the constructor's own read would use up the
  // failure.
  nymea.fail_next("get_hems_use_cases", NymeaError("gone"));
  EXPECT_THROW(wait_for_use_cases(config, clock, said), NymeaError);  // a pass that ends in the wait
  int reads = 0;
  nymea.on_call([&](const testing::NymeaCall& call) {
    if (call.method == "get_hems_use_cases" && ++reads == 3) {
      nymea.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseDynamicEPricing"});
    }
  });
  wait_for_use_cases(config, clock, said);  // the next pass
  // The gate is open by now, so this call must not repeat the closing message.
  wait_for_use_cases(config, clock, said);
  std::vector<std::string> said_lines;
  for (const auto& line : log.lines()) {
    // Searching from the end with position 0 matches only at the start of the line, so this drops
    // the per-pass DEBUG lines and keeps the rest.
    if (line.rfind("DEBUG", 0) != 0) said_lines.push_back(line);
  }
  // The 2 s span both waiting calls: one 0.5 s sleep before the failed read, then three more
  // before the gate opens.
  EXPECT_THAT(said_lines,
              ::testing::ElementsAre(
                  "WARNING - solvane No use case that solvaned steers is enabled (['HemsUseCaseHeating']): waiting "
                  "until PV, or dynamic pricing with heating, battery or charging, is enabled in the energy plugin.",
                  "WARNING - solvane The wait for use cases ended after 2 s: ['HemsUseCaseHeating', "
                  "'HemsUseCaseDynamicEPricing']."));
}

TEST(DaemonUseCaseGate, ReadErrorsLeaveTheWait) {
  GateNymea nymea;
  FakeClock clock;
  TarvellEnergyConfigHandler config(nymea, clock);
  // No use cases were set, so the gate is closed and the wait has to read. The error must reach
  // the caller instead of being retried inside the loop.
  nymea.fail_next("get_hems_use_cases", NymeaError("gone"));
  EXPECT_THROW(wait_for_use_cases(config, clock), NymeaError);
}

}  // namespace
}  // namespace solvane::daemon
