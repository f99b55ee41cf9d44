#include "solvane/nymea_integration/device_manager.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include <fmt/format.h>

#include "solvane/devices/base_device.hpp"
#include "solvane/devices/battery.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/energy_meter.hpp"
#include "solvane/devices/heat_pump.hpp"
#include "solvane/devices/heating_rod.hpp"
#include "solvane/devices/switch.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

logging::Logger& manager_log() { return logging::get_logger("solvane.device_manager"); }
// Created at load time, so that --list-log-filters names it.
[[maybe_unused]] logging::Logger& device_manager_log = manager_log();

template <typename Kind>
bool is_kind(const BaseDevice& device) {
  return dynamic_cast<const Kind*>(&device) != nullptr;
}

}  // namespace

bool is_controllable_consumer(const BaseDevice& device) {
  return is_kind<Battery>(device) || is_kind<ChargePoint>(device) || is_kind<HeatPump>(device) ||
         is_kind<HeatingRod>(device) || is_kind<Switch>(device);
}

DeviceManager::DeviceManager(NymeaClient& nycli, const Clock* clock) : nycli_(&nycli), pacing_{clock} {
  _thing_classes = nycli_->get_thing_classes();
}

DeviceManager::~DeviceManager() {
  // A device kept alive elsewhere must not act through a registry that is gone.
  for (const auto& device : devices_) {
    if (device->device_manager() == this) device->unregistered();
  }
}

void DeviceManager::add_device(std::shared_ptr<BaseDevice> device) {
  check(device != nullptr, "add_device: no device");
  if (_uuid2_dev.count(device->nymea_thing_id) != 0) throw SolvaneError("Device is already registered");
  devices_.push_back(device);
  device->registered_with(*this, *nycli_, &pacing_);
  _uuid2_dev.clear();
  for (const auto& member : devices_) _uuid2_dev[member->nymea_thing_id] = member;
}

std::shared_ptr<BaseDevice> DeviceManager::get_device_by_id(const std::string& thing_id) const {
  auto it = _uuid2_dev.find(thing_id);
  return it == _uuid2_dev.end() ? nullptr : it->second;
}

namespace {

// By exact type: no kind has subclasses, and the grid meter and the battery
// are asked for many times a cycle, where a dynamic cast of every device
// before them walks the hierarchy each time.
template <typename Kind>
std::shared_ptr<Kind> first_of_kind(const std::vector<std::shared_ptr<BaseDevice>>& devices) {
  static_assert(std::is_final_v<Kind>, "a subclass would fail the exact type check");
  for (const auto& device : devices) {
    const BaseDevice* held = device.get();
    if (held != nullptr && typeid(*held) == typeid(Kind)) return std::static_pointer_cast<Kind>(device);
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<EnergyMeter> DeviceManager::get_ntp() const { return first_of_kind<EnergyMeter>(devices_); }

std::shared_ptr<Battery> DeviceManager::get_battery() const { return first_of_kind<Battery>(devices_); }

std::vector<std::shared_ptr<ControllableConsumer>> DeviceManager::get_all_controllable_consumers() const {
  std::vector<std::shared_ptr<ControllableConsumer>> consumers;
  for (const auto& device : devices_) {
    if (is_controllable_consumer(*device)) consumers.push_back(device);
  }
  return consumers;
}

std::vector<std::string> DeviceManager::get_interfaces_for_thingclass(const std::string& thing_class_id) const {
  auto cls = _thing_classes.find(thing_class_id);
  if (cls == _thing_classes.end() || !cls->is_object()) {
    throw LookupError("Unknown thing class " + pyfmt::py_repr(thing_class_id));
  }
  auto interfaces = cls->find("interfaces");
  if (interfaces == cls->end()) {
    throw LookupError("Thing class " + pyfmt::py_repr(thing_class_id) + " has no 'interfaces'");
  }
  if (!interfaces->is_array() || !std::all_of(interfaces->begin(), interfaces->end(),
                                               [](const auto& name) { return name.is_string(); })) {
    throw TypeError("Thing class " + pyfmt::py_repr(thing_class_id) + " has no list of interface names");
  }
  return interfaces->get<std::vector<std::string>>();
}

namespace {

// A malformed thing raises the library's own errors, which the main loop
// handles, instead of the JSON library's.
std::string text_member(const RawRecord& thing, const char* key) {
  const RawMember member = thing.member(key);
  if (member.kind == RawMember::Kind::Missing) {
    throw LookupError(std::string("nymea's thing list has no '") + key + "'");
  }
  if (member.kind != RawMember::Kind::Text) {
    throw TypeError(std::string("nymea's thing list: '") + key + "' is not a text");
  }
  return std::string(member.text);
}

// A thing id with or without its braces names the same thing: nymea may send
// either form, and some configured ids are used without them.
std::string_view bare_id(std::string_view id) {
  if (id.size() >= 2 && id.front() == '{' && id.back() == '}') return id.substr(1, id.size() - 2);
  return id;
}

std::map<std::string, NymeaThing>::const_iterator find_thing(const std::map<std::string, NymeaThing>& things,
                                                               const std::string& thing_id) {
  auto found = things.find(thing_id);
  if (found != things.end()) return found;
  return std::find_if(things.begin(), things.end(),
                      [&](const auto& thing) { return bare_id(thing.first) == bare_id(thing_id); });
}

}  // namespace

void DeviceManager::_update_nymea_things() {
  std::map<std::string, NymeaThing> ids;
  nycli_->read_things([&](std::span<const RawRecord* const> things) {
    for (const RawRecord* thing : things) {
      NymeaThing& listed = ids[text_member(*thing, "id")];
      // Only for the log: a thing without a text name is named by its id.
      if (const auto name = thing->member("name"); name.kind == RawMember::Kind::Text) listed.name = name.text;
      listed.class_id = text_member(*thing, "thingClassId");
    }
  });
  available_thing_ids_ = std::move(ids);
}

namespace {

nlohmann::ordered_json missing_thing_info(const BaseDevice& device) {
  nlohmann::ordered_json info;
  info["nymea_thing_class_id"] =
      device.nymea_thing_class_id ? nlohmann::ordered_json(*device.nymea_thing_class_id) : nullptr;
  info["nymea_thing_id"] = device.nymea_thing_id;
  info["type"] = device.class_name();
  return info;
}

[[noreturn]] void thing_not_found(const BaseDevice& device) {
  nlohmann::ordered_json info = missing_thing_info(device);
  const std::string text = pyfmt::py_repr(info);
  manager_log().debug("Configured device not available in Nymea {}", text);
  throw ThingNotFoundError(text, std::move(info));
}

}  // namespace

// repr() escapes control characters, so a thing id cannot forge a log line.
std::string missing_thing_text(const BaseDevice& device) { return pyfmt::py_repr(missing_thing_info(device)); }

bool DeviceManager::lists(const std::string& thing_id) const {
  return find_thing(available_thing_ids_, thing_id) != available_thing_ids_.end();
}

std::optional<bool> DeviceManager::describes_action(const std::string& thing_id,
                                                   const std::string& action_type_id) const {
  const auto thing = find_thing(available_thing_ids_, thing_id);
  if (thing == available_thing_ids_.end()) return std::nullopt;
  const auto cls = _thing_classes.find(thing->second.class_id);
  if (cls == _thing_classes.end() || !cls->is_object()) return std::nullopt;
  const auto actions = cls->find("actionTypes");
  if (actions == cls->end() || !actions->is_array()) return std::nullopt;
  return std::any_of(actions->begin(), actions->end(), [&](const auto& action) {
    const auto id = action.is_object() ? action.find("id") : action.end();
    return id != action.end() && id->is_string() && bare_id(id->template get_ref<const std::string&>()) == bare_id(action_type_id);
  });
}

std::vector<std::shared_ptr<BaseDevice>> DeviceManager::unlisted(const std::vector<std::shared_ptr<BaseDevice>>& devices) {
  _update_nymea_things();
  std::vector<std::shared_ptr<BaseDevice>> missing;
  for (const auto& device : devices) {
    if (!lists(device->nymea_thing_id)) missing.push_back(device);
  }
  return missing;
}

bool DeviceManager::goes_without(const BaseDevice& device) const {
  return !without_.empty() && without_.count(device.nymea_thing_id) != 0;
}

void DeviceManager::update_devices() {
  broken_readings_.clear();
  _update_nymea_things();

  // A receiver of a state signal may register a device: walk a snapshot.
  auto snapshot = devices_;
  if (!without_.empty()) {
    // Not read at all, listed or not: what a pass goes without stays out of
    // it, and a thing nymea lists again is taken in by the next pass.
    std::erase_if(snapshot, [this](const auto& device) {
      if (!goes_without(*device)) return false;
      if (!lists(device->nymea_thing_id)) broken_readings_.push_back({device, "nymea does not list the thing", true});
      return true;
    });
  }
  for (const auto& device : snapshot) _place(*device);
  // Devices of one class share its state types: asked once per class and cycle, when its first device is.
  StateTypesOf state_types_of;
  _send_reads_ahead(snapshot);
  for (const auto& device : snapshot) {
    if (!device->nymea_thing_class_id) {
      throw AssertionFailure("Device " + pyfmt::py_repr(device->nymea_thing_id) + " has no thing class id");
    }
    const std::string class_id = *device->nymea_thing_class_id;
    const auto& state_types = _state_types(class_id, state_types_of);
    // Asked in nymea's own form of the id.
    const std::string& thing_id = _nymea_form_of(*device);
    nycli_->read_state_vals(thing_id, [&](std::span<const RawRecord* const> state_vals) {
      // The others are read all the same: what to make of a broken reading
      // is the loop's decision.
      if (auto broken = _take_reading(device, class_id, state_types, state_vals)) {
        broken_readings_.push_back(std::move(*broken));
      }
    });
  }
}

std::optional<BrokenReading> DeviceManager::_take_reading(const std::shared_ptr<BaseDevice>& device,
                                                          const std::string& class_id, const StateTypeIndex& state_types,
                                                          std::span<const RawRecord* const> state_vals) const {
  // The class tells the interfaces, whole reading or not: a thing left out
  // of steering from the start is still known for what it is.
  const auto load_interfaces = [&] {
    if (!device->initialized) device->interfaces = get_interfaces_for_thingclass(class_id);
    device->initialized = true;
  };
  try {
    device->set_states(state_types, state_vals);
  } catch (const BrokenReadingError& error) {
    load_interfaces();
    return BrokenReading{device, error.faults};
  }
  load_interfaces();
  return std::nullopt;
}

std::string to_text(const BrokenReading& broken) { return fmt::format("{}: {}", broken.device->label(), broken.faults); }

const std::string& DeviceManager::_place(BaseDevice& device) const {
  const auto thing = find_thing(available_thing_ids_, device.nymea_thing_id);
  if (thing == available_thing_ids_.end()) thing_not_found(device);
  device.nymea_thing_class_id = thing->second.class_id;
  device.set_nymea_name(thing->second.name);
  return thing->first;
}

const StateTypeIndex& DeviceManager::_state_types(const std::string& class_id, StateTypesOf& known) const {
  auto found = known.find(class_id);
  if (found == known.end()) found = known.emplace(class_id, nycli_->read_state_types(class_id)).first;
  return found->second;
}

// The device's thing id as nymea's thing list writes it, else as configured.
const std::string& DeviceManager::_nymea_form_of(const BaseDevice& device) const {
  const auto thing = find_thing(available_thing_ids_, device.nymea_thing_id);
  return thing != available_thing_ids_.end() ? thing->first : device.nymea_thing_id;
}

// The loop below asks for these in this order: they go out together, and the
// client answers the loop from their replies until anything else is sent.
void DeviceManager::_send_reads_ahead(const std::vector<std::shared_ptr<BaseDevice>>& devices) {
  std::vector<NymeaClient::AheadRead> reads;
  std::set<std::string_view> classes;
  for (const auto& device : devices) {
    if (!device->nymea_thing_class_id) break;
    if (classes.insert(*device->nymea_thing_class_id).second) {
      reads.push_back({NymeaClient::AheadRead::Kind::StateTypes, *device->nymea_thing_class_id});
    }
    reads.push_back({NymeaClient::AheadRead::Kind::StateValues, _nymea_form_of(*device)});
  }
  nycli_->send_ahead(reads);
}

void DeviceManager::nymea_handshake() {
  nycli_->handshake();
  manager_log().info("Nymea handshake sucessful.");
}

}  // namespace solvane
