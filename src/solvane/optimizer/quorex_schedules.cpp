// Schedules derived from the optimizer's answer, and the file of each.
#include <algorithm>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

constexpr double KW_PER_AMPERE_AND_PHASE = 0.23;

// References into the answer, not copies: valid only while opti_out is neither replaced nor
// cleared.
struct AnswerPart {
  const nlohmann::ordered_json& timestamps;
  const nlohmann::ordered_json& schedule;
};

// The `timestamps` and `schedule` arrays of one part of the answer.
AnswerPart answer_part(const nlohmann::ordered_json& answer, const char* part) {
  if (!answer.is_object() || !answer.contains(part) || !answer.at(part).is_object())
    throw LookupError(fmt::format("the optimizer's answer has no {}", pyfmt::py_repr(part)));
  const auto& section = answer.at(part);
  for (const char* member : {"timestamps", "schedule"}) {
    if (!section.contains(member)) throw LookupError(fmt::format("{} has no {}", part, pyfmt::py_repr(member)));
    if (!section.at(member).is_array()) throw TypeError(fmt::format("{} {} is not a list", part, member));
  }
  return {section.at("timestamps"), section.at("schedule")};
}

double schedule_value(const nlohmann::ordered_json& value, const char* part) {
  // A null, such as decode_answer() makes of a bare NaN, ends here as a TypeError. Numbers go on
  // to req_number_from_json(), which raises ValueError for those out of range or not finite.
  if (!value.is_number()) throw TypeError(fmt::format("{} schedule value {} is not a number", part, value.dump()));
  return as_double(req_number_from_json(value, fmt::format("{} schedule value", part)));
}

DateTime answer_time(const nlohmann::ordered_json& text) {
  if (!text.is_string()) throw TypeError(fmt::format("time {} is not a text", text.dump()));
  return parse_slot_time_text(text.get<std::string>());
}

std::string csv_time(const DateTime& dt) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                     dt.second);
}

}  // namespace

// Turns the charge point's power per slot into a current per phase. Without the charging use case
// it returns before looking at the answer, so none is needed then and the CSV file stays
// untouched.
ScheduledValues Quorex::gen_cp_schedule() {
  if (!host_.use_case_charging()) return {};
  check(opti_out.has_value(), "No optimizer answer to build schedules from.");
  ScheduledValues result;
  check(tarvell_config != nullptr, "No energy-plugin configuration to build the charge-point schedule from.");
  auto part = answer_part(*opti_out, "chargepoint");
  // An answer without slots would leave the charge point without a plan for
  // the period: fail the run, so it keeps its previous schedule.
  if (part.timestamps.empty() || part.schedule.empty())
    throw ValueError("The optimizer's answer holds no charge-point schedule.");
  // Times and values are paired by index; when one array is longer, its surplus entries are
  // ignored.
  const std::size_t count = std::min(part.timestamps.size(), part.schedule.size());
  for (std::size_t i = 0; i < count; ++i) {
    double power = schedule_value(part.schedule[i], "chargepoint");
    // With 3 phases the divisor is 0.69 kW per ampere, so 11.04 kW becomes 16 A.
    double divisor = tarvell_config->cp_phase_count * KW_PER_AMPERE_AND_PHASE;
    // In C++ a floating-point division by zero would yield infinity or NaN without an error, so a
    // phase count of 0 is caught explicitly.
    if (divisor == 0) throw ZeroDivisionError("float division by zero");
    result.emplace_back(answer_time(part.timestamps[i]), power / divisor);
  }
  // The file is written only once every entry has been converted, so a bad entry throws and leaves
  // the earlier file as it was.
  std::string csv;
  for (const auto& [time, current] : result) csv += fmt::format("{},{}\r\n", csv_time(time), pyfmt::py_repr(current));
  write_file_atomic(file_path("last_solvane_cp_schedule.csv"), csv);
  return result;
}

// Unlike gen_cp_schedule(), empty arrays are accepted here and give an empty schedule and an empty
// file.
std::vector<std::pair<DateTime, int>> Quorex::gen_sg_ready_schedule() {
  check(opti_out.has_value(), "No optimizer answer to build schedules from.");
  std::vector<std::pair<DateTime, int>> result;
  auto part = answer_part(*opti_out, "heatpump");
  const std::size_t count = std::min(part.timestamps.size(), part.schedule.size());
  for (std::size_t i = 0; i < count; ++i) {
    double value = schedule_value(part.schedule[i], "heatpump");
    int level;
    if (legacy_endpoint) {
      // The legacy answer is read as a power: with a maximum of 5 kW, a value of 5 gives level 4
      // and 3 gives level 2. hp_conf must therefore still hold the maximum that was sent with the
      // request.
      level = value == as_double(hp_conf.electric_power_max) ? 4 : 2;
    } else {
      // The other endpoint's values are taken as the level itself, so 3.0 becomes 3; only 0 is
      // mapped, to 2.
      level = value == 0 ? 2 : static_cast<int>(pyfmt::py_int(value));
    }
    result.emplace_back(answer_time(part.timestamps[i]), level);
  }
  std::string csv;
  for (const auto& [time, level] : result) csv += fmt::format("{},{}\r\n", csv_time(time), level);
  write_file_atomic(file_path("last_solvane_sg_ready_schedule.csv"), csv);
  return result;
}

}  // namespace solvane
