/*
 * Drives an EMS on a fake nymea one cycle at a time. The constructor prepares configuration
 * replies for things with certain ids, build() makes the EMS and gives it the devices, and step()
 * refreshes configuration and devices before the controllers run. from_ is a position in the
 * fake's list of calls: mark() moves it to the end, and actions() and battery_config_writes() look
 * at the calls from there on.
 */
#include "support/stepped_house.hpp"

#include <algorithm>

#include "solvane/devices/device_kinds.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane::testing {

namespace {
using Json = nlohmann::ordered_json;

bool has_thing(const std::vector<Thing>& things, const std::string& id) {
  return std::any_of(things.begin(), things.end(), [&](const Thing& thing) { return thing.id == id; });
}
}  // namespace

SteppedHouse::SteppedHouse(std::vector<Thing> things) : fx(std::move(things)) {
  if (has_thing(fx.things, "ntp")) fx.set_reply("get_root_meter", Json{{"rootMeterThingId", "ntp"}});
  if (has_thing(fx.things, "epex")) fx.set_reply("get_datasource_plugins", Json{{"epexdatasource", "epex"}});
  if (has_thing(fx.things, "price")) {
    fx.set_reply("get_dynamic_e_pricing_configs",
                 Json{{"dynamicElectricPricingConfigurations",
                       Json::array({Json{{"dynamicElectricPricingThingId", "price"}}})}});
  }
  if (has_thing(fx.things, "cp")) set_charging_config(Json{{"evChargerThingId", "cp"}});
}

void SteppedHouse::set_battery_config(Json record) {
  fx.set_reply("get_battery_configs", Json{{"batteryConfigurations", Json::array({std::move(record)})}});
}

void SteppedHouse::set_charging_config(Json record) {
  fx.set_reply("get_charging_configs", Json{{"chargingConfigurations", Json::array({std::move(record)})}});
}

EMS& SteppedHouse::build(const std::vector<std::string>& use_cases) {
  fx.set_use_cases(use_cases);
  EMS& ems = fx.build();
  for (const auto& thing : fx.things) {
    // The EMS may have a device for this id already, so only the ones still lacking are added and
    // no id gets a second device.
    if (!ems.device_manager->get_device_by_id(thing.id)) ems.add_device(make_device(thing.kind, thing.id));
  }
  ems.device_manager->update_devices();
  ems.use_cases = ems.tarvell_config->use_cases();
  // Calls made while building do not count as output of the test.
  mark();
  return ems;
}

void SteppedHouse::set(const std::string& thing_id, const std::string& state, StateJson value) {
  fx.nymea().set_state(thing_id, state, std::move(value));
}

void SteppedHouse::set(const std::string& thing_id, const std::string& state, StateJson value,
                          StateJson min_value, StateJson max_value) {
  fx.nymea().set_state(thing_id, state, std::move(value), std::move(min_value), std::move(max_value));
}

void SteppedHouse::remove(const std::string& thing_id, const std::string& state) {
  fx.nymea().remove_state(thing_id, state);
}

void SteppedHouse::step() {
  // Marking before the refresh means that whatever the configuration and device updates send
  // belongs to this step as well.
  mark();
  ems().tarvell_config->update_all();
  ems().device_manager->update_devices();
  // The controllers come last so that they decide on this cycle's values, and they run in the
  // order they were added.
  for (BaseController* unit : units_) unit->update();
}

Json SteppedHouse::battery_config() const {
  auto& nymea = const_cast<EmsFixture&>(fx).nymea();
  const Json reply = nymea.get_battery_configs();
  const auto& list = reply.at("batteryConfigurations");
  // An empty list gives a null Json, because front() must not be called on it.
  return list.empty() ? Json() : list.front();
}

std::vector<Action> SteppedHouse::actions() const {
  const auto& calls = const_cast<EmsFixture&>(fx).nymea().calls();
  // The offset of a subspan may not exceed its size, so a call list shorter than from_ gives an
  // empty result.
  return actions_among(std::span<const NymeaCall>(calls).subspan(std::min(from_, calls.size())));
}

std::vector<Json> SteppedHouse::battery_config_writes() const {
  const auto& calls = const_cast<EmsFixture&>(fx).nymea().calls();
  std::vector<Json> writes;
  for (std::size_t i = from_; i < calls.size(); ++i) {
    if (calls[i].method == "set_battery_config") writes.push_back(calls[i].args.at("params").at("batteryConfiguration"));
  }
  return writes;
}

void SteppedHouse::mark() { from_ = fx.nymea().calls().size(); }

}  // namespace solvane::testing
