/*
 * Carries a log call from a named logger to its outputs. A logger builds one record and offers it
 * to its own handlers and then to its ancestors' until propagation stops; a handler checks level
 * and filters, formats the record and emits the line. Formatters split their format string into
 * segments once, at construction, and render records from those. Loggers live in a process-wide
 * registry that creates parents before children. The registry, the loggers and the handlers each
 * have their own mutex.
 */
#include "solvane/foundation/logging_helpers.hpp"

#include <cxxabi.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <typeinfo>

namespace solvane::logging {

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

std::optional<int> level_from_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // WARN and FATAL are aliases for reading only: level_name gives back "WARNING" and "CRITICAL"
  // for them.
  static const std::pair<const char*, int> names[] = {
      {"NOTSET", NOTSET}, {"DEBUG", DEBUG},   {"INFO", INFO},         {"WARNING", WARNING},
      {"WARN", WARNING},  {"ERROR", ERROR},   {"CRITICAL", CRITICAL}, {"FATAL", CRITICAL}};
  for (const auto& [n, level] : names) {
    if (upper == n) return level;
  }
  int level = 0;
  const char* end = name.data() + name.size();
  auto [ptr, ec] = std::from_chars(name.data(), end, level);
  // The number must fill the whole text: "15" gives 15, while "15x", an empty text or a value too
  // large for int gives no level.
  if (!name.empty() && ec == std::errc() && ptr == end) return level;
  return std::nullopt;
}

// ---------------------------------------------------------------- formatters

namespace {

// Parses "%(key)[flags][width]s|d" and "%%"; anything else stays literal.
std::vector<Formatter::Segment> parse_format(const std::string& format) {
  std::vector<Formatter::Segment> out;
  // Adjacent literal pieces are merged into one segment, so "50%% done" becomes the single text
  // "50% done".
  auto literal = [&out](std::string_view text) {
    if (text.empty()) return;
    if (out.empty() || out.back().is_field) out.push_back({});
    out.back().text += text;
  };
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string::npos) {
      literal(std::string_view(format).substr(i));
      break;
    }
    literal(std::string_view(format).substr(i, pct - i));
    if (pct + 1 < format.size() && format[pct + 1] == '%') {
      literal("%");
      i = pct + 2;
      continue;
    }
    size_t close = pct + 1 < format.size() && format[pct + 1] == '(' ? format.find(')', pct + 2)
                                                                     : std::string::npos;
    if (close == std::string::npos) {
      // Only the percent sign is taken as literal; scanning resumes right after it, so a valid
      // field later in the text is still found.
      literal("%");
      i = pct + 1;
      continue;
    }
    Formatter::Segment field;
    field.is_field = true;
    field.text = format.substr(pct + 2, close - pct - 2);
    size_t j = close + 1;
    for (; j < format.size() && (format[j] == '-' || format[j] == '0'); ++j) {
      (format[j] == '-' ? field.left : field.zero) = true;
    }
    // Reading digits stops once the width has reached 1000, which keeps the sum far from overflow.
    // In "%(name)12345s" it stops at 1234, the 5 is no conversion letter, and the text is copied
    // as it stands.
    for (; j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])) && field.width < 1000; ++j) {
      field.width = field.width * 10 + (format[j] - '0');
    }
    static const std::string_view known[] = {"message", "name", "levelname", "codemsg", "asctime", "levelno", "msecs"};
    bool is_known = std::find(std::begin(known), std::end(known), field.text) != std::end(known);
    if (is_known && j < format.size() && (format[j] == 's' || format[j] == 'd')) {
      out.push_back(std::move(field));
      i = j + 1;
    } else {
      // The character found where "s" or "d" was expected is copied too; the min keeps `j` inside
      // a format that ends early.
      j = std::min(j + 1, format.size());
      literal(std::string_view(format).substr(pct, j - pct));
      i = j;
    }
  }
  return out;
}

// The cap keeps the result at three digits when rounding lifts the fraction's product to 1000.
int msecs_of(double created) { return std::min(999, static_cast<int>((created - std::floor(created)) * 1000)); }

// Python's default time stamp: local time with milliseconds after a comma.
std::string asctime(double created) {
  // Floor matches msecs_of for times before the epoch: -0.5 is second -1 plus 500 ms, where plain
  // truncation would give second 0.
  std::time_t t = static_cast<std::time_t>(std::floor(created));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return fmt::format("{},{:03d}", std::string_view(buf, n), msecs_of(created));
}

// The text of a known field; numeric fields take zero padding.
std::string field_text(const std::string& key, const LogRecord& record, bool& numeric) {
  numeric = false;
  if (key == "message") return record.message;
  if (key == "name") return record.name;
  if (key == "levelname") return level_name(record.level);
  if (key == "codemsg") return record.codemsg;
  if (key == "asctime") return asctime(record.created);
  numeric = true;
  if (key == "levelno") return std::to_string(record.level);
  // Reached for "msecs" only, because parse_format lets no other key through. A key added to its
  // known list needs a branch of its own here.
  return std::to_string(msecs_of(record.created));
}

const char* level_colour(int level) {
  if (level >= CRITICAL) return "\033[1;31m";
  if (level >= ERROR) return "\033[31m";
  if (level >= WARNING) return "\033[33m";
  // An empty colour makes render write the value without any escape sequence, reset included.
  if (level >= INFO) return "";
  return "\033[32m";
}

constexpr const char* kReset = "\033[0m";
constexpr const char* kDim = "\033[2m";
constexpr const char* kBlue = "\033[34m";

// Read when a console formatter is built, so handlers that already have one keep it after the
// switch.
std::atomic<bool> g_patched{false};

}  // namespace

// Relies on format_ being declared before segments_: members are initialised in declaration order,
// and the parser reads format_.
Formatter::Formatter(std::string format) : format_(std::move(format)), segments_(parse_format(format_)) {}

std::string Formatter::format(LogRecord& record) const { return render(record, false); }

std::string Formatter::render(const LogRecord& record, bool colour) const {
  std::string out;
  for (const Segment& seg : segments_) {
    if (!seg.is_field) {
      out += seg.text;
      continue;
    }
    bool numeric = false;
    std::string value = field_text(seg.text, record, numeric);
    // The width is a minimum counted in bytes: longer values are not cut. With "%(levelname)-8s",
    // INFO gets four trailing blanks.
    if (static_cast<int>(value.size()) < seg.width) {
      size_t pad = static_cast<size_t>(seg.width) - value.size();
      if (seg.left) {
        value.append(pad, ' ');
      } else if (seg.zero && numeric) {
        // Zeros go after a minus sign: level -5 at width 4 becomes "-005".
        value.insert(value[0] == '-' ? 1 : 0, pad, '0');
      } else {
        value.insert(0, pad, ' ');
      }
    }
    // Colour is chosen after padding, so escape sequences do not count towards the width.
    const char* start = "";
    if (colour) {
      if (seg.text == "asctime") start = kDim;
      else if (seg.text == "name") start = kBlue;
      else if (seg.text == "levelname" || seg.text == "message") start = level_colour(record.level);
    }
    if (*start) {
      out += start;
      out += value;
      out += kReset;
    } else {
      out += value;
    }
  }
  return out;
}

std::string ColoredFormatter::format(LogRecord& record) const { return render(record, true); }

void _error_code_format(const Formatter* /*self*/, LogRecord& record) {
  // Tests for presence, not for zero: code 0 at INFO yields "ISOLVANE0000".
  if (!record.code) {
    record.codemsg.assign(1, '-');  // not = "-": GCC 12 warns falsely on that
    return;
  }
  // Equality, not a threshold: a critical record is tagged "I".
  const char* prefix = record.level == ERROR ? "ESOLVANE" : record.level == WARNING ? "WSOLVANE" : "ISOLVANE";
  // Four digits are a minimum: code 53 at WARNING gives "WSOLVANE0053", and 12345 keeps all five
  // digits.
  record.codemsg = fmt::format("{}{:04d}", prefix, *record.code);
}

std::string SafeFormatter::format(LogRecord& record) const {
  // Must run before the base class formats, since rendering reads codemsg from the record.
  _error_code_format(this, record);
  return Formatter::format(record);
}

std::string SafeColoredFormatter::format(LogRecord& record) const {
  _error_code_format(this, record);
  return ColoredFormatter::format(record);
}

void monkey_patch_formatter() { g_patched = true; }

std::unique_ptr<Formatter> make_console_formatter(const std::string& format, bool colour) {
  if (g_patched) {
    if (colour) return std::make_unique<SafeColoredFormatter>(format);
    return std::make_unique<SafeFormatter>(format);
  }
  if (colour) return std::make_unique<ColoredFormatter>(format);
  return std::make_unique<Formatter>(format);
}

// ---------------------------------------------------------------- filters, handlers

Filter::Filter(std::string name) : name_(std::move(name)) {}

bool Filter::filter(const LogRecord& record) const {
  if (name_.empty() || record.name == name_) return true;
  // The dot check keeps siblings apart: a filter for "solvane.x" passes "solvane.x.y" but not
  // "solvane.xy". The size test comes first so that the index is within the name.
  return record.name.size() > name_.size() && record.name.compare(0, name_.size(), name_) == 0 &&
         record.name[name_.size()] == '.';
}

void Handler::set_formatter(std::unique_ptr<Formatter> formatter) {
  // Waits for a handle call in progress, which may still be using the formatter about to be
  // destroyed.
  std::lock_guard lock(mutex_);
  formatter_ = std::move(formatter);
}

const Formatter* Handler::formatter() const {
  std::lock_guard lock(mutex_);
  return formatter_.get();
}

void Handler::add_filter(std::shared_ptr<Filter> filter) {
  std::lock_guard lock(mutex_);
  filters_.push_back(std::move(filter));
}

void Handler::handle(LogRecord& record) {
  if (record.level < level_) return;
  // Held through filtering, formatting and output, so lines from different threads do not mix. The
  // mutex is not recursive: a filter, formatter or emit must not log back through this same
  // handler.
  std::lock_guard lock(mutex_);
  for (const auto& f : filters_) {
    if (!f->filter(record)) return;
  }
  std::string line = formatter_ ? formatter_->format(record) : record.message;
  emit(line, record);
}

StreamHandler::StreamHandler(std::FILE* stream) : stream_(stream) {}

// A null stream counts as no terminal, and emit drops its lines.
bool StreamHandler::is_terminal() const { return stream_ && ::isatty(::fileno(stream_)) == 1; }

void StreamHandler::emit(const std::string& line, const LogRecord& /*record*/) {
  if (!stream_) return;
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
}

std::shared_ptr<StreamHandler> make_console_handler(const std::string& format, std::FILE* stream) {
  auto handler = std::make_shared<StreamHandler>(stream);
  // Colour is settled here, once, from the stream as it is now.
  handler->set_formatter(make_console_formatter(format, handler->is_terminal()));
  return handler;
}

SyslogHandler::SyslogHandler(std::string ident) : ident_(std::move(ident)) {
  ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
}

// Runs before ident_ is destroyed, so syslog is not left with a pointer to freed text.
SyslogHandler::~SyslogHandler() { ::closelog(); }

void SyslogHandler::emit(const std::string& line, const LogRecord& record) {
  // Levels between the named ones fall to the lower name: 35 is sent as LOG_WARNING.
  int priority = record.level >= CRITICAL ? LOG_CRIT
                 : record.level >= ERROR  ? LOG_ERR
                 : record.level >= WARNING ? LOG_WARNING
                 : record.level >= INFO   ? LOG_INFO
                                          : LOG_DEBUG;
  ::syslog(priority, "%s", line.c_str());
}

std::vector<std::string> MemoryHandler::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<LogRecord> MemoryHandler::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void MemoryHandler::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  records_.clear();
}

void MemoryHandler::emit(const std::string& line, const LogRecord& record) {
  // A second mutex is needed because the base class keeps its own private, and the reading methods
  // must exclude a concurrent emit.
  std::lock_guard lock(mutex_);
  lines_.push_back(line);
  records_.push_back(record);
}

// ---------------------------------------------------------------- loggers

int Logger::effective_level() const {
  for (const Logger* l = this; l; l = l->parent_) {
    // Read once into a local, so a concurrent set_level cannot change the value between the test
    // and the return.
    int level = l->level_;
    if (level != NOTSET) return level;
  }
  // Reached when the root is NOTSET too; every level from 0 up is then enabled.
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard lock(mutex_);
  if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) {
    handlers_.push_back(std::move(handler));
  }
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
  std::lock_guard lock(mutex_);
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard lock(mutex_);
  // Returns a snapshot: log can walk it without holding the lock, and the shared pointers keep a
  // handler alive even if it is removed meanwhile.
  return handlers_;
}

void Logger::log(int level, std::optional<int> code, std::string message) {
  // The formatting wrappers test this too, before they build the text; direct callers of log rely
  // on this check.
  if (!is_enabled_for(level)) return;
  LogRecord record;
  record.name = name_;
  record.level = level;
  record.code = code;
  record.message = std::move(message);
  record.created =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Handlers run outside the logger's lock, so a handler may itself log.
  for (Logger* l = this; l; l = l->parent_) {
    // Ancestors contribute their handlers only: their own levels are not consulted here. A DEBUG
    // record from an enabled child reaches the root's handlers even with the root at WARNING. All
    // handlers get the same record, so a codemsg set by one formatter is still there for the next.
    for (const auto& handler : l->handlers()) handler->handle(record);
    if (!l->propagate) break;
  }
}

namespace {

struct Registry {
  std::mutex mutex;
  // The transparent std::less<> lets a string_view be looked up without building a string.
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  std::vector<std::string> order;
  Logger* root = nullptr;
};

Registry& registry() {
  // Never destroyed: objects may log from their destructors at exit.
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

Logger& get_logger(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.root) {
    // The root is kept out of `loggers` and `order`, so get_logger("root") creates an ordinary
    // child of that name.
    r.root = new Logger("root", nullptr);
    r.root->set_level(WARNING);
  }
  if (name.empty()) return *r.root;
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return *it->second;
  Logger* parent = r.root;
  // Outermost ancestor first, so every logger's parent exists before it.
  for (size_t dot = name.find('.');; dot = name.find('.', dot + 1)) {
    // For "solvane.x" the first pass handles "solvane" and the second the full name: once no dot
    // is left, `dot` is npos and substr takes everything.
    std::string_view prefix = name.substr(0, dot);
    auto it = r.loggers.find(prefix);
    if (it == r.loggers.end()) {
      std::string key(prefix);
      // The constructor is private and open to this friend function, so std::make_unique could not
      // call it.
      it = r.loggers.emplace(key, std::unique_ptr<Logger>(new Logger(key, parent))).first;
      r.order.push_back(std::move(key));
    }
    parent = it->second.get();
    if (dot == std::string_view::npos) return *parent;
  }
}

std::vector<std::string> logger_names() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.order;
}

std::string exception_text(const std::exception& error) {
  // typeid on a reference to a polymorphic type gives the dynamic type, so a ValueError caught as
  // std::exception is still named as such.
  const char* mangled = typeid(error).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates with malloc, hence free; after a failure the pointer is null, which
  // free accepts, and the mangled name is shown.
  std::free(demangled);
  return fmt::format("{}: {}", type, error.what());
}

std::string with_traceback(std::string_view message, const std::exception& error) {
  return fmt::format("{}\n{}", message, exception_text(error));
}

}  // namespace solvane::logging
