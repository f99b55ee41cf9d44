/*
 * Writes numbers, strings and JSON trees as Python text, and rounds doubles by Python's rules. A
 * float is first split by shortest_digits into digits and an exponent, from which py_repr places
 * the point. A JSON value goes through render into append_value, where the recursion supplies
 * brackets and separators and a style type supplies the leaves. The text grows in a string local
 * to render, so an exception midway leaves the caller no partial result. No state is kept between
 * calls.
 */
#include "solvane/foundation/pyfmt.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"

namespace solvane::pyfmt {
namespace {

// Shortest round-trip digits of a finite, non-negative double and the decimal
// exponent of its first digit (value = d.ddd × 10^exponent).
struct ShortestDigits {
  // Neither sign nor point is kept: 0.00125 is held as "125" with exponent -3.
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
  std::array<char, 64> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), magnitude,
                           std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  ShortestDigits out;
  const auto e_pos = text.find('e');
  for (char c : text.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp_text = text.substr(e_pos + 1);
  // from_chars accepts a minus but no plus; with the plus left in, the exponent would stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exponent);
  return out;
}

// Decodes one UTF-8 code point at `pos`; returns false for an invalid sequence.
bool decode_utf8(std::string_view text, std::size_t& pos, char32_t& cp) {
  // Needs pos < text.size(). pos moves only on success, so after a failure the caller still knows
  // where the bad sequence starts.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  int len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++pos;
    return true;
  }
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (pos + static_cast<std::size_t>(len) > text.size()) return false;
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + static_cast<std::size_t>(i)]);
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms: C0 80 would decode to 0, below 0x80. Surrogates and values past
  // 0x10FFFF are no valid UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  pos += static_cast<std::size_t>(len);
  return true;
}

// Python's str.isprintable() for the code points that matter in practice:
// controls, separators other than the blank, format characters, private use.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if (cp < 0x0600) return true;
  if ((cp >= 0x0600 && cp <= 0x0605) || cp == 0x061C || cp == 0x06DD || cp == 0x070F ||
      cp == 0x1680 || cp == 0x180E || (cp >= 0x2000 && cp <= 0x200F) ||
      (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
      (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
      cp >= 0xF0000) {
    return false;
  }
  return true;
}

void append_python_escape(std::string& out, char32_t cp) {
  if (cp <= 0xFF) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp <= 0xFFFF) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

// Strict where py_repr is lenient: an invalid sequence throws instead of being shown as raw bytes.
// The output is pure ASCII.
void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    if (!decode_utf8(text, pos, cp)) {
      throw ValueError(fmt::format("invalid UTF-8 in text at byte {}", pos));
    }
    // Each continue resumes the while loop and so skips the generic output below; decode_utf8 has
    // already moved pos on.
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 | (v >> 10)),
                         static_cast<unsigned>(0xDC00 | (v & 0x3FF)));
    }
  }
  out += '"';
}

// How Python writes the leaves of a JSON value: as repr() of the equivalent
// objects, or as json.dumps() does.
struct ReprStyle {
  static constexpr std::string_view null = "None", yes = "True", no = "False";
  static void number(std::string& out, double d) { out += py_repr(d); }
  static void string(std::string& out, std::string_view s) { out += py_repr(s); }
  template <typename Json>
  static void other(std::string& out, const Json& value) {
    // Binary values become a bytes literal with each byte in hex, even a printable one; a
    // discarded value shows as None.
    if (value.is_binary()) {
      out += "b'";
      for (auto byte : value.get_binary()) out += fmt::format("\\x{:02x}", byte);
      out += '\'';
    } else {
      out += null;
    }
  }
};

// Has the members append_value expects of a style, as ReprStyle does. Nan and infinity are caught
// before py_repr, which would spell them "nan" and "inf".
struct DumpsStyle {
  static constexpr std::string_view null = "null", yes = "true", no = "false";
  static void number(std::string& out, double d) {
    if (std::isnan(d)) {
      out += "NaN";
    } else if (std::isinf(d)) {
      out += d > 0 ? "Infinity" : "-Infinity";
    } else {
      out += py_repr(d);
    }
  }
  static void string(std::string& out, std::string_view s) { append_json_string(out, s); }
  template <typename Json>
  static void other(std::string&, const Json& value) {
    throw TypeError(fmt::format("Object of type {} is not JSON serializable", value.type_name()));
  }
};

// Recurses once per nesting level, so stack use grows with the depth of the value. Object keys go
// through Style::string and are quoted and escaped like any other string.
template <typename Style, typename Json>
void append_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      out += Style::null;
      return;
    case nlohmann::json::value_t::boolean:
      out += value.template get<bool>() ? Style::yes : Style::no;
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case: values above 2^63 - 1 would come out negative through
    // int64_t.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      Style::number(out, value.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      Style::string(out, value.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_value<Style>(out, item);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        Style::string(out, it.key());
        out += ": ";
        append_value<Style>(out, it.value());
      }
      out += '}';
      return;
    }
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::discarded:
      Style::other(out, value);
      return;
  }
}

// The caller names Style while Json is deduced, so one body serves both json and ordered_json.
template <typename Style, typename Json>
std::string render(const Json& value) {
  std::string out;
  append_value<Style>(out, value);
  return out;
}

// Whole-number range of long long, as doubles: [-2^63, 2^63).
constexpr double kLongLongLow = -9223372036854775808.0;
// Exclusive, because 2^63 is exact as a double but one more than the largest long long.
constexpr double kLongLongHigh = 9223372036854775808.0;

// Casting a double outside the range would be undefined behaviour, so it throws first. The negated
// test also rejects nan, which fails both comparisons.
long long to_long_long(double whole) {
  if (!(whole >= kLongLongLow && whole < kLongLongHigh)) {
    throw ValueError(fmt::format("integer out of range: {}", py_repr(whole)));
  }
  return static_cast<long long>(whole);
}

}  // namespace

std::string py_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // signbit rather than value < 0, since -0.0 is not below zero yet must print as "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0.0) return out + "0.0";
  const ShortestDigits sd = shortest_digits(std::fabs(value));
  const std::string& d = sd.digits;
  const int ndigits = static_cast<int>(d.size());
  // Python writes an exponent when the decimal point would sit more than four
  // places left of the first digit or sixteen right of it.
  const int decpt = sd.exponent + 1;
  // decpt counts the digits before the point. 0.0001 has -3 and stays plain, 0.00001 has -4 and
  // becomes "1e-05"; 1e15 has 16 and stays plain, 1e16 has 17 and becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += d[0];
    if (ndigits > 1) {
      out += '.';
      out.append(d, 1, std::string::npos);
    }
    out += fmt::format("e{}{:02d}", sd.exponent < 0 ? '-' : '+', std::abs(sd.exponent));
  } else if (decpt <= 0) {
    // 0.00123 has digits "123" and decpt -2: "0.", two zeros, then the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += d;
  } else if (decpt < ndigits) {
    out.append(d, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(d, static_cast<std::size_t>(decpt), std::string::npos);
  } else {
    // 1200.0 has digits "12" and decpt 4, so two zeros fill up the integer part. The ".0" keeps it
    // recognisable as a float.
    out += d;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  }
  return out;
}

std::string py_repr(long long value) { return std::to_string(value); }

std::string py_repr(bool value) { return value ? "True" : "False"; }

std::string py_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t start = pos;
    if (!decode_utf8(text, pos, cp)) {
      // Not text: show the raw byte.
      append_python_escape(out, static_cast<unsigned char>(text[start]));
      // Skips one byte only, so a valid character right after the bad byte is still decoded.
      pos = start + 1;
      continue;
    }
    // Only the chosen quote is escaped; in text holding both kinds the double quotes stay bare.
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_printable(cp)) {
      out.append(text.substr(start, pos - start));
    } else {
      append_python_escape(out, cp);
    }
  }
  out += quote;
  return out;
}

std::string py_repr(const nlohmann::json& value) { return render<ReprStyle>(value); }

std::string py_repr(const nlohmann::ordered_json& value) {
  return render<ReprStyle>(value);
}

std::string py_list(const std::vector<std::string>& rendered_items) {
  return fmt::format("[{}]", fmt::join(rendered_items, ", "));
}

long long py_round(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  // Ties to even, whatever the current rounding mode.
  double whole = std::floor(value);
  const double diff = value - whole;
  // 2.5 stays at 2, which is even, while 3.5 goes up to 4. For -2.5 the floor is -3 with diff 0.5;
  // fmod gives -1, so it moves up to -2.
  if (diff > 0.5 || (diff == 0.5 && std::fmod(whole, 2.0) != 0.0)) whole += 1.0;
  return to_long_long(whole);
}

// Rounds on exact decimal digits, as scaling by a power of ten would add its own binary error.
// 2.675 to two digits gives 2.67, because the stored double lies slightly below the tie.
double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  // Beyond these a double cannot change (Python's own limits).
  if (ndigits > 323) return value;
  // Multiplying instead of returning 0.0 keeps the sign: a negative value gives -0.0.
  if (ndigits < -308) return 0.0 * value;

  // The exact decimal expansion of the double: a double m·2^e has exactly
  // max(0, -e) fractional decimal digits.
  int exp2 = 0;
  std::frexp(value, &exp2);
  const int frac_digits = std::max(0, 53 - exp2);
  // At least one fractional digit is always requested, so the text has the point that the search
  // below relies on.
  const int precision = std::max(frac_digits, std::max(ndigits, 0) + 1);
  // The extra 400 characters hold the integer part, at most 309 digits for a double, and the
  // point.
  std::string exact(precision + 400, '\0');
  auto res = std::to_chars(exact.data(), exact.data() + exact.size(), std::fabs(value),
                           std::chars_format::fixed, precision);
  exact.resize(static_cast<std::size_t>(res.ptr - exact.data()));

  // Digits without the point; `point` is the count of integer digits.
  const std::size_t dot = exact.find('.');
  std::string digits = exact.substr(0, dot) + exact.substr(dot + 1);
  const long long point = static_cast<long long>(dot);
  // Keep the digits up to 10^-ndigits; prefix zeros so the cut is inside.
  long long keep = point + ndigits;
  // With 60 and ndigits -2, keep is 0: one zero goes in front, giving "060...", and the cut falls
  // after it. The 6 then rounds that zero up to 1, read back as 1e2. At least one kept digit is
  // also what the parity test needs.
  if (keep < 1) {
    digits.insert(0, static_cast<std::size_t>(1 - keep), '0');
    keep = 1;
  }
  const auto cut = static_cast<std::size_t>(keep);
  bool round_up = false;
  if (cut < digits.size()) {
    const char next = digits[cut];
    const bool rest_nonzero = digits.find_first_not_of('0', cut + 1) != std::string::npos;
    // A tie is a 5 followed by nothing but zeros; then the last kept digit decides. 0.125 to two
    // digits keeps "012", whose 2 is even, and gives 0.12.
    if (next > '5' || (next == '5' && rest_nonzero)) {
      round_up = true;
    } else if (next == '5') {
      round_up = ((digits[cut - 1] - '0') % 2) == 1;
    }
  }
  std::string kept = digits.substr(0, cut);
  if (round_up) {
    // Carries through trailing nines. 9.99 to one digit keeps "99", which turns into "00" and gets
    // a leading 1: "100" with e-1 is 10.0.
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(0, 1, '1');
    } else {
      ++kept[i - 1];
    }
  }
  // The kept digits form a whole number scaled by 10^-ndigits; from_chars returns the double
  // nearest to it, and leading zeros do no harm.
  std::string text = kept + "e" + std::to_string(-ndigits);
  double result = 0.0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), result);
  // Rounding up can pass the largest double: 1.7976931348623157e308 with ndigits -308 becomes
  // 2e308.
  if (parsed.ec == std::errc::result_out_of_range) {
    throw ValueError("rounded value too large to represent");
  }
  return std::signbit(value) ? -result : result;
}

long long py_int(double value) {
  if (std::isnan(value)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(value)) throw ValueError("cannot convert float infinity to integer");
  // Truncating before the range check means only the whole part has to fit; -2.7 gives -2.
  return to_long_long(std::trunc(value));
}

// Throws ValueError for a string or key that is not valid UTF-8, and TypeError for binary or
// discarded values.
std::string json_dumps(const nlohmann::ordered_json& value) {
  return render<DumpsStyle>(value);
}

std::string json_dumps(const nlohmann::json& value) { return render<DumpsStyle>(value); }

}  // namespace solvane::pyfmt
