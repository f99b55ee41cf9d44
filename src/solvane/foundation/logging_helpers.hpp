#pragma once
// A small Python-style logging tree: named loggers below "solvane", handlers with
// levels, formatters and filters, and an optional numeric message code per record.
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace solvane::logging {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ...; "Level N" for others.
std::string level_name(int level);
// Accepts the names above, case-insensitive, or a number; empty when unknown.
std::optional<int> level_from_name(std::string_view name);

// A message code attached to one log call: `log.warning(Code{53}, "...")`.
struct Code {
  int value;
};

struct LogRecord {
  std::string name;           // logger name
  int level = NOTSET;
  std::optional<int> code;    // absent and 0 are different
  std::string message;        // already formatted
  double created = 0;         // POSIX seconds
  std::string codemsg;        // filled by the safe formatters
};

// Python %-style record format with the fields asctime ("2024-01-01 12:00:00,123",
// local time), name, levelname, levelno, codemsg, message and msecs; optional
// flags "-" and "0" and a width ("%(levelname)-8s"); "%%" is a percent sign.
// Anything else, unknown fields included, is copied as it stands.
class Formatter {
 public:
  explicit Formatter(std::string format = "%(message)s");
  virtual ~Formatter() = default;
  virtual std::string format(LogRecord& record) const;
  const std::string& format_string() const { return format_; }

  struct Segment {
    std::string text;  // literal text, or the field's key
    bool is_field = false;
    bool left = false;
    bool zero = false;
    int width = 0;
  };

 protected:
  std::string render(const LogRecord& record, bool colour) const;

 private:
  std::string format_;
  std::vector<Segment> segments_;
};

// The console formatter: time dimmed, logger name blue, level name and message in
// the level's ANSI colour.
class ColoredFormatter : public Formatter {
 public:
  using Formatter::Formatter;
  std::string format(LogRecord& record) const override;
};

// Sets record.codemsg: "-" without a code; otherwise "ESOLVANE"/"WSOLVANE" for a
// level equal to ERROR/WARNING, "ISOLVANE" for any other, then the code as %04d.
void _error_code_format(const Formatter* self, LogRecord& record);

class SafeFormatter : public Formatter {
 public:
  using Formatter::Formatter;
  std::string format(LogRecord& record) const override;
};

class SafeColoredFormatter : public ColoredFormatter {
 public:
  using ColoredFormatter::ColoredFormatter;
  std::string format(LogRecord& record) const override;
};

// From now on the console facility builds SafeColoredFormatter instead of
// ColoredFormatter, and SafeFormatter instead of Formatter when it writes
// without colour (see make_console_formatter). Irreversible.
void monkey_patch_formatter();
// The formatter the console facility builds: coloured or plain.
std::unique_ptr<Formatter> make_console_formatter(const std::string& format, bool colour = true);

// Passes records of the named logger and its descendants (Python's logging.Filter).
class Filter {
 public:
  explicit Filter(std::string name = "");
  virtual ~Filter() = default;
  virtual bool filter(const LogRecord& record) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A handler serialises its own formatting and output, so several threads may log
// through it at once. Without a formatter it writes the bare message.
class Handler {
 public:
  virtual ~Handler() = default;
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  void set_formatter(std::unique_ptr<Formatter> formatter);
  // Valid until the next set_formatter.
  const Formatter* formatter() const;
  void add_filter(std::shared_ptr<Filter> filter);
  // Level check, filters (all must pass), format, emit.
  void handle(LogRecord& record);

 protected:
  virtual void emit(const std::string& line, const LogRecord& record) = 0;

 private:
  std::atomic<int> level_{NOTSET};
  std::unique_ptr<Formatter> formatter_;
  std::vector<std::shared_ptr<Filter>> filters_;
  mutable std::mutex mutex_;
};

// Writes lines to a stream (stderr by default), flushed after each line.
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::FILE* stream = stderr);
  bool is_terminal() const;

 protected:
  void emit(const std::string& line, const LogRecord& record) override;

 private:
  std::FILE* stream_;
};

// The console handler: a StreamHandler with the console formatter, coloured only
// when the stream is a terminal.
std::shared_ptr<StreamHandler> make_console_handler(const std::string& format, std::FILE* stream = stderr);

// Writes to syslog(3) (facility daemon) with the record's level mapped to a
// priority. The text is passed as data, never as a format.
class SyslogHandler : public Handler {
 public:
  explicit SyslogHandler(std::string ident = "solvaned");
  ~SyslogHandler() override;

 protected:
  void emit(const std::string& line, const LogRecord& record) override;

 private:
  std::string ident_;  // openlog keeps the pointer
};

// Keeps formatted lines and records in memory (tests, inspection).
class MemoryHandler : public Handler {
 public:
  std::vector<std::string> lines() const;
  std::vector<LogRecord> records() const;
  void clear();

 protected:
  void emit(const std::string& line, const LogRecord& record) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<LogRecord> records_;
};

// Loggers live as long as the process; their levels and handlers may be changed
// while other threads log.
class Logger {
 public:
  // "root" for the root logger, as records show it.
  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }
  void set_level(int level) { level_ = level; }
  int level() const { return level_; }
  // Own level, else the nearest ancestor's; WARNING at the root by default.
  int effective_level() const;
  bool is_enabled_for(int level) const { return level >= effective_level(); }
  // Adding a handler twice keeps one.
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const std::shared_ptr<Handler>& handler);
  std::vector<std::shared_ptr<Handler>> handlers() const;
  std::atomic<bool> propagate{true};

  // Builds a record (when enabled) and hands it to this logger's handlers and,
  // while propagating, its ancestors'.
  void log(int level, std::optional<int> code, std::string message);

  template <typename... Args>
  void debug(fmt::format_string<Args...> f, Args&&... a) { emit(DEBUG, std::nullopt, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void info(fmt::format_string<Args...> f, Args&&... a) { emit(INFO, std::nullopt, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void warning(fmt::format_string<Args...> f, Args&&... a) { emit(WARNING, std::nullopt, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void error(fmt::format_string<Args...> f, Args&&... a) { emit(ERROR, std::nullopt, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void critical(fmt::format_string<Args...> f, Args&&... a) { emit(CRITICAL, std::nullopt, f, std::forward<Args>(a)...); }

  template <typename... Args>
  void debug(Code c, fmt::format_string<Args...> f, Args&&... a) { emit(DEBUG, c.value, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void info(Code c, fmt::format_string<Args...> f, Args&&... a) { emit(INFO, c.value, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void warning(Code c, fmt::format_string<Args...> f, Args&&... a) { emit(WARNING, c.value, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void error(Code c, fmt::format_string<Args...> f, Args&&... a) { emit(ERROR, c.value, f, std::forward<Args>(a)...); }
  template <typename... Args>
  void critical(Code c, fmt::format_string<Args...> f, Args&&... a) { emit(CRITICAL, c.value, f, std::forward<Args>(a)...); }

 private:
  friend Logger& get_logger(std::string_view name);
  Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

  template <typename... Args>
  void emit(int level, std::optional<int> code, fmt::format_string<Args...> f, Args&&... a) {
    if (!is_enabled_for(level)) return;
    log(level, code, fmt::format(f, std::forward<Args>(a)...));
  }

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  std::vector<std::shared_ptr<Handler>> handlers_;
  mutable std::mutex mutex_;
};

// The logger of that dotted name, created (with its ancestors, outermost first) on
// first use and never destroyed. "" is the root. Safe during static initialisation,
// so a module may hold `static Logger& log = get_logger("solvane.x");`.
Logger& get_logger(std::string_view name = "");
// Every logger name created so far, in creation order (the root excluded).
std::vector<std::string> logger_names();

// What a log line shows of a caught exception: "solvane::ValueError: text".
std::string exception_text(const std::exception& error);
// A message logged "with the traceback": the message, then on a line of its own
// what exception_text shows of the error.
std::string with_traceback(std::string_view message, const std::exception& error);

}  // namespace solvane::logging
