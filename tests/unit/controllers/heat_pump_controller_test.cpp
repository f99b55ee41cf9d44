// The heat-pump controllers' base: the mode table, the choice of the
// controller kind, the configuration lookup; and the PV-surplus heat pump.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/heat_pump_controller.hpp"
#include "solvane/devices/device_kinds.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Action;
using testing::heating_house;
using testing::House;
using testing::LogCapture;
using testing::lines_containing;
using testing::Thing;
using Json = nlohmann::ordered_json;

// Puts a configuration list with a single entry in place, so an earlier entry for the same heat
// pump is replaced, not merged. The given fields are laid over the thing id. Called from a setup
// callback, before the house is built, it only stores the list; on a built house it also has the
// configuration read again, so that the controller under test sees the change.
void hpc_configure(House& house, const std::string& id, Json fields) {
  Json entry = {{"heatPumpThingId", id}};
  entry.update(fields);
  house.configure_list("get_heating_configs", "heatingConfigurations", Json::array({entry}));
  if (house.fx.built()) house.read_config();
}

TEST(HPOptimizationModeTest, TheConfigurationsModeTextIsComparedExactly) {
  House house(heating_house({{DeviceKind::HeatPump, "hp", {{"sgReadyMode", "Low"}}, {"smartgridheatpump"}}},
                            [](House& h) { hpc_configure(h, "hp", Json::object()); }));
  // Built once for all cases: the loop changes only the configuration, so a mode remembered from
  // construction or from an earlier case would fail here.
  SGReadyHPController hp(house.device<HeatPump>("hp"), house.ems());
  struct Case {
    const char* name;
    Json fields;  // the entry's optimizationMode member, if any
    std::optional<HPOptimizationMode> mode;  // none: ValueError
  };
  // A missing key and an explicit null differ: without the key the mode is off, with null it is PV
  // surplus. An empty text counts as neither and is refused like any unknown one.
  const Case cases[] = {
      {"off", {{"optimizationMode", "OptimizationModeOff"}}, HPOptimizationMode::OptimizationModeOff},
      {"key missing", Json::object(), HPOptimizationMode::OptimizationModeOff},
      {"null", {{"optimizationMode", nullptr}}, HPOptimizationMode::OptimizationModePVSurplus},
      {"pv surplus", {{"optimizationMode", "OptimizationModePVSurplus"}}, HPOptimizationMode::OptimizationModePVSurplus},
      {"dynamic pricing", {{"optimizationMode", "OptimizationModeDynamicPricing"}},
       HPOptimizationMode::OptimizationModeDynamicPricing},
      {"empty", {{"optimizationMode", ""}}, std::nullopt},
      {"letter case", {{"optimizationMode", "optimizationModeOff"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hpc_configure(house, "hp", c.fields);
    if (c.mode) {
      EXPECT_EQ(hp.get_opti_mode(), *c.mode);
    } else {
      EXPECT_THROW(hp.get_opti_mode(), ValueError);
    }
  }
}

TEST(HPControllerFactoryTest, TheInterfacesChooseTheControllerKind) {
  struct Case {
    std::vector<std::string> interfaces;
    const char* kind;  // null: ValueError
  };
  // The third row lists pvsurplusheatpump first and still expects the SG-Ready controller, so the
  // choice rests on precedence between the interfaces and not on their order in the list.
  const Case cases[] = {
      {{"smartgridheatpump"}, "SGReadyHPController"},
      {{"pvsurplusheatpump"}, "PVSurplusHPController"},
      {{"pvsurplusheatpump", "smartgridheatpump"}, "SGReadyHPController"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.interfaces));
    House house(heating_house(
        {{DeviceKind::HeatPump, "hp", {{"sgReadyMode", "Low"}}, c.interfaces}, {DeviceKind::HeatingRod, "rod"}},
        [](House& h) { hpc_configure(h, "hp", Json::object()); }));
    auto& hp = house.device<HeatPump>("hp");
    // Caught by hand because the message is compared too; ADD_FAILURE covers the path on which
    // nothing is thrown. Without a kind there is no controller to build, hence the continue.
    if (c.kind == nullptr) {
      try {
        HPController::hp_controller_class_factory(hp);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Heat pump does not support 'smartgridheatpump' or 'pvsurplusheatpump' interface.");
      }
      continue;
    }
    const ControllerKind cls = HPController::hp_controller_class_factory(hp);
    EXPECT_EQ(cls.name, c.kind);
    auto* built = house.ems().add_controller(house.fx.device<HeatPump>("hp"), cls);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->class_name(), c.kind);
    // The class refuses a device of another kind.
    EXPECT_THROW(cls.make(house.device<HeatingRod>("rod"), house.ems()), TypeError);
  }
}

// The factory accepts a heating rod at compile time, so the kind of device is checked at run time,
// and with another error type than a heat pump lacking both interfaces gets.
TEST(HPControllerFactoryTest, ADeviceOfAnotherKindIsATypeError) {
  House house(heating_house({{DeviceKind::HeatingRod, "rod"}}));
  try {
    HPController::hp_controller_class_factory(house.device<HeatingRod>("rod"));
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class HeatPump.");
  }
}

TEST(HPControllerTest, TheHeatingConfigurationIsLookedUpAtEveryAccess) {
  House house(heating_house({{DeviceKind::HeatPump, "hp", {}, {"pvsurplusheatpump"}}}, [](House& h) {
    hpc_configure(h, "hp", {{"meanSgr2", 700}});
  }));
  PVSurplusHPController hp(house.device<HeatPump>("hp"), house.ems());
  EXPECT_EQ(hp._heating_config().meanSgr2, 700.0);
  // The same controller must return 800 after having returned 700: a configuration cached at the
  // first access would fail the next check.
  hpc_configure(house, "hp", {{"meanSgr2", 800}});
  EXPECT_EQ(hp._heating_config().meanSgr2, 800.0);
  EXPECT_EQ(hp.measured_power(), std::nullopt);  // no currentPower state

  // This second heat pump is known to the EMS, but the configuration list holds only the entry for
  // "hp". The lookup goes by thing id and throws for it; it falls back neither to defaults nor to
  // the other pump's entry.
  auto unconfigured = make_device(DeviceKind::HeatPump, "hp2");
  house.ems().add_device(unconfigured);
  PVSurplusHPController other(static_cast<HeatPump&>(*unconfigured), house.ems());
  EXPECT_THROW(other._heating_config(), LookupError);
}

// ------------------------------------------------------------ PV-surplus heat pump

class PvSurplusHeatPumpTest : public ::testing::Test {
 protected:
  void build(std::vector<std::string> interfaces = {"pvsurplusheatpump", "limitableconsumer"}, bool surplus_state = true,
             double smallest_limit = 0.0) {
    // After the name come the value and, where given, the least and the greatest value the state
    // takes. controllableLocalSystem starts false while the configuration below asks for true,
    // which gives the first cycle a flag to write.
    std::vector<testing::ThingState> states = {{"activateLpc", false},
                                               {"powerLimitConsumer", 9000.0, smallest_limit, 9000.0},
                                               {"controllableLocalSystem", false},
                                               {"currentPower", 0.0}};
    if (surplus_state) states.push_back({"actualPvSurplus", 0.0});
    house = std::make_unique<House>(
        heating_house(std::vector<Thing>{{DeviceKind::HeatPump, "hp", states, std::move(interfaces)}}, [](House& h) {
          hpc_configure(h, "hp", {{"controllableLocalSystem", true}});
        }));
    hp = std::make_unique<PVSurplusHPController>(house->device<HeatPump>("hp"), house->ems());
  }
  // The poll comes first so that the update works on states read back from nymea. That is how a
  // flag or switch written in one cycle is found already set in the next and is not sent again.
  void cycle() {
    house->poll();
    hp->update();
  }

  // Members are destroyed in reverse order, so the controller goes before the house whose device
  // and EMS it was constructed with. Keep the house declared first.
  std::unique_ptr<House> house;
  std::unique_ptr<PVSurplusHPController> hp;
};

TEST_F(PvSurplusHeatPumpTest, TheInstantSurplusIsForwardedEveryCycle) {
  build();
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", 0.0},
                                            Action{"hp", "controllableLocalSystem", true}));
  // The second argument is what gets forwarded: 300 W, not 800 W. The request itself sends
  // nothing; the value is kept and written by the updates that follow, once in each of the two
  // cycles below.
  EXPECT_EQ(hp->handle_shiftable_power_request(800.0, 300.0), 0.0);
  cycle();
  cycle();  // sent again, unchanged
  EXPECT_THAT(house->actions(),
              ElementsAre(Action{"hp", "actualPvSurplus", 300.0}, Action{"hp", "actualPvSurplus", 300.0}));
  // A negative value is passed on as it is, not raised to 0: the pump is told -1200 W.
  hp->handle_shiftable_power_request(-100.0, -1200.0);
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", -1200.0}));

  LogCapture log("solvane.controllers");
  // The fault replaces the stored -1200 W with -500 W, which the next update sends like an
  // ordinary value. PV optimization still counts as enabled afterwards.
  hp->set_device_pv_surplus_fault_state();
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", -500.0}));
  EXPECT_EQ(lines_containing(log, "ESOLVANE0098"), 1);
  EXPECT_TRUE(hp->is_pv_optimization_enabled());
  EXPECT_EQ(hp->available_power_for_system(), 0.0);
}

TEST_F(PvSurplusHeatPumpTest, TheGridLimitIsPassedOnAndZeroIsALimit) {
  build();
  cycle();
  // Reading the actions also empties the record, so the start-up writes do not show up in the
  // comparisons below.
  house->actions();
  auto& device = house->device<HeatPump>("hp");
  // The limit is an optional: 0 W is a limit that holds, and only an empty optional means there is
  // none. A plain truth test on the number would let the pump run unlimited here.
  device.lpc_heating_power_limit = 0.0;
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", 0.0}, Action{"hp", "activateLpc", true},
                                            Action{"hp", "powerLimitConsumer", 0.0}));
  device.lpc_heating_power_limit = 12000.0;  // above the state's maximum: capped
  cycle();
  EXPECT_THAT(house->actions(),
              ElementsAre(Action{"hp", "actualPvSurplus", 0.0}, Action{"hp", "powerLimitConsumer", 9000.0}));
  // Ending the limit only turns the switch off; powerLimitConsumer keeps its 9000 W.
  device.lpc_heating_power_limit.reset();
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", 0.0}, Action{"hp", "activateLpc", false}));
  // No poll has run since activateLpc was written false, so the cached state still shows it on.
  // Cleanup must go by what was last written and not release a second time.
  hp->cleanup();
  EXPECT_THAT(house->actions(), IsEmpty());
}

// A stop while the limit holds gives its switch back: nothing stays forced by
// a daemon that no longer manages it.
TEST_F(PvSurplusHeatPumpTest, AStopUnderTheLimitGivesItsSwitchBack) {
  build();
  house->device<HeatPump>("hp").lpc_heating_power_limit = 1000.0;
  cycle();
  // The second cycle reads the switch back as on, so cleanup starts from a limit that nymea has
  // confirmed. It then sends only the switch, not a new limit value, and the ledger's note goes
  // with it.
  cycle();
  house->actions();
  hp->cleanup();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "activateLpc", false}));
  EXPECT_EQ(house->ems().release_ledger->find("hp", "activateLpc"), nullptr);
}

// Nymea refuses a limit below the state's minimum and the heat pump would
// keep its older, higher one.
TEST_F(PvSurplusHeatPumpTest, ALimitBelowTheSmallestOneGetsTheSmallestAndIsReportedOnce) {
  LogCapture log("solvane.controllers");
  build({"pvsurplusheatpump", "limitableconsumer"}, true, 1500.0);
  // 800 W is below the state's least value of 1500 W, so 1500 W is written; a refused write would
  // have left the initial 9000 W in force. The second cycle shows that the message is not repeated
  // while the limit stays the same.
  house->device<HeatPump>("hp").lpc_heating_power_limit = 800.0;
  cycle();
  cycle();
  EXPECT_EQ(house->fx.nymea().state("hp", "powerLimitConsumer"), 1500.0);
  EXPECT_EQ(lines_containing(log, "The consumption limit of 800.0 W lies below the smallest power limit of heat pump 'hp' hp ("),
            1);
}

TEST_F(PvSurplusHeatPumpTest, OnlyALimitableConsumerGetsTheControllableFlag) {
  // The controllableLocalSystem state is present and the configuration asks for true, yet nothing
  // is written: the missing limitableconsumer interface alone decides.
  build({"pvsurplusheatpump"});
  cycle();
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "actualPvSurplus", 0.0}));
}

TEST_F(PvSurplusHeatPumpTest, WithoutTheSurplusStateOneWarningAndTheLimitStillGoes) {
  LogCapture log("solvane.controllers");
  build({"pvsurplusheatpump", "limitableconsumer"}, false);
  house->device<HeatPump>("hp").lpc_heating_power_limit = 2000.0;
  cycle();
  cycle();
  // Two cycles, but one set of writes: the second poll finds the flag, the switch and the limit as
  // they were set. The missing surplus state drops only its own write and does not end the update
  // early.
  EXPECT_THAT(house->actions(), ElementsAre(Action{"hp", "controllableLocalSystem", true},
                                            Action{"hp", "activateLpc", true},
                                            Action{"hp", "powerLimitConsumer", 2000.0}));
  EXPECT_EQ(lines_containing(log, "WARNING - solvane.controllers.base_controller.PVSurplusHPController "
                                "PVSurplusHPController of HeatPump hp: the heat pump reports no actualPvSurplus value"),
            1);
}

}  // namespace
}  // namespace solvane
