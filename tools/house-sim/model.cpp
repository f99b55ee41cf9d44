// The physical model: simple, deterministic functions of the simulated local
// time and the things' states. Powers are piecewise constant between steps;
// energies and states of charge are integrated over each step.
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "house.hpp"
#include "solvane/foundation/clock.hpp"

namespace house_sim {

namespace {

constexpr double kVoltage = 230.0;
// run_model ends its steps on multiples of this, so a sample can be taken exactly where the time
// divides evenly by it.
constexpr double kMaxStep = 60.0;          // seconds; power-log samples fall on minutes
// Bounds both each thing's power log and how far back run_model integrates after a long jump of
// the clock.
constexpr double kLogRetention = 2 * 86400.0;
constexpr double kCarChargingEfficiency = 0.9;

// Watts by local hour, the first entry at midnight; used when the house's model has no "baseLoad".
const double kBaseLoad[24] = {250, 230, 220, 220, 230, 280, 420, 550, 480, 380, 350, 400,
                              520, 450, 380, 360, 420, 600, 750, 700, 600, 480, 380, 300};
// Fractions of an inverter's peakPower, not watts.
const double kPvProfile[24] = {0,    0,   0,   0,    0,    0.02, 0.08, 0.2,  0.35, 0.5, 0.62, 0.7,
                               0.72, 0.7, 0.62, 0.5, 0.36, 0.22, 0.1,  0.03, 0,    0,   0,    0};
const double kPrices[24] = {24, 23, 22, 21, 21, 23, 28, 33, 31, 27, 24, 21,
                            19, 18, 19, 22, 26, 32, 36, 34, 30, 27, 25, 24};

double local_hours(double t) {
  std::tm tm = solvane::to_local_tm(t);
  return tm.tm_hour + tm.tm_min / 60.0 + (tm.tm_sec + (t - std::floor(t))) / 3600.0;
}

// Hourly points, linearly interpolated, wrapping at midnight.
double profile(const Json& model, const char* key, const double (&fallback)[24], double t) {
  // The hour picks two neighbouring points and its fraction weights them. With the default base
  // load, 23:30 gives i = 23 and j = 0, so halfway between 300 and 250: 275 W. An array in the
  // model replaces the default as a whole and needs 24 numbers.
  double h = local_hours(t);
  int i = static_cast<int>(std::floor(h)) % 24;
  int j = (i + 1) % 24;
  double a = fallback[i], b = fallback[j];
  if (model.contains(key)) {
    a = model[key][i].get<double>();
    b = model[key][j].get<double>();
  }
  return a + (b - a) * (h - std::floor(h));
}

// Unlike profile(), holds one value for the whole hour. The hour may run past 23: settle_model
// asks for hour + i, and 25 reads entry 1.
double hourly(const Json& model, const char* key, const double (&fallback)[24], int hour) {
  return model.contains(key) ? model[key][hour % 24].get<double>() : fallback[hour % 24];
}

double param(const Thing& thing, const char* key, double fallback) {
  auto it = thing.model.find(key);
  return it != thing.model.end() && it->is_number() ? it->get<double>() : fallback;
}

// Empty for a thing without a model object. settle_model and run_model leave such things alone, so
// their states change only from outside the model.
std::string kind(const Thing& thing) {
  return thing.model.is_object() ? thing.model["kind"].get<std::string>() : std::string();
}

// Works on the local minutes, so the slot also starts on the local hour in zones offset by half an
// hour. At 14:37:05.8 the fraction is dropped and 37 * 60 + 5 = 2225 seconds are taken off.
double local_slot_start(double t) {
  std::tm tm = solvane::to_local_tm(t);
  return std::floor(t) - tm.tm_min * 60 - tm.tm_sec;
}

std::string utc_iso(double t) {
  std::time_t s = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string local_iso(double t) {
  std::tm tm = solvane::to_local_tm(t);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  // The sign is printed apart, so that quotient and remainder are both positive: -12600 seconds
  // becomes "-03:30".
  off = std::labs(off);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign,
                     off / 3600, off % 3600 / 60);
}

// A state its class does not know passes unchanged, and a bound that is not a number does not
// limit. The upper bound is applied last and wins if the two cross.
double clamp_range(const House& house, const Thing& thing, const std::string& state, double v) {
  const StateType* st = house.class_of(thing).by_name(state);
  if (!st) return v;
  auto [lo, hi] = house.bounds(thing, *st);
  if (lo.is_number()) v = std::max(v, lo.get<double>());
  if (hi.is_number()) v = std::min(v, hi.get<double>());
  return v;
}

// Writes a state of charge: the unrounded level is kept, the state gets the
// whole percent within its bounds.
void write_level(House& house, Thing& thing, double level) {
  level = std::clamp(level, 0.0, 100.0);
  // A held batteryLevel freezes the unrounded level and batteryCritical along with it.
  if (thing.held.count("batteryLevel")) return;
  // Steps are often smaller than a percent: 1000 W for 60 s into 10 kWh adds about 0.17.
  // Integrating from the rounded state would lose that each time, and the level would never move.
  thing.level = level;
  house.model_write(thing, "batteryLevel",
                    static_cast<long long>(clamp_range(house, thing, "batteryLevel", std::round(level))));
  // Judged on the unrounded level: 5.3 shows as 5 percent but is not yet critical.
  house.model_write(thing, "batteryCritical", level <= 5.0);
}

// The state itself counts while it is held or before an unrounded level exists; otherwise the
// finer kept level does.
double level_of(const House& house, const Thing& thing) {
  if (thing.level && !thing.held.count("batteryLevel")) return *thing.level;
  return house.number(thing, "batteryLevel");
}

// Watt-seconds to kWh: 1500 W for 60 s adds 0.025. Powers of zero or less add nothing, so a caller
// can pass p to one counter and -p to another and neither ever runs backwards.
void add_energy(House& house, Thing& thing, const char* state, double watts, double dt) {
  if (watts <= 0 || dt <= 0 || !thing.values.count(state)) return;
  house.model_write(thing, state, house.number(thing, state) + watts * dt / 3.6e6);
}

// Full current on every phase, or nothing: 16 A on three phases draws 16 * 3 * 230 = 11040 W.
// Without a known car the charger never counts as full.
double charger_power(const House& house, const Thing& charger, const Thing* car) {
  bool full = car && level_of(house, *car) >= 100.0;
  if (!house.flag(charger, "power") || !house.flag(charger, "pluggedIn") || full) return 0;
  double phases = std::max(1.0, house.number(charger, "phaseCount", 1));
  return house.number(charger, "maxChargingCurrent") * phases * kVoltage;
}

// Keeps what a lagged thing's readings need: its currentPower wherever it
// changed since the lag's horizon, and the last change before it.
void record_reading(Thing& thing, const House& house, double t) {
  // Entries are changes, not samples, so the front one must stay until its successor reaches the
  // horizon. With a lag of 30 at t = 100 and changes at 50, 65 and 90, the horizon is 70: 50 goes,
  // 65 stays as the value in force at 70.
  auto& readings = thing.readings;
  while (!readings.empty() && readings.back().first > t) readings.pop_back();  // the clock went back
  Json power = house.value(thing, "currentPower");
  if (readings.empty() || readings.back().second != power) readings.emplace_back(t, std::move(power));
  while (readings.size() > 1 && readings[1].first <= t - thing.reading_lag) readings.pop_front();
}

}  // namespace

double pv_profile_at(const Json& model, double t) { return profile(model, "pvProfile", kPvProfile, t); }
double base_load_at(const Json& model, double t) { return profile(model, "baseLoad", kBaseLoad, t); }

// Instantaneous powers and derived states at time t.
void House::settle_model(double t) {
  // Consumption is positive, production negative. The order matters: fixed loads and inverters
  // first, then batteries against their sum, then export limits, and last the meter. Only powers
  // and derived states are set here; run_model integrates energies and levels.
  double others = profile(model, "baseLoad", kBaseLoad, t);
  Thing* meter = nullptr;
  std::vector<Thing*> batteries;
  struct FeedInLimited {
    Thing* inverter;
    double produced;  // W it could make
    double limit;     // W it lets the house export
  };
  std::vector<FeedInLimited> feed_in_limited;
  for (auto& thing : things) {
    std::string k = kind(thing);
    // A car has no power of its own here; its charger's currentPower already carries it.
    if (k.empty() || k == "car") continue;
    if (k == "gridMeter") {
      meter = &thing;
      continue;
    }
    if (k == "battery") {
      batteries.push_back(&thing);
      continue;
    }
    double p = 0;
    if (k == "pv") {
      double produced = param(thing, "peakPower", 5000) * profile(model, "pvProfile", kPvProfile, t);
      // This limit caps production itself, whatever the house uses. A negative limit counts as 0.
      if (flag(thing, "activateLpp") && thing.values.count("powerLimitProducer")) {
        produced = std::min(produced, std::max(0.0, number(thing, "powerLimitProducer")));
      }
      // An export limit bounds what the house feeds in at the grid meter,
      // not what the inverter makes: it curtails only once the rest of the
      // house, batteries included, is settled (below).
      if (flag(thing, "enableExportLimit") && thing.values.count("exportLimit") && !thing.held.count("currentPower")) {
        // The full production is still written and summed below, so that loads and batteries can
        // take it up before anything is cut.
        feed_in_limited.push_back({&thing, produced, std::max(0.0, number(thing, "exportLimit"))});
      }
      p = -produced;
    } else if (k == "heatPump") {
      if (thing.values.count("sgReadyMode")) {
        Json mode_value = value(thing, "sgReadyMode");
        std::string mode = mode_value.is_string() ? mode_value.get<std::string>() : "Off";
        static const Json powers = {{"Off", 0}, {"Low", 400}, {"Standard", 1500}, {"High", 3000}};
        const Json& table = thing.model.contains("sgReadyPower") ? thing.model["sgReadyPower"] : powers;
        // A mode absent from the thing's own table takes the default's power, and one unknown to
        // both takes 0.
        p = table.value(mode, powers.value(mode, 0.0));
      } else {
        // Without an SG-Ready mode the pump follows the surplus it is told of: 4500 W is cut to
        // the default 3000, and a negative surplus gives 0.
        p = std::clamp(number(thing, "actualPvSurplus"), 0.0, param(thing, "maxPower", 3000));
      }
      if (flag(thing, "activateLpc") && thing.values.count("powerLimitConsumer")) {
        p = std::min(p, std::max(0.0, number(thing, "powerLimitConsumer")));
      }
    } else if (k == "heatingRod") {
      // Released, the rod heats on its own thermostat; a rod never produces.
      p = std::max(0.0, flag(thing, "activateControlConsumer")
                            ? clamp_range(*this, thing, "powerSetpointConsumer",
                                          number(thing, "powerSetpointConsumer"))
                            : param(thing, "ownPower", 0));
    } else if (k == "switch") {
      p = flag(thing, "power") ? param(thing, "power", 1000) : 0.0;
    } else if (k == "consumer") {
      p = param(thing, "power", 0);
    } else if (k == "charger") {
      if (thing.values.count("desiredPhaseCount")) {
        // Copied before the power is computed, so that a phase switch counts in this same pass.
        model_write(thing, "phaseCount", value(thing, "desiredPhaseCount"));
      }
      Thing* car = thing.model.contains("car") ? find_thing(thing.model["car"].get<std::string>()) : nullptr;
      if (car) model_write(*car, "pluggedIn", flag(thing, "pluggedIn"));
      p = charger_power(*this, thing, car);
      model_write(thing, "charging", p > 0);
      // Charger power is kept in whole watts. The common write after the branches leaves chargers
      // out so as not to put the unrounded value back.
      model_write(thing, "currentPower", static_cast<long long>(std::lround(p)));
    } else if (k == "dynamicPricing" || k == "epex") {
      double slot = local_slot_start(t);
      // Prices change only with the local hour, so later passes within a slot skip the work.
      // Either way the thing never reaches the power sum.
      if (slot == thing.priced_slot) continue;
      thing.priced_slot = slot;
      int hour = solvane::to_local_tm(t).tm_hour;
      Json series = Json::object();
      double sum = 0, lo = 1e300, hi = -1e300;
      // The series starts at the current hour and wraps: at 22:00 it runs 22, 23, 0 and on to 21.
      // It always covers all 24 prices, so the average does not depend on the hour.
      for (int i = 0; i < 24; ++i) {
        double price = hourly(model, "prices", kPrices, hour + i);
        series[utc_iso(slot + i * 3600.0)] = price;
        sum += price;
        lo = std::min(lo, price);
        hi = std::max(hi, price);
      }
      model_write(thing, "priceSeries", series);
      model_write(thing, "currentSlotISO", local_iso(slot));
      if (k == "dynamicPricing") {
        double current = hourly(model, "prices", kPrices, hour);
        double average = sum / 24;
        model_write(thing, "currentSlot", hour);
        model_write(thing, "currentTotalCost", current);
        model_write(thing, "averageTotalCost", average);
        // In whole percent: the default prices average about 25.42, so the 36 at 18:00 gives 42.
        model_write(thing, "averageDeviation",
                    static_cast<long long>(std::lround((current - average) / average * 100)));
        model_write(thing, "lowestPrice", lo);
        model_write(thing, "highestPrice", hi);
      }
      continue;
    }
    if (k != "charger") model_write(thing, "currentPower", p);
    // Read back instead of adding p, so that the balance uses what the state holds, such as a
    // charger's rounded watts.
    others += number(thing, "currentPower");
  }
  // Batteries settle in the house's order, each against what the earlier ones left. At -3000 W the
  // first takes up to its charge rate, and the next sees only the rest.
  double total = others;
  for (Thing* battery : batteries) {
    const double max_charge =
        std::max(0.0, number(*battery, "maxChargingRate", param(*battery, "maxChargePower", 5000)));
    const double max_discharge =
        std::max(0.0, number(*battery, "maxDischargingRate", param(*battery, "maxDischargePower", 5000)));
    // Forced or on its own, a battery moves no more than its rates allow.
    double p = std::clamp(flag(*battery, "enableForcePower")
                              ? clamp_range(*this, *battery, "forcePower", number(*battery, "forcePower"))
                              : -total,  // keeps the meter at zero
                          -max_discharge, max_charge);
    // The limit concerns consumption, so it bounds charging and leaves discharging alone.
    if (p > 0 && flag(*battery, "activateLpc") && battery->values.count("powerLimitConsumer")) {
      p = std::min(p, std::max(0.0, number(*battery, "powerLimitConsumer")));
    }
    double level = level_of(*this, *battery);
    // The maximum only stops charging; a battery already above it is not discharged for that.
    double top = flag(*battery, "activateMaxSoC") ? number(*battery, "setMaxSoC", 100) : 100.0;
    if ((p > 0 && level >= top) || (p < 0 && level <= 0)) p = 0;
    model_write(*battery, "currentPower", p);
    total += number(*battery, "currentPower");
  }
  // Each such inverter watches the meter and gives up what the house would
  // export beyond its limit, as far as its own production goes.
  for (const FeedInLimited& limited : feed_in_limited) {
    // Export makes total negative. With 5000 W produced, 1000 W used and a limit of 2000, total is
    // -4000 and the excess 2000: the inverter drops to 3000 W and total becomes -2000. A second
    // limited inverter then starts from that reduced export.
    const double excess = -total - limited.limit;
    if (excess <= 0) continue;
    const double cut = std::min(limited.produced, excess);
    model_write(*limited.inverter, "currentPower", -(limited.produced - cut));
    total += cut;
  }
  if (meter) {
    model_write(*meter, "currentPower", total);
    for (const char* phase : {"A", "B", "C"}) {
      model_write(*meter, fmt::format("currentPowerPhase{}", phase), total / 3);
      // The current is a magnitude; only the phase power shows the direction. At -6900 W each
      // phase has -2300 W and 10 A.
      model_write(*meter, fmt::format("currentPhase{}", phase), std::fabs(total / 3) / kVoltage);
    }
  }
  // Comes after the export limits and the meter, since both still change currentPower.
  for (auto& thing : things) {
    if (thing.reading_lag > 0) record_reading(thing, *this, t);
  }
}

namespace {

void record_sample(Thing& thing, const House& house, double t) {
  if (!thing.values.count("currentPower")) return;
  thing.power_log.push_back({t, house.number(thing, "currentPower"), house.number(thing, "totalEnergyConsumed"),
                             house.number(thing, "totalEnergyProduced")});
  while (!thing.power_log.empty() && thing.power_log.front().time < t - kLogRetention) {
    thing.power_log.pop_front();
  }
}

}  // namespace

// Rebuilds the log from the states as they are now: powers follow the time of day, but energies
// and charge levels are not integrated or wound back. Samples fall on whole minutes after t -
// seconds: for t = 1000 and 300 seconds, from 720 to 960. The last settle brings the powers to t
// itself.
void House::backfill(double t, double seconds) {
  for (auto& thing : things) thing.power_log.clear();
  for (double m = std::floor((t - seconds) / kMaxStep) * kMaxStep + kMaxStep; m <= t; m += kMaxStep) {
    settle_model(m);
    for (auto& thing : things) record_sample(thing, *this, m);
  }
  model_time = t;
  settle_model(t);
}

// Reads the powers settled last, so only the base load is computed for t. PV is turned positive,
// and load leaves out heat pumps, rods and chargers.
Json House::overview(double t) const {
  double pv = 0, load = profile(model, "baseLoad", kBaseLoad, t), grid = 0, battery = 0, rod = 0, heat_pump = 0;
  Json level = nullptr, heat_pump_mode = nullptr, charger = nullptr, limits = Json::object(), price = nullptr;
  for (const auto& thing : things) {
    const std::string k = kind(thing);
    const double p = number(thing, "currentPower");
    if (k == "gridMeter") {
      grid = p;
    } else if (k == "pv") {
      pv -= p;
    } else if (k == "battery") {
      battery += p;
      // Battery powers are summed, but the level is that of the first battery alone.
      if (level.is_null()) level = std::lround(level_of(*this, thing));
    } else if (k == "heatingRod") {
      rod += p;
    } else if (k == "heatPump") {
      heat_pump += p;
      if (thing.values.count("sgReadyMode")) heat_pump_mode = value(thing, "sgReadyMode");
    } else if (k == "charger" && charger.is_null()) {
      charger = {{"current", value(thing, "maxChargingCurrent")},
                 {"phases", number(thing, "phaseCount", 1)},
                 {"on", flag(thing, "power")},
                 {"power", p}};
    } else if (k == "switch" || k == "consumer") {
      load += p;
    } else if (k == "dynamicPricing" && price.is_null()) {
      price = value(thing, "currentTotalCost");
    }
    const auto& interfaces = class_of(thing).interfaces;
    if (std::find(interfaces.begin(), interfaces.end(), "gridsupport") != interfaces.end()) {
      if (flag(thing, "isLpcActive")) limits["consumption"] = number(thing, "lpcValue");
      if (flag(thing, "isLppActive")) limits["production"] = number(thing, "lppValue");
    }
  }
  return {{"time", t},           {"pv", pv},       {"load", load},           {"grid", grid},
          {"battery", battery},  {"level", level}, {"heatingRod", rod},      {"heatPump", heat_pump},
          {"heatPumpMode", heat_pump_mode},        {"charger", charger},     {"gridLimits", limits},
          {"price", price}};
}

void House::run_model(double t) {
  if (t < model_time) {
    // The clock was set back: the history after it never happened.
    backfill(t, 86400);
    return;
  }
  // After a longer jump only the last two days are integrated, at most some 2880 steps; energy of
  // the skipped time is not added to the counters.
  if (t - model_time > kLogRetention) model_time = t - kLogRetention;
  while (model_time < t) {
    // Ends at t or the next whole minute, whichever is first: from 130 to 200 the steps end at 180
    // and 200. The + 1 keeps a start on a full minute from yielding an empty step.
    double next = std::min(t, (std::floor(model_time / kMaxStep) + 1) * kMaxStep);
    double dt = next - model_time;
    // Powers are settled at the step's start and held for all of dt, so a level reached within the
    // step takes effect in the next one.
    settle_model(model_time);
    for (auto& thing : things) {
      std::string k = kind(thing);
      double p = number(thing, "currentPower");
      if (k == "gridMeter" || k == "pv") {
        add_energy(*this, thing, "totalEnergyConsumed", p, dt);
        add_energy(*this, thing, "totalEnergyProduced", -p, dt);
      } else if (k == "battery") {
        double capacity_wh = number(thing, "capacity", 10) * 1000;
        if (capacity_wh > 0) write_level(*this, thing, level_of(*this, thing) + p * dt / 3600 / capacity_wh * 100);
      } else if (k == "charger") {
        add_energy(*this, thing, "totalEnergyConsumed", p, dt);
        Thing* car = thing.model.contains("car") ? find_thing(thing.model["car"].get<std::string>()) : nullptr;
        double capacity_wh = car ? number(*car, "capacity", 0) * 1000 : 0;
        if (car && capacity_wh > 0 && p > 0) {
          // A tenth is lost on the way to the car, while the charger's counter above takes the
          // full power.
          write_level(*this, *car,
                      level_of(*this, *car) + p * kCarChargingEfficiency * dt / 3600 / capacity_wh * 100);
        }
      } else if (!k.empty()) {
        add_energy(*this, thing, "totalEnergyConsumed", p, dt);
      }
    }
    model_time = next;
    // Exact despite the doubles, since such an end is a whole number times 60. The sample pairs
    // the counters after the step with the power held during it.
    if (std::fmod(next, kMaxStep) == 0) {
      for (auto& thing : things) record_sample(thing, *this, next);
    }
  }
  // Also runs when no time has passed, so that states written since the last call show in the
  // powers at once.
  settle_model(t);
}

}  // namespace house_sim
