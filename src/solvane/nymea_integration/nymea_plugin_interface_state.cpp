// The daemon's operating state and PV forecast, published to nymea on every
// change and as a heartbeat.
#include <cmath>

#include "solvane/foundation/clock.hpp"
#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface_internal.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

using plugin_internal::log;

// A cast can put any number of the underlying type into the enum, so set_operating_state() asks
// here before storing. A new enumerator must be added to this switch and to to_string(), or it is
// refused as invalid.
bool is_member(OperatingState state) {
  switch (state) {
    case OperatingState::UNSET:
    case OperatingState::RUNNING:
    case OperatingState::BUSY:
    case OperatingState::RESTARTING:
    case OperatingState::SHUTDOWN:
    case OperatingState::ERROR:
      return true;
  }
  return false;
}

std::string to_string(OperatingState state) {
  switch (state) {
    case OperatingState::UNSET: return "OperatingState.UNSET";
    case OperatingState::RUNNING: return "OperatingState.RUNNING";
    case OperatingState::BUSY: return "OperatingState.BUSY";
    case OperatingState::RESTARTING: return "OperatingState.RESTARTING";
    case OperatingState::SHUTDOWN: return "OperatingState.SHUTDOWN";
    case OperatingState::ERROR: return "OperatingState.ERROR";
  }
  // Reached only for a number that matches no enumerator; 42 would read "OperatingState(42)".
  return "OperatingState(" + std::to_string(value(state)) + ")";
}

nlohmann::ordered_json to_json(const Forecast& forecast) {
  nlohmann::ordered_json data = nlohmann::ordered_json::array();
  // Each point becomes a two-element array [time, amount], in the forecast's order.
  for (const auto& [time, amount] : forecast.data) data.push_back({time, amount});
  nlohmann::ordered_json json;
  json["source"] = forecast.source;
  json["data"] = std::move(data);
  return json;
}

// Signals without comparing, so setting an equal forecast again still causes a write;
// set_operating_state() in contrast drops a repeated state.
void SolvaneState::set_forecast(const Forecast& forecast) {
  log().debug("SolvaneState: Setting forecast");
  forecast_ = forecast;
  signals::solvanestate_changed().send(this);
}

OperatingState SolvaneState::get_operating_state() const { return static_cast<OperatingState>(operating_state_); }

void SolvaneState::set_operating_state(OperatingState state) {
  if (!is_member(state)) {
    log().error(logging::Code{3}, "SolvaneState: Invalid operating state");
    return;
  }
  // A repeated state sends no signal and so causes no write to nymea.
  if (operating_state_ == value(state)) return;
  log().debug("SolvaneState: Setting operating state from {} to {}", to_string(get_operating_state()),
              to_string(state));
  operating_state_ = value(state);
  signals::solvanestate_changed().send(this);
}

// The forecast arrives as the signal's sender, not as its data.
void SolvaneState::on_forecast_changed(const SignalArgs& args) { set_forecast(args.sender_as<Forecast>()); }

void SolvaneState::on_operating_state_changed(const SignalArgs& args) {
  const auto* state = args.sender_if<OperatingState>();
  if (state == nullptr) {
    // Whatever else was sent is no member.
    log().error(logging::Code{3}, "SolvaneState: Invalid operating state");
    return;
  }
  set_operating_state(*state);
}

// Links the chain that publishes changes: the forecast and operating-state signals reach the state
// object, its setters send solvanestate_changed, and that makes this handler write. Each receiver
// carries the life token of the object it points to.
SolvaneStateHandler::SolvaneStateHandler(NymeaClient& nycli, const Clock& clock) : nycli_(&nycli), clock_(&clock) {
  signals::forecast_changed().connect(Receiver(&state, &SolvaneState::on_forecast_changed, state.life()));
  signals::operating_state_changed().connect(
      Receiver(&state, &SolvaneState::on_operating_state_changed, state.life()));
  signals::solvanestate_changed().connect(Receiver(this, &SolvaneStateHandler::on_solvanestate_changed, life_));
}

std::string SolvaneStateHandler::get_json_state() const {
  nlohmann::ordered_json json;
  // JSON null until a forecast has been set.
  json["forecast"] = state.forecast() ? to_json(*state.forecast()) : nlohmann::ordered_json();
  json["operating_state"] = state.operating_state();
  return pyfmt::json_dumps(json);
}

void SolvaneStateHandler::write() {
  log().debug("Writing solvane state");
  nlohmann::ordered_json record;
  // The state goes in as JSON text, a string within the record, not as a nested object.
  record["currentState"] = get_json_state();
  // Seconds to whole milliseconds, cut off and not rounded: 12.3456 becomes 12345.
  record["timestamp"] = static_cast<long long>(std::trunc(clock_->now() * 1000));
  nlohmann::ordered_json params;
  params["solvaneState"] = std::move(record);
  // The check spares building the long text when debug logging is off.
  if (log().is_enabled_for(logging::DEBUG)) log().debug("{}", pyfmt::py_repr(params));  // the forecast makes it long
  nycli_->set_solvane_state(params);
}

void SolvaneStateHandler::on_solvanestate_changed(const SignalArgs& /*args*/) { write(); }

// The first call sends at once, as no earlier heartbeat is held. Later ones send only when more
// than the interval has passed; exactly the interval is not enough. Writes caused by state changes
// do not reset the timer.
void SolvaneStateHandler::heartbeat() {
  // Elapsed time on the monotonic clock: a wall-clock step must neither stop
  // nor flood the heartbeat.
  if (last_heartbeat_ && clock_->monotonic() - *last_heartbeat_ <= heartbeat_interval) return;
  log().debug("Sending heartbeat");
  // Set before the write, so a write that throws is tried again after a full interval and not on
  // the very next call.
  last_heartbeat_ = clock_->monotonic();
  write();
}

}  // namespace solvane
