// The daemon's options: sources and their precedence, errors naming what is
// wrong, the log level of -d/-v, secrets.
#include "solvaned/options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/logging_helpers.hpp"
#include "support/temp_dir.hpp"

namespace solvane::daemon {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The /etc file, the home file and a -c file in a temporary directory.
struct ConfigFiles {
  testing::TempDir dir;
  std::string etc = dir.file("etc.conf");
  std::string home = dir.file("home.conf");
  std::string extra = dir.file("extra.conf");

  void write(const std::string& path, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  OptionSources sources(std::optional<std::string> env_level = std::nullopt) const {
    return {{etc, home}, std::move(env_level)};
  }
};

Options parse_args(std::vector<std::string> args, const OptionSources& sources) {
  args.insert(args.begin(), "solvaned");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data(), sources);
}

std::string usage_error(std::vector<std::string> args, const OptionSources& sources) {
  try {
    parse_args(std::move(args), sources);
  } catch (const UsageError& e) {
    return e.what();
  }
  return "(no usage error)";
}

TEST(DaemonOptions, CommandLineThenExtraFileThenHomeThenEtc) {
  ConfigFiles files;
  files.write(files.etc, "host = etc-host\nport = 1001\nuser = etc-user\npassword = etc-pw\nopti-user = etc-opti\n");
  files.write(files.home, "host = home-host\nport = 1002\nuser = home-user\n");
  files.write(files.extra, "host = extra-host\nport = 1003\n");

  auto o = parse_args({"-c", files.extra, "-H", "cli-host"}, files.sources());
  EXPECT_EQ(o.host, "cli-host");
  EXPECT_EQ(o.port, 1003);
  EXPECT_EQ(o.user, "home-user");
  EXPECT_EQ(o.opti_user, "etc-opti");
  EXPECT_EQ(o.config, files.extra);

  o = parse_args({}, files.sources());
  EXPECT_EQ(o.host, "home-host");
  EXPECT_EQ(o.port, 1002);

  // Default files are optional; defaults fill the rest.
  o = parse_args({"--host", "h"}, OptionSources{{files.dir.file("none-1"), files.dir.file("none-2")}, {}});
  EXPECT_EQ(o.host, "h");
  EXPECT_EQ(o.port, std::nullopt);
  EXPECT_EQ(o.user, std::nullopt);
  EXPECT_EQ(o.forecast_file, "test_forecast_file.csv");
  EXPECT_FALSE(o.no_daemon);
  EXPECT_EQ(o.loglevel, logging::WARNING);
}

TEST(DaemonOptions, FlagsAndListsFromEitherSource) {
  ConfigFiles files;
  files.write(files.etc, "host = h\nno-daemon = true\ntest-forecast = yes\nforecast-file = etc.csv\n"
                        "log-filters = solvane.ems\nlog-filters = solvane.device_manager\n");
  files.write(files.home, "no-daemon = false\n");
  auto o = parse_args({"-i"}, files.sources());
  EXPECT_FALSE(o.no_daemon) << "the home file's explicit false outranks /etc";
  EXPECT_TRUE(o.test_forecast);
  EXPECT_EQ(o.forecast_file, "etc.csv");
  EXPECT_TRUE(o.init_interpreter);
  EXPECT_EQ(o.log_filters, (std::vector<std::string>{"solvane.ems", "solvane.device_manager"}));

  o = parse_args({"-n", "--log-filters", "solvane.ems", "solvane.device_manager", "--forecast-file", "f.csv"},
                 files.sources());
  EXPECT_TRUE(o.no_daemon);
  EXPECT_EQ(o.log_filters, (std::vector<std::string>{"solvane.ems", "solvane.device_manager"}));
  EXPECT_EQ(o.forecast_file, "f.csv");
}

TEST(DaemonOptions, ErrorsNameTheOptionOrFile) {
  ConfigFiles files;
  files.write(files.extra, "host = h\nthis line has no equals sign\n");
  files.write(files.home, "hots = typo\n");
  const auto no_home = OptionSources{{files.etc}, {}};
  // Files that are no config file: each is refused before anything is read.
  const std::string directory = files.dir.file("conf.d"), fifo = files.dir.file("conf.fifo"),
                    big = files.dir.file("big.conf");
  ::mkdir(directory.c_str(), 0700);
  ::mkfifo(fifo.c_str(), 0600);
  files.write(big, "host = h\n# " + std::string(1 << 20, 'x') + "\n");
  const std::string latin1_host = files.dir.file("latin1.conf"), http_host = files.dir.file("http.conf");
  files.write(latin1_host, "host = ws://k\xfc" "che.local\n");
  files.write(http_host, "host = http://nymea.local\n");
  const auto etc_is = [](const std::string& path) { return OptionSources{{path}, {}}; };
  const struct {
    std::vector<std::string> args;
    OptionSources sources;
    std::vector<std::string> named;
  } cases[] = {
      {{"-H", "h", "--hots", "x"}, no_home, {"hots"}},
      {{"-H", "h", "--pass", "x"}, no_home, {"pass"}},  // no guessing of abbreviations
      {{"-H", "h", "-c", files.extra}, no_home, {files.extra, "this line has no equals sign"}},
      {{"-H", "h", "-c", files.dir.file("missing.conf")}, no_home, {files.dir.file("missing.conf")}},
      {{"-H", "h"}, files.sources(), {files.home, "hots"}},
      {{"-H", "h", "-P", "abc"}, no_home, {"port", "abc"}},
      {{"-H", "h", "-P", "70000"}, no_home, {"70000"}},
      {{"-P", "1"}, no_home, {"--host"}},
      {{"--version", "--hots", "x"}, no_home, {"hots"}},  // parsing comes first
      {{"-H", "h", "-c", directory}, no_home, {directory, "not a regular file"}},
      {{"-H", "h", "-c", fifo}, no_home, {fifo, "not a regular file"}},
      {{"-H", "h", "-c", "/dev/zero"}, no_home, {"/dev/zero", "not a regular file"}},
      {{"-H", "h", "-c", big}, no_home, {big, "larger than 1 MiB"}},
      {{"-H", "h"}, etc_is(directory), {directory, "not a regular file"}},
      {{"-H", "h"}, etc_is(fifo), {fifo, "not a regular file"}},
      {{"-H", ""}, no_home, {"'--host'", "Invalid nymea host \"\""}},
      {{"-H", "http://nymea.local"}, no_home, {"'--host'", "http://nymea.local", "ws:// or wss://"}},
      {{"-H", "ws://nymea.local:0"}, no_home, {"'--host'", "port"}},
      {{"-H", "h", "-u", "user"}, no_home, {"'--user'", "'--password'"}},
      {{"-H", "h", "-p", "secret"}, no_home, {"'--password'", "'--user'"}},
      {{"-H", "h", "--log-filters"}, no_home, {"log-filters"}},
      {{"-H", "h", "--log-filters", "solvane.ems", "solvane.emsx"}, no_home,
       {"'--log-filters'", "'solvane.emsx'", "--list-log-filters"}},
      {{"-H", "h", "--test-forecast"}, no_home, {"'--test-forecast'", "'--forecast-file'"}},
      {{"-c", latin1_host}, no_home, {"'--host'", latin1_host, "not valid UTF-8", "0xFC"}},
      {{"-c", http_host}, no_home, {"'--host'", http_host, "ws:// or wss://"}},
      {{"-H", "h", "extra-argument"}, no_home, {"extra-argument"}},
  };
  for (const auto& c : cases) {
    const auto message = usage_error(c.args, c.sources);
    for (const auto& name : c.named) EXPECT_THAT(message, HasSubstr(name)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(message, Not(HasSubstr("secret")));
  }
}

TEST(DaemonOptions, VersionHelpAndTheLoggerListNeedNoHost) {
  for (const char* flag : {"--version", "--help", "--list-log-filters"}) {
    const auto o = parse_args({flag}, OptionSources{});
    EXPECT_TRUE(o.print_version || o.help || o.list_log_filters) << flag;
  }
  // Bare names and both schemes stay accepted.
  for (const char* host : {"nymea.local", "ws://127.0.0.1", "wss://nymea.local:4444", "[::1]"}) {
    EXPECT_EQ(parse_args({"-H", host}, OptionSources{}).host, host);
  }
}

TEST(DaemonOptions, ConfigFilesCannotChainFurtherFiles) {
  ConfigFiles files;
  files.write(files.extra, "host = h\nconfig = /etc/passwd\n");
  EXPECT_THAT(usage_error({"-c", files.extra}, OptionSources{}), HasSubstr(files.extra));
}

TEST(DaemonOptions, LogLevelFromTheLaterOfDebugAndVerboseElseTheEnvironment) {
  ConfigFiles files;
  files.write(files.home, "debug = true\n");
  const auto plain = OptionSources{{}, {}};
  const struct {
    std::vector<std::string> args;
    OptionSources sources;
    int level;
  } cases[] = {
      {{}, plain, logging::WARNING},
      {{}, OptionSources{{}, "DEBUG"}, logging::DEBUG},
      {{}, OptionSources{{}, "info"}, logging::INFO},
      {{"-d", "-v"}, plain, logging::INFO},
      {{"-v", "-d"}, plain, logging::DEBUG},
      {{"--verbose", "--debug", "--verbose"}, plain, logging::INFO},
      {{"-v"}, OptionSources{{}, "DEBUG"}, logging::INFO},
      {{}, files.sources(), logging::DEBUG},
      {{"-v"}, files.sources(), logging::INFO},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"-H", "h"});
    EXPECT_EQ(parse_args(args, c.sources).loglevel, c.level) << ::testing::PrintToString(c.args);
  }
  EXPECT_THAT(usage_error({"-H", "h"}, OptionSources{{}, "LOUD"}), HasSubstr("LOUD"));
  // --version needs no level, so a wrong one does not stop it.
  EXPECT_TRUE(parse_args({"-H", "h", "--version"}, OptionSources{{}, "LOUD"}).print_version);
}

TEST(DaemonOptions, PasswordInAFileOthersCanReadDrawsAWarning) {
  ConfigFiles files;
  files.write(files.etc, "host = h\npassword = etc-secret\n", 0644);
  // The daemon's own group may read it, as a service's root:solvane 640 file.
  files.write(files.home, "opti-password = home-secret\n", 0640);
  files.write(files.extra, "user = u\n", 0644);
  auto o = parse_args({"-c", files.extra}, files.sources());
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_THAT(o.warnings[0], HasSubstr(files.etc));
  EXPECT_THAT(o.warnings[0], HasSubstr("every user"));
  EXPECT_THAT(o.warnings[0], Not(HasSubstr("etc-secret")));
  EXPECT_EQ(o.password, "etc-secret");
  EXPECT_EQ(o.opti_password, "home-secret");

  // Another group may not; only root can hand a file to a group it is not in.
  if (::geteuid() == 0 && ::chown(files.home.c_str(), static_cast<uid_t>(-1), ::getegid() + 4242) == 0) {
    o = parse_args({"-c", files.extra}, files.sources());
    EXPECT_EQ(o.warnings.size(), 2u);
    EXPECT_THAT(o.warnings, ::testing::Contains(::testing::AllOf(HasSubstr(files.home), HasSubstr("the group"))));
  }
}

TEST(DaemonOptions, PasswordsAreWipedFromTheArguments) {
  std::vector<std::string> args = {"solvaned", "-H",    "h",           "-p", "s1", "-ps2", "--opti-password=s3",
                                   "-u",       "s1user", "--password", "s4", "-n"};
  std::vector<std::vector<char>> storage;
  storage.reserve(args.size());
  std::vector<char*> argv;
  for (const auto& a : args) {
    storage.emplace_back(a.begin(), a.end());
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  wipe_passwords(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> after;
  for (auto* a : argv) after.emplace_back(a);
  EXPECT_EQ(after, (std::vector<std::string>{"solvaned", "-H", "h", "-p", "**", "-p**", "--opti-password=**", "-u",
                                             "s1user", "--password", "**", "-n"}));
}

}  // namespace
}  // namespace solvane::daemon
