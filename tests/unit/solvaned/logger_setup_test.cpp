// The daemon's log set-up: the logger filter and the console handler.
#include "solvaned/logger_setup.hpp"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvaned/options.hpp"

namespace solvane::daemon {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An entry passes the logger of that name and those that continue it after a dot, so "solvane.ems"
// takes "solvane.ems.x" but neither "solvane.emsx" nor its parent "solvane". An empty entry passes
// every logger, an empty list none.
TEST(DaemonWhitelist, PassesListedLoggersAndThoseBelowThem) {
  const struct {
    std::vector<std::string> names;
    const char* logger;
    bool passes;
  } cases[] = {
      {{"solvane.ems"}, "solvane.ems", true},
      {{"solvane.ems"}, "solvane.ems.x", true},
      {{"solvane.ems"}, "solvane.emsx", false},
      {{"solvane.ems"}, "solvane", false},
      {{"solvane.ems", "solvane.device_manager"}, "solvane.device_manager", true},
      {{"solvane.ems", ""}, "anything", true},
      {{}, "solvane", false},
  };
  for (const auto& c : cases) {
    logging::LogRecord record;
    record.name = c.logger;
    EXPECT_EQ(Whitelist(c.names).filter(record), c.passes) << c.logger;
  }
}

// Installs the daemon's handlers writing to a temporary file; removes them at the end.
class DaemonLoggerTest : public ::testing::Test {
 protected:
  // The logger outlives the single test, so handlers and level have to be put back or they would
  // act on later tests. The handlers go before the file is closed, because they write to it.
  void TearDown() override {
    for (const auto& handler : daemon_log().handlers()) daemon_log().remove_handler(handler);
    daemon_log().set_level(logging::NOTSET);
    if (file_) std::fclose(file_);
  }
  std::vector<std::string> written() {
    std::fflush(file_);
    std::rewind(file_);
    std::vector<std::string> lines;
    // Each line must fit in with its newline, 510 characters at most, since the last character
    // read is cut off as the newline.
    char line[512];
    while (std::fgets(line, sizeof line, file_)) lines.emplace_back(line, std::strlen(line) - 1);
    return lines;
  }
  std::FILE* file_ = std::tmpfile();
};

// A temporary file is no terminal, so the lines come out plain: logger, level, code, message. Code
// 20 on a warning is shown as WSOLVANE0020, and a message without a code has "-" in that place.
// The debug line falls below the INFO level and is dropped.
TEST_F(DaemonLoggerTest, ConsoleOffTerminalWritesThePlainFormatAtTheOptionsLevel) {
  Options options;
  options.loglevel = logging::INFO;
  prepare_logger(options, file_);
  logging::get_logger("solvane.ems").warning(logging::Code{20}, "No datasource plugins found.");
  logging::get_logger("solvane").info("Interrupted by user. Exiting gracefully...");
  logging::get_logger("solvane.ems").debug("hidden");
  EXPECT_THAT(written(), ElementsAre("solvane.ems WARNING WSOLVANE0020 No datasource plugins found.",
                                     "solvane INFO - Interrupted by user. Exiting gracefully..."));
}

// The level is DEBUG so that only the filter can hold lines back. It does so whatever the
// severity: the errors of the unlisted loggers are missing as well.
TEST_F(DaemonLoggerTest, LogFiltersKeepOnlyTheListedLoggers) {
  Options options;
  options.loglevel = logging::DEBUG;
  options.log_filters = {"solvane.ems", "solvane.device_manager"};
  prepare_logger(options, file_);
  logging::get_logger("solvane.ems").debug("a");
  logging::get_logger("solvane.device_manager").info("b");
  logging::get_logger("solvane.nymea_client").error("c");
  logging::get_logger("solvane").error("d");
  EXPECT_THAT(written(), ElementsAre("solvane.ems DEBUG - a", "solvane.device_manager INFO - b"));
}

// b is created before a, so an alphabetical list would fail. Other loggers may be registered too,
// hence the search for a part of the text instead of a comparison of the whole.
TEST(DaemonLogFilterList, ListsTheSolvaneLoggersInCreationOrder) {
  logging::get_logger("solvane.test_list_b");
  logging::get_logger("solvane.test_list_a");
  logging::get_logger("notsolvane.test_list");
  const auto text = log_filter_list();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("solvane.test_list_b\nsolvane.test_list_a\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("notsolvane")));
}

// --log-filters takes what passes a logger of the list, and nothing else.
TEST(DaemonLogFilterList, FiltersMustNameALoggerOrAPartBeforeADot) {
  std::istringstream listed(log_filter_list());
  std::vector<std::string> names;
  for (std::string name; std::getline(listed, name);) names.push_back(name);
  // Keeps the loop below from passing just because the list is empty or nearly so.
  ASSERT_GT(names.size(), 10u);
  for (const auto& name : names) EXPECT_TRUE(names_a_logger(name)) << name;
  const struct {
    const char* filter;
    bool taken;
  } cases[] = {
      {"", true},  // every logger
      {"solvane", true},
      {"solvane.controllers", true},
      {"solvane.controllers.release_ledger", true},
      {"solvane.devices.base_device.HeatPump", true},
      {"solvane.emsx", false},
      {"solvane.ems.", false},
      {"solvane.EMS", false},
      {"ems", false},
      {"solvane.devices.base_device.Heat", false},
  };
  // A filter may stop only where a name has a dot or ends: "solvane.controllers" is taken, while
  // "solvane.devices.base_device.Heat" breaks off within "HeatPump" and is refused. Case matters,
  // and so does a trailing dot.
  for (const auto& c : cases) EXPECT_EQ(names_a_logger(c.filter), c.taken) << c.filter;
}

}  // namespace
}  // namespace solvane::daemon
