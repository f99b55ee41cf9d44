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

// Describes one configuration kind through member pointers, so that update_single_config() can
// serve all four kinds with one body. The updaters below fill it by position, so the order of the
// fields here must match their initialisers.
template <typename R>
struct TarvellEnergyConfigHandler::SingleKind {
  nlohmann::ordered_json (NymeaClient::*read)();
  const char* operation;
  const char* list_key;
  const char* id_key;
  // The raw entries by thing id show whether nymea's data changed at all; the typed records beside
  // them show whether that change matters to the daemon. Both are replaced together.
  RawMap TarvellEnergyConfigHandler::*map;
  ThingMap<R> TarvellEnergyConfigHandler::*records;
  // Time of the last change to the record in use, not to just any entry of the kind.
  double TarvellEnergyConfigHandler::*stamp;
  int warning_code;
  const char* warning;
  // Logged at debug level for each entry without a usable thing id.
  const char* missing_id_note;
};

namespace {

// The first record of the map is the one in use. An empty map gives a default R, so the getters
// below return the same for "no configuration" as for one that equals the defaults.
template <typename R>
R record_in_use(const ThingMap<R>& records) {
  return records.empty() ? R{} : records.begin()->second;
}

}  // namespace

HeatingRodConfiguration TarvellEnergyConfigHandler::heating_rod_config() const {
  return record_in_use(heating_rod_records_);
}
ChargingConfiguration TarvellEnergyConfigHandler::charging_config() const { return record_in_use(charging_records_); }
ChargingOptimizationConfiguration TarvellEnergyConfigHandler::charging_optimization_config() const {
  return record_in_use(charging_optimization_records_);
}
BatteryConfiguration TarvellEnergyConfigHandler::battery_config() const { return record_in_use(battery_records_); }

// Returns whether any typed record changed, which is wider than the stamp: a change in the second
// of two records returns true but leaves the stamp alone. A raw difference that does not reach the
// typed records is stored and returns false.
template <typename R>
bool TarvellEnergyConfigHandler::update_single_config(const SingleKind<R>& kind) {
  const auto reply = (nycli_->*kind.read)();
  const auto& list = list_member(reply, kind.list_key, kind.operation);
  // Counts the raw entries, before those without a usable thing id are left out, so the warning
  // can appear even when a single record remains.
  if (list.size() > 1) log().warning(logging::Code{kind.warning_code}, "{}", kind.warning);

  RawMap configs;
  ThingMap<R> records;
  for (auto& entry : readable_entries<R>(list, kind.id_key, kind.missing_id_note)) {
    configs.put(entry.thing_id, *entry.entry);
    records.put(entry.thing_id, std::move(entry.record));
  }

  RawMap& stored = this->*kind.map;
  // Compares raw data, so an unchanged reply ends here without a device check or a new stamp.
  if (configs == stored) return false;

  ThingMap<R>& stored_records = this->*kind.records;
  // Needs the old and the new map side by side, so it has to run before the stored one is
  // overwritten.
  _check_for_changed_devices(stored, configs);
  // Copies, not references: both maps are replaced or moved from below, and the stamp decision
  // comes after that.
  const R record_before = record_in_use(stored_records);
  const R record_now = record_in_use(records);
  // Must be worked out before the moves, since afterwards the old records are gone and the new
  // ones have been moved from.
  const bool records_changed = !(records == stored_records);
  stored = std::move(configs);
  stored_records = std::move(records);
  if (record_now != record_before) this->*kind.stamp = clock_->now();
  return records_changed;
}

void TarvellEnergyConfigHandler::update_heating_rod_config() {
  // Static because it holds nothing but pointers, literals and a code, the same for every call and
  // every handler object.
  static const SingleKind<HeatingRodConfiguration> kind{
      &NymeaClient::get_heating_rod_configs, "get_heating_rod_configs", "heatingRodConfigurations",
      "heatingRodThingId", &TarvellEnergyConfigHandler::_heating_rod_configs,
      &TarvellEnergyConfigHandler::heating_rod_records_, &TarvellEnergyConfigHandler::heating_rod_last_changed, 9,
      "Multiple heating rod configurations setup in nymea. Using first configuration. This may not be the one "
      "you want.",
      nullptr};
  update_single_config<HeatingRodConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_charging_config() {
  static const SingleKind<ChargingConfiguration> kind{
      &NymeaClient::get_charging_configs, "get_charging_configs", "chargingConfigurations", "evChargerThingId",
      &TarvellEnergyConfigHandler::_charging_configs, &TarvellEnergyConfigHandler::charging_records_,
      &TarvellEnergyConfigHandler::charging_last_changed, 10,
      "Multiple charging configurations setup in nymea. Using first configuration. This may not be the one you "
      "want. Please ensure there's only one charging configuration in nymea.",
      nullptr};
  update_single_config<ChargingConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_charging_optimization_config() {
  // Uses the same id key as the charging configuration, but separate maps and a separate stamp, so
  // a change in one kind does not mark the other as changed.
  static const SingleKind<ChargingOptimizationConfiguration> kind{
      &NymeaClient::get_charging_optimization_configs, "get_charging_optimization_configs",
      "chargingOptimizationConfigurations", "evChargerThingId",
      &TarvellEnergyConfigHandler::_charging_optimization_configs,
      &TarvellEnergyConfigHandler::charging_optimization_records_,
      &TarvellEnergyConfigHandler::charging_optimization_last_changed, 11,
      "Multiple charging_optimization configurations setup in nymea. Using first configuration. This may not be "
      "the one you want. Please ensure there's only one charging_optimization configuration in nymea.",
      nullptr};
  update_single_config<ChargingOptimizationConfiguration>(kind);
}

void TarvellEnergyConfigHandler::update_battery_config() {
  static const SingleKind<BatteryConfiguration> kind{
      &NymeaClient::get_battery_configs, "get_battery_configs", "batteryConfigurations", "batteryThingId",
      &TarvellEnergyConfigHandler::_battery_configs, &TarvellEnergyConfigHandler::battery_records_,
      &TarvellEnergyConfigHandler::battery_last_changed, 12,
      "Multiple battery configurations setup in nymea. Using first configuration. This may not be the one you "
      "want.",
      "Battery configuration is missing 'batteryThingId'. This configuration will be ignored."};
  const bool changed = update_single_config<BatteryConfiguration>(kind);
  // The first pass announces even when nothing changed: an empty reply equals the empty initial
  // map and returns false, yet receivers still get the default configuration once. Later passes
  // announce only changed records.
  if (!changed && battery_config_announced_) return;
  battery_config_announced_ = true;
  signals::battery_config_changed().send(this, battery_config());
}

void TarvellEnergyConfigHandler::update_pv_config() {
  const auto reply = nycli_->get_pv_configs();
  const auto& list = list_member(reply, "pvConfigurations", "get_pv_configs");
  // An entry without a usable thing id reaches none of the PV readers.
  RawMap configs;
  // Keeps the usable entries in nymea's order, including those that share a thing id, which the
  // map folds into one. With two entries for the same id, this list holds two and the map one.
  auto usable = nlohmann::ordered_json::array();
  for (const auto& entry : list) {
    auto thing_id = entry_thing_id("PV configuration", entry, "pvThingId");
    if (!thing_id) continue;
    configs.put(*thing_id, entry);
    usable.push_back(entry);
  }

  if (!(configs == _pv_configs)) {
    // Entries found before the first update is done are stored without a device check.
    if (first_update_done_) _check_for_changed_devices(_pv_configs, configs);
    _pv_configs = std::move(configs);
  }
  // Compared apart from the map because the two can differ: when the earlier of two entries with
  // the same id changes, the map still holds the later one, but this list and its stamp must move.
  if (!json_deep_equal(usable, pv_configs_)) {
    pv_configs_ = std::move(usable);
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
  // Only the first entry counts, so changes in further entries neither replace the stored
  // configuration nor move the stamp.
  if (!json_deep_equal(list.front(), dyn_e_pricing_config_)) {
    dyn_e_pricing_config_ = list.front();
    dyn_e_pricing_last_changed = clock_->now();
  }
}

void TarvellEnergyConfigHandler::update_dev_config_pv_surplus() {
  const auto reply = nycli_->get_dev_config_pv_surplus();
  const auto& object = member(reply, "devConfigPvSurplus", "get_dev_config_pv_surplus");
  if (!object.is_object()) {
    throw TypeError("nymea's reply to get_dev_config_pv_surplus: 'devConfigPvSurplus' is no object");
  }
  auto read = read_record<DevConfigPvSurplus>(object);
  report(record_type_name<DevConfigPvSurplus>(), std::nullopt, object, read.issues);
  // When no record can be built from the object, the defaults stand in and are compared, stored
  // and announced like a configuration that was read.
  const DevConfigPvSurplus config = read.record.value_or(DevConfigPvSurplus{});
  // The flag lets the first result through even when it equals the initial value, so receivers
  // hear of the settings at least once.
  if (config == dev_config_pv_surplus_ && dev_config_pv_surplus_announced_) return;
  dev_config_pv_surplus_ = config;
  dev_config_pv_surplus_announced_ = true;
  signals::dev_config_pv_surplus_changed().send(this, config);
}

}  // namespace solvane
