#pragma once
// What the PV-surplus manager's files share.
#include <string>

namespace solvane {

class BaseController;
class BaseDevice;
class BatteryController;

namespace prio_detail {

// Battery, ChargePoint, HeatPump, HeatingRod or Switch.
bool is_consumer(const BaseDevice* device);
// HeatPump, ChargePoint or Switch.
bool is_shiftable(const BaseDevice* device);
// ChargePoint or HeatingRod.
bool is_continuous(const BaseDevice* device);
// The device's battery controller, or null.
BatteryController* battery_controller_of(const BaseDevice* device);

// A thing id from a priority list as a log line shows it: printable ids as
// they are, control characters as Python escapes them (\n, \x1b, ...), so an
// id cannot forge or garble a log line.
std::string printable_id(const std::string& thing_id);

}  // namespace prio_detail
}  // namespace solvane
