/*
 * Exercises a logging system modelled on Python's: loggers form a tree by dotted name, a record
 * passes the level of the logger it was made on, then goes to the handlers there and on its
 * ancestors, where handler levels, filters and formatters apply. The safe formatters add a tag
 * built from level and message code. Loggers live in a registry shared by the tests, so each test
 * uses its own names and takes its handlers off again. Memory handlers keep the lines for
 * comparison.
 */
#include "solvane/foundation/logging_helpers.hpp"

#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/errors.hpp"

namespace solvane::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds a record by hand, so formatters and filters can be tested without a logger.
LogRecord record(int level, std::optional<int> code, std::string name = "solvane.x", std::string msg = "m") {
  LogRecord r;
  r.name = std::move(name);
  r.level = level;
  r.code = code;
  r.message = std::move(msg);
  return r;
}

// A logger of its own below "test" for each test, with a memory handler.
struct Captured {
  // get_logger returns the same object for the same name, so this refers to a logger that outlives
  // the test.
  Logger& log;
  std::shared_ptr<MemoryHandler> handler = std::make_shared<MemoryHandler>();
  explicit Captured(const std::string& name, int level = DEBUG) : log(get_logger(name)) {
    log.set_level(level);
    handler->set_formatter(std::make_unique<SafeFormatter>("%(name)s %(levelname)s %(codemsg)s %(message)s"));
    log.add_handler(handler);
  }
  // Without the removal, the registered logger would hold on to the handler and go on writing to
  // it after the test.
  ~Captured() { log.remove_handler(handler); }
};

// The letter is chosen by equality, not by threshold: only WARNING gives W and only ERROR gives E,
// so CRITICAL and level 45 fall back to I. The number is padded to four digits and grows beyond
// them, as 12345 shows. A missing code gives "-", while code 0 gives 0000.
TEST(CodeMsg, TagByLevelEqualityAndCode) {
  struct Case {
    int level;
    std::optional<int> code;
    const char* tag;
  };
  const Case cases[] = {
      {WARNING, 53, "WSOLVANE0053"},  {ERROR, 16, "ESOLVANE0016"},   {INFO, 5, "ISOLVANE0005"},
      {DEBUG, 5, "ISOLVANE0005"},     {CRITICAL, 4, "ISOLVANE0004"}, {WARNING, 0, "WSOLVANE0000"},
      {ERROR, 12345, "ESOLVANE12345"}, {INFO, 110, "ISOLVANE0110"},   {ERROR, std::nullopt, "-"},
      {CRITICAL, std::nullopt, "-"},  {DEBUG, std::nullopt, "-"},    {45, 7, "ISOLVANE0007"},
  };
  SafeFormatter formatter("%(codemsg)s");
  for (const Case& c : cases) {
    LogRecord r = record(c.level, c.code);
    // The formatter writes the tag back into the record, so an old text must be replaced and not
    // kept.
    r.codemsg = "stale";
    EXPECT_EQ(formatter.format(r), c.tag) << "level " << c.level;
    EXPECT_EQ(r.codemsg, c.tag);
  }
}

TEST(CodeMsg, LogCallsAttachCodeOrNone) {
  Captured cap("test.codes");
  cap.log.warning(Code{53}, "Failed to interpolate schedule {}. Using default value.", "max_curr");
  cap.log.error(Code{0}, "zero is a code");
  cap.log.critical(Code{4}, "critical");
  cap.log.info("no code {}", 1);
  EXPECT_THAT(cap.handler->lines(),
              ElementsAre("test.codes WARNING WSOLVANE0053 Failed to interpolate schedule max_curr. Using default value.",
                          "test.codes ERROR ESOLVANE0000 zero is a code",
                          "test.codes CRITICAL ISOLVANE0004 critical", "test.codes INFO - no code 1"));
  auto records = cap.handler->records();
  EXPECT_EQ(records[1].code, 0);
  EXPECT_FALSE(records[3].code.has_value());
}

// Milliseconds are cut, not rounded: .1239 s shows as 123. Unknown fields and an unclosed "%("
// stay as written, "%%" becomes one percent sign, and the percent sign inside the message is left
// alone.
TEST(Formatter, FieldsWidthsAndLiterals) {
  setenv("TZ", "UTC", 1);
  reload_timezone();
  LogRecord r = record(WARNING, 7, "solvane.ems", "hello 100%");
  r.created = 1704110400.1239;  // 2024-01-01 12:00:00.1239 UTC
  EXPECT_EQ(Formatter("%(asctime)s,%(name)s %(levelname)s %(message)s").format(r),
            "2024-01-01 12:00:00,123,solvane.ems WARNING hello 100%");
  EXPECT_EQ(Formatter("[%(levelname)-8s|%(levelno)5d|%(msecs)03d] 50%% %(unknown)s %(oops").format(r),
            "[WARNING |   30|123] 50% %(unknown)s %(oops");
  // Without a safe formatter codemsg stays whatever the record holds.
  EXPECT_EQ(Formatter("%(codemsg)s").format(r), "");
  setenv("TZ", "Europe/Berlin", 1);
  // The zone has to be reloaded after TZ changes; the same instant then shows as 13:00 CET.
  reload_timezone();
  EXPECT_EQ(Formatter("%(asctime)s").format(r), "2024-01-01 13:00:00,123");
}

// The tag between the two coloured parts stays plain, and each part ends with a reset so that
// colour does not run on.
TEST(Formatter, ColouredFormatterWrapsLevelAndMessageOnly) {
  LogRecord r = record(ERROR, 16, "solvane.schedule", "bad");
  std::string line = SafeColoredFormatter("%(levelname)s %(codemsg)s %(message)s").format(r);
  EXPECT_EQ(line, "\033[31mERROR\033[0m ESOLVANE0016 \033[31mbad\033[0m");
}

TEST(ConsoleHandler, AfterPatchPrintsTagWithoutColourOnAFile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Patching comes before the handler is made, so that the handler gets a formatter that fills in
  // the tag.
  monkey_patch_formatter();
  auto handler = make_console_handler("%(name)s %(levelname)s %(codemsg)s %(message)s", file);
  EXPECT_FALSE(handler->is_terminal());
  EXPECT_NE(dynamic_cast<const SafeFormatter*>(handler->formatter()), nullptr);
  EXPECT_NE(dynamic_cast<const SafeColoredFormatter*>(make_console_formatter("%(message)s").get()), nullptr);

  Logger& log = get_logger("test.console");
  log.set_level(INFO);
  log.add_handler(handler);
  log.warning(Code{53}, "w");
  log.debug("not shown");
  log.remove_handler(handler);

  // Going back to the start is needed twice over: to read from the first byte, and because C
  // requires a flush or reposition between writing and reading one stream.
  std::rewind(file);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  EXPECT_EQ(std::string(buf, n), "test.console WARNING WSOLVANE0053 w\n");
}

// The leaf is asked for before its parent, yet the parent link is right and parents come before
// children in the name list. The root answers to the empty name and is not listed.
TEST(LoggerTree, ParentsLevelsPropagationAndRegistryOrder) {
  Logger& leaf = get_logger("test.tree.a.b");
  Logger& mid = get_logger("test.tree.a");
  EXPECT_EQ(&leaf, &get_logger("test.tree.a.b"));
  EXPECT_EQ(leaf.parent(), &mid);
  EXPECT_EQ(get_logger("test.tree").parent()->parent(), &get_logger(""));
  EXPECT_EQ(get_logger().name(), "root");

  auto names = logger_names();
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("test.tree"), pos("test.tree.a"));
  EXPECT_LT(pos("test.tree.a"), pos("test.tree.a.b"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "test.tree.a"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "root"), 0);

  // Level inherited from the nearest ancestor that sets one; root defaults to WARNING.
  EXPECT_EQ(get_logger("test.tree.other").effective_level(), get_logger().level());
  mid.set_level(ERROR);
  EXPECT_EQ(leaf.effective_level(), ERROR);
  leaf.set_level(DEBUG);
  EXPECT_TRUE(leaf.is_enabled_for(DEBUG));

  auto at_mid = std::make_shared<MemoryHandler>();
  auto at_top = std::make_shared<MemoryHandler>();
  at_top->set_level(INFO);  // handler level filters after the logger's own
  mid.add_handler(at_mid);
  // Adding the same handler twice has no effect: each line arrives once below.
  mid.add_handler(at_mid);
  get_logger("test.tree").add_handler(at_top);
  // The record reaches the handler at mid although mid's own level is ERROR: on the way up only
  // handler levels count, not those of the ancestor loggers.
  leaf.debug("d");
  leaf.info("i");
  EXPECT_THAT(at_mid->lines(), ElementsAre("d", "i"));
  EXPECT_THAT(at_top->lines(), ElementsAre("i"));
  // Propagation stops after mid's own handlers, which still get the record under the name of the
  // leaf that made it.
  mid.propagate = false;
  leaf.info("stops at mid");
  EXPECT_EQ(at_top->lines().size(), 1u);
  EXPECT_EQ(at_mid->records().back().name, "test.tree.a.b");
  // The loggers stay in the registry, so the flag and the handlers are put back.
  mid.propagate = true;
  mid.remove_handler(at_mid);
  get_logger("test.tree").remove_handler(at_top);
}

// An argument that counts how often it is turned into text; the pointer lets the count survive
// copies of the struct.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace solvane::logging

// The specialization has to stand outside the solvane namespaces and before its first use, which
// is why they are closed and opened again around it.
template <>
struct fmt::formatter<solvane::logging::Counted> : fmt::formatter<int> {
  auto format(const solvane::logging::Counted& c, fmt::format_context& ctx) const {
    return fmt::formatter<int>::format(++*c.count, ctx);
  }
};

namespace solvane::logging {
namespace {

// A call below the logger's level must return before formatting its arguments, with or without a
// code. The warning then formats its argument exactly once.
TEST(LoggerTree, DisabledLevelFormatsNothing) {
  Captured cap("test.cheap", WARNING);
  int count = 0;
  cap.log.debug("{}", Counted{&count});
  cap.log.info(Code{3}, "{}", Counted{&count});
  EXPECT_EQ(count, 0);
  cap.log.warning("{}", Counted{&count});
  EXPECT_EQ(count, 1);
  EXPECT_THAT(cap.handler->lines(), ElementsAre("test.cheap WARNING - 1"));
}

// A filter name matches itself or a prefix that ends at a dot, so "solvane.emsx" is not below
// "solvane.ems". An empty name lets everything pass.
TEST(Filters, NameFilterPassesLoggerAndDescendants) {
  struct Case {
    const char* filter;
    const char* logger;
    bool passes;
  };
  const Case cases[] = {
      {"solvane.ems", "solvane.ems", true},      {"solvane.ems", "solvane.ems.x", true},
      {"solvane.ems", "solvane.emsx", false},    {"solvane.ems", "solvane", false},
      {"", "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Filter(c.filter).filter(record(INFO, std::nullopt, c.logger)), c.passes) << c.filter << " / " << c.logger;
  }

  Captured cap("test.filtered");
  // The filter sits on the parent's handler and judges the name of the logger that made the
  // record, not the logger the handler hangs on.
  cap.handler->add_filter(std::make_shared<Filter>("test.filtered.keep"));
  get_logger("test.filtered.keep.sub").info("kept");
  get_logger("test.filtered.drop").info("dropped");
  EXPECT_THAT(cap.handler->lines(), ElementsAre("test.filtered.keep.sub INFO - kept"));
}

// Names are read in either letter case and plain numbers are accepted, but the whole text must be
// used up: "10x" gives no level.
TEST(Levels, NamesBothWays) {
  EXPECT_EQ(level_name(CRITICAL), "CRITICAL");
  EXPECT_EQ(level_name(25), "Level 25");
  EXPECT_EQ(level_from_name("debug"), DEBUG);
  EXPECT_EQ(level_from_name("WARNING"), WARNING);
  EXPECT_EQ(level_from_name("15"), 15);
  EXPECT_EQ(level_from_name("verbose"), std::nullopt);
  EXPECT_EQ(level_from_name(""), std::nullopt);
  EXPECT_EQ(level_from_name("10x"), std::nullopt);
}

// Level changes go to a child logger, so they run alongside the writers without muting them, and
// all 1000 lines must arrive.
TEST(Concurrency, TwoThreadsLogWholeLinesWhileLevelsChange) {
  Captured cap("test.threads");
  constexpr int kPerThread = 500;
  auto writer = [&cap](int id) {
    for (int i = 0; i < kPerThread; ++i) cap.log.warning(Code{id}, "thread {} line {}", id, i);
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  for (int i = 0; i < 200; ++i) get_logger("test.threads.child").set_level(i % 2 ? DEBUG : ERROR);
  a.join();
  b.join();
  auto lines = cap.handler->lines();
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  int whole = 0;
  // A line counts as whole if it starts with the full head, whose last digit is left open for
  // codes 1 and 2, and contains the line marker.
  for (const auto& line : lines) whole += line.rfind("test.threads WARNING WSOLVANE000", 0) == 0 && line.find(" line ") != std::string::npos;
  EXPECT_EQ(whole, 2 * kPerThread);
}

// The type appears with its namespace.
TEST(ExceptionText, TypeAndMessage) {
  EXPECT_EQ(exception_text(ValueError("bad value")), "solvane::ValueError: bad value");
}

}  // namespace
}  // namespace solvane::logging
