#pragma once
// A solvaned child process whose standard output and error go to a log file,
// so a test needs no reader thread: it reads the file when it wants the log.
//
//   SolvanedFileProcess daemon(SOLVANED_BINARY, {"-n", "-H", "ws://127.0.0.1", "-P", port, "-v"},
//                          home.path().string(), home.file("daemon.log"));
//   ... poll the simulator ...
//   daemon.stop();   // SIGTERM, then the exit status
//
// The environment is the test's, with HOME replaced and SOLVANE_LOGLEVEL left out.
#include <sys/types.h>

#include <string>
#include <vector>

namespace solvane::testing {

class SolvanedFileProcess {
 public:
  SolvanedFileProcess(const std::string& binary, const std::vector<std::string>& args, const std::string& home,
                  std::string log_path);
  // Kills a process still running.
  ~SolvanedFileProcess();
  SolvanedFileProcess(const SolvanedFileProcess&) = delete;
  SolvanedFileProcess& operator=(const SolvanedFileProcess&) = delete;

  // SIGTERM and the exit status (-1 when it did not end within `seconds`).
  int stop(double seconds = 30.0);
  // Everything the process wrote so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string log_path_;
};

}  // namespace solvane::testing
