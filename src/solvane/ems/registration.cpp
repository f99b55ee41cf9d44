// Registering devices and building controllers.
#include "solvane/devices/charge_point.hpp"
#include "solvane/ems.hpp"
#include "solvane/ems/ems_internal.hpp"
#include "solvane/nymea_integration/device_manager.hpp"

namespace solvane {

namespace {
logging::Logger& registration_log = ems_detail::log();
}

void EMS::add_device(const std::shared_ptr<BaseDevice>& device) {
  check(device != nullptr, "add_device: no device");
  device_manager->add_device(device);
  // Connected once the registry took the device, so a refused one passes
  // nothing on. Held strongly; cleanup disconnects them.
  if (dynamic_cast<ChargePoint*>(device.get()) == nullptr) return;
  const std::pair<const char*, Signal*> pass_on[] = {
      {"charging_changed", &signals::evcharging_state_changed()},
      {"pluggedIn_changed", &signals::evpluggedin_state_changed()},
  };
  for (const auto& [source_name, target] : pass_on) {
    auto forwarder = std::make_unique<Forwarder>(Forwarder{&device->get_signal(source_name, true), target, device.get()});
    Forwarder* f = forwarder.get();
    forwarders_.push_back(std::move(forwarder));
    f->source->connect(Receiver(f,
                                [f](const SignalArgs& args) {
                                  // The state signal is shared by every device: pass on this one's.
                                  const auto* sender = args.sender_if<BaseDevice*>();
                                  if (sender != nullptr && *sender != f->device) return;
                                  f->target->send(args.data());
                                }),
                       false);
  }
}

BaseController* EMS::add_controller(const std::shared_ptr<BaseDevice>& device, const ControllerKind& controller_class) {
  if (!device || device_manager->get_device_by_id(device->nymea_thing_id) != device) {
    registration_log.error("Error: Cannot add controller. Please register device first.");
    return nullptr;
  }
  // Nothing may write to a thing nymea does not list.
  if (device_manager->goes_without(*device)) {
    registration_log.debug("No controller for {}: the pass goes without it.", device->label());
    return nullptr;
  }
  // Tested before building, so a refused controller never takes over the device.
  for (const auto& existing : controllers) {
    if (existing->device().nymea_thing_id == device->nymea_thing_id) {
      registration_log.warning(logging::Code{28}, "Warning: You already added this controller for the device");
      return nullptr;
    }
  }
  if (!controller_class.available()) {
    _note_unavailable(fmt::format("{} is not available: its devices get no controller.", controller_class.name));
    return nullptr;
  }
  controllers.push_back(controller_class.make(*device, *this));
  return controllers.back().get();
}

}  // namespace solvane
