#pragma once
// Helpers shared by the optimizer client's units.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/optimizer/quorex_records.hpp"

namespace solvane {

logging::Logger& quorex_log();

// str() of a number as Python shows it: 5, 7.5, 10.0.
std::string py_str(const ReqNumber& number);

// The values of a JSON object in their order, each a finite number. TypeError
// when `answer` is not an object; ValueError naming `what` for another value.
std::vector<double> finite_values(const nlohmann::ordered_json& answer, const std::string& what);

// A member of a PV configuration that must be a finite number; ValueError
// naming it otherwise.
ReqNumber pv_config_number(const nlohmann::ordered_json& config, const char* member);

// The text of a failure status: "404 Client Error for url: ...".
std::string http_status_error(long status, const std::string& url);

// `values` placed at evenly spaced positions and interpolated linearly onto
// `slots` points: the first slot takes the first value, the last the last.
// ValueError for no values.
std::vector<double> spread_over_slots(const std::vector<double>& values, std::size_t slots);

// Python's round(x, 1): whole numbers stay whole.
ReqNumber round_tenth(const ReqNumber& number);

}  // namespace solvane
