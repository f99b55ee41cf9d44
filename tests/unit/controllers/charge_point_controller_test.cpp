// The charge-point controller: its current limits and powers, the charging
// mode and its options, the schedule, switching off, and the current of each
// mode (PV surplus, dynamic price, optimizer schedule, weekly window).
#include "solvane/controllers/charge_point_controller.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::Action;
using testing::charge_point_house;
using testing::cp_session;
using testing::House;
using testing::ChargePointOptions;
using testing::LogCapture;
using testing::lines_containing;
using Json = nlohmann::ordered_json;

// Switching off is this single write. Tests that expect it with ElementsAre also show that no
// change of current goes along with it.
const Action kPowerOff{"cp", "power", false};

// The fields are read as local time, so the result depends on the time zone in force.
// WeeklyChargingWindow sets its zone before it calls this.
double local_ts(int year, int month, int day, int hour, int minute, int second, int microsecond = 0) {
  return DateTime{year, month, day, hour, minute, second, microsecond}.timestamp();
}

// ---------------------------------------------------------------- limits

TEST(CpControllerLimits, CurrentsAndPowersFollowCarChargerAndGridLimit) {
  struct Case {
    const char* name;
    int car_min;
    int phases;
    // The limit in watts is turned into whole amperes, rounded down, at 230 V per phase: 4200 / (3
    // * 230) = 6.09 gives 6 A and 1000 / 690 = 1.45 gives 1 A. At one phase 4200 / 230 is 18.26,
    // above the 16 A maximum, so nothing changes.
    std::optional<double> limit;
    // The limit does not lower the minimum, so the maximum can fall below it, as in the rows for
    // 1000 W and 0 W. Code that uses both must expect that.
    long long min_curr;
    long long max_curr;
    // Powers are current * phases * 230 V, as in 6 * 3 * 230 = 4140. With no phase in use both
    // powers are 0, although the current limit is still worked out with three phases.
    double min_power;
    double max_power;
  };
  const Case cases[] = {
      {"no limit", 6, 3, std::nullopt, 6, 16, 4140, 11040},
      {"the car's higher minimum", 8, 3, std::nullopt, 8, 16, 5520, 11040},
      {"the charger's minimum over the car's lower one", 4, 3, std::nullopt, 6, 16, 4140, 11040},
      {"4200 W at 3 phases cut to 6 A", 6, 3, 4200.0, 6, 6, 4140, 4140},
      {"4200 W at 1 phase leaves the maximum", 6, 1, 4200.0, 6, 16, 1380, 3680},
      {"1000 W falls below the minimum", 6, 3, 1000.0, 6, 1, 4140, 690},
      {"0 W", 6, 3, 0.0, 6, 0, 4140, 0},
      {"no phase in use: the charger's largest count", 6, 0, 4200.0, 6, 6, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house());
    h.set("car", "minChargingCurrent", c.car_min, 1, 32);
    h.set("cp", "phaseCount", c.phases, 1, 3);
    h.poll();
    // The limit is a field of the device object and not a polled state, so it is set directly,
    // after the poll.
    h.device<ChargePoint>("cp").lpc_charging_power_limit = c.limit;
    LogCapture log;
    EXPECT_EQ(h.unit<CPController>().min_cp_curr(), c.min_curr);
    EXPECT_EQ(h.unit<CPController>().max_cp_curr(), c.max_curr);
    EXPECT_EQ(h.unit<CPController>().min_power(), c.min_power);
    EXPECT_EQ(h.unit<CPController>().max_power(), c.max_power);
    // A limit that is set gives two lines over these four queries, also at one phase, where it
    // leaves the 16 A as they are.
    EXPECT_EQ(lines_containing(log, "due to local power limit."), c.limit ? 2 : 0);
  }
}

TEST(CpControllerLimits, WithoutACarTheChargersMinimumWithWarning79OnceAMinute) {
  House h(charge_point_house());
  // Kept so that the car can be given back at the end, which is what ends the condition and brings
  // the closing line.
  const auto car = h.device<ChargePoint>("cp").assigned_car;
  h.device<ChargePoint>("cp").assigned_car = nullptr;
  LogCapture log;
  const std::string warning =
      "WARNING WSOLVANE0079 solvane.controllers.base_controller.CPController Wallbox has no car assigned.";
  EXPECT_EQ(h.unit<CPController>().min_cp_curr(), 6);
  EXPECT_EQ(h.unit<CPController>().min_cp_curr(), 6);
  EXPECT_EQ(log.count(warning), 1);
  // The two calls above fall into the same minute and give one warning. After 60 s it is due
  // again, and the closing line later counts those 60 s from the first warning.
  h.advance(60);
  EXPECT_EQ(h.unit<CPController>().min_cp_curr(), 6);
  EXPECT_EQ(log.count(warning), 2);
  h.device<ChargePoint>("cp").assigned_car = car;
  h.unit<CPController>().min_cp_curr();
  EXPECT_EQ(log.count("WARNING - solvane.controllers.base_controller.CPController Ended after 60 s: Wallbox has no "
                      "car assigned."),
            1);
}

TEST(CpControllerLimits, BuiltDisabledOnlyForAChargePoint) {
  const ChargingConfiguration config{.optimizationMode = 0};
  House h(charge_point_house(config));
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_EQ(h.unit<CPController>().charging_session, nullptr);
  EXPECT_THAT(h.actions(), IsEmpty()) << "mode 0 is no change at construction";
  EXPECT_THROW(
      {
        try {
          make_cp_controller(h.device<Car>("car"), h.ems(), config);
        } catch (const TypeError& error) {
          EXPECT_STREQ(error.what(), "Charge point device is not of class ChargePoint.");
          // Thrown again after its text is checked, because EXPECT_THROW has to see the exception
          // itself; swallowed here, the outer check would fail.
          throw;
        }
      },
      TypeError);
  // The object returned by the factory lives until the end of this full expression, so the raw
  // pointer is still valid while it is cast and compared.
  EXPECT_NE(dynamic_cast<CPController*>(make_cp_controller(h.device<ChargePoint>("cp"), h.ems(), config).get()),
            nullptr);
}

TEST(CpControllerLimits, OptimisationQueriesByMode) {
  struct Case {
    int mode;
    bool optimization;
    bool pv_optimization;
  };
  // Mode 1 is optimised but not by PV surplus, while modes 2 to 4 count as both. Modes 0 and 5 are
  // neither, and 9, which names no mode, answers like them.
  const Case cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {3, true, true},
                        {4, true, true},   {5, false, false}, {9, false, false}};
  for (const auto& c : cases) {
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = c.mode}));
    EXPECT_EQ(h.unit<CPController>().is_optimization_enabled(), c.optimization) << c.mode;
    EXPECT_EQ(h.unit<CPController>().is_pv_optimization_enabled(), c.pv_optimization) << c.mode;
  }
}

TEST(CpControllerLimits, FaultStateZeroesTheTargetOnlyAndMinimumOnTimeFollowsTheConfiguration) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 3, .durationMinAfterTurnOn = 120}));
  h.unit<CPController>().power_device_surplus = 5000;
  LogCapture log;
  h.unit<CPController>().set_device_pv_surplus_fault_state();
  // The target alone falls from 5000 to 0. The empty list of actions below shows that the fault
  // state writes nothing to the charger itself.
  EXPECT_EQ(h.unit<CPController>().power_device_surplus, 0);
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR ESOLVANE0097 solvane.controllers.base_controller.CPController NTP is "
                                       "not connected. Setting charge point pv surplus power to 0 W to avoid "
                                       "overloading the grid."));
  EXPECT_THAT(h.actions(), IsEmpty());

  // The configured time is taken over in the cycle and not at construction: it is still 0 here
  // although 120 was configured, and the later 300 shows up after the step.
  EXPECT_EQ(h.unit<CPController>().duration_min_after_turn_on, 0);
  h.unit<CPController>().charging_config.durationMinAfterTurnOn = 300;
  h.step();
  EXPECT_EQ(h.unit<CPController>().duration_min_after_turn_on, 300);
}

TEST(CpControllerLimits, PowerDrawnIsZeroWithoutThePowerState) {
  House h(charge_point_house());
  h.set("cp", "currentPower", 2300);
  h.poll();
  EXPECT_EQ(h.unit<CPController>().current_power(), 2300.0);
  // Once the state is gone the answer is 0 and not the last known 2300 W, so no stale figure is
  // carried on.
  h.remove("cp", "currentPower");
  h.poll();
  EXPECT_EQ(h.unit<CPController>().current_power(), 0.0);
}

// ---------------------------------------------------------------- modes

TEST(CpControllerModes, ModeAndOptionsFromTheConfiguredDigits) {
  // The first digit is the mode and the next three are its options, so 2100 means mode 2 with
  // options 1, 0, 0. get_opti_mode_opts() returns the first of them.
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 2100}));
  auto& cp = h.unit<CPController>();
  EXPECT_EQ(cp.get_opti_mode(), EvChargingMode::PV_EXCESS);
  EXPECT_EQ(cp.opti_options, (std::array<int, 3>{1, 0, 0}));
  EXPECT_EQ(cp.get_opti_mode_opts(), 1);

  LogCapture log("solvane.controllers");
  cp.charging_config.optimizationMode = 2;
  cp.evaluate_opti_mode();
  EXPECT_EQ(cp.opti_options, (std::array<int, 3>{1, 0, 0})) << "one digit keeps the options";
  // ElementsAre allows just these two lines, so a one-digit value also logs no options.
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("Optimization mode string: 2"),
                                       HasSubstr("Optimization mode: EvChargingMode.PV_EXCESS")));

  cp.charging_config.optimizationMode = 2230;
  cp.evaluate_opti_mode();
  EXPECT_EQ(cp.opti_options, (std::array<int, 3>{2, 3, 0}));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Options: [2, 3, 0]")));
  // Digits two to four, 1, 2 and 3, become the options; the trailing 4 and 5 have no effect.
  cp.charging_config.optimizationMode = 412345;
  cp.evaluate_opti_mode();
  EXPECT_EQ(cp.get_opti_mode(), EvChargingMode::DYN_PRICING);
  EXPECT_EQ(cp.opti_options, (std::array<int, 3>{1, 2, 3})) << "digits after the fourth are ignored";
}

TEST(CpControllerModes, AValueThatNamesNoModeSwitchesTheChargerOffWithAnError) {
  // 310 starts with the valid mode digit 3 and is still refused. The values accepted in these
  // tests have one digit or at least four, so two or three digits name no mode. A sign, as in -3,
  // makes a value invalid too.
  const std::optional<int> cases[] = {std::nullopt, 7, 6500, 65, 310, -3};
  for (const auto& configured : cases) {
    SCOPED_TRACE(configured ? std::to_string(*configured) : "null");
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
    // The first cycle enables the controller and starts a session. Without it there would be
    // nothing to switch off or drop, and the checks below would pass for the wrong reason.
    h.step();
    ASSERT_TRUE(h.unit<CPController>().enabled);
    // Reading the list empties it, so the writes of that first cycle do not mix with the expected
    // switch-off.
    h.actions();
    LogCapture log;
    h.unit<CPController>().charging_config.optimizationMode = configured;
    h.unit<CPController>().evaluate_opti_mode();
    EXPECT_EQ(h.unit<CPController>().get_opti_mode(), EvChargingMode::UNSET);
    EXPECT_FALSE(h.unit<CPController>().enabled);
    EXPECT_EQ(h.unit<CPController>().charging_session, nullptr);
    EXPECT_THAT(h.actions(), ElementsAre(kPowerOff));
    EXPECT_EQ(lines_containing(log, "is no charging mode. The charge point stays switched off."), 1);
    // Next cycles: nothing is charged, nothing else is sent.
    h.steps(3);
    EXPECT_THAT(h.actions(), IsEmpty());
    EXPECT_EQ(h.unit<CPController>().charging_session, nullptr);
  }
}

TEST(CpControllerModes, AChangeOfModeDropsOnlyAFinishedSession) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
  h.step();
  auto& cp = h.unit<CPController>();
  LogCapture log;
  cp.charging_config.optimizationMode = 2000;
  cp.evaluate_opti_mode();
  EXPECT_NE(cp.charging_session, nullptr) << "a running session stays";

  // Dropping a session needs two things together, a finished session and a new first digit. 2000
  // to 2200 keeps mode 2 and so keeps the finished session; going to 3 drops it.
  cp_session(h).set_state(ChargingState::SUCCESS);
  cp.charging_config.optimizationMode = 2200;  // options alone: no change of mode
  cp.evaluate_opti_mode();
  EXPECT_NE(cp.charging_session, nullptr);
  cp.charging_config.optimizationMode = 3;
  cp.evaluate_opti_mode();
  EXPECT_EQ(cp.charging_session, nullptr);
  EXPECT_EQ(log.count("INFO - solvane.controllers.base_controller.CPController Charge mode changed. Resetting "
                      "completed charging session."),
            1);
  EXPECT_TRUE(cp.enabled) << "a change of mode does not switch off";
}

TEST(CpControllerModes, UnsetFinishesAndDropsTheSessionOnce) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
  h.step();
  h.actions();
  auto& cp = h.unit<CPController>();
  LogCapture log("solvane");
  // 9 names no mode, so the controller goes to UNSET: it finishes the session, drops it, disables
  // itself and sends one switch-off.
  cp.charging_config.optimizationMode = 9;
  cp.evaluate_opti_mode();
  EXPECT_EQ(cp.charging_session, nullptr);
  EXPECT_FALSE(cp.enabled);
  EXPECT_TRUE(cp.was_disabled);
  EXPECT_THAT(h.actions(), ElementsAre(kPowerOff));
  EXPECT_EQ(log.count("INFO - solvane.charging Charging session finished"), 1);
  EXPECT_EQ(log.count("INFO - solvane.controllers.base_controller.CPController Charge mode changed to UNSET. "
                      "Disabling charge point controller and clearing charging session."),
            1);
  // disable() sends its switch-off at each call, so the empty list shows that evaluate_opti_mode()
  // acts on the change to UNSET and not on the state of being UNSET.
  cp.evaluate_opti_mode();
  EXPECT_THAT(h.actions(), IsEmpty()) << "UNSET again";
}

TEST(CpControllerModes, NoEnergyWantedDisablesAndFinishesBeforeTheModeIsReadAgain) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
  h.step();
  h.actions();
  LogCapture log("solvane");
  h.unit<CPController>().charging_config.optimizationMode = 3;
  // Asking for zero energy disables the controller and finishes the session but keeps it, now
  // INTERRUPTED, unlike UNSET, which drops it.
  install_cp_schedule(h, 0);
  EXPECT_FALSE(h.unit<CPController>().enabled);
  EXPECT_EQ(cp_session(h).state(), ChargingState::INTERRUPTED);
  EXPECT_THAT(h.actions(), ElementsAre(kPowerOff));
  // Held in one local vector, because the two iterators compared below must belong to the same
  // container.
  const auto lines = log.lines();
  const auto finished = std::find(lines.begin(), lines.end(), "INFO - solvane.charging Charging session finished");
  const auto reread = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& line) { return line.find("mode string: 3") != std::string::npos; });
  ASSERT_NE(finished, lines.end());
  // An earlier position in the log means an earlier event: the session ends before the new mode is
  // read. The mode check that follows shows that the re-read did take place.
  EXPECT_LT(finished, reread);
  EXPECT_EQ(h.unit<CPController>().get_opti_mode(), EvChargingMode::SIMPLE_PV_EXCESS);

  // The smallest demand is enough to count as wanted energy, so the limit lies at zero and not at
  // some practical minimum.
  install_cp_schedule(h, 0.001);
  EXPECT_THAT(h.actions(), IsEmpty()) << "any demand leaves the controller alone";
  // A schedule must carry its context when it is set. Even the schedule object the controller
  // already holds is refused without it.
  h.unit<CPController>().schedule->context.reset();
  EXPECT_THROW(h.unit<CPController>().set_schedule(h.unit<CPController>().schedule), AssertionFailure);
}

TEST(CpControllerModes, DisablingSwitchesOffEveryTimeAndCleanupOnce) {
  const ChargingConfiguration config{.optimizationMode = 0};
  House h(charge_point_house(config));
  h.step();
  h.actions();
  auto& cp = h.unit<CPController>();
  // With false the session is left running and just the charger is switched off. cleanup() below
  // is what brings the session to INTERRUPTED.
  cp.disable(false);
  EXPECT_EQ(cp_session(h).state(), ChargingState::RUNNING) << "not finished";
  EXPECT_THAT(h.actions(), ElementsAre(kPowerOff));
  cp.disable(false);
  EXPECT_THAT(h.actions(), ElementsAre(kPowerOff)) << "also when already disabled";

  cp.cleanup();
  EXPECT_EQ(cp_session(h).state(), ChargingState::INTERRUPTED);
  EXPECT_THAT(h.actions(), ElementsAre(kPowerOff));
  // The second cleanup sends nothing, in contrast to a repeated disable(), so cleaning up twice
  // does not write to the charger again.
  cp.cleanup();
  EXPECT_THAT(h.actions(), IsEmpty());

  // A charger that is not registered cannot be switched: warning 110, disabled all the same.
  ChargePoint loose("loose");
  // This charger is not part of the house, so h.poll() would not fill it. Its states are given by
  // hand before a controller is built on it.
  testing::poll(loose, StateJson::array({testing::sv("power", true), testing::sv("maxChargingCurrent", 6, 6, 16),
                                         testing::sv("pluggedIn", true), testing::sv("charging", false),
                                         testing::sv("phaseCount", 3, 1, 3)}));
  CPController unregistered(loose, h.ems(), config);
  LogCapture log;
  unregistered.enable();
  // enable() and disable() together give one warning, and the flags change although the charger
  // could not be switched. The controller's own state does not wait for the write to succeed.
  unregistered.disable();
  EXPECT_FALSE(unregistered.enabled);
  EXPECT_TRUE(unregistered.was_disabled);
  EXPECT_EQ(lines_containing(log, "WSOLVANE0110"), 1);
}

TEST(CpControllerModes, TheDefaultCurrentComesBackOnceAfterADisable) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
  h.set("cp", "maxChargingCurrent", 10, 6, 16);
  h.step();
  h.unit<CPController>().disable();
  // Set to 10 A again after the disable, so that the charger's current differs from the 16 A
  // expected and the reset shows up as a write.
  h.set("cp", "maxChargingCurrent", 10, 6, 16);
  h.poll();
  h.actions();
  LogCapture log("solvane.charging");
  h.unit<CPController>()._reset_odefault();
  EXPECT_THAT(h.actions(), ElementsAre(Action{"cp", "maxChargingCurrent", 16})) << "32 A clamped to the maximum";
  EXPECT_THAT(log.lines(), Contains("INFO - solvane.charging Charging report:"));
  // The flag set by disable() is cleared by the reset, which is why the default current comes back
  // once and not in every cycle.
  EXPECT_FALSE(h.unit<CPController>().was_disabled);
}

// ---------------------------------------------------------------- current per mode

TEST(CpControllerCurrent, PvSurplusCurrent) {
  struct Case {
    const char* name;
    int option;
    // With 0 no phase count can be served from the surplus, and the option decides: option 0 falls
    // back to the 6 A minimum, while 1, 2 and an unknown option give 0 A, even though 9000 W is on
    // offer.
    int surplus_count;
    int phases;
    double surplus;
    // 4200 W at three phases cuts the maximum to 6 A, equal to the minimum. No range is left to
    // follow the surplus in, so the result is 0 and not 6.
    std::optional<double> limit;
    // Surplus / (phases * 230 V), not rounded: 4140 / 690 = 6 and 2000 / 230 = 8.6957. If the
    // charger reports 0 phases the division still uses three, so no division by zero arises.
    double current;
    const char* line;
  };
  const Case cases[] = {
      {"limit at the minimum", 0, 3, 3, 9000, 4200.0, 0, "Minimum charge point current is greater than or equal"},
      {"no phases, minimum-current option", 0, 0, 3, 9000, std::nullopt, 6, "Returning minimum charge point current."},
      {"no phases, option 1", 1, 0, 3, 9000, std::nullopt, 0, "Not enough solar excess"},
      {"no phases, option 2", 2, 0, 3, 9000, std::nullopt, 0, "Not enough solar excess"},
      {"no phases, unknown option", 5, 0, 3, 9000, std::nullopt, 0,
       "Unknown option for PV excess mode: 5. Defaulting to 0 A."},
      {"4140 W at 3 phases", 1, 3, 3, 4140, std::nullopt, 6.0, nullptr},
      {"2000 W at 1 phase", 1, 1, 1, 2000, std::nullopt, 8.695652173913043, nullptr},
      {"the charger reports no phases", 1, 3, 0, 4140, std::nullopt, 6.0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds the four-digit mode value with the option as its second digit; option 5 gives 3500,
    // that is mode 3 with options 5, 0, 0.
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = 3000 + c.option * 100}));
    h.set("cp", "phaseCount", c.phases, 1, 3);
    h.poll();
    h.device<ChargePoint>("cp").surplus_desired_phase_count = c.surplus_count;
    h.device<ChargePoint>("cp").lpc_charging_power_limit = c.limit;
    h.unit<CPController>().power_device_surplus = c.surplus;
    LogCapture log;
    EXPECT_DOUBLE_EQ(h.unit<CPController>().get_curr_schedule_vals().as_double(), c.current);
    if (c.line != nullptr) {
      EXPECT_EQ(lines_containing(log, c.line), 1);
    }
  }
}

TEST(CpControllerCurrent, FixedModes) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 0}));
  // 11 A lies between the 6 A and 16 A expected for mode 0, so those results cannot be the
  // charger's present current handed back. The same 11 is what UNSET returns further down.
  h.set("cp", "maxChargingCurrent", 11, 6, 16);
  h.poll();
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 16);
  h.device<ChargePoint>("cp").lpc_charging_power_limit = 4200.0;
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 6);

  // Written to the field directly, past evaluate_opti_mode(), so the controller is not disabled
  // and only the choice of current is tested.
  h.unit<CPController>().opti_mode = 9;
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 11) << "UNSET: what the charger has";

  // The optimizer's series at the present local time, unrounded.
  h.unit<CPController>().opti_mode = 1;
  const double t0 = h.clock().now();
  h.unit<CPController>().schedule->add_schedule(
      "max_curr", {{DateTime::from_timestamp(t0), 7.5}, {DateTime::from_timestamp(t0 + 3600), 12.25}}, 6);
  // At t0 + 3700 s the value from t0 + 3600 holds. Going back 3000 s lands at t0 + 700 s, where
  // the first value still holds, so each lookup depends on the clock and not on the lookup before.
  h.clock().advance(3700);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().as_double(), 12.25);
  h.clock().advance(-3000);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().as_double(), 7.5);
}

class CpControllerPricing : public ::testing::Test {
 protected:
  CpControllerPricing()
      : h(charge_point_house(ChargingConfiguration{.optimizationMode = 4100, .priceThreshold = -20.0},
                             ChargePointOptions{.price_device = true})) {
    h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
    // 4140 W at three phases is 6 A, while charging from the grid gives 16 A, so the current tells
    // which of the two paths was taken.
    h.unit<CPController>().power_device_surplus = 4140;
  }
  // With the default prices and the fixture's deviation of -20 the threshold is 30 - 0.2 * (30 -
  // 20) = 28. The poll at the end brings the prices to the device before a test asks for a
  // current.
  void price(double current, double avg = 30, double low = 20, double high = 50) {
    h.set("price", "currentTotalCost", current);
    h.set("price", "averageTotalCost", avg);
    h.set("price", "lowestPrice", low);
    h.set("price", "highestPrice", high);
    h.poll();
  }
  const DynamicElectricityPricing& pricing() { return h.device<DynamicElectricityPricing>("price"); }

  House h;
};

TEST_F(CpControllerPricing, ThresholdFromTheDeviation) {
  struct Case {
    double avg, low, high, deviation, threshold;
  };
  // A negative deviation scales the distance from average to lowest price, a positive one that to
  // the highest: 30 + 0.5 * (50 - 30) = 40. Beyond -100 it is not clamped, so -150 gives 15, below
  // the lowest price. Results have two decimals: 28.37 - 0.35 * 7.25 = 25.8325 becomes 25.83.
  const Case cases[] = {{30, 20, 50, -20, 28.0},  {30, 20, 50, -100, 20.0},     {30, 20, 50, 0, 30.0},
                        {30, 20, 50, 50, 40.0},   {30, 20, 50, 100, 50.0},      {30, 20, 50, -150, 15.0},
                        {28.37, 21.12, 41.9, -35, 25.83}, {28.37, 21.12, 41.9, 25, 31.75}, {20, 20, 50, -60, 20.0}};
  for (const auto& c : cases) {
    price(30, c.avg, c.low, c.high);
    EXPECT_EQ(h.unit<CPController>()._rel_price_to_abs_price(pricing(), c.deviation), c.threshold)
        << c.avg << " " << c.deviation;
  }
}

TEST_F(CpControllerPricing, CheapPowerFromTheGridElseThePvSurplusCurrent) {
  // A price equal to the threshold still counts as cheap; one hundredth more falls back to the
  // surplus current.
  price(28.0);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 16);
  price(28.01);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 6.0);

  // No threshold: error 8, the lowest price.
  h.unit<CPController>().charging_config.priceThreshold.reset();
  LogCapture log;
  price(20.01);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 6.0);
  price(20.0);
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 16);
  // Read every cycle, logged once while it lasts.
  EXPECT_EQ(lines_containing(log, "ESOLVANE0008 solvane.controllers.base_controller.CPController Could not read "
                                  "priceThreshold from charging config using minimum pricThreshold (-100)"),
            1);

  // No bounds: no grid charging on a guessed threshold.
  h.remove("price", "lowestPrice");
  h.poll();
  // The price is still 20.0, which gave 16 A a moment ago, so the drop to 6 A comes from the
  // missing bound alone.
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), 6.0);
}

TEST(CpControllerCurrent, DynamicPricingWithoutAPricingThingFollowsTheSurplus) {
  House h(charge_point_house(ChargingConfiguration{.optimizationMode = 4100}));
  h.device<ChargePoint>("cp").surplus_desired_phase_count = 3;
  // 4830 / (3 * 230) = 7 A. This differs from both the minimum and the maximum current, so it can
  // come from the surplus alone.
  h.unit<CPController>().power_device_surplus = 4830;
  LogCapture log;
  EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().as_double(), 7.0);
  EXPECT_THAT(log.lines(),
              Contains("WARNING WSOLVANE0098 solvane.controllers.base_controller.CPController "
                       "EvChargingMode.DYN_PRICING mode selected but no dynamic pricing thing available."));
}

TEST(CpControllerCurrent, WeeklyChargingWindow) {
  // Must stand before the first use of local_ts(), since both the dates and the configured window
  // are read in local time.
  testing::ScopedTimeZone berlin("Europe/Berlin");
  const std::string monday_8_to_12 = R"({"day": "monday", "startTime": "08:00", "endTime": "12:00"})";
  // Fills the list up to the seven entries the schedule must have. Days are found by their name
  // and not by position, and empty objects are passed over.
  const auto week = [](const std::string& first, const std::string& second = R"({"day": "sunday"})") {
    return "[" + first + ", " + second + R"(, {}, {}, {}, {}, {"day": "sunday"}])";
  };
  struct Case {
    const char* name;
    std::optional<std::string> schedule;
    double at;  // local time on Monday 2024-06-10
    bool inside;
    const char* line;
  };
  const double monday = local_ts(2024, 6, 10, 0, 0, 0);
  // The window includes its start and excludes its end: 8:00:00 and 11:59:59.9 are inside,
  // 12:00:00 is not. "8:00" with one digit is accepted as a time, but " 08:00" with a blank is
  // not. The pair "00:00" and "00:00" means no window by its exact text, so "0:00" is compared as
  // a time instead and reported as not before its end.
  const Case cases[] = {
      {"before", week(monday_8_to_12), 7 * 3600 + 59 * 60 + 59, false, nullptr},
      {"from the start", week(monday_8_to_12), 8 * 3600, true, nullptr},
      {"up to the end", week(monday_8_to_12), 11 * 3600 + 59 * 60 + 59.9, true, nullptr},
      {"not at the end", week(monday_8_to_12), 12 * 3600, false, nullptr},
      {"day names in any case", week(R"({"day": "Monday", "startTime": "8:00", "endTime": "12:00"})"), 9 * 3600, true,
       nullptr},
      {"another day", week(R"({"day": "tuesday", "startTime": "08:00", "endTime": "12:00"})"), 9 * 3600, false,
       nullptr},
      {"across midnight", week(R"({"day": "monday", "startTime": "22:00", "endTime": "06:00"})"), 23 * 3600, false,
       "WSOLVANE0084 solvane.controllers.base_controller.CPController Invalid schedule entry for monday: startTime "
       "(22:00) must be before endTime (06:00). Midnight-crossing windows are not supported."},
      {"no window", week(R"({"day": "monday", "startTime": "00:00", "endTime": "00:00"})"), 0, false,
       "No charging window configured for monday (startTime=00:00, endTime=00:00)"},
      {"0:00 is not the no-window text", week(R"({"day": "monday", "startTime": "0:00", "endTime": "00:00"})"), 0,
       false, "WSOLVANE0084"},
      {"24:00 is no time", week(R"({"day": "monday", "startTime": "08:00", "endTime": "24:00"})"), 9 * 3600, false,
       "WSOLVANE0083 solvane.controllers.base_controller.CPController Invalid time format in schedule entry for "
       "monday: startTime=08:00, endTime=24:00"},
      {"a number is no time", week(R"({"day": "monday", "startTime": 8, "endTime": "12:00"})"), 9 * 3600, false,
       "startTime=8, endTime=12:00"},
      {"the valid of two objects decides",
       week(R"({"day": "monday", "startTime": " 08:00", "endTime": "12:00"})", monday_8_to_12), 9 * 3600, true,
       "WSOLVANE0083"},
      {"no schedule", std::string(), 9 * 3600, false,
       "WSOLVANE0080 solvane.controllers.base_controller.CPController No chargingSchedule found in charging config."},
      {"null schedule", std::nullopt, 9 * 3600, false, "WSOLVANE0080"},
      {"six days", "[1, 2]", 9 * 3600, false,
       "WSOLVANE0081 solvane.controllers.base_controller.CPController Invalid chargingSchedule: must be a JSON array "
       "with 7 entries."},
      {"no JSON", "monday", 9 * 3600, false, "WSOLVANE0082 solvane.controllers.base_controller.CPController Failed "
                                             "to parse chargingSchedule JSON: [json.exception.parse_error"},
      {"objects that are no objects name no day", "[1, 2, 3, 4, 5, 6, [7]]", 9 * 3600, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House h(charge_point_house(ChargingConfiguration{.optimizationMode = 5000, .chargingSchedule = c.schedule}));
    // Moves the wall clock after the house is built, to the seconds after Monday's local midnight
    // given in the row.
    h.clock().set_wall(monday + c.at);
    LogCapture log;
    EXPECT_EQ(h.unit<CPController>()._is_in_schedule_window(), c.inside);
    // Reads the window a second time, through the choice of current, which is why the debug line
    // is expected twice below. Inside the window mode 5 charges at the full 16 A, and outside at 0
    // A.
    EXPECT_EQ(h.unit<CPController>().get_curr_schedule_vals().json(), c.inside ? 16 : 0);
    if (c.line != nullptr) {
      // A warning about the configuration is a condition: once while it
      // lasts; the debug line comes with each reading.
      const bool warning = std::string(c.line).find("No charging window") == std::string::npos;
      EXPECT_EQ(lines_containing(log, c.line), warning ? 1 : 2);
    }
  }
}

}  // namespace
}  // namespace solvane
