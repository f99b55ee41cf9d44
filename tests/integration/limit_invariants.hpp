#pragma once
// What a consumption limit (LPC) must hold in the house, whatever a row does:
// one checker, fed with samples of the simulator's true states and with the
// writes of its action log, in the order they came, and the row's marks of
// what it does to the daemon. Every row that watches a house under a
// consumption limit runs it (LimitWatch samples a simulator for it).
//
// The aim: 0.99 x the limit + what the PV produces + what batteries outside
// the limit discharge. A cycle: one of the daemon's main loop, counted as the
// simulator is asked for its things, so a slow machine takes longer, never
// fails. kSlack is the simulator's rounding, on the daemon's side.
//
// 1. Never over the aim: under a standing limit the controllable devices
//    draw at most the aim + kSlack. An excess that starts (a device starts
//    drawing, the house or the limit moves) may stand for one cycle: it is a
//    fault once a sample shows it still standing two cycles after the one it
//    started in (the next cycle read it and wrote its cut). Where a row
//    declares a pace (a limit that starts or tightens while the daemon runs,
//    the household moving the draw) the bound is the aim + what is left of
//    the gap, which the controller closes by 5 % a cycle after `lag` cycles:
//    gap x 0.95^(cycles since the mark - lag). A gap not given is the
//    largest excess over the aim before the next cycle begins. While nymea
//    refuses a device's writes (refused()), it counts at what it draws: the
//    bound is at least that, so the others are cut for it.
// 2. No device cut below what it draws while the others leave it room. A
//    write nymea took under a standing limit that takes a device below what
//    it drew when the write's cycle began (an SG-Ready level down, a charger
//    switched off or its current lowered, a set-point or power limit below
//    its draw, by more than 50 W) is
//    - needless when, from that cycle's start to the end of the next two, the
//      others' draw plus the device's draw before the cut stays within the aim
//      - kSlack at every sample. A cut for another device's raise in the same
//      cycle is right once that raise fills the room: the others then draw it.
//    - too deep when, from the write until the next cycle begins (the
//      cycle's other cuts and raises in), the house draws at most the aim -
//      kSlack - one step of the device: the next step up would have fitted
//      (a charger's ampere on its phases, its minimum current when switched
//      off, the extra draw of the SG-Ready level above, 50 W for a set-point
//      or power limit). Room that frees later (a device's own steering moves
//      it down) is the relaxing steps' to fill, at their pace.
//    Not judged: a move down to no less than a draw the row declares the
//    device's own steering asks for (steers(): an SG-Ready pump's Low at
//    night; steers_once(): the charger a start switches off, as its
//    controller reads its configuration anew), and cuts while a device's
//    draw is hidden from the daemon (blind(): it counts at its limit, on the
//    safe side).
// 3. No relay on -> off -> on and no SG-Ready level down -> up -> down within
//    60 s while the limit stands throughout, among the writes nymea took in
//    one run of the daemon (relays: the charger's power, the rod's
//    activateControlConsumer, the pool pump's power).
// 4. A device that draws nothing (< 50 W) gets at most 2 writes of its
//    ceiling (a set-point or power-limit state, see ceiling_state, of a value
//    50 W or more above its draw: one that limits nothing) within any 60 s of one run under
//    a standing limit: a write after which it draws by the end of the next
//    cycle, or made in the cycle that switches it on, starts it and does not
//    count.
//
// A run is the time from a start() mark to the next stop() mark: a stop's
// give-backs and the house between runs are nobody's cuts. Within a run an
// excess is judged from its judge() mark on (the first cycle's writes are in).
//
//   LimitWatch watch(*sim);                 // samples from now on
//   watch.steers("Heat pump", 600.0);       // its steering asks for Low
//   watch.start(); daemon = start({"-v"});  // the run's writes are judged
//   ... first cycle written ...; watch.judge();
//   watch.pace(); sim->set_state(box, "lpcValue", 1000.0);  // tightens
//   watch.stop(); daemon->stop();
//   EXPECT_EQ(watch.verdict(), "");
#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace house_sim {
class Simulator;
}

namespace solvane::integration {

enum class LimitKind { Battery, Rod, Pump, Charger };

struct LimitDevice {
  std::string thing;  // its name in the simulator
  LimitKind kind;
};

// The house as the checker knows it.
struct LimitHouse {
  // The controllable devices, one of each kind at most.
  std::vector<LimitDevice> devices;
  // Relays: (thing, state) whose writes switch something on and off.
  std::vector<std::pair<std::string, std::string>> relays;
  // W the SG-Ready pump draws at each level, lowest first.
  std::vector<std::pair<std::string, double>> levels;
  int charger_min_current = 6;  // A
  // The battery counts in the limit; else its discharge adds to the aim.
  bool battery_in_limit = true;
  // s by which the daemon's readings of the draws lag: an excess may stand
  // that much longer.
  double reading_lag = 0;

  // The example house's.
  static LimitHouse example();
};

// The states that carry a device's ceiling (invariant 4).
bool ceiling_state(LimitKind kind, const std::string& state);

// One look at the house.
struct LimitSample {
  double time = 0;                 // simulated POSIX s
  std::size_t cycle = 0;           // the daemon's cycles begun
  std::optional<double> limit;     // W, while a consumption limit stands
  double pv = 0;                   // W produced
  double outside = 0;              // W discharged by batteries outside the limit
  std::vector<double> draw;        // W per LimitHouse::devices, >= 0
  std::string level;               // the SG-Ready pump's mode
  int phases = 3;                  // the charger's
};

// One Integrations.ExecuteAction of the simulator's action log.
struct LimitWrite {
  double time = 0;
  std::string thing, state;
  nlohmann::ordered_json value;
  bool taken = false;  // nymea wrote it
};

enum class LimitMarkKind { Start, Stop, Judge, Pace, Blind, Sees, Refused, Takes, Steers, SteersOnce };

struct LimitMark {
  LimitMarkKind kind;
  double time = 0;
  std::size_t cycle = 0;
  std::optional<double> gap = std::nullopt;  // Pace: W over the aim, none: as seen; Steers: W
  double lag = 5;                            // Pace: cycles before the controller closes it
  std::string thing = {};                    // Blind, Sees, Refused, Takes, Steers
};

class LimitInvariants {
 public:
  static constexpr double kSlack = 20;  // W

  explicit LimitInvariants(LimitHouse house = LimitHouse::example()) : house_(std::move(house)) {}

  // In the order they came.
  void add(LimitSample sample) { timeline_.emplace_back(std::move(sample)); }
  void add(LimitWrite write) { timeline_.emplace_back(std::move(write)); }
  void add(LimitMark mark) { timeline_.emplace_back(std::move(mark)); }

  // A text per fault found (the first few of each invariant), each naming
  // the time (s since the first sample), the cycle, the device and figures.
  std::vector<std::string> faults() const;

  const LimitHouse& house() const { return house_; }

 private:
  LimitHouse house_;
  std::vector<std::variant<LimitSample, LimitWrite, LimitMark>> timeline_;
};

// The controllable devices' draw now: the sum of max(0, currentPower) over
// the example house's battery, rod, heat pump and charger.
double controllable_draw(house_sim::Simulator& sim);

// Samples a simulator for a LimitInvariants in a thread of its own, every
// 20 ms, from construction to verdict(); the marks are the row's.
class LimitWatch {
 public:
  explicit LimitWatch(house_sim::Simulator& sim, LimitHouse house = LimitHouse::example());
  ~LimitWatch();
  LimitWatch(const LimitWatch&) = delete;
  LimitWatch& operator=(const LimitWatch&) = delete;

  // The draw a device's own steering asks for from here: a move down to it
  // is not a cut; once: only the next such move.
  void steers(const std::string& thing, double watts) { mark({LimitMarkKind::Steers, 0, 0, watts, 5, thing}); }
  void steers_once(const std::string& thing, double watts) {
    mark({LimitMarkKind::SteersOnce, 0, 0, watts, 5, thing});
  }
  // A daemon starts: its writes are judged from here.
  void start() { mark({LimitMarkKind::Start}); }
  // The daemon stops or is killed: what it gives back is not judged.
  void stop() { mark({LimitMarkKind::Stop}); }
  // Its first cycle's writes are in: an excess counts from here.
  void judge() { mark({LimitMarkKind::Judge}); }
  // The limit starts or tightens, or the house moves, while the daemon runs:
  // paced from here (see invariant 1).
  void pace(std::optional<double> gap = std::nullopt, double lag = 5) {
    mark({LimitMarkKind::Pace, 0, 0, gap, lag});
  }
  // The daemon cannot see this device's draw from here, or sees it again.
  void blind(const std::string& thing) { mark({LimitMarkKind::Blind, 0, 0, std::nullopt, 5, thing}); }
  void sees(const std::string& thing) { mark({LimitMarkKind::Sees, 0, 0, std::nullopt, 5, thing}); }
  // nymea refuses this device's writes from here, or takes them again: what
  // it draws meanwhile is room the others are cut for.
  void refused(const std::string& thing) { mark({LimitMarkKind::Refused, 0, 0, std::nullopt, 5, thing}); }
  void takes(const std::string& thing) { mark({LimitMarkKind::Takes, 0, 0, std::nullopt, 5, thing}); }

  // The faults so far, one a line; empty when none. Stops sampling.
  std::string verdict();

 private:
  void mark(LimitMark mark);
  void look();  // under mutex_
  void run();

  house_sim::Simulator& sim_;
  std::mutex mutex_;
  LimitInvariants checker_;
  std::size_t actions_seen_ = 0;
  std::size_t action_calls_ = 0;
  double first_action_ = 0;  // simulated s of the log's first write
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace solvane::integration
