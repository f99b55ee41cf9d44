// The special devices the configuration names, and the PV figures.
#include <algorithm>

#include "solvane/controllers/charge_point_controller_base.hpp"
#include "solvane/devices/devices.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/power_flow_manager/power_flow_manager.hpp"

namespace solvane {

namespace {

logging::Logger& lookups_log = ems_detail::log();

// The device of kind D registered under `thing_id`; null for an empty id.
template <typename D>
std::shared_ptr<D> registered(const DeviceManager& registry, const std::optional<std::string>& thing_id) {
  // A device of another kind under the id gives null too, so callers cannot tell a wrong kind from
  // an unset id.
  if (!thing_id || thing_id->empty()) return nullptr;
  return std::dynamic_pointer_cast<D>(registry.get_device_by_id(*thing_id));
}

// Each configured id's device of kind D once, in configuration order; no value
// when there is none.
template <typename D>
std::optional<std::vector<std::shared_ptr<D>>> registered_list(const DeviceManager& registry,
                                                               const std::vector<std::string>& thing_ids) {
  std::vector<std::shared_ptr<D>> found;
  for (const auto& thing_id : thing_ids) {
    auto device = std::dynamic_pointer_cast<D>(registry.get_device_by_id(thing_id));
    // Duplicates are found by comparing pointers, so ids a, b, a give the devices a, b. An id
    // whose device is of another kind is left out without a message.
    if (device && std::find(found.begin(), found.end(), device) == found.end()) found.push_back(std::move(device));
  }
  // Callers rely on a present value holding at least one device: _initialize() takes front()
  // without a test.
  if (found.empty()) return std::nullopt;
  return found;
}

// Strips braces at both ends and keeps inner ones. For "{ab}" the first other character is at 1
// and the last at 2, so 2 - 1 + 1 = 2 characters remain: "ab". Text made up of braces alone gives
// an empty string, which registered() turns into null.
std::string strip_braces(const std::string& text) {
  const auto first = text.find_first_not_of("{}");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of("{}") - first + 1);
}

}  // namespace

std::shared_ptr<GridSupport> EMS::get_grid_support() const {
  const auto& configured = tarvell_config->grid_support_thing_id();
  if (!configured) return nullptr;
  return registered<GridSupport>(*device_manager, strip_braces(*configured));
}

std::shared_ptr<ChargePoint> EMS::get_cp() const {
  return registered<ChargePoint>(*device_manager, tarvell_config->charging_config().evChargerThingId);
}

TarvellEnergyConfigHandler& EMS::energy_config() const { return *tarvell_config; }

DeviceManager& EMS::device_registry() const { return *device_manager; }

// The pointer is borrowed from the charge point; the caller must not delete it. Null means either
// no charge point or no controller of this kind, which is why _health_report() asks get_cp()
// first.
CPControllerBase* EMS::get_cp_controller() const {
  const auto cp = get_cp();
  if (!cp) {
    lookups_log.debug(
        "No ChargePoint device found. Please add a ChargePoint device and set its thing ID in the charging config to "
        "use the charging use case.");
    return nullptr;
  }
  auto* controller = dynamic_cast<CPControllerBase*>(cp->controller);
  if (controller == nullptr) lookups_log.debug("No CPController found for the charge point. Returning None.");
  return controller;
}

// The order of the configuration's keys decides which heat pump is at the front, and so whose
// configuration _initialize() hands to the optimizer.
std::optional<std::vector<std::shared_ptr<HeatPump>>> EMS::get_hps() const {
  return registered_list<HeatPump>(*device_manager, tarvell_config->heating_configs().keys());
}

std::optional<std::vector<std::shared_ptr<Switch>>> EMS::get_switches() const {
  return registered_list<Switch>(*device_manager, tarvell_config->switch_configs().keys());
}

std::shared_ptr<DynamicElectricityPricing> EMS::get_dyn_e_pricing() const {
  const auto& config = tarvell_config->dyn_e_pricing_config();
  const auto entry = config.find("dynamicElectricPricingThingId");
  if (entry == config.end() || !entry->is_string()) return nullptr;
  return registered<DynamicElectricityPricing>(*device_manager, entry->get<std::string>());
}

// Not const, unlike the other lookups: while no id is set, it has one set and refreshes the
// devices before looking the id up. Once an id is there, later calls go straight to the registry.
std::shared_ptr<EPEXDataSource> EMS::get_epex_datasource() {
  if (!_epex_datasource_thing_id) {
    _set_epex_datasource();
    device_manager->update_devices();
  }
  return registered<EPEXDataSource>(*device_manager, _epex_datasource_thing_id);
}

std::optional<std::vector<std::shared_ptr<PV>>> EMS::get_pvs() const {
  std::vector<std::string> thing_ids;
  for (const auto& config : tarvell_config->pv_configs()) {
    const auto entry = config.find("pvThingId");
    // Entries without a textual id are skipped, so fewer devices than configurations can come
    // back.
    if (entry != config.end() && entry->is_string()) thing_ids.push_back(entry->get<std::string>());
  }
  return registered_list<PV>(*device_manager, thing_ids);
}

std::shared_ptr<EnergyMeter> EMS::get_ntp() const {
  return registered<EnergyMeter>(*device_manager, tarvell_config->root_meter_id());
}

std::shared_ptr<Battery> EMS::get_battery() const {
  return registered<Battery>(*device_manager, tarvell_config->battery_config().batteryThingId);
}

std::shared_ptr<Car> EMS::get_car() const {
  return registered<Car>(*device_manager, tarvell_config->charging_config().carThingId);
}

// A missing meter or battery is passed on as a null pointer. The temporaries that own the devices
// live until the call returns, so the raw pointers stay valid throughout it.
double EMS::get_solar_excess(bool battery_charge_is_surplus) const {
  return solar_excess(get_ntp().get(), get_battery().get(), battery_charge_is_surplus, /*net_only=*/false);
}

double EMS::get_pv_power() const {
  const auto pvs = get_pvs();
  if (!pvs) return 0.0;
  double total = 0.0;
  for (const auto& pv : *pvs) total += pv->states().currentPower.value;
  // The devices report production as negative power, so the sum is negated: -3000 W and -1500 W
  // give 4500 W.
  return -total;
}

// Summed from the configurations, not the devices: a PV system counts even when get_pvs() does not
// find its device. An entry without a numeric peak adds nothing, so 5.5, none and 4.0 give 9.5.
double EMS::get_pv_kwp() const {
  double total = 0.0;
  for (const auto& config : tarvell_config->pv_configs()) {
    const auto entry = config.find("kwPeak");
    if (entry != config.end() && entry->is_number()) total += entry->get<double>();
  }
  return total;
}

}  // namespace solvane
