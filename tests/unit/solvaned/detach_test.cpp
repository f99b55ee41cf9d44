// Detaching's forks: a stop that reaches a parent before it has ended goes on
// to the child that carries on.
#include "solvaned/detach.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "solvaned/interrupt.hpp"

namespace solvane::daemon {
namespace {

struct HandoverPipe {
  int ends[2] = {-1, -1};
  HandoverPipe() { EXPECT_EQ(::pipe(ends), 0); }
  ~HandoverPipe() {
    close_write();
    ::close(ends[0]);
  }
  void close_write() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  void put(char byte) const { [[maybe_unused]] const auto written = ::write(ends[1], &byte, 1); }
  // -1 at the end of the file.
  int get() const {
    char byte = 0;
    ssize_t got;
    while ((got = ::read(ends[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1 ? byte : -1;
  }
};

enum class StopComes { Never, BeforeTheFork, AfterTheParentBeganToLeave };

struct HandoverOutcome {
  int parent_status = -1;
  // Whether the stop was pending in the child once it took over; -1: no word.
  int child_has_stop = -1;
};

// A parent forks; the child says it is about to take over, takes over and
// says whether the stop is pending. The parent leaves only then, at this
// test's word, and waits for its next word before it ends: a stop can reach
// it after it began to leave, while the child has long been waiting.
HandoverOutcome run_stop_handover(StopComes when, int signal) {
  HandoverPipe left, words, report;
  const pid_t parent = ::fork();
  if (parent == 0) {
    // As main has them before it detaches.
    block_stop_signals();
    ::signal(SIGPIPE, SIG_IGN);
    if (when == StopComes::BeforeTheFork) ::kill(::getpid(), signal);
    StopHandover handover;
    if (::fork() == 0) {
      report.put('w');
      handover.take_over();
      sigset_t pending;
      sigemptyset(&pending);
      ::sigpending(&pending);
      report.put(sigismember(&pending, signal) == 1 ? 1 : 0);
      ::_exit(0);
    }
    words.get();
    handover.leave();
    left.put('l');
    words.get();
    ::_exit(0);
  }
  // Only the others write: a parent or child that dies unheard ends the read.
  left.close_write();
  report.close_write();
  HandoverOutcome outcome;
  if (parent < 0) return outcome;
  if (report.get() == 'w') {
    words.put('l');
    if (left.get() == 'l' && when == StopComes::AfterTheParentBeganToLeave) ::kill(parent, signal);
  }
  words.put('e');
  int status = 0;
  if (::waitpid(parent, &status, 0) == parent) outcome.parent_status = status;
  // A bound, not a timing: a child that never hears of the parent's end fails
  // the test instead of hanging it.
  pollfd ready{report.ends[0], POLLIN, 0};
  if (::poll(&ready, 1, 60'000) == 1) outcome.child_has_stop = report.get();
  return outcome;
}

TEST(StopHandover, AStopThatReachesTheParentBeforeItEndsIsPendingInTheChild) {
  const struct {
    StopComes when;
    int signal;
    int child_has_stop;
  } cases[] = {
      {StopComes::Never, SIGTERM, 0},
      {StopComes::BeforeTheFork, SIGINT, 1},
      {StopComes::BeforeTheFork, SIGTERM, 1},
      // Comes while the child already waits, after the parent handed over
      // what was pending.
      {StopComes::AfterTheParentBeganToLeave, SIGHUP, 1},
      {StopComes::AfterTheParentBeganToLeave, SIGTERM, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "when " << static_cast<int>(c.when) << ", signal " << c.signal);
    const HandoverOutcome outcome = run_stop_handover(c.when, c.signal);
    // A stop that reached it does not end the parent: it leaves with 0.
    EXPECT_TRUE(WIFEXITED(outcome.parent_status) && WEXITSTATUS(outcome.parent_status) == 0) << outcome.parent_status;
    EXPECT_EQ(outcome.child_has_stop, c.child_has_stop);
  }
}

}  // namespace
}  // namespace solvane::daemon
