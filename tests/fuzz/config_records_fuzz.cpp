// The readers of the energy plugin's configuration: every record kind read
// tolerantly from the input, and the configuration handler fed the input's
// replies. Reading may refuse a reply of the wrong shape with one of our
// errors; anything else escaping is a finding.
//
// Input: one JSON value. Read as each record kind and as an EMS
// configuration; when an object, its members named after client operations
// ("get_heating_configs", ...) are what those operations return.
#include <cstdint>
#include <string>

#include "fuzz_input.hpp"
#include "solvane/foundation/configurations.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/wire_json.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_nymea_client.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace solvane;

template <ConfigRecord R>
void read_as(const Json& value) {
  const auto read = read_record<R>(value);
  for (const auto& issue : read.issues) describe(issue);
  if (read.record) {
    const auto back = record_to_json(*read.record);
    // What the daemon writes back reads again as the same record.
    if (!(record_from_json<R>(back) == *read.record)) __builtin_trap();
    py_repr(*read.record);
  }
}

void read_every_kind(const Json& value) {
  read_as<DevConfigPvSurplus>(value);
  read_as<ChargingConfiguration>(value);
  read_as<ChargingOptimizationConfiguration>(value);
  read_as<BatteryConfiguration>(value);
  read_as<HeatingRodConfiguration>(value);
  read_as<SwitchConfiguration>(value);
  read_as<HeatingConfiguration>(value);
  read_as<PriolistEntry>(value);
  thing_id_issue(value, "thingId");
  try {
    std::vector<MemberIssue> issues;
    const auto ems = EmsConfiguration::from_nymea_data(value, &issues);
    py_repr(ems);
    ems.to_nymea_dict();
  } catch (const TypeError&) {
    // Not an object.
  }
}

const char* const kOperations[] = {
    "get_hems_use_cases",     "get_root_meter",          "get_phase_limit",
    "get_datasource_plugins", "get_dev_config_pv_surplus", "get_ems_config",
    "get_charging_sessions",  "get_heating_configs",     "get_switch_configs",
    "get_heating_rod_configs", "get_charging_configs",   "get_charging_optimization_configs",
    "get_pv_configs",         "get_battery_configs",     "get_dynamic_e_pricing_configs",
};

void feed_handler(const Json& replies) {
  testing::FakeNymeaClient nymea;
  for (const char* operation : kOperations) {
    if (replies.contains(operation)) nymea.set_reply(operation, replies[operation]);
  }
  // The client hands this one over as a text or nothing.
  if (replies.contains("get_grid_support_thing_id") && replies["get_grid_support_thing_id"].is_string()) {
    nymea.set_reply("get_grid_support_thing_id", replies["get_grid_support_thing_id"]);
  }
  testing::FakeClock clock;
  try {
    TarvellEnergyConfigHandler handler(nymea, clock);
    clock.advance(1);
    handler.update_all();
  } catch (const SolvaneError&) {
    // A reply of the wrong shape.
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = solvane::fuzzing::as_text(data, size);
  // What the client would hand over: it refuses deeper replies.
  const auto parsed = solvane::wire::parse(text);
  if (!parsed) return 0;
  const Json& value = *parsed;
  read_every_kind(value);
  if (value.is_array()) {
    for (const auto& entry : value) read_every_kind(entry);
  }
  if (value.is_object()) feed_handler(value);
  return 0;
}
