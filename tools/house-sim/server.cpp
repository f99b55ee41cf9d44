#include "server.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without it

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "tls.hpp"

namespace house_sim {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

std::string random_token() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No random bytes for a token");
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

// Equal-length digests, so the comparison takes the same time whatever matches.
bool same_secret(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

Json error_reply(const Json& id, const std::string& text, const char* status = "error") {
  return {{"id", id}, {"status", status}, {"error", text}};
}

std::shared_ptr<ssl::context> make_ssl_context(const Certificate& cert) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  ctx->use_certificate_chain(net::buffer(cert.cert_pem));
  ctx->use_private_key(net::buffer(cert.key_pem), ssl::context::pem);
  return ctx;
}

}  // namespace

struct Step;
struct SessionState;

struct Server::Impl {
  Simulator& sim;
  ServerOptions options;

  mutable std::mutex cert_mutex;
  Certificate cert;
  std::shared_ptr<ssl::context> ssl_ctx;

  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> accepted{0};
  // Closers of the open connections; touched on the server thread only.
  std::map<std::uint64_t, std::function<void()>> closers;
  std::uint64_t next_session = 0;

  Impl(Simulator& s, ServerOptions o) : sim(s), options(std::move(o)) {}

  bool login_required() const { return options.user.has_value() && options.password.has_value(); }

  net::awaitable<void> listen();
  template <class Stream>
  net::awaitable<void> session(Stream ws, std::shared_ptr<ssl::context> keep_alive);
  template <class Stream>
  net::awaitable<void> serve(Stream& ws);
  Step before(const std::string& text, Json& request, std::optional<Fault>& fault);
  Step answer(const Json& request, const std::optional<Fault>& fault, SessionState& state);
};

namespace {

template <class Stream>
void drop(Stream& ws) {
  beast::error_code ec;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws).socket().close(ec);
}

}  // namespace

net::awaitable<void> Server::Impl::listen() {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await acceptor->async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor->is_open()) co_return;
    if (ec) continue;
    ++accepted;
    // One small reply per request: do not let Nagle hold it back.
    socket.set_option(tcp::no_delay(true), ec);
    auto executor = co_await net::this_coro::executor;
    if (options.tls) {
      std::shared_ptr<ssl::context> ctx;
      {
        std::lock_guard lock(cert_mutex);
        ctx = ssl_ctx;
      }
      TlsStream ws(beast::tcp_stream(std::move(socket)), *ctx);
      net::co_spawn(executor, session(std::move(ws), ctx), net::detached);
    } else {
      PlainStream ws(beast::tcp_stream(std::move(socket)));
      net::co_spawn(executor, session(std::move(ws), nullptr), net::detached);
    }
  }
}

template <class Stream>
net::awaitable<void> Server::Impl::session(Stream ws, std::shared_ptr<ssl::context> keep_alive) {
  (void)keep_alive;  // the TLS context must outlive the stream
  ++open;
  std::uint64_t id = next_session++;
  closers[id] = [&ws] { drop(ws); };
  try {
    auto& lowest = beast::get_lowest_layer(ws);
    lowest.expires_after(std::chrono::milliseconds(
        static_cast<long long>(options.hello_timeout_seconds * 1000)));
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      co_await ws.next_layer().async_handshake(ssl::stream_base::server, net::use_awaitable);
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(ws.next_layer(), buffer, request, net::use_awaitable);
    if (!websocket::is_upgrade(request) || request.target() != "/") {
      http::response<http::string_body> response(
          websocket::is_upgrade(request) ? http::status::not_found : http::status::bad_request,
          request.version());
      response.set(http::field::content_type, "text/plain");
      response.body() = "WebSocket connections are served on / only\n";
      response.prepare_payload();
      co_await http::async_write(ws.next_layer(), response, net::use_awaitable);
    } else {
      co_await ws.async_accept(request, net::use_awaitable);
      co_await serve(ws);
    }
  } catch (const std::exception&) {
    // The peer went away or spoke something else; the connection just ends.
  }
  closers.erase(id);
  drop(ws);
  --open;
}

// What one request leads to: optional wait, messages to send, and whether the
// connection ends afterwards.
struct Step {
  double delay = 0;
  std::vector<std::string> messages;
  bool close = false;
  void add(const Json& message) { messages.push_back(message.dump() + "\n"); }
};

struct SessionState {
  bool hello = false;
  std::string token;
};

namespace {

// Checks the envelope; fills `request` or answers the fault.
bool read_request(const std::string& text, Json& request, Step& step) {
  try {
    request = Json::parse(text);
  } catch (const Json::parse_error& e) {
    step.add(error_reply(-1, std::string("Malformed JSON: ") + e.what()));
    return false;
  }
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
    step.add(error_reply(-1, "A request is an object with an integer \"id\""));
    return false;
  }
  std::string problem;
  for (const auto& [key, value] : request.items()) {
    if (key != "id" && key != "method" && key != "token" && key != "params") {
      problem = "Unknown request key \"" + key + "\"";
    }
  }
  if (!request.contains("method") || !request["method"].is_string()) {
    problem = "A request needs a \"method\" text";
  }
  if (request.contains("token") && !request["token"].is_string()) problem = "\"token\" must be a text";
  if (request.contains("params") && !request["params"].is_object()) problem = "\"params\" must be an object";
  if (!problem.empty()) {
    step.add(error_reply(request["id"], problem));
    return false;
  }
  return true;
}

bool valid_login_params(const Json& params) {
  static const char* const keys[] = {"username", "password", "deviceName"};
  if (params.size() != 3) return false;
  for (const char* key : keys) {
    if (!params.contains(key) || !params[key].is_string()) return false;
  }
  return true;
}

}  // namespace

// The part of a request that comes before any wait: envelope and faults.
Step Server::Impl::before(const std::string& text, Json& request, std::optional<Fault>& fault) {
  Step step;
  if (!read_request(text, request, step)) return step;
  fault = sim.take_fault(request["method"].get<std::string>());
  if (fault && fault->kind == FaultKind::Delay) step.delay = fault->seconds;
  return step;
}

Step Server::Impl::answer(const Json& request, const std::optional<Fault>& fault, SessionState& state) {
  Step step;
  const Json& id = request["id"];
  std::string method = request["method"].get<std::string>();
  Json params = request.value("params", Json::object());
  std::optional<std::string> thing_error;
  if (fault) {
    switch (fault->kind) {
      case FaultKind::Delay: break;
      case FaultKind::Drop: step.close = true; return step;
      case FaultKind::Malformed:
        step.messages.push_back(fmt::format("{{\"id\": {}, \"status\": \"succ\n", id.dump()));
        return step;
      case FaultKind::Error: step.add(error_reply(id, fault->error)); return step;
      case FaultKind::Unauthorized:
        step.add(error_reply(id, fault->error, "unauthorized"));
        step.close = true;
        return step;
      case FaultKind::ThingError: thing_error = fault->error; break;
      case FaultKind::Notification:
        step.add({{"id", id},
                  {"notification", "Integrations.StateChanged"},
                  {"params", {{"thingId", ""}, {"stateTypeId", ""}, {"value", 0}}}});
        break;
      case FaultKind::StaleReply:
        step.add({{"id", id.get<long long>() - 1}, {"status", "success"}, {"params", Json::object()}});
        break;
    }
  }
  auto success = [&](Json result) { step.add({{"id", id}, {"status", "success"}, {"params", std::move(result)}}); };

  if (method == "JSONRPC.Hello") {
    if (!params.empty() && !(params.size() == 1 && params.contains("locale") && params["locale"].is_string())) {
      step.add(error_reply(id, "JSONRPC.Hello: unknown parameters"));
      return step;
    }
    state.hello = true;
    success(sim.hello_params(login_required()));
  } else if (!state.hello) {
    step.add(error_reply(id, "JSONRPC.Hello must be the first request"));
  } else if (method == "JSONRPC.Authenticate") {
    if (!valid_login_params(params)) {
      step.add(error_reply(id, "JSONRPC.Authenticate needs the texts username, password and deviceName"));
      return step;
    }
    bool ok = !login_required() || (same_secret(params["username"].get<std::string>(), *options.user) &
                                     same_secret(params["password"].get<std::string>(), *options.password));
    Json result = {{"success", ok}};
    if (ok) {
      state.token = random_token();
      result["token"] = state.token;
    }
    success(result);
  } else if (login_required() &&
             (state.token.empty() || !same_secret(request.value("token", std::string()), state.token))) {
    step.add(error_reply(id, "Not authorized", "unauthorized"));
    step.close = true;
  } else if (method == "JSONRPC.SetNotificationStatus") {
    // Accepted, but the simulator never notifies on its own.
    success({{"namespaces", Json::array()}});
  } else if (method == "Sim.RegenerateCertificate") {
    if (!options.tls || !params.empty()) {
      step.add(error_reply(id, "Sim.RegenerateCertificate: TLS is off or params were given"));
      return step;
    }
    Certificate fresh = make_self_signed_certificate();
    auto ctx = make_ssl_context(fresh);
    {
      std::lock_guard lock(cert_mutex);
      cert = fresh;
      ssl_ctx = ctx;
    }
    success({{"fingerprint", sha256_fingerprint(fresh.cert_pem)}});
  } else {
    try {
      success(sim.call(method, params, thing_error));
    } catch (const RpcError& e) {
      step.add(error_reply(id, e.what()));
    } catch (const std::exception& e) {
      step.add(error_reply(id, std::string("Internal error: ") + e.what()));
    }
  }
  return step;
}

template <class Stream>
net::awaitable<void> Server::Impl::serve(Stream& ws) {
  auto& lowest = beast::get_lowest_layer(ws);
  SessionState state;
  ws.read_message_max(16 * 1024 * 1024);
  ws.text(true);
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, net::use_awaitable);
    Json request;
    std::optional<Fault> fault;
    Step step = before(beast::buffers_to_string(buffer.data()), request, fault);
    if (step.delay > 0) {
      net::steady_timer timer(co_await net::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(static_cast<long long>(step.delay * 1000)));
      co_await timer.async_wait(net::use_awaitable);
    }
    if (!request.is_null() && step.messages.empty()) {
      bool had_hello = state.hello;
      step = answer(request, fault, state);
      // The hello time-out set at connect runs until JSONRPC.Hello arrives.
      if (!had_hello && state.hello) lowest.expires_never();
    }
    for (const auto& message : step.messages) {
      co_await ws.async_write(net::buffer(message), net::use_awaitable);
    }
    if (step.close) co_return;
  }
}

Server::Server(Simulator& sim, ServerOptions options)
    : impl_(std::make_unique<Impl>(sim, std::move(options))) {
  if (impl_->options.tls) {
    impl_->options.tls = false;
    enable_tls();
  }
}

Server::~Server() { stop(); }

void Server::require_login(std::string user, std::string password) {
  impl_->options.user = std::move(user);
  impl_->options.password = std::move(password);
}

void Server::enable_tls() {
  if (impl_->options.tls) return;
  regenerate_certificate();
  impl_->options.tls = true;
}

void Server::set_certificate(const std::string& cert_pem, const std::string& key_pem) {
  Certificate c{cert_pem, key_pem};
  auto ctx = make_ssl_context(c);
  std::lock_guard lock(impl_->cert_mutex);
  impl_->cert = std::move(c);
  impl_->ssl_ctx = std::move(ctx);
}

void Server::regenerate_certificate() {
  Certificate c = make_self_signed_certificate();
  set_certificate(c.cert_pem, c.key_pem);
}

std::string Server::certificate_pem() const {
  std::lock_guard lock(impl_->cert_mutex);
  return impl_->cert.cert_pem;
}

std::string Server::certificate_fingerprint() const {
  std::string pem = certificate_pem();
  return pem.empty() ? std::string() : sha256_fingerprint(pem);
}

std::uint16_t Server::start(std::uint16_t port) {
  if (impl_->ioc) return impl_->port;
  auto ioc = std::make_unique<net::io_context>(1);
  auto acceptor = std::make_unique<tcp::acceptor>(*ioc);
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), port);
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error(fmt::format("Cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  impl_->port = acceptor->local_endpoint().port();
  impl_->ioc = std::move(ioc);
  impl_->acceptor = std::move(acceptor);
  net::co_spawn(*impl_->ioc, impl_->listen(), net::detached);
  impl_->thread = std::thread([ioc = impl_->ioc.get()] { ioc->run(); });
  return impl_->port;
}

void Server::stop() {
  if (!impl_->ioc) return;
  net::post(*impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    auto closers = impl->closers;
    for (auto& [id, close] : closers) close();
  });
  // Let the sessions see their sockets closed, then stop whatever still waits.
  net::post(*impl_->ioc, [ioc = impl_->ioc.get()] { ioc->stop(); });
  impl_->thread.join();
  impl_->acceptor.reset();
  impl_->ioc.reset();  // destroys the sessions that were still waiting
  impl_->closers.clear();
  impl_->open = 0;
}

std::uint16_t Server::port() const { return impl_->port; }

bool Server::tls() const { return impl_->options.tls; }

std::string Server::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "wss" : "ws", impl_->port);
}

std::size_t Server::open_connections() const { return impl_->open.load(); }

std::size_t Server::accepted_connections() const { return impl_->accepted.load(); }

}  // namespace house_sim
