#pragma once
// nymea's raw state values as tests write them, and the actions devices send.
// By convention the state type id of state "x" is "x-id".
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "solvane/foundation/state_vals.hpp"
#include "support/fake_nymea_client.hpp"

namespace solvane {
class BaseDevice;
}

namespace solvane::testing {

inline std::string type_id(std::string_view state) { return std::string(state) + "-id"; }

// One raw state value.
StateJson sv(std::string_view state, StateJson value);
// One raw state value of a bounded state.
StateJson sv(std::string_view state, StateJson value, StateJson min, StateJson max);
// The state types that name every value of `values`.
StateJson types_for(const StateJson& values);
// Values with one state replaced (or added at the end).
StateJson with(StateJson values, const StateJson& replacement);
// Values without one state.
StateJson without(const StateJson& values, std::string_view state);
// Hands the values to the device as the registry's poll would.
void poll(BaseDevice& device, const StateJson& values);

// JSON values alike in type and content: 500 is not 500.0 and true is not 1;
// object members compare regardless of order.
bool same_json(const StateJson& a, const StateJson& b);

// One nymea action, by the name of the state it writes.
struct Action {
  std::string thing_id;
  std::string state;
  StateJson value;

  friend bool operator==(const Action& a, const Action& b) {
    return a.thing_id == b.thing_id && a.state == b.state && same_json(a.value, b.value);
  }
  friend void PrintTo(const Action& action, std::ostream* out) {
    *out << "Action{" << action.thing_id << ", " << action.state << ", " << action.value.dump() << "}";
  }
};

// The actions among these calls, in order.
std::vector<Action> actions_among(std::span<const NymeaCall> calls);

}  // namespace solvane::testing
