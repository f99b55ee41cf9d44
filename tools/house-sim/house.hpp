#pragma once
// The simulator's inner data: thing classes, things and their states, the
// energy plugin's records and the physical model's runtime values. Not
// thread-safe; Simulator guards it with its mutex.
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "simulator.hpp"

namespace house_sim {

// Ids compare without braces and letter case.
std::string id_key(const std::string& id);

struct StateType {
  std::string id;
  std::string name;
  std::string display_name;
  std::string type;  // Double, Int, Uint, Bool, String, Variant, Object
  Json default_value;
  Json min_value;  // null when unbounded
  Json max_value;
  Json possible_values;  // null or a list
  std::string unit;
  bool writable = false;
  int index = 0;
  Json to_json() const;
  bool bounded() const { return !min_value.is_null() && !max_value.is_null(); }
};

struct ThingClass {
  std::string id;
  std::string name;
  std::string display_name;
  std::vector<std::string> interfaces;
  std::vector<StateType> state_types;
  Json to_json() const;
  const StateType* by_name(const std::string& name) const;
  const StateType* by_id(const std::string& id) const;
};

struct PowerSample {
  double time;
  double power;
  double consumed;  // kWh counters at that time
  double produced;
};

struct Thing {
  std::string id;
  std::string class_id;
  std::string name;
  Json params = Json::array();
  std::map<std::string, Json> values;  // state name -> value
  std::map<std::string, std::pair<Json, Json>> bounds;  // overrides of min/max
  std::set<std::string> held;  // states the model leaves alone
  // States reported to GetStateValues as given (null, a wrong type), whatever
  // their value: a broken sensor or plugin. Set by Sim.BreakState.
  std::map<std::string, Json> reported;
  Json model;                  // null, or {"kind": ..., ...}
  std::optional<double> level;  // battery / car state of charge, %, unrounded
  double priced_slot = -1;      // price devices: the slot their series was built for
  std::deque<PowerSample> power_log;
  // Sim.SetReadingLag: Integrations reads report currentPower as it was this
  // many seconds ago, from `readings`: (time, value) wherever it changed,
  // oldest first, none older than the lag needs.
  double reading_lag = 0;
  std::deque<std::pair<double, Json>> readings;
};

// Keys of the energy plugin's records, with what each holds.
enum class RecordShape { List, Object, OptionalText, OptionalInt, OptionalList };
const std::map<std::string, RecordShape>& record_shapes();
// RpcError when `key` names no record or `value` (null = absent) has the wrong shape.
void check_record_shape(const std::string& key, const Json& value);

struct House {
  std::string name = "Simulated house";
  // What JSONRPC.Hello answers as the server's uuid; empty: it sends none.
  std::string uuid = "{6c0ad2b1-3c8b-4f0e-9b1e-2f5a7d0c9e41}";
  std::vector<ThingClass> classes;
  std::vector<Thing> things;
  std::map<std::string, Json> records;
  Json model;  // house-wide profiles
  std::vector<ActionRecord> actions;
  std::vector<RecordWrite> writes;
  double model_time = 0;  // the model has been integrated up to here

  ThingClass* find_class(const std::string& id);
  const ThingClass* find_class(const std::string& id) const;
  // By id (braces optional) or by name.
  Thing* find_thing(const std::string& thing);
  const Thing* find_thing(const std::string& thing) const;
  Thing& thing_or_throw(const std::string& thing);
  const ThingClass& class_of(const Thing& thing) const;

  // Parses and validates; throws RpcError naming the fault.
  void load(const Json& house);
  // "events": [{"time": "HH:MM", "thing", "states": {name: value}} or
  // {"time", "records": {key: value}}], writes at a time of day that only the
  // executable plays (tests set states and records themselves). RpcError
  // naming the fault.
  void check_events(const Json& events) const;
  void add_class(const Json& cls);
  void add_thing(const Json& thing);

  // The value of a state, null when the thing's class has no such state.
  Json value(const Thing& thing, const std::string& state) const;
  double number(const Thing& thing, const std::string& state, double fallback = 0) const;
  bool flag(const Thing& thing, const std::string& state) const;
  // Writes a value the model computed, unless a test holds the state.
  void model_write(Thing& thing, const std::string& state, const Json& value);
  std::pair<Json, Json> bounds(const Thing& thing, const StateType& type) const;
  // The value as nymea reports it: a lagged thing's currentPower as it was.
  Json reading(const Thing& thing, const std::string& state) const;
  // `as_read`: the value as nymea reports it, else the true one.
  Json state_value_json(const Thing& thing, const StateType& type, bool as_read = false) const;
  // As nymea reports it.
  Json thing_json(const Thing& thing) const;

  // Brings the physical model to time t (model.cpp).
  void run_model(double t);
  // Power-log history of `seconds` before t from the instantaneous model only:
  // states of charge and counters stay as they are.
  void backfill(double t, double seconds);
  void settle_model(double t);
  // What the house does at time t (after run_model(t)), for the house line
  // (model.cpp); see Simulator::overview.
  Json overview(double t) const;
};

// The house's profiles at time t (local time of day), as the model uses them:
// PV output per W of peak power, and the household's base load in W.
double pv_profile_at(const Json& model, double t);
double base_load_at(const Json& model, double t);

// Checks a value against a state type; the refusal text, or empty when valid.
std::string check_value(const StateType& type, const Json& value, const Json& min_value,
                        const Json& max_value);
// The value as stored (whole doubles become ints for Int states).
Json normalized(const StateType& type, const Json& value);

}  // namespace house_sim
