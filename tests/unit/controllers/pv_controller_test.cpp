// The PV controller hands the production limit to the inverter, sends only
// what the inverter does not show yet, and restores the inverter's own limit,
// also after a restart.
#include "solvane/controllers/pv_controller.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"
#include "support/house.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace solvane::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const kPvLogger = "solvane.controllers.base_controller.PVController";

// An inverter with both limits, the export limit on at 8000 W and the
// production limit off at 10000 W.
Thing inverter(std::vector<std::string> interfaces) {
  return Thing{DeviceKind::PV,
               "pv",
               {{"currentPower", -3000.0},
                {"enableExportLimit", true},
                {"exportLimit", 8000.0},
                {"activateLpp", false},
                {"powerLimitProducer", 10000.0, 0.0, 10000.0}},
               std::move(interfaces)};
}

struct PvHouse {
  explicit PvHouse(std::vector<std::string> interfaces, const std::string& state_dir)
      : house({inverter(std::move(interfaces))}) {
    house.build({"HemsUseCasePv"});
    unit = &house.add<PVController>("pv", pv_controller_class(state_dir));
  }
  PV& pv() { return *house.fx.device<PV>("pv"); }
  void limit(std::optional<double> value) {
    pv().lpp_pv_limit = value;
    house.mark();
    house.step();
  }
  House house;
  PVController* unit = nullptr;
};

TEST(PVControllerTest, TheInterfaceDecidesWhichLimitIsSentAndOnlyChangesAreSent) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::vector<Action> first;
  };
  const std::vector<Case> cases = {
      {"export", {"limitgridexport"}, {{"pv", "exportLimit", 4200.0}}},
      {"both: export only", {"limitgridexport", "limitableproducer"}, {{"pv", "exportLimit", 4200.0}}},
      {"producer", {"limitableproducer"}, {{"pv", "activateLpp", true}, {"pv", "powerLimitProducer", 4200.0}}},
      {"neither", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PvHouse h(c.interfaces, dir.path().string());
    h.limit(4200.0);
    EXPECT_EQ(h.house.actions(), c.first);
    h.limit(4200.0);  // the poll shows it now
    EXPECT_THAT(h.house.actions(), IsEmpty());
    EXPECT_TRUE(h.unit->is_optimization_enabled());
    EXPECT_TRUE(h.unit->is_pv_optimization_enabled());
  }
}

TEST(PVControllerTest, ALimitOfZeroIsALimitAndAnOffSwitchIsTurnedOn) {
  TempDir dir;
  PvHouse h({"limitgridexport"}, dir.path().string());
  h.house.set("pv", "enableExportLimit", false);
  h.limit(0.0);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "enableExportLimit", true}, Action{"pv", "exportLimit", 0.0}));
  // Someone switches it off while the limit holds: only the switch is sent.
  h.house.set("pv", "enableExportLimit", false);
  h.limit(0.0);
  EXPECT_THAT(h.house.actions(), ElementsAre(Action{"pv", "enableExportLimit", true}));
}

TEST(PVControllerTest, AnInverterNeverLimitedIsLeftAlone) {
  TempDir dir;
  for (const auto& interface : {"limitgridexport", "limitableproducer"}) {
    SCOPED_TRACE(interface);
    PvHouse h({interface}, dir.path().string());
    h.limit(std::nullopt);
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(), IsEmpty());
  }
}

TEST(PVControllerTest, TheInverterGetsBackExactlyItsOwnLimitWhenTheProductionLimitEnds) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> interfaces;
    std::vector<Action> restore;
  };
  const std::vector<Case> cases = {
      // Its own export limit was on at 8000 W: the value comes back, the switch stays.
      {"export", {"limitgridexport"}, {{"pv", "exportLimit", 8000.0}}},
      // Its own production limit was off at 10000 W: value back, then switched off again.
      {"producer",
       {"limitableproducer"},
       {{"pv", "powerLimitProducer", 10000.0}, {"pv", "activateLpp", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PvHouse h(c.interfaces, dir.path().string());
    h.limit(3000.0);
    ASSERT_TRUE(h.unit->own_limit().has_value());
    h.limit(2500.0);  // a later limit does not replace the note
    // The release ledger holds the same restoring writes, for a start without a PV controller.
    const auto& ledger = *h.house.fx.ems().release_ledger;
    ASSERT_EQ(ledger.notes().size(), 1u);
    EXPECT_EQ(ledger.notes()[0].release.size(), 2u);
    h.limit(std::nullopt);
    EXPECT_EQ(h.house.actions(), c.restore);
    EXPECT_FALSE(h.unit->own_limit().has_value());
    EXPECT_TRUE(ledger.notes().empty());
    h.limit(std::nullopt);
    EXPECT_THAT(h.house.actions(), IsEmpty());
  }
}

TEST(PVControllerTest, TheNoteOutlivesARestart) {
  TempDir dir;
  {
    PvHouse first({"limitgridexport"}, dir.path().string());
    first.limit(3000.0);
  }
  // The next EMS finds the inverter as the first one left it.
  PvHouse second({"limitgridexport"}, dir.path().string());
  second.house.set("pv", "exportLimit", 3000.0);
  ASSERT_EQ(second.unit->own_limit(), (PvOwnLimit{"limitgridexport", true, 8000.0}));
  second.limit(std::nullopt);
  EXPECT_THAT(second.house.actions(), ElementsAre(Action{"pv", "exportLimit", 8000.0}));
  EXPECT_FALSE(second.unit->store().get("pv").has_value());
}

TEST(PVControllerTest, AnUnreadableNotesFileCountsAsEmptyAndIsReplacedByTheNextNote) {
  TempDir dir;
  const std::string path = PvOwnLimitStore::path_in(dir.path().string());
  std::ofstream(path) << "{not json";
  LogCapture log(kPvLogger);
  PvHouse h({"limitgridexport"}, dir.path().string());
  EXPECT_FALSE(h.unit->own_limit().has_value());
  EXPECT_EQ(log.lines().size(), 1u);
  h.limit(3000.0);
  EXPECT_EQ(h.unit->store().get("pv"), (PvOwnLimit{"limitgridexport", true, 8000.0}));
}

TEST(PVControllerTest, AnInverterLackingTheStatesOfItsLimitIsReportedOnceAndSkipped) {
  TempDir dir;
  LogCapture log(kPvLogger);
  PvHouse h({"limitgridexport"}, dir.path().string());
  h.house.remove("pv", "exportLimit");
  h.limit(3000.0);
  h.limit(3000.0);
  EXPECT_THAT(h.house.actions(), IsEmpty());
  EXPECT_EQ(log.count("ERROR - solvane.controllers.base_controller.PVController PV pv lacks the state exportLimit; its "
                      "production limit cannot be applied."),
            1);
}

TEST(PVControllerTest, OnlyAPvDeviceGetsOne) {
  TempDir dir;
  House house({{DeviceKind::Battery, "bat"}});
  house.build({"HemsUseCasePv"});
  auto battery = house.ems().device_manager->get_device_by_id("bat");
  try {
    house.ems().add_controller(battery, pv_controller_class(dir.path().string()));
    FAIL() << "no TypeError";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Device is not of class PV.");
  }
}

}  // namespace
}  // namespace solvane::testing
