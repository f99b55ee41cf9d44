#pragma once
// The device registry: holds one device object per nymea thing and mirrors
// nymea's thing list, state types and state values into them every cycle.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/back_off.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane {

class Clock;
class NymeaClient;
class BaseDevice;
class RawRecord;
class StateTypeIndex;
class EnergyMeter;
class Battery;

// One nymea state type record ("id", "name", "type", "defaultValue", ...), kept
// as nymea sent it; only "id" and "name" are read.
using StateType = nlohmann::ordered_json;

// A device of one of the kinds the daemon can switch or dose: Battery,
// ChargePoint, HeatPump, HeatingRod, Switch (or a kind derived from them).
using ControllableConsumer = BaseDevice;
bool is_controllable_consumer(const BaseDevice& device);

// A thing of nymea's thing list.
struct NymeaThing {
  std::string class_id;
  std::string name;  // for the log; empty when the thing has no text name
};

// A device whose reading gave no states record.
struct BrokenReading {
  std::shared_ptr<BaseDevice> device;
  std::string faults;  // each state and what is wrong with it
  // nymea does not list the thing of a device the pass goes without: nothing
  // was read.
  bool unlisted = false;
};
// "<the device's label>: <faults>".
std::string to_text(const BrokenReading& broken);
// How a line names a configured thing that nymea does not list: its class
// (None while unknown), its id and its kind, as update_devices' error does.
std::string missing_thing_text(const BaseDevice& device);

class DeviceManager {
 public:
  // Reads the thing classes once; an error of that call propagates. `clock`
  // paces the devices' writes that nymea refuses; without one, the system's.
  explicit DeviceManager(NymeaClient& nycli, const Clock* clock = nullptr);
  // Registered devices that outlive the registry are told it is gone.
  ~DeviceManager();
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // The connection every registered device sends its actions through.
  NymeaClient& nycli() const { return *nycli_; }
  // What paces the registered devices' writes that nymea refuses.
  WritePacing& pacing() { return pacing_; }

  // Registered devices in registration order. The reference stays valid for
  // the registry's lifetime and shows devices registered later.
  const std::vector<std::shared_ptr<BaseDevice>>& devices() const { return devices_; }
  // thing id -> class and name of every thing at the last successful read.
  const std::map<std::string, NymeaThing>& available_thing_ids() const { return available_thing_ids_; }
  // Whether the last read of the thing list had that thing (braces or not).
  bool lists(const std::string& thing_id) const;
  // Whether nymea's description of the thing's class (as read when the
  // registry was built) shows the action `action_type_id` (braces or not);
  // no value when it does not tell: the thing not listed, its class unknown
  // or without a list of actions.
  std::optional<bool> describes_action(const std::string& thing_id, const std::string& action_type_id) const;
  bool nymea_schemas_synced() const { return nymea_schemas_synced_; }

  // Throws SolvaneError("Device is already registered") for a known thing id.
  void add_device(std::shared_ptr<BaseDevice> device);

  std::shared_ptr<BaseDevice> get_device_by_id(const std::string& thing_id) const;
  // The first registered energy meter (the grid connection point), or null.
  std::shared_ptr<EnergyMeter> get_ntp() const;
  std::shared_ptr<Battery> get_battery() const;
  std::vector<std::shared_ptr<ControllableConsumer>> get_all_controllable_consumers() const;
  // LookupError for an unknown class or a class record without "interfaces".
  std::vector<std::string> get_interfaces_for_thingclass(const std::string& thing_class_id) const;

  // Re-reads the thing list, checks every device still has its thing
  // (ThingNotFoundError otherwise), then hands each device its state types and
  // values. A device whose reading gives no record keeps the one it has (none
  // before its first whole reading) and is listed in broken_readings(). A
  // device the pass goes without is not read, nor placed: listed in
  // broken_readings() as unlisted while nymea does not list its thing.
  void update_devices();
  // The pass goes without the device of that thing id: nymea does not list
  // it. Registered or not, it is never read again in this pass; taking it in
  // once nymea lists it is a new pass's work.
  void go_without(const std::string& thing_id) { without_.insert(thing_id); }
  bool goes_without(const BaseDevice& device) const;
  bool goes_without_any() const { return !without_.empty(); }
  // The devices whose reading was broken in the last refresh, in its order.
  const std::vector<BrokenReading>& broken_readings() const { return broken_readings_; }
  void _update_nymea_things();
  // Re-reads the thing list and gives those of `devices` (registered or not)
  // that nymea does not list, in their order; reads no states.
  std::vector<std::shared_ptr<BaseDevice>> unlisted(const std::vector<std::shared_ptr<BaseDevice>>& devices);
  void nymea_handshake();
  void sync_nymea_schemas() { nymea_schemas_synced_ = true; }

 private:
  // Devices of one class share its state types: asked once per class and refresh.
  using StateTypesOf = std::map<std::string, StateTypeIndex>;

  void _send_reads_ahead(const std::vector<std::shared_ptr<BaseDevice>>& devices);
  // The device takes its thing's class and name from the last thing list
  // (ThingNotFoundError when the list lacks it); returns nymea's form of its id.
  const std::string& _place(BaseDevice& device) const;
  // The state types of `class_id`, read when `known` lacks them.
  const StateTypeIndex& _state_types(const std::string& class_id, StateTypesOf& known) const;
  // Hands `device` its reading: a whole one becomes its record (its class's
  // interfaces loaded with the first), a broken one is returned.
  std::optional<BrokenReading> _take_reading(const std::shared_ptr<BaseDevice>& device, const std::string& class_id,
                                             const StateTypeIndex& state_types,
                                             std::span<const RawRecord* const> state_vals) const;
  const std::string& _nymea_form_of(const BaseDevice& device) const;

  std::vector<std::shared_ptr<BaseDevice>> devices_;
  NymeaClient* nycli_;
  // Shared by the registered devices.
  WritePacing pacing_;
  std::map<std::string, NymeaThing> available_thing_ids_;
  std::map<std::string, std::shared_ptr<BaseDevice>> _uuid2_dev;
  nlohmann::ordered_json _thing_classes;
  bool nymea_schemas_synced_ = false;
  std::vector<BrokenReading> broken_readings_;
  // Thing ids of the devices the pass goes without.
  std::set<std::string, std::less<>> without_;
};

}  // namespace solvane
