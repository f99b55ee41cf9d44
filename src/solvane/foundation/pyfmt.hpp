#pragma once
// Text forms identical to Python's, for log lines and records whose exact text
// peers and users see.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace solvane::pyfmt {

// repr(float): shortest round trip, "10.0", "1e-05", "1e+16", "inf", "nan".
std::string py_repr(double value);
// repr(int)
std::string py_repr(long long value);
inline std::string py_repr(int value) { return py_repr(static_cast<long long>(value)); }
// True / False
std::string py_repr(bool value);
// repr(str): single quotes unless the text holds a single quote and no double one,
// with Python's escapes.
std::string py_repr(std::string_view text);
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }
// repr of an optional: "None" when empty.
template <typename T>
std::string py_repr(const std::optional<T>& value) {
  return value ? py_repr(*value) : std::string("None");
}
// A value as py_repr writes it, as a format argument: the text is made only
// when the line is, so a debug line below the log level costs nothing.
template <typename T>
struct Repr {
  T value;
};
template <typename T>
Repr<T> repr(T value) {
  return {value};
}
// repr of a JSON value as Python shows the equivalent dict/list/str/float/int/bool/None.
std::string py_repr(const nlohmann::json& value);
std::string py_repr(const nlohmann::ordered_json& value);
// "[a, b]" from already rendered items.
std::string py_list(const std::vector<std::string>& rendered_items);

// round(x) — half to even, as a whole number.
long long py_round(double value);
// round(x, ndigits) — Python's correctly rounded result.
double py_round(double value, int ndigits);
// int(x) — truncation towards zero; ValueError for nan or infinite values.
long long py_int(double value);

// json.dumps(value): ", " and ": " separators, ASCII escapes, floats as repr,
// NaN/Infinity as Python writes them. Key order as stored in the value.
std::string json_dumps(const nlohmann::ordered_json& value);
std::string json_dumps(const nlohmann::json& value);

}  // namespace solvane::pyfmt

template <typename T>
struct fmt::formatter<solvane::pyfmt::Repr<T>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const solvane::pyfmt::Repr<T>& shown, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(solvane::pyfmt::py_repr(shown.value), ctx);
  }
};
