// The charging current of each mode: the PV-surplus current, the price rule of
// dynamic pricing, the optimizer's schedule and the weekly charging window.
#include <array>
#include <cctype>
#include <cmath>
#include <ctime>
#include <string>

#include <fmt/format.h>

#include "solvane/controllers/charge_point_controller.hpp"
#include "solvane/controllers/charge_point_internal.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/charge_point.hpp"
#include "solvane/devices/dyn_electricity_pricing.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/schedule.hpp"

namespace solvane {

namespace {

// Works out the charging current the selected mode asks for in a cycle, leaving the switching and
// writing to other code. get_curr_schedule_vals() is the entry: it clears the marks of the last
// computation, dispatches on the mode and then ends the configuration faults that were not raised
// again. Dynamic pricing falls back on the PV-surplus rule when prices are missing or too high, so
// a change to that rule alters both modes. A result of 0 asks for no charging, and unusable
// settings lead to a logged fault and a cautious result rather than full current.
constexpr std::array<const char*, 7> kDayNames = {"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};

// Seconds into the day of "H:M" (hour 0..23, minute 0..59, one or two digits
// each, nothing around them), or none.
std::optional<int> parse_hour_minute(const nlohmann::json& value) {
  // Null, which the caller passes for a missing key, ends here as no time.
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  const auto colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto number = [&](std::size_t from, std::size_t to) -> std::optional<int> {
    // The length test also rejects an empty side, as in "7:", and a second colon, since "7:30:15"
    // leaves "30:15" as the minute.
    if (to <= from || to - from > 2) return std::nullopt;
    int result = 0;
    for (std::size_t i = from; i < to; ++i) {
      if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
      result = result * 10 + (text[i] - '0');
    }
    return result;
  };
  const auto hour = number(0, colon);
  const auto minute = number(colon + 1, text.size());
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  // "7:5" gives 7 * 3600 + 5 * 60 = 25500; the largest result is 86340, for "23:59".
  return *hour * 3600 + *minute * 60;
}

// A window object's member as its text, or its JSON form when it is no text.
std::string member_text(const nlohmann::json& entry, const char* key) {
  // The text serves only the warnings and the 00:00 test; a missing key shows up there as nothing
  // after the equals sign.
  if (!entry.contains(key)) return "";
  const auto& member = entry.at(key);
  return member.is_string() ? member.get<std::string>() : pyfmt::py_repr(member);
}

std::string lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes beyond ASCII may have as plain char.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The mark goes with the number because max_cp_curr() is already cut by the consumption limit: the
// amperes alone don't tell that the mode would take more once the limit ends.
Number CPController::_all_the_limit_leaves() {
  asks_all_ = true;
  return max_cp_curr();
}

Number CPController::get_curr_schedule_vals() {
  current_computed_ = true;
  // Cleared before the mode runs, as only _all_the_limit_leaves() sets it; otherwise a mode that
  // asked for everything last time would still seem to.
  asks_all_ = false;
  const Number current = _mode_current();
  // The configuration faults of the mode in force are raised anew each time:
  // those of another mode, or mended since, have ended.
  config_faults_.checked("mode");
  config_faults_.sweep(log(), _monotonic());
  return current;
}

Number CPController::_mode_current() {
  switch (get_opti_mode()) {
    case EvChargingMode::PV_EXCESS:
    case EvChargingMode::SIMPLE_PV_EXCESS:
      return _handle_pv_excess_mode_vals();
    case EvChargingMode::DYN_PRICING:
      return _handle_dyn_pricing_mode_vals();
    case EvChargingMode::PV_OPTIMIZED:
      return _handle_pv_optimized_mode_vals();
    case EvChargingMode::NO_OPTIMIZATION:
      return _all_the_limit_leaves();
    case EvChargingMode::SCHEDULED:
      return _handle_scheduled_mode_vals();
    case EvChargingMode::UNSET:
      break;
  }
  // UNSET asks for what the charger already reports, so it proposes no change.
  return device().states().maxChargingCurrent.value;
}

Number CPController::_handle_pv_excess_mode_vals() {
  const long long min_curr = min_cp_curr();
  // Equality counts too: with both at 6 A there is no range in which the current could follow the
  // surplus, and the result is 0.
  if (min_curr >= max_cp_curr()) {
    log().debug("Minimum charge point current is greater than or equal to maximum charge point current.");
    return 0;
  }
  const ChargePoint& cp = device();
  // A count of 0 means no phases were chosen for the surplus. The first option digit then decides:
  // 0 keeps charging at the minimum current, 1 and 2 stop, and another digit stops with a warning.
  if (cp.surplus_desired_phase_count == 0) {
    log().debug("Not enough solar excess for charge point available.");
    const int option = get_opti_mode_opts();
    if (option == 0) {
      log().debug("Returning minimum charge point current.");
      return min_curr;
    }
    if (option != 1 && option != 2) {
      mode_fault(fmt::format("96:{}", option), logging::WARNING, 96,
                 "Unknown option for PV excess mode: {}. Defaulting to 0 A.", option);
    }
    return 0;
  }
  // Watts to amperes per phase: the same surplus on three phases gives a third of the one-phase
  // current. The divisor can't be 0, because a chosen count of 0 has returned above and
  // _surplus_phases() falls back on that count. The result is not held to the minimum or maximum
  // here; exec_set_curr_action() clamps it.
  return power_device_surplus / cp_detail::kVolts / static_cast<double>(_surplus_phases());
}

long long CPController::_surplus_phases() const {
  // A charger that reports no phases in use charges on the phases chosen for it.
  const ChargePoint& cp = device();
  return cp.states().phaseCount.value != 0 ? cp.states().phaseCount.value : cp.surplus_desired_phase_count;
}

double CPController::_rel_price_to_abs_price(const DynamicElectricityPricing& dynamic_price,
                                             double threshold_deviation) const {
  const auto& states = dynamic_price.states();
  // The dynamic-pricing handler tests both bounds before it calls this, so the check guards other
  // callers.
  check(states.lowestPrice && states.highestPrice, "The pricing thing reports no lowestPrice or highestPrice");
  const double avg = states.averageTotalCost.value;
  const double low = states.lowestPrice->value;
  const double high = states.highestPrice->value;
  // With the average on one of its bounds the deviation is ignored and the average itself is the
  // threshold.
  if (avg == low || avg == high) return pyfmt::py_round(avg, 2);
  // The deviation is a percentage of the way from the average to the lowest price (negative) or
  // the highest (positive). With average 0.30, low 0.20 and high 0.50, -50 gives 0.25, -100 gives
  // 0.20 and 50 gives 0.40.
  const double threshold = threshold_deviation <= 0 ? avg - (0.01 * threshold_deviation) * (low - avg)
                                                    : avg + (0.01 * threshold_deviation) * (high - avg);
  return pyfmt::py_round(threshold, 2);
}

Number CPController::_handle_dyn_pricing_mode_vals() {
  const auto pricing = context.get_dyn_e_pricing();
  if (!pricing) {
    mode_fault("98", logging::WARNING, 98, "{} mode selected but no dynamic pricing thing available.",
               to_string(EvChargingMode::DYN_PRICING));
    return _handle_pv_excess_mode_vals();
  }
  // -100 puts the threshold at the lowest price, the strictest setting within the price range, so
  // a missing setting doesn't widen grid charging.
  double deviation = -100;
  if (charging_config.priceThreshold) {
    deviation = *charging_config.priceThreshold;
  } else {
    mode_fault("8", logging::ERROR, 8,
               "Could not read priceThreshold from charging config using minimum pricThreshold (-100)");
  }
  const auto& states = pricing->states();
  if (!states.lowestPrice || !states.highestPrice) {
    // Without its bounds the threshold is unknown: no grid charging on a guess.
    mode_fault("bounds", logging::ERROR, std::nullopt,
               "The dynamic pricing thing reports no lowest or highest price. Charging from PV surplus only.");
    return _handle_pv_excess_mode_vals();
  }
  return dynamic_pricing2grid_consumption(_rel_price_to_abs_price(*pricing, deviation),
                                          states.currentTotalCost.value);
}

bool CPController::is_under_dyn_pricing_threshold(double threshold_price, double current_price) {
  // Equality must count: at a deviation of -100 the threshold is the lowest price, and a strict
  // comparison would shut out that very price.
  return current_price <= threshold_price;
}

Number CPController::dynamic_pricing2grid_consumption(double threshold_price, double current_price) {
  if (is_under_dyn_pricing_threshold(threshold_price, current_price)) {
    log().debug("Price is below threshold. Allowing grid consumption.");
    return _all_the_limit_leaves();
  }
  log().debug("Price is above threshold. No grid consumption allowed.");
  return _handle_pv_excess_mode_vals();
}

Number CPController::_handle_pv_optimized_mode_vals() {
  // This mode has no fallback current: without a schedule the check fails instead of a value being
  // made up.
  check(schedule != nullptr, "The charge-point controller has no schedule");
  return schedule->get_schedule_val("max_curr", DateTime::from_timestamp(now()));
}

Number CPController::_handle_scheduled_mode_vals() {
  if (_is_in_schedule_window()) {
    log().debug("Within schedule window - allowing charging");
    return _all_the_limit_leaves();
  }
  log().debug("Outside schedule window - stopping charging");
  return 0;
}

// Checks only the outer form, an array of seven; what each entry holds is checked by
// _is_in_schedule_window(). The empty array stands for each failure, which the caller reads as
// outside the window, hence 0 A.
nlohmann::json CPController::_parse_charging_schedule() const {
  const auto& text = charging_config.chargingSchedule;
  if (!text || text->empty()) {
    mode_fault("80", logging::WARNING, 80, "No chargingSchedule found in charging config.");
    return nlohmann::json::array();
  }
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::parse_error& error) {
    mode_fault(fmt::format("82:{}", error.what()), logging::WARNING, 82, "Failed to parse chargingSchedule JSON: {}",
               error.what());
    return nlohmann::json::array();
  }
  if (!parsed.is_array() || parsed.size() != kDayNames.size()) {
    mode_fault("81", logging::WARNING, 81, "Invalid chargingSchedule: must be a JSON array with 7 entries.");
    return nlohmann::json::array();
  }
  return parsed;
}

bool CPController::_is_in_schedule_window() const {
  const auto entries = _parse_charging_schedule();
  if (entries.empty()) return false;
  const double t = now();
  const std::tm local = to_local_tm(t);
  // tm_wday counts from Sunday as 0 while kDayNames starts with Monday: Sunday gives (0 + 6) % 7 =
  // 6, Monday gives 0.
  const std::string today = kDayNames[static_cast<std::size_t>((local.tm_wday + 6) % 7)];
  const double time_of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + (t - std::floor(t));
  // Entries are matched by day name, not by position. Those of the same day add up: an unusable or
  // non-matching one is passed over and a later one can still open the window.
  for (const auto& entry : entries) {
    // An object that is no JSON object, or whose day is no text, names no day.
    if (!entry.is_object() || !entry.contains("day") || !entry.at("day").is_string()) continue;
    const std::string day = lower(entry.at("day").get<std::string>());
    if (day != today) continue;
    const std::string start_text = member_text(entry, "startTime");
    const std::string end_text = member_text(entry, "endTime");
    const auto start = parse_hour_minute(entry.value("startTime", nlohmann::json()));
    const auto end = parse_hour_minute(entry.value("endTime", nlohmann::json()));
    if (!start || !end) {
      mode_fault(fmt::format("83:{}:{}:{}", day, start_text, end_text), logging::WARNING, 83,
                 "Invalid time format in schedule entry for {}: startTime={}, endTime={}", day, start_text, end_text);
      continue;
    }
    // Must come before the order test below, which would report this deliberate "no window" entry
    // as fault 84.
    if (start_text == "00:00" && end_text == "00:00") {
      log().debug("No charging window configured for {} (startTime=00:00, endTime=00:00)", day);
      continue;
    }
    if (*start >= *end) {
      mode_fault(fmt::format("84:{}:{}:{}", day, start_text, end_text), logging::WARNING, 84,
                 "Invalid schedule entry for {}: startTime ({}) must be before endTime ({}). "
                 "Midnight-crossing windows are not supported.",
                 day, start_text, end_text);
      continue;
    }
    // The start belongs to the window, the end doesn't: 08:00 to 10:30 covers 28800 up to but not
    // including 37800, so charging stops at 10:30:00 sharp.
    if (*start <= time_of_day && time_of_day < *end) return true;
  }
  return false;
}

}  // namespace solvane
