#include "solvaned/daemon.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "solvane/ems.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvaned/detach.hpp"
#include "solvaned/inspection_shell.hpp"
#include "solvaned/interrupt.hpp"
#include "solvaned/logger_setup.hpp"
#include "solvaned/options.hpp"
#include "solvaned/runner.hpp"
#include "solvaned/version.hpp"

namespace solvane::daemon {
namespace {

// How long a stop may wait for nymea: past it, open nymea connections are
// ended so that a silent server cannot hold the clean-up.
constexpr double kStopGraceSeconds = 3.0;

NymeaClientFactory nymea_client_factory(const std::shared_ptr<NymeaAborter>& aborter) {
  return [aborter](const NymeaConnectionSettings& settings) -> std::unique_ptr<NymeaClient> {
    WsNymeaClientOptions options;
    options.port = static_cast<std::uint16_t>(settings.port);
    if (settings.user && settings.password) {
      options.user = settings.user;
      options.password = settings.password;
    }
    options.aborter = aborter;
    return std::make_unique<WsNymeaClient>(settings.host, options);
  };
}

}  // namespace

int daemon_main(int argc, char** argv) {
  // Before anything else: a stop that comes while the options are read waits
  // for the stop thread, and the daemon ends as a stop ends it.
  block_stop_signals();
  // A log reader that goes away (solvaned -n | head) must not end the daemon
  // with its devices forced: a failed console write is only a lost line.
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  try {
    options = parse_options(argc, argv, system_option_sources());
    if (options.init_interpreter && !(::isatty(STDIN_FILENO) && ::isatty(STDOUT_FILENO))) {
      throw UsageError("the option '--init-interpreter' needs a terminal as standard input and output");
    }
  } catch (const UsageError& e) {
    fmt::print(stderr, "solvaned: error: {}\n{}", e.what(), usage_text(false));
    return 2;
  }
  wipe_passwords(argc, argv);
  if (options.help) {
    std::fputs(usage_text(true).c_str(), stdout);
    return 0;
  }
  if (options.print_version) {
    print_version();
    return 0;
  }
  if (options.list_log_filters) {
    std::fputs(log_filter_list().c_str(), stdout);
    return 0;
  }

  prepare_logger(options);
  auto& log = daemon_log();
  for (const auto& warning : options.warnings) log.warning("{}", warning);
  if (!options.no_daemon) {
    if (!syslog_available()) {
      log.warning("No syslog socket at {}: once detached, the log goes nowhere. Run with -n to keep it on the "
                  "console.",
                  kSyslogSocket);
    }
    detach();
    use_syslog(options);
  }

  // Threads only from here on: they would not survive detaching.
  DaemonClock clock;
  auto aborter = std::make_shared<NymeaAborter>();
  StopSignals stop_signals(
      clock, [aborter] { aborter->abort(fmt::format("The stop ran past its {} s grace", kStopGraceSeconds)); },
      kStopGraceSeconds);
  InspectionShell shell(STDIN_FILENO, stdout);
  RunnerContext context{nymea_client_factory(aborter), clock, default_subsystems(), [&clock] { clock.clear_interrupt(); },
                        nullptr};
  if (options.init_interpreter) context.interpreter_hook = [&shell](EMS& ems) { shell.poll(ems); };
  try {
    runner(options, context);
  } catch (const UserInterrupt&) {
    log.info("Interrupted by user. Exiting gracefully...");
    return 0;
  } catch (const SystemExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    log.error("{}", logging::with_traceback("solvaned stops: this error needs the configuration or nymea fixed.", e));
    return 1;
  }
}

}  // namespace solvane::daemon
