// solvane-house-sim: a stand-in nymea server with a simulated house, for the
// demo and for tests on real sockets.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <boost/program_options.hpp>
#include <fmt/format.h>

#include "house_line.hpp"
#include "http_fakes.hpp"
#include "server.hpp"
#include "simulator.hpp"
#include "solvane/foundation/clock.hpp"

namespace po = boost::program_options;

namespace {

// --start: POSIX seconds, or a local date-time as the house file takes it.
double start_time(const std::string& text) {
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (!text.empty() && end == text.c_str() + text.size()) return house_sim::parse_start(seconds);
  return house_sim::parse_start(text);
}

// Midnight of t's local day, POSIX seconds.
double local_midnight(double t) {
  const std::tm tm = solvane::to_local_tm(t);
  return std::floor(t) - tm.tm_hour * 3600 - tm.tm_min * 60 - tm.tm_sec;
}

// The house file's "events": state writes at a time of day, played whenever
// the simulated clock passes them (a grid operator's limit at the evening
// peak, say). At start the day's earlier events set the scene.
class EventPlayer {
 public:
  // `duration_factor`: what the records an event sets have their durations
  // divided by (see --scale-durations).
  EventPlayer(const house_sim::Json& events, double duration_factor) : duration_factor_(duration_factor) {
    for (const auto& event : events) {
      const std::string time = event["time"].get<std::string>();
      events_.push_back({std::stoi(time.substr(0, 2)) * 3600.0 + std::stoi(time.substr(3)) * 60.0, event});
    }
    std::stable_sort(events_.begin(), events_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  void start(house_sim::Simulator& sim) {
    last_ = sim.now();
    for (const auto& [offset, event] : events_) {
      if (local_midnight(last_) + offset <= last_) apply(sim, event, false);
    }
  }

  void play(house_sim::Simulator& sim) {
    const double now = sim.now();
    // A clock that jumped days ahead (Sim.SetSpeed 1e300 reaches the year
    // 9999 at once) plays the last day only: each pass stays short, and the
    // loop below still sees the stop signals.
    const double from = std::max(last_, now - 86400);
    for (double day = local_midnight(from); day <= now; day = local_midnight(day + 90000)) {
      for (const auto& [offset, event] : events_) {
        if (day + offset > from && day + offset <= now) apply(sim, event, true);
      }
    }
    last_ = now;
  }

 private:
  void apply(house_sim::Simulator& sim, const house_sim::Json& event, bool announce) const {
    std::string text;
    if (event.contains("records")) {
      for (const auto& [key, value] : event["records"].items()) {
        sim.set_record(key, duration_factor_ == 1 ? value : house_sim::scale_record_durations(value, duration_factor_));
        text += fmt::format("{}{}", text.empty() ? "" : ", ", key);
      }
      if (announce) std::cout << fmt::format("{}  energy records set: {}", event["time"].get<std::string>(), text) << std::endl;
      return;
    }
    for (const auto& [name, value] : event["states"].items()) {
      sim.set_state(event["thing"].get<std::string>(), name, value, false);
      text += fmt::format("{}{} = {}", text.empty() ? "" : ", ", name, value.dump());
    }
    if (announce) {
      std::cout << fmt::format("{}  {}: {}", event["time"].get<std::string>(), event["thing"].get<std::string>(), text)
                << std::endl;
    }
  }

  std::vector<std::pair<double, house_sim::Json>> events_;
  double duration_factor_;
  double last_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  po::options_description desc("solvane-house-sim options");
  desc.add_options()("help,h", "show this help")(
      "house", po::value<std::string>()->default_value("examples/house.json"), "house file (JSON)")(
      "port", po::value<unsigned>()->default_value(4444), "port on 127.0.0.1 (0 = any free port)")(
      "tls", po::bool_switch(), "serve wss:// with a freshly generated self-signed certificate")(
      "user", po::value<std::string>(), "require JSONRPC.Authenticate with this user")(
      "password", po::value<std::string>(), "... and this password")(
      "speed", po::value<double>(), "simulated seconds per real second (default: the house file's, else 1)")(
      "start", po::value<std::string>(), "simulated start time: POSIX seconds or local YYYY-MM-DDTHH:MM:SS")(
      "house-line", po::value<double>()->default_value(15),
      "print a line of the house every this many simulated minutes (0: never)")(
      "pinned", po::bool_switch(), "hold the simulated time still (Sim.AdvanceTime moves it)")(
      "scale-durations", po::bool_switch(),
      "divide the durations in the energy records (minimum on-times, dwell, daily maximums, phase switch delay, "
      "PV-surplus dead time) by the speed, so that a daemon counting them in real seconds holds them as long in "
      "the house as the records say")(
      "hello-timeout", po::value<double>()->default_value(10.0), "seconds a client has to send JSONRPC.Hello")(
      "idle-timeout", po::value<double>()->default_value(120.0), "seconds after Hello before a silent client is closed")(
      "max-connections", po::value<std::size_t>()->default_value(256), "connections served at once; more are refused")(
      "http-port", po::value<unsigned>(), "also serve the fake optimizer and PV forecast services on this port (0 = any free port)")(
      "http-tls", po::bool_switch(), "serve those over https with a freshly generated self-signed certificate");
  po::variables_map vm;
  try {
    po::store(po::parse_command_line(argc, argv, desc), vm);
    po::notify(vm);
  } catch (const po::error& e) {
    std::cerr << "solvane-house-sim: " << e.what() << "\n" << desc;
    return 2;
  }
  if (vm.count("help")) {
    std::cout << desc;
    return 0;
  }
  if (vm.count("user") != vm.count("password")) {
    std::cerr << "solvane-house-sim: --user and --password go together\n";
    return 2;
  }
  if (vm.count("http-port") && vm["http-port"].as<unsigned>() > 65535) {
    std::cerr << "solvane-house-sim: --http-port must be at most 65535\n";
    return 2;
  }
  if (vm["port"].as<unsigned>() > 65535) {
    std::cerr << "solvane-house-sim: --port must be at most 65535\n";
    return 2;
  }
  // The password must not stay visible in the process list.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--password" && i + 1 < argc) {
      std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
    } else if (arg.rfind("--password=", 0) == 0) {
      std::memset(argv[i] + 11, '*', arg.size() - 11);
    }
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    auto sim = house_sim::Simulator::load_file(vm["house"].as<std::string>());
    // What the simulator does not keep: the profiles for the HTTP fakes, the events.
    std::ifstream house_file(vm["house"].as<std::string>());
    const auto house = house_sim::Json::parse(house_file, nullptr, false);
    if (vm.count("start")) sim->set_time(start_time(vm["start"].as<std::string>()), vm["pinned"].as<bool>());
    else if (vm["pinned"].as<bool>()) sim->set_time(sim->now(), true);
    if (vm.count("speed")) {
      if (vm["speed"].as<double>() < 0) throw house_sim::RpcError("--speed must not be negative");
      bool keep_pinned = sim->pinned();
      sim->set_speed(vm["speed"].as<double>());
      if (keep_pinned) sim->set_time(sim->now(), true);
    }
    house_sim::ServerOptions options;
    if (vm.count("user")) {
      options.user = vm["user"].as<std::string>();
      options.password = vm["password"].as<std::string>();
    }
    options.tls = vm["tls"].as<bool>();
    options.hello_timeout_seconds = vm["hello-timeout"].as<double>();
    options.idle_timeout_seconds = vm["idle-timeout"].as<double>();
    options.max_connections = vm["max-connections"].as<std::size_t>();
    // The durations of the house file's records and of those its events set,
    // divided by the speed the simulator starts with.
    double duration_factor = 1;
    if (vm["scale-durations"].as<bool>()) {
      const double speed = sim->call("Sim.GetTime", house_sim::Json::object())["speed"].get<double>();
      if (speed > 0 && !sim->pinned()) duration_factor = speed;
      if (house.is_object() && house.contains("energy") && house["energy"].is_object()) {
        for (const auto& [key, value] : house["energy"].items()) {
          if (!value.is_null()) sim->set_record(key, house_sim::scale_record_durations(sim->record(key), duration_factor));
        }
      }
    }
    EventPlayer events(house.is_object() && house.contains("events") ? house["events"] : house_sim::Json::array(),
                       duration_factor);
    // Before anyone connects: the day's earlier events set the scene.
    events.start(*sim);
    house_sim::Server server(*sim, options);
    server.start(static_cast<std::uint16_t>(vm["port"].as<unsigned>()));
    std::cout << "solvane-house-sim: serving \"" << vm["house"].as<std::string>() << "\" on "
              << server.url() << (options.user ? " (login required)" : "") << std::endl;
    if (server.tls()) {
      std::cout << "solvane-house-sim: certificate SHA-256 " << server.certificate_fingerprint()
                << std::endl;
    }
    if (vm["scale-durations"].as<bool>()) {
      std::cout << fmt::format("solvane-house-sim: the energy records' durations divided by {} (the speed)",
                               duration_factor)
                << std::endl;
    }
    std::unique_ptr<house_sim::HttpFakes> http;
    if (vm.count("http-port")) {
      http = std::make_unique<house_sim::HttpFakes>(house.is_object() && house.contains("model") ? house["model"]
                                                                                                 : house_sim::Json::object());
      if (vm["http-tls"].as<bool>()) http->enable_tls();
      http->start(static_cast<std::uint16_t>(vm["http-port"].as<unsigned>()));
      sim->set_sim_extension([fakes = http.get()](const std::string& method, const house_sim::Json& params) {
        return fakes->sim_call(method, params);
      });
      std::cout << "solvane-house-sim: fake HTTP services on " << http->base_url() << std::endl;
    }
    const double every = vm["house-line"].as<double>() * 60;
    if (every < 0) throw house_sim::RpcError("--house-line must not be negative");
    if (every > 0) std::cout << "solvane-house-sim: " << house_sim::house_line_legend() << std::endl;
    // Until a stop signal: the house line whenever the simulated clock passes
    // another multiple of the interval.
    double printed = every > 0 ? std::floor(sim->now() / every) : 0;
    const timespec poll{0, 200'000'000};
    while (sigtimedwait(&stop_signals, nullptr, &poll) < 0) {
      events.play(*sim);
      if (every <= 0) continue;
      const double due = std::floor(sim->now() / every);
      if (due == printed) continue;
      printed = due;
      auto overview = sim->overview();
      overview["time"] = due * every;  // the line names the interval's start
      std::cout << house_sim::house_line(overview) << std::endl;
    }
    std::cout << "solvane-house-sim: stopping" << std::endl;
    if (http) {
      sim->set_sim_extension({});
      http->stop();
    }
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "solvane-house-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
