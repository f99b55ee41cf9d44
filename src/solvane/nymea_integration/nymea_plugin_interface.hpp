#pragma once
// The energy plugin of nymea as the daemon sees it: a cached copy of its
// configuration with change detection (TarvellEnergyConfigHandler), the
// published operating state (SolvaneStateHandler) and the two small writers of
// the charging session and the battery configuration.
//
// Everything runs on the main loop's thread, inside the callers' calls; errors
// of the nymea client and of signal receivers pass out unchanged.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/json_util.hpp"
#include "solvane/foundation/signals.hpp"

namespace solvane {

class Car;
class Clock;
class NymeaClient;

// The text of the LookupError when nymea holds no EMS configuration.
inline constexpr const char* kNoEmsConfiguration = "nymea holds no EMS configuration";

// Data of `pv_surplus_priolist_changed`: (default list, current list).
using PvSurplusPriolists = std::pair<Priolist, Priolist>;

// A thing id as it may appear in a log line or error text: quoted, with
// control characters escaped.
std::string quote_thing_id(const std::string& thing_id);

// Thing id -> value, in the order ids were first put. Two maps are equal when
// they hold the same ids with equal values, in any order (raw JSON values
// compare by deep equality).
template <typename V>
class ThingMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  // A known id keeps its position and gets the new value.
  void put(const std::string& thing_id, V value) {
    for (auto& entry : entries_) {
      if (entry.first == thing_id) {
        entry.second = std::move(value);
        return;
      }
    }
    entries_.emplace_back(thing_id, std::move(value));
  }
  const V* find(const std::string& thing_id) const {
    for (const auto& entry : entries_) {
      if (entry.first == thing_id) return &entry.second;
    }
    return nullptr;
  }
  // LookupError for an id without an entry.
  const V& at(const std::string& thing_id) const {
    if (const V* value = find(thing_id)) return *value;
    throw LookupError("No configuration for thing " + quote_thing_id(thing_id));
  }
  bool contains(const std::string& thing_id) const { return find(thing_id) != nullptr; }
  std::vector<std::string> keys() const {
    std::vector<std::string> ids;
    ids.reserve(entries_.size());
    for (const auto& entry : entries_) ids.push_back(entry.first);
    return ids;
  }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  friend bool operator==(const ThingMap& a, const ThingMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& entry : a.entries_) {
      const V* other = b.find(entry.first);
      if (other == nullptr || !same_value(entry.second, *other)) return false;
    }
    return true;
  }

 private:
  static bool same_value(const V& a, const V& b) {
    if constexpr (std::is_same_v<V, nlohmann::ordered_json>) {
      return json_deep_equal(a, b);
    } else {
      return a == b;
    }
  }

  std::vector<Entry> entries_;
};

// Remembers the configuration entries whose problems were logged, so that an
// entry nymea keeps unchanged is reported once and not on every cycle. What a
// pass no longer sees is forgotten, so a changed entry is reported again.
class ReportedEntries {
 public:
  // Whether `entry` of `kind` is new since the previous pass; remembers it.
  bool first_report(std::string_view kind, const nlohmann::ordered_json& entry);
  // The entries seen in this pass are the ones the next pass keeps quiet about.
  void end_pass();

 private:
  struct Seen {
    std::string kind;
    nlohmann::ordered_json entry;
  };
  static bool holds(const std::vector<Seen>& seen, std::string_view kind, const nlohmann::ordered_json& entry);

  std::vector<Seen> previous_;
  std::vector<Seen> current_;
};

// Whether two raw configuration objects are equal apart from "lastChanged".
bool compare_config_elements(const nlohmann::ordered_json& old_config, const nlohmann::ordered_json& new_config);

// The daemon's cached copy of the energy plugin's configuration. update_all()
// re-reads all of it each cycle, stamps each changed area with the wall time,
// and announces configured devices that came or went on `device_removed` and
// `device_added` (removals first), and the battery configuration, PV-surplus
// settings and priority lists on their stateful signals.
//
// Entries are read tolerantly (see configurations.hpp): an entry without a text
// thing id, or one whose record refuses a member, is left out; every other
// entry is taken. Each problem is logged once per content of its entry, naming
// the record kind, the thing id and the member. update_all fails on transport
// errors, replies of the wrong shape and receivers that raise, never on what a
// record holds.
class TarvellEnergyConfigHandler {
 public:
  using RawMap = ThingMap<nlohmann::ordered_json>;

  // Reads the whole configuration once (update_all); its errors pass out.
  TarvellEnergyConfigHandler(NymeaClient& nycli, const Clock& clock);
  TarvellEnergyConfigHandler(const TarvellEnergyConfigHandler&) = delete;
  TarvellEnergyConfigHandler& operator=(const TarvellEnergyConfigHandler&) = delete;

  NymeaClient& nycli() const { return *nycli_; }

  // Wall time of the last detected change per area; 0 = none pending. The EMS
  // writes 0 back once it has handled a change.
  double heating_last_changed = 0;
  double switch_last_changed = 0;
  double heating_rod_last_changed = 0;
  double charging_last_changed = 0;
  double charging_optimization_last_changed = 0;
  double use_cases_last_changed = 0;
  double pv_last_changed = 0;
  double battery_last_changed = 0;
  double dyn_e_pricing_last_changed = 0;

  // Figures the EMS works out for the schedule and the optimizer.
  double charging_energy_needed = 0;  // kWh
  std::shared_ptr<Car> current_car;
  double cp_min_power = 0;  // kW
  double cp_max_power = 0;  // kW
  int cp_phase_count = 0;

  const ThingMap<HeatingConfiguration>& heating_configs() const { return heating_configs_; }
  const ThingMap<SwitchConfiguration>& switch_configs() const { return switch_configs_; }
  // The PV configurations as last received, in nymea's order (an array), less
  // those without a text "pvThingId".
  const nlohmann::ordered_json& pv_configs() const { return pv_configs_; }
  // The first dynamic-pricing configuration, or an empty object.
  const nlohmann::ordered_json& dyn_e_pricing_config() const { return dyn_e_pricing_config_; }
  const std::vector<std::string>& use_cases() const { return use_cases_; }
  const std::optional<std::string>& root_meter_id() const { return root_meter_id_; }
  // As nymea sent it, possibly in braces.
  const std::optional<std::string>& grid_support_thing_id() const { return grid_support_thing_id_; }
  // The household phase limit as nymea sent it; null when nymea has none.
  const nlohmann::ordered_json& phase_limit() const { return phase_limit_; }
  // The entries are shared: the EMS may flip `locked` in them.
  const EmsConfiguration& ems_config() const { return ems_config_; }
  // nymea has held an EMS configuration since this handler first read one.
  // Until then update_all() passes over its absence and ems_config() is
  // empty; once read, its absence is a LookupError.
  bool has_ems_config() const { return ems_config_announced_; }
  const DevConfigPvSurplus& dev_config_pv_surplus() const { return dev_config_pv_surplus_; }
  bool first_update_done() const { return first_update_done_; }
  bool system_initialized() const { return system_initialized_; }

  // The record in use of each single-record kind: read from the first stored
  // configuration, or the default record when there is none.
  HeatingRodConfiguration heating_rod_config() const;
  ChargingConfiguration charging_config() const;
  ChargingOptimizationConfiguration charging_optimization_config() const;
  BatteryConfiguration battery_config() const;

  void update_all();

  void update_use_cases();
  void update_root_meter();
  void update_phase_limit();
  void update_grid_support();
  void update_heating_configs();
  void update_switch_configs();

  void update_heating_rod_config();
  void update_charging_config();
  void update_charging_optimization_config();
  void update_battery_config();
  void update_pv_config();
  void update_dyn_e_pricing_config();
  void update_dev_config_pv_surplus();

  void update_ems_config();
  // Reads nymea's EMS configuration afresh, sets its default PV-surplus list
  // (and the current one while that is empty) and writes it back.
  void write_default_pv_surplus_priolist(const Priolist& default_priolist);
  // The same for the current list; does nothing after cleanup().
  void write_pv_surplus_priolist(const Priolist& priolist);
  void _write_ems_config(const EmsConfiguration& config);
  // Receiver of `pv_surplus_priolist_updated` (data: Priolist).
  void _on_pv_surplus_priolist_updated(const SignalArgs& args);

  // Sends `device_removed`, then `device_added`, with the ids that left and came.
  template <typename V>
  void _check_for_changed_devices(const ThingMap<V>& old_configs, const ThingMap<V>& new_configs);

  // Marks the handler as no longer in use and disconnects its receiver. Writes
  // nothing to nymea.
  void cleanup();

 private:
  // How to read one kind of configuration from nymea.
  template <typename R>
  struct TypedKind {
    nlohmann::ordered_json (NymeaClient::*read)();
    const char* operation;
    const char* list_key;
    const char* id_key;
    const char* label;
    ThingMap<R> TarvellEnergyConfigHandler::*map;
    double TarvellEnergyConfigHandler::*stamp;
  };
  template <typename R>
  void update_typed_configs(const TypedKind<R>& kind);
  template <typename R>
  struct SingleKind;
  // Returns whether the records changed (ids or fields; not a member no field names).
  template <typename R>
  bool update_single_config(const SingleKind<R>& kind);
  // An entry of a configuration list that gives a record.
  template <typename R>
  struct Readable {
    std::string thing_id;
    const nlohmann::ordered_json* entry;
    R record;
  };
  // The entries of `list` that give a record, in list order; logs the problems
  // of every entry (`missing_id_note`, when given, at debug level for each entry
  // without a usable thing id, on every pass).
  template <typename R>
  std::vector<Readable<R>> readable_entries(const nlohmann::ordered_json& list, const char* id_key,
                                            const char* missing_id_note = nullptr);
  // The entry's thing id under `id_key`, or none (reported) when it has no usable one.
  std::optional<std::string> entry_thing_id(std::string_view kind, const nlohmann::ordered_json& entry,
                                            const char* id_key);
  // Logs the issues of one entry unless that same entry was reported in the
  // previous pass. Members that name no field are logged at debug level.
  void report(std::string_view kind, const std::optional<std::string>& thing_id, const nlohmann::ordered_json& entry,
              const std::vector<MemberIssue>& issues);
  void send_device_changes(const std::vector<std::string>& removed, const std::vector<std::string>& added);
  // LookupError kNoEmsConfiguration when nymea holds none.
  EmsConfiguration read_ems_config();
  std::optional<EmsConfiguration> read_ems_config_if_any();
  Receiver priolist_updated_receiver();

  NymeaClient* nycli_;
  const Clock* clock_;

  ThingMap<HeatingConfiguration> heating_configs_;
  ThingMap<SwitchConfiguration> switch_configs_;
  RawMap _heating_rod_configs;
  RawMap _charging_configs;
  RawMap _charging_optimization_configs;
  nlohmann::ordered_json pv_configs_ = nlohmann::ordered_json::array();
  RawMap _pv_configs;
  RawMap _battery_configs;
  // The records read from the raw maps above, under the same ids.
  ThingMap<HeatingRodConfiguration> heating_rod_records_;
  ThingMap<ChargingConfiguration> charging_records_;
  ThingMap<ChargingOptimizationConfiguration> charging_optimization_records_;
  ThingMap<BatteryConfiguration> battery_records_;
  ReportedEntries reported_;
  nlohmann::ordered_json dyn_e_pricing_config_ = nlohmann::ordered_json::object();
  std::vector<std::string> use_cases_;
  std::optional<std::string> root_meter_id_;
  std::optional<std::string> grid_support_thing_id_;
  EmsConfiguration ems_config_;
  DevConfigPvSurplus dev_config_pv_surplus_;
  bool first_update_done_ = false;
  bool system_initialized_ = true;
  nlohmann::ordered_json phase_limit_;

  // Whether this handler has announced each stateful configuration once. A new
  // handler announces them on its first read even when they equal the
  // defaults, so no component of a new EMS is handed an older EMS's values by
  // the signals' replay.
  bool battery_config_announced_ = false;
  bool dev_config_pv_surplus_announced_ = false;
  bool ems_config_announced_ = false;

  // Last, so that the receiver leaves its signal first when the handler dies.
  std::shared_ptr<void> life_ = make_life_token();
};

template <typename V>
void TarvellEnergyConfigHandler::_check_for_changed_devices(const ThingMap<V>& old_configs,
                                                            const ThingMap<V>& new_configs) {
  std::vector<std::string> removed;
  for (const auto& entry : old_configs) {
    if (!new_configs.contains(entry.first)) removed.push_back(entry.first);
  }
  std::vector<std::string> added;
  for (const auto& entry : new_configs) {
    if (!old_configs.contains(entry.first)) added.push_back(entry.first);
  }
  send_device_changes(removed, added);
}

// ---------------------------------------------------------------------------
// Operating state publication

// The daemon's published state; the values are what nymea receives.
enum class OperatingState {
  UNSET = 0,
  RUNNING = 1,
  BUSY = 2,
  RESTARTING = 10,
  SHUTDOWN = 11,
  ERROR = 80,
};
constexpr int value(OperatingState state) { return static_cast<int>(state); }
bool is_member(OperatingState state);
// "OperatingState.RUNNING"
std::string to_string(OperatingState state);

// A PV forecast as the optimizer client builds it: where it came from and
// (time stamp, value) pairs.
struct Forecast {
  std::string source;
  std::vector<std::pair<double, double>> data;

  bool operator==(const Forecast&) const = default;
};
// {"source": ..., "data": [[t, v], ...]}
nlohmann::ordered_json to_json(const Forecast& forecast);

// What the daemon publishes. A change announces itself on `solvanestate_changed`
// (sender: `SolvaneState*`).
class SolvaneState {
 public:
  SolvaneState() = default;
  SolvaneState(const SolvaneState&) = delete;
  SolvaneState& operator=(const SolvaneState&) = delete;

  const std::optional<Forecast>& forecast() const { return forecast_; }
  int operating_state() const { return operating_state_; }

  // Stores the forecast (also an equal one) and announces it.
  void set_forecast(const Forecast& forecast);
  OperatingState get_operating_state() const;
  // A value that is no member is logged (code 3) and ignored; an unchanged
  // state is not announced.
  void set_operating_state(OperatingState state);

  // Receivers: `forecast_changed` carries the Forecast as sender,
  // `operating_state_changed` the OperatingState.
  void on_forecast_changed(const SignalArgs& args);
  void on_operating_state_changed(const SignalArgs& args);
  const std::shared_ptr<void>& life() const { return life_; }

 private:
  std::optional<Forecast> forecast_;
  int operating_state_ = value(OperatingState::UNSET);
  std::shared_ptr<void> life_ = make_life_token();
};

// Owns the published state, writes it to nymea as the `solvaneState` record on
// every change and as a heartbeat. Its receivers leave the signals when it is
// destroyed.
class SolvaneStateHandler {
 public:
  SolvaneStateHandler(NymeaClient& nycli, const Clock& clock);
  SolvaneStateHandler(const SolvaneStateHandler&) = delete;
  SolvaneStateHandler& operator=(const SolvaneStateHandler&) = delete;

  SolvaneState state;
  // Seconds that must be exceeded between two heartbeats.
  double heartbeat_interval = 5;
  // Monotonic time of the last heartbeat; none before the first.
  const std::optional<double>& last_heartbeat() const { return last_heartbeat_; }

  // {"forecast": ..., "operating_state": n} as json.dumps writes it.
  std::string get_json_state() const;
  void write();
  // Receiver of `solvanestate_changed`: a write, whatever the send carries.
  void on_solvanestate_changed(const SignalArgs& args);
  // Writes when more than heartbeat_interval has passed since the last heartbeat.
  void heartbeat();

 private:
  NymeaClient* nycli_;
  const Clock* clock_;
  std::optional<double> last_heartbeat_;
  std::shared_ptr<void> life_ = make_life_token();
};

// ---------------------------------------------------------------------------
// Writers of single energy-plugin records

// Publishes the current charging session as the plugin's charging-session
// record. Reads the stored record once; without one it starts from an empty
// record.
class ChargingSessionConfigHandler {
 public:
  explicit ChargingSessionConfigHandler(NymeaClient& nycli);

  const nlohmann::ordered_json& data_raw() const { return data_raw_; }
  void read_charging_session();
  // Sets each key of `data` (a JSON object) in the held record.
  void set_data(const nlohmann::ordered_json& data);
  void write_charging_session();

 private:
  NymeaClient* nycli_;
  nlohmann::ordered_json data_raw_ = nlohmann::ordered_json::object();
};

// Changes single keys of the plugin's battery configuration: each setter reads
// the record afresh, sets its key and writes the whole record back, members no
// record field names included. The record is the one the configuration handler
// reads (the first with a text "batteryThingId"); one that is no longer in nymea
// is never written back.
class BatteryConfigHandler {
 public:
  explicit BatteryConfigHandler(NymeaClient& nycli);

  // The battery configuration in use at the last read that found one.
  const std::optional<nlohmann::ordered_json>& data_raw() const { return data_raw_; }
  void read_battery_config();
  void set_data(const nlohmann::ordered_json& data);
  void write_battery_config();

  void set_charge_once(bool value);
  void set_avoid_zero_feed_in_active(bool value);
  void set_avoid_zero_feed_in_enabled(bool value);
  void set_optimization_enabled(bool value);
  void set_price_threshold(double value);

 private:
  void set_key(const char* key, nlohmann::ordered_json value);

  NymeaClient* nycli_;
  std::optional<nlohmann::ordered_json> data_raw_;
  // Whether the last read found a configuration.
  bool last_read_found_ = false;
};

}  // namespace solvane
