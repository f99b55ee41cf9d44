#include "http_fakes.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "house.hpp"
#include "solvane/foundation/clock.hpp"
#include "tls.hpp"

namespace house_sim {

namespace {

// A request that declares a longer body is dropped without a reply, before the rest of it is read.
constexpr std::size_t kMaxHttpRequestBytes = 4u << 20;
// Applies to a single receive or send on a connection, so a silent client cannot hold its worker
// for good.
constexpr double kIoTimeoutSeconds = 10;
constexpr double kQuarterHour = 900;

// ------------------------------------------------------------ time texts

std::string local_text(double t, const char* sep) {
  std::tm tm = solvane::to_local_tm(t);
  return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, sep,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_slot_text(double t) {
  std::time_t s = static_cast<std::time_t>(std::floor(t));
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "%Y-%m-%dT%H:%M:%S+00:00" into its fields; std::invalid_argument otherwise.
std::tm slot_fields(const Json& text) {
  if (!text.is_string()) throw std::invalid_argument("a slot time is not a text");
  std::tm tm{};
  // Catches trailing text: with one more character after the offset sscanf fills seven fields
  // instead of six, and the text is refused.
  char tail = 0;
  int n = std::sscanf(text.get_ref<const std::string&>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d+00:00%c", &tm.tm_year,
                      &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &tail);
  if (n != 6) throw std::invalid_argument("bad slot time " + text.dump());
  // std::tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return tm;
}

// The slot text read as a local wall-clock time (what the client writes).
double local_slot_time(const Json& text) { return solvane::from_local_tm(slot_fields(text)); }
// The slot text read as UTC (what the expected-peak request carries).
double utc_slot_time(const Json& text) {
  std::tm tm = slot_fields(text);
  // timegm reads the fields as UTC whatever time zone the process runs in.
  return static_cast<double>(timegm(&tm));
}

// A missing key, a value of another type and a parent that is no object all give the fallback, so
// optional request fields need no checks at the call.
double number_or(const Json& object, const char* key, double fallback) {
  if (!object.is_object() || !object.contains(key) || !object.at(key).is_number()) return fallback;
  return object.at(key).get<double>();
}

// Gives a shared null for anything missing, so calls can be chained through absent parents. The
// result refers into the object passed in and is valid only as long as that object lives.
const Json& member(const Json& object, const char* key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object.at(key) : none;
}

// An entry that is not a number becomes 0.0 instead of being skipped, which keeps each index on
// its time slot. Anything but an array gives an empty list.
std::vector<double> numbers(const Json& list) {
  std::vector<double> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(v.is_number() ? v.get<double>() : 0.0);
  return out;
}

// ------------------------------------------------------------ connections

struct Socket {
  // The struct owns the descriptor and, with TLS, the session on top of it; a null session means
  // plain HTTP.
  int fd = -1;
  SSL* ssl = nullptr;
  ~Socket() {
    if (ssl) {
      // The closing notice of TLS still goes out through the descriptor, so the session has to end
      // before the descriptor is closed.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) ::close(fd);
  }
  long read(char* buffer, std::size_t size) {
    // Both branches return a positive byte count on success; callers treat zero and negative
    // values alike as the end of the connection.
    if (ssl) return SSL_read(ssl, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  }
  bool write_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      // SSL_write takes an int length, hence pieces of at most 1 MiB. On the plain socket
      // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
      // end the process.
      long n = ssl ? SSL_write(ssl, data.data() + done, static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20)))
                   : ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
};

struct ParsedRequest {
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> authorization;
};

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 can have, hence
  // the cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  auto b = text.find_first_not_of(" \t");
  auto e = text.find_last_not_of(" \t\r");
  return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// Reads one request with its body. No result means that the peer closed or timed out, that a size
// limit was passed or that the request line has fewer than two spaces; serve() then closes without
// a reply. The body is measured by Content-Length alone and is empty without that header.
std::optional<ParsedRequest> read_request(Socket& socket) {
  std::string data;
  char buffer[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the collected data can pass 64 KiB by at most one buffer: 65536
    // + 16384 bytes.
    if (data.size() > 65536) return std::nullopt;
    long n = socket.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ParsedRequest request;
  std::string head = data.substr(0, head_end);
  std::size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  auto sp1 = first.find(' ');
  // If the first space is missing, npos + 1 wraps to 0 and this search fails as well; the check
  // below covers both cases.
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  request.method = first.substr(0, sp1);
  request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  // A request without headers has no line break in its head, so the loop below is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    // After the last header this lies beyond the head, which ends the loop.
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = trim(line.substr(colon + 1));
    if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
    if (name == "content-type") request.content_type = value;
    if (name == "authorization") request.authorization = value;
  }
  if (length > kMaxHttpRequestBytes) return std::nullopt;
  // The reads above may already have fetched part of the body; it starts behind the four bytes of
  // the blank line.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    long n = socket.read(buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Cuts off bytes beyond the declared length. Each connection carries one request, so nothing
  // later needs them.
  request.body.resize(length);
  return request;
}

// Gives the user name of a Basic authorization header, whose scheme may be in upper or lower case.
// Another scheme, undecodable text or a missing colon gives no name. The password after the colon
// is discarded here.
std::optional<std::string> basic_user(const std::optional<std::string>& authorization) {
  if (!authorization || lower(authorization->substr(0, 6)) != "basic ") return std::nullopt;
  std::string encoded = trim(authorization->substr(6));
  // Decoding writes three bytes for every four characters, and the extra group leaves room to
  // spare: eight characters reserve nine bytes and fill six. EVP_DecodeBlock counts padding as
  // zero bytes, which land at the end and so behind the colon.
  std::string decoded((encoded.size() / 4 + 1) * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  decoded.resize(static_cast<std::size_t>(n));
  auto colon = decoded.find(':');
  return colon == std::string::npos ? std::nullopt : std::optional<std::string>(decoded.substr(0, colon));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // An injected fault can carry a status outside this list, and the status line still needs some
    // phrase.
    default: return "Status";
  }
}

// Each extra header must bring its own line break, because the text is inserted directly before
// the Connection header.
std::string response_text(int status, const std::string& body, const std::string& extra_headers = "") {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n{}",
                     status, reason(status), body.size(), extra_headers, body);
}

// The first number of the answer's main series, as text to replace.
void shorten(Json& series, int values) {
  // Removes entries from the end: with values = 2 the array [5, 6, 7] becomes [5], and an object
  // loses its last keys. Asking for more than there is leaves the series empty.
  for (int i = 0; i < values; ++i) {
    if (series.is_array() && !series.empty()) series.erase(series.size() - 1);
    if (series.is_object() && !series.empty()) series.erase((--series.end()).key());
  }
}

}  // namespace

// Headers that were not sent appear as null, so a reader can tell them from headers with an empty
// value.
Json HttpRequestRecord::to_json() const {
  return {{"time", time},
          {"method", method},
          {"path", path},
          {"body", body},
          {"contentType", content_type ? Json(*content_type) : Json(nullptr)},
          {"authorization", authorization},
          {"user", user ? Json(*user) : Json(nullptr)},
          {"status", status}};
}

std::optional<HttpFaultKind> http_fault_kind_from_name(const std::string& name) {
  // Names are matched exactly, including case. A kind without an entry here cannot be chosen
  // through sim_call().
  static const std::pair<const char*, HttpFaultKind> names[] = {
      {"status", HttpFaultKind::Status},       {"stall", HttpFaultKind::Stall},
      {"malformed", HttpFaultKind::Malformed}, {"oversized", HttpFaultKind::Oversized},
      {"redirect", HttpFaultKind::Redirect},   {"nonFinite", HttpFaultKind::NonFinite},
      {"short", HttpFaultKind::Short},         {"emptyChargepoint", HttpFaultKind::EmptyChargepoint},
      {"drop", HttpFaultKind::Drop}};
  for (const auto& [text, kind] : names)
    if (name == text) return kind;
  return std::nullopt;
}

// State shared by the public object, the accept thread and the workers. The mutex guards log,
// log_epoch, faults and stopping. The worker list needs no lock: the accept thread alone uses it
// while it runs, and stop() touches it only after joining that thread.
struct HttpFakes::Impl {
  Json model;
  WallClock wall;
  std::shared_ptr<SSL_CTX> tls;
  std::string cert_pem;

  mutable std::mutex mutex;
  std::condition_variable wake;  // ends stalls on stop
  std::vector<HttpRequestRecord> log;
  std::uint64_t log_epoch = 0;  // counts clears
  std::vector<HttpFault> faults;
  bool stopping = false;

  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::uint16_t port = 0;
  std::thread acceptor;
  struct Worker {
    std::thread thread;
    // Both flags live on the heap because the thread already uses them while its Worker is moved
    // into the list.
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<std::atomic<int>> fd;
  };
  std::list<Worker> workers;

  // Lets answer() reach the public answer methods. The pointed-to object has to outlive the
  // threads, which is why the destructor calls stop().
  const HttpFakes* owner = nullptr;

  // Picks the first fault, in order of injection, whose endpoint is a prefix of the path; an empty
  // endpoint matches any path. A count of 2 serves two requests and is then removed, while a count
  // of 0 stays until the faults are cleared.
  std::optional<HttpFault> take_fault(const std::string& path) {
    std::lock_guard lock(mutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->endpoint.empty() && path.rfind(it->endpoint, 0) != 0) continue;
      // Copied before the count is lowered, since the erase below destroys the original.
      HttpFault fault = *it;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      return fault;
    }
    return std::nullopt;
  }

  void accept_loop();
  void serve(Socket& socket);
  // Status and body of the normal answer.
  std::pair<int, Json> answer(const ParsedRequest& request) const;
};

HttpFakes::HttpFakes(Json house_model, WallClock wall) : impl_(std::make_unique<Impl>()) {
  // Anything but an object is replaced by an empty one, so the model functions can rely on the
  // type.
  impl_->model = house_model.is_object() ? std::move(house_model) : Json::object();
  // Without a clock from the caller, real time in Unix seconds is used. Workers call the clock
  // without a lock, so one passed in must bear calls from several threads at once.
  impl_->wall = wall ? std::move(wall) : [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  impl_->owner = this;
}

HttpFakes::~HttpFakes() { stop(); }

void HttpFakes::enable_tls() {
  Certificate certificate = make_self_signed_certificate("localhost");
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // The BIO reads straight from the certificate's string without copying it, so that string has to
  // stay alive until the parsing is done.
  BIO* cert_bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // The context takes its own references to certificate and key. The local ones are therefore
  // released on success and on failure alike, before the throw; the free functions accept null.
  bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("The fake HTTP services could not set up TLS");
  impl_->tls = std::move(ctx);
  impl_->cert_pem = certificate.cert_pem;
}

std::string HttpFakes::certificate_pem() const { return impl_->cert_pem; }

std::uint16_t HttpFakes::start(std::uint16_t port) {
  // Ends an earlier run first, so calling start() again moves the server to a new port. Log and
  // faults are kept across the restart.
  stop();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  // Allows binding the same port again soon after a stop, while old connections still linger in
  // the system.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("The fake HTTP services cannot listen on 127.0.0.1:{}", port));
  }
  socklen_t len = sizeof addr;
  // With port 0 the system picks a free port, and only this call tells which one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (::pipe2(impl_->stop_pipe, O_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error("pipe() failed");
  }
  // The accept thread reads the descriptors without a lock, so they are set before it starts.
  impl_->listen_fd = fd;
  impl_->port = ntohs(addr.sin_port);
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->accept_loop(); });
  return impl_->port;
}

// The order matters: first the flag, then the accept thread, then the workers, and the descriptors
// last. Once the accept thread is joined no worker can be added, so the loops below see the
// complete list.
void HttpFakes::stop() {
  Impl& d = *impl_;
  // Not joinable means not started or already stopped, which makes repeated calls harmless.
  if (!d.acceptor.joinable()) return;
  {
    std::lock_guard lock(d.mutex);
    d.stopping = true;
  }
  // A stalled worker waits on this condition and not on its socket, so shutting down the socket
  // would not wake it.
  d.wake.notify_all();
  char byte = 0;
  // The accept thread sleeps in poll() without a timeout; this byte is what wakes it.
  [[maybe_unused]] auto written = ::write(d.stop_pipe[1], &byte, 1);
  d.acceptor.join();
  for (auto& worker : d.workers) {
    int fd = worker.fd->load();
    // Shutting down makes a blocked read or write return, while the descriptor stays open for the
    // worker's Socket to close. Closing it here would close it twice.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : d.workers) worker.thread.join();
  d.workers.clear();
  ::close(d.listen_fd);
  ::close(d.stop_pipe[0]);
  ::close(d.stop_pipe[1]);
  d.listen_fd = d.stop_pipe[0] = d.stop_pipe[1] = -1;
}

std::uint16_t HttpFakes::port() const { return impl_->port; }

std::string HttpFakes::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/", impl_->tls ? "https" : "http", impl_->port);
}

void HttpFakes::Impl::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply repeated.
    if (::poll(fds, 2, -1) < 0) continue;
    // Tested before the listening socket, so a stop wins over a connection that is waiting.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval tv{static_cast<time_t>(kIoTimeoutSeconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Finished workers are joined here, so the list stays short.
    for (auto it = workers.begin(); it != workers.end();) {
      // The flag is the last thing a worker sets, so this join hardly waits.
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    Worker worker{{}, std::make_shared<std::atomic<bool>>(false), std::make_shared<std::atomic<int>>(fd)};
    worker.thread = std::thread([this, fd, done = worker.done, slot = worker.fd] {
      {
        Socket socket;
        socket.fd = fd;
        serve(socket);
        // Cleared before the Socket goes out of scope and closes the descriptor. The other way
        // round, stop() could read a number that is already closed and perhaps in use elsewhere.
        slot->store(-1);
      }
      done->store(true);
    });
    workers.push_back(std::move(worker));
  }
}

// Handles one connection from handshake to reply. Returning early closes the connection without an
// answer, which is also how a drop and a stop during a stall look to the client.
void HttpFakes::Impl::serve(Socket& socket) {
  if (tls) {
    socket.ssl = SSL_new(tls.get());
    SSL_set_fd(socket.ssl, socket.fd);
    if (SSL_accept(socket.ssl) != 1) {
      ERR_clear_error();
      // Freed and reset here so that the destructor does not attempt an orderly TLS shutdown on a
      // session that was never established. Such a connection leaves no log entry.
      SSL_free(socket.ssl);
      socket.ssl = nullptr;
      return;
    }
  }
  auto request = read_request(socket);
  if (!request) return;
  HttpRequestRecord record;
  record.time = wall();
  record.method = request->method;
  record.path = request->path;
  record.body = request->body;
  record.content_type = request->content_type;
  record.authorization = request->authorization.has_value();
  record.user = basic_user(request->authorization);

  // Logged on arrival (a stalled request shows at once); the status follows.
  std::size_t entry;
  std::uint64_t epoch;
  {
    std::lock_guard lock(mutex);
    // An index is kept instead of a reference, because entries added by other workers can move the
    // vector's storage.
    entry = log.size();
    epoch = log_epoch;
    log.push_back(record);
  }
  // take_fault() locks the same mutex, which is not recursive, so it must be called after the
  // block above has released it.
  auto fault = take_fault(request->path);
  std::string text;
  if (fault && fault->kind == HttpFaultKind::Stall) {
    std::unique_lock lock(mutex);
    // The wait releases the mutex, so other requests go on meanwhile. When the time is up the
    // fault is dropped and the normal answer follows, only later.
    wake.wait_for(lock, std::chrono::duration<double>(fault->seconds), [this] { return stopping; });
    if (stopping) return;
    fault.reset();
  }
  if (fault && fault->kind == HttpFaultKind::Drop) return;
  int status = 200;
  if (fault && fault->kind == HttpFaultKind::Status) {
    status = fault->status;
    text = response_text(status, Json{{"detail", "Simulated failure"}}.dump());
  } else if (fault && fault->kind == HttpFaultKind::Redirect) {
    status = 302;
    // Points back to the requested path, so a client that follows it meets the fault again for as
    // long as its count lasts.
    text = response_text(status, "{}", fmt::format("Location: {}\r\n", request->path));
  } else if (fault && fault->kind == HttpFaultKind::Malformed) {
    // Status and content type still announce a good JSON answer; only parsing the body shows the
    // failure.
    text = response_text(status, "<html>Simulated failure</html>");
  } else if (fault && fault->kind == HttpFaultKind::Oversized) {
    // The body remains valid JSON, 15 bytes longer than the padding: bytes = 1000 gives 1015.
    std::string body = "{\"padding\": \"" + std::string(fault->bytes, 'x') + "\"}";
    text = response_text(status, body);
  } else {
    Json body;
    try {
      std::tie(status, body) = answer(*request);
    } catch (const std::exception& error) {
      status = 400;
      body = Json{{"detail", error.what()}};
    }
    std::string payload = body.dump();
    // The remaining kinds alter a normal answer, so an error answer passes unchanged.
    if (fault && status == 200) {
      Json* series = nullptr;
      // Finds the main series by the shape of the answer: the charging schedule, the estimate's
      // watts, or else the whole object, which is then a flat map of values.
      if (body.contains("chargepoint")) series = &body["chargepoint"]["schedule"];
      else if (body.contains("result")) series = &body["result"]["watts"];
      else series = &body;
      if (fault->kind == HttpFaultKind::Short) {
        shorten(*series, fault->values);
        // The timestamps lose as many entries as the schedule, so the two lists still match in
        // length.
        if (body.contains("chargepoint")) shorten(body["chargepoint"]["timestamps"], fault->values);
        payload = body.dump();
      } else if (fault->kind == HttpFaultKind::EmptyChargepoint && body.contains("chargepoint")) {
        body["chargepoint"]["schedule"] = Json::array();
        body["chargepoint"]["timestamps"] = Json::array();
        payload = body.dump();
      } else if (fault->kind == HttpFaultKind::NonFinite && !series->empty()) {
        Json& first = series->is_array() ? (*series)[0] : series->begin().value();
        first = "\x01";  // a marker no answer holds, replaced by the bare token
        payload = body.dump();
        // In the dumped text the marker takes eight characters: two quotes around a six-character
        // escape. Swapping the text is needed because dump() cannot write a bare NaN or Infinity.
        auto at = payload.find("\"\\u0001\"");
        if (at != std::string::npos) payload.replace(at, 8, fault->token);
      }
    }
    text = response_text(status, payload);
  }
  {
    std::lock_guard lock(mutex);
    // If the log was cleared in the meantime, the index points past the end or at another
    // request's entry; the epoch reveals that. The status is stored before the reply is sent, so a
    // client holding its answer finds it in the log.
    if (epoch == log_epoch) log[entry].status = status;
  }
  socket.write_all(text);
}

// Routes by method and path, and gives 404 for the rest. Workers run this in parallel without the
// mutex, so the answer methods must not change shared state.
std::pair<int, Json> HttpFakes::Impl::answer(const ParsedRequest& request) const {
  const std::string& path = request.path;
  // Parsed only when a route asks for it, so a broken body sent to an unknown path gives 404 and
  // not 400.
  auto body = [&] {
    try {
      return Json::parse(request.body);
    } catch (const Json::exception&) {
      throw std::invalid_argument("The request body is not JSON");
    }
  };
  if (request.method == "POST") {
    if (path == "/api/hems-pv/v1/sg-pv-optimized/" || path == "/api/hems-pv/v1/pv-optimized/")
      return {200, owner->optimize(body())};
    if (path == "/api/forecast/v1/pv/expected-peak") return {200, owner->expected_peak(body())};
    if (path == "/api/forecast/v1/electric/standard-load-profile") return {200, owner->load_profile(body())};
    if (path == "/api/forecast/v1/heating/floor-heating") return {200, owner->floor_heating(body())};
  }
  if (request.method == "GET" && path.rfind("/estimate/", 0) == 0) {
    // /estimate/lat/lon/declination/azimuth/kwp
    std::vector<std::string> parts;
    // Starts behind "/estimate/", which is 10 characters long. "/estimate/50/8/30/0/9.5" gives
    // five parts and a peak of 9.5; a trailing slash adds an empty sixth part and leads to 404.
    std::size_t pos = 10;
    while (pos <= path.size()) {
      std::size_t slash = path.find('/', pos);
      if (slash == std::string::npos) slash = path.size();
      parts.push_back(path.substr(pos, slash - pos));
      pos = slash + 1;
    }
    if (parts.size() != 5) return {404, Json{{"detail", "Not Found"}}};
    char* end = nullptr;
    double kwp = std::strtod(parts[4].c_str(), &end);
    // The end pointer exposes trailing text as in "9x", and the finite check refuses "nan" and
    // "inf", which strtod accepts. An empty part needs its own test because strtod stops right at
    // its end.
    if (parts[4].empty() || *end != '\0' || !std::isfinite(kwp) || kwp < 0)
      return {400, Json{{"detail", "bad peak power"}}};
    return {200, owner->estimate(kwp)};
  }
  return {404, Json{{"detail", "Not Found"}}};
}

// ------------------------------------------------------------ answers

Json HttpFakes::estimate(double kw_peak) const {
  const Json& model = impl_->model;
  std::tm tm = solvane::to_local_tm(impl_->wall());
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  double today = solvane::from_local_tm(tm);
  // The window runs from local midnight today to the midnight after tomorrow. Raising the calendar
  // day relies on from_local_tm() to carry a day beyond the end of the month.
  tm.tm_mday += 2;
  double day_after_tomorrow = solvane::from_local_tm(tm);
  Json watts = Json::object(), period = Json::object(), hours = Json::object(), day = Json::object();
  double cumulative = 0;
  std::string current_day;
  for (double t = today; t < day_after_tomorrow; t += kQuarterHour) {
    std::string key = local_text(t, " ");
    std::string date = key.substr(0, 10);
    if (date != current_day) {
      current_day = date;
      // The running sum starts again with each local date.
      cumulative = 0;
    }
    auto power = static_cast<long long>(std::llround(kw_peak * 1000 * pv_profile_at(model, t)));
    // Watts over a quarter of an hour: 10 kW peak at a profile value of 0.5 gives 5000 W and 1250
    // Wh.
    auto energy = static_cast<long long>(std::llround(power * 0.25));
    cumulative += static_cast<double>(energy);
    watts[key] = power;
    period[key] = energy;
    hours[key] = static_cast<long long>(cumulative);
    // Overwritten in each slot, so the day's last running sum remains as its total.
    day[date] = static_cast<long long>(cumulative);
  }
  return {{"result", {{"watts", watts}, {"watt_hours_period", period}, {"watt_hours", hours}, {"watt_hours_day", day}}},
          {"message", {{"code", 0}, {"type", "success"}, {"text", ""}}}};
}

Json HttpFakes::expected_peak(const Json& request) const {
  double start = utc_slot_time(member(request, "start"));
  double end = utc_slot_time(member(request, "end"));
  const Json& freq = member(request, "freq");
  int h = 0, m = 0, s = 0;
  if (!freq.is_string() || std::sscanf(freq.get_ref<const std::string&>().c_str(), "%d:%d:%d", &h, &m, &s) != 3)
    throw std::invalid_argument("bad freq");
  double step = h * 3600.0 + m * 60.0 + s;
  // A step of zero would keep the loop below from ending, and the cap of 10000 slots bounds the
  // size of the answer. A freq of "00:15:00" over 24 hours gives 900 seconds and 96 values; the
  // end itself is left out.
  if (step <= 0 || end < start || (end - start) / step > 10000) throw std::invalid_argument("bad forecast period");
  Json values = Json::object();
  for (double t = start; t < end; t += step)
    values[utc_slot_text(t)] = std::round(pv_profile_at(impl_->model, t) * 1000) / 1000;
  return values;
}

Json HttpFakes::load_profile(const Json& request) const {
  const Json& timestamps = member(request, "timestamps");
  if (!timestamps.is_array()) throw std::invalid_argument("no timestamps");
  double annual = number_or(request, "annual_demand", 5000);
  Json values = Json::object();
  for (const auto& text : timestamps) {
    // The house's base load, scaled to the annual demand asked for (its own
    // profile averages about 4000 kWh a year).
    double kw = base_load_at(impl_->model, local_slot_time(text)) / 1000 * annual / 4000;
    // The key repeats the request's own text, so the client finds its slots again. A base load of
    // 400 W with an annual demand of 5000 gives 0.5 kW.
    values[text.get<std::string>()] = std::round(kw * 1000) / 1000;
  }
  return values;
}

Json HttpFakes::floor_heating(const Json& request) const {
  double area = number_or(request, "area", 100);
  Json values = Json::object();
  // A daily cosine that peaks at midnight: an area of 100 gives 6 at hour 0, 4 at hour 6 and 2 at
  // hour 12.
  for (int hour = 0; hour < 24; ++hour) values[fmt::format("{}", hour)] = std::round(area * (0.04 + 0.02 * std::cos(hour * M_PI / 12)) * 1000) / 1000;
  return values;
}

// Plans car and heat pump by slot index: entry k of both forecasts belongs to entry k of the
// timestamps, and a slot counts as a quarter of an hour. A missing list of charging timestamps is
// refused; other missing fields fall back to defaults.
Json HttpFakes::optimize(const Json& request) const {
  const Json& pv = member(request, "photovoltaic");
  const Json& demand = member(request, "electric_demand");
  const Json& cp = member(request, "chargepoint");
  const Json& hp = member(request, "heatpump");
  const Json& timestamps = member(cp, "timestamps");
  if (!timestamps.is_array()) throw std::invalid_argument("no chargepoint timestamps");
  auto pv_kw = numbers(member(pv, "forecast"));
  auto demand_kw = numbers(member(demand, "forecast"));
  double p_max = number_or(cp, "electric_power_max", 0);
  double p_min = number_or(cp, "electric_power_min", 0);
  double needed = number_or(cp, "energy_needed", 0);
  std::string deadline = member(cp, "finished_until").is_string() ? member(cp, "finished_until").get<std::string>() : "";
  const std::size_t n = timestamps.size();
  auto surplus = [&](std::size_t k) {
    // Slots beyond the end of a forecast count as 0, so lists of different lengths are accepted.
    return (k < pv_kw.size() ? pv_kw[k] : 0.0) - (k < demand_kw.size() ? demand_kw[k] : 0.0);
  };
  // Surplus goes to the car as it comes; what it still needs by the deadline
  // is charged in the slots with the most PV.
  std::vector<double> schedule(n, 0.0);
  std::vector<std::size_t> before_deadline;
  double energy = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!timestamps[k].is_string()) throw std::invalid_argument("a slot time is not a text");
    // Comparing the texts equals comparing the times, provided both have the same fixed-width
    // format. Slots from the deadline on keep a schedule of 0; without a deadline all slots take
    // part.
    if (!deadline.empty() && timestamps[k].get<std::string>() >= deadline) continue;
    before_deadline.push_back(k);
    double s = surplus(k);
    // The floor of 0.1 kW keeps a tiny surplus from starting a charge when no minimum is given.
    // With limits of 4 and 11, a surplus of 3 gives 0, 6 gives 6 and 14 gives 11.
    if (p_max > 0 && s >= std::max(p_min, 0.1)) schedule[k] = std::min(s, p_max);
    energy += schedule[k] * 0.25;
  }
  // The stable sort leaves slots of equal surplus in time order, so the earlier one is filled
  // first.
  std::stable_sort(before_deadline.begin(), before_deadline.end(),
                   [&](std::size_t a, std::size_t b) { return surplus(a) > surplus(b); });
  for (std::size_t k : before_deadline) {
    if (energy >= needed || p_max <= 0) break;
    // Adds only what the slot lacks: raising it from 3 to 11 kW brings 2 kWh. Slots are filled to
    // full power, so the last one may exceed the energy needed.
    energy += (p_max - schedule[k]) * 0.25;
    schedule[k] = p_max;
  }
  Json cp_schedule = Json::array();
  for (double p : schedule) cp_schedule.push_back(std::round(p * 1000) / 1000);

  const Json& hp_timestamps = member(hp, "timestamps");
  double hp_max = number_or(hp, "electric_power_max", 5);
  bool hp_on = member(hp, "is_on").is_boolean() && member(hp, "is_on").get<bool>();
  Json hp_schedule = Json::array();
  // Level 3 is given if the heat pump is on and the surplus covers its full power, otherwise level
  // 2. The surplus is the one before the car takes its share.
  for (std::size_t k = 0; k < (hp_timestamps.is_array() ? hp_timestamps.size() : 0); ++k)
    hp_schedule.push_back(hp_on && surplus(k) >= hp_max ? 3 : 2);

  auto uuid_of = [](const Json& record) { return member(record, "uuid").is_string() ? member(record, "uuid") : Json(""); };
  return {{"chargepoint",
           {{"uuid", uuid_of(cp)},
            {"priority", 1},
            {"timestamps", timestamps},
            {"schedule", cp_schedule},
            {"electric_power_max", std::lround(p_max)},
            {"electric_power_min", std::lround(p_min)},
            {"energy_needed", std::lround(needed)},
            {"finished_until", deadline}}},
          {"heatpump",
           {{"uuid", uuid_of(hp)},
            {"priority", 1},
            {"timestamps", hp_timestamps.is_array() ? hp_timestamps : Json::array()},
            {"schedule", hp_schedule},
            {"electric_power_max", std::lround(hp_max)},
            {"lower_relative_threshold", 0.2},
            {"upper_relative_threshold", 0.8}}}};
}

// ------------------------------------------------------------ logs, faults, Sim

std::vector<HttpRequestRecord> HttpFakes::requests() const {
  // Returns a copy made under the lock, so the caller can go through it while new requests arrive.
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void HttpFakes::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
  // Raised under the same lock as the clearing, so a worker still busy with an old request does
  // not write its status into a new entry.
  ++impl_->log_epoch;
}

void HttpFakes::inject_fault(const HttpFault& fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.push_back(fault);
}

void HttpFakes::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}

// No result means that the method is not one of these, so the caller can tell it from a handled
// call that returns an empty object. Unusable parameters throw std::invalid_argument.
std::optional<Json> HttpFakes::sim_call(const std::string& method, const Json& params) {
  if (method == "Sim.GetHttpRequests") {
    Json list = Json::array();
    for (const auto& record : requests()) list.push_back(record.to_json());
    return Json{{"requests", list}};
  }
  if (method == "Sim.ClearHttpRequests") {
    clear_requests();
    return Json::object();
  }
  if (method == "Sim.ClearHttpFaults") {
    clear_faults();
    return Json::object();
  }
  if (method != "Sim.InjectHttpFault") return std::nullopt;
  auto text = [&](const char* key, const std::string& fallback) {
    if (!params.contains(key)) return fallback;
    if (!params.at(key).is_string()) throw std::invalid_argument(fmt::format("{}: {} must be a text", method, key));
    return params.at(key).get<std::string>();
  };
  auto number = [&](const char* key, double fallback, double min) {
    if (!params.contains(key)) return fallback;
    const Json& v = params.at(key);
    if (!v.is_number() || v.get<double>() < min)
      throw std::invalid_argument(fmt::format("{}: {} must be a number of at least {}", method, key, min));
    return v.get<double>();
  };
  HttpFault fault;
  auto kind = http_fault_kind_from_name(text("kind", ""));
  if (!kind) throw std::invalid_argument(method + ": unknown kind \"" + text("kind", "") + "\"");
  fault.kind = *kind;
  fault.endpoint = text("endpoint", "");
  // By default the fault hits one request; 0 is allowed and keeps it active until the faults are
  // cleared.
  fault.count = static_cast<int>(number("count", 1, 0));
  fault.status = static_cast<int>(number("status", 500, 100));
  fault.seconds = number("seconds", fault.seconds, 0);
  fault.bytes = static_cast<std::size_t>(number("bytes", static_cast<double>(fault.bytes), 0));
  fault.token = text("token", fault.token);
  fault.values = static_cast<int>(number("values", 1, 0));
  // Reached only after all parameters were accepted, so a refused call leaves the fault list as it
  // was.
  inject_fault(fault);
  return Json::object();
}

}  // namespace house_sim
