#include "solvane/nymea/secret_mask.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace solvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A JSON string's content as a peer would write it.
std::string json_escaped(const std::string& text, bool ascii_only) {
  const auto quoted = nlohmann::json(text).dump(-1, ' ', ascii_only);
  return quoted.substr(1, quoted.size() - 2);
}

TEST(SecretMask, EveryFormAPeerMayEchoIsBlanked) {
  const std::string password = "p\xC3\xA4\"ss\\";  // pä"ss\ : needs escapes and \u
  const std::string token = "tok\xF0\x9F\x98\x80";  // an emoji: a surrogate pair in \u form
  SecretMask mask;
  mask.add(password);
  mask.add(token);
  mask.add("");  // ignored, not "blank everything"

  std::vector<std::string> forms;
  for (const auto& secret : {password, token}) {
    forms.push_back(secret);
    for (bool ascii : {false, true}) {
      forms.push_back(json_escaped(secret, ascii));
      forms.push_back(json_escaped(json_escaped(secret, ascii), ascii));  // quoted inside quoted JSON
      forms.push_back(json_escaped(nlohmann::json{{"echo", secret}}.dump(-1, ' ', ascii), false));
    }
  }
  forms.push_back("p\\u00E4\\\"ss\\\\");                            // upper-case hex
  forms.push_back("\\u0070\\u00e4\\u0022\\u0073\\u0073\\u005c");   // every character escaped
  forms.push_back("tok\\uD83D\\uDE00");

  for (const auto& form : forms) {
    const auto text = "error: bad request " + form + " (end)";
    const auto masked = mask.apply(text);
    EXPECT_THAT(masked, HasSubstr("***")) << form;
    EXPECT_THAT(masked, HasSubstr("(end)")) << form;
    for (const auto* part : {"ss", "tok", "\\u00"}) EXPECT_THAT(masked, Not(HasSubstr(part))) << form;
  }
  EXPECT_EQ(mask.apply("nothing to hide \\n \\u12 \\"), "nothing to hide \\n \\u12 \\");
}

TEST(SecretMask, ABoundedQuoteNeverShowsPartOfASecret) {
  SecretMask mask;
  mask.add("hunter2");
  const struct {
    std::string text;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"short", 10, "short"},
      {"abcdefghij", 4, "abcd..."},
      {"ab\xC3\xA4xyz", 3, "ab..."},  // never half a character
      {"user hunter2 again", 8, "user ***..."},  // the cut falls inside the secret
      {"user hunter\\u0032 again", 8, "user ***..."},
      {"hunter2hunter2", 100, "******"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask.apply(c.text, c.max), c.expected) << c.text;
}

}  // namespace
}  // namespace solvane
