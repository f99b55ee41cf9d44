#pragma once
// Shared pieces of the device tests: a registry over a fake nymea client, a
// log capture below "solvane.devices", and the actions sent.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/devices/base_device.hpp"
#include "solvane/nymea_integration/device_manager.hpp"
#include "support/device_states.hpp"
#include "support/fake_nymea_client.hpp"
#include "support/log_capture.hpp"
#include "support/recording_receiver.hpp"

namespace solvane::testing {

// A grid meter's states as nymea sends them.
inline StateJson meter_values() {
  return StateJson::array({sv("totalEnergyConsumed", 100.0), sv("totalEnergyProduced", 20.0),
                           sv("currentPower", -900.0), sv("currentPhaseA", 4.0), sv("voltagePhaseA", 230.0)});
}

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

  std::vector<Action> actions() const { return actions_among(nymea.calls()); }

  FakeNymeaClient nymea;
  DeviceManager registry{nymea};
  LogCapture logs{"solvane.devices"};
};

// An action writing `state` with a value alike in type and content
// (500 is not 500.0).
MATCHER_P2(IsAction, state, value, "") { return arg.state == state && same_json(arg.value, StateJson(value)); }

}  // namespace solvane::testing
