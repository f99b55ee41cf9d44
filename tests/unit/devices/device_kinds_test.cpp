/*
 * Checks the two directions of the device kind table: building a device from a kind, and finding
 * the kind from the interfaces a thing lists. The first test walks through all kinds, so a new
 * kind is covered without a change here; the second fixes the outcome where a thing carries marks
 * of several kinds or of none.
 */
#include "solvane/devices/device_kinds.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "solvane/devices/base_device.hpp"

namespace solvane {
namespace {

TEST(DeviceKinds, EveryKindBuildsItsOwnClassAndIsFoundByItsMarks) {
  for (DeviceKind kind : all_device_kinds()) {
    const auto device = make_device(kind, "thing-1");
    SCOPED_TRACE(device->class_name());
    EXPECT_EQ(device->class_name(), device_kind_name(kind));
    EXPECT_EQ(device->nymea_thing_id, "thing-1");
    for (std::string_view mark : device_kind_interfaces(kind)) {
      // Each mark must lead back to its kind when it stands alone. Two kinds sharing a mark would
      // fail here, since the lookup returns a single kind.
      EXPECT_EQ(device_kind_for(std::vector<std::string>{std::string(mark)}), kind) << mark;
    }
  }
}

// The battery interface alone gives no kind; beside energystorage it is a Battery, beside
// electricvehicle a Car.
TEST(DeviceKinds, AThingIsTheKindOfItsMainFunction) {
  const struct {
    std::vector<std::string> interfaces;
    std::optional<DeviceKind> kind;
  } cases[] = {
      // The demo house's classes.
      {{"energymeter", "connectable"}, DeviceKind::EnergyMeter},
      {{"solarinverter", "smartmeterproducer", "limitgridexport"}, DeviceKind::PV},
      {{"energystorage", "battery", "controllablebattery"}, DeviceKind::Battery},
      {{"electricvehicle", "battery"}, DeviceKind::Car},
      {{"powersocket", "power", "smartmeterconsumer"}, DeviceKind::Switch},
      {{"datasource"}, DeviceKind::EPEXDataSource},
      // Heat pumps by any of their marks.
      {{"pvsurplusheatpump", "smartmeterconsumer"}, DeviceKind::HeatPump},
      {{"smartgridheatpump"}, DeviceKind::HeatPump},
      // Devices that meter their own energy are not grid meters.
      {{"energymeter", "evcharger"}, DeviceKind::ChargePoint},
      {{"energymeter", "solarinverter"}, DeviceKind::PV},
      {{"heatpump", "energymeter"}, DeviceKind::HeatPump},
      {{"energymeter", "gridsupport"}, DeviceKind::GridSupport},
      // Nothing the daemon drives.
      {{"battery", "power"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the interfaces of the failing row, as the rows have no titles.
    SCOPED_TRACE(::testing::PrintToString(c.interfaces));
    EXPECT_EQ(device_kind_for(c.interfaces), c.kind);
  }
}

}  // namespace
}  // namespace solvane
