// The checker of what a consumption limit must hold, and the simulator's
// sampler that feeds it (see limit_invariants.hpp for the rules).
#include "integration/limit_invariants.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <iterator>
#include <memory>

#include <fmt/format.h>

#include "simulator.hpp"

namespace solvane::integration {

namespace {

using Json = nlohmann::ordered_json;

constexpr double kSafetyMargin = 0.99;  // of the limit: the controller's aim
constexpr double kPaceGain = 0.05;      // of the gap the controller closes a cycle
constexpr double kNothing = 50;         // W: below it a device draws nothing
constexpr double kSetpointStep = 50;    // W: a set-point's or power limit's step
constexpr double kVolts = 230;
constexpr double kFlipWindow = 60;      // s: no relay or level back and forth within it
constexpr std::size_t kCeilingWrites = 2;  // a minute, to a device that draws nothing
constexpr std::size_t kShownPerInvariant = 5;

// A sample as judged: where it stands among the runs and marks.
struct Seen {
  // Points into the timeline handed to the Judge, which must outlive it and must not grow
  // meanwhile.
  const LimitSample* sample;
  int run;               // -1: no daemon run
  bool judged;           // an excess counts
  const LimitMark* pace; // the last pace declared in this run
  bool blind;            // a device's draw hidden from the daemon
  double total;          // W the controllable devices draw
  double aim;            // W, under a limit
  double refused;        // W drawn by devices whose writes nymea refuses
};

// A draw a device's own steering asks for (a Steers mark).
struct Steering {
  double watts;
  bool once;
  // Set once a steers_once() allowance has been spent. A plain steers() allowance leaves it false
  // and goes on applying.
  bool used = false;
};

struct Written {
  const LimitWrite* write;
  int run;
  std::size_t before;  // the last sample before it; npos: none
  std::size_t cycle;   // that sample's cycle
  bool blind;
  std::shared_ptr<Steering> steering;  // of its thing, if any
};

// Stands for "no sample" where an index is expected; it has to be tested before indexing seen_.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The faults of one invariant, the first few shown.
struct Faults {
  const char* invariant;
  std::vector<std::string> texts = {};
  void add(std::string text) { texts.push_back(std::move(text)); }
  void into(std::vector<std::string>& all) const {
    // Caps the output so that one lasting fault cannot bury the other invariants: 8 texts give the
    // first 5 and a line "3 more".
    for (std::size_t i = 0; i < texts.size() && i < kShownPerInvariant; ++i) all.push_back(texts[i]);
    if (texts.size() > kShownPerInvariant) {
      all.push_back(fmt::format("{}: {} more", invariant, texts.size() - kShownPerInvariant));
    }
  }
};

// Judges one finished timeline. The constructor walks it once, giving each sample and write the
// run and marks in force at that point; the four checks then work on seen_ and written_ alone. A
// write refers to samples by index into seen_, so the order of the timeline is what ties the two
// together.
class Judge {
 public:
  Judge(const LimitHouse& house, const std::vector<std::variant<LimitSample, LimitWrite, LimitMark>>& timeline)
      : house_(house) {
    walk(timeline);
  }

  std::vector<std::string> faults() {
    over_the_aim();
    cuts();
    back_and_forth();
    ceilings();
    std::vector<std::string> all;
    // Without a judge() mark no excess could ever count, and the verdict would come out empty. A
    // row under a limit that forgot the mark therefore gets a fault of its own.
    if (!judged_ && limited_in_run_) all.push_back("never over the aim: no judge() mark, nothing was judged");
    for (const Faults* f : {&over_, &needless_, &flips_, &ceiling_}) f->into(all);
    return all;
  }

 private:
  void walk(const std::vector<std::variant<LimitSample, LimitWrite, LimitMark>>& timeline) {
    // Runs are numbered from 0 in the order of their start marks; run falls back to -1 between
    // them, while runs keeps counting.
    int run = -1, runs = 0;
    bool judged = false;
    const LimitMark* pace = nullptr;
    // These and the steering outlive a stop and a new start, unlike judged and pace: a blind
    // device stays blind until its Sees mark.
    std::set<std::string> blind, refused;
    std::map<std::string, std::shared_ptr<Steering>> steering;
    for (const auto& entry : timeline) {
      if (const auto* mark = std::get_if<LimitMark>(&entry)) {
        switch (mark->kind) {
          case LimitMarkKind::Start:
            run = runs++;
            judged = false;
            pace = nullptr;
            // The index of the next sample to come. It equals seen_.size() if none follows, which
            // at() checks for.
            run_starts_.push_back(seen_.size());
            break;
          case LimitMarkKind::Stop:
            run = -1;
            judged = false;
            break;
          case LimitMarkKind::Judge:
            // A Judge mark outside a run has no effect.
            judged = run >= 0;
            judged_ = judged_ || judged;
            break;
          case LimitMarkKind::Pace:
            pace = mark;
            paces_.push_back({mark, seen_.size()});
            break;
          case LimitMarkKind::Blind:
            blind.insert(mark->thing);
            break;
          case LimitMarkKind::Sees:
            blind.erase(mark->thing);
            break;
          case LimitMarkKind::Refused:
            refused.insert(mark->thing);
            break;
          case LimitMarkKind::Takes:
            refused.erase(mark->thing);
            break;
          case LimitMarkKind::Steers:
          case LimitMarkKind::SteersOnce:
            // A new mark puts a fresh Steering in the map. Writes already recorded keep the one
            // that stood when they came, and writes sharing one see its used flag together.
            steering[mark->thing] =
                std::make_shared<Steering>(Steering{mark->gap.value_or(0), mark->kind == LimitMarkKind::SteersOnce});
            break;
        }
      } else if (const auto* sample = std::get_if<LimitSample>(&entry)) {
        double total = 0;
        for (const double draw : sample->draw) total += draw;
        // With a limit of 4200 W and 1000 W of PV the aim is 4158 + 1000 = 5158 W. Without a limit
        // it is 0 and means nothing, so the checks look at sample->limit first.
        const double aim = sample->limit ? *sample->limit * kSafetyMargin + sample->pv + sample->outside : 0;
        double refused_draw = 0;
        for (std::size_t d = 0; d < house_.devices.size(); ++d) {
          if (refused.count(house_.devices[d].thing) != 0) refused_draw += sample->draw[d];
        }
        seen_.push_back({sample, run, judged, pace, !blind.empty(), total, aim, refused_draw});
        limited_in_run_ = limited_in_run_ || (run >= 0 && sample->limit);
      } else {
        const auto& write = std::get<LimitWrite>(entry);
        // Writes come between samples, so the last sample before a write supplies its cycle and
        // the state of the house it was made in.
        const std::size_t before = seen_.empty() ? kNone : seen_.size() - 1;
        const auto steered = steering.find(write.thing);
        written_.push_back({&write, run, before, before == kNone ? 0 : seen_[before].sample->cycle, !blind.empty(),
                            steered == steering.end() ? nullptr : steered->second});
      }
    }
    // A gap is measured on samples that come after its mark, so this has to wait until the whole
    // timeline has been read.
    for (auto& [mark, from] : paces_) gaps_[mark] = gap_seen(*mark, from);
  }

  // The largest excess over the aim from the mark until the cycle after the
  // first one that saw the limit has begun.
  double gap_seen(const LimitMark& mark, std::size_t from) const {
    // A gap the row gave is taken as it is, without looking at samples.
    if (mark.gap) return *mark.gap;
    double gap = 0;
    std::optional<std::size_t> until;
    for (std::size_t i = from; i < seen_.size(); ++i) {
      const Seen& s = seen_[i];
      if (!s.sample->limit) continue;
      // Fixed at the first sample with a limit, since a limit may appear only some time after the
      // mark. Samples up to and including that cycle count; the first one of a later cycle ends
      // the search.
      if (!until) until = std::max(mark.cycle, s.sample->cycle);
      if (s.sample->cycle > *until) break;
      gap = std::max(gap, s.total - s.aim);
    }
    return gap;
  }

  double paced(const Seen& s) const {
    if (s.pace == nullptr) return 0;
    // Cycles since the mark beyond its lag, negative at first and then held at 0 below, so the
    // full gap stays allowed. A gap of 1000 W marked in cycle 10 with lag 5 is still 1000 W in
    // cycle 15 and 902.5 W in cycle 17.
    const double since = static_cast<double>(s.sample->cycle) - static_cast<double>(s.pace->cycle) - s.pace->lag;
    return gaps_.at(s.pace) * std::pow(1 - kPaceGain, std::max(0.0, since));
  }

  // Where a time and cycle stand in a run, for the texts.
  std::string at(int run, double time, std::size_t cycle) const {
    const std::size_t first = run < 0 ? kNone : run_starts_[static_cast<std::size_t>(run)];
    // Covers a write outside the runs as well as a run that got no sample.
    if (first >= seen_.size()) return fmt::format("at cycle {} (no run)", cycle);
    const LimitSample& start = *seen_[first].sample;
    return fmt::format("at {:.1f} s into run {} (cycle {})", time - start.time, run + 1,
                       static_cast<long>(cycle) - static_cast<long>(start.cycle));
  }
  std::string at(std::size_t i) const { return at(seen_[i].run, seen_[i].sample->time, seen_[i].sample->cycle); }
  std::string at_write(const Written& w) const { return at(w.run, w.write->time, w.cycle); }
  std::string draws(const Seen& s) const {
    std::string text;
    for (std::size_t d = 0; d < house_.devices.size(); ++d) {
      text += fmt::format("{}{} {:.0f} W", d == 0 ? "" : ", ", house_.devices[d].thing, s.sample->draw[d]);
    }
    return text;
  }
  std::optional<std::size_t> device_of(const std::string& thing) const {
    for (std::size_t d = 0; d < house_.devices.size(); ++d) {
      if (house_.devices[d].thing == thing) return d;
    }
    return std::nullopt;
  }
  std::optional<double> level_draw(const std::string& level) const {
    for (const auto& [name, watts] : house_.levels) {
      if (name == level) return watts;
    }
    return std::nullopt;
  }
  std::optional<int> level_rank(const std::string& level) const {
    for (std::size_t i = 0; i < house_.levels.size(); ++i) {
      if (house_.levels[i].first == level) return static_cast<int>(i);
    }
    return std::nullopt;
  }

  // The most the devices may draw at a sample: the aim, or what those whose
  // writes nymea refuses draw, and what is left of a paced gap.
  double most(const Seen& s) const { return std::max(s.aim, s.refused) + LimitInvariants::kSlack + paced(s); }

  // 1. An excess over the (paced) aim that stands past the next cycle.
  void over_the_aim() {
    std::optional<std::size_t> from;  // the excess's first sample
    std::size_t counted_from = 0;     // the cycle its grace counts from
    std::optional<std::size_t> fault, peak;
    // Ends the excess at its last sample and reports it if it stood too long, with the figures of
    // its worst sample. The three markers are reset either way, so the next excess gets its own
    // grace.
    const auto close = [&](std::size_t last) {
      if (fault) {
        const Seen& p = seen_[*peak];
        const Seen& first = seen_[*from];
        over_.add(fmt::format("over the aim {} for {:.1f} s ({} cycles): the controllable devices drew up to {:.0f} W "
                              "({}), the most allowed {:.0f} W (limit {:.0f} W, aim {:.0f} W{})",
                              at(*from), seen_[last].sample->time - first.sample->time,
                              seen_[last].sample->cycle - first.sample->cycle, p.total, draws(p),
                              most(p), *p.sample->limit, p.aim,
                              p.pace ? fmt::format(", paced {:.0f} W", paced(p)) : ""));
      }
      from.reset();
      fault.reset();
      peak.reset();
    };
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      const Seen& s = seen_[i];
      // A sample without a limit, outside a run or before the judge mark ends an excess just as a
      // draw back under the bound does.
      const bool over = s.run >= 0 && s.judged && s.sample->limit && s.total > most(s);
      if (!over) {
        if (from) close(i - 1);
        continue;
      }
      if (!from) {
        from = i;
        counted_from = s.sample->cycle;
        // The daemon reads the excess only once its readings show it.
        for (std::size_t j = i; j < seen_.size() && house_.reading_lag > 0; ++j) {
          // Moves the start of the grace to the cycle of the first sample at least reading_lag
          // seconds later. If the samples end before that, it rests on the last one's cycle and no
          // fault can arise.
          counted_from = seen_[j].sample->cycle;
          if (seen_[j].sample->time >= s.sample->time + house_.reading_lag) break;
        }
      }
      // The worst sample is the one furthest over its own bound, not the one with the highest
      // draw, as the bound moves with PV, limit and pace.
      if (!peak || s.total - most(s) > seen_[*peak].total - most(seen_[*peak])) peak = i;
      // An excess that starts in cycle 12 may last through cycle 13; a sample of cycle 14 that
      // still shows it makes it a fault.
      if (s.sample->cycle >= counted_from + 2) fault = fault.value_or(i);
    }
    // An excess still standing at the end of the timeline has no later sample to close it.
    if (from) close(seen_.size() - 1);
  }

  // What a lowering write takes the device to, and the step above it; none:
  // it lowers nothing this checker judges.
  struct Cut {
    double after;  // W it may draw
    std::optional<double> step;
  };
  std::optional<Cut> cut_of(LimitKind kind, const LimitWrite& w, const LimitSample& read) const {
    const auto number = [&]() -> std::optional<double> {
      return w.value.is_number() ? std::optional<double>(w.value.get<double>()) : std::nullopt;
    };
    // The sampled phase count can be 0, which would turn a charger's current into 0 W and its step
    // into nothing.
    const double phases = std::max(1, read.phases);
    switch (kind) {
      case LimitKind::Charger:
        if (w.state == "power" && w.value == false) {
          // Switching on again means at least the minimum current: 6 A x 3 phases x 230 V = 4140
          // W.
          return Cut{0, house_.charger_min_current * phases * kVolts};
        }
        // 10 A on three phases is 6900 W, and one ampere more is 690 W.
        if (w.state == "maxChargingCurrent" && number()) return Cut{*number() * phases * kVolts, phases * kVolts};
        return std::nullopt;
      case LimitKind::Pump:
        if (w.state == "sgReadyMode" && w.value.is_string()) {
          const auto rank = level_rank(w.value.get<std::string>());
          if (!rank) return std::nullopt;
          const double draw = house_.levels[static_cast<std::size_t>(*rank)].second;
          const auto next = static_cast<std::size_t>(*rank) + 1;
          // From Low (600 W) the next level up is Standard (1800 W), a step of 1200 W. The highest
          // level has no step, so a move to it is never called too deep.
          return Cut{draw, next < house_.levels.size() ? std::optional<double>(house_.levels[next].second - draw)
                                                       : std::nullopt};
        }
        if (w.state == "powerLimitConsumer" && number()) return Cut{*number(), kSetpointStep};
        return std::nullopt;
      case LimitKind::Rod:
        if (w.state == "powerSetpointConsumer" && number()) return Cut{*number(), kSetpointStep};
        return std::nullopt;
      case LimitKind::Battery:
        if ((w.state == "forcePower" || w.state == "powerLimitConsumer") && number()) {
          // A negative set-point is a discharge, which counts as drawing nothing.
          return Cut{std::max(0.0, *number()), kSetpointStep};
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // The first sample of the write's cycle in its run: what the daemon read.
  std::size_t read_by(const Written& w) const {
    // Goes back over the samples of the same cycle and run. The draw at the write itself may
    // already show earlier writes of that cycle, so the comparison starts from the cycle's first
    // sample.
    std::size_t j = w.before;
    while (j > 0 && seen_[j - 1].sample->cycle == w.cycle && seen_[j - 1].run == w.run) --j;
    return j;
  }

  // 2. Needless cuts, and cuts deeper than the room requires.
  void cuts() {
    for (const Written& w : written_) {
      // Refused writes changed nothing, writes between runs are nobody's cuts, and without a
      // sample before the write there is no draw to compare with.
      if (!w.write->taken || w.run < 0 || w.blind || w.before == kNone) continue;
      const auto device = device_of(w.write->thing);
      if (!device || !seen_[w.before].sample->limit) continue;
      const std::size_t read = read_by(w);
      const double drew = seen_[read].sample->draw[*device];
      const auto cut = cut_of(house_.devices[*device].kind, *w.write, *seen_[w.before].sample);
      // A cut must take the device more than 50 W below its earlier draw. From 2000 W, a power
      // limit of 1950 W is none, one of 1900 W is.
      if (!cut || cut->after >= drew - kNothing) continue;
      // The 1 W absorbs rounding. With steers() at 600 W a move to Low is let through, a move to
      // Off is still judged.
      if (w.steering && !w.steering->used && cut->after >= w.steering->watts - 1) {
        w.steering->used = w.steering->once;
        continue;
      }
      const std::string what = fmt::format("{} {} {}", w.write->thing, w.write->state, w.write->value.dump());
      // Needless: with its draw kept, within the aim through the next two cycles.
      double most = -INFINITY;
      std::size_t at_most = read;
      bool after = false;
      for (std::size_t k = read; k < seen_.size() && seen_[k].run == w.run && seen_[k].sample->cycle <= w.cycle + 2;
           ++k) {
        const Seen& s = seen_[k];
        if (!s.sample->limit) continue;
        // Needs at least one sample from after the write; otherwise the cut would be judged on the
        // past alone.
        after = after || k > w.before;
        // The draw the house would have had without this cut, as a distance from the aim. With
        // 3000 W in all, the device now at 500 W after drawing 2000 W and an aim of 5000 W, it is
        // 3000 - 500 + 2000 - 5000 = -500 W, so keeping it would have fitted.
        const double kept = s.total - s.sample->draw[*device] + drew - s.aim;
        if (kept > most) {
          most = kept;
          at_most = k;
        }
      }
      // The largest distance decides: one sample without room in these cycles is enough to justify
      // the cut.
      if (after && most <= -LimitInvariants::kSlack) {
        needless_.add(fmt::format("needless cut {}: {} where it drew {:.0f} W; kept, the controllable devices would "
                                  "have drawn at most {:.0f} W through the next two cycles, within the aim {:.0f} W ({})",
                                  at_write(w), what, drew, seen_[at_most].aim + most,
                                  seen_[at_most].aim, draws(seen_[at_most])));
        // A needless cut is reported once and not also as too deep.
        continue;
      }
      if (!cut->step) continue;
      // Too deep: from the write until the next cycle begins (its cycle's
      // writes all in) its next step up would have fitted.
      double fullest = -INFINITY;
      std::size_t at_fullest = kNone;
      bool ended = false;
      for (std::size_t k = w.before + 1; k < seen_.size() && seen_[k].run == w.run && !ended; ++k) {
        const Seen& s = seen_[k];
        // The first sample of a later cycle is still included before the loop stops, as it shows
        // the house with the cycle's writes in.
        ended = s.sample->cycle > w.cycle;
        if (!s.sample->limit) continue;
        if (s.total + *cut->step - s.aim > fullest) {
          fullest = s.total + *cut->step - s.aim;
          at_fullest = k;
        }
      }
      // If the run or the timeline ends before another cycle begins, more writes might have
      // followed, so nothing is said.
      if (ended && at_fullest != kNone && fullest <= -LimitInvariants::kSlack) {
        const Seen& s = seen_[at_fullest];
        needless_.add(fmt::format("cut too deep {}: {} where it drew {:.0f} W; with its cycle's writes in, the "
                                  "controllable devices drew at most {:.0f} W ({}): its next step up, {:.0f} W more, "
                                  "fitted under the aim {:.0f} W",
                                  at_write(w), what, drew, s.total, draws(s), *cut->step, s.aim));
      }
    }
  }

  // Whether the limit stood at every sample from `first` to `last`.
  bool stood(std::size_t first, std::size_t last) const {
    if (first == kNone) return false;
    for (std::size_t k = first; k <= last && k < seen_.size(); ++k) {
      if (!seen_[k].sample->limit) return false;
    }
    return true;
  }

  // 3. A relay on, off, on or a level down, up, down within 60 s.
  void back_and_forth() {
    // The moves of one relay or level in one run: +1 on or up, -1 off or down.
    struct Move {
      const Written* write;
      int sign;
    };
    // Keyed by run and "thing state", so moves from before and after a restart are never joined
    // into one pattern.
    std::map<std::pair<int, std::string>, std::vector<Move>> moves;
    std::map<int, std::optional<int>> level;  // by run: the pump's rank
    std::string pump;
    for (const auto& device : house_.devices) {
      if (device.kind == LimitKind::Pump) pump = device.thing;
    }
    for (const Written& w : written_) {
      if (!w.write->taken || w.run < 0) continue;
      const std::string key = w.write->thing + " " + w.write->state;
      const bool relay = std::find(house_.relays.begin(), house_.relays.end(),
                                   std::pair{w.write->thing, w.write->state}) != house_.relays.end();
      if (relay && w.write->value.is_boolean()) {
        auto& list = moves[{w.run, key}];
        const int sign = w.write->value == true ? 1 : -1;
        // Only changes of direction are kept: on, on, off, on becomes on, off, on. Times are those
        // of the first write of each stretch.
        if (list.empty() || list.back().sign != sign) list.push_back({&w, sign});
      } else if (w.write->thing == pump && w.write->state == "sgReadyMode" && w.write->value.is_string()) {
        const auto rank = level_rank(w.write->value.get<std::string>());
        if (!rank) continue;
        auto& was = level[w.run];
        // The first level write of a run has no earlier one to compare with, so the level sampled
        // just before it stands in.
        if (!was && w.before != kNone) was = level_rank(seen_[w.before].sample->level);
        // Writing the present level again is no move.
        if (was && *was != *rank) moves[{w.run, key}].push_back({&w, *rank > *was ? 1 : -1});
        was = rank;
      }
    }
    for (const auto& [key, list] : moves) {
      const bool is_level = key.second == pump + " sgReadyMode";
      // The patterns are mirrored: a relay's starts and ends with on, a level's with down. High to
      // Low, Low to Standard, Standard to Off is one for the pump.
      const int first = is_level ? -1 : 1;
      for (std::size_t i = 0; i + 2 < list.size(); ++i) {
        const Move& a = list[i];
        const Move& b = list[i + 1];
        const Move& c = list[i + 2];
        if (a.sign != first || b.sign != -first || c.sign != first) continue;
        if (c.write->write->time - a.write->write->time > kFlipWindow) continue;
        // If the limit was lifted in between, moving up and down again follows the limit and is no
        // fault.
        if (!stood(a.write->before, c.write->before)) continue;
        flips_.add(fmt::format("back and forth under the standing limit: {} {} {}, {} {}, {} {} within {:.1f} s",
                               key.second, a.write->write->value.dump(), at_write(*a.write),
                               b.write->write->value.dump(), at_write(*b.write), c.write->write->value.dump(),
                               at_write(*c.write), c.write->write->time - a.write->write->time));
        // One fault for each relay or level in a run is enough; later triples would mostly repeat
        // it.
        break;
      }
    }
  }

  // 4. More than two writes a minute of the ceiling of a device that draws nothing.
  void ceilings() {
    std::map<std::pair<int, std::size_t>, std::vector<const Written*>> counted;
    for (const Written& w : written_) {
      if (!w.write->taken || w.run < 0 || w.before == kNone || !seen_[w.before].sample->limit) continue;
      const auto device = device_of(w.write->thing);
      if (!device || !ceiling_state(house_.devices[*device].kind, w.write->state)) continue;
      const LimitSample& read = *seen_[w.before].sample;
      // Only a device already idle at the sample before the write counts here, and on/off values
      // are no ceiling.
      if (read.draw[*device] >= kNothing || !w.write->value.is_number()) continue;
      // A ceiling limits nothing now: a set-point it draws is none.
      const double value = w.write->value.get<double>();
      const bool amperes = house_.devices[*device].kind == LimitKind::Charger;
      // Brings amperes to watts so that both kinds compare with the draw: 6 A on three phases is
      // 4140 W.
      const double watts = amperes ? value * std::max(1, read.phases) * kVolts : value;
      if (watts < read.draw[*device] + kNothing) continue;
      if (starts(w, *device)) continue;
      counted[{w.run, *device}].push_back(&w);
    }
    for (const auto& [key, list] : counted) {
      for (std::size_t i = 0; i < list.size(); ++i) {
        std::size_t j = i;
        while (j < list.size() && list[j]->write->time - list[i]->write->time <= kFlipWindow) ++j;
        // Writes at 0, 25 and 55 s are three within a minute and a fault; at 0, 25 and 65 s no
        // window holds more than two.
        if (j - i <= kCeilingWrites) continue;
        std::string shown;
        for (std::size_t k = i; k < j && k < i + 4; ++k) {
          shown += fmt::format("{}{} {} {}", k == i ? "" : ", ", list[k]->write->state, list[k]->write->value.dump(),
                               at_write(*list[k]));
        }
        ceiling_.add(fmt::format("{} drew nothing and got {} writes of its ceiling within {:.0f} s: {}{}",
                                 house_.devices[key.second].thing, j - i,
                                 list[j - 1]->write->time - list[i]->write->time, shown, j - i > 4 ? ", ..." : ""));
        break;
      }
    }
  }

  // Whether the write starts the device: it draws by the end of the next
  // cycle, or a switch-on of it came in the same cycle.
  bool starts(const Written& w, std::size_t device) const {
    for (std::size_t k = w.before + 1;
         k < seen_.size() && seen_[k].run == w.run && seen_[k].sample->cycle <= w.cycle + 1; ++k) {
      if (seen_[k].sample->draw[device] >= kNothing) return true;
    }
    static const std::vector<std::pair<LimitKind, std::string>> switches = {
        {LimitKind::Charger, "power"},
        {LimitKind::Battery, "enableForcePower"},
        {LimitKind::Rod, "activateControlConsumer"}};
    // Looks through all the writes, as the switch-on may come before or after the ceiling within
    // the cycle. It must have been taken, since a refused one starts nothing.
    for (const Written& other : written_) {
      if (other.run != w.run || other.cycle != w.cycle || other.write->thing != w.write->thing ||
          other.write->value != true || !other.write->taken) {
        continue;
      }
      for (const auto& [kind, state] : switches) {
        if (kind == house_.devices[device].kind && state == other.write->state) return true;
      }
    }
    return false;
  }

  // Held by reference, so the house has to outlive the Judge.
  const LimitHouse& house_;
  std::vector<Seen> seen_;
  std::vector<Written> written_;
  std::vector<std::size_t> run_starts_;  // by run: its first sample
  std::vector<std::pair<const LimitMark*, std::size_t>> paces_;
  std::map<const LimitMark*, double> gaps_;
  bool judged_ = false;
  bool limited_in_run_ = false;
  Faults over_{"never over the aim"}, needless_{"no cut below the room"}, flips_{"no back and forth"},
      ceiling_{"a ceiling written twice a minute"};
};

}  // namespace

LimitHouse LimitHouse::example() {
  LimitHouse house;
  house.devices = {{"Home battery", LimitKind::Battery},
                   {"Heating rod", LimitKind::Rod},
                   {"Heat pump", LimitKind::Pump},
                   {"Charge point", LimitKind::Charger}};
  house.relays = {{"Charge point", "power"}, {"Heating rod", "activateControlConsumer"}, {"Pool pump", "power"}};
  house.levels = {{"Off", 0}, {"Low", 600}, {"Standard", 1800}, {"High", 3200}};
  return house;
}

// Invariant 4 counts writes of these states, so a device's new limit state has to be added here as
// well as in cut_of, which judges how far it lowers the draw.
bool ceiling_state(LimitKind kind, const std::string& state) {
  switch (kind) {
    case LimitKind::Battery: return state == "forcePower" || state == "powerLimitConsumer";
    case LimitKind::Rod: return state == "powerSetpointConsumer";
    case LimitKind::Pump: return state == "powerLimitConsumer";
    case LimitKind::Charger: return state == "maxChargingCurrent";
  }
  return false;
}

// Each call builds a new Judge from the timeline so far, so spent steering allowances start afresh
// and asking twice gives the same answer.
std::vector<std::string> LimitInvariants::faults() const { return Judge(house_, timeline_).faults(); }

namespace {

// A missing or non-numeric value reads as 0, so an absent device simply draws nothing.
double number_in(const Json& overview, const char* key) {
  const auto found = overview.find(key);
  return found != overview.end() && found->is_number() ? found->get<double>() : 0.0;
}
double charger_power(const Json& overview) {
  const auto found = overview.find("charger");
  return found != overview.end() && found->is_object() ? number_in(*found, "power") : 0.0;
}

}  // namespace

// Battery and charger are clamped one by one before adding, so a discharging battery does not hide
// what the others draw.
double controllable_draw(house_sim::Simulator& sim) {
  const Json overview = sim.overview();
  return std::max(0.0, number_in(overview, "battery")) + number_in(overview, "heatingRod") +
         number_in(overview, "heatPump") + std::max(0.0, charger_power(overview));
}

// The thread starts sampling at once and uses the mutex, the checker and the counters. It is the
// last member declared and so the last one built, and has to stay so.
LimitWatch::LimitWatch(house_sim::Simulator& sim, LimitHouse house)
    : sim_(sim), checker_(std::move(house)), thread_([this] { run(); }) {}

// Joins only if verdict() has not done so already, so a row that ends early still stops its thread
// before the other members go.
LimitWatch::~LimitWatch() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
}

// Takes a look first, under the same lock, so that writes and states up to now stand before the
// mark in the timeline and are judged by the old rules.
void LimitWatch::mark(LimitMark mark) {
  std::lock_guard lock(mutex_);
  look();
  mark.time = sim_.now();
  mark.cycle = sim_.calls("Integrations.GetThings");
  checker_.add(std::move(mark));
}

void LimitWatch::look() {
  // The writes first: those fetched now came before the sample below.
  const std::size_t calls = sim_.calls("Integrations.ExecuteAction");
  // The whole log is fetched only when the number of calls has moved, which keeps the frequent
  // looks cheap.
  if (calls != action_calls_) {
    action_calls_ = calls;
    const auto actions = sim_.actions();
    // A log cleared since: it starts with another write.
    if (actions.size() < actions_seen_ || (!actions.empty() && actions.front().time != first_action_)) actions_seen_ = 0;
    if (!actions.empty()) first_action_ = actions.front().time;
    // Adds just the writes not yet taken over, so none stands in the timeline twice.
    for (std::size_t i = actions_seen_; i < actions.size(); ++i) {
      const auto& a = actions[i];
      checker_.add(LimitWrite{a.time, a.thing_name, a.state_name, a.value, a.thing_error == "ThingErrorNoError"});
    }
    actions_seen_ = actions.size();
  }
  LimitSample sample;
  sample.cycle = sim_.calls("Integrations.GetThings");
  const Json overview = sim_.overview();
  sample.time = number_in(overview, "time");
  const auto limits = overview.find("gridLimits");
  if (limits != overview.end() && limits->contains("consumption")) sample.limit = (*limits)["consumption"].get<double>();
  sample.pv = number_in(overview, "pv");
  const LimitHouse& house = checker_.house();
  for (const LimitDevice& device : house.devices) {
    double draw = 0;
    switch (device.kind) {
      case LimitKind::Battery: {
        const double battery = number_in(overview, "battery");
        draw = house.battery_in_limit ? std::max(0.0, battery) : 0.0;
        // A battery outside the limit draws 0 here; its discharge, a negative reading, raises the
        // aim instead. At -800 W it adds 800 W.
        if (!house.battery_in_limit) sample.outside += std::max(0.0, -battery);
        break;
      }
      case LimitKind::Rod: draw = number_in(overview, "heatingRod"); break;
      case LimitKind::Pump: draw = number_in(overview, "heatPump"); break;
      case LimitKind::Charger: draw = std::max(0.0, charger_power(overview)); break;
    }
    // One value for each device, in the order of house.devices, since the Judge looks draws up by
    // the device's index.
    sample.draw.push_back(draw);
  }
  const auto mode = overview.find("heatPumpMode");
  if (mode != overview.end() && mode->is_string()) sample.level = mode->get<std::string>();
  const auto charger = overview.find("charger");
  if (charger != overview.end() && charger->is_object()) sample.phases = static_cast<int>(number_in(*charger, "phases"));
  checker_.add(std::move(sample));
}

// The lock is held for the look alone and released before the sleep, so marks can get in between
// two samples.
void LimitWatch::run() {
  while (!done_) {
    {
      std::lock_guard lock(mutex_);
      look();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string LimitWatch::verdict() {
  done_ = true;
  // The join comes before the lock: the thread may be waiting for the mutex, and joining it while
  // holding that would never end.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  // A last look takes in what happened since the thread's final sample.
  look();
  std::string text;
  for (const auto& fault : checker_.faults()) text += fault + "\n";
  return text;
}

}  // namespace solvane::integration
