/*
 * Builds the JSON of the optimizer request and converts its numbers and times. Each record writes
 * its own object, and PVOptConf::get_json() nests five of them into the request body. ordered_json
 * keeps the members in the order written here, and ReqNumber keeps whole numbers and reals
 * distinct up to the output. Times travel as slot time texts, written and read back by the pair
 * slot_time_text() and parse_slot_time_text().
 */
#include "solvane/optimizer/quorex_records.hpp"

#include <algorithm>
#include <cmath>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

nlohmann::ordered_json numbers_json(const std::vector<ReqNumber>& numbers) {
  // Starting from an explicit array makes an empty list go out as []; a default-constructed value
  // would stay null if nothing were pushed.
  auto array = nlohmann::ordered_json::array();
  for (const auto& number : numbers) array.push_back(to_json(number));
  return array;
}

nlohmann::ordered_json doubles_json(const std::vector<double>& numbers) {
  auto array = nlohmann::ordered_json::array();
  for (double number : numbers) array.push_back(number);
  return array;
}

nlohmann::ordered_json texts_json(const std::vector<std::string>& texts) { return nlohmann::ordered_json(texts); }

}  // namespace

double as_double(const ReqNumber& number) {
  return std::visit([](auto value) { return static_cast<double>(value); }, number);
}

nlohmann::ordered_json to_json(const ReqNumber& number) {
  return std::visit([](auto value) { return nlohmann::ordered_json(value); }, number);
}

ReqNumber req_number_from_json(const nlohmann::ordered_json& value, const std::string& what) {
  if (value.is_number_integer()) {
    // The bound is 2^53, up to which a double holds every whole number exactly, so as_double()
    // does not round the values that pass here. It also keeps huge unsigned values from wrapping
    // in the conversion to long long. 2^53 itself still passes.
    if (value.is_number_unsigned() && value.get<unsigned long long>() > 9007199254740992ULL)
      throw ValueError(fmt::format("{} is out of range", what));
    return value.get<long long>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    // A double in a JSON value can be infinite or NaN when it was set in code, not parsed; JSON
    // text has no form for either, so both are refused.
    if (!std::isfinite(number)) throw ValueError(fmt::format("{} is not a finite number", what));
    return number;
  }
  throw ValueError(fmt::format("{} is not a number", what));
}

// Fields are zero-padded and run from year to second, so for four-digit years comparing two texts
// as strings gives their time order. prepare_confs() relies on this for the charging deadline.
std::string slot_time_text(const DateTime& slot) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}+00:00", slot.year, slot.month, slot.day, slot.hour,
                     slot.minute, slot.second);
}

DateTime parse_slot_time_text(const std::string& text) { return parse_ymd_hms(text, "T", "+00:00"); }

DateTime parse_forecast_key_time(const std::string& text) { return parse_ymd_hms(text, " ", ""); }

BaseConf::BaseConf() {
  // One generator per thread, because a shared one must not be used by two threads at once and a
  // run beside the loop may create records too. Only this constructor draws a uuid: copying a
  // record keeps the one it has.
  static thread_local boost::uuids::random_generator generator;
  uuid = boost::uuids::to_string(generator());
}

nlohmann::ordered_json NtpConf::to_json() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"timestamps", texts_json(timestamps)},
          {"electric_power_in", numbers_json(electric_power_in)},
          {"electric_power_out", numbers_json(electric_power_out)},
          {"price", numbers_json(price)}};
}

// The calls for single numbers need the solvane:: prefix, since inside the struct the member
// to_json() hides the free function.
nlohmann::ordered_json CpConf::to_json() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"timestamps", texts_json(timestamps)},
          {"electric_power_max", solvane::to_json(electric_power_max)},
          {"electric_power_min", solvane::to_json(electric_power_min)},
          {"energy_needed", solvane::to_json(energy_needed)},
          {"finished_until", finished_until}};
}

std::optional<int> PVConf::get_sunset_index() const {
  // Writing i + 1 < size() avoids size() - 1, which would wrap for an empty forecast. {0, 1.2,
  // 0.4, 0, 0} gives 2: the leading zero is passed over and 0.4 is followed by 0. A forecast that
  // never falls from above 0 to 0 gives no value.
  for (std::size_t i = 0; i + 1 < forecast.size(); ++i)
    if (forecast[i] > 0 && forecast[i + 1] == 0) return static_cast<int>(i);
  return std::nullopt;
}

std::vector<DateTime> PVConf::get_timestamps_local() const {
  std::vector<DateTime> result;
  result.reserve(timestamps.size());
  for (const auto& text : timestamps) result.push_back(parse_slot_time_text(text));
  return result;
}

nlohmann::ordered_json PVConf::to_json() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"p_max", solvane::to_json(p_max)},
          {"timestamps", texts_json(timestamps)},
          {"forecast", doubles_json(forecast)}};
}

nlohmann::ordered_json PVForecastConf::to_json() const {
  return {{"uuid", uuid},
          {"longitude", solvane::to_json(longitude)},
          {"latitude", solvane::to_json(latitude)},
          {"altitude", altitude},
          {"azimuth", azimuth},
          {"tilt", solvane::to_json(tilt)},
          {"start", start},
          {"end", end},
          {"freq", freq}};
}

nlohmann::ordered_json HeatpumpConf::to_json() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"timestamps", texts_json(timestamps)},
          {"is_on", is_on},
          {"electric_power_max", solvane::to_json(electric_power_max)},
          {"soc", solvane::to_json(soc)},
          {"thermal_energy_max", solvane::to_json(thermal_energy_max)},
          {"thermal_demand_forecast", doubles_json(thermal_demand_forecast)},
          {"cop_forecast", numbers_json(cop_forecast)}};
}

// `choices` has to be filled before set_type() runs, as the name is looked up there. An unknown
// class throws, so no HouseConf comes into being.
HouseConf::HouseConf(const std::string& house_type_)
    : choices{"Passive", "LowEnergy", "EnEV2016", "Before1949", "Since1949", "Since1969", "Since1979", "Since1984"} {
  set_type(house_type_);
}

void HouseConf::set_type(const std::string& type) {
  // Tested before the assignment, so a refused name leaves the previous house_type in place.
  if (std::find(choices.begin(), choices.end(), type) == choices.end()) throw ValueError("");
  house_type = type;
}

nlohmann::ordered_json ElectricDemandConf::to_dict() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"annual_demand", solvane::to_json(annual_demand)},
          {"timestamps", texts_json(timestamps)},
          {"forecast", doubles_json(forecast)}};
}

// This form goes into the request through get_json(), while update_optimization() writes to_dict()
// to its dump file. A new member has to be added to both.
nlohmann::ordered_json ElectricDemandConf::to_json() const {
  return {{"uuid", uuid},
          {"priority", priority},
          {"annual_demand", solvane::to_json(annual_demand)},
          {"timestamps", texts_json(timestamps)},
          {"start", nullptr},
          {"forecast", doubles_json(forecast)}};
}

// The comparison is made on the double, so a whole 0 and a real 0.0 are both replaced.
void FloorHeatingConf::set_area(ReqNumber value) {
  if (as_double(value) == 0) {
    quorex_log().warning(logging::Code{29}, "Cannot set floor heating area to 0 m². Using a default of 100 m² instead.");
    value = 100LL;
  }
  area = value;
}

nlohmann::ordered_json FloorHeatingConf::to_dict() const {
  return {{"house_type", house_type},
          {"area", solvane::to_json(area)},
          {"temperature_past", temperature_past},
          {"temperature_forecast", temperature_forecast}};
}

// Uses the copies taken when the request was made, so later changes to the client's records do not
// show. The request has a uuid of its own beside those of its five parts.
nlohmann::ordered_json PVOptConf::get_json() const {
  return {{"uuid", uuid},
          {"ntp", ntp.to_json()},
          {"photovoltaic", photovoltaic.to_json()},
          {"electric_demand", electric_demand.to_json()},
          {"heatpump", heatpump.to_json()},
          {"chargepoint", chargepoint.to_json()}};
}

}  // namespace solvane
