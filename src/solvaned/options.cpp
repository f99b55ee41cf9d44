#include "solvaned/options.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <boost/program_options.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvaned/detach.hpp"
#include "solvaned/logger_setup.hpp"

namespace solvane::daemon {
namespace {

namespace po = boost::program_options;

const char* const kPasswordKeys[] = {"password", "opti-password"};
constexpr off_t kMaxConfigFileSize = 1 << 20;

po::options_description declared_options() {
  po::options_description desc("options");
  // clang-format off
  desc.add_options()
    ("config,c", po::value<std::string>()->value_name("FILE"), "config file path")
    ("host,H", po::value<std::string>()->value_name("HOST"), "Nymea host address")
    ("port,P", po::value<int>()->value_name("PORT"), "Nymea websocket port")
    ("user,u", po::value<std::string>()->value_name("USER"), "Nymea user")
    ("password,p", po::value<std::string>()->value_name("PASSWORD"), "Nymea password")
    ("opti-user", po::value<std::string>()->value_name("USER"), "Optimizer user")
    ("opti-password", po::value<std::string>()->value_name("PASSWORD"), "Optimizer password")
    ("no-daemon,n", po::bool_switch(), "Start as a non-daemon process.")
    ("init-interpreter,i", po::bool_switch(),
     "Open a read-only inspection shell on the terminal after initialization (with -n only).")
    ("debug,d", po::bool_switch(), "Show debug logs.")
    ("verbose,v", po::bool_switch(), "Show info logs.")
    ("version", po::bool_switch(), "Print version")
    ("list-log-filters", po::bool_switch(), "List the logger names --log-filters takes")
    ("log-filters", po::value<std::vector<std::string>>()->multitoken()->composing()->value_name("NAME..."),
     "Show only the records of these loggers and those below them")
    ("test-forecast", po::bool_switch(), "Use fake PV forecast from file")
    ("forecast-file", po::value<std::string>()->value_name("FILE")->default_value("test_forecast_file.csv"),
     "Path to fake forecast file")
    ("help,h", po::bool_switch(), "Show this help");
  // clang-format on
  return desc;
}

// Keys of the configuration files only: the services the optimizer client
// talks to.
po::options_description declared_file_options() {
  po::options_description desc = declared_options();
  // clang-format off
  desc.add_options()
    ("opti-base-url", po::value<std::string>(), "base URL of the cloud optimizer service, ending with /")
    ("pv-forecast-url", po::value<std::string>(), "base address of the public PV forecast service")
    ("pv-forecast-label", po::value<std::string>(), "source label of its forecasts")
    ("pv-forecast-name", po::value<std::string>(), "its name in log messages");
  // clang-format on
  return desc;
}

// Abbreviated long options are not taken: they would make a typo mean
// another option.
constexpr int kStyle = po::command_line_style::default_style & ~po::command_line_style::allow_guessing;

// One source of options, parsed but not yet merged.
struct Source {
  std::string name;  // "the command line" or the file's path
  po::parsed_options parsed;
};

po::variables_map values_of(const Source& source) {
  // As with most tools, an option given twice takes its later value; the
  // names of log-filters add up.
  po::parsed_options latest(source.parsed.description);
  for (auto it = source.parsed.options.rbegin(); it != source.parsed.options.rend(); ++it) {
    const auto seen = std::find_if(latest.options.begin(), latest.options.end(),
                                   [&](const po::option& o) { return o.string_key == it->string_key; });
    if (seen == latest.options.end() || it->string_key == "log-filters") latest.options.insert(latest.options.begin(), *it);
  }
  po::variables_map vm;
  try {
    po::store(latest, vm);
  } catch (const po::error& e) {
    throw UsageError(source.name + ": " + e.what());
  }
  return vm;
}

// Whether the source sets the key itself (not by a default).
bool sets(const po::variables_map& vm, const char* key) {
  auto it = vm.find(key);
  return it != vm.end() && !it->second.defaulted();
}

// Opens a regular file for reading, or says why not: a device, a FIFO or a
// directory given by mistake must neither block start-up nor be read without
// end.
std::optional<std::string> open_regular_file(const std::string& path, OwnedFd& file, struct stat& st) {
  file.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::strerror(errno);
  if (::fstat(file.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  return std::nullopt;
}

// A config file is a small regular file.
std::string read_config_text(const std::string& path) {
  const auto refuse = [&](const std::string& why) {
    return UsageError(fmt::format("cannot read the config file {}: {}", path, why));
  };
  OwnedFd file;
  struct stat st {};
  if (auto why = open_regular_file(path, file, st)) throw refuse(*why);
  if (st.st_size > kMaxConfigFileSize) throw refuse("larger than 1 MiB");
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw refuse(std::strerror(errno));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    // It may grow while we read.
    if (text.size() > static_cast<std::size_t>(kMaxConfigFileSize)) throw refuse("larger than 1 MiB");
  }
  return text;
}

Source read_file(const std::string& path, const po::options_description& desc) {
  std::istringstream in(read_config_text(path));
  try {
    return {path, po::parse_config_file(in, desc, false)};
  } catch (const po::error& e) {
    throw UsageError(fmt::format("{}: {}", path, e.what()));
  }
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Passwords in a file others can read are not secret.
void check_secret_file(const Source& source, std::vector<std::string>& warnings) {
  bool holds_password = false;
  for (const auto& option : source.parsed.options) {
    for (const char* key : kPasswordKeys) holds_password = holds_password || option.string_key == key;
  }
  struct stat st {};
  if (!holds_password || ::stat(source.name.c_str(), &st) != 0) return;
  if (auto warning = password_file_warning(source.name, st, DaemonIdentity::current())) warnings.push_back(*warning);
}

std::string group_name(gid_t gid) {
  const group* named = ::getgrgid(gid);
  return named != nullptr ? std::string(named->gr_name) : std::to_string(gid);
}

// Why a text is not valid UTF-8, if it is not.
std::optional<std::string> utf8_fault(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return std::nullopt;
  } catch (const nlohmann::json::type_error& e) {
    const std::string what = e.what();
    const auto text_start = what.find("] ");
    return text_start == std::string::npos ? what : what.substr(text_start + 2);
  }
}

// How the parser reads a flag's value in a file; an empty value means true.
bool is_true(std::string value) {
  for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value.empty() || value == "1" || value == "true" || value == "yes" || value == "on";
}

// Where the host was looked for, in the order the files are read, for an
// installer who expected it in one of them.
std::string missing_host(const std::vector<Source>& read, const OptionSources& option_sources, const Options& options) {
  std::vector<std::string> looked_in = option_sources.default_files;
  if (options.config) looked_in.push_back(*options.config);
  std::string places;
  for (const auto& path : looked_in) {
    const bool was_read =
        std::any_of(read.begin() + 1, read.end(), [&](const Source& source) { return source.name == path; });
    places += fmt::format("{}{} ({})", places.empty() ? "" : ", ", path, was_read ? "no host in it" : "not there");
  }
  return fmt::format("the option '--host' is required but missing: give -H HOST or 'host = HOST' in a config file; "
                     "looked for it in {}",
                     places.empty() ? "no config file" : places);
}

int level_named(const std::string& name, const std::string& where) {
  if (auto level = logging::level_from_name(name)) return *level;
  throw UsageError(fmt::format("{}: '{}' names no log level", where, name));
}

}  // namespace

DaemonIdentity DaemonIdentity::current() {
  const gid_t gid = ::getegid();
  return {::geteuid(), gid, group_name(gid)};
}

std::optional<std::string> password_file_warning(const std::string& path, const struct stat& st,
                                                 const DaemonIdentity& daemon) {
  std::string readers;
  if ((st.st_mode & S_IROTH) != 0) {
    readers = "every user";
  } else if ((st.st_mode & S_IRGRP) != 0 && st.st_gid != daemon.gid) {
    readers = fmt::format("the group {}, which solvaned does not run as", group_name(st.st_gid));
  }
  if (readers.empty()) return std::nullopt;
  // Mode 600 suits only a file solvaned owns: a service reads root's file
  // through its group, and 600 would lock it out.
  const bool owner_reads = daemon.uid == st.st_uid || daemon.uid == 0;
  return fmt::format("The config file {} holds a password and can be read by {}; let only its owner and solvaned's "
                     "group read it (chgrp {}, chmod 640){}.",
                     path, readers, daemon.group,
                     owner_reads ? " or its owner alone (chmod 600)"
                                 : ": solvaned is not its owner and reads it through that group");
}

OptionSources system_option_sources() {
  OptionSources sources;
  sources.default_files.push_back("/etc/solvane/solvane.conf");
  const char* home = std::getenv("HOME");
  std::string home_dir = home != nullptr ? home : "";
  if (home_dir.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) home_dir = pw->pw_dir;
  }
  if (!home_dir.empty()) sources.default_files.push_back(home_dir + "/.solvane.conf");
  if (const char* level = std::getenv("SOLVANE_LOGLEVEL")) sources.env_loglevel = level;
  return sources;
}

Options parse_options(int argc, const char* const* argv, const OptionSources& option_sources) {
  const auto desc = declared_options();
  std::vector<Source> sources;  // highest precedence first
  try {
    sources.push_back({"the command line", po::command_line_parser(argc, argv).options(desc).style(kStyle).run()});
  } catch (const po::error& e) {
    throw UsageError(e.what());
  }
  for (const auto& option : sources.front().parsed.options) {
    if (option.position_key >= 0 || option.string_key.empty()) {
      throw UsageError(fmt::format("unexpected argument '{}'", option.original_tokens.empty() ? "" : option.original_tokens.front()));
    }
  }
  const auto command_line = values_of(sources.front());
  Options options;
  // These three print and end: they need no configuration, so a wrong one
  // cannot keep anybody from reading the help.
  const auto asked = [&](const char* key) { return command_line.count(key) != 0 && command_line[key].as<bool>(); };
  options.help = asked("help");
  options.print_version = asked("version");
  options.list_log_filters = asked("list-log-filters");
  if (options.help || options.print_version || options.list_log_filters) return options;
  const auto file_desc = declared_file_options();
  if (command_line.count("config")) {
    options.config = command_line["config"].as<std::string>();
    sources.push_back(read_file(*options.config, file_desc));
  }
  for (auto it = option_sources.default_files.rbegin(); it != option_sources.default_files.rend(); ++it) {
    if (exists(*it)) sources.push_back(read_file(*it, file_desc));
  }

  std::vector<po::variables_map> values;
  for (const auto& source : sources) {
    values.push_back(values_of(source));
    if (&source != &sources.front()) {
      if (values.back().count("config")) throw UsageError(source.name + ": config files cannot name further config files");
      check_secret_file(source, options.warnings);
    }
  }
  // The value of the source with the highest precedence that sets the key.
  auto first = [&](const char* key) -> const po::variable_value* {
    for (const auto& vm : values) {
      if (sets(vm, key)) return &vm[key];
    }
    return nullptr;
  };
  // " in FILE" when a file sets the key, for messages.
  auto where = [&](const char* key) -> std::string {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (sets(values[i], key)) return i == 0 ? "" : " in " + sources[i].name;
    }
    return "";
  };
  auto text = [&](const char* key) -> std::optional<std::string> {
    if (const auto* v = first(key)) return v->as<std::string>();
    return std::nullopt;
  };
  auto flag = [&](const char* key) {
    const auto* v = first(key);
    return v != nullptr && v->as<bool>();
  };

  // Set in a file they print and end as well, with no nymea host.
  options.help = flag("help");
  options.print_version = flag("version");
  options.list_log_filters = flag("list-log-filters");
  if (options.help || options.print_version || options.list_log_filters) return options;
  if (auto host = text("host")) options.host = *host;
  else throw UsageError(missing_host(sources, option_sources, options));
  // No resolver would ever find such a name: it would be retried for ever.
  if (auto fault = utf8_fault(options.host)) {
    throw UsageError(fmt::format("the option '--host'{} is not valid UTF-8: {}", where("host"), *fault));
  }
  try {
    WsNymeaClient::check_host(options.host);
  } catch (const ValueError& error) {
    throw UsageError(fmt::format("the option '--host'{}: {}", where("host"), error.what()));
  }
  if (const auto* port = first("port")) {
    const int value = port->as<int>();
    if (value < 1 || value > 65535) throw UsageError(fmt::format("the port {} is not between 1 and 65535", value));
    options.port = value;
  }
  options.user = text("user");
  options.password = text("password");
  // One without the other would be refused by nymea on every attempt.
  if (options.user.has_value() != options.password.has_value()) {
    throw UsageError(options.user ? "the option '--user' needs '--password' as well"
                                  : "the option '--password' needs '--user' as well");
  }
  options.opti_user = text("opti-user");
  options.opti_password = text("opti-password");
  options.no_daemon = flag("no-daemon");
  options.init_interpreter = flag("init-interpreter");
  // The shell reads the terminal of a process in the foreground: a daemon
  // that detaches has none.
  if (options.init_interpreter && !options.no_daemon) {
    throw UsageError(fmt::format("the option '--init-interpreter'{} needs '--no-daemon' as well: the inspection "
                                 "shell runs in the foreground, on a terminal",
                                 where("init-interpreter")));
  }
  if (const auto* filters = first("log-filters")) options.log_filters = filters->as<std::vector<std::string>>();
  // A name no logger has would hide every line, errors included.
  for (const auto& name : options.log_filters) {
    if (!names_a_logger(name)) {
      throw UsageError(fmt::format("the option '--log-filters'{}: no logger is named '{}' (solvaned "
                                   "--list-log-filters lists the names)",
                                   where("log-filters"), name));
    }
  }
  options.test_forecast = flag("test-forecast");
  const auto forecast_file = text("forecast-file");
  if (forecast_file) options.forecast_file = *forecast_file;
  // It is read after detaching, from /.
  options.forecast_file = absolute_path(options.forecast_file);
  // Found unreadable only when the first forecast is due, it would leave the
  // daemon without one, a log line its only sign.
  if (options.test_forecast) {
    OwnedFd file;
    struct stat st {};
    if (auto why = open_regular_file(options.forecast_file, file, st)) {
      throw UsageError(fmt::format("the option '--test-forecast' cannot read the forecast file {} ({}): {}",
                                   options.forecast_file,
                                   forecast_file ? "given by '--forecast-file'" + where("forecast-file")
                                                 : "the default of '--forecast-file', in the working directory",
                                   *why));
    }
  }
  options.opti_base_url = text("opti-base-url");
  if (options.opti_base_url) {
    try {
      check_opti_base_url(*options.opti_base_url);
    } catch (const ValueError& error) {
      throw UsageError(error.what());
    }
  }
  options.pv_forecast_url = text("pv-forecast-url");
  if (options.pv_forecast_url && options.pv_forecast_url->rfind("https://", 0) != 0 &&
      options.pv_forecast_url->rfind("http://", 0) != 0) {
    throw UsageError(fmt::format("pv-forecast-url '{}': must begin with https:// or http://", *options.pv_forecast_url));
  }
  options.pv_forecast_label = text("pv-forecast-label");
  options.pv_forecast_name = text("pv-forecast-name");

  // -d and -v share one destination: the later of them in the first source
  // that gives either decides.
  std::optional<int> level;
  for (const auto& source : sources) {
    for (const auto& option : source.parsed.options) {
      const bool debug = option.string_key == "debug", verbose = option.string_key == "verbose";
      if (!debug && !verbose) continue;
      // In a file a flag may be written "debug = false": that sets nothing.
      if (!option.value.empty() && !is_true(option.value.front())) continue;
      level = debug ? logging::DEBUG : logging::INFO;
    }
    if (level) break;
  }
  if (level) options.loglevel = *level;
  else if (option_sources.env_loglevel) {
    options.loglevel = level_named(*option_sources.env_loglevel, "SOLVANE_LOGLEVEL");
  }
  return options;
}

void wipe_passwords(int argc, char** argv) {
  po::parsed_options parsed(nullptr);
  try {
    const auto desc = declared_options();
    parsed = po::command_line_parser(argc, argv).options(desc).style(kStyle).run();
  } catch (const po::error&) {
    return;  // parse_options has refused these arguments already
  }
  for (const auto& option : parsed.options) {
    bool secret = false;
    for (const char* key : kPasswordKeys) secret = secret || option.string_key == key;
    if (!secret || option.value.empty() || option.value.front().empty()) continue;
    const std::string& value = option.value.front();
    // The value stands alone ("-p", "X") or at the end of its option ("-pX",
    // "--password=X").
    for (int i = 1; i < argc; ++i) {
      const std::size_t length = std::strlen(argv[i]);
      if (length < value.size() || value.compare(0, std::string::npos, argv[i] + length - value.size()) != 0) continue;
      bool is_token = false;
      for (const auto& token : option.original_tokens) is_token = is_token || token == argv[i];
      if (!is_token && argv[i][0] != '-') continue;
      std::memset(argv[i] + length - value.size(), '*', value.size());
      break;
    }
  }
}

std::string usage_text(bool with_options) {
  std::string text = "usage: solvaned -H HOST [-P PORT] [-u USER -p PASSWORD] [-c FILE] [-n [-i]] [-d | -v] [options]\n";
  if (!with_options) return text + "Try 'solvaned --help' for the options.\n";
  std::ostringstream out;
  out << declared_options();
  return text + "\n" + out.str() +
         "\nConfig files: /etc/solvane/solvane.conf, ~/.solvane.conf and the -c file, one "
         "'long-option-name = value' per line ('no-daemon = true' for flags); the command line "
         "comes first, then the -c file, then ~/.solvane.conf, then /etc.\n"
         "SOLVANE_LOGLEVEL (DEBUG, INFO, WARNING, ...) sets the log level when neither -d nor -v is given.\n";
}

}  // namespace solvane::daemon
