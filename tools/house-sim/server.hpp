#pragma once
// WebSocket JSON-RPC server on 127.0.0.1 serving a Simulator as nymea would:
// JSONRPC.Hello/Authenticate, the Integrations, Energy and Hems methods and the
// simulator's Sim namespace, plain ws:// or wss:// with a self-signed
// certificate. Between start() and stop() it runs a listening thread and a
// thread per connection.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "simulator.hpp"

namespace house_sim {

struct ServerOptions {
  // Both set: JSONRPC.Authenticate must succeed with them before anything but Hello.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Serve wss:// with a freshly generated self-signed certificate.
  bool tls = false;
  // A connection that sends no JSONRPC.Hello within this time is closed.
  double hello_timeout_seconds = 10.0;
  // After Hello, a connection that sends no whole request (or reads no
  // answer) within this time is closed.
  double idle_timeout_seconds = 120.0;
  // Connections beyond this many are refused with HTTP 503.
  std::size_t max_connections = 256;
};

class Server {
 public:
  // std::invalid_argument for a time-out that is not a positive number of
  // seconds, or no connection allowed.
  explicit Server(Simulator& sim, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Before start().
  void require_login(std::string user, std::string password);
  void enable_tls();

  // Any time once TLS is enabled: connections accepted afterwards present the
  // new certificate (to test a client's pinning).
  void set_certificate(const std::string& cert_pem, const std::string& key_pem);
  void regenerate_certificate();
  std::string certificate_pem() const;
  // SHA-256 of the certificate's DER form, lowercase hex without separators.
  std::string certificate_fingerprint() const;

  // Listens on 127.0.0.1:port (0 = any free port); returns the bound port.
  std::uint16_t start(std::uint16_t port = 0);
  // Closes every connection and joins the thread; idempotent.
  void stop();

  // What one connection is sent for these text messages, one after another,
  // without a socket and without waiting out delay faults; stops where the
  // connection would close. For fuzzing the request handling.
  std::vector<std::string> converse(const std::vector<std::string>& messages);

  std::uint16_t port() const;
  bool tls() const;
  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
  std::string url() const;
  // Connections open now, and accepted in total.
  std::size_t open_connections() const;
  std::size_t accepted_connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace house_sim
