// The client's connection: resolving, TCP and TLS through Asio, the bytes
// under the framing of ws_framing.cpp.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "solvane/nymea/ws_asio.hpp"
#include "solvane/nymea/ws_framing.hpp"
#include "solvane/nymea/ws_transport.hpp"

namespace solvane::ws {

namespace ssl = net::ssl;

namespace {

// The digest covers the certificate's DER encoding and comes back as 64 lower-case hex digits; the
// text is empty when the peer sent no certificate or hashing failed. SSL_get1_peer_certificate
// hands over a reference, so it is freed here before the result is looked at.
std::string certificate_sha256(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = X509_digest(cert, EVP_sha256(), digest, &length) == 1;
  X509_free(cert);
  if (!ok) return {};
  static const char* const hex = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xA3 becomes "a3".
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

// Plain TCP is read and written with blocking calls under socket time-outs,
// one system call per read or write; TLS goes through Asio.
struct Connection::Impl final : ByteChannel {
  // The hint 1 promises Asio that one thread at a time runs this context. abort() keeps to that:
  // it touches the socket, never the context.
  net::io_context ioc{1};
  std::unique_ptr<ssl::context> tls_context;  // before the stream, which must not outlive it
  // Declared before `tls`, which holds a reference to it; members are destroyed in reverse order,
  // so the stream goes first.
  tcp::socket socket{ioc};
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // abort() may come from another thread: the socket is opened and closed
  // only under this lock, so abort never touches a descriptor reused meanwhile.
  std::mutex closing;
  // Never reset here: once aborted, this connection cannot open another socket.
  bool aborted = false;  // under `closing`
  std::string fingerprint;
  // What SO_RCVTIMEO and SO_SNDTIMEO are set to (max: no time-out); one
  // setting serves many reads and writes.
  Timeout receive_armed = Timeout::max();
  Timeout send_armed = Timeout::max();
  ClientFraming framing{*this};

  // Takes `closing`, which is not recursive, so it must not be called with the lock held. Closing
  // also cancels a pending Asio operation, whose handler then runs with an error; run_operation()
  // counts on that after a time-out.
  void close() override {
    std::lock_guard lock(closing);
    ErrorCode ignored;
    socket.close(ignored);
  }

  bool run(const Outcome& out, Timeout timeout) {
    return run_operation(ioc, out, timeout, [this] { close(); });
  }

  // Turns an outcome into a return or an exception. After a time-out the socket is closed already,
  // because run() closed it to end the operation.
  void complete(Outcome& out, Timeout timeout, Step step) {
    if (!run(out, timeout)) fail(Failure::Timeout, step, "timed out");
    if (out.ec) fail(step, out.ec);
  }

  // The blocking path's counterpart of complete(): a time-out closes the socket here too, so both
  // paths leave the same state behind.
  [[noreturn]] void failed(Failure failure, Step step, const std::string& detail) {
    if (failure == Failure::Timeout) close();
    fail(failure, step, detail);
  }

  // Takes the error number by value, since later calls may overwrite errno.
  [[noreturn]] void failed_errno(Step step, int error) {
    failed(error == ECONNREFUSED ? Failure::Refused : Failure::Failed, step, std::system_category().message(error));
  }

  // Sets a socket time-out to what is left before `deadline`, unless the one
  // set ends at most 1 % (10 ms at least) after it. Throws at the deadline.
  void arm(int option, Timeout& armed, Deadline deadline, Step step) {
    // Whole milliseconds, rounded towards zero, so a bounded wait that passes the next check is at
    // least 1 ms.
    const auto remaining = time_left(deadline);
    if (remaining <= Timeout::zero()) failed(Failure::Timeout, step, "timed out");
    // A deadline made from kNoTimeout lies about a year ahead, so more than half of kFar left can
    // only mean that no real time-out was asked for.
    const bool unbounded = remaining > kFar / 2;  // kNoTimeout
    const Timeout wanted = unbounded ? Timeout::max() : remaining;
    const Timeout slack = std::max(Timeout(10), remaining / 100);
    // With 5000 ms left the slack is 50 ms, so an armed value from 5000 to 5050 ms stays and the
    // system call is saved. A shorter one is replaced, and so is one that would overrun the
    // deadline by more.
    if (armed >= wanted && (unbounded || armed <= wanted + slack)) return;
    // All zero means "no time-out" to the kernel, which is what the unbounded case needs.
    // Otherwise 1500 ms becomes 1 s and 500000 µs.
    timeval tv{};
    if (!unbounded) {
      tv.tv_sec = static_cast<time_t>(wanted.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((wanted.count() % 1000) * 1000);
    }
    if (::setsockopt(socket.native_handle(), SOL_SOCKET, option, &tv, sizeof tv) != 0) failed_errno(step, errno);
    // Recorded only after the call succeeded, so the field never claims a setting the socket does
    // not have.
    armed = wanted;
  }

  // Returns as soon as some bytes are there, possibly fewer than `size`; the end of the stream, an
  // error or the deadline throws.
  std::size_t read_some(char* data, std::size_t size, Deadline deadline, Step step) override {
    if (tls) {
      Outcome read;
      tls->async_read_some(net::buffer(data, size), Complete{&read});
      complete(read, time_left(deadline), step);
      return read.bytes;
    }
    for (;;) {
      arm(SO_RCVTIMEO, receive_armed, deadline, step);
      const auto got = ::recv(socket.native_handle(), data, size, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      // Zero bytes mean the peer ended its side, or abort() shut the socket down under this read.
      if (got == 0) failed(Failure::Closed, step, "End of file");
      // EAGAIN is how an elapsed socket time-out shows. It is no failure by itself: the loop goes
      // back to arm(), which throws if the deadline has passed and otherwise waits for the rest. A
      // signal (EINTR) takes the same way.
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) failed_errno(step, errno);
    }
  }

  void write_all(const char* data, std::size_t size, Deadline deadline, Step step) override {
    if (tls) {
      Outcome written;
      net::async_write(*tls, net::buffer(data, size), Complete{&written});
      complete(written, time_left(deadline), step);
      return;
    }
    while (size > 0) {
      arm(SO_SNDTIMEO, send_armed, deadline, step);
      // MSG_NOSIGNAL makes a write to a closed connection return an error; without it SIGPIPE
      // could end the process.
      const auto sent = ::send(socket.native_handle(), data, size, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        // The kernel may take only part of the data; the loop goes on with the rest under the same
        // deadline.
        size -= static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        failed_errno(step, errno);
      }
    }
  }

  // Has its own handler because a lookup yields endpoints rather than a byte count, so Complete
  // does not fit.
  tcp::resolver::results_type resolve(const ClientOptions& options, Deadline deadline) {
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type endpoints;
    Outcome resolved;
    resolver.async_resolve(options.host, std::to_string(options.port),
                           [&](ErrorCode ec, tcp::resolver::results_type results) {
                             resolved.ec = ec;
                             endpoints = std::move(results);
                             resolved.done = true;
                           });
    ioc.run_for(std::max(time_left(deadline), Timeout::zero()));
    if (!resolved.done) {
      // The handler refers to `resolved` and `endpoints` on this stack frame. It has to run,
      // cancelled, before the exception unwinds them, hence the second run().
      resolver.cancel();
      ioc.restart();
      ioc.run();
      fail(Failure::Timeout, Step::Resolve, "timed out");
    }
    if (resolved.ec) fail(Failure::Failed, Step::Resolve, resolved.ec.message());
    return endpoints;
  }

  // Tries the addresses in the resolver's order until one accepts. They share one deadline, so a
  // slow first address leaves less time for the next, and a time-out ends the whole attempt.
  void connect(const tcp::resolver::results_type& endpoints, Deadline deadline) {
    // What is reported if the list of endpoints is empty.
    ErrorCode last = net::error::host_not_found;
    for (const auto& entry : endpoints) {
      {
        // Opened under the lock that abort() takes: an abort either comes
        // first and is seen here, or finds the socket to shut down.
        std::lock_guard lock(closing);
        if (aborted) fail(Failure::Closed, Step::Connect, "aborted");
        ErrorCode ec;
        socket.open(entry.endpoint().protocol(), ec);
        if (ec) fail(Step::Connect, ec);
      }
      Outcome connected;
      socket.async_connect(entry.endpoint(), Complete{&connected});
      if (!run(connected, time_left(deadline))) fail(Failure::Timeout, Step::Connect, "timed out");
      last = connected.ec;
      if (!last) break;
      // The next round opens the same socket object again, which Asio refuses while it is still
      // open.
      close();
    }
    if (last) fail(Step::Connect, last);
    ErrorCode ignored;
    // Small frames leave at once instead of waiting for earlier data to be acknowledged. A failure
    // costs only latency, so it is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
  }

  // Runs on the connected socket and before the upgrade. If check_certificate throws, open() ends
  // there and no upgrade request has been sent.
  void start_tls(const ClientOptions& options, Deadline deadline) {
    tls_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls_context->set_verify_mode(ssl::verify_none);  // the caller pins the fingerprint
    SSL_CTX_set_min_proto_version(tls_context->native_handle(), TLS1_2_VERSION);
    tls = std::make_unique<ssl::stream<tcp::socket&>>(socket, *tls_context);
    // Server name indication carries host names only; RFC 6066 does not allow address literals in
    // it.
    if (!is_ip_literal(options.host)) SSL_set_tlsext_host_name(tls->native_handle(), options.host.c_str());
    Outcome shaken;
    tls->async_handshake(ssl::stream_base::client, Complete{&shaken});
    complete(shaken, time_left(deadline), Step::TlsHandshake);
    fingerprint = certificate_sha256(tls->native_handle());
    if (options.check_certificate) options.check_certificate(fingerprint);
  }
};

Connection::Connection() : impl_(std::make_unique<Impl>()) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
Connection::~Connection() = default;

// An unopened connection, so that another thread can already hold it and call abort() while open()
// is still busy.
std::unique_ptr<Connection> Connection::client() { return std::make_unique<Connection>(); }

std::unique_ptr<Connection> Connection::connect(const ClientOptions& options) {
  auto connection = client();
  connection->open(options);
  return connection;
}

// One deadline covers lookup, connecting, TLS and upgrade together; a step gets what the earlier
// ones left.
void Connection::open(const ClientOptions& options) {
  auto& impl = *impl_;
  const auto deadline = deadline_after(options.timeout);
  impl.connect(impl.resolve(options, deadline), deadline);
  if (options.tls) {
    impl.start_tls(options, deadline);
  } else {
    const int fd = impl.socket.native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    // async_connect switched the descriptor to non-blocking. The plain path needs it blocking
    // again: otherwise recv would return EAGAIN at once, the socket time-outs would have no effect
    // and read_some() would spin.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) impl.failed_errno(Step::Connect, errno);
  }
  // Only an IPv6 literal has a colon; the Host header needs it in brackets, as in "[::1]:4444".
  const bool v6 = options.host.find(':') != std::string::npos;
  UpgradeRequest request;
  request.host = (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
  request.path = options.path;
  request.user_agent = options.user_agent;
  request.key = make_websocket_key();
  impl.framing.upgrade(request, deadline);
}

void Connection::set_message_limit(std::size_t bytes) { impl_->framing.set_message_limit(bytes); }

std::string Connection::read_text(Timeout timeout) {
  std::string message;
  impl_->framing.read_text(message, deadline_after(timeout));
  return message;
}

// Overwrites `message` but keeps its capacity, so a caller reading in a loop can reuse one buffer.
void Connection::read_text_into(std::string& message, Timeout timeout) {
  impl_->framing.read_text(message, deadline_after(timeout));
}

void Connection::write_text(std::string_view text, Timeout timeout) {
  impl_->framing.write(kText, text, deadline_after(timeout));
}

// The frames go out together in one write, under one deadline.
void Connection::write_texts(std::span<const std::string> texts, Timeout timeout) {
  impl_->framing.write_texts(texts, deadline_after(timeout));
}

void Connection::write_binary(std::string_view bytes, Timeout timeout) {
  impl_->framing.write(kBinary, bytes, deadline_after(timeout));
}

void Connection::close(Timeout timeout) { impl_->framing.close(deadline_after(timeout)); }

// read_text() does not check the encoding itself; a caller that finds bad UTF-8 ends the
// connection with this.
void Connection::fail_not_utf8(Timeout timeout) { impl_->framing.fail_not_utf8(deadline_after(timeout)); }

// Shuts down instead of closing, so the descriptor stays valid for a thread blocked on it, whose
// read then ends. The flag covers an abort that comes before connect() has opened a socket.
void Connection::abort() {
  std::lock_guard lock(impl_->closing);
  impl_->aborted = true;
  if (impl_->socket.is_open()) ::shutdown(impl_->socket.native_handle(), SHUT_RDWR);
}

// Empty on a plain connection and until the TLS handshake is done.
const std::string& Connection::peer_fingerprint() const { return impl_->fingerprint; }

}  // namespace solvane::ws
