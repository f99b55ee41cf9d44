/*
 * Decides whether two JSON values are equal under Python's rules, for either pairing of the sorted
 * and the insertion-ordered JSON type. The public overloads forward to one recursive template. It
 * first tries to read both sides as numbers, which are compared exactly across signed, unsigned
 * and floating kinds; otherwise the types must agree before it descends into arrays and objects.
 */
#include "solvane/foundation/json_util.hpp"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace solvane {
namespace {

using value_t = nlohmann::json::value_t;

// A JSON number (or boolean, which Python counts as 0 and 1) in one of three
// exact representations, so that comparisons never go through a lossy cast.
struct Number {
  enum Kind { Signed, Unsigned, Float } kind;
  // Only the member that `kind` selects carries the value; the others are left at zero.
  std::int64_t s = 0;
  std::uint64_t u = 0;
  double d = 0.0;
};

template <typename Json>
bool as_number(const Json& v, Number& out) {
  switch (v.type()) {
    case value_t::boolean:
      out = {Number::Signed, v.template get<bool>() ? 1 : 0, 0, 0.0};
      return true;
    case value_t::number_integer:
      out = {Number::Signed, v.template get<std::int64_t>(), 0, 0.0};
      return true;
    case value_t::number_unsigned:
      out = {Number::Unsigned, 0, v.template get<std::uint64_t>(), 0.0};
      return true;
    case value_t::number_float:
      out = {Number::Float, 0, 0, v.template get<double>()};
      return true;
    default:
      return false;
  }
}

// Exact comparison of a double with a whole number, as Python compares float and int.
bool float_equals_signed(double d, std::int64_t i) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // The bounds are -2^63 and 2^63, both exact as doubles. They must be tested before the cast,
  // because converting a double outside the target's range is undefined; 2^63 itself no longer
  // fits, hence >=.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return false;
  return static_cast<std::int64_t>(d) == i;
}

bool float_equals_unsigned(double d, std::uint64_t u) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  if (d < 0.0 || d >= 18446744073709551616.0) return false;
  return static_cast<std::uint64_t>(d) == u;
}

bool numbers_equal(const Number& a, const Number& b) {
  if (a.kind == Number::Float && b.kind == Number::Float) return a.d == b.d;
  // Swapping puts the float on the right. This recurses once at most, since two floats were
  // settled above.
  if (a.kind == Number::Float) return numbers_equal(b, a);
  // `a` is a whole number from here on.
  if (b.kind == Number::Float) {
    return a.kind == Number::Signed ? float_equals_signed(b.d, a.s)
                                    : float_equals_unsigned(b.d, a.u);
  }
  if (a.kind == b.kind) return a.kind == Number::Signed ? a.s == b.s : a.u == b.u;
  const std::int64_t s = a.kind == Number::Signed ? a.s : b.s;
  const std::uint64_t u = a.kind == Number::Signed ? b.u : a.u;
  // Without the sign test, -1 would convert to 18446744073709551615 and equal that unsigned value.
  return s >= 0 && static_cast<std::uint64_t>(s) == u;
}

constexpr std::size_t kIndexFrom = 16;

template <typename A, typename B>
bool deep_equal(const A& a, const B& b) {
  Number na{}, nb{};
  const bool a_num = as_number(a, na);
  const bool b_num = as_number(b, nb);
  // A number never equals a non-number, so true matches 1 and 1.0 but not "1". This has to precede
  // the type check, which would reject 1 against 1.0.
  if (a_num || b_num) return a_num && b_num && numbers_equal(na, nb);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case value_t::null:
      return true;
    case value_t::string:
      return a.template get_ref<const std::string&>() == b.template get_ref<const std::string&>();
    case value_t::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!deep_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case value_t::object: {
      // With equal sizes and unique keys, finding each of a's keys in b is enough; b cannot hold
      // an extra one.
      if (a.size() != b.size()) return false;
      if constexpr (std::is_same_v<B, nlohmann::ordered_json>) {
        // An ordered object finds a key by walking its members: index a large
        // one once so that a reply with very many keys compares in linear time.
        if (b.size() > kIndexFrom) {
          // The index borrows keys and values from `b`, which stays unchanged during the
          // comparison.
          std::unordered_map<std::string_view, const B*> index;
          index.reserve(b.size());
          for (auto it = b.begin(); it != b.end(); ++it) index.emplace(it.key(), &it.value());
          for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = index.find(it.key());
            if (other == index.end() || !deep_equal(it.value(), *other->second)) return false;
          }
          return true;
        }
      }
      for (auto it = a.begin(); it != a.end(); ++it) {
        const auto other = b.find(it.key());
        if (other == b.end() || !deep_equal(it.value(), *other)) return false;
      }
      return true;
    }
    case value_t::binary:
      return a.get_binary() == b.get_binary();
    default:
      // Discarded values equal nothing.
      return false;
  }
}

}  // namespace

bool json_deep_equal(const nlohmann::json& a, const nlohmann::json& b) { return deep_equal(a, b); }
bool json_deep_equal(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b) {
  return deep_equal(a, b);
}
bool json_deep_equal(const nlohmann::json& a, const nlohmann::ordered_json& b) {
  return deep_equal(a, b);
}
bool json_deep_equal(const nlohmann::ordered_json& a, const nlohmann::json& b) {
  return deep_equal(a, b);
}

}  // namespace solvane
