// The LPC step of the grid-limit tiers: set-point and controller, the driver,
// and the passes that raise and lower the consumers' limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "solvane/controllers/base_controller.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/car.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/pv.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/limit_tier_fixture.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using Json = nlohmann::ordered_json;

using testing::limit_tier_log_line;
using testing::LimitTierFixture;
using testing::LogCapture;
using OptW = std::optional<double>;

// What no controller here asks of the system it runs in.
class TierOnlyContext final : public ControllerContext {
 public:
  explicit TierOnlyContext(Clock& clock) : ControllerContext(clock) {}
  bool is_initialized() const override { return true; }
  bool use_case_dyn_pricing() const override { return false; }
  bool use_case_avoid_zero_compensation() const override { return false; }
  TarvellEnergyConfigHandler& energy_config() const override { throw std::logic_error("not asked"); }
  NymeaClient& nymea_client() const override { throw std::logic_error("not asked"); }
  DeviceManager& device_registry() const override { throw std::logic_error("not asked"); }
  QuorexBase* optimizer() const override { return nullptr; }
  ReleaseLedger& ledger() const override { throw std::logic_error("not asked"); }
  std::shared_ptr<EnergyMeter> get_ntp() const override { return nullptr; }
  std::shared_ptr<DynamicElectricityPricing> get_dyn_e_pricing() const override { return nullptr; }
  std::shared_ptr<EPEXDataSource> get_epex_datasource() override { return nullptr; }
  double get_solar_excess(bool) const override { return 0.0; }
  CPControllerBase* get_cp_controller() const override { return nullptr; }
  bool left_out(const BaseController&) const override { return false; }
};

// A controller that answers the tier's questions as a test sets them: what
// the device draws under a power limit, the SG-Ready level it takes under a
// cap. By default nobody knows.
class AnsweringController final : public BaseController {
 public:
  using BaseController::BaseController;
  std::function<std::optional<double>(double)> draw = [](double) { return std::nullopt; };
  std::function<std::optional<int>(std::optional<int>)> level = [](std::optional<int>) { return std::nullopt; };
  std::optional<double> draw_under(double limit) const override { return draw(limit); }
  std::optional<int> level_under(std::optional<int> cap) const override { return level(cap); }
  ControllerReach reach() const override { return {{&device()}, {}}; }
  void apply_grid_limit() override {}
};

// A charger on three phases whose session wants 16 A: the whole amperes a
// limit leaves, none below its 6 A.
std::optional<double> charges_16_amperes(double limit) {
  const double amperes = std::min(std::floor(limit / 690.0), 16.0);
  return amperes < 6 ? 0.0 : amperes * 690.0;
}

void battery_cls(LimitTierFixture& fx, bool cls) {
  fx.configure("get_battery_configs", "batteryConfigurations",
               Json::array({{{"batteryThingId", "bat"}, {"controllableLocalSystem", cls}}}));
}

// ---------------------------------------------------------------- where limits start

// An idle house under a consumption limit of 1000 W: a CLS battery, heating
// rod, metered SG-Ready heat pump at SG-Ready 1 and charge point on three
// phases (switched on), none drawing. Idle, they leave room under the set-point, so the controller
// relaxes: what has no limit stays unlimited.
struct StartHouse {
  StartHouse()
      : fx({{DeviceKind::Battery, "bat", {{"currentPower", 0.0}, {"powerLimitConsumer", 5000.0, 0.0, 5000.0}}},
            {DeviceKind::HeatingRod, "rod", {{"currentPower", 0.0}}},
            {DeviceKind::HeatPump,
             "sghp",
             {{"sgReadyMode", "Off"}, {"currentPower", 0.0}},
             {"smartgridheatpump", "smartmeterconsumer"}},
            {DeviceKind::ChargePoint,
             "cp",
             {{"currentPower", 0}, {"power", true}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}}}) {
    battery_cls(fx, true);
    fx.configure("get_heating_rod_configs", "heatingRodConfigurations",
                 Json::array({{{"heatingRodThingId", "rod"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", true}}}));
    fx.configure(
        "get_heating_configs", "heatingConfigurations",
        Json::array({{{"heatPumpThingId", "sghp"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", true}}}));
    fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
                 Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
  }
  OptW& bat() { return fx.device<Battery>("bat").lpc_battery_power_limit; }
  OptW& rod() { return fx.device<HeatingRod>("rod").lpc_heating_power_limit; }
  std::optional<int>& sg() { return fx.device<HeatPump>("sghp").lpc_sg_ready_limit; }
  OptW& cp() { return fx.device<ChargePoint>("cp").lpc_charging_power_limit; }
  // The device's controller, answering as the test sets it.
  AnsweringController& answers(const std::string& id) {
    auto& made = controllers[id];
    if (!made) made = std::make_unique<AnsweringController>(*fx.registry().get_device_by_id(id), context);
    return *made;
  }

  LimitTierFixture fx;
  TierOnlyContext context{fx.clock()};
  std::map<std::string, std::unique_ptr<AnsweringController>> controllers;
};

class LimitTierStartTest : public ::testing::Test, public StartHouse {};

// A limit in force when the tier starts (a start, a reconnection, a restart)
// holds every device where it stands from the first cycle: nothing drawing
// nothing is left free to switch on at its most.
TEST_F(LimitTierStartTest, ALimitInForceAtTheFirstCycleStartsEachDeviceWhereItStands) {
  fx.lpc(true, 1000.0);
  fx.step();
  EXPECT_EQ(bat(), 0.0);
  EXPECT_EQ(sg(), int{SGReady::Off});
  EXPECT_EQ(cp(), 0.0);
  // Only the relaxing pass raises them, within the room: the rod, which takes
  // any step, by the controller's first output.
  ASSERT_TRUE(rod().has_value());
  EXPECT_LT(*rod(), 100.0);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(cp(), 0.0) << "no room for 6 A on three phases";
}

// One that starts while the tier runs keeps the usual pace: idle devices
// leave room, and what has no limit stays free.
TEST_F(LimitTierStartTest, ALimitThatStartsWhileTheTierRunsKeepsTheUsualPace) {
  fx.step();
  fx.lpc(true, 1000.0);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(bat(), std::nullopt);
  EXPECT_EQ(rod(), std::nullopt);
  EXPECT_EQ(sg(), std::nullopt);
  EXPECT_EQ(cp(), std::nullopt);
}

// A charge point whose phase count was never read counts on all the phases
// it has, not on none, and is capped at once at the room the idle others
// leave it; switched off, it counts nothing.
TEST_F(LimitTierStartTest, AChargePointOfUnknownPhasesCountsOnAllItsPhases) {
  fx.set("cp", "phaseCount", nullptr);
  fx.set("cp", "power", false);
  fx.poll();
  EXPECT_EQ(*fx.tier()._counted_power("cp", fx.device<ChargePoint>("cp")), 0.0);
  fx.set("cp", "power", true);
  fx.poll();
  EXPECT_DOUBLE_EQ(*fx.tier()._counted_power("cp", fx.device<ChargePoint>("cp")), 16 * 230.0 * 3);
  fx.lpc(true, 4200.0);
  fx.poll();
  fx.tier().update_limits();
  EXPECT_EQ(cp(), 4158.0);
}

// A device its controller did not steer (held or left out for a broken
// reading it rests on) is picked up where it stands when it is steered again
// under the limit; one whose own figures are not whole and that has no limit
// counts at its limit and is cut at once in priority order.
TEST_F(LimitTierStartTest, ADeviceTakenBackIntoSteeringStartsWhereItStands) {
  fx.set("rod", "currentPower", 700.0);
  ChargePoint& charger = fx.device<ChargePoint>("cp");
  charger.set_steered(false);
  fx.step();
  fx.lpc(true, 1000.0);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(cp(), std::nullopt) << "not steered, drawing nothing: nothing to lower";
  // Its own figures broken: capped at the room the rod's 700 W leave.
  fx.device<Battery>("bat").set_figures_usable(false);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(bat(), 990.0 - 700.0);
  charger.set_steered(true);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(cp(), 0.0);
}

// A limit standing when the pass starts is met in its first cycle: each
// device starts at most where it stands (never below 0 W), one whose draw
// nobody measured at its limit, and what the room under the set-point does
// not hold is cut at once, lowest priority first, no further than needed.
// What a row makes of the start house.
using HouseCase = std::function<void(LimitTierFixture&)>;

HouseCase draws(const char* id, Json watts) {
  return [id, watts](LimitTierFixture& f) { f.set(id, "currentPower", watts); };
}
HouseCase both(HouseCase a, HouseCase b) {
  return [a, b](LimitTierFixture& f) {
    a(f);
    b(f);
  };
}
HouseCase never_read_whole(const char* id, const char* state) {
  return [id, state](LimitTierFixture& f) { f.set(id, state, nullptr); };
}
// The heat pump at this level and draw, its level-2 and level-3 draws
// configured (none: not known).
HouseCase pump(const char* mode, double watts, OptW sgr3 = 1800.0) {
  return [mode, watts, sgr3](LimitTierFixture& f) {
    f.set("sghp", "sgReadyMode", mode);
    f.set("sghp", "currentPower", watts);
    f.configure("get_heating_configs", "heatingConfigurations",
                Json::array({{{"heatPumpThingId", "sghp"},
                              {"maxElectricalPower", 3.5},
                              {"controllableLocalSystem", true},
                              {"meanSgr2", 600},
                              {"meanSgr3", sgr3 ? Json(*sgr3) : Json(nullptr)}}}));
  };
}

// The heat pump's thing class lists these sgReadyMode texts as possible.
HouseCase pump_can_take(Json possible) {
  return [possible](LimitTierFixture& f) {
    Json types = Json::array();
    for (const StateField& field : HeatPumpStates::states_schema().fields()) {
      Json type = {{"id", testing::type_id(field.name)}, {"name", field.name}};
      if (field.name == "sgReadyMode") type["possibleValues"] = possible;
      types.push_back(std::move(type));
    }
    f.nymea().set_state_types("class-sghp", std::move(types));
  };
}

// The limits a row names: "bat", "rod", "cp" in W, "sg" an SG-Ready level.
void expect_limits(StartHouse& house, const std::map<std::string, OptW>& limits) {
  for (const auto& [id, limit] : limits) {
    if (id == "sg") {
      EXPECT_EQ(house.sg(), limit ? std::optional<int>(static_cast<int>(*limit)) : std::nullopt);
      continue;
    }
    const OptW& got = id == "bat" ? house.bat() : id == "rod" ? house.rod() : house.cp();
    EXPECT_EQ(got, limit) << id;
  }
}

TEST_F(LimitTierStartTest, ALimitStandingAtThePassStartIsMetInItsFirstCycle) {
  struct Case {
    const char* name;
    HouseCase house;
    double lpc;
    std::map<std::string, OptW> limits;  // of the devices the row is about
  };
  for (const Case& c : {
           Case{"the rod on its own thermostat at 2500 W", draws("rod", 2500.0), 1000.0,
                {{"bat", 0.0}, {"rod", 990.0}, {"cp", 0.0}}},
           Case{"the battery gives way before the rod, as far as needed",
                both(draws("bat", 4675.0), draws("rod", 2000.0)), 3000.0,
                {{"bat", 4675.0 - (6675.0 - 2970.0)}, {"rod", 2000.0}}},
           Case{"a discharging battery starts at 0 W", draws("bat", -2000.0), 1000.0, {{"bat", 0.0}}},
           Case{"two never read whole: the lower priority gives way",
                both(never_read_whole("bat", "batteryLevel"), never_read_whole("cp", "phaseCount")), 4200.0,
                {{"bat", 0.0}, {"cp", 4158.0}}},
           Case{"the heat pump steps down as far as it must; the room it frees goes back to the rod",
                both(draws("rod", 2500.0), pump("High", 3200.0)), 3000.0,
                {{"rod", 2970.0 - 1800.0}, {"sg", double{SGReady::Increased}}}},
           Case{"an SG-Ready heat pump at High: Low fits", pump("High", 3200.0), 1000.0,
                {{"sg", double{SGReady::Standard}}, {"rod", 0.0}}},
           Case{"a level whose draw is not known is passed over", pump("High", 3200.0, std::nullopt), 3000.0,
                {{"sg", double{SGReady::Standard}}}},
           // The charge point of unknown phases, counted on all of them, is
           // the highest priority: those below it give way first.
           Case{"a charge point of unknown phases beside a charging battery",
                both(draws("bat", 3000.0), never_read_whole("cp", "phaseCount")), 4200.0,
                {{"bat", 0.0}, {"cp", 4158.0}}},
           Case{"a charge point of unknown phases beside the rod",
                both(draws("rod", 2500.0), never_read_whole("cp", "phaseCount")), 4200.0,
                {{"rod", 0.0}, {"cp", 4158.0}}},
           Case{"a charge point of unknown phases beside the heat pump at Low",
                both(pump("Low", 600.0), never_read_whole("cp", "phaseCount")), 4200.0,
                {{"sg", double{SGReady::Off}}, {"cp", 4158.0}}},
           Case{"a rod whose power reads null, counted at its limit, beside a charging battery",
                both(draws("bat", 3000.0), never_read_whole("rod", "currentPower")), 4200.0,
                {{"bat", 4158.0 - 3000.0}, {"rod", 3000.0}}},
           // The daemon stops a discharge at the start: it is no room.
           Case{"a discharging battery leaves no room",
                both(draws("bat", -5000.0), both(draws("rod", 2500.0), pump("High", 3200.0))), 3000.0,
                {{"bat", 0.0}, {"rod", 2970.0 - 1800.0}, {"sg", double{SGReady::Increased}}}},
           // One outside the limit that nothing stops is room, as the
           // set-point counts it: the rod and the heat pump keep their draw.
           Case{"one outside the limit that nothing stops",
                both([](LimitTierFixture& f) { battery_cls(f, false); },
                     both(draws("bat", -5000.0), both(draws("rod", 2500.0), pump("High", 3200.0)))),
                3000.0, {{"rod", 2500.0}, {"sg", std::nullopt}}},
           Case{"a charge point whose power reads null is capped at the room", never_read_whole("cp", "currentPower"),
                4200.0, {{"cp", 4158.0}}},
           // A switch-off that landed is a known draw of nothing.
           Case{"a charge point of unknown phases switched off",
                both(draws("rod", 2500.0),
                     both(never_read_whole("cp", "phaseCount"), [](LimitTierFixture& f) { f.set("cp", "power", false); })),
                4200.0, {{"rod", 2500.0}, {"cp", std::nullopt}}},
           // Only at the highest level the thing can take (4 unless its
           // possible values end lower) would a cap limit nothing: none is
           // set there. Its standard's top bounds only the daemon's writes:
           // the owner of a "2.0" heat pump (read as 1.1, top 3) at 3 can set 4.
           Case{"an SG-Ready 2.0 heat pump at 3 that lists 4",
                both(both(pump("Standard", 1800.0), pump_can_take(Json::array({"Off", "Low", "Standard", "High"}))),
                     [](LimitTierFixture& f) { f.set("sghp", "sgReadyStandard", "2.0"); }),
                20000.0, {{"sg", double{SGReady::Increased}}}},
           Case{"an SG-Ready heat pump at the highest level it lists",
                both(pump("Standard", 1800.0), pump_can_take(Json::array({"Off", "Low", "Standard"}))), 20000.0,
                {{"sg", std::nullopt}}},
           Case{"an SG-Ready 1.0 heat pump at High",
                both(pump("High", 3200.0), [](LimitTierFixture& f) { f.set("sghp", "sgReadyStandard", "1.0"); }),
                20000.0, {{"sg", std::nullopt}}},
           Case{"an SG-Ready 1.0 heat pump at 3", both(pump("Standard", 1800.0), [](LimitTierFixture& f) {
                  f.set("sghp", "sgReadyStandard", "1.0");
                }),
                20000.0, {{"sg", double{SGReady::Increased}}}},
           // Its level unknown: switched off at once, whatever the room.
           Case{"an SG-Ready heat pump never read whole",
                [](LimitTierFixture& f) { f.set("sghp", "sgReadyMode", 7); }, 20000.0, {{"sg", double{SGReady::Off}}}},
       }) {
    SCOPED_TRACE(c.name);
    StartHouse fresh;
    c.house(fresh.fx);
    fresh.fx.lpc(true, c.lpc);
    fresh.fx.poll();
    fresh.fx.tier().update_limits();
    expect_limits(fresh, c.limits);
  }
}

// A raise that lets a device take more at once than the room under the
// set-point takes the rest from those below it in the same pass, never a
// cycle after; what it takes is what its controller says the device will
// draw, and a raise that takes nothing, or what nobody knows, cuts nothing:
// the charge point raised from 4100 W to 4200 W (set-point 4158 W).
TEST_F(LimitTierStartTest, ARaiseThatTakesTheRoomOfALowerPriorityComesWithItsCut) {
  using Draw = std::function<std::optional<double>(double)>;
  struct Case {
    const char* name;
    HouseCase house;
    Draw charger;          // its controller's answer
    double charger_limit;  // W, before the pass
    std::map<std::string, OptW> limits;
  };
  const Draw keeps_off = [](double) { return 0.0; };
  const Draw nobody_knows = [](double) { return std::nullopt; };
  for (const Case& c : {
           // Paused by the limit, its session wants power: back at 6 A x 3,
           // 4140 W; the room is 3558 W: Low does not fit.
           Case{"the heat pump at Low goes Off", pump("Low", 600.0), charges_16_amperes, 4100.0,
                {{"cp", 4200.0}, {"sg", double{SGReady::Off}}}},
           Case{"the rod gives what the room lacks", draws("rod", 1000.0), charges_16_amperes, 4100.0,
                {{"cp", 4200.0}, {"rod", 1000.0 - (4140.0 - 3158.0)}}},
           // Between nothing and its minimum a ceiling holds nothing: a
           // charger that starts takes its minimum at once, the rod giving
           // what the room lacks.
           Case{"a charger that starts takes its minimum at once", draws("rod", 1000.0), charges_16_amperes, 3000.0,
                {{"cp", 4140.0}, {"rod", 1000.0 - (4140.0 - 3158.0)}}},
           Case{"a charger kept off is not raised to its minimum", draws("rod", 1000.0), keeps_off, 3000.0,
                {{"cp", 3100.0}, {"rod", std::nullopt}}},
           Case{"a charger its controller keeps off takes nothing", pump("Low", 600.0), keeps_off, 4100.0,
                {{"cp", 4200.0}, {"sg", std::nullopt}}},
           Case{"a charger charging below its limit takes nothing more",
                both(draws("rod", 1000.0), draws("cp", 2760)), [](double) { return 2760.0; }, 4100.0,
                {{"cp", 4200.0}, {"rod", std::nullopt}}},
           Case{"what nobody knows cuts nothing", pump("Low", 600.0), nobody_knows, 4100.0,
                {{"cp", 4200.0}, {"sg", std::nullopt}}},
       }) {
    SCOPED_TRACE(c.name);
    StartHouse fresh;
    c.house(fresh.fx);
    fresh.answers("cp").draw = c.charger;
    fresh.fx.poll();
    fresh.fx.tier().pid_lpc = fresh.fx.tier()._init_pid(4158.0);
    fresh.cp() = c.charger_limit;
    fresh.fx.tier()._relax_lpc_limits(100.0);
    expect_limits(fresh, c.limits);
  }
}

// An SG-Ready heat pump at Low (600 W, 3.5 kW at most) whose cap the
// relaxing pass lets go, or raises from Off, takes the level its controller
// says it takes (its dwell holds it at Off, or it asks for Low), at that
// level's draw: the rod below it is cut only for that.
TEST_F(LimitTierStartTest, AnSgReadyHeatPumpRaisedTakesTheLevelItsControllerTakes) {
  struct Case {
    const char* name;
    const char* mode;
    double watts;  // the heat pump's draw
    int cap;
    double rod;       // W the rod draws
    double setpoint;  // W
    std::optional<int> taken;
    OptW rod_limit;
  };
  for (const Case& c : {
           Case{"let go, it stays at Low", "Low", 600.0, SGReady::Standard, 2000.0, 4158.0, SGReady::Standard,
                std::nullopt},
           Case{"let go, nobody knows", "Low", 600.0, SGReady::Standard, 2000.0, 4158.0, std::nullopt, std::nullopt},
           Case{"let go, it rises to High", "Low", 600.0, SGReady::Standard, 2000.0, 4158.0, SGReady::High,
                2000.0 - (2900.0 - 1558.0)},
           Case{"raised from Off, its dwell holds it", "Off", 0.0, SGReady::Off, 3000.0, 3550.0, SGReady::Off,
                std::nullopt},
           Case{"raised from Off, it goes to Low", "Off", 0.0, SGReady::Off, 3000.0, 3550.0, SGReady::Standard,
                2950.0},
       }) {
    SCOPED_TRACE(c.name);
    StartHouse fresh;
    pump(c.mode, c.watts)(fresh.fx);
    draws("rod", c.rod)(fresh.fx);
    fresh.answers("sghp").level = [&c](std::optional<int>) { return c.taken; };
    fresh.fx.poll();
    fresh.fx.tier().pid_lpc = fresh.fx.tier()._init_pid(c.setpoint);
    fresh.sg() = c.cap;
    fresh.fx.tier()._relax_lpc_limits(100.0);
    EXPECT_EQ(fresh.rod(), c.rod_limit);
  }
}

// Under a standing limit, also one that started while the tier ran, a device
// that draws nothing and whose controller says it will not start with all it
// may draw (a charger its controller keeps off, a battery the price schedule
// holds) has its ceiling at the least it takes as soon as the room falls
// below it, and keeps it while the room moves: a ceiling that changes
// nothing it does is not rewritten. One that starts starts within the room,
// and follows it down; a charger whose session wants power gets its
// minimum, with the cut of those below it.
TEST_F(LimitTierStartTest, ADeviceThatDrawsNothingStartsWithinTheRoom) {
  const auto keeps_off = [](double) -> std::optional<double> { return 0.0; };
  answers("cp").draw = keeps_off;
  answers("bat").draw = keeps_off;
  fx.set("rod", "currentPower", 1000.0);
  fx.step();
  fx.lpc(true, 4200.0);
  const auto cycle = [this](int n = 1) {
    for (int i = 0; i < n; ++i) {
      fx.advance(0.5);
      fx.step();
    }
  };
  cycle();
  EXPECT_EQ(cp(), 0.0);
  EXPECT_EQ(bat(), 0.0);
  for (const double rod : {2500.0, 0.0, 1500.0}) {
    fx.set("rod", "currentPower", rod);
    cycle(3);
    EXPECT_EQ(cp(), 0.0) << rod;
    EXPECT_EQ(bat(), 0.0) << rod;
  }
  // The price schedule starts the battery: at the room, then down with it,
  // not up.
  answers("bat").draw = [](double limit) -> std::optional<double> { return std::min(limit, 5000.0); };
  cycle();
  EXPECT_EQ(bat(), 4158.0 - 1500.0);
  fx.set("rod", "currentPower", 2000.0);
  cycle();
  EXPECT_EQ(bat(), 4158.0 - 2000.0);
  fx.set("rod", "currentPower", 1000.0);
  cycle(3);
  EXPECT_EQ(bat(), 4158.0 - 2000.0);
  // Its session wants power: the charger takes its minimum at once, the rod
  // giving what the room lacks (the battery draws nothing, so gives nothing).
  answers("cp").draw = charges_16_amperes;
  cycle();
  EXPECT_EQ(cp(), 4140.0);
  EXPECT_EQ(rod(), 1000.0 - (4140.0 - 3158.0));
  // Without limits in force, none.
  fx.lpc(false, 4200.0);
  cycle();
  EXPECT_EQ(bat(), std::nullopt);
  EXPECT_EQ(cp(), std::nullopt);
}

// An SG-Ready heat pump that its controller takes higher in this cycle (its
// price schedule) under a standing limit rises within the room: the rod
// below it gives way for it, and without enough below it rises no higher
// than fits (set-point 4158 W, the heat pump at Low, 600 W, asked to 3,
// 1800 W).
TEST_F(LimitTierStartTest, AnSgReadyHeatPumpRisesWithinTheRoom) {
  struct Case {
    const char* name;
    double rod;  // W
    std::optional<int> cap;
    OptW rod_limit;
  };
  for (const Case& c : {
           Case{"the rod gives way", 2500.0, std::nullopt, 2500.0 - (1200.0 - (4158.0 - 3100.0))},
           Case{"it fits", 1000.0, std::nullopt, std::nullopt},
           // Set-point 990 W: no higher than Low.
           Case{"nothing below gives enough", 0.0, SGReady::Standard, std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    StartHouse fresh;
    pump("Low", 600.0)(fresh.fx);
    draws("rod", c.rod)(fresh.fx);
    fresh.answers("sghp").level = [](std::optional<int> cap) { return std::min(cap.value_or(3), 3); };
    fresh.fx.poll();
    LimitTier& tier = fresh.fx.tier();
    tier.pid_lpc = tier._init_pid(c.rod == 0.0 ? 990.0 : 4158.0);
    tier._meet_rises(tier._get_cls_devices());
    EXPECT_EQ(fresh.sg(), c.cap);
    EXPECT_EQ(fresh.rod(), c.rod_limit);
  }
}

// Under a standing limit, what a cut of this cycle took stays taken through
// the cycle: a heat pump that its price raises in the tier's own cycle has
// the rod below it cut, and the relaxing pass that follows in the same cycle
// gives the rod none of it back (set-point 4158 W, the heat pump at Low,
// 600 W, asked to 3, 1800 W; the rod 2500 W on its thermostat).
TEST_F(LimitTierStartTest, ACutHoldsThroughItsCycle) {
  pump("Low", 600.0)(fx);
  draws("rod", 2500.0)(fx);
  answers("cp").draw = [](double) -> std::optional<double> { return 0.0; };
  int asks = SGReady::Standard;
  answers("sghp").level = [&asks](std::optional<int> cap) { return std::min(cap.value_or(asks), asks); };
  fx.lpc(true, 4200.0);
  fx.step();
  fx.advance(0.5);
  asks = SGReady::Increased;
  fx.step();
  EXPECT_EQ(sg(), std::nullopt);
  EXPECT_EQ(rod(), 2500.0 - (1200.0 - (4158.0 - 3100.0)));
}

// A relaxing pass never hands out room on a reading older than a device's
// last raise: held until its power moves, or for 3 s; a cut nymea refuses
// frees nothing, so a raise that needs it waits and nothing is cut for it;
// and a battery's discharge that its controller stops is no room.
TEST_F(LimitTierStartTest, RoomIsOnlyWhatTheHouseCanBeSeenToLeave) {
  {
    SCOPED_TRACE("a reading older than the raise");
    StartHouse h;
    h.answers("cp").draw = [](double) -> std::optional<double> { return 0.0; };
    h.fx.set("rod", "currentPower", 500.0);
    h.fx.set("rod", "powerSetpointConsumer", 500);
    h.fx.set("rod", "activateControlConsumer", true);
    h.fx.lpc(true, 4200.0);
    h.fx.step();
    h.rod() = 500.0;
    h.fx.device<HeatingRod>("rod").set_heating_power(800);
    for (int cycle = 0; cycle < 3; ++cycle) {
      h.fx.advance(0.5);
      h.fx.step();
      EXPECT_EQ(h.rod(), 500.0) << cycle;
    }
    h.fx.set("rod", "currentPower", 800.0);
    h.fx.advance(0.5);
    h.fx.step();
    EXPECT_GT(*h.rod(), 500.0);
  }
  {
    SCOPED_TRACE("a cut nymea refuses");
    StartHouse h;
    draws("rod", 1000.0)(h.fx);
    h.fx.set("rod", "powerSetpointConsumer", 1000);
    h.answers("cp").draw = charges_16_amperes;
    h.fx.poll();
    h.fx.tier().pid_lpc = h.fx.tier()._init_pid(4158.0);
    h.rod() = 1000.0;
    h.fx.nymea().refuse_actions("rod", "ThingErrorHardwareNotAvailable");
    h.fx.device<HeatingRod>("rod").set_heating_power(500);
    ASSERT_TRUE(h.fx.device<HeatingRod>("rod").limit_refused());
    h.cp() = 3000.0;
    h.fx.tier()._relax_lpc_limits(100.0);
    EXPECT_LT(*h.cp(), 4140.0);
    EXPECT_GE(*h.rod(), 1000.0);
  }
  {
    SCOPED_TRACE("a discharge its controller stops");
    StartHouse h;
    draws("bat", -2000.0)(h.fx);
    draws("rod", 1000.0)(h.fx);
    h.answers("bat").draw = [](double) -> std::optional<double> { return 0.0; };
    h.answers("cp").draw = charges_16_amperes;
    h.fx.lpc(true, 4200.0);
    h.fx.step();
    h.cp() = 3000.0;
    for (int cycle = 0; cycle < 3; ++cycle) {
      h.fx.advance(0.5);
      h.fx.step();
    }
    EXPECT_LT(*h.cp(), 4140.0);
  }
}

// The passes that tighten and relax the limits reach a device never read
// whole as any other, counted at its limit: lowered as the limit tightens,
// raised within its listed bounds, and lifted, as it loosens, at the
// controller's pace (it closes 5 % of the gap a cycle).
TEST_F(LimitTierStartTest, ALimitThatMovesReachesADeviceNeverReadWhole) {
  struct Case {
    const char* name;
    const char* id;
    const char* state;  // read null from the first read on
    double from, to;
    std::function<bool(const OptW&)> reached;
    int within;  // cycles
  };
  for (const Case& c : {
           Case{"a charge point tightened", "cp", "phaseCount", 6000.0, 3000.0,
                [](const OptW& w) { return w && *w <= 3000.0; }, 120},
           // Counted at its limit, it charges: one ampere is a step.
           Case{"a charge point loosened", "cp", "phaseCount", 4200.0, 6000.0,
                [](const OptW& w) { return w && *w > 5000.0 && *w <= 5940.0; }, 30},
           // The idle rod above it is raised to its 3 kW first.
           Case{"a battery loosened", "bat", "batteryLevel", 1000.0, 20000.0, [](const OptW& w) { return !w; }, 40},
           Case{"a battery loosened a little", "bat", "batteryLevel", 1000.0, 3000.0,
                [](const OptW& w) { return w && *w > 2000.0 && *w <= 2970.0; }, 80},
       }) {
    SCOPED_TRACE(c.name);
    StartHouse fresh;
    LimitTierFixture& f = fresh.fx;
    f.set(c.id, c.state, nullptr);
    f.lpc(true, c.from);
    f.poll();
    f.tier().update_limits();
    OptW& limit = std::string(c.id) == "cp" ? fresh.cp() : fresh.bat();
    ASSERT_TRUE(limit.has_value());
    f.lpc(true, c.to);
    bool reached = false;
    // The controller closes 5 % of the gap per cycle.
    for (int cycle = 0; cycle < c.within && !reached; ++cycle) {
      f.advance(0.5);
      f.poll();
      f.tier().update_limits();
      reached = c.reached(limit);
    }
    EXPECT_TRUE(reached) << ::testing::PrintToString(limit);
  }
}

// An SG-Ready heat pump whose own power reads null is counted as one without
// a meter of its own: from the grid meter while running, 4200 W at Off; no
// error for a state it lists. A limit standing at the start cuts it.
TEST_F(LimitTierStartTest, AnSgReadyHeatPumpWhosePowerReadsNullCountsFromTheGridMeter) {
  LogCapture logs(testing::kLimitTierLogger);
  fx.set("sghp", "currentPower", nullptr);
  fx.set("sghp", "sgReadyMode", "Low");
  fx.set("ntp", "currentPower", 900.0);
  fx.poll();
  HeatPump& hp = fx.device<HeatPump>("sghp");
  EXPECT_EQ(fx.tier()._counted_power("sghp", hp), 900.0) << "the grid meter less the metered devices' 0 W";
  fx.lpc(true, 500.0);
  fx.poll();
  fx.tier().update_limits();
  EXPECT_EQ(sg(), int{SGReady::Off});
  fx.set("sghp", "sgReadyMode", "Off");
  fx.poll();
  EXPECT_EQ(fx.tier()._counted_power("sghp", hp), 4200.0);
  for (int cycle = 0; cycle < 4; ++cycle) {
    fx.advance(0.5);
    fx.step();
  }
  EXPECT_EQ(testing::lines_containing(logs, "ERROR"), 0) << logs.text();
}

// ---------------------------------------------------------------- set-point

TEST(LimitTierSetpointTest, AllowedConsumptionAddsPvAndTheDischargeOfBatteriesOutsideLpc) {
  struct Case {
    const char* name;
    double lpc;
    std::optional<double> pv;       // no value: no inverter
    std::optional<double> battery;  // no value: no battery
    bool battery_is_cls;
    double expected;
  };
  for (const Case& c :
       {Case{"bare", 4200.0, {}, {}, false, 4158.0}, Case{"discharging", 5000.0, -2000.0, -500.0, false, 7450.0},
        Case{"charging", 5000.0, -2000.0, 800.0, false, 6950.0},
        Case{"cls battery", 5000.0, -2000.0, -3000.0, true, 6950.0}, Case{"standby", 5000.0, 5.0, {}, false, 4945.0}}) {
    SCOPED_TRACE(c.name);
    std::vector<testing::Thing> things;
    if (c.pv) things.push_back({DeviceKind::PV, "pv", {{"currentPower", *c.pv}}});
    if (c.battery) things.push_back({DeviceKind::Battery, "bat", {{"currentPower", *c.battery}}});
    LimitTierFixture fx(things);
    battery_cls(fx, c.battery_is_cls);
    fx.poll();
    fx.tier().current_lpc = c.lpc;
    EXPECT_DOUBLE_EQ(fx.tier()._get_lpc_setpoint(), c.expected);
  }
}

// ---------------------------------------------------------------- driver

// A CLS heating rod of 8 kW and a PV inverter.
class LimitTierLpcDriverTest : public ::testing::Test {
 protected:
  LimitTierLpcDriverTest()
      : fx({{DeviceKind::PV, "pv", {{"currentPower", -1000.0}}},
            {DeviceKind::HeatingRod, "rod", {{"currentPower", 6000.0}}}}) {
    fx.configure(
        "get_heating_rod_configs", "heatingRodConfigurations",
        Json::array({{{"heatingRodThingId", "rod"}, {"maxElectricalPower", 8}, {"controllableLocalSystem", true}}}));
  }
  OptW rod_limit() { return fx.device<HeatingRod>("rod").lpc_heating_power_limit; }

  LimitTierFixture fx;
  LogCapture logs{testing::kLimitTierLogger};
};

TEST_F(LimitTierLpcDriverTest, ControllerIsBuiltOnTheFirstActiveStepAndRebuiltOnlyForANewValue) {
  // Inactive: every step clears the limits, and builds no controller.
  for (int i = 0; i < 3; ++i) {
    fx.device<HeatingRod>("rod").lpc_heating_power_limit = 100.0;
    fx.step();
    EXPECT_EQ(rod_limit(), std::nullopt);
  }
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "LPC is unrestricted, no limits applied.")), 3);
  EXPECT_FALSE(fx.tier().pid_lpc.has_value());

  logs.clear();
  fx.lpc(true, 4200.0);
  fx.step();
  EXPECT_EQ(logs.count(limit_tier_log_line(
                "DEBUG -", "Updating current LimitTier Controller due new lpc Value 4200.0 (old 22000)")),
            1);
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "Calculated PID setpoint: 5158.0")), 2);
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "Limit reached, enforcing limits with controll_power -42.1.")), 1);
  EXPECT_EQ(fx.tier().current_lpc, 4200.0);
  EXPECT_EQ(rod_limit(), 6000.0);  // held at what it draws

  // More PV only moves the set-point.
  logs.clear();
  fx.set("pv", "currentPower", -1500.0);
  fx.advance(0.5);
  fx.step();
  EXPECT_EQ(fx.tier().pid_lpc->setpoint, 5658.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "Limit reached, enforcing limits with controll_power -17.1.")), 1);

  // A pause of the limit keeps the controller.
  fx.lpc(false, 4200.0);
  fx.step();
  fx.lpc(true, 4200.0);
  logs.clear();
  fx.advance(0.5);
  fx.step();
  for (const auto& line : logs.lines()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("Updating current")));

  fx.lpc(true, 3000.0);
  fx.step();
  EXPECT_EQ(logs.count(limit_tier_log_line(
                "DEBUG -", "Updating current LimitTier Controller due new lpc Value 3000.0 (old 4200.0)")),
            1);
  EXPECT_EQ(fx.tier().current_lpc, 3000.0);
}

TEST_F(LimitTierLpcDriverTest, RoomUnderTheSetpointRelaxesAndTheStepSendsNothing) {
  fx.set("rod", "currentPower", 4000.0);
  fx.lpc(true, 4200.0);
  fx.poll();
  fx.device<HeatingRod>("rod").lpc_heating_power_limit = 4000.0;
  LimitTier& tier = fx.tier();  // reads the configuration
  const auto calls_before = fx.nymea().calls().size();
  tier.update_limits();
  EXPECT_EQ(fx.nymea().calls().size(), calls_before);
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -",
                                           "Limit not reached, relaxing limits with controll_power 57.900000000000006. "
                                           "ClS_consumption: 4000.0, setpoint: 5158.0")),
            1);
  EXPECT_DOUBLE_EQ(*rod_limit(), 4057.9);
}

// Within the aim a negative output is only the controller's derivative,
// its answer to a step up of the consumption: nothing is cut for it. Over
// the aim the enforcing step cuts as ever.
TEST_F(LimitTierLpcDriverTest, WithinTheAimNothingIsCut) {
  fx.set("rod", "currentPower", 4000.0);
  fx.lpc(true, 4200.0);  // set-point 5158 W with the PV's 1000 W
  fx.step();
  const OptW before = rod_limit();
  fx.set("rod", "currentPower", 5100.0);
  fx.advance(0.5);
  logs.clear();
  fx.step();
  EXPECT_EQ(rod_limit(), before);
  EXPECT_EQ(logs.count(limit_tier_log_line("DEBUG -", "Limit reached, enforcing limits with controll_power -8.1.")), 0)
      << logs.text();
  fx.set("rod", "currentPower", 5300.0);
  fx.advance(0.5);
  fx.step();
  ASSERT_TRUE(rod_limit().has_value());
  EXPECT_LT(*rod_limit(), 5300.0);
}

TEST_F(LimitTierLpcDriverTest, NoControllerOutputChangesNoLimit) {
  // Absurd readings overflow the set-point.
  fx.set("pv", "currentPower", -1.7e308);
  fx.lpc(true, 1.7e308);
  fx.poll();
  fx.device<HeatingRod>("rod").lpc_heating_power_limit = 100.0;
  fx.tier().update_limits();
  EXPECT_EQ(logs.count(limit_tier_log_line("WARNING WSOLVANE0003", "PID controller did not return a valid output.")),
            1);
  EXPECT_EQ(rod_limit(), 100.0);
}

// The tier's lines on the devices it limits, from the logger's name on; taken
// from the capture.
std::vector<std::string> lpc_limit_lines(LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    if (line.find("(consumption limit).") != std::string::npos) lines.push_back(line.substr(line.find(" - ") + 3));
  }
  logs.clear();
  return lines;
}

std::string lpc_limit_line(const std::string& message) {
  return std::string(testing::kLimitTierLogger) + " " + message;
}

// The heat pump's controller takes each level the tier allows, so each step
// is told, with the heat pump's name in nymea.
TEST(LimitTierLpcDecisionTest, EachSgReadyStepIsToldByName) {
  LimitTierFixture fx({{DeviceKind::HeatPump, "sghp", {{"sgReadyMode", "Low"}}, {"smartgridheatpump"}}}, 5000.0);
  fx.nymea().add_thing("sghp", "class-sghp", "Heat pump");
  fx.configure("get_heating_configs", "heatingConfigurations",
               Json::array({{{"heatPumpThingId", "sghp"}, {"controllableLocalSystem", true},
                             {"maxElectricalPower", 1.0}}}));
  LogCapture logs(testing::kLimitTierLogger);
  // A limit that starts while the tier runs, at the usual pace.
  fx.step();
  fx.advance(0.5);
  fx.lpc(true, 3000.0);
  fx.step();
  fx.advance(0.5);
  fx.step();
  fx.advance(0.5);
  fx.step();  // at 1 the pass goes on: nothing new
  EXPECT_THAT(lpc_limit_lines(logs),
              ::testing::ElementsAre(lpc_limit_line("'Heat pump' sghp limited to SG-Ready 2 (consumption limit)."),
                                     lpc_limit_line("'Heat pump' sghp limited to SG-Ready 1 (consumption limit).")));
  // A wider limit: one level back, then none, once a minute has passed
  // since the last cut.
  fx.set("sghp", "sgReadyMode", "Off");
  fx.lpc(true, 10000.0);
  fx.advance(0.5);
  fx.step();
  EXPECT_THAT(lpc_limit_lines(logs), ::testing::IsEmpty());
  fx.advance(60.0);
  fx.advance(0.5);
  fx.step();
  fx.advance(0.5);
  fx.step();
  EXPECT_THAT(lpc_limit_lines(logs),
              ::testing::ElementsAre(lpc_limit_line("'Heat pump' sghp limited to SG-Ready 2 (consumption limit)."),
                                     lpc_limit_line("'Heat pump' sghp no longer limited (consumption limit).")));
}

// A power limit is told when it starts and when it ends, by the device's name;
// a charge point's controller tells what its limit does to the charger, so
// the tier does not.
TEST(LimitTierLpcDecisionTest, APowerLimitIsToldByNameAndAChargePointsByItsController) {
  LimitTierFixture fx({{DeviceKind::HeatingRod, "rod", {{"currentPower", 2000.0}}},
                       {DeviceKind::ChargePoint,
                        "cp",
                        {{"currentPower", 7000}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}}},
                      9000.0);
  fx.nymea().add_thing("rod", "class-rod", "Heating rod");
  fx.nymea().add_thing("cp", "class-cp", "Charge point");
  fx.configure(
      "get_heating_rod_configs", "heatingRodConfigurations",
      Json::array({{{"heatingRodThingId", "rod"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", true}}}));
  fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
               Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
  LogCapture logs(testing::kLimitTierLogger);
  // The draws do not follow the limits: each pass lowers further, down to the
  // charge point.
  fx.lpc(true, 2000.0);
  for (int cycle = 0; cycle < 40 && !fx.device<ChargePoint>("cp").lpc_charging_power_limit; ++cycle) {
    fx.step();
    fx.advance(0.5);
  }
  ASSERT_TRUE(fx.device<ChargePoint>("cp").lpc_charging_power_limit.has_value());
  ASSERT_TRUE(fx.device<HeatingRod>("rod").lpc_heating_power_limit.has_value());
  EXPECT_THAT(lpc_limit_lines(logs),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  lpc_limit_line("'Heating rod' rod limited to [0-9]+ W \\(consumption limit\\)\\."))));
  fx.lpc(false, 2000.0);
  fx.step();
  EXPECT_EQ(fx.device<ChargePoint>("cp").lpc_charging_power_limit, std::nullopt);
  EXPECT_THAT(lpc_limit_lines(logs),
              ::testing::ElementsAre(lpc_limit_line("'Heating rod' rod no longer limited (consumption limit).")));
}

TEST(LimitTierLpcErrorTest, AHeatPumpWithoutItsRecordDoesNotStopTheLppStep) {
  LimitTierFixture fx({{DeviceKind::HeatPump, "hp", {{"currentPower", 100.0}}}, {DeviceKind::PV, "pv"}});
  fx.configure("get_pv_configs", "pvConfigurations",
               Json::array({{{"pvThingId", "pv"}, {"controllableLocalSystem", true}}}));
  fx.lpc(true, 4200.0);
  fx.poll();
  fx.device<PV>("pv").lpp_pv_limit = 123.0;  // LPP is inactive: its step clears this
  EXPECT_NO_THROW(fx.tier().update_limits());
  EXPECT_EQ(fx.device<PV>("pv").lpp_pv_limit, std::nullopt);
}

// ---------------------------------------------------------------- relaxing

TEST(LimitTierRelaxTest, RelaxLimitRaisesByTheSurplusAndRemovesALimitAtTheMaximum) {
  struct Case {
    OptW limit;
    double surplus;
    OptW new_limit;
    double rest;
  };
  for (const Case& c :
       {Case{{}, 800.0, {}, 800.0}, Case{12000.0, 800.0, {}, 800.0}, Case{11040.0, 800.0, {}, 800.0},
        Case{4000.0, 800.0, 4800.0, 0.0}, Case{10500.0, 800.0, 11040.0, 260.0}, Case{10240.0, 800.0, 11040.0, 0.0}}) {
    SCOPED_TRACE(c.limit.value_or(-1));
    const auto [new_limit, rest] = LimitTier::_relax_limit(c.limit, 11040.0, c.surplus);
    EXPECT_EQ(new_limit, c.new_limit);
    EXPECT_DOUBLE_EQ(rest, c.rest);
  }
}

// A CLS charge point above a CLS battery (5 kW), with the LPC controller set
// so that the room under the set-point is what the test asks.
class LimitTierRelaxPassTest : public ::testing::Test {
 protected:
  LimitTierRelaxPassTest()
      : fx({{DeviceKind::Battery, "bat", {{"currentPower", 0.0}, {"powerLimitConsumer", 0.0, 0.0, 5000.0}}},
            {DeviceKind::HeatPump, "sghp", {{"sgReadyMode", "Off"}}, {"smartgridheatpump"}},
            {DeviceKind::ChargePoint,
             "cp",
             {{"currentPower", 150}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}},
            {DeviceKind::Car, "car", {{"minChargingCurrent", 6, 6, 32}}}}) {
    battery_cls(fx, true);
    fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
                 Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
    fx.configure(
        "get_heating_configs", "heatingConfigurations",
        Json::array({{{"heatPumpThingId", "sghp"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", false}}}));
  }
  // The room under the set-point: the set-point less the CLS consumption.
  void room(double watts) {
    fx.poll();
    fx.tier().pid_lpc = fx.tier()._init_pid(fx.tier()._calculate_cls_consumption() + watts);
  }
  ChargePoint& cp() { return fx.device<ChargePoint>("cp"); }
  Battery& bat() { return fx.device<Battery>("bat"); }

  LimitTierFixture fx;
};

TEST_F(LimitTierRelaxPassTest, ChargePointIsRaisedOnlyWithRoomForMoreThanOneStep) {
  struct Case {
    const char* name;
    long long power;
    bool with_car;
    long long car_min;
    double step;
  };
  for (const Case& c :
       {Case{"charging: one ampere", 150, false, 0, 690.0}, Case{"idle: the charger's minimum", 100, false, 0, 4140.0},
        Case{"idle: the car's minimum", 50, true, 6, 4140.0},
        Case{"idle: a higher car minimum", 50, true, 10, 6900.0}}) {
    SCOPED_TRACE(c.name);
    fx.set("cp", "currentPower", c.power);
    fx.set("car", "minChargingCurrent", c.car_min, 6, 32);
    cp().assigned_car = c.with_car ? std::dynamic_pointer_cast<Car>(fx.registry().get_device_by_id("car")) : nullptr;
    for (const auto& [gap, raised] : {std::pair{c.step, false}, std::pair{c.step + 1.0, true}}) {
      cp().lpc_charging_power_limit = 4000.0;
      bat().lpc_battery_power_limit = 1000.0;
      room(gap);
      fx.tier()._relax_lpc_limits(500.0);
      EXPECT_EQ(cp().lpc_charging_power_limit, raised ? 4500.0 : 4000.0) << gap;
      // A charge point that is not raised leaves the surplus to those below it.
      EXPECT_EQ(bat().lpc_battery_power_limit, raised ? 1000.0 : 1500.0) << gap;
    }
  }
}

TEST_F(LimitTierRelaxPassTest, SurplusPassesDownFromAChargePointAtItsMaximum) {
  cp().lpc_charging_power_limit = 10500.0;  // maximum 16 A x 3 x 230 V = 11040 W
  bat().lpc_battery_power_limit = 1000.0;
  room(5000.0);
  fx.tier()._relax_lpc_limits(800.0);
  EXPECT_EQ(cp().lpc_charging_power_limit, 11040.0);
  EXPECT_EQ(bat().lpc_battery_power_limit, 1260.0);
  // The next pass removes the limit at the maximum and passes everything on.
  fx.tier()._relax_lpc_limits(800.0);
  EXPECT_EQ(cp().lpc_charging_power_limit, std::nullopt);
  EXPECT_EQ(bat().lpc_battery_power_limit, 2060.0);
}

TEST_F(LimitTierRelaxPassTest, SgReadyPumpReturnsOneLevelAtATime) {
  fx.configure(
      "get_heating_configs", "heatingConfigurations",
      Json::array({{{"heatPumpThingId", "sghp"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", true}}}));
  fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
               Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", false}}}));
  auto& hp = fx.device<HeatPump>("sghp");
  struct Case {
    std::optional<int> level;
    double room;
    std::optional<int> after;
    bool battery_raised;
  };
  for (const Case& c : {Case{1, 3001.0, 2, false},  // room beyond the pump's 3 kW: level 2, pass ends
                        Case{2, 3001.0, {}, true},  // then no limit, pass goes on
                        Case{{}, 3001.0, {}, true}, Case{1, 3000.0, 1, true}}) {  // not enough room: unchanged
    SCOPED_TRACE(c.level.value_or(0));
    hp.lpc_sg_ready_limit = c.level;
    bat().lpc_battery_power_limit = 1000.0;
    room(c.room);
    fx.tier()._relax_lpc_limits(500.0);
    EXPECT_EQ(hp.lpc_sg_ready_limit, c.after);
    EXPECT_EQ(bat().lpc_battery_power_limit, c.battery_raised ? 1500.0 : 1000.0);
  }
}

TEST_F(LimitTierRelaxPassTest, FeedingLowerPrioritiesCountAsNothingAndMissingStatesAreReported) {
  LogCapture logs(testing::kLimitTierLogger);
  fx.set("bat", "currentPower", -3000.0);
  room(0.0);
  EXPECT_EQ(fx.tier()._get_power_potential_lower_prio_devices("cp"), 0.0);
  EXPECT_EQ(
      logs.count(limit_tier_log_line(
          "WARNING WSOLVANE0056", "Calculated power of lower priority devices is negative (-3000.0). Setting to 0.")),
      1);

  // A battery without its limit state is passed over.
  fx.remove("bat", "powerLimitConsumer");
  cp().lpc_charging_power_limit = 4000.0;
  room(5000.0);
  fx.tier()._relax_lpc_limits(500.0);
  EXPECT_EQ(cp().lpc_charging_power_limit, 4500.0);
  fx.tier()._relax_lpc_limits(500.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0065",
                                           "Battery bat has no powerLimitConsumer state. can't relax limit")),
            0);
  cp().lpc_charging_power_limit = 10500.0;
  fx.tier()._relax_lpc_limits(2000.0);  // more than the charge point takes: on to the battery
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0065",
                                           "Battery bat has no powerLimitConsumer state. can't relax limit")),
            1);

  // Without a controller nothing is raised.
  fx.tier().pid_lpc.reset();
  cp().lpc_charging_power_limit = 4000.0;
  fx.tier()._relax_lpc_limits(500.0);
  EXPECT_EQ(cp().lpc_charging_power_limit, 4000.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0063",
                                           "No PID controller initialized. So LPC limit can't be lowered")),
            1);
}

// A lower-priority device that lists its power, or its SG-Ready level, but
// reads it null has nothing known to give up: it counts nothing, and a state
// it has raises no error.
TEST(LimitTierLowerPriorityTest, AStateListedButReadNullCountsNothingAndRaisesNoError) {
  LimitTierFixture fx({{DeviceKind::HeatPump, "hp", {{"currentPower", 900.0}}, {"smartmeterconsumer"}},
                       {DeviceKind::HeatPump,
                        "sghp",
                        {{"sgReadyMode", "Low"}, {"currentPower", 800.0}},
                        {"smartgridheatpump", "smartmeterconsumer"}},
                       {DeviceKind::ChargePoint,
                        "cp1",
                        {{"currentPower", 700}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}},
                       {DeviceKind::ChargePoint,
                        "cp2",
                        {{"currentPower", 0}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}}});
  fx.configure("get_heating_configs", "heatingConfigurations",
               Json::array({{{"heatPumpThingId", "hp"}, {"controllableLocalSystem", true}},
                            {{"heatPumpThingId", "sghp"}, {"controllableLocalSystem", true}}}));
  fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
               Json::array({{{"evChargerThingId", "cp1"}, {"controllableLocalSystem", true}}}));
  fx.poll();
  EXPECT_EQ(fx.tier()._get_power_potential_lower_prio_devices("cp2"), 900.0 + 800.0 + 700.0);
  LogCapture logs(testing::kLimitTierLogger);
  fx.set("hp", "currentPower", nullptr);
  fx.set("sghp", "sgReadyMode", nullptr);
  fx.set("cp1", "currentPower", nullptr);
  fx.poll();
  EXPECT_EQ(fx.tier()._get_power_potential_lower_prio_devices("cp2"), 0.0);
  EXPECT_EQ(testing::lines_containing(logs, "ERROR"), 0) << logs.text();
}

// ---------------------------------------------------------------- enforcing

TEST(LimitTierEnforceTest, EnforceLimitLowersByTheDeficitNeverBelowZero) {
  struct Case {
    const char* name;
    double max;
    OptW limit;
    double deficit;
    OptW draw;
    double new_limit;
    double rest;
  };
  for (const Case& c : {Case{"unlimited charger held at its draw", 11040.0, {}, -500.0, 4000.0, 4000.0, 6540.0},
                        Case{"battery lowered", 5000.0, 3000.0, -1200.0, 3000.0, 1800.0, 0.0},
                        Case{"clamped at 0 W", 5000.0, 500.0, -2000.0, 500.0, 0.0, -1500.0},
                        Case{"drawing above its limit", 5000.0, 3000.0, -800.0, 3500.0, 2200.0, 0.0},
                        Case{"discharging battery: 0 W, not its feed-in", 5000.0, {}, -300.0, -2000.0, 0.0, 4700.0},
                        Case{"limit above the maximum", 9000.0, 20000.0, -1000.0, 8500.0, 8000.0, 0.0},
                        Case{"no draw known", 3000.0, {}, -500.0, {}, 2500.0, 0.0}}) {
    SCOPED_TRACE(c.name);
    const auto [new_limit, rest] = LimitTier::_enforce_limit(c.max, c.limit, c.deficit, c.draw);
    EXPECT_DOUBLE_EQ(new_limit, c.new_limit);
    EXPECT_DOUBLE_EQ(rest, c.rest);
  }
}

// Two CLS batteries below a CLS SG-Ready heat pump and a CLS charge point.
class LimitTierEnforcePassTest : public ::testing::Test {
 protected:
  LimitTierEnforcePassTest()
      : fx({{DeviceKind::Battery, "bat1", {{"currentPower", 1000.0}, {"powerLimitConsumer", 0.0, 0.0, 5000.0}}},
            {DeviceKind::Battery, "bat2", {{"currentPower", 2000.0}, {"powerLimitConsumer", 0.0, 0.0, 5000.0}}},
            {DeviceKind::HeatPump, "sghp", {{"sgReadyMode", "Standard"}}, {"smartgridheatpump"}},
            {DeviceKind::Switch, "sw"},
            {DeviceKind::ChargePoint,
             "cp",
             {{"currentPower", 7000}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}}}) {
    fx.configure("get_battery_configs", "batteryConfigurations",
                 Json::array({{{"batteryThingId", "bat1"}, {"controllableLocalSystem", true}}}));
    fx.configure("get_heating_configs", "heatingConfigurations",
                 Json::array({{{"heatPumpThingId", "sghp"}, {"controllableLocalSystem", true}}}));
    fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
                 Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
    fx.poll();
  }
  OptW& bat1() { return fx.device<Battery>("bat1").lpc_battery_power_limit; }
  OptW& bat2() { return fx.device<Battery>("bat2").lpc_battery_power_limit; }
  std::optional<int>& sg() { return fx.device<HeatPump>("sghp").lpc_sg_ready_limit; }
  OptW& cp() { return fx.device<ChargePoint>("cp").lpc_charging_power_limit; }

  LimitTierFixture fx;
};

TEST_F(LimitTierEnforcePassTest, LowestPriorityFirstUntilTheDeficitIsCoveredWithinOneWatt) {
  struct Case {
    double deficit;
    double bat1_before;
    OptW bat1_after;
    OptW bat2_after;
  };
  // A deficit of 0 still holds the first device at what it draws.
  for (const Case& c :
       {Case{-1001.0, 1000.0, 0.0, 2000.0}, Case{-1001.5, 1000.0, 0.0, 1998.5}, Case{0.0, 3000.0, 1000.0, 2000.0}}) {
    SCOPED_TRACE(c.deficit);
    bat1() = c.bat1_before;
    bat2() = 2000.0;
    fx.tier()._enforce_lpc_limits(c.deficit);
    EXPECT_EQ(bat1(), c.bat1_after);
    EXPECT_EQ(bat2(), c.bat2_after);
  }
}

TEST_F(LimitTierEnforcePassTest, SgReadyPumpStepsOneLevelPerPassThenTheChargePointFollows) {
  // Both batteries (CLS by the one battery configuration) already at 0 W.
  bat1() = 0.0;
  bat2() = 0.0;
  fx.set("bat1", "currentPower", 0.0);
  fx.set("bat2", "currentPower", 0.0);
  fx.poll();
  const std::vector<std::pair<std::optional<int>, OptW>> passes = {{2, {}}, {1, {}}, {1, 7000.0}, {1, 6500.0}};
  for (const auto& [level, charge_point] : passes) {
    fx.tier()._enforce_lpc_limits(-500.0);
    EXPECT_EQ(sg(), level);
    EXPECT_EQ(cp(), charge_point);
  }
}

// nymea refuses the limit of a device: it frees nothing, so the next device
// is cut for it in the same pass, a battery's or an SG-Ready step's, and it
// counts as nothing a lower priority could give up; its own limit is the
// room the others leave it (an SG-Ready cap: the highest level that fits
// it), for when nymea takes it, so that nothing is then cut twice.
TEST_F(LimitTierEnforcePassTest, ADeviceWhoseLimitNymeaRefusesGetsTheNextCutForIt) {
  const auto refuse_limit = [&](const std::function<void()>& write) {
    fx.nymea().refuse_actions("", "ThingErrorHardwareNotAvailable");
    write();
    fx.nymea().refuse_actions("", std::nullopt);
  };
  LimitTier& tier = fx.tier();
  tier.pid_lpc = tier._init_pid(0.0);
  // The set-point leaves the device `room` W beside what the others draw.
  const auto room_for = [&tier](const std::string& id, double room) {
    tier.pid_lpc->setpoint =
        tier._calculate_cls_consumption() - tier._counted_power(id, *tier._get_cls_devices().find(id)->get()).value_or(0.0) + room;
  };
  bat1() = 1000.0;
  bat2() = 2000.0;
  refuse_limit([&] { fx.device<Battery>("bat1").set_max_charging_power(1000.0); });
  ASSERT_TRUE(fx.device<Battery>("bat1").limit_refused());
  EXPECT_EQ(tier._get_power_potential_lower_prio_devices("bat2"), 0.0);
  room_for("bat1", 400.0);
  tier._enforce_lpc_limits(-1001.0);
  EXPECT_EQ(bat1(), 400.0);
  EXPECT_EQ(bat2(), 999.0);

  bat1() = bat2() = 0.0;
  fx.set("bat1", "currentPower", 0.0);
  fx.set("bat2", "currentPower", 0.0);
  fx.configure("get_heating_configs", "heatingConfigurations",
               Json::array({{{"heatPumpThingId", "sghp"}, {"controllableLocalSystem", true}, {"meanSgr2", 600},
                             {"meanSgr3", 1800}, {"maxElectricalPower", 3.0}}}));
  fx.poll();
  sg() = 3;
  refuse_limit([&] { fx.device<HeatPump>("sghp").set_sg_ready_state("Off"); });
  room_for("sghp", 1000.0);
  tier._enforce_lpc_limits(-500.0);
  EXPECT_EQ(sg(), 2);
  EXPECT_EQ(cp(), 7000.0);
}

TEST_F(LimitTierEnforcePassTest, DevicesWithoutTheStatesTheyNeedArePassedOver) {
  LogCapture logs(testing::kLimitTierLogger);
  fx.remove("bat1", "powerLimitConsumer");
  fx.remove("cp", "currentPower");
  fx.poll();
  sg() = 1;
  fx.tier()._enforce_lpc_limits(-500.0);
  EXPECT_EQ(bat1(), std::nullopt);
  EXPECT_EQ(bat2(), 2000.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0071", "Battery bat1 has no powerLimitConsumer state.")), 1);

  bat2() = 0.0;
  fx.set("bat2", "currentPower", 0.0);
  fx.poll();
  fx.tier()._enforce_lpc_limits(-500.0);
  EXPECT_EQ(cp(), std::nullopt);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0072", "Device cp has no currentPower state.")), 1);
}

// ---------------------------------------------------------------- per kind

// A CLS heating rod (3 kW) below a CLS heat pump without SG-Ready (2 kW) and a
// CLS charge point: each kind's own maximum, and how a missing present power
// is reported for each.
class LimitTierKindsTest : public ::testing::Test {
 protected:
  LimitTierKindsTest()
      : fx({{DeviceKind::HeatingRod, "rod", {{"currentPower", 2000.0}}},
            {DeviceKind::HeatPump, "hp", {{"currentPower", 1500.0}}},
            {DeviceKind::ChargePoint,
             "cp",
             {{"currentPower", 7000}, {"maxChargingCurrent", 16, 6, 16}, {"phaseCount", 3, 1, 3}}}}) {
    fx.configure(
        "get_heating_rod_configs", "heatingRodConfigurations",
        Json::array({{{"heatingRodThingId", "rod"}, {"maxElectricalPower", 3}, {"controllableLocalSystem", true}}}));
    fx.configure(
        "get_heating_configs", "heatingConfigurations",
        Json::array({{{"heatPumpThingId", "hp"}, {"maxElectricalPower", 2}, {"controllableLocalSystem", true}}}));
    fx.configure("get_charging_optimization_configs", "chargingOptimizationConfigurations",
                 Json::array({{{"evChargerThingId", "cp"}, {"controllableLocalSystem", true}}}));
    fx.poll();
  }
  OptW& rod() { return fx.device<HeatingRod>("rod").lpc_heating_power_limit; }
  OptW& hp() { return fx.device<HeatPump>("hp").lpc_heating_power_limit; }
  OptW& cp() { return fx.device<ChargePoint>("cp").lpc_charging_power_limit; }

  LimitTierFixture fx;
};

TEST_F(LimitTierKindsTest, RelaxingPassesOverAChargePointWithoutItsPower) {
  LogCapture logs(testing::kLimitTierLogger);
  fx.remove("cp", "currentPower");
  fx.poll();
  fx.tier().pid_lpc = fx.tier()._init_pid(0.0);
  rod() = 2900.0;
  hp() = 1900.0;
  cp() = 4000.0;
  fx.tier()._relax_lpc_limits(500.0);
  EXPECT_EQ(cp(), 4000.0);
  EXPECT_EQ(hp(), 2000.0);
  EXPECT_EQ(rod(), 3000.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0064",
                                           "Device cp has no currentPower state. So LPC limit can't be lowered")),
            1);
}

TEST_F(LimitTierKindsTest, EnforcingPassesOverAHeatPumpWithoutItsPower) {
  LogCapture logs(testing::kLimitTierLogger);
  fx.remove("hp", "currentPower");
  fx.poll();
  hp() = 2000.0;
  cp() = 4000.0;
  // The rod from its 3 kW maximum to 0 W covers 3000 W of the deficit.
  fx.tier()._enforce_lpc_limits(-3500.0);
  EXPECT_EQ(rod(), 0.0);
  EXPECT_EQ(hp(), 2000.0);
  EXPECT_EQ(cp(), 3500.0);
  EXPECT_EQ(logs.count(limit_tier_log_line("ERROR ESOLVANE0074", "HeatPump hp has no currentPower state.")), 1);
}

}  // namespace
}  // namespace solvane
