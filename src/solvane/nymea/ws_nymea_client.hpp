#pragma once
// NymeaClient over a WebSocket JSON-RPC connection (plain ws:// or wss:// with
// the server certificate pinned on first use). Synchronous: one request at a
// time, each bounded by a time-out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "solvane/nymea/nymea_client.hpp"
#include "solvane/nymea/ws_transport.hpp"

namespace solvane {

// TLS certificate fingerprints pinned on first use, one "host:port sha256hex"
// line per server. The file is trusted only when it is a regular file of ours
// that nobody else may write, in a directory nobody else can change (else
// removing the file would make the next connection a first use); it is
// rewritten through a temporary file and an atomic rename, mode 0600, never
// through a symbolic link.
class CertificatePins {
 public:
  explicit CertificatePins(std::string path);
  const std::string& path() const { return path_; }
  // The pinned fingerprint (lowercase hex), if any. Throws NymeaError naming
  // the file, and the directory when that is what cannot be trusted.
  std::optional<std::string> lookup(const std::string& host_port) const;
  // Adds or replaces the pin and rewrites the file.
  void pin(const std::string& host_port, const std::string& fingerprint);

 private:
  std::string path_;
};

namespace ws {
class Connection;
}

// Lets another thread end the connections of the clients that share it: a
// daemon told to stop must not wait for a nymea that does not answer.
class NymeaAborter {
 public:
  // From any thread: ends every open connection of the sharing clients at
  // once (a request waiting on one fails with NymeaConnectionLost, its text
  // led by `why`), and makes every later handshake fail.
  void abort(std::string why = "The connection to nymea was aborted");
  bool aborted() const;
  std::string why() const;

  // For the clients: false (and nothing kept) once aborted.
  bool attach(ws::Connection* connection);
  void detach(ws::Connection* connection);

 private:
  mutable std::mutex mutex_;
  bool aborted_ = false;
  std::string why_;
  std::set<ws::Connection*> connections_;
};

// How a WsNymeaClient connects.
struct WsNymeaClientOptions {
  // Both or neither; with both, handshake() logs in.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Used when the host text carries no port.
  std::uint16_t port = 4444;
  // Where TLS certificate fingerprints are pinned per host and port; empty
  // means default_pin_file(). Not touched for ws://.
  std::string pin_file;
  // Bound on each request, from send to reply (and on connecting).
  std::chrono::milliseconds timeout{20000};
  // Shared with the code that may have to stop the client from another thread.
  std::shared_ptr<NymeaAborter> aborter;
  // Opens the stream to nymea; empty means a WebSocket connection
  // (ws::Connection::connect). Tests and fuzzing put scripted peers here.
  std::function<std::unique_ptr<ws::MessageStream>(const ws::ClientOptions&)> open_stream;
};

class WsNymeaClient final : public NymeaClient {
 public:
  using Options = WsNymeaClientOptions;

  // `host` is "name", "ws://name", "wss://name", each optionally with ":port"
  // (IPv6 literals in brackets); a bare name means wss. Throws ValueError for
  // anything else, or for a user without a password or the reverse. Does not
  // connect: handshake() does.
  explicit WsNymeaClient(const std::string& host, Options options = {});
  ~WsNymeaClient() override;
  WsNymeaClient(const WsNymeaClient&) = delete;
  WsNymeaClient& operator=(const WsNymeaClient&) = delete;

  // "$XDG_STATE_HOME/solvane/nymea-pins" (or ~/.local/state/...).
  static std::string default_pin_file();
  // Throws the constructor's ValueError when `host` is no host text it takes.
  static void check_host(const std::string& host);
  // "host:port" of the server that `host` names (the port from the text,
  // else `port`): the key its certificate is pinned under. Throws as check_host.
  static std::string server_key(const std::string& host, std::uint16_t port);

  // "wss://host:port" as the client understood the host text.
  std::string url() const;
  // Closes the connection; only handshake() opens it again.
  void close();
  bool connected() const;

  Json handshake() override;
  Json get_thing_classes() override;
  void read_things(const RecordsTaker& take) override;
  StateTypeIndex read_state_types(const std::string& thing_class_id) override;
  void read_state_vals(const std::string& thing_id, const RecordsTaker& take) override;
  void send_ahead(const std::vector<AheadRead>& reads) override;
  void execute_action(const std::string& thing_id, const std::string& state_type_id,
                      const Json& value) override;
  std::optional<std::string> try_execute_action(const std::string& thing_id, const std::string& state_type_id,
                                                const Json& value) override;
  Json get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_,
                            std::optional<double> to, const std::string& sample_rate) override;
  Json get_root_meter() override;
  Json get_datasource_plugins() override;
  Json get_hems_use_cases() override;
  Json get_phase_limit() override;
  std::optional<std::string> get_grid_support_thing_id() override;
  Json get_dev_config_pv_surplus() override;
  Json get_ems_config() override;
  Json get_charging_sessions() override;
  Json get_heating_configs() override;
  Json get_switch_configs() override;
  Json get_heating_rod_configs() override;
  Json get_charging_configs() override;
  Json get_charging_optimization_configs() override;
  Json get_pv_configs() override;
  Json get_battery_configs() override;
  Json get_dynamic_e_pricing_configs() override;
  void set_ems_config(const Json& params) override;
  void set_charging_session(const Json& params) override;
  void set_battery_config(const Json& params) override;
  void set_solvane_state(const Json& params) override;

  // One JSON-RPC round trip: returns the whole reply message; raises on any
  // status other than "success". Public for tests and tools.
  Json call(const std::string& method, const Json& params = Json::object());

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace solvane
