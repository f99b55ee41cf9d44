#pragma once
// A small read-only inspection shell on the terminal: devices, states,
// controllers, configuration, schedules. It reads what the user typed between
// main-loop cycles without waiting, so the loop (and the grid limits it
// enforces) never stops for it. It evaluates nothing: each line is one of a
// few fixed commands.
#include <cstdio>
#include <string>

namespace solvane {
class EMS;
}

namespace solvane::daemon {

class InspectionShell {
 public:
  InspectionShell(int input_fd, std::FILE* output);

  // Answers every complete line typed since the last call; returns at once
  // when there is none. End of input closes the shell.
  void poll(EMS& ems);
  bool open() const { return open_; }

  // The answer to one command line (ends with a line end unless empty).
  std::string answer(EMS& ems, const std::string& line);

 private:
  void write(const std::string& text);

  int input_fd_;
  std::FILE* output_;
  std::string pending_;
  bool open_ = true;
  bool greeted_ = false;
};

}  // namespace solvane::daemon
