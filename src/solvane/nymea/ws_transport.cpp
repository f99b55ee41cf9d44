#include "solvane/nymea/ws_transport.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace solvane::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The completion of one byte-stream operation, type-erased and move-only.
class Erased {
 public:
  template <typename Handler>
  explicit Erased(Handler handler) : model_(std::make_unique<Model<Handler>>(std::move(handler))) {}
  void operator()(ErrorCode ec, std::size_t bytes = 0) {
    auto model = std::move(model_);
    model->call(ec, bytes);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call(ErrorCode ec, std::size_t bytes) = 0;
  };
  template <typename Handler>
  struct Model final : Base {
    explicit Model(Handler h) : handler(std::move(h)) {}
    void call(ErrorCode ec, std::size_t bytes) override {
      if constexpr (std::is_invocable_v<Handler, ErrorCode, std::size_t>) {
        std::move(handler)(ec, bytes);
      } else {
        std::move(handler)(ec);
      }
    }
    Handler handler;
  };
  std::unique_ptr<Base> model_;
};

// Up to 16 buffers of a sequence; a partial read or write is what
// read_some and write_some may do anyway.
template <typename Buffer>
struct BufferList {
  std::array<Buffer, 16> items{};
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

template <typename Buffer, typename Buffers>
BufferList<Buffer> list_of(const Buffers& buffers) {
  BufferList<Buffer> list;
  const auto end = net::buffer_sequence_end(buffers);
  for (auto it = net::buffer_sequence_begin(buffers); it != end && list.count < list.items.size(); ++it) {
    const Buffer buffer(*it);
    if (buffer.size() > 0) list.items[list.count++] = buffer;
  }
  return list;
}

// TCP, or TLS over it, behind one type, so that every Beast operation is
// instantiated once and only these two calls know the difference.
class ByteStream {
 public:
  using executor_type = net::any_io_executor;
  explicit ByteStream(net::io_context& ioc) : socket(ioc) {}
  executor_type get_executor() { return socket.get_executor(); }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    read_some(list_of<net::mutable_buffer>(buffers), Erased(std::forward<Handler>(handler)));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    write_some(list_of<net::const_buffer>(buffers), Erased(std::forward<Handler>(handler)));
  }

  void close() {
    std::lock_guard lock(closing);
    ErrorCode ignored;
    socket.close(ignored);
  }

  tcp::socket socket;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // Connection::abort() may come from another thread: the socket is closed
  // only under this lock, so abort never touches a descriptor reused meanwhile.
  std::mutex closing;

 private:
  void read_some(const BufferList<net::mutable_buffer>& buffers, Erased handler) {
    if (tls) {
      tls->async_read_some(buffers, std::move(handler));
    } else {
      socket.async_read_some(buffers, std::move(handler));
    }
  }
  void write_some(const BufferList<net::const_buffer>& buffers, Erased handler) {
    if (tls) {
      tls->async_write_some(buffers, std::move(handler));
    } else {
      socket.async_write_some(buffers, std::move(handler));
    }
  }
};

// Beast's customisation points. After the closing handshake the socket just
// closes: nothing is left to say, TLS close_notify included.
void beast_close_socket(ByteStream& stream) { stream.close(); }

template <typename Handler>
void async_teardown(beast::role_type, ByteStream& stream, Handler&& handler) {
  beast_close_socket(stream);
  net::post(stream.get_executor(), [done = Erased(std::forward<Handler>(handler))]() mutable { done(ErrorCode{}); });
}

// No permessage-deflate: never negotiated, and its code is costly to compile.
using WebSocket = websocket::stream<ByteStream, false>;

constexpr std::size_t kMaxMessage = 16 * 1024 * 1024;

const char* step_text(Step step) {
  switch (step) {
    case Step::Listen: return "Listening";
    case Step::Resolve: return "Resolving";
    case Step::Connect: return "Connecting";
    case Step::TlsHandshake: return "TLS handshake";
    case Step::Upgrade: return "WebSocket handshake";
    case Step::Read: return "Reading";
    case Step::Write: return "Writing";
  }
  return "?";
}

[[noreturn]] void fail(Failure failure, Step step, const std::string& detail) {
  const std::string what = failure == Failure::Timeout ? std::string(step_text(step)) + " timed out"
                                                       : std::string(step_text(step)) + " failed: " + detail;
  throw Error(failure, step, detail, what);
}

[[noreturn]] void fail(Step step, const ErrorCode& ec) {
  Failure failure = Failure::Failed;
  if (ec == websocket::error::closed || ec == net::error::eof) failure = Failure::Closed;
  if (ec == net::error::connection_refused) failure = Failure::Refused;
  if (step == Step::TlsHandshake) failure = Failure::Tls;
  fail(failure, step, ec.message());
}

// One handler type for every operation, so each Beast operation is
// instantiated once.
struct Outcome {
  ErrorCode ec;
  std::size_t bytes = 0;
  bool done = false;
};
struct Complete {
  Outcome* out;
  void operator()(ErrorCode ec, std::size_t bytes = 0) const {
    out->ec = ec;
    out->bytes = bytes;
    out->done = true;
  }
};

std::string sha256_hex(SSL* ssl) {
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
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

}  // namespace

Error::Error(Failure failure, Step step, std::string detail, const std::string& what)
    : std::runtime_error(what), failure_(failure), step_(step), detail_(std::move(detail)) {}

// ---------------------------------------------------------------- TLS credentials

struct TlsCredentials::Impl {
  mutable ssl::context context{ssl::context::tls_server};  // streams need it non-const
};

TlsCredentials::TlsCredentials(const std::string& cert_pem, const std::string& key_pem)
    : impl_(std::make_unique<Impl>()) {
  auto& context = impl_->context;
  ErrorCode ec;
  context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                          ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                      ec);
  if (!ec) context.use_certificate_chain(net::buffer(cert_pem), ec);
  if (!ec) context.use_private_key(net::buffer(key_pem), ssl::context::pem, ec);
  if (ec) fail(Failure::Tls, Step::TlsHandshake, "cannot load the certificate: " + ec.message());
}

TlsCredentials::~TlsCredentials() = default;

// ---------------------------------------------------------------- connection

namespace {

using Clock = std::chrono::steady_clock;

Timeout left(Clock::time_point deadline) {
  return std::chrono::duration_cast<Timeout>(deadline - Clock::now());
}

constexpr auto kFar = std::chrono::hours(24 * 365);

Clock::time_point deadline_after(Timeout timeout) {
  return timeout >= kFar ? Clock::now() + kFar : Clock::now() + timeout;
}

bool is_ip_literal(const std::string& host) {
  ErrorCode ec;
  net::ip::make_address(host, ec);
  return !ec;
}

// What the client keeps of a received frame's header.
struct FrameHeader {
  bool fin = false;
  unsigned opcode = 0;
  std::uint64_t length = 0;
};

enum Opcode : unsigned { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Room for a whole small reply, so that one read takes it; longer payloads
// are read straight into the message.
constexpr std::size_t kReceiveBuffer = 16 * 1024;
// The send buffer shrinks back after a larger message.
constexpr std::size_t kKeptSendBuffer = 64 * 1024;
constexpr std::size_t kMaxUpgradeResponse = 8 * 1024;

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  while (p != end) {
    // Replies are nearly all ASCII: 32 bytes a step while they are.
    if (end - p >= 32) {
      std::uint64_t chunk[4];
      std::memcpy(chunk, p, 32);
      if (((chunk[0] | chunk[1] | chunk[2] | chunk[3]) & kHighBits) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int more = 0;
    std::uint32_t code = 0;
    std::uint32_t least = 0;
    if ((c & 0xE0) == 0xC0) {
      more = 1, code = c & 0x1F, least = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      more = 2, code = c & 0x0F, least = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      more = 3, code = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (end - p <= more) return false;
    for (int i = 1; i <= more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[i] & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    p += more + 1;
  }
  return true;
}

// Copies `size` bytes, masked with the 4-byte key as it appears on the wire.
void mask_copy(char* to, const char* from, std::size_t size, const unsigned char key[4]) {
  std::uint32_t key32;
  std::memcpy(&key32, key, 4);
  const std::uint64_t key64 = (static_cast<std::uint64_t>(key32) << 32) | key32;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, from + i, 8);
    chunk ^= key64;
    std::memcpy(to + i, &chunk, 8);
  }
  for (; i < size; ++i) to[i] = static_cast<char>(from[i] ^ static_cast<char>(key[i & 3]));
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (auto& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

// A peer's text fit for an error message: printable, bounded.
std::string printable(std::string_view text) {
  std::string result;
  for (const char c : text.substr(0, 100)) result += (c >= 0x20 && c < 0x7f) ? c : '?';
  return result;
}

bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

struct Connection::Impl {
  net::io_context ioc{1};
  // Before the stream: TLS contexts must outlive it.
  std::unique_ptr<ssl::context> client_context;
  std::shared_ptr<const TlsCredentials> credentials;
  // Beast frames the server side only; the client side frames on its own,
  // with one system call per read or write where the socket is plain.
  WebSocket ws{ioc};
  beast::flat_buffer buffer;
  std::string fingerprint;

  // ---- the client side
  bool client = false;
  bool aborted = false;  // under ws.next_layer().closing
  bool upgraded = false;
  bool broken = false;  // failed: only close() and the destructor remain
  std::size_t message_limit = kMaxMessage;
  std::string in;  // received: in[in_begin, in_end) is not consumed yet
  std::size_t in_begin = 0;
  std::size_t in_end = 0;
  std::string out;  // the frame being sent
  std::array<unsigned char, 256> masks{};  // random masking keys, used 4 bytes at a time
  std::size_t masks_used = masks.size();
  // What SO_RCVTIMEO and SO_SNDTIMEO are set to (max: no time-out); one
  // setting serves many reads and writes.
  Timeout receive_armed = Timeout::max();
  Timeout send_armed = Timeout::max();

  Impl() { ws.read_message_max(kMaxMessage); }

  tcp::socket& socket() { return ws.next_layer().socket; }

  void close_socket() { ws.next_layer().close(); }

  // Runs the one pending operation to its end or the time-out; on the
  // time-out the socket is closed so that the operation ends too.
  bool run(const Outcome& out, Timeout timeout) {
    ioc.restart();
    if (timeout == kNoTimeout) {
      ioc.run();
    } else {
      ioc.run_for(std::max(timeout, Timeout::zero()));
    }
    if (out.done) return true;
    close_socket();
    ioc.restart();
    ioc.run();
    return false;
  }

  void complete(Outcome& out, Timeout timeout, Step step) {
    if (!run(out, timeout)) fail(Failure::Timeout, step, "timed out");
    if (out.ec) fail(step, out.ec);
  }

  void start_tls(ssl::context& context) {
    ws.next_layer().tls = std::make_unique<ssl::stream<tcp::socket&>>(socket(), context);
  }

  // ---- client: bytes

  [[noreturn]] void broke(Failure failure, Step step, const std::string& detail) {
    broken = true;
    if (failure == Failure::Timeout) close_socket();
    fail(failure, step, detail);
  }

  [[noreturn]] void broke_errno(Step step, int error) {
    const auto failure = error == ECONNREFUSED ? Failure::Refused : Failure::Failed;
    broke(failure, step, std::system_category().message(error));
  }

  ssl::stream<tcp::socket&>* tls() { return ws.next_layer().tls.get(); }

  // Sets a socket time-out to what is left before `deadline`, unless the one
  // set ends at most 1 % (10 ms at least) after it. Throws at the deadline.
  void arm(int option, Timeout& armed, Clock::time_point deadline, Step step) {
    const auto remaining = left(deadline);
    if (remaining <= Timeout::zero()) broke(Failure::Timeout, step, "timed out");
    const bool unbounded = remaining > kFar / 2;  // kNoTimeout
    const Timeout wanted = unbounded ? Timeout::max() : remaining;
    const Timeout slack = std::max(Timeout(10), remaining / 100);
    if (armed >= wanted && (unbounded || armed <= wanted + slack)) return;
    timeval tv{};
    if (!unbounded) {
      tv.tv_sec = static_cast<time_t>(wanted.count() / 1000);
      tv.tv_usec = static_cast<suseconds_t>((wanted.count() % 1000) * 1000);
    }
    if (::setsockopt(socket().native_handle(), SOL_SOCKET, option, &tv, sizeof tv) != 0) broke_errno(step, errno);
    armed = wanted;
  }

  std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline, Step step) {
    if (auto* stream = tls()) {
      Outcome read;
      stream->async_read_some(net::buffer(data, size), Complete{&read});
      try {
        complete(read, left(deadline), step);
      } catch (const Error&) {
        broken = true;
        throw;
      }
      return read.bytes;
    }
    for (;;) {
      arm(SO_RCVTIMEO, receive_armed, deadline, step);
      const auto got = ::recv(socket().native_handle(), data, size, 0);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) broke(Failure::Closed, step, "End of file");
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) broke_errno(step, errno);
    }
  }

  void write_all(const char* data, std::size_t size, Clock::time_point deadline, Step step) {
    if (auto* stream = tls()) {
      Outcome written;
      net::async_write(*stream, net::buffer(data, size), Complete{&written});
      try {
        complete(written, left(deadline), step);
      } catch (const Error&) {
        broken = true;
        throw;
      }
      return;
    }
    while (size > 0) {
      arm(SO_SNDTIMEO, send_armed, deadline, step);
      const auto sent = ::send(socket().native_handle(), data, size, MSG_NOSIGNAL);
      if (sent > 0) {
        data += sent;
        size -= static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        broke_errno(step, errno);
      }
    }
  }

  std::size_t buffered() const { return in_end - in_begin; }

  // Reads until `count` bytes are buffered.
  void fill(std::size_t count, Clock::time_point deadline, Step step) {
    while (buffered() < count) {
      if (in_begin > 0) {
        std::memmove(in.data(), in.data() + in_begin, buffered());
        in_end -= in_begin;
        in_begin = 0;
      }
      if (in.size() < std::max(count, kReceiveBuffer)) in.resize(std::max(count, kReceiveBuffer));
      in_end += read_some(in.data() + in_end, in.size() - in_end, deadline, step);
    }
  }

  // ---- client: frames

  void send_frame(unsigned opcode, std::string_view payload, Clock::time_point deadline) {
    if (broken) broke(Failure::Failed, Step::Write, "the connection failed before");
    out.clear();
    append_frame(opcode, payload);
    flush_out(deadline);
  }

  // Several text frames in one system call.
  void send_texts(std::span<const std::string> payloads, Clock::time_point deadline) {
    if (broken) broke(Failure::Failed, Step::Write, "the connection failed before");
    out.clear();
    for (const auto& payload : payloads) append_frame(kText, payload);
    flush_out(deadline);
  }

  void flush_out(Clock::time_point deadline) {
    write_all(out.data(), out.size(), deadline, Step::Write);
    if (out.capacity() > kKeptSendBuffer) std::string().swap(out);
  }

  void append_frame(unsigned opcode, std::string_view payload) {
    out += static_cast<char>(0x80 | opcode);
    const std::size_t size = payload.size();
    if (size < 126) {
      out += static_cast<char>(0x80 | size);
    } else if (size < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(size >> 8);
      out += static_cast<char>(size & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((static_cast<std::uint64_t>(size) >> shift) & 0xff);
    }
    if (masks_used == masks.size()) {
      // The kernel's generator: OpenSSL's would cost the daemon half a
      // megabyte of resident memory on plain connections.
      if (::getrandom(masks.data(), masks.size(), 0) != static_cast<ssize_t>(masks.size())) {
        broke(Failure::Failed, Step::Write, "no random bytes for the frame mask");
      }
      masks_used = 0;
    }
    const unsigned char* key = masks.data() + masks_used;
    masks_used += 4;
    out.append(reinterpret_cast<const char*>(key), 4);
    const std::size_t start = out.size();
    out.resize(start + size);
    mask_copy(out.data() + start, payload.data(), size, key);
  }

  FrameHeader read_header(Clock::time_point deadline, Step step) {
    fill(2, deadline, step);
    const auto* head = reinterpret_cast<const unsigned char*>(in.data() + in_begin);
    FrameHeader header;
    header.fin = (head[0] & 0x80) != 0;
    header.opcode = head[0] & 0x0f;
    if ((head[0] & 0x70) != 0) broke(Failure::Failed, step, "a frame with reserved bits set");
    if ((head[1] & 0x80) != 0) broke(Failure::Failed, step, "a masked frame from the server");
    std::size_t size = 2;
    header.length = head[1] & 0x7f;
    if (header.length >= 126) {
      size += header.length == 126 ? 2 : 8;
      fill(size, deadline, step);
      head = reinterpret_cast<const unsigned char*>(in.data() + in_begin);
      const std::uint64_t least = size == 4 ? 126 : 65536;
      header.length = 0;
      for (std::size_t i = 2; i < size; ++i) header.length = (header.length << 8) | head[i];
      if (header.length < least || (header.length >> 63) != 0) broke(Failure::Failed, step, "a bad frame length");
    }
    if (header.opcode >= kClose && (!header.fin || header.length > 125)) {
      broke(Failure::Failed, step, "a fragmented or long control frame");
    }
    in_begin += size;
    return header;
  }

  // Appends the frame's payload to `message`.
  void read_payload(std::string& message, std::size_t length, Clock::time_point deadline, Step step) {
    const std::size_t taken = std::min(length, buffered());
    message.reserve(message.size() + length);  // the callers checked the length: one allocation, no regrowth
    message.append(in.data() + in_begin, taken);
    in_begin += taken;
    std::size_t at = message.size();
    message.resize(at + length - taken);
    while (at < message.size()) at += read_some(message.data() + at, message.size() - at, deadline, step);
  }

  // Answers pings, echoes a close (then throws Closed), ignores pongs.
  void control_frame(const FrameHeader& header, Clock::time_point deadline, Step step) {
    std::string payload;
    read_payload(payload, header.length, deadline, step);
    if (header.opcode == kPing) {
      send_frame(kPong, payload, deadline);
    } else if (header.opcode == kClose) {
      try {
        send_frame(kClose, std::string_view(payload).substr(0, 2), deadline);
      } catch (const Error&) {
        // It was a courtesy.
      }
      close_socket();
      broke(Failure::Closed, step, "The WebSocket stream was closed by the peer");
    } else if (header.opcode != kPong) {
      broke(Failure::Failed, step, "a frame with an unknown opcode");
    }
  }

  void read_message(std::string& message, Timeout timeout) {
    if (broken) broke(Failure::Failed, Step::Read, "the connection failed before");
    const auto deadline = deadline_after(timeout);
    message.clear();
    bool started = false;
    bool binary = false;
    for (;;) {
      const auto header = read_header(deadline, Step::Read);
      if (header.opcode >= kClose) {
        control_frame(header, deadline, Step::Read);
        continue;
      }
      if (header.opcode == kText || header.opcode == kBinary) {
        if (started) broke(Failure::Failed, Step::Read, "a new message inside a fragmented one");
        started = true;
        binary = header.opcode == kBinary;
      } else if (header.opcode != kContinuation || !started) {
        broke(Failure::Failed, Step::Read, "a frame with an unknown opcode or out of place");
      }
      if (header.length > message_limit - message.size()) {
        broke(Failure::Failed, Step::Read,
              "a message longer than the limit of " + std::to_string(message_limit) + " bytes");
      }
      read_payload(message, static_cast<std::size_t>(header.length), deadline, Step::Read);
      if (header.fin) break;
    }
    if (binary) fail(Failure::Binary, Step::Read, "a binary message (the protocol takes text only)");
    if (!valid_utf8(message)) broke(Failure::Failed, Step::Read, "a text message that is not UTF-8");
  }

  // The HTTP upgrade; whatever follows the answer stays buffered.
  void upgrade(const ClientOptions& options, const std::string& host, Clock::time_point deadline) {
    if (has_control_char(host) || has_control_char(options.path) || has_control_char(options.user_agent)) {
      broke(Failure::Failed, Step::Upgrade, "a control character in the host, path or user agent");
    }
    websocket::detail::sec_ws_key_type key;
    websocket::detail::make_sec_ws_key(key);
    std::string request = "GET " + options.path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                          std::string(key.data(), key.size()) + "\r\nSec-WebSocket-Version: 13\r\n";
    if (!options.user_agent.empty()) request += "User-Agent: " + options.user_agent + "\r\n";
    request += "\r\n";
    write_all(request.data(), request.size(), deadline, Step::Upgrade);

    std::size_t end = 0;
    for (;;) {
      end = std::string_view(in.data() + in_begin, buffered()).find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (buffered() >= kMaxUpgradeResponse) broke(Failure::Failed, Step::Upgrade, "an upgrade answer too long");
      fill(buffered() + 1, deadline, Step::Upgrade);
    }
    const std::string_view answer(in.data() + in_begin, end + 2);
    in_begin += end + 4;

    websocket::detail::sec_ws_accept_type accept_key;
    websocket::detail::make_sec_ws_accept(accept_key, key);
    const std::string_view accept(accept_key.data(), accept_key.size());

    std::size_t line_end = answer.find("\r\n");
    const auto status = answer.substr(0, line_end);
    if (status.substr(0, 13) != "HTTP/1.1 101 " && status != "HTTP/1.1 101") {
      broke(Failure::Failed, Step::Upgrade, "the server declined the upgrade: " + printable(status));
    }
    bool websocket = false, connection = false, accepted = false;
    for (std::size_t at = line_end + 2; at < answer.size(); at = line_end + 2) {
      line_end = answer.find("\r\n", at);
      const auto line = answer.substr(at, line_end - at);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const auto name = lower(line.substr(0, colon));
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      if (name == "upgrade") websocket = lower(value) == "websocket";
      if (name == "connection") connection = lower(value).find("upgrade") != std::string::npos;
      if (name == "sec-websocket-accept") accepted = value == accept;
    }
    if (!websocket || !connection || !accepted) {
      broke(Failure::Failed, Step::Upgrade, "the server's upgrade answer is not a WebSocket one");
    }
    upgraded = true;
  }

  void close_client(Timeout timeout) {
    if (upgraded && !broken) {
      const auto deadline = deadline_after(timeout);
      try {
        send_frame(kClose, std::string_view("\x03\xe8", 2), deadline);  // 1000: normal
        std::string ignored;
        for (;;) {
          const auto header = read_header(deadline, Step::Read);
          ignored.clear();
          if (header.length > message_limit) break;
          read_payload(ignored, static_cast<std::size_t>(header.length), deadline, Step::Read);
          if (header.opcode == kClose) break;
        }
      } catch (const Error&) {
        // Closing is a courtesy.
      }
    }
    broken = true;
    close_socket();
  }
};

MessageStream::~MessageStream() = default;

void MessageStream::read_text_into(std::string& message, Timeout timeout) { message = read_text(timeout); }

void MessageStream::write_texts(std::span<const std::string> texts, Timeout timeout) {
  const auto deadline = deadline_after(timeout);
  for (const auto& text : texts) {
    write_text(text, std::chrono::duration_cast<Timeout>(std::max(deadline - Clock::now(), Clock::duration::zero())));
  }
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() = default;

std::unique_ptr<Connection> Connection::client() {
  auto impl = std::make_unique<Impl>();
  impl->client = true;
  return std::make_unique<Connection>(std::move(impl));
}

std::unique_ptr<Connection> Connection::connect(const ClientOptions& options) {
  auto connection = client();
  connection->open(options);
  return connection;
}

void Connection::open(const ClientOptions& options) {
  auto& impl = *impl_;
  const auto deadline = deadline_after(options.timeout);

  tcp::resolver resolver(impl.ioc);
  tcp::resolver::results_type endpoints;
  Outcome resolved;
  resolver.async_resolve(options.host, std::to_string(options.port),
                         [&](ErrorCode ec, tcp::resolver::results_type results) {
                           resolved.ec = ec;
                           endpoints = std::move(results);
                           resolved.done = true;
                         });
  impl.ioc.run_for(std::max(left(deadline), Timeout::zero()));
  if (!resolved.done) {
    resolver.cancel();
    impl.ioc.restart();
    impl.ioc.run();
    fail(Failure::Timeout, Step::Resolve, "timed out");
  }
  if (resolved.ec) fail(Failure::Failed, Step::Resolve, resolved.ec.message());

  ErrorCode last = net::error::host_not_found;
  for (const auto& entry : endpoints) {
    {
      // Opened under the lock that abort() takes: an abort either comes first
      // and is seen here, or finds the socket to shut down.
      auto& stream = impl.ws.next_layer();
      std::lock_guard lock(stream.closing);
      if (impl.aborted) fail(Failure::Closed, Step::Connect, "aborted");
      ErrorCode ec;
      stream.socket.open(entry.endpoint().protocol(), ec);
      if (ec) fail(Step::Connect, ec);
    }
    Outcome connected;
    impl.socket().async_connect(entry.endpoint(), Complete{&connected});
    if (!impl.run(connected, left(deadline))) fail(Failure::Timeout, Step::Connect, "timed out");
    last = connected.ec;
    if (!last) break;
    impl.close_socket();
  }
  if (last) fail(Step::Connect, last);
  ErrorCode ignored;
  impl.socket().set_option(tcp::no_delay(true), ignored);

  if (options.tls) {
    impl.client_context = std::make_unique<ssl::context>(ssl::context::tls_client);
    impl.client_context->set_verify_mode(ssl::verify_none);  // the caller pins the fingerprint
    SSL_CTX_set_min_proto_version(impl.client_context->native_handle(), TLS1_2_VERSION);
    impl.start_tls(*impl.client_context);
    auto& tls = *impl.tls();
    if (!is_ip_literal(options.host)) SSL_set_tlsext_host_name(tls.native_handle(), options.host.c_str());
    Outcome shaken;
    tls.async_handshake(ssl::stream_base::client, Complete{&shaken});
    impl.complete(shaken, left(deadline), Step::TlsHandshake);
    impl.fingerprint = sha256_hex(tls.native_handle());
    if (options.check_certificate) options.check_certificate(impl.fingerprint);
  } else {
    // Plain TCP is read and written with blocking calls under socket time-outs.
    const int fd = impl.socket().native_handle();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) impl.broke_errno(Step::Connect, errno);
  }

  const bool v6 = options.host.find(':') != std::string::npos;
  const auto host = (v6 ? "[" + options.host + "]" : options.host) + ":" + std::to_string(options.port);
  impl.upgrade(options, host, deadline);
}

bool Connection::accept_upgrade(const std::shared_ptr<const TlsCredentials>& tls, Timeout timeout) {
  auto& impl = *impl_;
  const auto deadline = deadline_after(timeout);
  if (tls) {
    impl.credentials = tls;
    impl.start_tls(tls->impl().context);
    Outcome shaken;
    impl.ws.next_layer().tls->async_handshake(ssl::stream_base::server, Complete{&shaken});
    impl.complete(shaken, left(deadline), Step::TlsHandshake);
  }
  http::request<http::string_body> request;
  Outcome read;
  http::async_read(impl.ws.next_layer(), impl.buffer, request, Complete{&read});
  impl.complete(read, left(deadline), Step::Upgrade);
  const bool upgrade = websocket::is_upgrade(request);
  const bool served = upgrade && request.target() == "/";
  Outcome answered;
  if (served) {
    impl.ws.async_accept(request, Complete{&answered});
  } else {
    static const std::string body = "WebSocket connections are served on / only\n";
    static const std::string refusal[] = {
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body,
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body};
    net::async_write(impl.ws.next_layer(), net::buffer(refusal[upgrade ? 1 : 0]), Complete{&answered});
  }
  impl.complete(answered, left(deadline), Step::Upgrade);
  impl.ws.text(true);
  impl.buffer.clear();
  return served;
}

void Connection::refuse(std::string_view reason, Timeout timeout) {
  auto& impl = *impl_;
  if (!impl.ws.next_layer().tls) {
    const std::string body = std::string(reason) + "\n";
    const std::string answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    Outcome written;
    net::async_write(impl.ws.next_layer().socket, net::buffer(answer), Complete{&written});
    impl.run(written, timeout);
  }
  impl.close_socket();
}

void Connection::set_message_limit(std::size_t bytes) {
  impl_->message_limit = bytes;
  impl_->ws.read_message_max(bytes);
}

std::string Connection::read_text(Timeout timeout) {
  auto& impl = *impl_;
  if (impl.client) {
    std::string message;
    impl.read_message(message, timeout);
    return message;
  }
  impl.buffer.clear();
  Outcome read;
  impl.ws.async_read(impl.buffer, Complete{&read});
  impl.complete(read, timeout, Step::Read);
  if (!impl.ws.got_text()) {
    impl.buffer.clear();
    fail(Failure::Binary, Step::Read, "a binary message (the protocol takes text only)");
  }
  return beast::buffers_to_string(impl.buffer.data());
}

void Connection::read_text_into(std::string& message, Timeout timeout) {
  if (impl_->client) return impl_->read_message(message, timeout);
  message = read_text(timeout);
}

void Connection::write_text(std::string_view text, Timeout timeout) {
  if (impl_->client) return impl_->send_frame(kText, text, deadline_after(timeout));
  impl_->ws.text(true);
  Outcome written;
  impl_->ws.async_write(net::buffer(text.data(), text.size()), Complete{&written});
  impl_->complete(written, timeout, Step::Write);
}

void Connection::write_texts(std::span<const std::string> texts, Timeout timeout) {
  if (impl_->client) return impl_->send_texts(texts, deadline_after(timeout));
  MessageStream::write_texts(texts, timeout);
}

void Connection::write_binary(std::string_view bytes, Timeout timeout) {
  if (impl_->client) return impl_->send_frame(kBinary, bytes, deadline_after(timeout));
  impl_->ws.binary(true);
  Outcome written;
  impl_->ws.async_write(net::buffer(bytes.data(), bytes.size()), Complete{&written});
  impl_->complete(written, timeout, Step::Write);
}

void Connection::close(Timeout timeout) {
  auto& impl = *impl_;
  if (impl.client) return impl.close_client(timeout);
  if (impl.ws.is_open()) {
    Outcome closed;
    impl.ws.async_close(websocket::close_code::normal, Complete{&closed});
    impl.run(closed, timeout);
  }
  impl.close_socket();
}

void Connection::abort() {
  std::lock_guard lock(impl_->ws.next_layer().closing);
  impl_->aborted = true;
  auto& socket = impl_->socket();
  if (socket.is_open()) ::shutdown(socket.native_handle(), SHUT_RDWR);
}

const std::string& Connection::peer_fingerprint() const { return impl_->fingerprint; }

// ---------------------------------------------------------------- listener

struct Listener::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::mutex mutex;
  bool aborted = false;
};

Listener::Listener(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  ErrorCode ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    throw Error(Failure::Failed, Step::Listen, ec.message(),
                "Cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  }
  port_ = acceptor.local_endpoint().port();
}

Listener::~Listener() = default;

std::unique_ptr<Connection> Listener::accept() {
  for (;;) {
    auto connection = std::make_unique<Connection::Impl>();
    ErrorCode ec;
    impl_->acceptor.accept(connection->socket(), ec);
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->aborted) return nullptr;
    }
    if (!ec) {
      // One small reply per request: do not let Nagle hold it back.
      connection->socket().set_option(tcp::no_delay(true), ec);
      return std::make_unique<Connection>(std::move(connection));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let some close
  }
}

void Listener::abort() {
  std::lock_guard lock(impl_->mutex);
  impl_->aborted = true;
  // Wakes a blocking accept() (it fails with EINVAL) and refuses new peers.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace solvane::ws
