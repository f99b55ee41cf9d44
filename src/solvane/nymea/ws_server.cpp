// The server's connection on Beast's WebSocket stream, the listener and the
// server's TLS credentials: the house simulator and test servers.
#include <sys/socket.h>

#include <array>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "solvane/nymea/ws_asio.hpp"
#include "solvane/nymea/ws_transport.hpp"

namespace solvane::ws {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace {

// The completion of one byte-stream operation, type-erased and move-only.
class Erased {
 public:
  // Boxes the handler on the heap, so the stream operations below are compiled for this one type
  // instead of once per Beast handler.
  template <typename Handler>
  explicit Erased(Handler handler) : model_(std::make_unique<Model<Handler>>(std::move(handler))) {}
  void operator()(ErrorCode ec, std::size_t bytes = 0) {
    // Taking the model out first leaves this object empty, so a handler may start the next
    // operation or destroy this object while it runs. It also means one call per object: a second
    // would go through a null pointer.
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
      // Teardown handlers take just the error code, read and write handlers also the byte count;
      // the choice is made at compile time and an unwanted count is dropped.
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
  // Slots from `count` on hold empty buffers, which begin() and end() keep out of sight.
  std::array<Buffer, 16> items{};
  std::size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

// Copies pointers and sizes, not bytes, so the caller's memory must stay valid until the operation
// completes. With 20 non-empty buffers the first 16 are taken, and the byte count tells the caller
// what is still to be transferred.
template <typename Buffer, typename Buffers>
BufferList<Buffer> list_of(const Buffers& buffers) {
  BufferList<Buffer> list;
  const auto end = net::buffer_sequence_end(buffers);
  for (auto it = net::buffer_sequence_begin(buffers); it != end && list.count < list.items.size(); ++it) {
    const Buffer buffer(*it);
    // Empty buffers are skipped so that they use up none of the 16 slots.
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
  // Null means plain TCP; accept_upgrade() sets it before the first read. It refers to `socket`,
  // so it is declared after it and destroyed before it.
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  // ServerConnection::abort() may come from another thread: the socket is closed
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

// The handler is posted, not called here, because an asynchronous operation must not complete
// inside the function that starts it. The lambda is mutable since calling `done` empties it.
template <typename Handler>
void async_teardown(beast::role_type, ByteStream& stream, Handler&& handler) {
  beast_close_socket(stream);
  net::post(stream.get_executor(), [done = Erased(std::forward<Handler>(handler))]() mutable { done(ErrorCode{}); });
}

// No permessage-deflate: never negotiated, and its code is costly to compile.
using WebSocket = websocket::stream<ByteStream, false>;

// An HTTP answer with a text body, after which the connection closes.
std::string http_answer(std::string_view status, const std::string& body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

// ---------------------------------------------------------------- TLS credentials

struct TlsCredentials::Impl {
  mutable ssl::context context{ssl::context::tls_server};  // streams need it non-const
};

// Each step runs only while `ec` is clear, so the error reported is that of the first step that
// failed. The options rule out everything below TLS 1.2.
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

struct ServerConnection::Impl {
  // Each connection has an io_context of its own, declared first because the stream is built on it
  // and must be destroyed before it.
  net::io_context ioc{1};
  std::shared_ptr<const TlsCredentials> credentials;  // before the stream, which must not outlive it
  WebSocket ws{ioc};
  beast::flat_buffer buffer;

  Impl() { ws.read_message_max(kDefaultMessageLimit); }

  tcp::socket& socket() { return ws.next_layer().socket; }

  void close_socket() { ws.next_layer().close(); }

  // Returns false on a time-out; any other failure is left in `out.ec`. complete() turns both into
  // errors, while refuse() and close() ignore them because they close the socket anyway.
  bool run(const Outcome& out, Timeout timeout) {
    return run_operation(ioc, out, timeout, [this] { close_socket(); });
  }

  // The time-out is tested first, so it is reported as such whatever error the interrupted
  // operation left in `out.ec`.
  void complete(Outcome& out, Timeout timeout, Step step) {
    if (!run(out, timeout)) fail(Failure::Timeout, step, "timed out");
    if (out.ec) fail(step, out.ec);
  }

  // Sends one message in the mode, text or binary, that the caller has just set. The buffer only
  // points at `bytes`, which is enough because the call waits for the operation to end.
  void write(std::string_view bytes, Timeout timeout) {
    Outcome written;
    ws.async_write(net::buffer(bytes.data(), bytes.size()), Complete{&written});
    complete(written, timeout, Step::Write);
  }
};

ServerConnection::ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerConnection::~ServerConnection() = default;

// Runs the optional TLS handshake, reads the HTTP request and answers it, all against one
// deadline: of 5 seconds, a handshake that takes 2 leaves 3 for the rest. Returns false when the
// peer got a refusal instead of a WebSocket; the socket is then still open and the caller has to
// close it.
bool ServerConnection::accept_upgrade(const std::shared_ptr<const TlsCredentials>& tls, Timeout timeout) {
  auto& impl = *impl_;
  const auto deadline = deadline_after(timeout);
  if (tls) {
    // The shared pointer keeps the TLS context alive for as long as the stream made from it two
    // lines below.
    impl.credentials = tls;
    auto& stream = impl.ws.next_layer();
    stream.tls = std::make_unique<ssl::stream<tcp::socket&>>(stream.socket, tls->impl().context);
    Outcome shaken;
    stream.tls->async_handshake(ssl::stream_base::server, Complete{&shaken});
    impl.complete(shaken, time_left(deadline), Step::TlsHandshake);
  }
  http::request<http::string_body> request;
  Outcome read;
  // The request is read from the byte stream rather than by the WebSocket layer, so that the code
  // below can choose its own HTTP answer.
  http::async_read(impl.ws.next_layer(), impl.buffer, request, Complete{&read});
  impl.complete(read, time_left(deadline), Step::Upgrade);
  const bool upgrade = websocket::is_upgrade(request);
  // The target is compared whole, query included: an upgrade for "/" is served, one for "/x" or
  // "/?a=1" gets 404, and a request that is no upgrade gets 400 whatever its target.
  const bool served = upgrade && request.target() == "/";
  Outcome answered;
  if (served) {
    impl.ws.async_accept(request, Complete{&answered});
  } else {
    static const std::string body = "WebSocket connections are served on / only\n";
    // Static, so the text outlives the write that points at it and is built only once.
    static const std::string refusal[] = {http_answer("400 Bad Request", body), http_answer("404 Not Found", body)};
    net::async_write(impl.ws.next_layer(), net::buffer(refusal[upgrade ? 1 : 0]), Complete{&answered});
  }
  impl.complete(answered, time_left(deadline), Step::Upgrade);
  impl.ws.text(true);
  impl.buffer.clear();
  return served;
}

// Answers 503 in plain HTTP, then closes. Once a TLS stream is set up nothing is written, since
// plain text on the raw socket would not be a valid TLS record.
void ServerConnection::refuse(std::string_view reason, Timeout timeout) {
  auto& impl = *impl_;
  if (!impl.ws.next_layer().tls) {
    const std::string answer = http_answer("503 Service Unavailable", std::string(reason) + "\n");
    Outcome written;
    net::async_write(impl.socket(), net::buffer(answer), Complete{&written});
    impl.run(written, timeout);
  }
  impl.close_socket();
}

void ServerConnection::set_message_limit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

// Waits for one whole message and returns a copy of it. The buffer is cleared first because Beast
// appends to it; otherwise the previous message would lead the new one.
std::string ServerConnection::read_text(Timeout timeout) {
  auto& impl = *impl_;
  impl.buffer.clear();
  Outcome read;
  impl.ws.async_read(impl.buffer, Complete{&read});
  impl.complete(read, timeout, Step::Read);
  // The binary message has been read in full and is dropped here; the connection itself is not
  // closed by this.
  if (!impl.ws.got_text()) {
    impl.buffer.clear();
    fail(Failure::Binary, Step::Read, "a binary message (the protocol takes text only)");
  }
  return beast::buffers_to_string(impl.buffer.data());
}

void ServerConnection::write_text(std::string_view text, Timeout timeout) {
  // The mode sticks to the stream, so each write sets its own; otherwise text sent after
  // write_binary() would go out as binary.
  impl_->ws.text(true);
  impl_->write(text, timeout);
}

void ServerConnection::write_binary(std::string_view bytes, Timeout timeout) {
  impl_->ws.binary(true);
  impl_->write(bytes, timeout);
}

// The closing handshake is tried only on an open WebSocket, so this also serves a connection that
// was not upgraded or is already closed. The socket is closed even if the peer does not answer in
// time.
void ServerConnection::close(Timeout timeout) {
  auto& impl = *impl_;
  if (impl.ws.is_open()) {
    Outcome closed;
    impl.ws.async_close(websocket::close_code::normal, Complete{&closed});
    impl.run(closed, timeout);
  }
  impl.close_socket();
}

// Shuts the socket down but leaves the descriptor open: a pending read or write on the
// connection's thread then ends, and that thread does the closing.
void ServerConnection::abort() {
  auto& stream = impl_->ws.next_layer();
  std::lock_guard lock(stream.closing);
  if (stream.socket.is_open()) ::shutdown(stream.socket.native_handle(), SHUT_RDWR);
}

// ---------------------------------------------------------------- listener

struct Listener::Impl {
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  // Guards `aborted`, which accept() reads and abort() sets from another thread.
  std::mutex mutex;
  bool aborted = false;
};

// Listens on the loopback address only. Address reuse lets a restarted server bind while old
// connections on the port still linger in TIME_WAIT.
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
  // Read back from the socket because port 0 asks the system to pick a free one.
  port_ = acceptor.local_endpoint().port();
}

Listener::~Listener() = default;

// Blocks until a peer connects and returns null once aborted. Failed accepts are retried after a
// short pause, so the loop does not spin while the cause lasts.
std::unique_ptr<ServerConnection> Listener::accept() {
  for (;;) {
    auto connection = std::make_unique<ServerConnection::Impl>();
    ErrorCode ec;
    impl_->acceptor.accept(connection->socket(), ec);
    {
      // Checked before `ec`, because abort() itself makes the accept fail; a peer accepted at the
      // same moment is dropped too. The lock is not held during the blocking accept, or abort()
      // could not get in.
      std::lock_guard lock(impl_->mutex);
      if (impl_->aborted) return nullptr;
    }
    if (!ec) {
      // One small reply per request: do not let Nagle hold it back.
      connection->socket().set_option(tcp::no_delay(true), ec);
      return std::make_unique<ServerConnection>(std::move(connection));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // out of descriptors: let some close
  }
}

void Listener::abort() {
  std::lock_guard lock(impl_->mutex);
  // Without the flag the woken accept() would take the failure for a passing one and retry for
  // ever.
  impl_->aborted = true;
  // Wakes a blocking accept() (it fails with EINVAL) and refuses new peers.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

}  // namespace solvane::ws
