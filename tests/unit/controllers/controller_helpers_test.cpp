// Telling the owner's changes of a device's own limit from the controller's
// writes: each change the owner makes while the limit holds is taken into the
// note, the second as well as the first.
#include "solvane/controllers/controller_helpers.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "solvane/devices/devices.hpp"
#include "support/house.hpp"

namespace solvane::testing {
namespace {

using controller_helpers::OwnerChanges;

// The owner sets the export limit twice in readings that follow each other:
// the note ends with the second value, whatever it is, also one the
// controller wrote long ago (which a reading no longer shows as its own).
TEST(OwnerChangesTest, ASecondChangeOfTheOwnerIsTakenAfterTheFirst) {
  const struct {
    const char* name;
    double second;  // W: the owner's second value
  } cases[] = {
      {"to another value", 4000.0},
      {"back to what the controller wrote 40 s before", 500.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    House house({{DeviceKind::PV, "pv", {{"currentPower", -3000.0}, {"exportLimit", 8000.0}}, {"limitgridexport"}}});
    house.build({"HemsUseCasePv"});
    const BaseDevice& pv = house.device<PV>("pv");
    ReleaseNote note{"pv", "enableExportLimit", {{"exportLimit", "exportLimit-id", 8000.0}}};
    OwnerChanges owner;
    // The controller writes 500 W and reads it back: of known origin.
    owner.wrote(note, "exportLimit", 500.0, 0.0);
    house.set("pv", "exportLimit", 500.0);
    house.poll();
    EXPECT_FALSE(owner.take(note, pv, 1.0));
    // The owner's first change.
    house.set("pv", "exportLimit", 2500.0);
    house.poll();
    EXPECT_TRUE(owner.take(note, pv, 2.0));
    EXPECT_EQ(note.release[0].value, 2500.0);
    // Its second, in the next reading.
    house.set("pv", "exportLimit", c.second);
    house.poll();
    EXPECT_TRUE(owner.take(note, pv, 40.0));
    EXPECT_EQ(note.release[0].value, c.second);
  }
}

}  // namespace
}  // namespace solvane::testing
