#pragma once
// The device kinds, and the one place that decides which kind a nymea thing
// is. The runner builds devices by the kind its configuration names; tools
// and tests that start from nymea's thing list ask the interfaces first.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace solvane {

class BaseDevice;

enum class DeviceKind {
  EnergyMeter,
  GridSupport,
  PV,
  Battery,
  HeatPump,
  HeatingRod,
  Switch,
  ChargePoint,
  Car,
  DynamicElectricityPricing,
  EPEXDataSource,
};

// Every kind, in declaration order.
std::span<const DeviceKind> all_device_kinds();

// The kind's class name ("Battery", "HeatPump", ...), as the device's class_name().
std::string_view device_kind_name(DeviceKind kind);

// The nymea interfaces that mark a thing class as this kind, the usual first.
std::span<const std::string_view> device_kind_interfaces(DeviceKind kind);

// The kind of a thing whose class offers these interfaces; none when no kind
// fits. A thing offering the marks of several kinds is the kind of its main
// function: a charger, heat pump or inverter that also meters its energy is
// not a grid meter.
std::optional<DeviceKind> device_kind_for(std::span<const std::string> interfaces);

// A new, unregistered device of that kind.
std::shared_ptr<BaseDevice> make_device(DeviceKind kind, std::string nymea_thing_id);

}  // namespace solvane
