// The priority-list merge, the active list, the default order and the
// PV-surplus settings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/power_flow_manager/prio_power_flow_manager.hpp"
#include "support/log_capture.hpp"
#include "support/house.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::House;
using testing::manager_house;
using testing::prio_entry;
using testing::prio_log_line;
using testing::RecordingReceiver;

// "A", "L1*" for a locked entry.
std::vector<std::string> merge_shown(const Priolist& list) {
  std::vector<std::string> shown;
  for (const auto& e : list) shown.push_back(e->thingId + (e->locked ? "*" : ""));
  return shown;
}

// Reverses merge_shown: a trailing '*' turns into the locked flag and is cut from the id, so "L1*"
// becomes thingId "L1" with locked true, and merge_shown gives "L1*" back.
Priolist merge_list(std::initializer_list<const char*> shown) {
  Priolist list;
  for (std::string id : shown) {
    // The empty check has to come first, since back() on an empty string is undefined.
    const bool locked = !id.empty() && id.back() == '*';
    if (locked) id.pop_back();
    list.push_back(prio_entry(id, locked));
  }
  return list;
}

std::string merge_debug(const std::string& message) { return prio_log_line("DEBUG -", message); }

struct MergeCase {
  const char* name;
  // With nullopt no earlier pair is sent, so the pair under test is the first one the manager
  // sees.
  std::optional<Priolist> before;  // _priolist before the pair
  Priolist default_list;
  Priolist custom_list;
  std::vector<std::string> expected;
  // True asks for exactly one pv_surplus_priolist_updated from the pair under test, false for
  // none.
  bool announced;
  // Left at nullopt, the log is not checked at all; an empty vector is stricter and demands that
  // nothing was logged.
  std::optional<std::vector<std::string>> lines = std::nullopt;
};

// The expected lists follow from starting with the custom order, dropping what the default lacks
// and adding what it has in addition. A new unlocked entry goes to the end, a new locked one to
// the front. With custom {A} and default {L1*, L2*, A}, L1 is put first and then L2 before it,
// which gives L2*, L1*, A. A locked entry that the custom list already places is not moved. A
// changed locked flag counts as a change and is announced, while an equal result stays silent.
TEST(PrioPriolists, MergeTakesMembersFromTheDefaultAndOrderFromTheCustomList) {
  const MergeCase cases[] = {
      {"first pair: the custom order", std::nullopt, merge_list({"A", "B"}), merge_list({"B", "A"}), {"B", "A"}, true,
       std::vector<std::string>{merge_debug("Priolist changed. New priolist: [PriolistEntry(thingId='B', "
                                            "locked=False), PriolistEntry(thingId='A', locked=False)]")}},
      {"first pair without a custom list: the default as it is", std::nullopt, merge_list({"A", "L1*"}), {},
       {"A", "L1*"}, true},
      {"empty custom list on a held list: rebuilt from the default", merge_list({"C", "A"}),
       merge_list({"A", "B", "C*"}), {}, {"C*", "A", "B"}, true,
       std::vector<std::string>{
           merge_debug("Locked device in default priolist, adding to priolist: C in first place"),
           merge_debug("Added device to priolist: A"), merge_debug("Added device to priolist: B"),
           merge_debug("Added device to priolist: C"),
           merge_debug("Priolist changed. New priolist: [PriolistEntry(thingId='C', locked=True), "
                       "PriolistEntry(thingId='A', locked=False), PriolistEntry(thingId='B', locked=False)]")}},
      {"removed and added", merge_list({"A", "X"}), merge_list({"A", "B"}), merge_list({"A", "X"}), {"A", "B"}, true,
       std::vector<std::string>{merge_debug("Removed device from priolist: X"),
                                merge_debug("Added device to priolist: B"),
                                merge_debug("Priolist changed. New priolist: [PriolistEntry(thingId='A', "
                                            "locked=False), PriolistEntry(thingId='B', locked=False)]")}},
      {"two locked new entries", std::nullopt, merge_list({"L1*", "L2*", "A"}), merge_list({"A"}),
       {"L2*", "L1*", "A"}, true},
      {"a locked entry already listed stays in place", std::nullopt, merge_list({"L1*", "A", "B"}),
       merge_list({"A", "L1*"}), {"A", "L1*", "B"}, true},
      {"nothing new", merge_list({"B", "A"}), merge_list({"A", "B"}), merge_list({"B", "A"}), {"B", "A"}, false,
       std::vector<std::string>{}},
      {"a locked flag alone", merge_list({"B", "A"}), merge_list({"A", "B"}), merge_list({"B", "A*"}), {"B", "A*"},
       true},
      {"repeated ids stay", std::nullopt, merge_list({"A", "B"}), merge_list({"A", "A", "B"}), {"A", "A", "B"}, true},
      {"both lists emptied", merge_list({"A"}), {}, {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House house(manager_house({}));
    // Sent as default and custom list alike, the earlier pair leaves nothing to add or remove, so
    // it is held as written. It goes out before the receiver and the log capture exist, which
    // keeps its own announcement and log lines out of the checks.
    if (c.before) send_priolists(house, *c.before, *c.before);
    auto& m = house.manager();
    RecordingReceiver announced;
    announced.connect(signals::pv_surplus_priolist_updated(), /*replay_last=*/false);
    LogCapture log(testing::kPrioLogger);
    const Priolist default_copy = c.default_list;
    const Priolist custom_copy = c.custom_list;

    send_priolists(house, c.default_list, c.custom_list);
    EXPECT_EQ(merge_shown(m._priolist), c.expected);
    // An ASSERT, because data_at and sender_at below read announcement 0, which exists only if the
    // count is right. A failure ends the whole test, not just this case.
    ASSERT_EQ(announced.count(), c.announced ? 1u : 0u);
    if (c.announced) {
      EXPECT_EQ(merge_shown(announced.data_at<Priolist>(0)), c.expected);
      EXPECT_EQ(announced.sender_at<PrioPowerFlowManager*>(0), &m);
    }
    if (c.lines) {
      EXPECT_EQ(log.lines(), *c.lines);
    }
    // The lists received are left as they were.
    EXPECT_EQ(merge_shown(c.default_list), merge_shown(default_copy));
    EXPECT_EQ(merge_shown(c.custom_list), merge_shown(custom_copy));
  }
}

// A newline or escape character in an id must come out as the visible text \n or \x1b, so that one
// message stays one log line. The braces in "{b-1}" must come through unchanged, although braces
// mark placeholders in format strings.
TEST(PrioPriolists, ControlCharactersInIdsAreEscapedInLogLines) {
  House house(manager_house({}));
  send_priolists(house, merge_list({"A"}), merge_list({"A"}));
  house.manager();
  LogCapture log(testing::kPrioLogger);
  // "x..." stands only in the custom list and "{b-1}" only in the default, so a single pair brings
  // about both the removal message and the addition message.
  send_priolists(house, merge_list({"A", "{b-1}"}), merge_list({"A", "x\nERROR forged\x1b[0m"}));
  EXPECT_THAT(log.lines(), ::testing::IsSupersetOf({merge_debug("Removed device from priolist: x\\nERROR forged\\x1b[0m"),
                                                     merge_debug("Added device to priolist: {b-1}")}));
}

// Of A, B, C, D, C only C passes each condition: B has a controller, but it does not take part.
// The order is kept and a repeated id is not collapsed, hence C twice.
TEST(PrioPriolists, ActiveListKeepsListedIdsWhoseControllerTakesPart) {
  House house(manager_house({{DeviceKind::HeatPump, "B"}, {DeviceKind::Switch, "C"}, {DeviceKind::HeatingRod, "D"}}));
  house.fake("B").takes_part = false;
  house.fake("C");
  send_priolists(house, {"A", "B", "C", "D", "C"});  // A unknown, D without a controller
  house.poll();
  auto& m = house.manager();
  m.update_active_priolist();
  EXPECT_THAT(m._active_priolist, ElementsAre("C", "C"));
}

// The kinds rank as charge point, switch, heat pump, battery, heating rod. Devices of one kind
// keep the order in which the house lists them, so P1 stays before P2. The default list leaves the
// energy meter out.
TEST(PrioPriolists, DefaultListIsOrderedByKind) {
  House house(manager_house({{DeviceKind::HeatingRod, "H"},
                             {DeviceKind::Battery, "B"},
                             {DeviceKind::HeatPump, "P1"},
                             {DeviceKind::EnergyMeter, "ntp"},
                             {DeviceKind::ChargePoint, "C"},
                             {DeviceKind::Switch, "S"},
                             {DeviceKind::HeatPump, "P2"}}));
  auto& m = house.manager();
  EXPECT_THAT(m.get_default_priolist(), ElementsAre("C", "S", "P1", "P2", "B", "H"));

  const auto& registry = *house.fx.ems().device_manager;
  std::vector<std::string> sorted;
  // The sort itself drops nothing: the energy meter, absent from the default list, is still here
  // and comes last.
  for (const auto& device : PrioPowerFlowManager::sort_device_list_by_prio(registry.devices())) {
    sorted.push_back(device->nymea_thing_id);
  }
  EXPECT_THAT(sorted, ElementsAre("C", "S", "P1", "P2", "B", "H", "ntp"));
}

// Whether the controller starts afresh: after a primed integral, a call
// without time passing gives the proportional part alone only after a reset.
bool pid_was_reset(Pid& pid) {
  // The comparison is exact, so any integral left over shows. With Kp 0.001 and set-point 0 the
  // input -100 gives a proportional part of 0.1, whereas a primed controller with Ki 1 would add
  // about 100 to it.
  const double output = *pid(-100.0);
  return output == pid.Kp * (pid.setpoint + 100.0);
}

// The integral needs an error that lasts for some time: -100 against set-point 0 for one second at
// Ki 1 builds up about 100. Without the clock step between the calls there would be nothing for a
// reset to clear.
void prime_pid(Pid& pid, testing::FakeClock& clock) {
  pid(-100.0);
  clock.advance(1);
  pid(-100.0);
}

struct SettingsCase {
  const char* name;
  std::function<void(DevConfigPvSurplus&)> change;
  bool reset;
  double alpha;
  // Whether the entry put into surplus_mean survives; a new smoothing factor discards the means
  // gathered with the old one.
  bool means_kept;
  double dead_time;
  std::vector<std::string> lines;
};

// A changed set-point or gain restarts both controllers, a changed dead time only replaces the old
// value, and a changed filter time constant gives a new alpha and drops the means. A time constant
// of zero or less is refused with a warning, and alpha and the means stay.
TEST(PrioPriolists, SettingsChangeOnlyWhatDiffers) {
  // In force before each case: Ki 1, the rest the record's defaults.
  DevConfigPvSurplus base;
  base.pidKi = 1.0;
  // The divisor is a third of filterTimeConstant: 600 gives 200 and an alpha of about 0.0025, 300
  // gives 100 and about 0.005.
  const double alpha600 = 1 - std::exp(-0.5 / 200.0);
  const double alpha300 = 1 - std::exp(-0.5 / 100.0);
  const std::string kept = pyfmt::py_repr(alpha600);
  const SettingsCase cases[] = {
      {"the same record", [](DevConfigPvSurplus&) {}, false, alpha600, true, 60, {}},
      {"set-point alone", [](DevConfigPvSurplus& s) { s.pidSetpoint = 100; }, true, alpha600, true, 60, {}},
      {"dead time alone", [](DevConfigPvSurplus& s) { s.postSwitchTimeout = 120; }, false, alpha600, true, 120,
       {prio_log_line("DEBUG -", "Updated switching dead time to 120 seconds")}},
      {"filter time constant", [](DevConfigPvSurplus& s) { s.filterTimeConstant = 300; }, false, alpha300, false, 60,
       {prio_log_line("DEBUG -", "Updated new alpha " + pyfmt::py_repr(alpha300) + " for EWMA: " + kept +
                                     ", filterTimeConstant: 300")}},
      {"filter time constant 0 with a gain",
       [](DevConfigPvSurplus& s) {
         // Paired with a valid gain to show that refusing the time constant does not hold back the
         // rest of the record: Kp still changes and the controllers still restart.
         s.filterTimeConstant = 0;
         s.pidKp = 0.002;
       },
       true, alpha600, true, 60,
       {prio_log_line("WARNING -",
                      "filterTimeConstant must be greater than 0, got 0; keeping the smoothing factor " + kept)}},
      {"negative filter time constant with a dead time",
       [](DevConfigPvSurplus& s) {
         s.filterTimeConstant = -5;
         s.postSwitchTimeout = 30;
       },
       false, alpha600, true, 30,
       {prio_log_line("WARNING -",
                      "filterTimeConstant must be greater than 0, got -5; keeping the smoothing factor " + kept),
        prio_log_line("DEBUG -", "Updated switching dead time to 30 seconds")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House house(manager_house({}));
    // The base record has to be in force before the priming, because its Ki of 1 is what lets an
    // integral build up.
    send_pv_surplus_settings(house, base);
    auto& m = house.manager();
    prime_pid(m.pid_surplus, house.fx.clock);
    prime_pid(m.pid_surplus_net_only, house.fx.clock);
    // Set only after the base record, whose new alpha would have emptied the map. The log capture
    // follows last, so that the messages about the base record are not in it.
    m.surplus_mean = {{"hp", 42.0}};
    LogCapture log(testing::kPrioLogger);

    DevConfigPvSurplus changed = base;
    c.change(changed);
    send_pv_surplus_settings(house, changed);
    for (Pid* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
      EXPECT_EQ(pid->Kp, changed.pidKp);
      EXPECT_EQ(pid->setpoint, changed.pidSetpoint);
      // The clock has not moved since the priming, as pid_was_reset requires. The call itself
      // feeds the controller, so each one is asked only once.
      EXPECT_EQ(pid_was_reset(*pid), c.reset);
      EXPECT_EQ(pid->output_limits(), std::make_pair(std::optional(-1000.0), std::optional(1000.0)));
    }
    EXPECT_EQ(m.alpha, c.alpha);
    EXPECT_EQ(m.surplus_mean.contains("hp"), c.means_kept);
    EXPECT_EQ(m._switching_dead_time, c.dead_time);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Sending an untouched record still has an effect, since its values differ from those the manager
// is constructed with: alpha moves from 0.005 to about 0.0025.
TEST(PrioPriolists, RecordDefaultsReplaceTheConstructorValues) {
  House house(manager_house({}));
  auto& m = house.manager();
  // Put in so that the emptied map at the end proves the means were dropped, not merely never
  // filled.
  m.surplus_mean = {{NET_ID, 42.0}};
  LogCapture log(testing::kPrioLogger);
  send_pv_surplus_settings(house, DevConfigPvSurplus{});
  for (Pid* pid : {&m.pid_surplus, &m.pid_surplus_net_only}) {
    EXPECT_EQ(pid->Kp, 0.001);
    EXPECT_EQ(pid->Ki, 0.0);
    EXPECT_EQ(pid->Kd, 0.0);
    EXPECT_EQ(pid->setpoint, 0.0);
  }
  // 1 - exp(-0.5 / 200) = 0.0024969, from the default time constant of 600.
  EXPECT_NEAR(m.alpha, 0.0024969, 1e-7);
  EXPECT_THAT(m.surplus_mean, IsEmpty());
  // 60 s equals the constructor's minute: no message for it.
  EXPECT_THAT(log.lines(), ElementsAre(prio_log_line("DEBUG -", "Updated new alpha " + pyfmt::py_repr(m.alpha) +
                                                                    " for EWMA: 0.005, filterTimeConstant: 600")));
}

}  // namespace
}  // namespace solvane
