// The configuration handler's construction, its update pass, the readers of
// use cases, root meter, phase limit and grid support, and the typed readers
// of heat-pump and switch configurations.
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/hems_use_case.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace plugin_internal {

logging::Logger& log() { return logging::get_logger("solvane.nymea_plugin_interface"); }

const nlohmann::ordered_json& member(const nlohmann::ordered_json& reply, const char* key, const char* operation) {
  if (reply.is_object()) {
    auto it = reply.find(key);
    if (it != reply.end()) return *it;
  }
  throw LookupError(std::string("nymea's reply to ") + operation + " has no '" + key + "'");
}

const nlohmann::ordered_json& list_member(const nlohmann::ordered_json& reply, const char* key,
                                          const char* operation) {
  const auto& list = member(reply, key, operation);
  if (!list.is_array()) {
    throw TypeError(std::string("nymea's reply to ") + operation + ": '" + key + "' is not a list");
  }
  return list;
}

std::string thing_id_member(const nlohmann::ordered_json& entry, const char* key) {
  if (!entry.is_object() || !entry.contains(key)) {
    throw LookupError(std::string("Configuration without '") + key + "'");
  }
  const auto& id = entry[key];
  if (!id.is_string()) throw TypeError(std::string("Configuration member '") + key + "' is not a text");
  return id.get<std::string>();
}

}  // namespace plugin_internal

using plugin_internal::list_member;
using plugin_internal::log;
using plugin_internal::member;
using plugin_internal::thing_id_member;

std::string quote_thing_id(const std::string& thing_id) { return pyfmt::py_repr(thing_id); }

bool compare_config_elements(const nlohmann::ordered_json& old_config, const nlohmann::ordered_json& new_config) {
  auto without_stamp = [](nlohmann::ordered_json config) {
    if (config.is_object()) config.erase("lastChanged");
    return config;
  };
  return json_deep_equal(without_stamp(old_config), without_stamp(new_config));
}

TarvellEnergyConfigHandler::TarvellEnergyConfigHandler(NymeaClient& nycli, const Clock& clock)
    : nycli_(&nycli), clock_(&clock) {
  signals::pv_surplus_priolist_updated().connect(priolist_updated_receiver(), /*replay_last=*/false);
  update_all();
}

Receiver TarvellEnergyConfigHandler::priolist_updated_receiver() {
  return Receiver(this, &TarvellEnergyConfigHandler::_on_pv_surplus_priolist_updated, life_);
}

void TarvellEnergyConfigHandler::update_all() {
  update_use_cases();
  update_root_meter();
  if (is_enabled(HemsUseCase::Charging, use_cases_)) {
    update_charging_config();
    update_charging_optimization_config();
  }
  if (is_enabled(HemsUseCase::Heating, use_cases_)) update_heating_configs();
  if (is_enabled(HemsUseCase::Switch, use_cases_)) update_switch_configs();
  if (is_enabled(HemsUseCase::HeatingRod, use_cases_)) update_heating_rod_config();
  if (is_enabled(HemsUseCase::DynamicEPricing, use_cases_)) update_dyn_e_pricing_config();
  update_pv_config();
  update_battery_config();
  update_phase_limit();
  update_grid_support();
  update_ems_config();
  update_dev_config_pv_surplus();
  first_update_done_ = true;
}

void TarvellEnergyConfigHandler::update_use_cases() {
  const auto reply = nycli_->get_hems_use_cases();
  const auto& list = list_member(reply, "availableUseCases", "get_hems_use_cases");
  std::vector<std::string> use_cases;
  for (const auto& use_case : list) {
    if (!use_case.is_string()) throw TypeError("nymea's use-case list holds a value that is not a text");
    use_cases.push_back(use_case.get<std::string>());
  }
  if (use_cases != use_cases_) {
    use_cases_ = std::move(use_cases);
    use_cases_last_changed = clock_->now();
  }
}

void TarvellEnergyConfigHandler::update_root_meter() {
  const auto reply = nycli_->get_root_meter();
  std::optional<std::string> root_meter;
  if (reply.is_object()) {
    auto it = reply.find("rootMeterThingId");
    if (it != reply.end() && !it->is_null()) {
      if (!it->is_string()) throw TypeError("nymea's 'rootMeterThingId' is not a text");
      root_meter = it->get<std::string>();
    }
  }
  root_meter_id_ = std::move(root_meter);
}

void TarvellEnergyConfigHandler::update_phase_limit() {
  const auto reply = nycli_->get_phase_limit();
  phase_limit_ = reply.is_object() ? reply.value("housholdPhaseLimit", nlohmann::ordered_json()) : nullptr;
}

void TarvellEnergyConfigHandler::update_grid_support() { grid_support_thing_id_ = nycli_->get_grid_support_thing_id(); }

template <typename R>
void TarvellEnergyConfigHandler::update_typed_configs(const TypedKind<R>& kind) {
  const auto reply = (nycli_->*kind.read)();
  const auto& list = list_member(reply, kind.list_key, kind.operation);
  ThingMap<R> configs;
  log().debug("Found number of {} configs: {}", kind.label, list.size());
  for (const auto& entry : list) {
    auto record = record_from_json<R>(entry);
    configs.put(thing_id_member(entry, kind.id_key), std::move(record));
  }
  ThingMap<R>& stored = this->*kind.map;
  if (configs == stored) return;
  _check_for_changed_devices(stored, configs);
  stored = std::move(configs);
  this->*kind.stamp = clock_->now();
}

void TarvellEnergyConfigHandler::update_heating_configs() {
  static const TypedKind<HeatingConfiguration> kind{
      &NymeaClient::get_heating_configs, "get_heating_configs", "heatingConfigurations", "heatPumpThingId",
      "heating", &TarvellEnergyConfigHandler::heating_configs_, &TarvellEnergyConfigHandler::heating_last_changed};
  update_typed_configs(kind);
}

void TarvellEnergyConfigHandler::update_switch_configs() {
  // Building the record turns the "optimizationMode" text into its member; an
  // unknown text fails.
  static const TypedKind<SwitchConfiguration> kind{
      &NymeaClient::get_switch_configs, "get_switch_configs", "switchConfigurations", "switchThingId", "switch",
      &TarvellEnergyConfigHandler::switch_configs_, &TarvellEnergyConfigHandler::switch_last_changed};
  update_typed_configs(kind);
}

void TarvellEnergyConfigHandler::send_device_changes(const std::vector<std::string>& removed,
                                                     const std::vector<std::string>& added) {
  if (!removed.empty()) signals::device_removed().send(this, removed);
  if (!added.empty()) signals::device_added().send(this, added);
}

void TarvellEnergyConfigHandler::cleanup() {
  system_initialized_ = false;
  signals::pv_surplus_priolist_updated().disconnect(priolist_updated_receiver());
}

}  // namespace solvane
