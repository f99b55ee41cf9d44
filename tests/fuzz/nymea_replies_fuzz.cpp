// The nymea client against a peer that answers anything: replies come from
// the input, one frame per record. The client may only ever raise NymeaError,
// must hand its callers the documented shapes, and must never show the
// password in an error or a log line.
//
// Input: one flags byte (bit 0: log in; the rest: the first operation), then
// frames separated by 0x1e. In a frame, "@id" stands for the id of the last
// request; a frame starting with 0x02 comes as a binary message, a frame of
// 0x03 alone is a time-out.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_input.hpp"
#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/nymea/ws_nymea_client.hpp"
#include "solvane/nymea/ws_transport.hpp"

namespace {

using solvane::NymeaError;
using solvane::WsNymeaClient;
using Json = solvane::NymeaClient::Json;
namespace ws = solvane::ws;

const std::string kPassword = "s3cr\"et\xC3\xA4";

struct Script {
  std::vector<std::string> frames;
  std::size_t next = 0;
  std::string last_id = "0";
  bool done() const { return next >= frames.size(); }
};

class ScriptedStream final : public ws::MessageStream {
 public:
  explicit ScriptedStream(Script& script) : script_(script) {}
  std::string read_text(ws::Timeout) override {
    if (script_.done()) throw ws::Error(ws::Failure::Closed, ws::Step::Read, "end of script", "Reading failed");
    std::string frame = script_.frames[script_.next++];
    if (frame == "\x03") throw ws::Error(ws::Failure::Timeout, ws::Step::Read, "timed out", "Reading timed out");
    for (auto at = frame.find("@id"); at != std::string::npos; at = frame.find("@id", at)) {
      frame.replace(at, 3, script_.last_id);
    }
    if (!frame.empty() && frame.front() == '\x02') {
      throw ws::Error(ws::Failure::Binary, ws::Step::Read, "binary", "Reading failed: binary");
    }
    return frame;
  }
  void write_text(std::string_view text, ws::Timeout) override {
    // The client writes {"id":N,...}: remember N for "@id".
    const auto start = text.find(':') + 1;
    script_.last_id = std::string(text.substr(start, text.find(',') - start));
  }
  void close(ws::Timeout) override {}

 private:
  Script& script_;
};

[[noreturn]] void finding() { __builtin_trap(); }

void expect(bool holds) {
  if (!holds) finding();
}

// What a reader of records does: every member as JSON.
void read_records(std::span<const solvane::RawRecord* const> records) {
  for (const auto* record : records) {
    if (record->is_object()) record->member("id");
    record->json({});
  }
}

// Every operation, with the shape its callers rely on.
void run_operation(WsNymeaClient& client, unsigned which) {
  switch (which % 26) {
    case 0: expect(client.get_thing_classes().is_object()); break;
    case 1: client.read_things(read_records); break;
    case 2: client.read_state_types("{class}"); break;
    case 3: client.read_state_vals("{thing}", read_records); break;
    case 4: client.execute_action("{thing}", "{state}", 1.5); break;
    case 5: {
      const auto logs = client.get_thing_power_logs({"{a}", "{b}"}, 1718971200.5, std::nullopt, "SampleRate1Min");
      expect(!logs.contains("thingPowerLogEntries") || logs["thingPowerLogEntries"].is_array());
      break;
    }
    case 6: expect(client.get_root_meter().is_object()); break;
    case 7: expect(client.get_datasource_plugins().is_object()); break;
    case 8: expect(client.get_hems_use_cases()["availableUseCases"].is_array()); break;
    case 9: expect(client.get_phase_limit().is_object()); break;
    case 10: client.get_grid_support_thing_id(); break;
    case 11: expect(client.get_dev_config_pv_surplus()["devConfigPvSurplus"].is_object()); break;
    case 12: expect(client.get_ems_config()["emsConfigurations"].is_array()); break;
    case 13: expect(client.get_charging_sessions()["chargingSessionConfigurations"].is_array()); break;
    case 14: expect(client.get_heating_configs()["heatingConfigurations"].is_array()); break;
    case 15: expect(client.get_switch_configs()["switchConfigurations"].is_array()); break;
    case 16: expect(client.get_heating_rod_configs()["heatingRodConfigurations"].is_array()); break;
    case 17: expect(client.get_charging_configs()["chargingConfigurations"].is_array()); break;
    case 18:
      expect(client.get_charging_optimization_configs()["chargingOptimizationConfigurations"].is_array());
      break;
    case 19: expect(client.get_pv_configs()["pvConfigurations"].is_array()); break;
    case 20: expect(client.get_battery_configs()["batteryConfigurations"].is_array()); break;
    case 21: expect(client.get_dynamic_e_pricing_configs()["dynamicElectricPricingConfigurations"].is_array()); break;
    case 22: client.set_ems_config({{"emsConfiguration", Json::object()}}); break;
    case 23: client.set_charging_session({{"chargingSessionConfiguration", Json::object()}}); break;
    case 24: client.set_battery_config({{"batteryConfiguration", Json::object()}}); break;
    default: client.set_solvane_state({{"solvaneState", Json::object()}}); break;
  }
}

// The password as a peer may echo it: raw, or inside a JSON string.
bool shows_password(const std::string& text) {
  static const std::vector<std::string> forms = [] {
    std::vector<std::string> all = {kPassword};
    for (bool ascii : {false, true}) {
      const auto quoted = Json(kPassword).dump(-1, ' ', ascii);
      all.push_back(quoted.substr(1, quoted.size() - 2));
    }
    return all;
  }();
  for (const auto& form : forms) {
    if (text.find(form) != std::string::npos) return true;
  }
  return false;
}

std::shared_ptr<solvane::logging::MemoryHandler> client_log() {
  auto handler = std::make_shared<solvane::logging::MemoryHandler>();
  auto& logger = solvane::logging::get_logger("solvane.nymea_client");
  logger.set_level(solvane::logging::DEBUG);
  logger.add_handler(handler);
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const auto log = client_log();
  log->clear();
  Script script;
  script.frames = solvane::fuzzing::split_messages(data + 1, size - 1);

  solvane::WsNymeaClientOptions options;
  if (data[0] & 1) {
    options.user = "installer";
    options.password = kPassword;
  }
  options.open_stream = [&](const ws::ClientOptions&) { return std::make_unique<ScriptedStream>(script); };
  WsNymeaClient client("ws://nymea.invalid", options);

  std::vector<std::string> texts;
  unsigned operation = data[0] >> 1;
  for (int round = 0; round < 64 && !script.done(); ++round) {
    try {
      if (!client.connected()) {
        client.handshake();
      } else {
        run_operation(client, operation++);
      }
    } catch (const NymeaError& e) {
      texts.emplace_back(e.what());
    }
  }
  for (const auto& line : log->lines()) texts.push_back(line);
  // The client can only blank the password it was given.
  if (options.password) {
    for (const auto& text : texts) expect(!shows_password(text));
  }
  return 0;
}
