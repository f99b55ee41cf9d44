// The daemon's options: sources and their precedence, errors naming what is
// wrong, the log level of -d/-v, secrets.
#include "solvaned/options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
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
  // Declared first: members are initialised in declaration order, and the three paths below are
  // built from it.
  testing::TempDir dir;
  std::string etc = dir.file("etc.conf");
  std::string home = dir.file("home.conf");
  std::string extra = dir.file("extra.conf");

  // Replaces what the path held. The stream is a temporary that closes at the end of its
  // statement, so the text is on disk before the mode changes. The chmod makes the mode exact
  // whatever the umask; the default 0600 keeps password files free of the warning about other
  // readers.
  void write(const std::string& path, const std::string& text, mode_t mode = 0600) const {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }
  // Lists the default files from weakest to strongest: where both set an option, home wins over
  // etc. The extra file is left out on purpose, as it only takes part when a test passes it with
  // -c.
  OptionSources sources(std::optional<std::string> env_level = std::nullopt) const {
    return {{etc, home}, std::move(env_level)};
  }
};

// The process's working directory moved to `path` while it lives.
class WorkingDirectory {
 public:
  // The old directory is saved in the initialiser list, before the body moves the process; the
  // other way round the destructor would restore the wrong one.
  explicit WorkingDirectory(const std::string& path) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  // One guard per move: a copy would restore the directory a second time, at a moment nobody
  // expects.
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;
  ~WorkingDirectory() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Takes the arguments without the program name and puts it in front, as parse_options expects a
// real argv. The pointers borrow from the local strings, so they hold only until this function
// returns.
Options parse_args(std::vector<std::string> args, const OptionSources& sources) {
  args.insert(args.begin(), "solvaned");
  // Filled only after the insert above, which shifts or reallocates the strings and would leave
  // earlier c_str() pointers stale.
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  return parse_options(static_cast<int>(argv.size()), argv.data(), sources);
}

// Gives the text of the UsageError, for tests that look for names in it. An exception of another
// type passes through and fails the test.
std::string usage_error(std::vector<std::string> args, const OptionSources& sources) {
  try {
    parse_args(std::move(args), sources);
  } catch (const UsageError& e) {
    return e.what();
  }
  // Contains none of the texts the tests search for, so arguments accepted by mistake show up as a
  // failed match.
  return "(no usage error)";
}

// Each option is set in a different number of sources, so its value tells which layer won: host in
// all four, port in the three files, user in two, opti-user in etc alone. With -H given, port
// still comes from the extra file, as 1003.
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

  // The extra file still exists but is not named now, so host and port fall to the home file.
  o = parse_args({}, files.sources());
  EXPECT_EQ(o.host, "home-host");
  EXPECT_EQ(o.port, 1002);

  // Default files are optional; defaults fill the rest.
  o = parse_args({"--host", "h"}, OptionSources{{files.dir.file("none-1"), files.dir.file("none-2")}, {}});
  EXPECT_EQ(o.host, "h");
  // Unset stays distinguishable from any port number; no default is filled in here.
  EXPECT_EQ(o.port, std::nullopt);
  EXPECT_EQ(o.user, std::nullopt);
  // Computed at run time because the default is made absolute against the directory the test
  // happens to start in. The file need not exist, as the test forecast is off.
  EXPECT_EQ(o.forecast_file, (std::filesystem::current_path() / "test_forecast_file.csv").string());
  EXPECT_FALSE(o.no_daemon);
  EXPECT_EQ(o.loglevel, logging::WARNING);
}

TEST(DaemonOptions, FlagsAndListsFromEitherSource) {
  ConfigFiles files;
  // A repeated key adds to the list instead of replacing it, so the two log-filters lines give two
  // entries. "yes" counts as true just like "true".
  files.write(files.etc, "host = h\nno-daemon = true\ntest-forecast = yes\nforecast-file = etc.csv\n"
                        "log-filters = solvane.ems\nlog-filters = solvane.device_manager\n");
  files.write(files.home, "no-daemon = false\n");
  // The forecast file to read (relative ones resolved against the working
  // directory).
  files.write(files.dir.file("etc.csv"), "");
  // Needed by the second parse: test-forecast = yes in etc still applies there, so the file named
  // on the command line must exist too.
  files.write(files.dir.file("f.csv"), "");
  // Declared after the files, so it is destroyed first and the process leaves the temporary
  // directory before that goes.
  const WorkingDirectory in_dir(files.dir.path().string());
  auto o = parse_args({}, files.sources());
  EXPECT_FALSE(o.no_daemon) << "the home file's explicit false outranks /etc";
  EXPECT_TRUE(o.test_forecast);
  EXPECT_EQ(o.forecast_file, files.dir.file("etc.csv"));
  EXPECT_FALSE(o.init_interpreter);
  EXPECT_EQ(o.log_filters, (std::vector<std::string>{"solvane.ems", "solvane.device_manager"}));

  // --log-filters takes values up to the next option. The result has two entries, not four: a list
  // on the command line replaces the one from the files. -i comes with -n because it is refused
  // without it.
  o = parse_args({"-n", "-i", "--log-filters", "solvane.ems", "solvane.device_manager", "--forecast-file", "f.csv"},
                 files.sources());
  EXPECT_TRUE(o.no_daemon);
  EXPECT_TRUE(o.init_interpreter);
  EXPECT_EQ(o.log_filters, (std::vector<std::string>{"solvane.ems", "solvane.device_manager"}));
  EXPECT_EQ(o.forecast_file, files.dir.file("f.csv"));
}

// Each row gives arguments, sources and the texts that must all appear in the message. Apart from
// the rows about a missing or bad host, a valid host is supplied, so that the fault under test is
// the one reported.
TEST(DaemonOptions, ErrorsNameTheOptionOrFile) {
  ConfigFiles files;
  files.write(files.extra, "host = h\nthis line has no equals sign\n");
  files.write(files.home, "hots = typo\n");
  // Lists only the etc file, which this test never writes, hence "(not there)" below. It also
  // keeps the home file's typo out of the rows that are about something else.
  const auto no_home = OptionSources{{files.etc}, {}};
  // Files that are no config file: each is refused before anything is read.
  const std::string directory = files.dir.file("conf.d"), fifo = files.dir.file("conf.fifo"),
                    big = files.dir.file("big.conf");
  ::mkdir(directory.c_str(), 0700);
  ::mkfifo(fifo.c_str(), 0600);
  // 11 bytes, then 1048576 of 'x', then a newline: 1048588 bytes, 12 over 1 MiB. The content is a
  // valid host and a comment, so only the size can be refused.
  files.write(big, "host = h\n# " + std::string(1 << 20, 'x') + "\n");
  const std::string latin1_host = files.dir.file("latin1.conf"), http_host = files.dir.file("http.conf");
  // The literal is split because a hex escape swallows every hex digit after it, and the 'c' of
  // "che" is one. The lone byte 0xFC is a u-umlaut in Latin-1 but malformed in UTF-8.
  files.write(latin1_host, "host = ws://k\xfc" "che.local\n");
  files.write(http_host, "host = http://nymea.local\n");
  // Makes the path the only default file, to show that default files get the same checks as one
  // given with -c.
  const auto etc_is = [](const std::string& path) { return OptionSources{{path}, {}}; };
  const std::string no_host = files.dir.file("no-host.conf"), home_no_host = files.dir.file("home-no-host.conf"),
                    shell = files.dir.file("shell.conf");
  files.write(no_host, "port = 4444\n");
  // User and password come as a pair, since one without the other is an error of its own and would
  // hide the missing host.
  files.write(home_no_host, "user = u\npassword = p\n");
  files.write(shell, "host = h\ninit-interpreter = true\n");
  // Only the test forecast reads its file; the default is in the working
  // directory.
  const WorkingDirectory in_dir(files.dir.path().string());
  // Never created, so --test-forecast without a file fails on this path.
  const std::string default_forecast = files.dir.file("test_forecast_file.csv");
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
      {{"-P", "1"}, no_home, {"the option '--host' is required but missing", files.etc + " (not there)"}},
      {{"-c", no_host}, OptionSources{{files.etc, home_no_host}, {}},
       {"'--host'", files.etc + " (not there), " + home_no_host + " (no host in it), " + no_host + " (no host in it)"}},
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
      {{"-H", "h", "--test-forecast"}, no_home, {default_forecast, "the default of '--forecast-file'", "No such file"}},
      {{"-H", "h", "--test-forecast", "--forecast-file", "none.csv"}, no_home,
       {files.dir.file("none.csv"), "'--forecast-file'", "No such file"}},
      {{"-H", "h", "--test-forecast", "--forecast-file", fifo}, no_home, {fifo, "not a regular file"}},
      {{"-H", "h", "-i"}, no_home, {"'--init-interpreter'", "'--no-daemon'"}},
      {{"-c", shell}, no_home, {"'--init-interpreter' in " + shell, "'--no-daemon'"}},
      {{"-c", latin1_host}, no_home, {"'--host'", latin1_host, "not valid UTF-8", "0xFC"}},
      {{"-c", http_host}, no_home, {"'--host'", http_host, "ws:// or wss://"}},
      {{"-H", "h", "extra-argument"}, no_home, {"extra-argument"}},
  };
  for (const auto& c : cases) {
    const auto message = usage_error(c.args, c.sources);
    for (const auto& name : c.named) EXPECT_THAT(message, HasSubstr(name)) << ::testing::PrintToString(c.args);
    // Checked on every row, though it bites on the one that passes "secret" with -p: the message
    // may name the option but not quote its value.
    EXPECT_THAT(message, Not(HasSubstr("secret")));
  }
}

TEST(DaemonOptions, VersionHelpAndTheLoggerListNeedNoHostAndReadNoFile) {
  ConfigFiles files;
  // Both files are broken on purpose: reading either would raise a UsageError and fail the test.
  files.write(files.home, "hots = typo\n");
  files.write(files.extra, "this line has no equals sign\n");
  for (const char* flag : {"--version", "--help", "--list-log-filters"}) {
    auto o = parse_args({flag}, OptionSources{});
    EXPECT_TRUE(o.print_version || o.help || o.list_log_filters) << flag;
    // A typo in a file must not hide the help that would show it.
    o = parse_args({flag, "-c", files.extra}, files.sources());
    EXPECT_TRUE(o.print_version || o.help || o.list_log_filters) << flag;
  }
  // Bare names and both schemes stay accepted.
  for (const char* host : {"nymea.local", "ws://127.0.0.1", "wss://nymea.local:4444", "[::1]"}) {
    // The host is kept exactly as typed: no scheme or port is added and the IPv6 brackets stay.
    EXPECT_EQ(parse_args({"-H", host}, OptionSources{}).host, host);
  }
}

TEST(DaemonOptions, ConfigFilesCannotChainFurtherFiles) {
  ConfigFiles files;
  // The host is there so that a missing one cannot cause the error, whose message would name this
  // file as well.
  files.write(files.extra, "host = h\nconfig = /etc/passwd\n");
  EXPECT_THAT(usage_error({"-c", files.extra}, OptionSources{}), HasSubstr(files.extra));
}

// The rows show the order: command line, then files, then environment, then WARNING. Among -d and
// -v the last one given wins, so "-v -d" is DEBUG and "-d -v" is INFO.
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
    // Every parse needs a host. It goes in front, which leaves the order of -d and -v as the row
    // has it, and into a copy, so the failure text prints the row's own arguments.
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
  // Readable by everyone but without a password, so it must not add a second warning.
  files.write(files.extra, "user = u\n", 0644);
  auto o = parse_args({"-c", files.extra}, files.sources());
  ASSERT_EQ(o.warnings.size(), 1u);
  EXPECT_THAT(o.warnings[0], HasSubstr(files.etc));
  EXPECT_THAT(o.warnings[0], HasSubstr("every user"));
  EXPECT_THAT(o.warnings[0], Not(HasSubstr("etc-secret")));
  // The warning does not hold the password back: the value is still used.
  EXPECT_EQ(o.password, "etc-secret");
  EXPECT_EQ(o.opti_password, "home-secret");

  // Another group may not; only root can hand a file to a group it is not in.
  if (::geteuid() == 0 && ::chown(files.home.c_str(), static_cast<uid_t>(-1), ::getegid() + 4242) == 0) {
    // Only the group changed: the uid of -1 leaves the owner as it was, and the mode is still
    // 0640. The etc file's warning comes again, which makes two.
    o = parse_args({"-c", files.extra}, files.sources());
    EXPECT_EQ(o.warnings.size(), 2u);
    EXPECT_THAT(o.warnings, ::testing::Contains(::testing::AllOf(HasSubstr(files.home), HasSubstr("the group"))));
  }
}

// Mode 600 is advised only where the daemon stays able to read the file.
TEST(DaemonOptions, PasswordFileAdviceKeepsTheDaemonReading) {
  // The name is what the advice puts after chgrp.
  const DaemonIdentity service{999, 999, "solvane"}, root{0, 0, "root"};
  const struct {
    mode_t mode;
    uid_t owner;
    gid_t group;
    DaemonIdentity daemon;
    std::vector<std::string> said;  // empty: no warning
    // Mode 600 leaves the file to its owner and root. For a root-owned file read by uid 999 it
    // would lock the daemon out, so the advice is the group and 640; it is offered where the
    // daemon owns the file or runs as root.
    bool advises_600;
  } cases[] = {
      {0640, 0, 999, service, {}, false},          // as the README installs it
      {0600, 999, 999, service, {}, false},
      {0644, 0, 999, service, {"every user", "chgrp solvane, chmod 640", "not its owner"}, false},
      {0604, 0, 999, service, {"every user"}, false},
      {0640, 0, 4242, service, {"the group 4242", "chgrp solvane, chmod 640"}, false},
      {0644, 999, 999, service, {"every user", "chgrp solvane, chmod 640"}, true},  // its own file
      {0644, 1000, 1000, root, {"every user"}, true},                            // root reads any
  };
  for (const auto& c : cases) {
    // Filled by hand, so the rows can use foreign owners and groups without creating such files,
    // which would take root.
    struct stat st {};
    st.st_mode = S_IFREG | c.mode;
    st.st_uid = c.owner;
    st.st_gid = c.group;
    const auto warning = password_file_warning("/etc/solvane/solvane.conf", st, c.daemon);
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << std::dec << " " << c.owner << ":" << c.group
                                      << " read by uid " << c.daemon.uid);
    if (c.said.empty()) {
      EXPECT_EQ(warning, std::nullopt);
      continue;
    }
    // An ASSERT, as the lines below dereference the warning; it ends the whole test, not just this
    // row.
    ASSERT_TRUE(warning.has_value());
    EXPECT_THAT(*warning, HasSubstr("/etc/solvane/solvane.conf"));
    for (const auto& text : c.said) EXPECT_THAT(*warning, HasSubstr(text));
    // Checks both ways: the advice must be there when expected and absent when not.
    EXPECT_EQ(warning->find("chmod 600") != std::string::npos, c.advises_600) << *warning;
  }
}

TEST(DaemonOptions, PasswordsAreWipedFromTheArguments) {
  // Covers each spelling: value as the next argument, joined to -p, and after '='. The user
  // "s1user" begins with the password "s1", so wiping by searching for the text would damage it.
  std::vector<std::string> args = {"solvaned", "-H",    "h",           "-p", "s1", "-ps2", "--opti-password=s3",
                                   "-u",       "s1user", "--password", "s4", "-n"};
  // Writable buffers, like a real argv, because the passwords are overwritten in place.
  std::vector<std::vector<char>> storage;
  storage.reserve(args.size());
  std::vector<char*> argv;
  for (const auto& a : args) {
    storage.emplace_back(a.begin(), a.end());
    // Comes before data() is taken: push_back may reallocate and would leave the pointer dangling.
    storage.back().push_back('\0');
    argv.push_back(storage.back().data());
  }
  wipe_passwords(static_cast<int>(argv.size()), argv.data());
  std::vector<std::string> after;
  for (auto* a : argv) after.emplace_back(a);
  // Only the secret's characters become stars: "-ps2" keeps its "-p" and "--opti-password=s3" all
  // up to the '='. The number and order of arguments stay the same.
  EXPECT_EQ(after, (std::vector<std::string>{"solvaned", "-H", "h", "-p", "**", "-p**", "--opti-password=**", "-u",
                                             "s1user", "--password", "**", "-n"}));
}

}  // namespace
}  // namespace solvane::daemon
