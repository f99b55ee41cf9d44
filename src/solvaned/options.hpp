#pragma once
// The daemon's options: the command line and the configuration files, merged.
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace solvane::daemon {

struct Options {
  std::optional<std::string> config;  // the file -c named
  std::string host;
  std::optional<int> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> opti_user;
  std::optional<std::string> opti_password;
  bool no_daemon = false;
  bool init_interpreter = false;
  int loglevel = 30;  // logging::WARNING
  bool print_version = false;
  bool list_log_filters = false;
  std::vector<std::string> log_filters;
  bool test_forecast = false;
  // Made absolute against the working directory at start.
  std::string forecast_file = "test_forecast_file.csv";
  // Configuration files only; no value: the built-in default.
  std::optional<std::string> opti_base_url;
  std::optional<std::string> pv_forecast_url;
  std::optional<std::string> pv_forecast_label;
  std::optional<std::string> pv_forecast_name;
  bool help = false;
  // Found while reading the files; logged once logging is set up.
  std::vector<std::string> warnings;
};

// What the parser reads besides the arguments, so tests can set it.
struct OptionSources {
  // Read in this order when they exist; the later one takes precedence.
  std::vector<std::string> default_files;
  // SOLVANE_LOGLEVEL.
  std::optional<std::string> env_loglevel;
};

// The daemon's own sources: /etc/solvane/solvane.conf, ~/.solvane.conf and
// the environment.
OptionSources system_option_sources();

// A wrong option, file line or value; what() names it.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Precedence: the command line, then the -c file, then the default files in
// reverse order. -d and -v set the same level: within one source the later
// one wins. --help, --version and --list-log-filters on the command line read
// no file. Throws UsageError.
Options parse_options(int argc, const char* const* argv, const OptionSources& sources);

// Who the daemon runs as.
struct DaemonIdentity {
  uid_t uid;
  gid_t gid;
  std::string group;  // the name of gid
  static DaemonIdentity current();
};

// The warning for a config file holding a password that others than its owner
// and the daemon's group can read, or none.
std::optional<std::string> password_file_warning(const std::string& path, const struct stat& st,
                                                 const DaemonIdentity& daemon);

// Overwrites the passwords given on the command line in argv, so that they do
// not show in the process list.
void wipe_passwords(int argc, char** argv);

// "usage: ..." and the option list, for --help and usage errors.
std::string usage_text(bool with_options);

}  // namespace solvane::daemon
