// The inspection shell: fixed read-only commands, read without waiting.
#include "solvaned/inspection_shell.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "solvane/nymea_integration/device_manager.hpp"
#include "support/ems_fixture.hpp"

namespace solvane::daemon {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::EmsFixture;

// A built house with an energy meter that reports currentPower and a PV device whose id carries
// braces. The use cases are set before build(). The PV thing is then added by name, and
// update_devices() runs after that so the shell can list it as 'PV roof'.
struct ShellHouse : EmsFixture {
  ShellHouse() : EmsFixture({{DeviceKind::EnergyMeter, "ntp", {{"currentPower", -300.0}}}, {DeviceKind::PV, "{pv1}"}}) {
    set_use_cases({"HemsUseCasePv"});
    build();
    register_things();
    nymea().add_thing("{pv1}", "class-{pv1}", "PV roof");
    ems().device_manager->update_devices();
  }
};

// answer() returns its text, so these checks need no input, and the shell is given -1 as its
// descriptor.
TEST(DaemonInspectionShell, AnswersFixedCommandsAndEvaluatesNothing) {
  ShellHouse house;
  InspectionShell shell(-1, stdout);
  auto& ems = house.ems();
  EXPECT_THAT(shell.answer(ems, "devices"),
              AllOf(HasSubstr("1. EnergyMeter"), HasSubstr("ntp"), HasSubstr("'PV roof' {pv1}")));
  EXPECT_THAT(shell.answer(ems, "states 1"), HasSubstr("currentPower"));
  EXPECT_THAT(shell.answer(ems, "states pv1"), HasSubstr("currentPower"));  // braces optional
  EXPECT_THAT(shell.answer(ems, "states 7"), HasSubstr("No device 7"));
  EXPECT_THAT(shell.answer(ems, "config use_cases"), HasSubstr("use_cases: ['HemsUseCasePv']"));
  EXPECT_THAT(shell.answer(ems, "controllers"), HasSubstr("No controllers."));
  EXPECT_THAT(shell.answer(ems, "schedules"), HasSubstr("0 slots"));
  // A blank line gets an empty answer instead of "Unknown command".
  EXPECT_EQ(shell.answer(ems, "   "), "");
  // "quitting" shows that a command must match as a whole word: it neither closes the shell nor
  // counts as "quit".
  for (const char* code : {"ems.cleanup()", "__import__('os').system('id')", "quitting"}) {
    EXPECT_THAT(shell.answer(ems, code), HasSubstr("Unknown command")) << code;
  }
  EXPECT_TRUE(shell.open());
  shell.answer(ems, "quit");
  EXPECT_FALSE(shell.open());
}

TEST(DaemonInspectionShell, PollTakesCompleteLinesWithoutWaitingAndClosesAtEndOfInput) {
  ShellHouse house;
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  std::FILE* output = std::tmpfile();
  InspectionShell shell(input[0], output);
  // Returns everything written so far, not just the latest answer. Reading on to the end of the
  // file also leaves the position there, so the shell's next output is appended.
  auto written = [&] {
    std::fflush(output);
    std::rewind(output);
    std::string text;
    // An int, so that EOF stays distinct from every character.
    for (int c; (c = std::fgetc(output)) != EOF;) text += static_cast<char>(c);
    return text;
  };

  ASSERT_EQ(::write(input[1], "devi", 4), 4);
  shell.poll(house.ems());  // returns at once: no complete line
  EXPECT_THAT(written(), Not(HasSubstr("EnergyMeter")));
  // The shell must have kept "devi" from the earlier poll, as only both halves together make the
  // command "devices".
  ASSERT_EQ(::write(input[1], "ces\n", 4), 4);
  shell.poll(house.ems());
  EXPECT_THAT(written(), HasSubstr("EnergyMeter"));
  ::close(input[1]);
  // With the only write end closed, the read meets the end of the file instead of an empty pipe,
  // and this closes the shell.
  shell.poll(house.ems());
  EXPECT_FALSE(shell.open());
  EXPECT_THAT(written(), HasSubstr("solvaned keeps running"));
  ::close(input[0]);
  std::fclose(output);
}

}  // namespace
}  // namespace solvane::daemon
