/*
 * Builds and edits lists of raw state values, feeds them to a device and turns recorded client
 * calls back into actions. A list made with sv(), with() and without() goes to poll(), which
 * derives the matching state types through types_for(). The helpers return new values and keep no
 * state between calls.
 */
#include "support/device_states.hpp"

#include "solvane/devices/base_device.hpp"

namespace solvane::testing {

StateJson sv(std::string_view state, StateJson value) {
  return StateJson{{"stateTypeId", type_id(state)}, {"value", std::move(value)}, {"filter", "StateValueFilterNone"}};
}

StateJson sv(std::string_view state, StateJson value, StateJson min, StateJson max) {
  StateJson raw = sv(state, std::move(value));
  raw["minValue"] = std::move(min);
  raw["maxValue"] = std::move(max);
  return raw;
}

StateJson types_for(const StateJson& values) {
  StateJson types = StateJson::array();
  for (const auto& value : values) {
    std::string id = value.at("stateTypeId");
    // The name is the id less its last three characters: "currentPower-id" gives "currentPower".
    // The type is "Double" whatever the value holds.
    types.push_back({{"id", id}, {"name", id.substr(0, id.size() - 3)}, {"type", "Double"}, {"index", types.size()}});
  }
  return types;
}

StateJson with(StateJson values, const StateJson& replacement) {
  for (auto& value : values) {
    if (value.at("stateTypeId") == replacement.at("stateTypeId")) {
      // The whole entry is exchanged, so old bounds vanish when the replacement has none.
      value = replacement;
      return values;
    }
  }
  values.push_back(replacement);
  return values;
}

StateJson without(const StateJson& values, std::string_view state) {
  StateJson kept = StateJson::array();
  for (const auto& value : values) {
    if (value.at("stateTypeId") != type_id(state)) kept.push_back(value);
  }
  return kept;
}

void poll(BaseDevice& device, const StateJson& values) { device.set_states(types_for(values), values); }

namespace {

// Integers signed or not are one kind; floating point another.
int json_kind(const StateJson& value) {
  return value.is_number_integer() ? static_cast<int>(StateJson::value_t::number_integer)
                                   : static_cast<int>(value.type());
}

}  // namespace

bool same_json(const StateJson& a, const StateJson& b) {
  // Compared first because the library's == takes 500 and 500.0 as equal.
  if (json_kind(a) != json_kind(b)) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes and unique keys, finding each member of a in b is enough.
    for (const auto& [key, member] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !same_json(member, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<Action> actions_among(std::span<const NymeaCall> calls) {
  std::vector<Action> actions;
  for (const auto& call : calls) {
    if (call.method != "execute_action") continue;
    std::string state = call.args.at("state_type_id");
    // "forcePower-id" becomes "forcePower"; an id without the suffix stays as it is.
    if (state.size() > 3 && state.ends_with("-id")) state.resize(state.size() - 3);
    actions.push_back({call.args.at("thing_id"), std::move(state), call.args.at("value")});
  }
  return actions;
}

}  // namespace solvane::testing
