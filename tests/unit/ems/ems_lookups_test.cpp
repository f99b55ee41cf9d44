// Registering devices and controllers, and the lookups of the devices the
// configuration names.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/ems_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_receiver.hpp"

namespace solvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EmsFixture;
using testing::LogCapture;
using testing::RecordingReceiver;
using Json = nlohmann::ordered_json;

// No value and an empty list both come out empty here. Where the difference matters, the tests
// compare with std::nullopt directly.
std::vector<std::string> ids_of(const auto& devices) {
  std::vector<std::string> ids;
  if (devices) {
    for (const auto& device : *devices) ids.push_back(device->nymea_thing_id);
  }
  return ids;
}

// The house and its configuration disagree on purpose: hp2 is configured as a heat pump but
// registered as a switch, hp3 and car are configured but don't exist, and pv1 is configured twice.
// No cycle runs; the tests call the lookups directly on polled devices.
class EmsLookupsTest : public ::testing::Test {
 protected:
  EmsLookupsTest()
      : fx({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -300.0}}},
            {DeviceKind::Battery, "bat", {{"currentPower", 500.0}}},
            {DeviceKind::GridSupport, "grid", {}},
            {DeviceKind::PV, "pv1", {{"currentPower", -600.0}}},
            {DeviceKind::PV, "pv2", {{"currentPower", -300.0}}},
            {DeviceKind::HeatPump, "hp1", {}},
            {DeviceKind::Switch, "hp2", {}},
            {DeviceKind::Switch, "sw1", {}},
            {DeviceKind::ChargePoint, "cp", {}},
            {DeviceKind::DynamicElectricityPricing, "price", {}}}) {
    fx.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseSwitch", "HemsUseCaseCharging", "HemsUseCaseDynamicEPricing"});
    fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
    // The id comes wrapped in braces, and the lookup must still find the device registered as
    // plain `grid`.
    fx.set_reply("get_grid_support_thing_id", "{grid}");
    fx.set_reply("get_battery_configs", Json::parse(R"({"batteryConfigurations": [{"batteryThingId": "bat"}]})"));
    fx.set_reply("get_heating_configs", Json::parse(R"({"heatingConfigurations": [
        {"heatPumpThingId": "hp1"}, {"heatPumpThingId": "hp2"}, {"heatPumpThingId": "hp3"}]})"));
    fx.set_reply("get_switch_configs", Json::parse(R"({"switchConfigurations": [{"switchThingId": "sw1"}]})"));
    // pv2 has no kwPeak and pv1 has two entries. The peak power sums the entries, 5.2 + 0 + 1.0 =
    // 6.2, whereas the device list and the power count pv1 once.
    fx.set_reply("get_pv_configs", Json::parse(R"({"pvConfigurations": [
        {"pvThingId": "pv1", "kwPeak": 5.2}, {"pvThingId": "pv2"}, {"pvThingId": "pv1", "kwPeak": 1.0}]})"));
    fx.set_reply("get_charging_configs",
                 Json::parse(R"({"chargingConfigurations": [{"evChargerThingId": "cp", "carThingId": "car"}]})"));
    fx.set_reply("get_dynamic_e_pricing_configs",
                 Json::parse(R"({"dynamicElectricPricingConfigurations": [{"dynamicElectricPricingThingId": "price"}]})"));
    // The order matters: the devices are registered with the EMS that build() creates, and only
    // then can the poll fill in their readings.
    fx.build();
    fx.register_things();
    fx.ems().device_manager->update_devices();
    // These tests change the configured devices freely.
    signals::device_added().disconnect(Receiver(&fx.ems(), &EMS::on_device_added__or_removed));
    signals::device_removed().disconnect(Receiver(&fx.ems(), &EMS::on_device_added__or_removed));
  }

  EMS& ems() { return fx.ems(); }
  // Needed after each set_reply() that changes the configuration, so that the lookups work with
  // the new answers.
  void reread() { ems().tarvell_config->update_all(); }

  EmsFixture fx;
};

TEST_F(EmsLookupsTest, DevicesAreFoundUnderTheIdsTheConfigurationNames) {
  // These compare pointers: the lookup has to return the registered object itself, not an equal
  // copy.
  EXPECT_EQ(ems().get_ntp(), fx.device<EnergyMeter>("ntp"));
  EXPECT_EQ(ems().get_battery(), fx.device<Battery>("bat"));
  EXPECT_EQ(ems().get_grid_support(), fx.device<GridSupport>("grid"));
  EXPECT_EQ(ems().get_cp(), fx.device<ChargePoint>("cp"));
  EXPECT_EQ(ems().get_dyn_e_pricing(), fx.device<DynamicElectricityPricing>("price"));
  EXPECT_EQ(ems().get_car(), nullptr);  // configured, not registered
  // Only registered heat pumps, in configuration order; hp2 is a switch here.
  EXPECT_THAT(ids_of(ems().get_hps()), ElementsAre("hp1"));
  EXPECT_THAT(ids_of(ems().get_switches()), ElementsAre("sw1"));
  // An inverter named twice is listed once.
  EXPECT_THAT(ids_of(ems().get_pvs()), ElementsAre("pv1", "pv2"));
  // Producing inverters report negative power. The sum of -600 and -300 has its sign turned and
  // gives 900; a second count of pv1 would give 1500.
  EXPECT_EQ(ems().get_pv_power(), 900);
  // The configuration counts, named twice or not.
  EXPECT_DOUBLE_EQ(ems().get_pv_kwp(), 6.2);
}

TEST_F(EmsLookupsTest, EmptyOrUnknownIdsFindNothing) {
  struct Case {
    const char* grid_support;
    bool found;
  };
  // Braces are stripped however often they are repeated, so `{{grid}}` still finds the device,
  // while `{}` leaves no id to look for.
  const Case cases[] = {{"grid", true}, {"{{grid}}", true}, {"{}", false}, {"", false}, {"other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.grid_support);
    fx.set_reply("get_grid_support_thing_id", c.grid_support);
    reread();
    EXPECT_EQ(ems().get_grid_support() != nullptr, c.found);
  }
  fx.set_reply("get_root_meter", Json::object());
  // pv9 is configured but not registered, and its entry has no kwPeak, so both the power and the
  // peak power come out as zero.
  fx.set_reply("get_pv_configs", Json::parse(R"({"pvConfigurations": [{"pvThingId": "pv9"}]})"));
  fx.set_reply("get_heating_configs", Json::parse(R"({"heatingConfigurations": []})"));
  // hp1 is registered, but as a heat pump. An id is not enough; the device must also be of the
  // kind asked for.
  fx.set_reply("get_switch_configs", Json::parse(R"({"switchConfigurations": [{"switchThingId": "hp1"}]})"));
  reread();
  EXPECT_EQ(ems().get_ntp(), nullptr);
  // No value, not an empty list.
  EXPECT_EQ(ems().get_pvs(), std::nullopt);
  EXPECT_EQ(ems().get_hps(), std::nullopt);
  EXPECT_EQ(ems().get_switches(), std::nullopt);
  // The sums fall back to zero where the lists have no value, so callers can calculate with them
  // without a check.
  EXPECT_EQ(ems().get_pv_power(), 0.0);
  EXPECT_EQ(ems().get_pv_kwp(), 0.0);
}

TEST_F(EmsLookupsTest, SolarExcessCountsBatteryChargingUnlessAskedNotTo) {
  struct Case {
    double meter;
    std::optional<double> battery;
    double with_battery;
    double without_charging;
  };
  // The excess is the battery's power minus the meter's, with export negative at the meter and
  // charging positive at the battery. For the first row that is 500 + 300 = 800, and 300 once
  // charging is left out. Discharging always counts: -400 - 300 = -700 in both columns of the
  // second row.
  const Case cases[] = {
      {-300, 500, 800, 300},
      {300, -400, -700, -700},
      {-200, -500, -300, -300},
      {-650, std::nullopt, 650, 650},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.meter);
    fx.nymea().set_state("ntp", "currentPower", c.meter);
    // In the last row the battery keeps the -500 of the row before, but the configuration no
    // longer names it. The expected 650 shows that its reading is then ignored.
    if (c.battery) fx.nymea().set_state("bat", "currentPower", *c.battery);
    fx.set_reply("get_battery_configs", Json::parse(c.battery ? R"({"batteryConfigurations": [{"batteryThingId": "bat"}]})"
                                                              : R"({"batteryConfigurations": []})"));
    reread();
    // Two refreshes are needed: reread() fetches the configuration, this poll fetches the new
    // power readings.
    ems().device_manager->update_devices();
    EXPECT_EQ(ems().get_solar_excess(), c.with_battery);
    EXPECT_EQ(ems().get_solar_excess(false), c.without_charging);
  }
  // Without a meter there is nothing to calculate from, so the call throws instead of returning
  // zero as the PV sums do.
  fx.set_reply("get_root_meter", Json::object());
  reread();
  try {
    ems().get_solar_excess();
    // Reached only if nothing was thrown. Without it a missing exception would pass unnoticed.
    FAIL() << "no error";
  } catch (const SolvaneError& error) {
    EXPECT_STREQ(error.what(), "No NTP defined");
  }
}

TEST_F(EmsLookupsTest, TheChargePointControllerIsTheChargePointsController) {
  LogCapture log("solvane.ems");
  // The charge point is found but has no controller yet. This call accounts for the one "No
  // CPController found" line checked below.
  EXPECT_EQ(ems().get_cp_controller(), nullptr);
  auto* added = ems().add_controller(fx.device<BaseDevice>("cp"), fx.subsystems.cp_controller_class({}));
  EXPECT_EQ(ems().get_cp_controller(), added);
  // The controller stays registered, but the lookup goes through the configured charge point, so
  // it finds nothing once the configuration no longer names cp.
  fx.set_reply("get_charging_configs", Json::parse(R"({"chargingConfigurations": [{"evChargerThingId": ""}]})"));
  reread();
  EXPECT_EQ(ems().get_cp_controller(), nullptr);
  EXPECT_EQ(ems().get_cp_controller(), nullptr);
  // The two messages tell the causes apart: a charge point without controller, logged once above,
  // and no charge point at all, logged by each of the last two calls.
  EXPECT_EQ(log.count("DEBUG - solvane.ems No CPController found for the charge point. Returning None."), 1);
  EXPECT_EQ(log.count("DEBUG - solvane.ems No ChargePoint device found. Please add a ChargePoint device and set its "
                      "thing ID in the charging config to use the charging use case."),
            2);
}

TEST_F(EmsLookupsTest, AControllerIsBuiltOnlyForARegisteredDeviceWithoutOne) {
  LogCapture log("solvane.ems");
  auto unregistered = make_device(DeviceKind::HeatingRod, "rod");
  EXPECT_EQ(ems().add_controller(unregistered, fx.subsystems.heating_rod), nullptr);
  // A twin of a registered device is not the registered device.
  EXPECT_EQ(ems().add_controller(make_device(DeviceKind::Switch, "sw1"), fx.subsystems.switch_), nullptr);
  EXPECT_EQ(log.count("ERROR - solvane.ems Error: Cannot add controller. Please register device first."), 2);
  // Refusal comes before construction, so a rejected device leaves no half-used controller behind.
  EXPECT_THAT(fx.parts.controllers, IsEmpty());

  // This is the registered object itself, which is what add_controller() accepts; the twin above
  // had only the same id.
  auto sw1 = fx.device<BaseDevice>("sw1");
  auto* first = ems().add_controller(sw1, fx.subsystems.switch_);
  ASSERT_NE(first, nullptr);
  // Another class for the same device: refused before anything is built.
  EXPECT_EQ(ems().add_controller(sw1, fx.subsystems.battery), nullptr);
  EXPECT_EQ(log.count("WARNING WSOLVANE0028 solvane.ems Warning: You already added this controller for the device"), 1);
  // What was built, what the device points to and what the EMS holds must agree: one controller,
  // the first.
  EXPECT_EQ(fx.parts.controllers.size(), 1u);
  EXPECT_EQ(sw1->controller, first);
  EXPECT_EQ(ems().controllers.size(), 1u);

  // A kind that has not landed: no controller, one line per EMS.
  const ControllerKind missing{"HeatingRodController", {}};
  // pv1 and pv2 are registered and have no controller, so neither earlier refusal applies. What
  // stops them is the empty factory in `missing`.
  EXPECT_EQ(ems().add_controller(fx.device<BaseDevice>("pv1"), missing), nullptr);
  EXPECT_EQ(ems().add_controller(fx.device<BaseDevice>("pv2"), missing), nullptr);
  EXPECT_EQ(log.count("INFO - solvane.ems HeatingRodController is not available: its devices get no controller."), 1);
}

TEST_F(EmsLookupsTest, AChargePointsChargingAndPlugChangesArePassedOn) {
  RecordingReceiver charging;
  RecordingReceiver plugged;
  charging.connect(signals::evcharging_state_changed());
  plugged.connect(signals::evpluggedin_state_changed());
  fx.nymea().set_state("cp", "charging", true);
  // A change on another kind of device in the same poll. It must not reach the charge point's
  // signals, so the count below stays at one.
  fx.nymea().set_state("sw1", "power", true);
  ems().device_manager->update_devices();
  // Stops the test if nothing arrived, since the next lines read the first recorded call.
  ASSERT_EQ(charging.count(), 1u);
  // The new value travels in the sender's place, and the data stays empty.
  EXPECT_TRUE(charging.sender_at<bool>(0));
  EXPECT_FALSE(charging.calls[0].data.has_value());
  EXPECT_EQ(plugged.count(), 0u);
  fx.nymea().set_state("cp", "pluggedIn", true);
  ems().device_manager->update_devices();
  EXPECT_EQ(plugged.count(), 1u);
  // The charging state was read again in this poll but had not changed, so it is not passed on a
  // second time.
  EXPECT_EQ(charging.count(), 1u);

  // After cleanup nothing is passed on. (The cleanup waits for the shared
  // signals' receivers to go.)
  charging.disconnect(signals::evcharging_state_changed());
  plugged.disconnect(signals::evpluggedin_state_changed());
  ems().cleanup();
  charging.connect(signals::evcharging_state_changed());
  // A real change from true to false, which would be recorded if the EMS were still passing
  // changes on. The receiver keeps its earlier call, so the count stays at one rather than zero.
  fx.nymea().set_state("cp", "charging", false);
  ems().device_manager->update_devices();
  EXPECT_EQ(charging.count(), 1u);
}

TEST(EmsEpexLookup, TheEpexDataSourceIsLookedForUntilFound) {
  // nymea has the thing but does not list its plugin yet.
  EmsFixture fx({{DeviceKind::EPEXDataSource, "epex", {}}});
  // The thing is not registered through the fixture here; the lookup itself has to discover it.
  EMS& ems = fx.build();
  EXPECT_EQ(ems.get_epex_datasource(), nullptr);
  EXPECT_EQ(ems.get_epex_datasource(), nullptr);
  // Each miss asks for the plugins and polls (the construction asked once).
  EXPECT_EQ(fx.nymea().calls_named("get_datasource_plugins").size(), 3u);
  EXPECT_EQ(fx.nymea().calls_named("read_things").size(), 2u);

  // Nothing is reread by hand: the next lookup asks for the plugins again because the earlier ones
  // failed.
  fx.set_reply("get_datasource_plugins", Json{{"epexdatasource", "epex"}});
  const auto found = ems.get_epex_datasource();
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->is_initialized());  // polled at once
  fx.nymea().clear_calls();
  // Once found, the same object is returned without a single call to nymea, so the lookup can be
  // repeated at no cost.
  EXPECT_EQ(ems.get_epex_datasource(), found);
  EXPECT_THAT(fx.nymea().call_names(), IsEmpty());
}

}  // namespace
}  // namespace solvane
