#pragma once
#include <string>

namespace solvane::daemon {

// Detaches from the terminal as a Unix daemon: two forks around setsid (the
// parents leave with status 0, each handing a stop that reached it on to the
// next), umask 027, working directory /, inherited descriptors closed,
// standard streams on /dev/null. Returns in the detached process. Start no
// thread before it: threads do not survive a fork.
void detach();

// Carries a stop across a fork from the parent that leaves to the child that
// goes on: a pending signal does not cross a fork, and the child must not go
// on before the parent has ended, or a stop that reached the parent after the
// child looked would be lost. Stop signals must be blocked (main blocks them
// first). Built before the fork; the parent calls leave, the child take_over.
class StopHandover {
 public:
  StopHandover();
  ~StopHandover();
  StopHandover(const StopHandover&) = delete;
  StopHandover& operator=(const StopHandover&) = delete;

  // In the parent, right before it ends: a stop pending now or arriving
  // until then goes to the child. Call it once in a process.
  void leave();
  // In the child: returns once the parent has ended, with the stops it
  // handed over pending here.
  void take_over();

 private:
  int read_end_ = -1;
  int write_end_ = -1;
};

// The path made absolute against the current directory, for paths used
// after detaching.
std::string absolute_path(const std::string& path);

}  // namespace solvane::daemon
