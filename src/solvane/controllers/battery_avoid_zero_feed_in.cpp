// Avoid zero feed-in: the forecast series on one axis of 15-minute slots, the
// PV surplus they promise, and the charge limits that keep room in the battery
// for the slots whose day-ahead price is zero or negative.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "solvane/controllers/battery_controller.hpp"
#include "solvane/controllers/controller_context.hpp"
#include "solvane/devices/epex_data_source.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/quorex_base.hpp"

namespace solvane {

namespace {

// ----------------------------------------------------------------- prices

// Each slot's price: that of the latest key at or before the slot's start (a
// key holds until the next one; the last one for the step before it). The
// series ends at the first slot no key covers.
std::vector<double> prices_at(const StateJson& series, const std::vector<double>& slot_starts) {
  // An empty series must be refused before the call, because keyed.back() below needs at least one
  // entry; _get_forecast_data does that.
  std::vector<std::pair<double, double>> keyed;  // (start, price)
  for (const auto& [key, price] : series.items()) {
    // One price that is not a number, such as null, fails the whole series instead of leaving a
    // gap that the previous key would fill.
    if (!price.is_number()) throw ValueError(fmt::format("The price of slot {} is not a number.", key));
    keyed.emplace_back(parse_iso_timestamp(key), price.get<double>());
  }
  // Ordered by start time rather than by key text; both the binary search and the last step below
  // depend on it.
  std::sort(keyed.begin(), keyed.end());
  // With keys at 0 and 3600 s the last price holds until 7200 s. A single key has no step to copy
  // and gets 900 s.
  const double last_step = keyed.size() >= 2 ? keyed.back().first - keyed[keyed.size() - 2].first : 900.0;
  const double series_end = keyed.back().first + last_step;

  std::vector<double> prices;
  for (const double start : slot_starts) {
    // Infinity as the second member sorts behind every real price with the same start, so a key
    // lying exactly on the slot's start counts as before it. With keys at 0 and 900, a start of
    // 900 finds the end, and the entry before it is the one of 900.
    const auto next = std::upper_bound(keyed.begin(), keyed.end(), std::pair{start, std::numeric_limits<double>::infinity()});
    // Stopping, not skipping, keeps prices[i] on the same slot as pv[i] and demand[i]. If the very
    // first slot is uncovered the result is empty.
    if (next == keyed.begin() || start >= series_end) break;
    prices.push_back(std::prev(next)->second);
  }
  return prices;
}

std::string py_list_of(const std::vector<double>& values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (const double value : values) items.push_back(pyfmt::py_repr(value));
  return pyfmt::py_list(items);
}

// Sums the capped PV less the demand where that is positive, in Wh.
double surplus_wh(const std::vector<double>& pv, const std::vector<double>& demand, double max_charge_w,
                  int slots_per_hour) {
  double sum = 0;
  // The shorter series decides; slots without a partner count as no surplus.
  const std::size_t n = std::min(pv.size(), demand.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The cap applies to the PV before demand is taken off. PV 6000 W, cap 5000 W and demand 1000
    // W give 4000 W, which at four slots per hour is 1000 Wh. A slot whose demand exceeds the
    // capped PV adds nothing and is not netted against others.
    const double possible_charge_w = std::min(pv[i], max_charge_w);
    if (possible_charge_w > demand[i]) sum += possible_charge_w - demand[i];
  }
  return sum / slots_per_hour;
}

}  // namespace

// ------------------------------------------------------ ISO 8601 helpers

double parse_iso_timestamp(std::string_view iso_text) { return parse_iso_date_time(iso_text).timestamp(); }

// Brings a time into the spelling used to look it up in the price series, UTC with a trailing Z: a
// wall time of 12:15 at +02:00 becomes 10:15 with Z.
std::string price_slot_key(std::string_view iso_text) {
  const DateTime dt = parse_iso_date_time(iso_text);
  // A text with an offset has that offset subtracted from its wall time; one without goes through
  // its timestamp and is rebuilt at offset 0. Either way the wall time is UTC before the suffix is
  // cut.
  const DateTime utc =
      dt.utc_offset ? add_wall_seconds(dt, -*dt.utc_offset) : DateTime::from_timestamp(dt.timestamp(), 0);
  std::string text = utc.isoformat();
  text.resize(text.size() - 6);  // "+00:00"
  return text + "Z";
}

// --------------------------------------------------------- forecast data

double BatteryController::_get_pv_surplus_of_the_day_in_wh(const std::vector<double>& forecast_pv,
                                                            const std::vector<double>& forecast_demand) const {
  // The battery's own maximum for this state caps the charge power, so without the state no
  // surplus can be worked out.
  const auto& limit = device().states().powerLimitConsumer;
  if (!limit) throw LookupError("Battery has no powerLimitConsumer state.");
  const double pv_surplus_day_wh = surplus_wh(forecast_pv, forecast_demand, limit->maxValue, datapoints_per_hour);
  log().debug("pv_surplus day: {} Wh", pyfmt::py_repr(pv_surplus_day_wh));
  return pv_surplus_day_wh;
}

double BatteryController::_get_pv_surplus_in_neg_time_zone_in_wh(const std::vector<double>& forecast_pv,
                                                                  const std::vector<double>& forecast_da,
                                                                  const std::vector<double>& forecast_demand) const {
  log().debug("PV:{}\n Demand:{}\n Prices:{}", py_list_of(forecast_pv), py_list_of(forecast_demand),
              py_list_of(forecast_da));
  std::vector<double> energy_pv_neg;
  std::vector<double> energy_demand_neg;
  // Index i must mean the same slot in all three series. A price of exactly 0 is kept, matching
  // the count in avoid_zero_feedin_control. If PV or demand ends early, only its tail is absent,
  // so the filtered pairs still line up and surplus_wh ignores the rest.
  for (std::size_t i = 0; i < forecast_da.size(); ++i) {
    if (forecast_da[i] > 0) continue;
    if (i < forecast_pv.size()) energy_pv_neg.push_back(forecast_pv[i]);
    if (i < forecast_demand.size()) energy_demand_neg.push_back(forecast_demand[i]);
  }
  const auto& limit = device().states().powerLimitConsumer;
  if (!limit) throw LookupError("Battery has no powerLimitConsumer state.");
  const double pv_surplus_neg_wh = surplus_wh(energy_pv_neg, energy_demand_neg, limit->maxValue, datapoints_per_hour);
  log().debug("Energy in time with neg prices:\n PV: {} W Battery charge power {}\n Demand:{} W\nequals : {} Wh",
              py_list_of(energy_pv_neg), pyfmt::py_repr(limit->maxValue), py_list_of(energy_demand_neg),
              pyfmt::py_repr(pv_surplus_neg_wh));
  return pv_surplus_neg_wh;
}

AzfiForecast BatteryController::_get_forecast_data() {
  // The constructor may have found no datasource, so the lookup is repeated here until one turns
  // up, and the result is kept for later calls.
  if (!epexdatasource) {
    epexdatasource = context.get_epex_datasource();
    if (!epexdatasource) throw ValueError("No EPEX datasource found.");
  }
  const EpexDataSourceStates& epex = epexdatasource->states();
  const std::string current_key = price_slot_key(epex.currentSlotISO.value);
  if (context.optimizer() == nullptr) throw ValueError("No optimizer client available for the forecasts.");
  const QuorexBase& quorex = *context.optimizer();
  const std::optional<int> sunset = quorex.pv_conf.get_sunset_index();
  if (!sunset) {
    throw ValueError("No sunset index found in forecast data. Data maybe currupted -> no zero values found during "
                     "nighttime");
  }
  // The slot holding the current time starts the axis; the cut counts from it.
  const double slot_seconds = 3600.0 / datapoints_per_hour;
  const double now = context.now();
  const std::vector<double> slot_starts = quorex.slots_forecast_ts();
  // Half-open interval: at the exact boundary the slot that begins is chosen, not the one that
  // ends.
  const auto holding = std::find_if(slot_starts.begin(), slot_starts.end(),
                                    [&](double start) { return start <= now && now < start + slot_seconds; });
  if (holding == slot_starts.end()) throw ValueError("The forecast does not cover the current time.");
  const auto first = static_cast<std::size_t>(holding - slot_starts.begin());

  AzfiForecast forecast;
  // Rebased from the start of the forecast to the current slot: sunset 76, factor 4 and first 40
  // leave 32 slots. It can go negative late in the day, so the signed value is kept while count is
  // held at 0, which leaves all three series empty.
  forecast.sunset_index = *sunset - sundowner_factor - static_cast<int>(first);
  const auto count = static_cast<std::size_t>(std::max(forecast.sunset_index, 0));
  const auto in_watts = [&](const std::vector<double>& kw) {
    std::vector<double> watts;
    // Forecast values are multiplied by 1000 to become watts. A forecast that ends early gives a
    // shorter series, not an error.
    for (std::size_t i = first; i < kw.size() && i < first + count; ++i) watts.push_back(kw[i] * 1000);
    return watts;
  };
  forecast.demand = in_watts(quorex.e_demand_conf.forecast);
  forecast.pv = in_watts(quorex.pv_conf.forecast);

  const StateJson& series = epex.priceSeries.value;
  // Besides the warning, this keeps prices_at from being handed an empty series.
  if (!series.is_object() || series.empty()) {
    log().warning(logging::Code{51},
                  "No dynamic pricing data available. Check if EPEX datasource is configured correctly.");
    throw ValueError("No dynamic pricing data available.");
  }
  // The key only proves that the series includes the present slot; the prices themselves are
  // picked by start time in prices_at.
  if (!series.contains(current_key)) {
    const LookupError missing(fmt::format("{} is not in list", pyfmt::py_repr(current_key)));
    log().warning(logging::Code{52}, "Current time not found in dynamic pricing time series. {}", missing.what());
    throw missing;
  }
  // Held to the axis so the end iterator stays valid. It cannot fall below first, since the slot
  // found above lies inside the axis.
  const auto slots_end = std::min(slot_starts.size(), first + count);
  forecast.prices = prices_at(series, std::vector<double>(slot_starts.begin() + static_cast<long>(first),
                                                          slot_starts.begin() + static_cast<long>(slots_end)));
  log().debug("Sunset index: {}\n PV forecast: {}\n prices {}\n", forecast.sunset_index, py_list_of(forecast.pv),
              py_list_of(forecast.prices));
  return forecast;
}

// ------------------------------------------------------------- decision

bool BatteryController::_should_update_avoid_zero_feedin() {
  const bool current_enabled = is_avoid_zero_feed_in_enabled();
  const bool uc_active = context.use_case_avoid_zero_compensation();
  // Monotonic time, so setting the wall clock neither hurries nor delays the next run. The
  // constructor starts the interval, and this method only reads its start.
  const bool interval_due = context.clock().monotonic() - last_zero_feedin_update >= call_interval;
  const bool test_forecast = context.optimizer() != nullptr && context.optimizer()->test_forecast;
  // Must be compared before the flag is updated below; afterwards the two would be equal and a
  // change would never show.
  const bool toggle_changed = current_enabled != avoid_zero_feedin_control_previously_enabled;
  const bool decision = current_enabled && uc_active && (interval_due || test_forecast || toggle_changed);
  log().debug("AZFI conditions: config={} uc_active={} interval_due={} test_forecast={} toggleChanged={} -> decision={}",
              pyfmt::py_repr(current_enabled), pyfmt::py_repr(uc_active), pyfmt::py_repr(interval_due),
              pyfmt::py_repr(test_forecast), pyfmt::py_repr(toggle_changed), pyfmt::py_repr(decision));
  // The call has side effects beyond its answer: it remembers the switch position, so a change is
  // seen by one call only. Switching off returns false, yet still drops both limits here, as the
  // control method would not run to clear them.
  if (current_enabled && !avoid_zero_feedin_control_previously_enabled) {
    log().debug("Transition: DISABLED → ENABLED");
    avoid_zero_feedin_control_previously_enabled = true;
  } else if (!current_enabled && avoid_zero_feedin_control_previously_enabled) {
    log().debug("Transition: ENABLED → DISABLED");
    avoid_zero_feedin_control_previously_enabled = false;
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
  }
  return decision;
}

// Chooses between no limits, a full stop and a computed limit. Both limits are set or cleared
// together. An exception leaves those of the previous run in place, since they are assigned only
// after the calculations succeed.
void BatteryController::avoid_zero_feedin_control() {
  const BatteryStates& s = device().states();
  const double capacity_kwh = s.capacity.value;
  // Written as a negated comparison so that NaN is refused along with zero and negative values;
  // the capacity is a divisor later.
  if (!(capacity_kwh > 0)) {
    throw ValueError(fmt::format("Battery capacity must be above 0 kWh, not {}.", pyfmt::py_repr(capacity_kwh)));
  }
  const double battery_capacity_wh = capacity_kwh * 1000;
  const AzfiForecast forecast = _get_forecast_data();
  const double energy_pv_surplus_wh = _get_pv_surplus_of_the_day_in_wh(forecast.pv, forecast.demand);
  const double energy_bat_wh = static_cast<double>(s.batteryLevel.value) / 100 * battery_capacity_wh;

  // Holding back makes sense only if the day can fill the battery. At 10 kWh and 40 % it holds
  // 4000 Wh, so a surplus of 5000 Wh falls short of the missing 6000 and the limits are lifted.
  if (energy_pv_surplus_wh + energy_bat_wh < battery_capacity_wh) {
    log().debug("Pv surplus of the day ({} Wh) wound not charge battery ({} Wh) full today",
                pyfmt::py_repr(energy_pv_surplus_wh), pyfmt::py_repr(battery_capacity_wh - energy_bat_wh));
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    return;
  }
  const auto neg_price_slots =
      static_cast<int>(std::count_if(forecast.prices.begin(), forecast.prices.end(), [](double p) { return p <= 0; }));
  // Also catches an empty price series, which makes front() below valid.
  if (neg_price_slots == 0) {
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    log().debug("No negative prices found, no shift of battery capacity needed");
    return;
  }
  // Index 0 is the current slot, so the time the room was kept for has come and charging is
  // unrestricted.
  if (forecast.prices.front() <= 0) {
    log().debug("Current price is negative ({}), charge with 100%", pyfmt::py_repr(forecast.prices.front()));
    avoid_zero_feedin_power_limit.reset();
    avoid_zero_feedin_soc_limit.reset();
    return;
  }
  const double energy_pv_surplus_neg = _get_pv_surplus_in_neg_time_zone_in_wh(forecast.pv, forecast.prices,
                                                                              forecast.demand);
  // The zero or negative slots alone can fill the battery, so it takes nothing until then: 0 W,
  // with the present level as SoC limit. Past this point the remaining capacity is above zero.
  if (energy_pv_surplus_neg + energy_bat_wh >= battery_capacity_wh) {
    log().debug(
        "Pv surplus and battery energy ({}, {}) are higher than battery capacity ({}), shift battery charge to neg "
        "price range",
        pyfmt::py_repr(energy_pv_surplus_neg), pyfmt::py_repr(energy_bat_wh), pyfmt::py_repr(battery_capacity_wh));
    avoid_zero_feedin_power_limit = 0.0;
    avoid_zero_feedin_soc_limit = static_cast<int>(s.batteryLevel.value);
    return;
  }
  const auto [power_limit, soc_limit] = _get_max_battery_limits_w_and_soc(
      energy_bat_wh, energy_pv_surplus_neg, forecast.sunset_index, neg_price_slots, battery_capacity_wh);
  avoid_zero_feedin_power_limit = power_limit;
  avoid_zero_feedin_soc_limit = soc_limit;
}

std::pair<double, int> BatteryController::_get_max_battery_limits_w_and_soc(double energy_bat_wh,
                                                                            double energy_pv_surplus_neg_wh,
                                                                            int sunset_index, int neg_price_slots,
                                                                            double battery_capacity_wh) const {
  // What may be charged before those slots. With 10000 Wh capacity, 4000 stored and 3500 expected
  // in them, 2500 Wh remain, and the SoC limit is (2500 + 4000) / 10000, or 65 %.
  const double remaining_capacity_wh = battery_capacity_wh - energy_bat_wh - energy_pv_surplus_neg_wh;
  const auto soc_limit =
      static_cast<int>(pyfmt::py_int((remaining_capacity_wh + energy_bat_wh) / battery_capacity_wh * 100));
  const int minutes_into_current_quarter = to_local_tm(context.now()).tm_min % 15;
  // Slots up to the cut, less the zero or negative ones wherever they lie, less the elapsed part
  // of the current quarter. With 32 and 8 slots at four per hour, 7 minutes in, that is 6 h -
  // 0.117 h = 5.883 h, so 2500 Wh spread evenly gives about 425 W.
  const double available_hours = static_cast<double>(sunset_index - neg_price_slots) / datapoints_per_hour -
                                 minutes_into_current_quarter / 60.0;
  // Also keeps the division below from a zero or negative divisor.
  if (available_hours <= 0) throw ValueError("No available hours for charging.");
  const double power_limit_w = remaining_capacity_wh / available_hours;
  const auto& limit = device().states().powerLimitConsumer;
  if (!limit) throw LookupError("Battery has no powerLimitConsumer state.");
  const double capped = std::min(limit->maxValue, power_limit_w);
  // Rounded to a multiple of current_precision; if that were 100, 425 W would become 400 W.
  const double rounded_current_limit_w =
      static_cast<double>(pyfmt::py_round(capped / current_precision)) * current_precision;
  return {rounded_current_limit_w, soc_limit};
}

}  // namespace solvane
