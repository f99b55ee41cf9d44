// The charging figures taken from the charging configuration, the car and
// the charge point; the needed energy in the charge point's schedule; the
// charging session written to nymea.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/foundation/schedule.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using testing::charging_house;
using testing::charging_start;
using testing::cp_fake;
using testing::House;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;

// Negative because 0 is a genuine result, for a car at its target or with optimisation switched
// off, and could not be told from a figure that was never written.
constexpr double kUnset = -1;  // a figure the evaluation has not written

class ChargingEvalTest : public ::testing::Test {
 protected:
  ChargingEvalTest() {
    // The variable has to be set before the reload that picks it up. It is set for the whole
    // process, and no teardown here puts the old value back.
    setenv("TZ", "Europe/Berlin", 1);
    reload_timezone();
  }
  // Marks every figure, so that a test sees which ones an evaluation wrote.
  static void mark_figures(EMS& ems) {
    // Dereferences the configuration, so the EMS must already hold one: call this after
    // charging_start or charging_build, and right before the evaluation under test, since an
    // earlier cycle may have written figures of its own.
    auto& config = *ems.tarvell_config;
    config.charging_energy_needed = kUnset;
    config.cp_min_power = kUnset;
    config.cp_max_power = kUnset;
    config.cp_phase_count = static_cast<int>(kUnset);
  }
  // Looks for part of a line, for messages whose full wording is not pinned down;
  // LogCapture::count is used where the whole line, with its level and code, matters.
  static bool has_line_with(const LogCapture& lines, const std::string& text) {
    for (const auto& line : lines.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Built anew for each test. The table-driven tests use a local house per case instead, so that
  // devices, configuration and schedule of one case do not carry over into the next.
  House house{charging_house()};
};

// The energy is the gap between target and present level, as a share of the capacity, divided by
// the 90 % efficiency. From 30 % to 80 % the expected 33.33 kWh corresponds to a 60 kWh car: 0.5 *
// 60 / 0.9. The scheduled, PV-excess and no-optimisation modes ask for a flat 1 kWh, and a car at
// or above its target, or optimisation switched off, gives 0.
TEST_F(ChargingEvalTest, TheEnergyNeededFollowsTheLevelsTheSwitchAndTheMode) {
  struct Case {
    const char* name;
    Json changes;
    int car_level;
    double needed;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"PV-optimised, four digits",
       {{"optimizationMode", 1000}},
       30,
       33.333333333333336,
       {"DEBUG - solvane.ems Charging mode: EvChargingMode.PV_OPTIMIZED",
        "INFO - solvane.ems Energy needed for EV charging: 33.33 kWh"}},
      {"PV-optimised, one digit", {{"optimizationMode", 1}}, 30, 33.333333333333336, {}},
      {"PV-optimised, car at its target",
       {{"optimizationMode", 1000}},
       80,
       0,
       {"INFO - solvane.ems Energy needed for EV charging: 0.00 kWh"}},
      {"scheduled",
       {{"optimizationMode", 5}},
       30,
       1,
       {"DEBUG - solvane.ems Scheduled charging mode. Energy needed for charging will be set to 1 kWh."}},
      {"PV excess",
       {{"optimizationMode", 2000}},
       30,
       1,
       {"DEBUG - solvane.ems Charging mode: EvChargingMode.PV_EXCESS",
        "DEBUG - solvane.ems Simple PV excess or dynamic pricing mode. Energy needed for charging will be set to 1 "
        "kWh."}},
      {"no optimisation", {{"optimizationMode", 0}}, 30, 1, {}},
      {"car above its target",
       {{"optimizationMode", 1000}},
       90,
       0,
       {"WARNING WSOLVANE0019 solvane.ems Target charging level (80%) is smaller than current battery level (90%) of "
        "car."}},
      {"optimisation switched off",
       {{"optimizationEnabled", false}},
       30,
       0,
       {"INFO - solvane.ems EV optimization disabled. No energy will be needed for charging."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House local{charging_house()};
    EMS& ems = charging_start(local);
    // The level reaches the evaluation through the device's states, not straight from nymea, so
    // the devices must be updated before the figures are evaluated; the configuration likewise has
    // to be read again after its change.
    local.fx.nymea().set_state("car", "batteryLevel", c.car_level, 0, 100);
    ems.device_manager->update_devices();
    local.update_charging_config(c.changes);
    local.read_config();
    mark_figures(ems);
    // Captured only now, so that lines from starting the house do not add to the counts below.
    LogCapture lines("solvane.ems");
    ems._eval_charging_config();
    EXPECT_EQ(ems.tarvell_config->charging_energy_needed, c.needed);
    for (const auto& line : c.lines) EXPECT_EQ(lines.count(line), 1) << line;
    // Checked for every case, not just the one that lists it: the warning belongs to a level above
    // the target. At 80 % exactly the need is 0 as well, but without a warning.
    EXPECT_EQ(lines.count("WARNING WSOLVANE0019 solvane.ems Target charging level (80%) is smaller than current "
                          "battery level (90%) of car."),
              c.car_level > 80 ? 1 : 0);
  }
}

TEST_F(ChargingEvalTest, TheChargePointsPowerRangeAndPhasesAreTakenAndTheControllerRereadsItsMode) {
  EMS& ems = charging_start(house);
  mark_figures(ems);
  house.fx.parts.events.clear();
  LogCapture lines("solvane.ems");
  ems._eval_charging_config();
  // EXPECT_EQ compares doubles exactly, so the trailing digits are part of the expectation:
  // rearranging the arithmetic can change the last one and fail the test. The log lines below
  // round to two decimals.
  EXPECT_EQ(ems.tarvell_config->cp_min_power, 4.140000000000001);
  EXPECT_EQ(ems.tarvell_config->cp_max_power, 11.040000000000001);
  EXPECT_EQ(ems.tarvell_config->cp_phase_count, 3);
  EXPECT_EQ(house.fx.device<ChargePoint>("cp")->assigned_car, house.fx.device<Car>("car"));
  // The event comes from the controller, which has to look at its mode again as part of the
  // evaluation; the events were cleared above so that one from the start cannot satisfy this.
  EXPECT_THAT(house.fx.parts.events, Contains("cp.evaluate_opti_mode"));
  EXPECT_EQ(lines.count("DEBUG - solvane.ems Cp min power: 4.14 kW"), 1);
  EXPECT_EQ(lines.count("DEBUG - solvane.ems Cp max power: 11.04 kW"), 1);
  EXPECT_EQ(lines.count("DEBUG - solvane.ems Cp number of phases: 3"), 1);
}

// Each id is put to car_configured directly and then sent through a whole evaluation, so that the
// two cannot come to differ on what counts as no car.
TEST_F(ChargingEvalTest, WhatCountsAsNoCarIsTheRunnersCarTest) {
  struct Case {
    const char* name;
    Json car_thing_id;
    bool car;
  };
  const Case cases[] = {
      {"absent", nullptr, false},
      {"empty", "", false},
      {"blank", "  ", false},
      {"braces only", "{}", false},
      {"the zero id", "{00000000-0000-0000-0000-000000000000}", false},
      {"the car", "car", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null id cannot be read as a string, so it is passed on as nullopt, the form in which an
    // absent id reaches car_configured.
    EXPECT_EQ(car_configured(c.car_thing_id.is_null() ? std::nullopt
                                                      : std::optional<std::string>(c.car_thing_id.get<std::string>())),
              c.car);
    House local{charging_house()};
    EMS& ems = charging_start(local);
    local.update_charging_config({{"carThingId", c.car_thing_id}});
    local.read_config();
    // An id that means no car must not be taken for a new car and registered, so the number of
    // devices has to stay the same. The real car is registered already and adds none either.
    const auto devices = ems.device_manager->devices().size();
    LogCapture lines("solvane.ems");
    ems._eval_charging_config();
    EXPECT_EQ(ems.device_manager->devices().size(), devices);
    EXPECT_EQ(lines.count("INFO - solvane.ems No car defined. EV optimization disabled. No energy will be needed for "
                          "charging."),
              c.car ? 0 : 1);
    EXPECT_EQ(ems.tarvell_config->charging_energy_needed, c.car ? 33.333333333333336 : 0);
    // The charge point's figures are taken in any case.
    EXPECT_EQ(ems.tarvell_config->cp_phase_count, 3);
  }
}

TEST_F(ChargingEvalTest, ACarNotYetRegisteredIsRegisteredAndReadAtOnce) {
  EMS& ems = charging_start(house);
  // A second car of the first one's thing class.
  auto& nymea = house.fx.nymea();
  // Known to nymea but not to the EMS: the thing exists, yet no device stands for it until the
  // evaluation meets its id in the configuration.
  nymea.add_thing("car2", "class-car");
  nymea.set_state_values(
      "car2", testing::thing_values({DeviceKind::Car, "car2", {{"batteryLevel", 50, 0, 100}, {"capacity", 90}}}));
  house.update_charging_config({{"carThingId", "car2"}});
  house.read_config();
  LogCapture lines("solvane.ems");
  ems._eval_charging_config();
  const auto car = house.fx.device<Car>("car2");
  ASSERT_NE(car, nullptr);
  // The states must be there within the same call, since the energy is worked out from the car's
  // level and capacity right after the registration.
  EXPECT_TRUE(car->is_initialized());
  EXPECT_EQ(house.fx.device<ChargePoint>("cp")->assigned_car, car);
  // (80 - 50) % of 90 kWh at 90 % efficiency
  EXPECT_EQ(ems.tarvell_config->charging_energy_needed, 30.0);
  EXPECT_EQ(lines.count("INFO - solvane.ems Registering new car with thing ID car2."), 1);
}

// The cases show the order of the steps: the car is looked up and assigned to the charge point,
// then the energy is written, then the power range. An error stops the evaluation where it occurs.
// The three-digit mode fails between assignment and energy, so the car is assigned but no energy
// written; without a car the energy is already 0 when the charge point turns out to be missing or
// unread.
TEST_F(ChargingEvalTest, WhatTheFiguresCannotBeTakenFromIsNamedAndTheFiguresSoFarStay) {
  struct Case {
    const char* name;
    Json charging;                             // nymea's record from the start
    std::function<void(House&)> then;  // after the first cycle
    std::string error;                         // part of the error line
    bool car_assigned;
    bool energy_taken;
    bool power_range_taken;
  };
  const Case cases[] = {
      {"the car id names another kind",
       {{"carThingId", "bat"}},
       {},
       "car 'bat' is a Battery, not a car",
       false,
       false,
       false},
      {"a car but no charge point",
       {{"evChargerThingId", "cp-unknown"}},
       {},
       "no registered charge point",
       false,
       false,
       false},
      {"a mode of three digits", Json::object(),
       [](House& h) {
         // Changed only after the start, so that the house comes up with a valid mode and the
         // three digits are first met in the evaluation under test.
         h.update_charging_config({{"optimizationMode", 100}});
         h.read_config();
       },
       "optimizationMode 100 has 3 digits", true, false, false},
      {"no car and no charge point",
       {{"carThingId", ""}, {"evChargerThingId", "cp-unknown"}},
       {},
       "No registered charge point",
       false,
       true,
       false},
      {"a charge point without its states",
       {{"carThingId", ""}, {"evChargerThingId", "cp2"}},
       [](House& h) { h.fx.ems().add_device(std::make_shared<ChargePoint>("cp2")); },
       "charge point 'cp2' has no states yet",
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House local{charging_house()};
    local.update_charging_config(c.charging);
    EMS& ems = charging_start(local, {.cp_controller = false});
    if (c.then) c.then(local);
    // Undoes an assignment made during the start, so that a car found here afterwards was put
    // there by this evaluation.
    local.fx.device<ChargePoint>("cp")->assigned_car.reset();
    mark_figures(ems);
    LogCapture lines("solvane.ems");
    // These errors are logged as ERROR lines and do not leave the function, unlike the unknown
    // mode digit, which throws.
    EXPECT_NO_THROW(ems._eval_charging_config());
    EXPECT_TRUE(has_line_with(lines, c.error)) << ::testing::PrintToString(lines.lines());
    EXPECT_THAT(lines.lines(), Contains(StartsWith("ERROR - solvane.ems")));
    EXPECT_EQ(local.fx.device<ChargePoint>("cp")->assigned_car != nullptr, c.car_assigned);
    // No case gets as far as the power range, so the phase count has to keep its mark instead of
    // becoming 3.
    EXPECT_EQ(ems.tarvell_config->cp_phase_count == 3, c.power_range_taken);
    // Where the energy is taken it is 0, because those cases have no car.
    EXPECT_EQ(ems.tarvell_config->charging_energy_needed, c.energy_taken ? 0 : kUnset);
  }
}

// A car whose charge level is unknown from the start (asleep, away): its
// figures wait, and one warning names it by its label, and what it lacks,
// however often they are evaluated; nothing restarts.
TEST_F(ChargingEvalTest, ACarNeverReadWholeIsNamedOnceWithWhatItLacksAndItsFiguresWait) {
  // The last case sets batteryLevel to null before capacity, yet the line names capacity first:
  // the order in the message does not follow the order in which the states were lost.
  const struct {
    std::vector<const char*> null_states;
    const char* named;
  } cases[] = {
      {{"batteryLevel"}, "batteryLevel"},
      {{"capacity"}, "capacity"},
      {{"minChargingCurrent"}, "minChargingCurrent"},
      {{"batteryLevel", "capacity"}, "capacity, batteryLevel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    House local{charging_house()};
    // Builds the house without running it, so that the states are null before the first cycle;
    // after a whole reading the car would have states, and this warning would not apply.
    EMS& ems = testing::charging_build(local, {});
    for (const char* state : c.null_states) local.set("car", state, nullptr);
    // Open before the first cycle, so the single warning is counted over that cycle and both
    // direct evaluations together.
    LogCapture lines("solvane.ems");
    local.run_cycles(1);
    mark_figures(ems);
    ems._eval_charging_config();
    ems._eval_charging_config();
    EXPECT_EQ(lines.count(std::string("WARNING - solvane.ems The car 'car' car has no states yet (") + c.named +
                          "): charging figures not evaluated."),
              1)
        << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(ems.tarvell_config->charging_energy_needed, kUnset);
    EXPECT_FALSE(ems.ended_on_error);
  }
}

TEST_F(ChargingEvalTest, AModeDigitThatNamesNoModeIsAnErrorThatTheRebuildLogsAndGoesOn) {
  EMS& ems = charging_start(house);
  // An unknown leading digit in the four-digit form, an unknown single digit, and a negative
  // number. All three throw, whereas 100 in the test above is logged without an exception.
  for (const int mode : {6000, 7, -100}) {
    SCOPED_TRACE(mode);
    house.update_charging_config({{"optimizationMode", mode}});
    house.read_config();
    EXPECT_THROW(ems._eval_charging_config(), ValueError);
    mark_figures(ems);
    LogCapture lines("solvane.ems");
    // Moves the clock on, so that last_schedule_update can equal now() only if this rebuild set
    // it, not the one from the start.
    house.fx.clock.advance(60);
    // The same error that leaves _eval_charging_config is caught here and logged, and the rebuild
    // still records its time.
    ems._reschedule();
    EXPECT_TRUE(has_line_with(lines, "optimizationMode " + std::to_string(mode) + " names no charging mode"))
        << ::testing::PrintToString(lines.lines());
    EXPECT_EQ(ems.tarvell_config->charging_energy_needed, kUnset);
    EXPECT_EQ(ems.last_schedule_update, ems.now());
  }
}

// Switching optimisation off, or having no car while nymea lists the charging use case, puts 0
// into the schedule. A car at 30 % with a target of 20 % also needs nothing, but its schedule
// keeps the 7.
TEST_F(ChargingEvalTest, TheNeededEnergyGoesIntoTheScheduleTheChargePointHolds) {
  struct Case {
    const char* name;
    Json changes;
    std::vector<std::string> handler_use_cases;  // nymea's list, not the EMS's
    double expected;                             // 7 = left as it was
  };
  const Case cases[] = {
      {"optimisation switched off", {{"optimizationEnabled", false}}, {"HemsUseCaseCharging"}, 0},
      {"car above its target", {{"targetPercentage", 20}}, {"HemsUseCaseCharging"}, 7},
      {"PV-optimised", Json::object(), {"HemsUseCaseCharging"}, 7},
      {"no car, charging enabled in nymea", {{"carThingId", ""}}, {"HemsUseCaseCharging"}, 0},
      {"no car, charging not enabled in nymea", {{"carThingId", ""}}, {"HemsUseCaseHeating"}, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House local{charging_house()};
    EMS& ems = charging_start(local);
    // A reference into the schedule the controller holds now: the check at the end sees the change
    // only if the evaluation writes into this same context and does not swap the schedule.
    auto& context = *cp_fake(local)->schedule->context;
    context.req_energy = 7;
    // Set after the start, so the EMS keeps the use cases it was started with while nymea's answer
    // differs. The last two cases differ in this list alone.
    local.fx.set_use_cases(c.handler_use_cases);
    local.update_charging_config(c.changes);
    local.read_config();
    ems._eval_charging_config();
    EXPECT_EQ(context.req_energy, c.expected);
  }
}

// Takes the preconditions away one by one: no schedule is an ordinary state and gets a debug line,
// a schedule without its context is an error, logged but not thrown. The missing controller is
// covered by the next test.
TEST_F(ChargingEvalTest, SettingTheNeededEnergyWantsAControllerAScheduleAndItsContext) {
  EMS& ems = charging_start(house, {.cp_mode = EvChargingMode::PV_EXCESS});
  auto& controller = *cp_fake(house);
  {
    SCOPED_TRACE("no schedule");
    controller.schedule.reset();
    LogCapture lines("solvane.ems");
    ems._set_req_energy(0);
    EXPECT_EQ(lines.count("DEBUG - solvane.ems Cannot set req_energy without a schedule"), 1);
  }
  {
    SCOPED_TRACE("a schedule without context");
    controller.schedule = std::make_shared<Schedule>(ems.current_period_start, ems.current_period_end);
    LogCapture lines("solvane.ems");
    EXPECT_NO_THROW(ems._set_req_energy(0));
    EXPECT_TRUE(has_line_with(lines, "schedule has no context"));
    EXPECT_THAT(lines.lines(), Contains(StartsWith("ERROR - solvane.ems")));
  }
}

// The codes differ while the text is the same, so each code must appear exactly once to show that
// every one of the three calls warned for itself.
TEST_F(ChargingEvalTest, WithoutAChargePointControllerEachMemberWarnsWithItsCode) {
  EMS& ems = charging_start(house, {.cp_controller = false});
  mark_figures(ems);
  LogCapture lines("solvane.ems");
  ems._eval_charging_config();
  ems._set_req_energy(0);
  ems._update_charging_session();
  EXPECT_EQ(lines.count("WARNING WSOLVANE0090 solvane.ems No CP controller found."), 1);
  EXPECT_EQ(lines.count("WARNING WSOLVANE0091 solvane.ems No CP controller found."), 1);
  EXPECT_EQ(lines.count("WARNING WSOLVANE0086 solvane.ems No CP controller found."), 1);
  // The evaluation had taken its figures before it missed the controller.
  EXPECT_EQ(ems.tarvell_config->charging_energy_needed, 33.333333333333336);
  EXPECT_EQ(ems.tarvell_config->cp_phase_count, 3);
  // The evaluation ends at the missing controller, before the lines that report the power range,
  // even though the range itself has been taken.
  EXPECT_THAT(lines.lines(), Not(Contains(HasSubstr("Cp min power"))));
}

TEST_F(ChargingEvalTest, WithoutChargePointControlInThisBuildTheSessionUpkeepStaysQuiet) {
  // Emptied before the EMS is built. With no way to make a controller its absence is expected, so
  // the warning of the test above must not appear.
  house.fx.subsystems.make_cp_controller = {};
  EMS& ems = charging_start(house, {.cp_controller = false});
  LogCapture lines("solvane.ems");
  ems._update_charging_session();
  EXPECT_TRUE(lines.lines().empty()) << ::testing::PrintToString(lines.lines());
}

TEST_F(ChargingEvalTest, AChargingSessionIsWrittenToNymeaInEveryCycleItExists) {
  EMS& ems = charging_start(house);
  auto& nymea = house.fx.nymea();
  nymea.clear_calls();
  ems._update_charging_session();
  // Without a session there is nothing to write, not even an empty record.
  EXPECT_TRUE(nymea.calls_named("set_charging_session").empty());

  auto session = std::make_shared<testing::FakeChargingSession>();
  session->record = Json{{"batteryLevel", 42}, {"energyCharged", 3.5}, {"state", 2}};
  cp_fake(house)->charging_session = session;
  ems._update_charging_session();
  // The record has not changed since the call before and is still written again: two calls, two
  // writes, with no comparison against the last one sent.
  ems._update_charging_session();
  const auto writes = nymea.calls_named("set_charging_session");
  ASSERT_EQ(writes.size(), 2u);
  const auto& record = writes.back().args.at("params").at("chargingSessionConfiguration");
  EXPECT_EQ(record.at("batteryLevel"), 42);
  EXPECT_EQ(record.at("energyCharged"), 3.5);
  EXPECT_EQ(record.at("state"), 2);
}

}  // namespace
}  // namespace solvane
