#include "solvane/nymea/secret_mask.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace solvane {

namespace {

// One byte of a decoded view of a text, with the span of the original text it
// stands for.
struct Unit {
  char byte;
  std::size_t begin;
  std::size_t end;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" starting at view[at] (the backslash), or -1.
long utf16_at(const std::vector<Unit>& view, std::size_t at) {
  if (at + 6 > view.size() || view[at].byte != '\\' || view[at + 1].byte != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hex_value(view[i].byte);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

void append_utf8(std::vector<Unit>& out, std::uint32_t cp, std::size_t begin, std::size_t end) {
  auto put = [&](unsigned value) { out.push_back({static_cast<char>(value), begin, end}); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
}

// The view with one level of JSON string escapes undone; anything that is no
// valid escape stays as it is.
std::vector<Unit> unescape(const std::vector<Unit>& view) {
  std::vector<Unit> out;
  out.reserve(view.size());
  for (std::size_t i = 0; i < view.size();) {
    if (view[i].byte != '\\' || i + 1 == view.size()) {
      out.push_back(view[i++]);
      continue;
    }
    const char next = view[i + 1].byte;
    static constexpr std::string_view kShort = "\"\\/bfnrt";
    static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
    if (const auto k = kShort.find(next); k != std::string_view::npos) {
      out.push_back({kMeaning[k], view[i].begin, view[i + 1].end});
      i += 2;
      continue;
    }
    const long unit = utf16_at(view, i);
    if (unit < 0) {
      out.push_back(view[i++]);
      continue;
    }
    std::uint32_t cp = static_cast<std::uint32_t>(unit);
    std::size_t last = i + 5;
    if (unit >= 0xD800 && unit < 0xDC00) {
      const long low = utf16_at(view, i + 6);
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<std::uint32_t>(low - 0xDC00);
        last = i + 11;
      }
    }
    append_utf8(out, cp, view[i].begin, view[last].end);
    i = last + 1;
  }
  return out;
}

// Spans [begin, end) of the text to blank.
using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

void find_in(const std::vector<Unit>& view, const std::string& secret, Spans& spans) {
  std::string bytes;
  bytes.reserve(view.size());
  for (const auto& unit : view) bytes.push_back(unit.byte);
  for (auto at = bytes.find(secret); at != std::string::npos; at = bytes.find(secret, at + 1)) {
    spans.emplace_back(view[at].begin, view[at + secret.size() - 1].end);
  }
}

// Raw, escaped once (a JSON string's content) and escaped twice (a JSON text
// quoted inside a JSON string).
constexpr int kEscapeLevels = 2;

Spans secret_spans(std::string_view text, const std::vector<std::string>& secrets) {
  Spans spans;
  if (secrets.empty()) return spans;
  std::vector<Unit> view;
  view.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) view.push_back({text[i], i, i + 1});
  for (int level = 0;; ++level) {
    for (const auto& secret : secrets) find_in(view, secret, spans);
    if (level == kEscapeLevels) break;
    view = unescape(view);
  }
  std::sort(spans.begin(), spans.end());
  return spans;
}

}  // namespace

void SecretMask::add(std::string secret) {
  if (secret.empty() || std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
  longest_ = std::max(longest_, secret.size());
  secrets_.push_back(std::move(secret));
}

std::string SecretMask::apply(std::string_view text) const { return apply(text, text.size()); }

std::string SecretMask::apply(std::string_view text, std::size_t max_bytes) const {
  std::size_t cut = std::min(max_bytes, text.size());
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A secret that starts before the cut lies wholly within this window: no
  // byte takes more than seven in its longest form (a control character
  // escaped twice, "\\u0001").
  const std::size_t window = std::min(text.size(), cut + 7 * longest_ + 16);
  const auto spans = secret_spans(text.substr(0, window), secrets_);
  std::string out;
  std::size_t at = 0;
  for (const auto& [begin, end] : spans) {
    if (begin >= cut) break;
    if (end <= at) continue;  // inside a span already blanked
    if (begin > at) out.append(text.substr(at, begin - at));
    if (begin >= at) out += "***";
    at = end;
  }
  if (at < cut) out.append(text.substr(at, cut - at));
  if (cut < text.size()) out += "...";
  return out;
}

}  // namespace solvane
