// What a stop gives back: a write nymea took is what the device holds until
// a reading shows otherwise, so a stop right after it gives it back.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/release_ledger.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/subsystems.hpp"
#include "support/house.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using testing::Action;
using testing::House;
using testing::Thing;
using Json = nlohmann::ordered_json;

// A battery broken from the start (its level reads null), left out under a
// consumption limit, which no reading ever shows a write to: the cap of the
// first cycle under a standing limit, and the cap of a limit that starts while
// the daemon runs. The note is in the house memory with the write (a crash
// leaves it for the next start), and a stop right after gives it back.
TEST(StopGiveBack, ACapNoReadingShowsYetIsGivenBackByAStop) {
  for (const bool standing : {true, false}) {
    SCOPED_TRACE(standing ? "standing at the start" : "starting while running");
    House h({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 3000.0}}}, testing::battery_thing({"controllablebattery"})});
    h.fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    h.set_battery_config({{"batteryThingId", "bat"}});
    h.use_cases({"HemsUseCaseBattery"});
    EMS& ems = h.build_unpolled();
    h.set("bat", "batteryLevel", nullptr);
    h.fx.nymea().set_apply_actions(false);
    h.add("bat", default_subsystems().battery);
    Battery& battery = h.device<Battery>("bat");
    if (!standing) h.run_cycles(3);
    battery.lpc_battery_power_limit = 1000.0;
    h.actions();
    h.run_cycles(1);
    ASSERT_THAT(h.actions(), ElementsAre(Action{"bat", "powerLimitConsumer", 1000.0}, Action{"bat", "activateLpc", true}));
    ASSERT_NE(ems.release_ledger->find("bat", "activateLpc"), nullptr);

    ems.cleanup();
    EXPECT_THAT(h.actions(), ElementsAre(Action{"bat", "powerLimitConsumer", 5000.0}, Action{"bat", "activateLpc", false}));
    EXPECT_EQ(ems.release_ledger->find("bat", "activateLpc"), nullptr);
  }
}

}  // namespace
}  // namespace solvane
