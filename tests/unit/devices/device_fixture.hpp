#pragma once
// Shared pieces of the device tests: raw state values as nymea sends them
// (the state type id of state "x" is "x-id"), a registry over a fake nymea
// client, a log capture below "solvane.devices", and a recorder of change
// signals.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/devices/base_device.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/recording_receiver.hpp"

namespace solvane::testing {

inline std::string type_id(std::string_view state) { return std::string(state) + "-id"; }

// One raw state value.
inline StateJson sv(std::string_view state, StateJson value) {
  return StateJson{{"stateTypeId", type_id(state)}, {"value", std::move(value)}, {"filter", "StateValueFilterNone"}};
}
// One raw state value of a bounded state.
inline StateJson sv(std::string_view state, StateJson value, StateJson min, StateJson max) {
  StateJson raw = sv(state, std::move(value));
  raw["minValue"] = std::move(min);
  raw["maxValue"] = std::move(max);
  return raw;
}

// The state types that name every value of `values`.
inline StateJson types_for(const StateJson& values) {
  StateJson types = StateJson::array();
  for (const auto& value : values) {
    std::string id = value.at("stateTypeId");
    types.push_back({{"id", id}, {"name", id.substr(0, id.size() - 3)}, {"type", "Double"}, {"index", types.size()}});
  }
  return types;
}

// Values with one state replaced (or added at the end).
inline StateJson with(StateJson values, const StateJson& replacement) {
  for (auto& value : values) {
    if (value.at("stateTypeId") == replacement.at("stateTypeId")) {
      value = replacement;
      return values;
    }
  }
  values.push_back(replacement);
  return values;
}

// Values without one state.
inline StateJson without(const StateJson& values, std::string_view state) {
  StateJson kept = StateJson::array();
  for (const auto& value : values) {
    if (value.at("stateTypeId") != type_id(state)) kept.push_back(value);
  }
  return kept;
}

inline void poll(BaseDevice& device, const StateJson& values) { device.set_states(types_for(values), values); }

// A grid meter's states as nymea sends them.
inline StateJson meter_values() {
  return StateJson::array({sv("totalEnergyConsumed", 100.0), sv("totalEnergyProduced", 20.0),
                           sv("currentPower", -900.0), sv("currentPhaseA", 4.0), sv("voltagePhaseA", 230.0)});
}

// Formatted records of every logger below "solvane.devices", debug included:
// "LEVEL codemsg logger message".
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<logging::MemoryHandler>()), logger_(logging::get_logger("solvane.devices")) {
    handler_->set_formatter(std::make_unique<logging::SafeFormatter>("%(levelname)s %(codemsg)s %(name)s %(message)s"));
    old_level_ = logger_.level();
    logger_.set_level(logging::DEBUG);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return handler_->lines(); }
  long count(const std::string& line) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
  void clear() { handler_->clear(); }

 private:
  std::shared_ptr<logging::MemoryHandler> handler_;
  logging::Logger& logger_;
  int old_level_ = logging::NOTSET;
};

// One action as the fake client recorded it.
struct Action {
  std::string thing_id;
  std::string state_type_id;
  StateJson value;
};

class DeviceTest : public ::testing::Test {
 protected:
  // Builds a device and registers it with the registry.
  template <typename D>
  std::shared_ptr<D> registered(const std::string& thing_id = "thing-1") {
    auto device = std::make_shared<D>(thing_id);
    registry.add_device(device);
    return device;
  }

  // A poll whose own log lines (construction, announcements) are dropped.
  void poll(BaseDevice& device, const StateJson& values) {
    testing::poll(device, values);
    logs.clear();
  }

  std::vector<Action> actions() const {
    std::vector<Action> sent;
    for (const auto& call : nymea.calls_named("execute_action")) {
      sent.push_back({call.args.at("thing_id"), call.args.at("state_type_id"), call.args.at("value")});
    }
    return sent;
  }

  FakeNymeaClient nymea;
  DeviceManager registry{nymea};
  LogCapture logs;
};

// The JSON type of a sent value, spelt out so a float/integer mix-up shows.
inline std::string json_type(const StateJson& value) {
  if (value.is_number_float()) return "float";
  if (value.is_number_integer()) return "int";
  return value.type_name();
}

MATCHER_P3(IsAction, state, value, type, "") {
  return arg.state_type_id == type_id(state) && arg.value == value && json_type(arg.value) == type;
}

}  // namespace solvane::testing
