// The writers of the charging-session record and of single keys of the
// battery configuration.
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"

namespace solvane {

using plugin_internal::log;

namespace {

// The list under `key`; a reply without it (or with null) counts as empty.
nlohmann::ordered_json optional_list(const nlohmann::ordered_json& reply, const char* key, const char* operation) {
  if (!reply.is_object() || !reply.contains(key) || reply[key].is_null()) return nlohmann::ordered_json::array();
  const auto& list = reply[key];
  if (!list.is_array()) {
    throw TypeError(std::string("nymea's reply to ") + operation + ": '" + key + "' is not a list");
  }
  return list;
}

// The battery entry the configuration handler reads: the first one with a text
// "batteryThingId", or the last entry with that same id (a later entry with an
// id the handler has seen replaces the earlier one). None when no entry has one.
const nlohmann::ordered_json* battery_entry_in_use(const nlohmann::ordered_json& list) {
  const nlohmann::ordered_json* in_use = nullptr;
  for (const auto& entry : list) {
    if (thing_id_issue(entry, "batteryThingId")) continue;
    if (in_use == nullptr || entry["batteryThingId"] == (*in_use)["batteryThingId"]) in_use = &entry;
  }
  return in_use;
}

void merge_into(nlohmann::ordered_json& record, const nlohmann::ordered_json& data) {
  if (!data.is_object()) throw TypeError("set_data needs a JSON object");
  for (const auto& [key, value] : data.items()) record[key] = value;
}

}  // namespace

ChargingSessionConfigHandler::ChargingSessionConfigHandler(NymeaClient& nycli) : nycli_(&nycli) {
  read_charging_session();
}

void ChargingSessionConfigHandler::read_charging_session() {
  const auto list =
      optional_list(nycli_->get_charging_sessions(), "chargingSessionConfigurations", "get_charging_sessions");
  if (list.empty()) return;
  if (!list.front().is_object()) {
    throw TypeError("nymea's reply to get_charging_sessions: the first entry of 'chargingSessionConfigurations' is no "
                    "object");
  }
  data_raw_ = list.front();
}

void ChargingSessionConfigHandler::set_data(const nlohmann::ordered_json& data) { merge_into(data_raw_, data); }

void ChargingSessionConfigHandler::write_charging_session() {
  nlohmann::ordered_json params;
  params["chargingSessionConfiguration"] = data_raw_;
  nycli_->set_charging_session(params);
}

BatteryConfigHandler::BatteryConfigHandler(NymeaClient& nycli) : nycli_(&nycli) { read_battery_config(); }

void BatteryConfigHandler::read_battery_config() {
  const auto list = optional_list(nycli_->get_battery_configs(), "batteryConfigurations", "get_battery_configs");
  if (list.size() > 1) {
    log().warning(logging::Code{14},
                  "Multiple battery configurations setup in nymea. Using first configuration. Multiple batteries "
                  "are not supported.");
  }
  // The entry the configuration handler reads, so that a setter changes the
  // record the daemon acts on; an entry nymea cannot key by battery is never it.
  const auto* entry = battery_entry_in_use(list);
  last_read_found_ = entry != nullptr;
  if (last_read_found_) data_raw_ = *entry;
}

void BatteryConfigHandler::set_data(const nlohmann::ordered_json& data) {
  if (!data_raw_) {
    log().warning("No battery configuration read from nymea. Not changing it.");
    return;
  }
  merge_into(*data_raw_, data);
}

void BatteryConfigHandler::write_battery_config() {
  if (!data_raw_) {
    log().warning("No battery configuration read from nymea. Not writing it.");
    return;
  }
  nlohmann::ordered_json params;
  params["batteryConfiguration"] = *data_raw_;
  nycli_->set_battery_config(params);
}

void BatteryConfigHandler::set_key(const char* key, nlohmann::ordered_json value) {
  read_battery_config();
  if (!last_read_found_) {
    // Writing the record held from an earlier read would bring back a
    // configuration the user deleted.
    log().warning("No battery configuration in nymea. Not writing '{}'.", key);
    return;
  }
  (*data_raw_)[key] = std::move(value);
  write_battery_config();
}

void BatteryConfigHandler::set_charge_once(bool value) { set_key("chargeOnce", value); }
void BatteryConfigHandler::set_avoid_zero_feed_in_active(bool value) { set_key("avoidZeroFeedInActive", value); }
void BatteryConfigHandler::set_avoid_zero_feed_in_enabled(bool value) { set_key("avoidZeroFeedInEnabled", value); }
void BatteryConfigHandler::set_optimization_enabled(bool value) { set_key("optimizationEnabled", value); }
void BatteryConfigHandler::set_price_threshold(double value) { set_key("priceThreshold", value); }

}  // namespace solvane
