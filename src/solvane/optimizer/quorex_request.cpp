// Filling the request records and the optimisation exchange.
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

// int() of one field of endTime: blanks around an optional sign and digits.
int end_time_field(std::string_view field, const std::string& end_time) {
  while (!field.empty() && std::isspace(static_cast<unsigned char>(field.front()))) field.remove_prefix(1);
  while (!field.empty() && std::isspace(static_cast<unsigned char>(field.back()))) field.remove_suffix(1);
  // from_chars() accepts a leading minus but not a plus, so the plus is dropped first.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  int value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The end test refuses trailing characters: for "7a" parsing stops at "a", short of the field's
  // end. A number too large for int is reported through `error`.
  if (field.empty() || error != std::errc() || end != field.data() + field.size())
    throw ValueError(fmt::format("endTime {} is not of the form HH:MM:SS", pyfmt::py_repr(end_time)));
  return value;
}

}  // namespace

// Fills the client's records for the slots of this run and, as the last step, copies them into
// opti_conf. The demand series e_demand and thermal_demand must be in place before, as must
// slots_forecast_dt. The records live on between runs, so lists are replaced, not appended to.
void Quorex::prepare_confs() {
  auto& log = quorex_log();
  const auto slots = slots_forecast();
  const std::size_t n = slots.size();

  ntp_conf.timestamps = slots;
  pv_conf.timestamps = slots;
  // Peaks of 5 and 3.2 kW give 8.2 + 0.1 = 8.3. The sum is a double, so p_max goes out as a real
  // even when all peaks are whole.
  double p_max = 0;
  for (const auto& config : photovoltaic_confs) p_max += as_double(pv_config_number(config, "kwPeak"));
  pv_conf.p_max = p_max + 0.1;
  e_demand_conf.timestamps = slots;
  hp_conf.timestamps = slots;
  cp_conf.timestamps = slots;
  ntp_conf.electric_power_in.assign(n, 40LL);
  ntp_conf.electric_power_out.assign(n, 40LL);
  ntp_conf.price.assign(n, 20LL);
  e_demand_conf.forecast = e_demand;
  // Reset on each run; otherwise the heat pump would stay on after its heating configuration is
  // gone.
  hp_conf.is_on = false;

  if (heating_conf) {
    hp_conf.is_on = true;
    if (heating_conf->maxElectricalPower > 0) {
      hp_conf.electric_power_max = heating_conf->maxElectricalPower;
    } else {
      // Nothing is assigned in this branch: the record keeps the value it holds, and the warning
      // shows that value.
      log.warning(logging::Code{30},
                  "Max electrical power retrieved from nymea is 0 kW. Using default value {} kW instead.",
                  py_str(hp_conf.electric_power_max));
    }
    hp_conf.soc = 0.5;
    if (heating_conf->maxThermalEnergy > 0) {
      hp_conf.thermal_energy_max = heating_conf->maxThermalEnergy;
    } else {
      log.warning(logging::Code{31}, "Max thermal energy retrieved from nymea is 0 kW. Using default value {} kW instead.",
                  py_str(hp_conf.thermal_energy_max));
    }
  }
  hp_conf.thermal_demand_forecast = thermal_demand;
  hp_conf.cop_forecast.assign(n, 3LL);

  if (host_.use_case_charging()) {
    check(tarvell_config != nullptr, "No energy-plugin configuration to build the charging request from.");
    cp_conf.electric_power_max = tarvell_config->cp_max_power;
    cp_conf.electric_power_min = tarvell_config->cp_min_power;
    double needed = tarvell_config->charging_energy_needed;
    // A need of 7 kWh is sent as 7.5, while 0 stays 0, so no charging is asked for when none is
    // needed.
    cp_conf.energy_needed = needed > 0 ? needed + 0.5 : needed;

    // Kept in a local string because the views in `fields` point into it.
    const std::string end_time = tarvell_config->charging_config().endTime;
    std::vector<std::string_view> fields;
    std::string_view rest(end_time);
    // "06:30:00" yields "06" and "30" here, and the remaining "00" is added after the loop. A text
    // without colons ends up as one field and is refused by the count.
    for (auto colon = rest.find(':'); colon != std::string_view::npos; colon = rest.find(':')) {
      fields.push_back(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
    fields.push_back(rest);
    if (fields.size() != 3)
      throw ValueError(fmt::format("endTime {} is not of the form HH:MM:SS", pyfmt::py_repr(end_time)));
    int hour = end_time_field(fields[0], end_time);
    int minute = end_time_field(fields[1], end_time);
    DateTime deadline;
    try {
      // end_time_field() checks the form but no range, so a ValueError raised here is thrown again
      // with the endTime text in front.
      deadline = next_datetime(local_now(), hour, {.minute = minute});
    } catch (const ValueError& error) {
      throw ValueError(fmt::format("endTime {}: {}", pyfmt::py_repr(end_time), error.what()));
    }
    cp_conf.finished_until = slot_time_text(deadline);
    // slots[1] is read below, so a charging request needs at least two slots.
    if (n < 2) throw LookupError("list index out of range");
    // A string comparison is enough, as both sides come from slot_time_text(). With slots at 06:00
    // and 06:15, a deadline of 06:10 the same day moves to 06:15, and one of exactly 06:15 stays.
    if (cp_conf.finished_until < slots[1]) {
      log.warning(logging::Code{32},
                  "Chargepoint finished until time is before the second forecast slot. Using the second forecast slot "
                  "instead - so a schedule can be generated.");
      cp_conf.finished_until = slots[1];
    }
  }
  // Must stay last: the records are copied here, and later changes to them would miss the request.
  // Each emplace also draws a new uuid for the request, so its text differs from that of the run
  // before.
  opti_conf.emplace(ntp_conf, pv_conf, e_demand_conf, hp_conf, cp_conf);
}

void Quorex::update_optimization() {
  check(opti_conf.has_value(), "No optimizer request prepared.");
  const std::string body = pyfmt::json_dumps(opti_conf->get_json());
  // Written before the exchange, so the files show the request even when it fails.
  if (dump_opti_data) {
    write_file_atomic(file_path("last_solvane_opti_pv_data.json"), body);
    write_file_atomic(file_path("last_solvane_opti_heatdemand_data.json"),
                      pyfmt::json_dumps(floor_heating_conf.to_dict()));
    write_file_atomic(file_path("last_solvane_opti_edemand_data.json"), pyfmt::json_dumps(e_demand_conf.to_dict()));
  }
  const char* endpoint = legacy_endpoint ? QuorexUrls::LEGACY_PV_OPTIMIZED : QuorexUrls::SG_PV_OPTIMIZED;
  // POST() returns no value on failure, which also clears the answer of an earlier run; the
  // schedule methods then stop at their check instead of using old data.
  opti_out = POST(endpoint, body);
  quorex_log().debug("Updated optimization");
}

}  // namespace solvane
