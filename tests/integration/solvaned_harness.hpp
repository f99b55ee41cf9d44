#pragma once
// solvaned as a child process in the foreground, against the house simulator
// on a free loopback port: its log, its exit status and what the simulator saw.
// Waits poll for log lines or simulator counters with a deadline; nothing
// sleeps a fixed time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server.hpp"
#include "simulator.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace solvane::integration {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline const std::string kDaemonHouse = std::string(SOLVANE_SOURCE_DIR) + "/examples/house.json";
// Generous: sanitized builds on a loaded machine are slow; only failures wait this long.
inline constexpr auto kDeadline = std::chrono::seconds(30);

inline bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// solvaned as a child process with its output in pipes, read by a thread.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv_text = {SOLVANED_BINARY};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // The environment is built before the fork: after it only exec may follow.
    std::vector<std::string> env_text = {"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("HOME=", 0) != 0 && entry.rfind("SOLVANE_LOGLEVEL=", 0) != 0) env_text.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, STDIN_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_output(o, e); });
  }

  ~Daemon() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }

  void signal(int number) { ::kill(pid_, number); }

  // Waits for a log line that satisfies `match`; false at the deadline.
  bool wait_for(const std::function<bool(const std::string&)>& match, int occurrences = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, Clock::now() + kDeadline, [&] {
      int seen = 0;
      for (const auto& line : err_) seen += match(line) ? 1 : 0;
      return seen >= occurrences || closed_;
    }) && count_locked(match) >= occurrences;
  }
  bool wait_for_text(const std::string& text, int occurrences = 1) {
    return wait_for([&](const std::string& line) { return line.find(text) != std::string::npos; }, occurrences);
  }
  bool wait_for_ending(const std::string& tail) {
    return wait_for([&](const std::string& line) { return ends_with(line, tail); });
  }

  // The exit status, or -1 when the process did not end by the deadline.
  int wait_exit() {
    for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return -1;
  }

  long count(const std::string& text) {
    std::lock_guard lock(mutex_);
    return count_locked([&](const std::string& line) { return line.find(text) != std::string::npos; });
  }
  std::vector<std::string> out() {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // The log, for failure messages.
  std::string log_text() {
    std::string text;
    for (const auto& line : log()) text += line + "\n";
    return text;
  }

 private:
  long count_locked(const std::function<bool(const std::string&)>& match) const {
    long n = 0;
    for (const auto& line : err_) n += match(line) ? 1 : 0;
    return n;
  }

  void read_output(int out, int err) {
    std::string partial[2];
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const auto got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        partial[i].append(buffer, static_cast<std::size_t>(got));
        std::lock_guard lock(mutex_);
        for (auto end = partial[i].find('\n'); end != std::string::npos; end = partial[i].find('\n')) {
          (i == 0 ? out_ : err_).push_back(partial[i].substr(0, end));
          partial[i].erase(0, end + 1);
        }
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> out_, err_;
  bool closed_ = false;
};

// Waits until `condition` holds; false at the deadline.
inline bool eventually(const std::function<bool()>& condition) {
  for (const auto until = Clock::now() + kDeadline; Clock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

class SolvanedTest : public ::testing::Test {
 protected:
  SolvanedTest() : sim(house_sim::Simulator::load_file(kDaemonHouse)), server(*sim) {}

  std::uint16_t serve() { return port = server.start(port); }

  // solvaned -n against the simulator (which need not be listening yet).
  std::unique_ptr<Daemon> start(std::vector<std::string> args) {
    if (port == 0) {
      port = server.start();  // a free port, kept for later starts
    }
    args.insert(args.begin(), {"-n", "-H", "ws://127.0.0.1", "-P", std::to_string(port)});
    return std::make_unique<Daemon>(args, home.path().string());
  }

  // The daemon's main loop has run its first cycle.
  bool running() {
    return eventually([&] { return sim->calls("Hems.SetSolvaneState") > 0; });
  }

  testing::TempDir home;
  std::unique_ptr<house_sim::Simulator> sim;
  house_sim::Server server;
  std::uint16_t port = 0;
};

}  // namespace solvane::integration
