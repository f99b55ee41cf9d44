/*
 * Number, text and error helpers for the client's units. JSON values pass through
 * req_number_from_json(), which refuses anything but finite numbers; finite_values() then turns
 * them into doubles, while pv_config_number() keeps whole and real apart. spread_over_slots()
 * stretches or thins a series to the slot count.
 */
#include <cmath>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

logging::Logger& quorex_log() {
  static logging::Logger& log = logging::get_logger("solvane.optimizer");
  return log;
}

std::string py_str(const ReqNumber& number) {
  return std::visit([](auto value) { return pyfmt::py_repr(value); }, number);
}

std::vector<double> finite_values(const nlohmann::ordered_json& answer, const std::string& what) {
  if (!answer.is_object()) throw TypeError(fmt::format("{} is not a JSON object", what));
  std::vector<double> values;
  values.reserve(answer.size());
  for (const auto& [key, value] : answer.items())
    values.push_back(as_double(req_number_from_json(value, fmt::format("{} value {}", what, pyfmt::py_repr(key)))));
  return values;
}

ReqNumber pv_config_number(const nlohmann::ordered_json& config, const char* member) {
  if (!config.is_object() || !config.contains(member))
    throw LookupError(fmt::format("PV configuration without {}", pyfmt::py_repr(member)));
  return req_number_from_json(config.at(member), fmt::format("PV configuration {}", pyfmt::py_repr(member)));
}

std::string http_status_error(long status, const std::string& url) {
  // GET() and POST() call this for 400 to 599 only: 404 reads "Client", 503 reads "Server".
  return fmt::format("{} {} Error for url: {}", status, status < 500 ? "Client" : "Server", url);
}

std::vector<double> spread_over_slots(const std::vector<double>& values, std::size_t slots) {
  if (values.empty()) throw ValueError("no values to spread over the slots");
  const std::size_t n = values.size();
  std::vector<double> spread;
  spread.reserve(slots);
  for (std::size_t k = 0; k < slots; ++k) {
    // With 3 values on 5 slots, k = 1 gives 1 * 2 / 4 = 0.5, halfway between the first two values.
    // A single slot is set apart because slots - 1 would be a zero divisor.
    double position =
        slots == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(n - 1) / static_cast<double>(slots - 1);
    auto below = static_cast<std::size_t>(std::floor(position));
    // Covers the last slot and a list of one value, where values[below + 1] would lie past the
    // end.
    if (below >= n - 1) {
      spread.push_back(values[n - 1]);
    } else {
      double share = position - static_cast<double>(below);
      spread.push_back(values[below] + share * (values[below + 1] - values[below]));
    }
  }
  return spread;
}

ReqNumber round_tenth(const ReqNumber& number) {
  if (std::holds_alternative<long long>(number)) return number;
  return pyfmt::py_round(std::get<double>(number), 1);
}

}  // namespace solvane
