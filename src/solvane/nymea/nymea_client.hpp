#pragma once
// The daemon's one connection to the nymea server. Every operation blocks until
// nymea answered; every failure raises NymeaError, a refused TCP connection its
// subclass NymeaConnectionRefused (the EMS retries both with different messages),
// and a connection that broke its subclass NymeaConnectionLost, which every
// later call raises at once without sending anything.
//
// Values are ordered_json so that records read from nymea keep their key order
// when the daemon writes them back.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/state_vals.hpp"

namespace solvane {

class NymeaClient {
 public:
  using Json = nlohmann::ordered_json;

  virtual ~NymeaClient();

  // Opens the connection (when not open yet), says hello and logs in when the
  // client has credentials. Returns the server's hello params.
  virtual Json handshake() = 0;
  // The hello params of the last handshake; null before the first.
  const Json& hello() const { return hello_; }

  // Thing class id -> ThingClass record ("interfaces", "stateTypes", ...).
  virtual Json get_thing_classes() = 0;

  // The reads of every cycle hand what nymea sent as raw records, valid only
  // while `take` runs: the daemon's client reads them from its parse of the
  // reply without building them as JSON.
  using RecordsTaker = std::function<void(std::span<const RawRecord* const>)>;
  // The Thing records of nymea's thing list, of which the registry reads "id",
  // "thingClassId" and "name"; a thingError other than "ThingErrorNoError" raises.
  virtual void read_things(const RecordsTaker& take) = 0;
  // The StateType records of a thing class ("id", "name", ...), indexed.
  virtual StateTypeIndex read_state_types(const std::string& thing_class_id) = 0;
  // The State records ("stateTypeId", "value", "filter", ...) of a thing; a
  // thingError other than "ThingErrorNoError" raises.
  virtual void read_state_vals(const std::string& thing_id, const RecordsTaker& take) = 0;

  // A read the next calls will make: read_state_types(id) or read_state_vals(id).
  struct AheadRead {
    enum class Kind { StateTypes, StateValues } kind;
    std::string id;
  };
  // The reads the next calls will make, in that order. A client may send them
  // ahead together and answer those calls from their replies; any other call
  // drops the rest, so that a read never overtakes a write. Only a hint, which
  // saves round trips on a network: by default nothing is sent ahead.
  virtual void send_ahead(const std::vector<AheadRead>& reads);
  // Writes a writable state: its state type id is the action type id and the
  // param type id. A thingError is logged as a warning, not raised.
  virtual void execute_action(const std::string& thing_id, const std::string& state_type_id,
                              const Json& value) = 0;
  // The same write for a caller that must know whether it took effect:
  // nymea's thingError when it refused the write (bounded, as the client
  // quotes a peer's text), no value when it took it; nothing is logged. Every other failure raises as above.
  virtual std::optional<std::string> try_execute_action(const std::string& thing_id, const std::string& state_type_id,
                                                        const Json& value) = 0;

  // Reply params: {"thingPowerLogEntries"?: [{"timestamp", "thingId", "currentPower", ...}]}.
  // `from_` and `to` are POSIX seconds; `to` is left out of the request when empty.
  virtual Json get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_,
                                    std::optional<double> to, const std::string& sample_rate) = 0;
  // Reply params: {"rootMeterThingId"?}.
  virtual Json get_root_meter() = 0;

  // Plugin name -> thing id; an empty object when there are none.
  virtual Json get_datasource_plugins() = 0;
  // Reply params: {"availableUseCases": [text]}.
  virtual Json get_hems_use_cases() = 0;
  // Reply params: {"housholdPhaseLimit"?: int}.
  virtual Json get_phase_limit() = 0;
  // The grid-support thing id, or no value.
  virtual std::optional<std::string> get_grid_support_thing_id() = 0;
  // Reply params: {"devConfigPvSurplus": {...}}.
  virtual Json get_dev_config_pv_surplus() = 0;
  // Reply params: {"emsConfigurations": [{...}]}.
  virtual Json get_ems_config() = 0;
  // Reply params: {"chargingSessionConfigurations"?: [...]}.
  virtual Json get_charging_sessions() = 0;

  // Each returns the reply params, holding the list under its own key:
  // "heatingConfigurations", "switchConfigurations", ... (see each name).
  virtual Json get_heating_configs() = 0;
  virtual Json get_switch_configs() = 0;
  virtual Json get_heating_rod_configs() = 0;
  virtual Json get_charging_configs() = 0;
  virtual Json get_charging_optimization_configs() = 0;
  virtual Json get_pv_configs() = 0;
  virtual Json get_battery_configs() = 0;
  virtual Json get_dynamic_e_pricing_configs() = 0;

  // Writes replace the named record as a whole. `params` holds one key:
  // "emsConfiguration", "chargingSessionConfiguration", "batteryConfiguration",
  // "solvaneState" respectively. The reply is not read beyond its status.
  virtual void set_ems_config(const Json& params) = 0;
  virtual void set_charging_session(const Json& params) = 0;
  virtual void set_battery_config(const Json& params) = 0;
  virtual void set_solvane_state(const Json& params) = 0;

 protected:
  // Kept by handshake().
  Json hello_;
};

// Where and as whom the EMS connects. Credentials are given only when both
// the user name and the password are non-empty.
struct NymeaConnectionSettings {
  std::string host;
  int port = 4444;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// How the EMS gets a fresh, not yet handshaken client for each connection
// attempt. A refused connection surfaces as NymeaConnectionRefused here or in
// the client's handshake().
using NymeaClientFactory = std::function<std::unique_ptr<NymeaClient>(const NymeaConnectionSettings&)>;

}  // namespace solvane
