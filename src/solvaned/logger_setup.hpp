#pragma once
// The daemon's log output: the console handler in the foreground, syslog once
// detached, each with the level and logger filters of the options.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::daemon {

struct Options;

// The daemon's logger, root of the "solvane" tree.
logging::Logger& daemon_log();

// Passes the records of the listed loggers and of those below them; built
// with no names it passes nothing.
class Whitelist : public logging::Filter {
 public:
  explicit Whitelist(const std::vector<std::string>& names);
  bool filter(const logging::LogRecord& record) const override;
  const std::vector<logging::Filter>& whitelist() const { return whitelist_; }

 private:
  std::vector<logging::Filter> whitelist_;
};

// Every logger name of the library and those created so far that begin
// with "solvane", one per line.
std::string log_filter_list();

// Whether a --log-filters name passes any logger of that list: one of the
// names, a part of one before a dot ("solvane.controllers"), or empty (every
// logger). Any other name would silence the daemon.
bool names_a_logger(std::string_view filter);

// Installs the console handler on the daemon's logger (coloured on a
// terminal) with the options' level and log filters.
void prepare_logger(const Options& options, std::FILE* console = stderr);

// Replaces the daemon's handlers by one that writes to syslog, with the same
// level and filters: for a detached daemon.
void use_syslog(const Options& options);

// Where syslog(3) writes; without this socket every line is lost.
inline constexpr const char* kSyslogSocket = "/dev/log";
bool syslog_available(const char* socket_path = kSyslogSocket);

}  // namespace solvane::daemon
