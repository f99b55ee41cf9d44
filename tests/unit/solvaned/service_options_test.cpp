// The configuration-file keys of the optimizer's and the PV forecast's services.
#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/ems.hpp"
#include "solvaned/options.hpp"
#include "solvaned/runner.hpp"
#include "support/temp_dir.hpp"

namespace solvane::daemon {
namespace {

using ::testing::HasSubstr;

// The settings travel the same way as in the daemon's own start: text goes into a file, the file
// is named with -c, and parse_options reads it. A UsageError from parsing passes straight through
// to the caller.
Options parse_service_options(const std::string& config, std::vector<std::string> args = {}) {
  testing::TempDir dir;
  const std::string path = dir.file("solvane.conf");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is parsed.
  std::ofstream(path) << "host = h\n" << config;
  ::chmod(path.c_str(), 0600);
  args.insert(args.begin(), {"solvaned", "-c", path});
  // These pointers borrow from the strings in args, so args must not change once this loop has
  // run.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data(), OptionSources{});
}

TEST(ServiceOptions, FileKeysReachTheEmsAndNothingIsAskedByDefault) {
  auto defaults = ems_settings(parse_service_options(""));
  EXPECT_EQ(defaults.opti_base_url, "");
  EXPECT_EQ(defaults.pv_forecast_url, "");

  auto set = ems_settings(parse_service_options(
      "opti-base-url = https://opti.example.org/v2/\npv-forecast-url = https://pv.example.org\n"
      "pv-forecast-label = pvsrc\npv-forecast-name = PV Source\n"));
  EXPECT_EQ(set.opti_base_url, "https://opti.example.org/v2/");
  EXPECT_EQ(set.pv_forecast_url, "https://pv.example.org");
  EXPECT_EQ(set.pv_forecast_label, "pvsrc");
  EXPECT_EQ(set.pv_forecast_name, "PV Source");
}

TEST(ServiceOptions, PlainHttpToAnotherHostAndCommandLineUseAreRefused) {
  for (const char* line : {"opti-base-url = http://opti.example.org/\n", "opti-base-url = https://opti.example.org\n",
                           "pv-forecast-url = pv.example.org\n"}) {
    try {
      parse_service_options(line);
      // Reached only when nothing was thrown. The failure is non-fatal, so the remaining lines are
      // still tried.
      ADD_FAILURE() << line;
    } catch (const UsageError& error) {
      // The text before the first space is the key, such as "opti-base-url", so the message must
      // name the offending setting.
      EXPECT_THAT(error.what(), HasSubstr(std::string(line).substr(0, std::string(line).find(' ')))) << line;
    }
  }
  // The URL has https and the trailing slash, so the refusal comes from where the key is given,
  // not from its value.
  EXPECT_THROW(parse_service_options("", {"--opti-base-url", "https://opti.example.org/"}), UsageError);
}

}  // namespace
}  // namespace solvane::daemon
