/*
 * Sets up where the daemon's log records go and which of them pass. prepare_logger adds a console
 * handler and use_syslog later swaps the handlers for a syslog one; both end in finish_handlers,
 * which walks the logger's handlers and so must run after the new one is added. The check of
 * filter names uses the same filter class as the whitelist, run over the known logger names.
 */
#include "solvaned/logger_setup.hpp"

#include <sys/stat.h>

#include "solvane/subsystems.hpp"
#include "solvaned/options.hpp"

namespace solvane::daemon {
namespace {

const char* const kConsoleFormat = "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s";
const char* const kPlainFormat = "%(name)s %(levelname)s %(codemsg)s %(message)s";

// Every handler of the daemon's logger: the safe plain format unless it
// writes in colour, and the log filters.
void finish_handlers(const Options& options) {
  for (const auto& handler : daemon_log().handlers()) {
    // The cast also gives null for a handler without a formatter, which then gets the plain format
    // too.
    if (dynamic_cast<const logging::SafeColoredFormatter*>(handler->formatter()) == nullptr) {
      handler->set_formatter(std::make_unique<logging::SafeFormatter>(kPlainFormat));
    }
    // A whitelist without names would block every record, so none is attached when no filter was
    // asked for.
    if (!options.log_filters.empty()) handler->add_filter(std::make_shared<Whitelist>(options.log_filters));
  }
}

// In the order they were created.
std::vector<std::string> solvane_logger_names() {
  // Comes first so that the library's loggers are in the list even if nothing has logged yet.
  create_loggers();
  std::vector<std::string> names;
  for (auto& name : logging::logger_names()) {
    if (name.rfind("solvane", 0) == 0) names.push_back(std::move(name));
  }
  return names;
}

}  // namespace

logging::Logger& daemon_log() { return logging::get_logger("solvane"); }

Whitelist::Whitelist(const std::vector<std::string>& names) : logging::Filter() {
  whitelist_.reserve(names.size());
  for (const auto& name : names) whitelist_.emplace_back(name);
}

bool Whitelist::filter(const logging::LogRecord& record) const {
  // One matching name is enough; the filters are alternatives, not conditions that add up.
  for (const auto& f : whitelist_) {
    if (f.filter(record)) return true;
  }
  return false;
}

std::string log_filter_list() {
  std::string text;
  for (const auto& name : solvane_logger_names()) {
    if (!text.empty()) text += '\n';
    text += name;
  }
  return text + '\n';
}

bool names_a_logger(std::string_view filter) {
  // The rule of the whitelist itself, so that the check and the filter agree.
  const logging::Filter passes{std::string(filter)};
  logging::LogRecord record;
  for (auto& name : solvane_logger_names()) {
    record.name = std::move(name);
    if (passes.filter(record)) return true;
  }
  return false;
}

void prepare_logger(const Options& options, std::FILE* console) {
  logging::monkey_patch_formatter();
  auto handler = logging::make_console_handler(kConsoleFormat, console);
  handler->set_level(options.loglevel);
  daemon_log().set_level(options.loglevel);
  daemon_log().add_handler(handler);
  finish_handlers(options);
}

bool syslog_available(const char* socket_path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a socket counts as well.
  return ::stat(socket_path, &st) == 0 && S_ISSOCK(st.st_mode);
}

void use_syslog(const Options& options) {
  for (const auto& handler : daemon_log().handlers()) daemon_log().remove_handler(handler);
  auto handler = std::make_shared<logging::SyslogHandler>("solvaned");
  // Only the handler gets a level here; the logger keeps the one prepare_logger gave it.
  handler->set_level(options.loglevel);
  daemon_log().add_handler(handler);
  finish_handlers(options);
}

}  // namespace solvane::daemon
