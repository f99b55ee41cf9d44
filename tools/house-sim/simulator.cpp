/*
 * Answers method calls about a simulated house whose clock can be scaled, set or pinned. call()
 * offers Sim. methods to an extension first, then takes the lock and lets dispatch() bring the
 * house model up to the present and route by method name. The C++ setters mostly wrap call(), so
 * they meet the same checks as requests do. Faults wait in a list until take_fault() matches one
 * to a request, and it is the caller who applies it, handing a thing error back through call().
 * One non-recursive mutex guards the state, and the Impl methods expect it to be held.
 */
#include "simulator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "house.hpp"
#include "solvane/foundation/clock.hpp"
#include "solvane/foundation/date_time.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/nymea/wire_json.hpp"

namespace house_sim {

namespace {

using solvane::wire::bounded_dump;

double system_wall() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Reads a request's params strictly: every key must be asked for, with its type.
class Params {
 public:
  // Keeps a reference to the request's params, not a copy, so neither this object nor the pointers
  // that find() returns may outlive the request.
  Params(const Json& params, const std::string& method) : params_(params), method_(method) {
    if (!params_.is_object()) throw RpcError(fmt::format("{}: params must be an object", method_));
  }

  // The other readers all come through here, and the key is noted even when it is absent. That
  // gives done() the full list of what the handler asked for.
  const Json* find(const char* key) {
    seen_.push_back(key);
    auto it = params_.find(key);
    return it == params_.end() ? nullptr : &*it;
  }
  // A key that is present with the value null counts as given. Sim.SetRecord depends on this,
  // because null there means that the record is to be erased.
  const Json& any(const char* key) {
    const Json* v = find(key);
    if (!v) throw missing(key);
    return *v;
  }
  std::string text(const char* key) {
    auto v = opt_text(key);
    if (!v) throw missing(key);
    return *v;
  }
  std::optional<std::string> opt_text(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) throw wrong(key, "a text");
    return v->get<std::string>();
  }
  double number(const char* key) {
    auto v = opt_number(key);
    if (!v) throw missing(key);
    return *v;
  }
  std::optional<double> opt_number(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    // A Json built in C++ can hold NaN or infinity. NaN would slip through later tests such as s <
    // 0, so it is stopped here.
    if (!v->is_number() || !std::isfinite(v->get<double>())) throw wrong(key, "a number");
    return v->get<double>();
  }
  std::optional<bool> opt_bool(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) throw wrong(key, "true or false");
    return v->get<bool>();
  }
  std::optional<std::vector<std::string>> opt_texts(const char* key) {
    const Json* v = find(key);
    if (!v) return std::nullopt;
    if (!v->is_array()) throw wrong(key, "a list of texts");
    std::vector<std::string> out;
    for (const auto& e : *v) {
      if (!e.is_string()) throw wrong(key, "a list of texts");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  // Refuses keys nobody asked for.
  void done() const {
    // Must run after the handler has read its parameters, for until then seen_ is incomplete and
    // valid keys would be refused.
    for (const auto& [key, value] : params_.items()) {
      if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
        throw RpcError(fmt::format("{}: unknown parameter \"{}\"", method_, key));
      }
    }
  }

 private:
  RpcError missing(const char* key) const {
    return RpcError(fmt::format("{}: missing parameter \"{}\"", method_, key));
  }
  RpcError wrong(const char* key, const char* what) const {
    return RpcError(fmt::format("{}: parameter \"{}\" must be {}", method_, key, what));
  }
  const Json& params_;
  std::string method_;
  std::vector<std::string> seen_;
};

// The simulated clock stays within the years 1 to 9999: beyond them the
// calendar functions fail, and far beyond them a double no longer tells one
// minute step of the model from the next.
constexpr double kFirstTime = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double kLastTime = 253402300799.0;   // 9999-12-31T23:59:59Z

// NaN fails both comparisons and so counts as outside.
bool within_years(double t) { return t >= kFirstTime && t <= kLastTime; }

// "YYYY-MM-DDTHH:MM:SS" as a local time of the calendar, in POSIX seconds.
std::optional<double> parse_local_time(const std::string& text) {
  // In the shape, d stands for a digit and any other character for itself. Checking this first
  // means that std::stoi below sees nothing but two or four digits and cannot throw. A text such
  // as 2024-1-05T00:00:00 already fails on its length.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
  solvane::DateTime local;
  local.year = field(0, 4);
  local.month = field(5, 2);
  local.day = field(8, 2);
  local.hour = field(11, 2);
  local.minute = field(14, 2);
  local.second = field(17, 2);
  try {
    local.validate();
  } catch (const solvane::ValueError&) {
    return std::nullopt;  // 30 February, hour 24, ...
  }
  return local.timestamp();
}

}  // namespace

// Numbers are taken as they are and texts go through parse_local_time(). Other types, and texts
// that are no real time, leave `t` empty and end in the same error as a time out of range.
double parse_start(const Json& start) {
  std::optional<double> t;
  if (start.is_number()) t = start.get<double>();
  if (start.is_string()) {
    t = parse_local_time(start.get<std::string>());
  }
  if (!t || !within_years(*t)) {
    throw RpcError(
        "house time: \"start\" must be POSIX seconds or a real local time YYYY-MM-DDTHH:MM:SS, within the years 1 "
        "to 9999");
  }
  return *t;
}

namespace {

// Lengths in seconds. A month is 30 days and a year 365, because power_logs() cuts time into equal
// pieces counted from the POSIX epoch, not into calendar months or years.
const std::map<std::string, double>& sample_rates() {
  static const std::map<std::string, double> rates = {
      {"SampleRate1Min", 60},        {"SampleRate15Mins", 900},     {"SampleRate1Hour", 3600},
      {"SampleRate3Hours", 10800},   {"SampleRate1Day", 86400},     {"SampleRate1Week", 604800},
      {"SampleRate1Month", 2592000}, {"SampleRate1Year", 31536000}};
  return rates;
}

// Hems record getters: method -> reply key.
const std::map<std::string, std::string>& hems_getters() {
  // The reply key is also the key under which the record is stored. Each one must be known to
  // record_shapes() as well, since dispatch() looks it up there with at() when nothing is stored.
  static const std::map<std::string, std::string> getters = {
      {"Hems.GetDataSourcePlugins", "dataSourcePlugins"},
      {"Hems.GetAvailableUseCases", "availableUseCases"},
      {"Hems.GetHousholdPhaseLimit", "housholdPhaseLimit"},
      {"Hems.GetGridSupportThingId", "gridSupportThingId"},
      {"Hems.GetDevConfigPvSurplus", "devConfigPvSurplus"},
      {"Hems.GetEmsConfigurations", "emsConfigurations"},
      {"Hems.GetChargingSessionConfigurations", "chargingSessionConfigurations"},
      {"Hems.GetHeatingConfigurations", "heatingConfigurations"},
      {"Hems.GetSwitchConfigurations", "switchConfigurations"},
      {"Hems.GetHeatingRodConfigurations", "heatingRodConfigurations"},
      {"Hems.GetChargingConfigurations", "chargingConfigurations"},
      {"Hems.GetChargingOptimizationConfigurations", "chargingOptimizationConfigurations"},
      {"Hems.GetPvConfigurations", "pvConfigurations"},
      {"Hems.GetBatteryConfigurations", "batteryConfigurations"},
      {"Hems.GetDynamicElectricPricingConfigurations", "dynamicElectricPricingConfigurations"},
      {"Energy.GetRootMeter", "rootMeterThingId"},
  };
  return getters;
}

// Ties a setter method to what it stores. Hems.SetBatteryConfiguration, for example, takes
// "batteryConfiguration" and replaces the entry of "batteryConfigurations" that has the same
// "batteryThingId". Without an id_key, hems_set() keeps a single EMS configuration in its list and
// stores solvaneState as a plain value.
struct HemsSetter {
  const char* param;       // the record in the request
  const char* record;      // the stored record
  const char* id_key;      // the key that picks the entry of a list, or nullptr
};

const std::map<std::string, HemsSetter>& hems_setters() {
  static const std::map<std::string, HemsSetter> setters = {
      {"Hems.SetEmsConfiguration", {"emsConfiguration", "emsConfigurations", nullptr}},
      {"Hems.SetChargingSessionConfiguration",
       {"chargingSessionConfiguration", "chargingSessionConfigurations", "evChargerThingId"}},
      {"Hems.SetBatteryConfiguration", {"batteryConfiguration", "batteryConfigurations", "batteryThingId"}},
      {"Hems.SetSolvaneState", {"solvaneState", "solvaneState", nullptr}},
  };
  return setters;
}

// What a written record must look like for the reader on the other side.
void check_written_record(const HemsSetter& setter, const Json& record) {
  if (!record.is_object()) throw RpcError(fmt::format("\"{}\" must be an object", setter.param));
  // An id that is absent or null passes, and hems_set() treats the two as the same identity.
  if (setter.id_key && record.contains(setter.id_key) && !record[setter.id_key].is_string() &&
      !record[setter.id_key].is_null()) {
    throw RpcError(fmt::format("\"{}\" must be a text", setter.id_key));
  }
  if (std::string(setter.param) == "emsConfiguration") {
    // The flag tells the form of the entries: true for objects with a "thingId" text, false for
    // plain texts. A list that is absent is accepted.
    static const std::pair<const char*, bool> lists[] = {{"pvSurplusPriolist", true},
                                                          {"defaultPvSurplusPriolist", true},
                                                          {"limitPriolist", false},
                                                          {"defaultLimitPriolist", false}};
    for (const auto& [list, pv] : lists) {
      if (!record.contains(list)) continue;
      if (!record[list].is_array()) throw RpcError(fmt::format("\"{}\" must be a list", list));
      for (const auto& entry : record[list]) {
        bool ok = pv ? entry.is_object() && entry.contains("thingId") && entry["thingId"].is_string()
                     : entry.is_string();
        if (!ok) throw RpcError(fmt::format("\"{}\" holds a malformed entry {}", list, bounded_dump(entry)));
      }
    }
  }
}

// A state named by its name or its state type id.
const StateType* named_state(const ThingClass& cls, const std::string& state) {
  // The name wins if one state's name should equal another state's id.
  const StateType* st = cls.by_name(state);
  return st ? st : cls.by_id(state);
}

}  // namespace

Json ActionRecord::to_json() const {
  return {{"time", time},           {"thingId", thing_id},   {"thingName", thing_name},
          {"actionTypeId", state_type_id}, {"stateName", state_name}, {"value", value},
          {"thingError", thing_error}};
}

Json RecordWrite::to_json() const {
  return {{"time", time}, {"method", method}, {"params", params}};
}

// Must name the same kinds as fault_kind_name() below. The compiler does not check this map, so a
// new kind left out here would be unknown to Sim.InjectFault.
std::optional<FaultKind> fault_kind_from_name(const std::string& name) {
  static const std::map<std::string, FaultKind> kinds = {
      {"delay", FaultKind::Delay},
      {"drop", FaultKind::Drop},
      {"malformed", FaultKind::Malformed},
      {"error", FaultKind::Error},
      {"thingError", FaultKind::ThingError},
      {"notification", FaultKind::Notification},
      {"staleReply", FaultKind::StaleReply},
      {"unauthorized", FaultKind::Unauthorized}};
  auto it = kinds.find(name);
  if (it == kinds.end()) return std::nullopt;
  return it->second;
}

std::string fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::Delay: return "delay";
    case FaultKind::Drop: return "drop";
    case FaultKind::Malformed: return "malformed";
    case FaultKind::Error: return "error";
    case FaultKind::ThingError: return "thingError";
    case FaultKind::Notification: return "notification";
    case FaultKind::StaleReply: return "staleReply";
    case FaultKind::Unauthorized: return "unauthorized";
  }
  return "error";
}

// Everything here is guarded by `mutex`. The methods do not lock it themselves, and since it is
// not recursive they must not go back through the public Simulator methods, which do.
struct Simulator::Impl {
  mutable std::mutex mutex;
  House house;
  WallClock wall;
  // Simulated time = sim_base + (wall - wall_base) * speed, or sim_base while pinned.
  double sim_base = 0;
  double wall_base = 0;
  double speed = 1;
  bool pinned = false;
  std::vector<Fault> faults;
  std::map<std::string, std::size_t> calls;
  SimExtension extension;

  double now() const {
    // With sim_base 1000, wall_base 500 and speed 60, a wall clock of 510 gives 1000 + 10 * 60 =
    // 1600. The clamp stops a fast or long-running clock at the ends of the calendar range.
    return pinned ? sim_base : std::clamp(sim_base + (wall() - wall_base) * speed, kFirstTime, kLastTime);
  }
  // Makes the present moment the new starting point without a jump. now() has to be read first, as
  // it still depends on the old wall_base.
  void rebase() {
    sim_base = now();
    wall_base = wall();
  }
  // Every access first brings the house to the present.
  House& present() {
    house.run_model(now());
    return house;
  }

  Json dispatch(const std::string& method, const Json& params,
                const std::optional<std::string>& thing_error);
  Json integrations(const std::string& method, Params& p, const std::optional<std::string>& thing_error);
  Json execute_action(Params& p, const std::optional<std::string>& thing_error);
  Json power_logs(Params& p);
  Json hems_set(const std::string& method, const HemsSetter& setter, Params& p);
  Json sim(const std::string& method, Params& p);
  const StateType& state_of(const Thing& thing, Params& p);
  void set_state(Thing& thing, const StateType& st, const Json& value, bool hold);
  void check_fault(const Fault& fault) const;
  bool writes_state(const std::string& method, const Json& params, const std::string& state) const;
};

// The simulated clock starts at the wall clock's time unless "time" gives a start. The history is
// filled in last, because it must end at the start time that was finally chosen.
Simulator::Simulator(const Json& house, WallClock wall) : impl_(std::make_unique<Impl>()) {
  impl_->wall = wall ? std::move(wall) : WallClock(system_wall);
  impl_->house.load(house);
  impl_->wall_base = impl_->wall();
  impl_->sim_base = impl_->wall_base;
  if (house.contains("time")) {
    const Json& time = house["time"];
    if (!time.is_object()) throw RpcError("house: \"time\" must be an object");
    for (const auto& [key, value] : time.items()) {
      if (key == "start") {
        impl_->sim_base = parse_start(value);
      } else if (key == "speed" && value.is_number() && value.get<double>() >= 0) {
        impl_->speed = value.get<double>();
      } else if (key == "pinned" && value.is_boolean()) {
        impl_->pinned = value.get<bool>();
      } else {
        // Also reached by a known key whose value has the wrong type, such as a negative speed or
        // a text for "pinned".
        throw RpcError("house time: bad or unknown key \"" + key + "\"");
      }
    }
  }
  // A day of history, so that power logs have something to show from the start.
  impl_->house.backfill(impl_->sim_base, 86400);
}

std::unique_ptr<Simulator> Simulator::load_file(const std::string& path, WallClock wall) {
  const auto cannot_read = [&path](int error) {
    return RpcError(fmt::format("Cannot read the house file {}: {}", path, std::generic_category().message(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw cannot_read(errno);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // Saved first, because close() may overwrite errno before the message is built.
      const int error = errno;
      ::close(fd);
      throw cannot_read(error);
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return load_text(text, path, std::move(wall));
}

// Puts the origin, for load_file() the path, in front of both JSON errors and errors in the house
// itself, so that the message tells which input was wrong.
std::unique_ptr<Simulator> Simulator::load_text(const std::string& text, const std::string& origin, WallClock wall) {
  std::string why;
  const auto house = solvane::wire::parse(text, &why);
  if (!house) throw RpcError("The house file " + origin + " is not valid JSON: " + why);
  try {
    return std::make_unique<Simulator>(*house, std::move(wall));
  } catch (const RpcError& e) {
    throw RpcError(origin + ": " + e.what());
  }
}

Simulator::~Simulator() = default;

// Copies the house, the clock and the pending faults in one locked step, so the copy starts from a
// consistent moment. The call counts and the extension are not taken over: the copy counts from
// zero and has no extension. The new object needs no lock, since nobody else knows it yet.
std::unique_ptr<Simulator> Simulator::clone() const {
  std::unique_ptr<Simulator> copy(new Simulator);
  std::lock_guard lock(impl_->mutex);
  auto& to = *copy->impl_;
  to.house = impl_->house;
  to.wall = impl_->wall;
  to.sim_base = impl_->sim_base;
  to.wall_base = impl_->wall_base;
  to.speed = impl_->speed;
  to.pinned = impl_->pinned;
  to.faults = impl_->faults;
  return copy;
}

// Leaves the wall clock unset, so the object cannot tell the time until clone() has filled it in.
Simulator::Simulator() : impl_(std::make_unique<Impl>()) {}

// The extension is copied under the lock but runs without it, so it may call back into this
// simulator without a deadlock. It is asked before the built-in Sim. methods and can therefore
// replace one of them; an empty reply passes the request on to them.
Json Simulator::call(const std::string& method, const Json& params,
                     const std::optional<std::string>& thing_error) {
  if (method.rfind("Sim.", 0) == 0) {
    SimExtension extension;
    {
      std::lock_guard lock(impl_->mutex);
      extension = impl_->extension;
    }
    if (extension) {
      std::optional<Json> reply;
      try {
        reply = extension(method, params);
      } catch (const std::invalid_argument& error) {
        throw RpcError(error.what());
      }
      if (reply) return *reply;
    }
  }
  std::lock_guard lock(impl_->mutex);
  // Counted before dispatch, so refused and unknown methods count too. A request that the
  // extension answered never gets here and is not counted.
  ++impl_->calls[method];
  return impl_->dispatch(method, params, thing_error);
}

std::size_t Simulator::calls(const std::string& method) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->calls.find(method);
  return it == impl_->calls.end() ? 0 : it->second;
}

Json Simulator::Impl::dispatch(const std::string& method, const Json& params,
                               const std::optional<std::string>& thing_error) {
  // The model catches up before anything is read or changed, so a write applies to the house as it
  // is now and not as it was at the previous call.
  present();
  Params p(params, method);
  Json reply;
  if (method.rfind("Integrations.", 0) == 0) {
    reply = integrations(method, p, thing_error);
  } else if (method == "Energy.GetThingPowerLogs") {
    reply = power_logs(p);
  } else if (auto g = hems_getters().find(method); g != hems_getters().end()) {
    reply = Json::object();
    auto it = house.records.find(g->second);
    if (it != house.records.end()) {
      reply[g->second] = it->second;
    } else {
      // For a record never stored, the reply has an empty list or object according to its shape.
      // For any other shape the key is left out of the reply.
      RecordShape shape = record_shapes().at(g->second);
      if (shape == RecordShape::List) reply[g->second] = Json::array();
      if (shape == RecordShape::Object) reply[g->second] = Json::object();
    }
  } else if (auto s = hems_setters().find(method); s != hems_setters().end()) {
    reply = hems_set(method, s->second, p);
  } else if (method.rfind("Sim.", 0) == 0) {
    reply = sim(method, p);
  } else {
    throw RpcError("Unknown method \"" + method + "\"");
  }
  // Each handler asks for its parameters in its own way, so unknown keys can be told from known
  // ones only after it has run.
  p.done();
  // These calls may have changed values, held states or the clock, so the model is settled at the
  // present time before the next reader sees the house.
  if (method.rfind("Sim.", 0) == 0 || method == "Integrations.ExecuteAction") house.settle_model(now());
  return reply;
}

Json Simulator::Impl::integrations(const std::string& method, Params& p,
                                   const std::optional<std::string>& thing_error) {
  if (method == "Integrations.ExecuteAction") return execute_action(p, thing_error);
  if (method == "Integrations.GetThingClasses") {
    p.opt_text("vendorId");
    auto ids = p.opt_texts("thingClassIds");
    Json classes = Json::array();
    for (const auto& c : house.classes) {
      if (ids && std::none_of(ids->begin(), ids->end(),
                              [&](const std::string& id) { return id_key(id) == id_key(c.id); })) {
        continue;
      }
      classes.push_back(c.to_json());
    }
    return {{"thingError", "ThingErrorNoError"}, {"thingClasses", classes}};
  }
  if (method == "Integrations.GetThings") {
    auto id = p.opt_text("thingId");
    // Comes after the parameters were read, so a request of the wrong form still gets an RpcError,
    // but before the lookup, so the injected error is reported even for a thing that does not
    // exist.
    if (thing_error) return {{"thingError", *thing_error}};
    Json things = Json::array();
    for (const auto& t : house.things) {
      if (!id || id_key(*id) == id_key(t.id)) things.push_back(house.thing_json(t));
    }
    if (id && things.empty()) return {{"thingError", "ThingErrorThingNotFound"}};
    return {{"thingError", "ThingErrorNoError"}, {"things", things}};
  }
  if (method == "Integrations.GetStateTypes" || method == "Integrations.GetActionTypes") {
    std::string id = p.text("thingClassId");
    const ThingClass* cls = house.find_class(id);
    // The class found must also match by its id. One that find_class() returned on other grounds
    // is treated as unknown.
    if (!cls || id_key(cls->id) != id_key(id)) throw RpcError("Unknown thing class id " + id);
    Json cj = cls->to_json();
    if (method == "Integrations.GetStateTypes") return {{"stateTypes", cj["stateTypes"]}};
    return {{"actionTypes", cj["actionTypes"]}};
  }
  if (method == "Integrations.GetStateValues" || method == "Integrations.GetStateValue") {
    std::string id = p.text("thingId");
    auto type_id = method == "Integrations.GetStateValue" ? std::optional(p.text("stateTypeId"))
                                                          : std::nullopt;
    if (thing_error) return {{"thingError", *thing_error}};
    const Thing* thing = house.find_thing(id);
    // The thing must be named by its id here, although Sim. methods may use whatever
    // thing_or_throw() accepts.
    if (!thing || id_key(thing->id) != id_key(id)) return {{"thingError", "ThingErrorThingNotFound"}};
    const ThingClass& cls = house.class_of(*thing);
    if (type_id) {
      const StateType* st = cls.by_id(*type_id);
      if (!st) return {{"thingError", "ThingErrorStateTypeNotFound"}};
      return {{"thingError", "ThingErrorNoError"}, {"value", house.reading(*thing, st->name)}};
    }
    Json values = Json::array();
    for (const auto& st : cls.state_types) {
      Json value = house.state_value_json(*thing, st, true);
      // A state broken by Sim.BreakState reports its substitute in place of the value. The rest of
      // the entry stays as the house gave it, and the true value in the thing is untouched.
      if (const auto broken = thing->reported.find(st.name); broken != thing->reported.end()) {
        value["value"] = broken->second;
      }
      values.push_back(std::move(value));
    }
    return {{"thingError", "ThingErrorNoError"}, {"values", values}};
  }
  throw RpcError("Unknown method \"" + method + "\"");
}

// A request of the wrong form throws and leaves no trace in the action log. Once the form is
// right, the action is logged whether it is carried out or refused, with the outcome in
// thing_error, so the log shows what clients tried as well as what worked.
Json Simulator::Impl::execute_action(Params& p, const std::optional<std::string>& thing_error) {
  ActionRecord record;
  record.time = now();
  record.thing_id = p.text("thingId");
  record.state_type_id = p.text("actionTypeId");
  const Json* action_params = p.find("params");
  if (action_params && !action_params->is_array()) {
    throw RpcError("Integrations.ExecuteAction: parameter \"params\" must be a list");
  }
  const Json* value = nullptr;
  bool foreign_param = false;
  static const Json no_params = Json::array();
  for (const auto& param : action_params ? *action_params : no_params) {
    if (!param.is_object() || !param.contains("paramTypeId") || !param["paramTypeId"].is_string() ||
        !param.contains("value") || param.size() != 2) {
      throw RpcError("Integrations.ExecuteAction: each param must be {\"paramTypeId\", \"value\"}");
    }
    // The value belongs to the action when its paramTypeId equals the actionTypeId, which is in
    // turn the id of the state to write. If the id occurs twice, the last value wins.
    if (id_key(param["paramTypeId"].get<std::string>()) == id_key(record.state_type_id)) {
      value = &param["value"];
    } else {
      foreign_param = true;
    }
  }
  if (value) record.value = *value;

  Json reply = {{"thingError", "ThingErrorNoError"}};
  // Keeps the log entry and the reply in step: both get the same error, and the message goes into
  // the reply alone.
  auto refuse = [&](const std::string& error, const std::string& message) {
    record.thing_error = error;
    reply["thingError"] = error;
    if (!message.empty()) reply["displayMessage"] = message;
  };
  Thing* thing = house.find_thing(record.thing_id);
  if (thing && id_key(thing->id) != id_key(record.thing_id)) thing = nullptr;  // ids only
  const StateType* st = thing ? house.class_of(*thing).by_id(record.state_type_id) : nullptr;
  if (thing) record.thing_name = thing->name;
  if (st) record.state_name = st->name;
  // The first reason that applies is reported. An injected error thus hides an unknown thing, and
  // a missing value is named before a foreign parameter.
  if (thing_error) {
    refuse(*thing_error, "");
  } else if (!thing) {
    refuse("ThingErrorThingNotFound", "");
  } else if (!st || !st->writable) {
    refuse("ThingErrorActionTypeNotFound", "");
  } else if (!value) {
    refuse("ThingErrorMissingParameter", "");
  } else if (foreign_param) {
    refuse("ThingErrorInvalidParameter", "Unknown param type");
  } else {
    auto [lo, hi] = house.bounds(*thing, *st);
    // set_state() makes the same check but throws. Checking here first turns a bad value into a
    // thingError in the reply, which is also logged.
    std::string why = check_value(*st, *value, lo, hi);
    if (!why.empty()) {
      refuse("ThingErrorInvalidParameter", st->name + ": " + why);
    } else {
      record.thing_error = "ThingErrorNoError";
      // Without a hold: the name is not added to thing.held, unlike with Sim.SetState, which holds
      // by default.
      set_state(*thing, *st, *value, false);
    }
  }
  house.actions.push_back(std::move(record));
  return reply;
}

// Builds one entry per thing and bucket from the thing's power log, averaging the power and taking
// the totals from the last sample of the bucket. This relies on samples of one bucket standing
// next to each other in the log. Entries are grouped by thing and not sorted by time across
// things.
Json Simulator::Impl::power_logs(Params& p) {
  auto ids = p.opt_texts("thingIds");
  std::string rate = p.text("sampleRate");
  auto from = p.opt_number("from");
  auto to = p.opt_number("to");
  auto r = sample_rates().find(rate);
  if (r == sample_rates().end()) throw RpcError("Energy.GetThingPowerLogs: unknown sampleRate \"" + rate + "\"");
  double size = r->second;
  Json entries = Json::array();
  auto emit = [&](const Thing& thing) {
    const PowerSample* last = nullptr;
    double bucket = 0, sum = 0;
    int n = 0;
    auto flush = [&] {
      // Nothing gathered yet: avoids a division by zero, and a null `last` for a thing without
      // samples.
      if (!n) return;
      // Both limits are inclusive and apply to the start of the bucket, not to its samples. A
      // bucket that began before "from" is left out whole, even if some of its samples are later.
      if ((!from || bucket >= *from) && (!to || bucket <= *to)) {
        entries.push_back({{"timestamp", static_cast<long long>(bucket)},
                           {"thingId", thing.id},
                           {"currentPower", sum / n},
                           {"totalConsumption", last->consumed},
                           {"totalProduction", last->produced}});
      }
      sum = 0;
      n = 0;
    };
    for (const auto& s : thing.power_log) {
      // With 15 minute buckets, the sample at 900 gives floor(840 / 900) = 0 and falls into bucket
      // 0, while the one at 960 gives floor(900 / 900) = 1 and falls into bucket 900. Bucket 0
      // thus holds the samples from 60 to 900, fifteen in all if there is one per minute.
      double b = std::floor((s.time - 60) / size) * size;  // a sample closes the minute before it
      if (n && b != bucket) flush();
      bucket = b;
      sum += s.power;
      ++n;
      last = &s;
    }
    // No later sample closes the last bucket, so it is written here, even if its time is not over
    // yet.
    flush();
  };
  if (ids) {
    // Entries follow the order of the ids asked for. An unknown id is passed over without an
    // error, and an id given twice yields its entries twice.
    for (const auto& id : *ids) {
      const Thing* thing = house.find_thing(id);
      if (thing && id_key(thing->id) == id_key(id)) emit(*thing);
    }
  } else {
    for (const auto& thing : house.things) emit(thing);
  }
  return {{"thingPowerLogEntries", entries}};
}

// Checks the record, logs the write as the client sent it, then stores it. The log serves
// Sim.GetRecordWrites; changes made through Sim.SetRecord do not appear in it.
Json Simulator::Impl::hems_set(const std::string& method, const HemsSetter& setter, Params& p) {
  const Json& record = p.any(setter.param);
  check_written_record(setter, record);
  house.writes.push_back({now(), method, Json{{setter.param, record}}});
  Json& stored = house.records[setter.record];
  if (std::string(setter.record) == "solvaneState") {
    stored = record;
  } else {
    // Nothing stored yet, or something that is no list: begin an empty list, so that the search
    // below finds nothing and the record is appended.
    if (!stored.is_array()) stored = Json::array();
    auto same = std::find_if(stored.begin(), stored.end(), [&](const Json& entry) {
      // The one EMS configuration, or the entry with the same thing id (both absent counts).
      return !setter.id_key || entry.value(setter.id_key, Json()) == record.value(setter.id_key, Json());
    });
    if (same != stored.end()) {
      *same = record;
    } else {
      stored.push_back(record);
    }
  }
  return {{"success", true}};
}

// RpcError where the fault names what the house does not have: a fault that
// could never apply is a test's typo.
void Simulator::Impl::check_fault(const Fault& fault) const {
  const Thing* thing = fault.thing.empty() ? nullptr : house.find_thing(fault.thing);
  if (!fault.thing.empty() && !thing) throw RpcError("Sim.InjectFault: no thing \"" + fault.thing + "\"");
  // Without a state there is nothing more to check. The fault's method name is not verified, so a
  // misspelt one is accepted and simply never matches.
  if (fault.state.empty()) return;
  if (!fault.method.empty() && fault.method != "Integrations.ExecuteAction") {
    throw RpcError("Sim.InjectFault: a fault of a state applies to Integrations.ExecuteAction only");
  }
  // With a thing, that thing's class must have the state. Without one it is enough that some thing
  // in the house has it, because the fault then applies to whichever thing is written.
  if (thing ? named_state(house.class_of(*thing), fault.state) == nullptr
            : std::none_of(house.things.begin(), house.things.end(), [&](const Thing& t) {
                return named_state(house.class_of(t), fault.state) != nullptr;
              })) {
    throw RpcError(fmt::format("Sim.InjectFault: {} has no state \"{}\"",
                               thing ? fmt::format("thing \"{}\"", thing->name) : "no thing", fault.state));
  }
}

// Whether the request is an Integrations.ExecuteAction that writes `state` of
// its thing (named by id, as ExecuteAction takes it).
bool Simulator::Impl::writes_state(const std::string& method, const Json& params, const std::string& state) const {
  if (method != "Integrations.ExecuteAction" || !params.is_object()) return false;
  const auto thing_id = params.find("thingId");
  const auto action_type_id = params.find("actionTypeId");
  if (thing_id == params.end() || !thing_id->is_string() || action_type_id == params.end() ||
      !action_type_id->is_string()) {
    return false;
  }
  const Thing* thing = house.find_thing(thing_id->get<std::string>());
  // Follows execute_action(): a thing that was not named by its id would be refused there, so the
  // request does not count as a write.
  if (!thing || id_key(thing->id) != id_key(thing_id->get<std::string>())) return false;
  const ThingClass& cls = house.class_of(*thing);
  const StateType* written = cls.by_id(action_type_id->get<std::string>());
  // Both pointers lead into the same class, so equal addresses mean the same state, whether the
  // fault named it by name or by id.
  return written && written == named_state(cls, state);
}

const StateType& Simulator::Impl::state_of(const Thing& thing, Params& p) {
  auto name = p.opt_text("stateName");
  auto id = p.opt_text("stateTypeId");
  // Refuses both too many and too few: having both keys is as wrong as having neither, so it never
  // has to decide which of two would win.
  if (name.has_value() == id.has_value()) throw RpcError("Give either \"stateName\" or \"stateTypeId\"");
  const ThingClass& cls = house.class_of(thing);
  const StateType* st = name ? cls.by_name(*name) : cls.by_id(*id);
  if (!st) throw RpcError(fmt::format("Thing \"{}\" has no state {}", thing.name, name ? *name : *id));
  return *st;
}

// Stores a value after checking it against the thing's current bounds, and throws before anything
// changes if it does not fit. Writable or not plays no part here; execute_action() tests that
// itself.
void Simulator::Impl::set_state(Thing& thing, const StateType& st, const Json& value, bool hold) {
  auto [lo, hi] = house.bounds(thing, st);
  if (std::string why = check_value(st, value, lo, hi); !why.empty()) {
    throw RpcError(fmt::format("{} {}: {}", thing.name, st.name, why));
  }
  thing.values[st.name] = normalized(st, value);
  // The battery's charge is also kept as a number in `level`, so the two must change together or
  // they would disagree after a write.
  if (st.name == "batteryLevel") thing.level = value.get<double>();
  if (hold) thing.held.insert(st.name);
}

Json Simulator::Impl::sim(const std::string& method, Params& p) {
  if (method == "Sim.BreakState" || method == "Sim.MendState") {
    Thing& thing = house.thing_or_throw(p.text("thingId"));
    const StateType& st = state_of(thing, p);
    if (method == "Sim.MendState") {
      thing.reported.erase(st.name);
    } else {
      const Json* value = p.find("value");
      // Without a "value" the state reports null. Only what is reported changes, so Sim.GetState
      // still gives the house's own value, and mending needs nothing more than removing this
      // entry.
      thing.reported[st.name] = value ? *value : Json(nullptr);
    }
    return Json::object();
  }
  if (method == "Sim.SetState" || method == "Sim.GetState" || method == "Sim.ReleaseState") {
    Thing& thing = house.thing_or_throw(p.text("thingId"));
    const StateType& st = state_of(thing, p);
    if (method == "Sim.GetState") {
      Json j = house.state_value_json(thing, st);
      j["held"] = thing.held.count(st.name) > 0;
      return j;
    }
    if (method == "Sim.ReleaseState") {
      thing.held.erase(st.name);
      thing.priced_slot = -1;
      return Json::object();
    }
    const Json* lo = p.find("minValue");
    const Json* hi = p.find("maxValue");
    if (lo || hi) {
      auto [old_lo, old_hi] = house.bounds(thing, st);
      // A bound that is not given keeps its current value, so one end can be moved alone. Both
      // must be numbers in the end, which also refuses an explicit null.
      Json new_lo = lo ? *lo : old_lo, new_hi = hi ? *hi : old_hi;
      if (!new_lo.is_number() || !new_hi.is_number()) throw RpcError("Bounds must be numbers");
      thing.bounds[st.name] = {new_lo, new_hi};
    }
    const Json* value = p.find("value");
    // Comes after the bounds, so a request that gives both has its value checked against the new
    // range. "hold" is asked for only along with a value; on its own, done() refuses it as
    // unknown.
    if (value) set_state(thing, st, *value, p.opt_bool("hold").value_or(true));
    return Json::object();
  }
  if (method == "Sim.GetCalls") {
    // Includes calls that failed. Asking about Sim.GetCalls itself counts the present request too,
    // because call() counts before it dispatches.
    const auto it = calls.find(p.text("method"));
    return {{"calls", it == calls.end() ? 0 : it->second}};
  }
  if (method == "Sim.GetActionLog") {
    Json actions = Json::array();
    for (const auto& a : house.actions) actions.push_back(a.to_json());
    return {{"actions", actions}};
  }
  if (method == "Sim.ClearActionLog") {
    house.actions.clear();
    return Json::object();
  }
  if (method == "Sim.GetRecordWrites") {
    Json writes = Json::array();
    for (const auto& w : house.writes) writes.push_back(w.to_json());
    return {{"writes", writes}};
  }
  if (method == "Sim.ClearRecordWrites") {
    house.writes.clear();
    return Json::object();
  }
  if (method == "Sim.GetRecord") {
    std::string key = p.text("key");
    check_record_shape(key, nullptr);
    auto it = house.records.find(key);
    return {{"value", it == house.records.end() ? Json() : it->second}};
  }
  if (method == "Sim.SetRecord") {
    std::string key = p.text("key");
    const Json& value = p.any("value");
    check_record_shape(key, value);
    // Null erases the record rather than storing a null. Sim.GetRecord then reads null again, and
    // the matching getter falls back to the empty value of its shape.
    if (value.is_null()) {
      house.records.erase(key);
    } else {
      house.records[key] = value;
    }
    return Json::object();
  }
  if (method == "Sim.AddThing") {
    const Json& thing = p.any("thing");
    const Json* cls = p.find("thingClass");
    House copy_check = house;  // all or nothing
    // Errors come up on the copy, before the real house is touched. The class goes in before the
    // thing in both passes, because the thing may be of that class.
    if (cls) copy_check.add_class(*cls);
    copy_check.add_thing(thing);
    if (cls) house.add_class(*cls);
    house.add_thing(thing);
    house.settle_model(now());
    return {{"thingId", house.things.back().id}};
  }
  if (method == "Sim.RemoveThing") {
    Thing& thing = house.thing_or_throw(p.text("thingId"));
    // The reference points into the vector, so its distance from the start is the index. After the
    // erase it no longer refers to this thing and must not be used.
    house.things.erase(house.things.begin() + (&thing - house.things.data()));
    return Json::object();
  }
  if (method == "Sim.GetTime") return {{"time", now()}, {"pinned", pinned}, {"speed", speed}};
  if (method == "Sim.SetTime") {
    double t = p.number("time");
    if (!within_years(t)) throw RpcError("Sim.SetTime: \"time\" must lie within the years 1 to 9999");
    bool pin = p.opt_bool("pinned").value_or(true);
    sim_base = t;
    // Taken anew along with sim_base; otherwise the wall time since the former base would be added
    // to the new time as soon as the clock runs.
    wall_base = wall();
    pinned = pin;
    // Runs the model up to the new time at once, instead of leaving that to the next request.
    present();
    return Json::object();
  }
  if (method == "Sim.AdvanceTime") {
    double s = p.number("seconds");
    if (s < 0) throw RpcError("Sim.AdvanceTime: seconds must not be negative");
    if (!within_years(now() + s)) throw RpcError("Sim.AdvanceTime: the time would leave the years 1 to 9999");
    // Rebasing first lets the step be added to the present time. It works the same for a pinned
    // clock, which stays pinned: pinned at 1000, a step of 60 gives 1060.
    rebase();
    sim_base += s;
    present();
    return {{"time", now()}};
  }
  if (method == "Sim.SetSpeed") {
    double s = p.number("speed");
    if (s < 0) throw RpcError("Sim.SetSpeed: speed must not be negative");
    // Has to precede the new speed. If 100 seconds had passed at speed 1 and the speed became 60
    // without this, those 100 would count again as 6000 and the clock would leap ahead.
    rebase();
    speed = s;
    // Setting a speed always starts a pinned clock again. Speed 0 also makes it stand still, but
    // "pinned" then reads false.
    pinned = false;
    return Json::object();
  }
  if (method == "Sim.InjectFault") {
    Fault f;
    std::string kind = p.text("kind");
    auto k = fault_kind_from_name(kind);
    if (!k) throw RpcError("Sim.InjectFault: unknown kind \"" + kind + "\"");
    f.kind = *k;
    f.method = p.opt_text("method").value_or("");
    f.thing = p.opt_text("thingId").value_or("");
    f.state = p.opt_text("stateName").value_or("");
    check_fault(f);
    double count = p.opt_number("count").value_or(1);
    // The number is checked as a double before the cast, since converting one beyond the int range
    // is undefined. A fraction such as 1.5 is refused rather than rounded. A count of 0 is allowed
    // and means that the fault never wears off, see take_fault().
    if (count < 0 || count != std::floor(count) || count > std::numeric_limits<int>::max()) {
      throw RpcError("Sim.InjectFault: bad count");
    }
    f.count = static_cast<int>(count);
    f.seconds = p.opt_number("seconds").value_or(0);
    if (f.seconds < 0) throw RpcError("Sim.InjectFault: seconds must not be negative");
    // Without an "error" the fault keeps the default text that the Fault type starts with.
    f.error = p.opt_text("error").value_or(f.error);
    faults.push_back(f);
    return Json::object();
  }
  if (method == "Sim.ClearFaults") {
    faults.clear();
    return Json::object();
  }
  if (method == "Sim.SetReadingLag") {
    Thing& thing = house.thing_or_throw(p.text("thingId"));
    const double seconds = p.number("seconds");
    if (seconds < 0) throw RpcError("Sim.SetReadingLag: seconds must not be negative");
    if (!house.class_of(thing).by_name("currentPower")) {
      throw RpcError(fmt::format("Sim.SetReadingLag: thing \"{}\" has no state currentPower", thing.name));
    }
    // A changed lag keeps the readings so far; the settling after this call
    // records the first.
    thing.reading_lag = seconds;
    if (seconds == 0) thing.readings.clear();
    return Json::object();
  }
  throw RpcError("Unknown method \"" + method + "\"");
}

Json Simulator::hello_params(bool authentication_required) const {
  std::lock_guard lock(impl_->mutex);
  Json hello{{"server", "nymea"},
             {"name", impl_->house.name},
             {"version", "1.9.0"},
             {"uuid", impl_->house.uuid},
             {"language", "en_US"},
             {"locale", "en_US"},
             {"protocol version", "9.0"},
             {"initialSetupRequired", false},
             {"authenticationRequired", authentication_required},
             {"pushButtonAuthAvailable", false},
             {"experiences", Json::array({Json{{"name", "Hems"}, {"version", "1.0"}}})}};
  // A house without a uuid leaves the key out instead of sending an empty text.
  if (impl_->house.uuid.empty()) hello.erase("uuid");
  return hello;
}

std::string Simulator::thing_id(const std::string& thing) const {
  std::lock_guard lock(impl_->mutex);
  const Thing* t = impl_->house.find_thing(thing);
  if (!t) throw RpcError("No thing \"" + thing + "\"");
  return t->id;
}

std::string Simulator::state_type_id(const std::string& thing, const std::string& state_name) const {
  std::lock_guard lock(impl_->mutex);
  const Thing* t = impl_->house.find_thing(thing);
  if (!t) throw RpcError("No thing \"" + thing + "\"");
  const StateType* st = impl_->house.class_of(*t).by_name(state_name);
  if (!st) throw RpcError(fmt::format("Thing \"{}\" has no state {}", t->name, state_name));
  return st->id;
}

// Goes through call(), as do the other wrappers below that name a Sim. method. Each use is
// therefore counted, is offered to the extension and throws RpcError on a bad thing or state.
Json Simulator::state(const std::string& thing, const std::string& state_name) {
  return call("Sim.GetState", {{"thingId", thing}, {"stateName", state_name}})["value"];
}

void Simulator::set_state(const std::string& thing, const std::string& state_name, const Json& value,
                          bool hold) {
  call("Sim.SetState", {{"thingId", thing}, {"stateName", state_name}, {"value", value}, {"hold", hold}});
}

void Simulator::release_state(const std::string& thing, const std::string& state_name) {
  call("Sim.ReleaseState", {{"thingId", thing}, {"stateName", state_name}});
}

void Simulator::break_state(const std::string& thing, const std::string& state_name, const Json& reported) {
  call("Sim.BreakState", {{"thingId", thing}, {"stateName", state_name}, {"value", reported}});
}

void Simulator::mend_state(const std::string& thing, const std::string& state_name) {
  call("Sim.MendState", {{"thingId", thing}, {"stateName", state_name}});
}

// Sends no value, so the present one stays as it is even if it lies outside the new bounds. Null
// for either end is refused, not read as unchanged.
void Simulator::set_state_bounds(const std::string& thing, const std::string& state_name,
                                 const Json& min_value, const Json& max_value) {
  call("Sim.SetState",
       {{"thingId", thing}, {"stateName", state_name}, {"minValue", min_value}, {"maxValue", max_value}});
}

void Simulator::add_thing(const Json& thing, const Json& thing_class) {
  Json params = {{"thing", thing}};
  // Left out when null, because Sim.AddThing would take a present null for a class definition and
  // try to add it.
  if (!thing_class.is_null()) params["thingClass"] = thing_class;
  call("Sim.AddThing", params);
}

void Simulator::remove_thing(const std::string& thing) { call("Sim.RemoveThing", {{"thingId", thing}}); }

std::vector<ActionRecord> Simulator::actions() const {
  // The log is copied while the lock is held, so the caller gets a snapshot that later actions do
  // not change.
  std::lock_guard lock(impl_->mutex);
  return impl_->house.actions;
}

void Simulator::clear_actions() {
  std::lock_guard lock(impl_->mutex);
  impl_->house.actions.clear();
}

std::vector<RecordWrite> Simulator::record_writes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->house.writes;
}

void Simulator::clear_record_writes() {
  std::lock_guard lock(impl_->mutex);
  impl_->house.writes.clear();
}

Json Simulator::record(const std::string& key) const {
  std::lock_guard lock(impl_->mutex);
  check_record_shape(key, nullptr);
  auto it = impl_->house.records.find(key);
  return it == impl_->house.records.end() ? Json() : it->second;
}

void Simulator::set_record(const std::string& key, const Json& value) {
  call("Sim.SetRecord", {{"key", key}, {"value", value}});
}

// Reads the clock without running the model, so the house may lag behind this time until the next
// call.
double Simulator::now() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->now();
}

void Simulator::set_time(double posix_seconds, bool pinned) {
  call("Sim.SetTime", {{"time", posix_seconds}, {"pinned", pinned}});
}

void Simulator::advance(double seconds) { call("Sim.AdvanceTime", {{"seconds", seconds}}); }

void Simulator::set_speed(double speed) { call("Sim.SetSpeed", {{"speed", speed}}); }

Json Simulator::overview() {
  std::lock_guard lock(impl_->mutex);
  return impl_->present().overview(impl_->now());
}

bool Simulator::pinned() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pinned;
}

void Simulator::set_reading_lag(const std::string& thing, double seconds) {
  call("Sim.SetReadingLag", {{"thingId", thing}, {"seconds", seconds}});
}

void Simulator::inject_fault(const Fault& fault) {
  std::lock_guard lock(impl_->mutex);
  // Throws before the fault is stored, so a fault naming an unknown thing or state never enters
  // the list.
  impl_->check_fault(fault);
  impl_->faults.push_back(fault);
}

void Simulator::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// Returns the first fault that matches, in the order of injection, and uses up one of its counts.
// Later faults for the same request stay in place for the next one, so at most one applies at a
// time.
std::optional<Fault> Simulator::take_fault(const std::string& method, const Json& params) {
  std::lock_guard lock(impl_->mutex);
  auto& faults = impl_->faults;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // A fault without a method applies to every request except the Sim. ones, so that a test can
    // still steer the simulator while it is active. A Sim. method is hit when the fault names it
    // exactly.
    bool match = it->method.empty() ? method.rfind("Sim.", 0) != 0 : it->method == method;
    if (!match) continue;
    if (!it->thing.empty()) {
      const auto about = params.is_object() ? params.find("thingId") : params.end();
      if (about == params.end() || !about->is_string()) continue;
      // Both texts are resolved and the things compared, so the fault may name its thing
      // differently from the request. If the thing has been removed since, nothing is found and
      // the fault is passed over.
      const Thing* wanted = impl_->house.find_thing(it->thing);
      if (wanted == nullptr || wanted != impl_->house.find_thing(about->get<std::string>())) continue;
    }
    if (!it->state.empty() && !impl_->writes_state(method, params, it->state)) continue;
    Fault f = *it;
    // A count of 3 goes to 2 and then 1, and the third match removes the fault. A count of 0 is
    // never decremented, so that fault stays until the faults are cleared. The copy in `f` was
    // made beforehand, because erase() invalidates the iterator.
    if (it->count > 0 && --it->count == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

// Takes effect from the next Sim. call. A call already running has its own copy of the former
// extension and finishes with that.
void Simulator::set_sim_extension(SimExtension extension) {
  std::lock_guard lock(impl_->mutex);
  impl_->extension = std::move(extension);
}

}  // namespace house_sim
