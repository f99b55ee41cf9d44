#pragma once
// Formatted records of one logger and those below it, debug included, as
// "LEVEL codemsg logger message". The logger's level and handlers are
// restored when the capture ends.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "solvane/foundation/logging_helpers.hpp"

namespace solvane::testing {

class LogCapture {
 public:
  explicit LogCapture(const std::string& logger = "solvane")
      : handler_(std::make_shared<logging::MemoryHandler>()), logger_(logging::get_logger(logger)) {
    handler_->set_formatter(std::make_unique<logging::SafeFormatter>("%(levelname)s %(codemsg)s %(name)s %(message)s"));
    old_level_ = logger_.level();
    logger_.set_level(logging::DEBUG);
    logger_.add_handler(handler_);
  }
  ~LogCapture() {
    logger_.remove_handler(handler_);
    logger_.set_level(old_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return handler_->lines(); }
  long count(const std::string& line) const {
    const auto all = lines();
    return std::count(all.begin(), all.end(), line);
  }
  // Every line, for substring checks and failure messages.
  std::string text() const {
    std::string all;
    for (const auto& line : lines()) all += line + "\n";
    return all;
  }
  void clear() { handler_->clear(); }

 private:
  std::shared_ptr<logging::MemoryHandler> handler_;
  logging::Logger& logger_;
  int old_level_ = logging::NOTSET;
};

// How many captured lines contain `part`.
inline long lines_containing(const LogCapture& log, const std::string& part) {
  const auto all = log.lines();
  return std::count_if(all.begin(), all.end(),
                       [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

}  // namespace solvane::testing
