#pragma once
// WebSocket JSON-RPC server on 127.0.0.1 serving a Simulator as nymea would:
// JSONRPC.Hello/Authenticate, the Integrations, Energy and Hems methods and the
// simulator's Sim namespace, plain ws:// or wss:// with a self-signed
// certificate. Between start() and stop() it runs a listening thread and a
// thread per connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
};

class Server {
 public:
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
