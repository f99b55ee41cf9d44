/*
 * Serves JSON requests over WebSocket on behalf of a Simulator, with one accept thread and one
 * thread per connection. A message goes from serve() to handle(), where before() checks the
 * envelope and takes a fault and answer() builds the replies; serve() then writes them and closes
 * if the Step says so. converse() runs the same path on the caller's thread, without a socket or
 * delays. The session map, the finished list and the stopping flag share one mutex, while the
 * certificate has its own. Connection threads read the login options without a lock, so those must
 * be settled before start().
 */
#include "server.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "solvane/nymea/wire_json.hpp"
#include "solvane/nymea/ws_transport.hpp"
#include "tls.hpp"

namespace house_sim {

namespace ws = solvane::ws;
namespace wire = solvane::wire;

namespace {

// Requests are small; a peer must not make a connection hold megabytes.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// A refusal is a few bytes into a fresh socket: it never has to wait.
constexpr ws::Timeout kRefusalTimeout{200};
// How much of a text an error reply quotes.
constexpr std::size_t kMaxErrorText = 500;

// The clamp comes before the cast, so a delay of 1e300 seconds becomes 1e6, about eleven and a
// half days, rather than a count the target type may not hold. A negative value becomes no wait.
ws::Timeout timeout_of(double seconds) {
  return std::chrono::duration_cast<ws::Timeout>(std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e6)));
}

// Writes 24 random bytes as two hex digits each, so a token has 48 characters. Without random
// bytes it throws, since a predictable token must not be handed out.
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
  // CRYPTO_memcmp looks at all 32 bytes before it answers, where memcmp or == may stop at the
  // first difference.
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

// The text may quote parts of the request, such as an unknown key, so it is cut to kMaxErrorText.
// Callers pass -1 as the id when the request gave no usable one.
Json error_reply(const Json& id, const std::string& text, const char* status = "error") {
  return {{"id", id}, {"status", status}, {"error", wire::bounded_prefix(text, kMaxErrorText)}};
}

// An id other than `id`, for a stale reply; never overflows.
Json other_id(const Json& id) {
  // Unsigned ids are handled apart because a value above the signed maximum would change when read
  // as int64. Examples: 7 gives 6, 0 gives 1, -3 gives -4.
  if (id.is_number_unsigned()) {
    const auto u = id.get<std::uint64_t>();
    return u == 0 ? 1 : u - 1;
  }
  const auto i = id.get<std::int64_t>();
  return i == std::numeric_limits<std::int64_t>::min() ? i + 1 : i - 1;
}

}  // namespace

struct Step;
struct SessionState;

// Shared by the owner's thread, the accept thread and the connection threads. The two counters are
// atomic so that they can be read from outside without taking `mutex`.
struct Server::Impl {
  Simulator& sim;
  ServerOptions options;

  mutable std::mutex cert_mutex;
  Certificate cert;
  // Replaced as a whole under cert_mutex and never altered in place, so a session that copied the
  // pointer keeps its credentials alive through a swap.
  std::shared_ptr<const ws::TlsCredentials> credentials;

  std::unique_ptr<ws::Listener> listener;
  std::thread accept_thread;
  std::uint16_t port = 0;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> accepted{0};

  // A thread per connection. Guarded by `mutex`; `wake` cuts delays short on stop().
  struct Session {
    std::shared_ptr<ws::ServerConnection> connection;  // reset when the session ends
    std::thread thread;
  };
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::map<std::uint64_t, Session> sessions;
  std::vector<std::uint64_t> finished;  // sessions whose threads are ending, to join
  std::uint64_t next_session = 0;

  Impl(Simulator& s, ServerOptions o) : sim(s), options(std::move(o)) {}

  // A user without a password, or the reverse, leaves login off. JSONRPC.Authenticate then accepts
  // any three texts, and no token is asked for.
  bool login_required() const { return options.user.has_value() && options.password.has_value(); }

  void listen();
  void start_session(std::shared_ptr<ws::ServerConnection> connection, std::unique_lock<std::mutex>& lock);
  void reap_finished(std::unique_lock<std::mutex>& lock);
  void run_session(std::uint64_t id, std::shared_ptr<ws::ServerConnection> connection,
                   const std::shared_ptr<const ws::TlsCredentials>& tls);
  void serve(ws::ServerConnection& connection, const std::shared_ptr<const ws::TlsCredentials>& tls);
  bool pause(double seconds);
  Step handle(const std::string& text, bool binary, SessionState& state, bool wait);
  Step before(const std::string& text, Json& request, std::optional<Fault>& fault);
  Step answer(const Json& request, const std::optional<Fault>& fault, SessionState& state);
};

// Runs until accept() returns null, which stop() brings about by aborting the listener. Ended
// sessions are joined here at the next accepted connection, so their threads may stay in
// `finished` for a while on a quiet server. A refused connection still counts as accepted.
void Server::Impl::listen() {
  for (;;) {
    std::shared_ptr<ws::ServerConnection> connection = listener->accept();
    if (!connection) return;
    ++accepted;
    std::unique_lock lock(mutex);
    reap_finished(lock);
    if (open >= options.max_connections) {
      // Refusing may take up to kRefusalTimeout. With the mutex still held, no session could end
      // and no delay could wake in that time.
      lock.unlock();
      connection->refuse(fmt::format("Too many connections: at most {} are served", options.max_connections),
                         kRefusalTimeout);
      continue;
    }
    start_session(std::move(connection), lock);
  }
}

// Called with `lock` held, which stays held while the thread starts. The new thread needs the same
// mutex to finish in run_session(), so it cannot be reaped before session.thread is assigned. If
// the thread cannot be started, the lock is released on return.
void Server::Impl::start_session(std::shared_ptr<ws::ServerConnection> connection, std::unique_lock<std::mutex>& lock) {
  // The certificate of accept time, whatever a swap does meanwhile.
  std::shared_ptr<const ws::TlsCredentials> tls;
  if (options.tls) {
    std::lock_guard cert_lock(cert_mutex);
    tls = credentials;
  }
  const auto id = next_session++;
  ++open;
  auto& session = sessions[id];
  // The connection has two owners: the map entry, through which stop() can abort it, and the
  // session's own thread.
  session.connection = connection;
  try {
    session.thread = std::thread([this, id, connection = std::move(connection), tls]() mutable {
      run_session(id, std::move(connection), tls);
    });
  } catch (const std::system_error&) {
    // Out of threads: this peer is refused, the others go on.
    auto refused = std::move(session.connection);
    sessions.erase(id);
    --open;
    lock.unlock();
    refused->refuse("Cannot serve another connection now", kRefusalTimeout);
  }
}

// Tests the list afresh on each round, because other sessions may append their ids while the lock
// is dropped for the join. The lock is held again on return.
void Server::Impl::reap_finished(std::unique_lock<std::mutex>& lock) {
  while (!finished.empty()) {
    const auto id = finished.back();
    finished.pop_back();
    const auto it = sessions.find(id);
    if (it == sessions.end()) continue;
    auto thread = std::move(it->second.thread);
    sessions.erase(it);
    lock.unlock();
    thread.join();  // it has nothing left to do but return
    lock.lock();
  }
}

void Server::Impl::run_session(std::uint64_t id, std::shared_ptr<ws::ServerConnection> connection,
                               const std::shared_ptr<const ws::TlsCredentials>& tls) {
  try {
    serve(*connection, tls);
  } catch (const std::exception&) {
    // The peer went away, spoke something else, or stop() cut it off.
  }
  {
    // From here on stop() finds no connection to abort in this entry. The entry may also be gone
    // already, because stop() moves the whole map away before it joins.
    std::lock_guard lock(mutex);
    const auto it = sessions.find(id);
    if (it != sessions.end()) it->second.connection.reset();
  }
  connection.reset();  // the last owner: closes the socket
  --open;
  std::lock_guard lock(mutex);
  // Comes last, because whoever finds the id joins this thread and must not be kept waiting for
  // the socket to close.
  finished.push_back(id);
}

// Holds up this connection only; false when the server stops meanwhile.
bool Server::Impl::pause(double seconds) {
  std::unique_lock lock(mutex);
  // wait_for() returns the predicate's value, true once the server stops, hence the negation. The
  // predicate is tested before the first sleep too, so a stop() that came just before is not
  // missed.
  return !wake.wait_for(lock, timeout_of(seconds), [this] { return stopping; });
}

// What one request leads to: optional wait, messages to send, and whether the
// connection ends afterwards.
struct Step {
  double delay = 0;
  std::vector<std::string> messages;
  bool close = false;
  void add(const Json& message) { messages.push_back(wire::dump_message(message) + "\n"); }
};

// Lives as long as one connection or one converse() call. Each new connection must therefore send
// Hello again, and a token obtained on one connection does not work on another.
struct SessionState {
  bool hello = false;
  std::string token;
};

namespace {

// Checks the envelope; fills `request` or answers the fault.
bool read_request(const std::string& text, Json& request, Step& step) {
  std::string why;
  auto parsed = wire::parse(text, &why);
  if (!parsed) {
    step.add(error_reply(-1, "Malformed JSON: " + why));
    return false;
  }
  request = std::move(*parsed);
  // Until the id is known to be an integer there is nothing to echo, so these replies carry -1.
  // The checks below can answer under the request's own id.
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer()) {
    step.add(error_reply(-1, "A request is an object with an integer \"id\""));
    return false;
  }
  // Each later check overwrites the earlier finding, so there is one reply however many problems
  // there are. A request with an unknown key and no method is told about the method.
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

// Exactly three keys with all three names among them leaves no room for an extra one.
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
  // The fault is taken before the Hello and login checks in answer(), so it uses up one of its
  // counts even if the request is then refused for another reason.
  fault = sim.take_fault(request["method"].get<std::string>(), request.value("params", Json::object()));
  // A refusal may come slowly too.
  if (fault && (fault->kind == FaultKind::Delay || fault->kind == FaultKind::ThingError)) step.delay = fault->seconds;
  return step;
}

// Expects a request that passed read_request(), since reading an absent key of a const Json is
// undefined. After the fault, the branches act as gates in order: Hello, Hello seen, Authenticate,
// token, and then the methods that do something.
Step Server::Impl::answer(const Json& request, const std::optional<Fault>& fault, SessionState& state) {
  Step step;
  const Json& id = request["id"];
  std::string method = request["method"].get<std::string>();
  Json params = request.value("params", Json::object());
  std::optional<std::string> thing_error;
  if (fault) {
    switch (fault->kind) {
      case FaultKind::Delay: break;
      // Drop, Malformed, Error and Unauthorized return before sim.call(), so the requested method
      // neither takes effect nor is counted by the simulator.
      case FaultKind::Drop: step.close = true; return step;
      // For id 7 the client gets {"id": 7, "status": "succ and a line break, with the string and
      // the object left open. The connection stays open.
      case FaultKind::Malformed:
        step.messages.push_back(fmt::format("{{\"id\": {}, \"status\": \"succ\n", id.dump()));
        return step;
      case FaultKind::Error: step.add(error_reply(id, fault->error)); return step;
      case FaultKind::Unauthorized:
        step.add(error_reply(id, fault->error, "unauthorized"));
        step.close = true;
        return step;
      case FaultKind::ThingError: thing_error = fault->error; break;
      // This message and the stale reply below go out ahead of the genuine answer, which still
      // follows in the same Step.
      case FaultKind::Notification:
        step.add({{"id", id},
                  {"notification", "Integrations.StateChanged"},
                  {"params", {{"thingId", ""}, {"stateTypeId", ""}, {"value", 0}}}});
        break;
      case FaultKind::StaleReply:
        step.add({{"id", other_id(id)}, {"status", "success"}, {"params", Json::object()}});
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
    bool ok = true;
    if (login_required()) {
      // Both are compared whatever the first gives: no short cut that times the user name.
      const bool user_ok = same_secret(params["username"].get<std::string>(), *options.user);
      const bool password_ok = same_secret(params["password"].get<std::string>(), *options.password);
      ok = user_ok && password_ok;
    }
    Json result = {{"success", ok}};
    if (ok) {
      // A further successful login on the same connection replaces the token, and the former one
      // stops working.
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
    // Key and credentials are made before the lock is taken, so connections starting meanwhile are
    // not held up. The fingerprint comes from the local copy and fits this certificate even if
    // another swap follows at once. Connections already started keep the old one.
    Certificate fresh = make_self_signed_certificate();
    auto tls = std::make_shared<const ws::TlsCredentials>(fresh.cert_pem, fresh.key_pem);
    {
      std::lock_guard lock(cert_mutex);
      cert = fresh;
      credentials = std::move(tls);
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

// One message of a connection: what to send (after the wait of a delay fault
// when `wait`), and whether to close then.
Step Server::Impl::handle(const std::string& text, bool binary, SessionState& state, bool wait) {
  if (binary) {
    Step step;
    step.add(error_reply(-1, "Malformed request: a binary message; requests are JSON text"));
    return step;
  }
  Json request;
  std::optional<Fault> fault;
  Step step = before(text, request, fault);
  // The wait lies between taking the fault and answering, so the request takes effect after the
  // delay, not before it. If stop() cuts the wait short, the request is dropped without an answer
  // or effect.
  if (wait && step.delay > 0 && !pause(step.delay)) {
    step.messages.clear();
    step.close = true;
    return step;
  }
  // A message already in the Step means that before() refused the envelope, and such a request
  // must not reach answer(). Otherwise the Step is replaced, its delay having been waited out or,
  // for converse(), skipped.
  if (!request.is_null() && step.messages.empty()) step = answer(request, fault, state);
  return step;
}

void Server::Impl::serve(ws::ServerConnection& connection, const std::shared_ptr<const ws::TlsCredentials>& tls) {
  // The hello time-out runs from the connect until JSONRPC.Hello arrives;
  // after it, the idle time-out bounds each wait for a whole request and each answer.
  const auto hello_timeout = timeout_of(options.hello_timeout_seconds);
  const auto idle_timeout = timeout_of(options.idle_timeout_seconds);
  // Fixed before the upgrade, so a slow handshake uses up the same allowance: with 10 seconds, a
  // handshake of 4 leaves 6 for Hello.
  const auto hello_deadline = std::chrono::steady_clock::now() + hello_timeout;
  if (!connection.accept_upgrade(tls, hello_timeout)) return;
  connection.set_message_limit(kMaxRequestBytes);
  SessionState state;
  for (;;) {
    const auto timeout = state.hello ? idle_timeout
                                     : std::chrono::duration_cast<ws::Timeout>(hello_deadline - std::chrono::steady_clock::now());
    std::string text;
    bool binary = false;
    try {
      text = connection.read_text(timeout);
    } catch (const ws::Error& e) {
      // A binary message is answered with an error and the connection goes on. Other failures
      // leave the loop as an exception and end the session in run_session().
      if (e.failure() != ws::Failure::Binary) throw;
      binary = true;
    }
    const Step step = handle(text, binary, state, true);
    for (const auto& message : step.messages) connection.write_text(message, idle_timeout);
    if (step.close) return;
  }
}

Server::Server(Simulator& sim, ServerOptions options)
    : impl_(std::make_unique<Impl>(sim, std::move(options))) {
  const auto positive = [](double seconds) { return std::isfinite(seconds) && seconds > 0; };
  if (!positive(impl_->options.hello_timeout_seconds)) {
    throw std::invalid_argument("The hello time-out must be a positive number of seconds");
  }
  if (!positive(impl_->options.idle_timeout_seconds)) {
    throw std::invalid_argument("The idle time-out must be a positive number of seconds");
  }
  if (impl_->options.max_connections == 0) throw std::invalid_argument("At least one connection must be allowed");
  if (impl_->options.tls) {
    // enable_tls() returns at once when the flag is set, so the flag is cleared first; otherwise
    // the server would have no certificate.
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
  // Built before the lock and before any member changes, so if this throws, the former certificate
  // and credentials stay in use together.
  auto tls = std::make_shared<const ws::TlsCredentials>(cert_pem, key_pem);
  std::lock_guard lock(impl_->cert_mutex);
  impl_->cert = Certificate{cert_pem, key_pem};
  impl_->credentials = std::move(tls);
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
  // A second start() changes nothing: it ignores its argument and returns the port already bound.
  if (impl_->listener) return impl_->port;
  impl_->listener = std::make_unique<ws::Listener>(port);
  impl_->port = impl_->listener->port();
  impl_->stopping = false;
  try {
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->listen(); });
  } catch (const std::system_error&) {
    impl_->listener.reset();  // not started: stop() has nothing to join
    throw;
  }
  return impl_->port;
}

// The accept thread ends first, so no session can be added while the map is taken. `stopping` is
// set under the mutex, so pause() cannot miss it. The sessions are joined after the mutex is
// released, because each of them needs it to finish.
void Server::stop() {
  auto& impl = *impl_;
  if (!impl.listener) return;
  impl.listener->abort();
  impl.accept_thread.join();
  std::map<std::uint64_t, Impl::Session> sessions;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
    for (auto& [id, session] : impl.sessions) {
      if (session.connection) session.connection->abort();
    }
    sessions = std::move(impl.sessions);
    impl.sessions.clear();
  }
  impl.wake.notify_all();
  for (auto& [id, session] : sessions) session.thread.join();
  impl.finished.clear();
  impl.listener.reset();
  impl.open = 0;
}

// Starts with a fresh session, so the messages must begin with Hello as on a new connection. The
// simulator is the real one: its state changes, and injected faults are used up.
std::vector<std::string> Server::converse(const std::vector<std::string>& messages) {
  std::vector<std::string> sent;
  SessionState state;
  for (const auto& text : messages) {
    const Step step = impl_->handle(text, false, state, false);
    sent.insert(sent.end(), step.messages.begin(), step.messages.end());
    if (step.close) break;
  }
  return sent;
}

std::uint16_t Server::port() const { return impl_->port; }

bool Server::tls() const { return impl_->options.tls; }

std::string Server::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.tls ? "wss" : "ws", impl_->port);
}

std::size_t Server::open_connections() const { return impl_->open.load(); }

std::size_t Server::accepted_connections() const { return impl_->accepted.load(); }

}  // namespace house_sim
