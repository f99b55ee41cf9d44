#pragma once
// Shared by the fuzz targets: how an input splits into messages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::fuzzing {

// Messages in one input are separated by the ASCII record separator.
inline constexpr char kSeparator = '\x1e';

inline std::vector<std::string> split_messages(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> messages;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const auto at = rest.find(kSeparator);
    messages.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos) return messages;
    rest.remove_prefix(at + 1);
  }
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace solvane::fuzzing
