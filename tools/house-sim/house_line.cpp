/*
 * Turns one JSON snapshot of the simulated house into a single line of text, and supplies the
 * legend that explains it. The line is built from left to right: time and the main powers are
 * written in any case, while charge level, charger, price and grid limits are added if the
 * snapshot holds a usable value. Powers arrive in watts and pass through one helper that prints
 * kilowatts with one decimal.
 */
#include "house_line.hpp"

#include <cmath>
#include <map>
#include <string>

#include <fmt/format.h>

#include "solvane/foundation/clock.hpp"

namespace house_sim {
namespace {

double kw(const Json& watts) { return watts.is_number() ? watts.get<double>() / 1000 : 0.0; }

// "-0.0" reads as a fault; a sign where the direction matters.
std::string power(const Json& watts, bool sign = false) {
  double value = std::round(kw(watts) * 10) / 10;
  // Negative zero compares equal to zero, so this drops its sign: -30 W rounds to -0.0 and is
  // printed as 0.0.
  if (value == 0) value = 0;
  return sign ? fmt::format("{:+.1f}", value) : fmt::format("{:.1f}", value);
}

}  // namespace

std::string house_line_legend() {
  return "house line (kW): time, PV, house = household load, grid (+ import, - export), battery (+ charging) "
         "and its charge, heating rod, heat pump SG-Ready level, charger current x phases, price, active grid "
         "limit";
}

std::string house_line(const Json& o) {
  const std::tm local = solvane::to_local_tm(o.value("time", 0.0));
  // The snapshot is const, so a key read with [] must exist, though its value may be null; power()
  // prints null as 0.0.
  std::string line = fmt::format("{:02}:{:02}  PV {}  house {}  grid {}  battery {}", local.tm_hour, local.tm_min,
                                 power(o["pv"]), power(o["load"]), power(o["grid"], true), power(o["battery"], true));
  if (o["level"].is_number()) line += fmt::format(" {}%", o["level"].get<long long>());
  line += fmt::format("  rod {}", power(o["heatingRod"]));
  if (o["heatPumpMode"].is_string()) {
    // nymea's mode names are off by one from the SG-Ready levels the daemon logs.
    const std::string mode = o["heatPumpMode"].get<std::string>();
    static const std::map<std::string, int, std::less<>> levels = {{"Off", 1}, {"Low", 2}, {"Standard", 3}, {"High", 4}};
    const auto level = levels.find(mode);
    // A mode missing from the table is still shown by name, just without a level.
    if (level != levels.end()) {
      line += fmt::format("  heat pump SG{} {} {}", level->second, mode, power(o["heatPump"]));
    } else {
      line += fmt::format("  heat pump {} {}", mode, power(o["heatPump"]));
    }
  } else {
    line += fmt::format("  heat pump {}", power(o["heatPump"]));
  }
  if (const Json& charger = o["charger"]; charger.is_object()) {
    const Json& current = charger["current"];
    // A current that is not a number prints as 0, and phases default to 1.
    line += fmt::format("  charger {}A x{} {}", current.is_number() ? std::lround(current.get<double>()) : 0,
                        std::lround(charger.value("phases", 1.0)),
                        charger.value("on", false) ? power(charger["power"]) : std::string("off"));
  }
  if (o["price"].is_number()) line += fmt::format("  price {:.1f} ct", o["price"].get<double>());
  const Json& limits = o["gridLimits"];
  if (limits.is_object() && limits.contains("consumption")) {
    line += fmt::format("  LIMIT consumption {}", power(limits["consumption"]));
  }
  if (limits.is_object() && limits.contains("production")) {
    line += fmt::format("  LIMIT production {}", power(limits["production"]));
  }
  return line;
}

}  // namespace house_sim
