#pragma once
// Comparisons of JSON values as Python compares the equivalent dicts and lists.
#include <nlohmann/json.hpp>

namespace solvane {

// Objects compare member by member regardless of order, arrays in order, numbers
// by value (1 == 1.0), booleans like Python (True == 1).
bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b);
bool json_deep_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);
bool json_deep_equal(const nlohmann::json& a, const nlohmann::ordered_json& b);
bool json_deep_equal(const nlohmann::ordered_json& a, const nlohmann::json& b);

}  // namespace solvane
