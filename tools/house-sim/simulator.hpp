#pragma once
// The simulated house behind solvane-house-sim: things with their states, the
// energy plugin's records, an action log, injected faults and a small physical
// model on the simulator's own clock. Thread-safe: the server's thread and a
// test's thread may call it at the same time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace house_sim {

using Json = nlohmann::ordered_json;

// A request the simulator refuses; the server answers status "error" with what().
struct RpcError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One Integrations.ExecuteAction as the simulator received it, accepted or not.
struct ActionRecord {
  double time = 0;            // simulated POSIX seconds
  std::string thing_id;       // as the request named it
  std::string thing_name;     // empty when the thing is unknown
  std::string state_type_id;  // the action type id of the request
  std::string state_name;     // empty when the action type is unknown
  Json value;                 // the param's value as sent
  std::string thing_error;    // "ThingErrorNoError" when the state was written
  Json to_json() const;
};

// One Hems.Set… call: the method and its params as received.
struct RecordWrite {
  double time = 0;
  std::string method;
  Json params;
  Json to_json() const;
};

enum class FaultKind {
  Delay,         // answer after `seconds`
  Drop,          // close the connection instead of answering
  Malformed,     // answer with text that is not JSON
  Error,         // answer status "error" with `error`
  ThingError,    // ExecuteAction and other thingError replies: `error` as thingError
  Notification,  // send a notification (with the request's id) before the reply
  StaleReply,    // send a reply with another id before the real reply
  Unauthorized,  // answer status "unauthorized" and close
};

// Names as used by Sim.InjectFault: "delay", "drop", "malformed", "error",
// "thingError", "notification", "staleReply", "unauthorized".
std::optional<FaultKind> fault_kind_from_name(const std::string& name);
std::string fault_kind_name(FaultKind kind);

struct Fault {
  FaultKind kind = FaultKind::Error;
  std::string method;  // exact method name; empty = any method outside Sim
  // A thing (id, braces optional, or name): only requests about it (their
  // "thingId"); empty = any request.
  std::string thing = {};
  int count = 1;       // requests it applies to; 0 = until cleared
  double seconds = 0;  // Delay, ThingError: answer after this
  std::string error = "Simulated failure";
  // A state (name or state type id): only the Integrations.ExecuteAction
  // requests that write it, on `thing` when given; empty = any request.
  std::string state = {};
};

// A start time as the house file's "start" takes it: POSIX seconds or a local
// time "YYYY-MM-DDTHH:MM:SS". Throws RpcError.
double parse_start(const Json& start);

// An energy record (of Sim.SetRecord's shapes) with its durations in whole
// seconds (minimum on-times, the heat pump's dwell, daily maximums, the phase
// switch delay, the PV-surplus step's dead time) divided by `factor`, each at
// least 1 s where it was above 0; the rest as it was.
Json scale_record_durations(Json record, double factor);

class Simulator {
 public:
  // Wall time source in POSIX seconds; the default reads the system clock.
  using WallClock = std::function<double()>;

  // Throws RpcError naming what is wrong with the house.
  explicit Simulator(const Json& house, WallClock wall = {});
  static std::unique_ptr<Simulator> load_file(const std::string& path, WallClock wall = {});
  // A house file's text; `origin` names it in error messages.
  static std::unique_ptr<Simulator> load_text(const std::string& text, const std::string& origin,
                                              WallClock wall = {});
  ~Simulator();
  // A simulator in the same state (house, logs, clock, faults): many runs can
  // start from one house without loading it again.
  std::unique_ptr<Simulator> clone() const;
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // One Integrations/Energy/Hems/Sim method with its params; returns the
  // reply's params. Throws RpcError for unknown methods and bad params.
  // (JSONRPC.* and the transport faults are the server's.) With
  // `thing_error`, a method that answers a thingError refuses with it instead
  // (ExecuteAction logs the refused action and writes nothing).
  Json call(const std::string& method, const Json& params,
            const std::optional<std::string>& thing_error = std::nullopt);
  // JSONRPC.Hello's params.
  Json hello_params(bool authentication_required) const;

  // --- things and states (a thing is named by its id, braces optional, or its name)
  std::string thing_id(const std::string& thing) const;
  std::string state_type_id(const std::string& thing, const std::string& state_name) const;
  Json state(const std::string& thing, const std::string& state_name);
  // Writes a state as a sensor would. A state the physical model computes
  // keeps this value while `hold` (the model no longer writes it) until
  // release_state.
  void set_state(const std::string& thing, const std::string& state_name, const Json& value,
                 bool hold = true);
  void release_state(const std::string& thing, const std::string& state_name);
  // Integrations.GetStateValues reports the state as `reported` (null, a text
  // where a number belongs) until mend_state; the model's value goes on.
  void break_state(const std::string& thing, const std::string& state_name, const Json& reported = nullptr);
  void mend_state(const std::string& thing, const std::string& state_name);
  // Integrations reads report the thing's currentPower as the model had it
  // `seconds` (simulated) earlier, as a slow smart plug does; 0 ends the lag.
  // Sim.GetState and the grid meter keep the true value.
  void set_reading_lag(const std::string& thing, double seconds);
  // Changes the bounds reported with a bounded state's value.
  void set_state_bounds(const std::string& thing, const std::string& state_name,
                        const Json& min_value, const Json& max_value);
  // Adds a thing (house-file form); `thing_class` is added first when given.
  void add_thing(const Json& thing, const Json& thing_class = nullptr);
  void remove_thing(const std::string& thing);

  // --- logs
  std::vector<ActionRecord> actions() const;
  void clear_actions();
  std::vector<RecordWrite> record_writes() const;
  void clear_record_writes();
  // How often `call` was asked for that method, refused calls included.
  std::size_t calls(const std::string& method) const;

  // --- energy-plugin records, by their reply key ("heatingConfigurations",
  // "rootMeterThingId", "solvaneState", ...); null = absent
  Json record(const std::string& key) const;
  void set_record(const std::string& key, const Json& value);

  // --- simulated time (POSIX seconds)
  double now() const;
  void set_time(double posix_seconds, bool pinned);
  void advance(double seconds);
  void set_speed(double speed);
  bool pinned() const;

  // --- what the house does now, for a line of the house: {time, pv, load,
  // grid, battery, heatingRod, heatPump (W; pv as produced, grid positive
  // when importing, battery when charging; load is the household's base load
  // with switches and constant consumers), level (%), heatPumpMode,
  // charger {current, phases, on, power}, gridLimits {consumption?,
  // production?} (W, only while active), price}; null where the house has none.
  Json overview();

  // --- faults; RpcError for a thing or state the house does not have
  void inject_fault(const Fault& fault);
  void clear_faults();
  // The fault that applies to this request, if any (consumes one use).
  std::optional<Fault> take_fault(const std::string& method, const Json& params = Json::object());

  // --- further Sim.* methods served beside the house (the fake HTTP
  // services): called without the simulator's lock for every Sim.* method,
  // it answers no value for one it does not know.
  using SimExtension = std::function<std::optional<Json>(const std::string& method, const Json& params)>;
  void set_sim_extension(SimExtension extension);

 private:
  Simulator();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace house_sim
