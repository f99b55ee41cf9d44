// Readers of the configurations the daemon keeps one of per kind (heating
// rod, charging, charging optimisation, battery), of the PV and dynamic-pricing
// configurations and of the PV-surplus settings.
#include "solvane/foundation/clock.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"

namespace solvane {

using plugin_internal::list_member;
using plugin_internal::log;
using plugin_internal::member;
using plugin_internal::thing_id_member;

struct TarvellEnergyConfigHandler::SingleKind {
  nlohmann::ordered_json (NymeaClient::*read)();
  const char* operation;
  const char* list_key;
  const char* id_key;
  RawMap TarvellEnergyConfigHandler::*map;
  double TarvellEnergyConfigHandler::*stamp;
  int warning_code;
  const char* warning;
  // Entries without the id key are skipped (battery) instead of failing.
  bool skip_entries_without_id;
};

namespace {

template <typename R>
R record_in_use(const TarvellEnergyConfigHandler::RawMap& configs) {
  return configs.empty() ? R{} : record_from_json<R>(configs.begin()->second);
}

}  // namespace

HeatingRodConfiguration TarvellEnergyConfigHandler::heating_rod_config() const {
  return record_in_use<HeatingRodConfiguration>(_heating_rod_configs);
}
ChargingConfiguration TarvellEnergyConfigHandler::charging_config() const {
  return record_in_use<ChargingConfiguration>(_charging_configs);
}
ChargingOptimizationConfiguration TarvellEnergyConfigHandler::charging_optimization_config() const {
  return record_in_use<ChargingOptimizationConfiguration>(_charging_optimization_configs);
}
BatteryConfiguration TarvellEnergyConfigHandler::battery_config() const {
  return record_in_use<BatteryConfiguration>(_battery_configs);
}

template <typename R>
bool TarvellEnergyConfigHandler::update_single_config(const SingleKind& kind) {
  const auto reply = (nycli_->*kind.read)();
  const auto& list = list_member(reply, kind.list_key, kind.operation);
  if (list.size() > 1) log().warning(logging::Code{kind.warning_code}, "{}", kind.warning);

  RawMap configs;
  for (const auto& entry : list) {
    if (kind.skip_entries_without_id && !(entry.is_object() && entry.contains(kind.id_key) && !entry[kind.id_key].is_null())) {
      log().debug("Battery configuration is missing 'batteryThingId'. This configuration will be ignored.");
      continue;
    }
    configs.put(thing_id_member(entry, kind.id_key), entry);
  }

  RawMap& stored = this->*kind.map;
  if (configs == stored) return false;

  // A first entry that cannot be built into its record is refused before
  // anything is stored, so the kind's property keeps working on the old one.
  const R record_now = record_in_use<R>(configs);
  _check_for_changed_devices(stored, configs);
  const R record_before = record_in_use<R>(stored);
  stored = std::move(configs);
  if (record_now != record_before) this->*kind.stamp = clock_->now();
  return true;
}

void TarvellEnergyConfigHandler::update_heating_rod_config() {
  static const SingleKind kind{
      &NymeaClient::get_heating_rod_configs, "get_heating_rod_configs", "heatingRodConfigurations",
      "heatingRodThingId", &TarvellEnergyConfigHandler::_heating_rod_configs,
      &TarvellEnergyConfigHandler::heating_rod_last_changed, 9,
      "Multiple heating rod configurations setup in nymea. Using first configuration. This may not be the one "
      "you want.",
      false};
  update_single_config<HeatingRodConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_charging_config() {
  static const SingleKind kind{
      &NymeaClient::get_charging_configs, "get_charging_configs", "chargingConfigurations", "evChargerThingId",
      &TarvellEnergyConfigHandler::_charging_configs, &TarvellEnergyConfigHandler::charging_last_changed, 10,
      "Multiple charging configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one charging configuration in nymea.",
      false};
  update_single_config<ChargingConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_charging_optimization_config() {
  static const SingleKind kind{
      &NymeaClient::get_charging_optimization_configs, "get_charging_optimization_configs",
      "chargingOptimizationConfigurations", "evChargerThingId",
      &TarvellEnergyConfigHandler::_charging_optimization_configs,
      &TarvellEnergyConfigHandler::charging_optimization_last_changed, 11,
      "Multiple charging_optimization configurations setup in nymea. Using first configuration. This may not be "
      "the one you want. Please ensure there's only one charging_optimization configuration in nymea.",
      false};
  update_single_config<ChargingOptimizationConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_battery_config() {
  static const SingleKind kind{
      &NymeaClient::get_battery_configs, "get_battery_configs", "batteryConfigurations", "batteryThingId",
      &TarvellEnergyConfigHandler::_battery_configs, &TarvellEnergyConfigHandler::battery_last_changed, 12,
      "Multiple battery configurations setup in nymea. Using first configuration. This may not be the one you "
      "want.",
      true};
  const bool changed = update_single_config<BatteryConfiguration>(kind);
  if (!changed && battery_config_announced_) return;
  battery_config_announced_ = true;
  signals::battery_config_changed().send(this, battery_config());
}

void TarvellEnergyConfigHandler::update_pv_config() {
  const auto reply = nycli_->get_pv_configs();
  const auto& list = list_member(reply, "pvConfigurations", "get_pv_configs");
  RawMap configs;
  for (const auto& entry : list) configs.put(thing_id_member(entry, "pvThingId"), entry);

  if (!(configs == _pv_configs)) {
    if (first_update_done_) _check_for_changed_devices(_pv_configs, configs);
    _pv_configs = std::move(configs);
  }
  if (!json_deep_equal(list, pv_configs_)) {
    pv_configs_ = list;
    pv_last_changed = clock_->now();
  }
}

void TarvellEnergyConfigHandler::update_dyn_e_pricing_config() {
  const auto reply = nycli_->get_dynamic_e_pricing_configs();
  const auto& list = list_member(reply, "dynamicElectricPricingConfigurations", "get_dynamic_e_pricing_configs");
  if (list.empty()) {
    dyn_e_pricing_config_ = nlohmann::ordered_json::object();
    return;
  }
  if (list.size() > 1) {
    log().warning(logging::Code{13},
                  "Multiple dynamic energy pricing configurations setup in nymea. Using first configuration. This "
                  "may not be the one you want.");
  }
  if (!json_deep_equal(list.front(), dyn_e_pricing_config_)) {
    dyn_e_pricing_config_ = list.front();
    dyn_e_pricing_last_changed = clock_->now();
  }
}

void TarvellEnergyConfigHandler::update_dev_config_pv_surplus() {
  const auto reply = nycli_->get_dev_config_pv_surplus();
  auto config = record_from_json<DevConfigPvSurplus>(member(reply, "devConfigPvSurplus", "get_dev_config_pv_surplus"));
  if (config == dev_config_pv_surplus_ && dev_config_pv_surplus_announced_) return;
  dev_config_pv_surplus_ = config;
  dev_config_pv_surplus_announced_ = true;
  signals::dev_config_pv_surplus_changed().send(this, config);
}

}  // namespace solvane
