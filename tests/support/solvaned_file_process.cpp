/*
 * Runs a program as a child process with its own HOME and its output in a log file, and ends it
 * with the object. stop() asks with SIGTERM and polls for the exit; the destructor kills a child
 * that has not been reaped. exited_ links the two: once it is set, pid_ is no longer signalled, as
 * the system may reuse it.
 */
#include "support/solvaned_file_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace solvane::testing {

SolvanedFileProcess::SolvanedFileProcess(const std::string& binary, const std::vector<std::string>& args,
                                 const std::string& home, std::string log_path)
    : log_path_(std::move(log_path)) {
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = {"HOME=" + home};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The inherited HOME is dropped so only the given one remains, and SOLVANE_LOGLEVEL so the
    // caller's setting does not reach the child.
    if (entry.rfind("HOME=", 0) != 0 && entry.rfind("SOLVANE_LOGLEVEL=", 0) != 0) env_text.push_back(entry);
  }
  std::vector<char*> argv;
  std::vector<char*> envp;
  // Pointers are taken only now that the string vectors are complete; growing them could move the
  // text.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above, so that stderr joins the log and not the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int failed = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) throw std::runtime_error("cannot start " + binary);
}

SolvanedFileProcess::~SolvanedFileProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int SolvanedFileProcess::stop(double seconds) {
  if (!exited_) ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!exited_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // An exit code of 3 gives 3; death by SIGTERM, signal 15, gives 128 + 15 = 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else if (std::chrono::steady_clock::now() > until) {
      return -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return status_;
}

std::string SolvanedFileProcess::log() const {
  std::ifstream file(log_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace solvane::testing
