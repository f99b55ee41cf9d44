/*
 * Wraps an EMS on a fake nymea so that a test can change states, poll, and read back the actions a
 * controller sent. The constructor puts the replies in place before the build and polls only after
 * the devices are registered. From then on seen_ marks how far into the recorded calls actions()
 * has read.
 */
#include "support/controller_house.hpp"

#include "solvane/nymea_integration/device_manager.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"

namespace solvane::testing {

long lines_containing(const LogCapture& log, const std::string& part) {
  long n = 0;
  // Counts lines, not hits: a line holding the part twice adds 1.
  for (const auto& line : log.lines()) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

ControllerHouse::ControllerHouse(std::vector<Thing> things, const std::function<void(ControllerHouse&)>& before_build)
    : fx(std::move(things)) {
  // The handler reads only the configurations of enabled use cases.
  fx.set_use_cases({"HemsUseCaseHeating", "HemsUseCaseHeatingRod", "HemsUseCaseSwitch", "HemsUseCaseDynamicEPricing"});
  if (before_build) before_build(*this);
  fx.build();
  fx.register_things();
  ems().device_manager->update_devices();
  // Calls made during setup are passed over, so the first actions() begins after them.
  seen_ = fx.nymea().calls().size();
}

void ControllerHouse::configure_list(const std::string& operation, const char* key, Json entries) {
  fx.set_reply(operation, Json{{key, std::move(entries)}});
  // Inside before_build there is no EMS yet, so only the reply is stored and the build picks it
  // up.
  if (fx.built()) ems().tarvell_config->update_all();
}

void ControllerHouse::configure_price_device(const std::string& thing_id) {
  configure_list("get_dynamic_e_pricing_configs", "dynamicElectricPricingConfigurations",
                 Json::array({{{"dynamicElectricPricingThingId", thing_id}}}));
}

void ControllerHouse::set(const std::string& thing_id, const std::string& state, Json value) {
  fx.nymea().set_state(thing_id, state, std::move(value));
}

void ControllerHouse::set(const std::string& thing_id, const std::string& state, Json value, Json min_value,
                          Json max_value) {
  fx.nymea().set_state(thing_id, state, std::move(value), std::move(min_value), std::move(max_value));
}

void ControllerHouse::remove(const std::string& thing_id, const std::string& state) {
  fx.nymea().remove_state(thing_id, state);
}

void ControllerHouse::poll() {
  ems().tarvell_config->update_all();
  ems().device_manager->update_devices();
}

std::vector<Action> ControllerHouse::actions() {
  const auto& calls = fx.nymea().calls();
  // With seen_ at 5 and 8 calls recorded, this looks at indexes 5 to 7, then seen_ becomes 8. The
  // min keeps the subspan in range should the list be shorter than seen_.
  auto result = actions_among(std::span<const NymeaCall>(calls).subspan(std::min(seen_, calls.size())));
  seen_ = calls.size();
  return result;
}

}  // namespace solvane::testing
