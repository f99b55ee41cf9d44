/*
 * Takes an EMS over a fixed set of things to the end of its first cycle. Tests edit the public
 * records and options first; start() then writes the records as replies, builds the EMS, registers
 * the things, adds the controllers and runs a cycle. Afterwards set_charging() and set_battery()
 * change the same records and have the configuration re-read, so they need a started EMS.
 */
#include "support/charging_house.hpp"

#include "solvane/devices/devices.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane::testing {

ChargingHouse::ChargingHouse()
    : fx({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", 0.0}}},
          {DeviceKind::GridSupport, "grid", {}},
          {DeviceKind::Battery, "bat", {{"currentPower", 0.0}}},
          {DeviceKind::HeatPump, "hp", {}, {"smartgridheatpump"}},
          {DeviceKind::ChargePoint, "cp", {{"phaseCount", 3, 1, 3}, {"maxChargingCurrent", 16, 6, 16}}},
          {DeviceKind::Car, "car", {{"batteryLevel", 30, 0, 100}, {"capacity", 60}}}}) {
  fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
  fx.set_reply("get_grid_support_thing_id", "grid");
  fx.set_reply("get_heating_configs", Json{{"heatingConfigurations", Json::array({{{"heatPumpThingId", "hp"}}})}});
  fx.parts.on_event = [this](const std::string& event) {
    if (event == "quorex.gen_cp_schedule") {
      // Read when the event fires, so the slots follow the EMS's start time at that moment: with
      // 12:00 the answer is 16 A from 12:00 and 10 A from 12:15.
      const DateTime start = fx.ems().start_time;
      fx.parts.quorex->cp_schedule = {{start, 16.0}, {add_wall_seconds(start, 900), 10.0}};
    }
  };
}

void ChargingHouse::write_records() {
  fx.set_reply("get_charging_configs", Json{{"chargingConfigurations", Json::array({charging})}});
  fx.set_reply("get_battery_configs", Json{{"batteryConfigurations", Json::array({battery})}});
}

EMS& ChargingHouse::start() {
  fx.set_use_cases(use_cases);
  // The replies have to stand before the build, which reads the configuration.
  write_records();
  EMS& ems = fx.build(settings);
  fx.register_things();
  ems.add_controller(fx.device<BaseDevice>("bat"), fx.subsystems.battery);
  ems.add_controller(fx.device<BaseDevice>("hp"), fx.subsystems.hp_controller_class(*fx.device<BaseDevice>("hp")));
  if (with_cp_controller) {
    auto* controller = ems.add_controller(fx.device<BaseDevice>("cp"),
                                          fx.subsystems.cp_controller_class(ems.tarvell_config->charging_config()));
    cp_controller_ = dynamic_cast<FakeCPController*>(controller);
    // Set ahead of the first cycle, so that cycle already runs with the chosen mode.
    cp_controller_->mode = cp_mode;
  }
  if (before_first_cycle) before_first_cycle();
  fx.run_cycles(1);
  return ems;
}

void ChargingHouse::set_charging(const Json& changes) {
  charging.update(changes);
  write_records();
  fx.ems().tarvell_config->update_all();
}

void ChargingHouse::set_battery(const Json& changes) {
  battery.update(changes);
  write_records();
  fx.ems().tarvell_config->update_all();
}

}  // namespace solvane::testing
