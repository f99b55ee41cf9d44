/*
 * Ties each device kind to its name, its interface marks and a factory, and picks the kind for a
 * thing from the interfaces it offers. One constant table holds these facts, and lookups by kind
 * go through entry, which checks that the table row matches. A separate claim order settles which
 * kind wins when a thing offers marks of several. A new kind therefore needs a row at its enum
 * position and a place in the claim order, or it is never picked.
 */
#include "solvane/devices/device_kinds.hpp"

#include <algorithm>
#include <array>
#include <iterator>

#include "solvane/devices/devices.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane {

namespace {

struct KindEntry {
  DeviceKind kind;
  std::string_view name;
  // Its marks, the usual one first.
  std::span<const std::string_view> interfaces;
  // A plain function pointer, which lets the whole table be a compile-time constant.
  std::shared_ptr<BaseDevice> (*make)(std::string nymea_thing_id);
};

// Gives every device class the same signature, so that one pointer type in KindEntry fits them
// all.
template <typename D>
std::shared_ptr<BaseDevice> make_kind(std::string nymea_thing_id) {
  return std::make_shared<D>(std::move(nymea_thing_id));
}

constexpr std::string_view kMeter[] = {"energymeter"};
constexpr std::string_view kGridSupport[] = {"gridsupport"};
constexpr std::string_view kPV[] = {"solarinverter"};
constexpr std::string_view kBattery[] = {"energystorage"};
// Any one of these marks is enough to make a thing a heat pump.
constexpr std::string_view kHeatPump[] = {"heatpump", "smartgridheatpump", "pvsurplusheatpump"};
constexpr std::string_view kHeatingRod[] = {"heatingrod"};
constexpr std::string_view kSwitch[] = {"powersocket"};
constexpr std::string_view kChargePoint[] = {"evcharger"};
constexpr std::string_view kCar[] = {"electricvehicle"};
constexpr std::string_view kPricing[] = {"dynamicelectricitypricing"};
constexpr std::string_view kDataSource[] = {"datasource"};

// In declaration order of DeviceKind.
constexpr std::array<KindEntry, 11> kKinds = {{
    {DeviceKind::EnergyMeter, "EnergyMeter", kMeter, make_kind<EnergyMeter>},
    {DeviceKind::GridSupport, "GridSupport", kGridSupport, make_kind<GridSupport>},
    {DeviceKind::PV, "PV", kPV, make_kind<PV>},
    {DeviceKind::Battery, "Battery", kBattery, make_kind<Battery>},
    {DeviceKind::HeatPump, "HeatPump", kHeatPump, make_kind<HeatPump>},
    {DeviceKind::HeatingRod, "HeatingRod", kHeatingRod, make_kind<HeatingRod>},
    {DeviceKind::Switch, "Switch", kSwitch, make_kind<Switch>},
    {DeviceKind::ChargePoint, "ChargePoint", kChargePoint, make_kind<ChargePoint>},
    {DeviceKind::Car, "Car", kCar, make_kind<Car>},
    {DeviceKind::DynamicElectricityPricing, "DynamicElectricityPricing", kPricing,
     make_kind<DynamicElectricityPricing>},
    {DeviceKind::EPEXDataSource, "EPEXDataSource", kDataSource, make_kind<EPEXDataSource>},
}};

// Derived from the table at compile time, so the list of kinds cannot drift from it.
constexpr auto kAllKinds = [] {
  std::array<DeviceKind, kKinds.size()> kinds{};
  for (std::size_t i = 0; i < kKinds.size(); ++i) kinds[i] = kKinds[i].kind;
  return kinds;
}();

// The order in which kinds claim a thing: the device's own function first,
// metering (which chargers, heat pumps and inverters may offer too) last.
constexpr DeviceKind kClaimOrder[] = {
    DeviceKind::GridSupport, DeviceKind::ChargePoint, DeviceKind::Car,
    DeviceKind::HeatPump,    DeviceKind::HeatingRod,  DeviceKind::Battery,
    DeviceKind::PV,          DeviceKind::Switch,      DeviceKind::DynamicElectricityPricing,
    DeviceKind::EPEXDataSource, DeviceKind::EnergyMeter,
};

const KindEntry& entry(DeviceKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  // The enum value serves as the index. The size test must come first, as it keeps the second test
  // from reading past the table; the second catches rows that are out of declaration order.
  check(index < kKinds.size() && kKinds[index].kind == kind, "Unknown device kind");
  return kKinds[index];
}

}  // namespace

// The span refers to static storage and stays valid for the whole run.
std::span<const DeviceKind> all_device_kinds() { return kAllKinds; }

std::string_view device_kind_name(DeviceKind kind) { return entry(kind).name; }

std::span<const std::string_view> device_kind_interfaces(DeviceKind kind) { return entry(kind).interfaces; }

std::optional<DeviceKind> device_kind_for(std::span<const std::string> interfaces) {
  const auto offers = [&](std::string_view mark) {
    return std::find(interfaces.begin(), interfaces.end(), mark) != interfaces.end();
  };
  // The claim order decides, not the order of the caller's list: a thing offering "energymeter"
  // and "evcharger" becomes a ChargePoint, since EnergyMeter is tried last. No matching mark, or
  // an empty list, gives no kind.
  for (DeviceKind kind : kClaimOrder) {
    const auto marks = entry(kind).interfaces;
    if (std::any_of(marks.begin(), marks.end(), offers)) return kind;
  }
  return std::nullopt;
}

std::shared_ptr<BaseDevice> make_device(DeviceKind kind, std::string nymea_thing_id) {
  return entry(kind).make(std::move(nymea_thing_id));
}

}  // namespace solvane
