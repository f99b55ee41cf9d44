#pragma once
// An in-memory NymeaClient for unit tests: answers from tables the test fills,
// records every call in order, and throws injected errors on demand.
//
//   FakeNymeaClient fake;
//   fake.add_thing_class("c1", {"battery"}, Json::array({{{"id", "s1"}, {"name", "currentPower"}}}));
//   fake.add_thing("t1", "c1");
//   fake.set_state("t1", "currentPower", 200.0);        // by state name
//   fake.fail_next("read_things", NymeaError("gone"));
//   ... code under test ...
//   EXPECT_EQ(fake.calls_named("execute_action").size(), 1u);
//
// Writes behave like nymea's: execute_action sets the state (see
// set_apply_actions), set_* replaces the record a later get_* returns. The
// reads hand the tables' records as the daemon's client hands a reply's: the
// registry reads both the same way.
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "solvane/nymea/nymea_client.hpp"

namespace solvane::testing {

struct NymeaCall {
  std::string method;          // the operation's name, e.g. "execute_action"
  NymeaClient::Json args;      // its arguments by name, e.g. {"thing_id", "state_type_id", "value"}
};

class FakeNymeaClient : public NymeaClient {
 public:
  FakeNymeaClient();

  // ---- tables ----
  // A thing class: its record in get_thing_classes and its state types.
  void add_thing_class(const std::string& class_id, const std::vector<std::string>& interfaces,
                       Json state_types = Json::array());
  // Replaces all classes: a list of ThingClass records or an object id -> record.
  void set_thing_classes(Json classes);
  void set_state_types(const std::string& class_id, Json state_types);
  // A thing of a class (its state values start empty).
  void add_thing(const std::string& thing_id, const std::string& class_id, const std::string& name = "");
  void remove_thing(const std::string& thing_id);
  // Replaces the thing list (records with "id", "thingClassId", ...).
  void set_things(Json things);
  // The list of State records read_state_vals hands for a thing.
  void set_state_values(const std::string& thing_id, Json values);
  // One state by type id; appended when the thing has none of that type.
  void set_state_value(const std::string& thing_id, const std::string& state_type_id, Json value);
  // One state by name, through the state types of the thing's class.
  void set_state(const std::string& thing_id, const std::string& state_name, Json value);
  // The same for a bounded state, with its minValue and maxValue.
  void set_state(const std::string& thing_id, const std::string& state_name, Json value, Json min_value,
                 Json max_value);
  // The thing no longer reports that state.
  void remove_state(const std::string& thing_id, const std::string& state_name);
  // The current value of a state by name (after actions); null when unset.
  Json state(const std::string& thing_id, const std::string& state_name) const;

  // What an operation returns, by its name ("get_heating_configs",
  // "get_grid_support_thing_id", "handshake", ...). For table-backed
  // operations (things, classes, state types, values) this overrides the
  // table; the reads take the list whose records they hand.
  void set_reply(const std::string& operation, Json reply);
  void set_use_cases(const std::vector<std::string>& use_cases);

  // When true (default) execute_action writes the value into the state table,
  // as nymea does; false models a device that silently refuses.
  void set_apply_actions(bool apply) { apply_actions_ = apply; }
  // Actions on the thing ("" = any thing) are refused with this thingError,
  // as nymea refuses them: nothing is written; no value takes them again.
  void refuse_actions(const std::string& thing_id, std::optional<std::string> thing_error);

  // ---- errors ----
  // The next call of `operation` ("" = any operation) throws `error`.
  template <typename E>
  void fail_next(const std::string& operation, const E& error) {
    add_failure(operation, 0, 1, std::make_exception_ptr(error));
  }
  // Every call of `operation` ("" = any) throws until clear_failures().
  template <typename E>
  void fail_always(const std::string& operation, const E& error) {
    add_failure(operation, 0, -1, std::make_exception_ptr(error));
  }
  // The n-th call from now on (1 = the next one), of any operation, throws.
  template <typename E>
  void fail_on_call(std::size_t n, const E& error) {
    add_failure("", calls_.size() + n, 1, std::make_exception_ptr(error));
  }
  void clear_failures() { failures_.clear(); }

  // ---- records ----
  // Every call in order, failed ones included.
  const std::vector<NymeaCall>& calls() const { return calls_; }
  std::vector<NymeaCall> calls_named(const std::string& operation) const;
  // Operation names only, in order: handy for EXPECT_THAT(..., ElementsAre(...)).
  std::vector<std::string> call_names() const;
  void clear_calls() { calls_.clear(); }
  // Runs after each call is recorded and before it answers (or throws).
  void on_call(std::function<void(const NymeaCall&)> hook) { hook_ = std::move(hook); }

  // ---- NymeaClient ----
  Json handshake() override;
  Json get_thing_classes() override;
  void read_things(const RecordsTaker& take) override;
  StateTypeIndex read_state_types(const std::string& thing_class_id) override;
  void read_state_vals(const std::string& thing_id, const RecordsTaker& take) override;
  void execute_action(const std::string& thing_id, const std::string& state_type_id,
                      const Json& value) override;
  // Recorded as "execute_action" too: the same write on the wire.
  std::optional<std::string> try_execute_action(const std::string& thing_id, const std::string& state_type_id,
                                                const Json& value) override;
  Json get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_,
                            std::optional<double> to, const std::string& sample_rate) override;
  Json get_root_meter() override;
  Json get_datasource_plugins() override;
  Json get_hems_use_cases() override;
  Json get_phase_limit() override;
  std::optional<std::string> get_grid_support_thing_id() override;
  Json get_dev_config_pv_surplus() override;
  Json get_ems_config() override;
  Json get_charging_sessions() override;
  Json get_heating_configs() override;
  Json get_switch_configs() override;
  Json get_heating_rod_configs() override;
  Json get_charging_configs() override;
  Json get_charging_optimization_configs() override;
  Json get_pv_configs() override;
  Json get_battery_configs() override;
  Json get_dynamic_e_pricing_configs() override;
  void set_ems_config(const Json& params) override;
  void set_charging_session(const Json& params) override;
  void set_battery_config(const Json& params) override;
  void set_solvane_state(const Json& params) override;

 private:
  struct Failure {
    std::string operation;     // "" = any
    std::size_t at_call = 0;   // 0 = any; else the 1-based call number
    int remaining = 1;         // -1 = forever
    std::exception_ptr error;
  };
  void add_failure(std::string operation, std::size_t at_call, int remaining, std::exception_ptr error);
  // Records the call, runs the hook and throws an injected failure if one is due.
  void enter(std::string method, Json args = Json::object());
  // The reply set for an operation, or `fallback`.
  Json reply_or(const std::string& operation, const Json& fallback) const;
  // The list a read hands: the one set for it, or `fallback`.
  Json list_or(const std::string& operation, const Json& fallback) const;
  // A Hems get: the reply set for it, or params {key: []}.
  Json config_list(const std::string& operation, const char* key);
  // Replaces the record in params[list_key] whose id_key matches (or appends).
  void store_record(const std::string& get_operation, const char* list_key, const Json& record,
                    const char* id_key);
  std::string state_type_id_by_name(const std::string& thing_id, const std::string& name) const;

  Json thing_classes_ = Json::object();              // id -> ThingClass
  std::map<std::string, Json> state_types_;          // class id -> [StateType]
  Json things_ = Json::array();                      // [Thing]
  std::map<std::string, Json> state_values_;         // thing id -> [State]
  std::map<std::string, Json> replies_;              // operation -> reply
  bool apply_actions_ = true;
  std::map<std::string, std::string> refused_actions_;  // thing id ("" = any) -> thingError
  std::vector<Failure> failures_;
  std::vector<NymeaCall> calls_;
  std::function<void(const NymeaCall&)> hook_;
};

}  // namespace solvane::testing
