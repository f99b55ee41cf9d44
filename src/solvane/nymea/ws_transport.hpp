#pragma once
// A blocking WebSocket text connection, plain or TLS, for both ends of the
// nymea protocol. Every Beast/Asio/OpenSSL template lives in the .cpp files,
// so users of this header compile quickly.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>

namespace solvane::ws {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kNoTimeout = Timeout::max();

enum class Failure {
  Refused,  // nobody listens on the port
  Timeout,  // the operation's time-out ran out; the connection is dead
  Closed,   // the peer closed the connection
  Tls,      // the TLS handshake or the credentials failed
  Failed,   // anything else (resolving, protocol, I/O)
  Binary,   // a whole binary message arrived: the protocol takes text only;
            // unlike the others, the connection still works
};

// Where a failure happened.
enum class Step { Listen, Resolve, Connect, TlsHandshake, Upgrade, Read, Write };

class Error : public std::runtime_error {
 public:
  Error(Failure failure, Step step, std::string detail, const std::string& what);
  Failure failure() const { return failure_; }
  Step step() const { return step_; }
  // The system's text for the failure ("Connection reset by peer", ...).
  const std::string& detail() const { return detail_; }

 private:
  Failure failure_;
  Step step_;
  std::string detail_;
};

// A server certificate and its private key (PEM). Throws Error(Tls) when they
// do not load.
class TlsCredentials {
 public:
  TlsCredentials(const std::string& cert_pem, const std::string& key_pem);
  ~TlsCredentials();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct ClientOptions {
  std::string host;  // name or IP literal, IPv6 without brackets
  std::uint16_t port = 0;
  bool tls = false;
  std::string path = "/";
  std::string user_agent;
  // Bound on the whole connect: resolving, TCP, TLS and the upgrade.
  Timeout timeout{20000};
  // Called after the TLS handshake and before the upgrade with the SHA-256 of
  // the peer certificate's DER form (lowercase hex); what it throws aborts
  // the connect and passes through. An empty fingerprint means the peer
  // showed no readable certificate.
  std::function<void(const std::string& fingerprint)> check_certificate;
};

// Text messages and close reasons must be UTF-8.
bool valid_utf8(std::string_view text);

// Whole text messages in both directions: what the nymea client talks
// through. A Connection is one; tests and fuzzing put scripted peers in its place.
class MessageStream {
 public:
  virtual ~MessageStream();
  // One whole message, as text; a binary one throws Error(Binary). Whether
  // the text is UTF-8 is left to the reader, whose JSON parser checks it
  // anyway: see fail_not_utf8.
  virtual std::string read_text(Timeout timeout) = 0;
  // The same into `message`, whose memory a connection reuses: a reader that
  // keeps one buffer allocates nothing per message.
  virtual void read_text_into(std::string& message, Timeout timeout);
  virtual void write_text(std::string_view text, Timeout timeout) = 0;
  // Several messages in order, within one `timeout`; a connection sends them
  // in one write.
  virtual void write_texts(std::span<const std::string> texts, Timeout timeout);
  // Closing handshake, bounded by `timeout`; never throws.
  virtual void close(Timeout timeout) = 0;
  // For a reader that found a message not UTF-8: fails the connection as
  // RFC 6455 asks (a Connection sends the close code 1007 and goes without
  // waiting for the peer's); bounded by `timeout`, never throws. By default
  // close().
  virtual void fail_not_utf8(Timeout timeout);
};

// The client's connection: Beast and Asio resolve, connect and do TLS; the
// upgrade and the frames are ours (ws_framing.hpp). Failures throw Error.
// After any failure but Binary the connection is dead; only close() and the
// destructor remain useful. Not thread-safe except abort().
class Connection final : public MessageStream {
 public:
  struct Impl;
  Connection();
  ~Connection() override;  // drops the socket without a closing handshake
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A client connection that open() connects. abort() works on it from the
  // start: a connection aborted before or while it opens fails to open (only
  // resolving a name runs on to its time-out).
  static std::unique_ptr<Connection> client();
  // Resolving, TCP, TLS and the upgrade; once per connection.
  void open(const ClientOptions& options);
  // client() and open().
  static std::unique_ptr<Connection> connect(const ClientOptions& options);

  // The longest message read_text accepts (16 MiB unless set); a longer one
  // fails the read.
  void set_message_limit(std::size_t bytes);

  std::string read_text(Timeout timeout) override;
  void read_text_into(std::string& message, Timeout timeout) override;
  void write_text(std::string_view text, Timeout timeout) override;
  void write_texts(std::span<const std::string> texts, Timeout timeout) override;
  // For tests of peers that must refuse binary messages.
  void write_binary(std::string_view bytes, Timeout timeout);
  void close(Timeout timeout) override;
  void fail_not_utf8(Timeout timeout) override;
  // From any thread: ends the connection at once, waking an operation that
  // blocks on it in another thread (which then fails with Closed).
  void abort();

  // Lowercase hex SHA-256 of the TLS peer's certificate; empty without TLS.
  const std::string& peer_fingerprint() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// The server's connection, from Listener::accept(), on Beast's WebSocket
// stream: the house simulator and test servers. Beast refuses a text message
// that is not UTF-8 itself. Failures throw Error; after any failure but
// Binary the connection is dead. Not thread-safe except abort().
class ServerConnection {
 public:
  struct Impl;
  explicit ServerConnection(std::unique_ptr<Impl> impl);
  ~ServerConnection();  // drops the socket without a closing handshake
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // TLS handshake (with `tls` set) and the HTTP upgrade, within `timeout`. A
  // request for another path than "/" or no upgrade at all is answered with
  // an HTTP error and gives false.
  bool accept_upgrade(const std::shared_ptr<const TlsCredentials>& tls, Timeout timeout);
  // Instead of accept_upgrade: answers HTTP 503 with `reason` as the body
  // (over TLS the connection is only closed) and closes. Never throws.
  void refuse(std::string_view reason, Timeout timeout);

  // The longest message read_text accepts (16 MiB unless set); a longer one
  // fails the read.
  void set_message_limit(std::size_t bytes);

  // One whole message, as text; a binary one throws Error(Binary).
  std::string read_text(Timeout timeout);
  void write_text(std::string_view text, Timeout timeout);
  // For tests of peers that must refuse binary messages.
  void write_binary(std::string_view bytes, Timeout timeout);
  // Closing handshake, bounded by `timeout`; never throws.
  void close(Timeout timeout);
  // From any thread: ends the connection at once, waking an operation that
  // blocks on it in another thread.
  void abort();

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1.
class Listener {
 public:
  // Port 0 = any free port. Throws Error(Listen).
  explicit Listener(std::uint16_t port);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  // Blocks for the next TCP connection; nullptr once abort() was called.
  std::unique_ptr<ServerConnection> accept();
  // From any thread: stops listening and wakes accept().
  void abort();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace solvane::ws
