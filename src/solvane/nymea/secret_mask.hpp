#pragma once
// Blanks secrets (a password, login tokens) in texts that leave the nymea
// client: exception messages and log lines. A peer may echo a secret raw, as
// it appears inside a JSON string ("pa\"ss", "p\u00e4ss", any case of hex),
// or escaped twice when a JSON text was quoted inside another; every form is
// replaced by "***".
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace solvane {

class SecretMask {
 public:
  // Empty secrets are ignored; a secret stays masked for the mask's lifetime.
  void add(std::string secret);

  // The whole text with every secret blanked.
  std::string apply(std::string_view text) const;
  // At most `max_bytes` of the text (cut on a character boundary, "..."
  // appended), secrets blanked, including one that the cut would split.
  std::string apply(std::string_view text, std::size_t max_bytes) const;

 private:
  std::vector<std::string> secrets_;
  std::size_t longest_ = 0;
};

}  // namespace solvane
