#include "solvane/nymea/ws_nymea_client.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/nymea/secret_mask.hpp"
#include "solvane/nymea/wire_json.hpp"
#include "solvane/nymea/ws_transport.hpp"

namespace solvane {

namespace {

// Thing classes whose last state types are kept; past it the kept ones are dropped.
constexpr std::size_t kMaxKnownClasses = 256;

// A reply the caller took, kept as its text after the id ({"id":N, as nymea
// starts every reply). A later reply with that same text but for its own id
// says the same, and was checked the same: it need not be parsed again.
struct ReplySeen {
  std::string rest;     // of the reply taken
  std::string offered;  // of the reply being read, taken once the caller is done with it

  static std::optional<std::string_view> after_id(std::string_view text, long long id) {
    char prefix[32] = "{\"id\":";
    auto* end = std::to_chars(prefix + 6, prefix + sizeof(prefix) - 1, id).ptr;
    *end++ = ',';
    const std::string_view head(prefix, static_cast<std::size_t>(end - prefix));
    if (!text.starts_with(head)) return std::nullopt;
    return text.substr(head.size());
  }
  bool same(std::string_view text, long long id) const {
    const auto after = after_id(text, id);
    return after && !rest.empty() && *after == rest;
  }
  void offer(std::string_view text, long long id) {
    const auto after = after_id(text, id);
    offered = after ? std::string(*after) : std::string();
  }
  void take() { rest = std::move(offered); }
};

// What a read that names its ReplySeen may get instead of a reply: word that
// the reply says what the one it took last said.
struct Unchanged {};

using Json = NymeaClient::Json;
using SteadyTime = std::chrono::steady_clock::time_point;

logging::Logger& logger() { return logging::get_logger("solvane.nymea_client"); }
// Created at load time, so that --list-log-filters names it.
[[maybe_unused]] logging::Logger& module_log = logger();

// Readers that never throw on a value of the wrong type (nlohmann's value() does).
bool flag(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}
std::string text_or(const Json& object, const char* key, const std::string& fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A member's text; empty when it is none.
std::string_view text_of(const RawRecord& record, const char* key) {
  const auto member = record.member(key);
  return member.kind == RawMember::Kind::Text ? member.text : std::string_view();
}

constexpr const char* kNoThingError = "ThingErrorNoError";

// `text` as a JSON string, as nlohmann's dump() writes it. Plain printable
// ASCII, which every method name and nearly every id is, is copied as it
// stands; anything else goes through nlohmann (escapes, UTF-8 check).
void append_json_string(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (!plain) {
    out += Json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

// The request's text, as dumping the object {"id", "method", "token",
// "params"} gives it, without building that object (and copying the params).
std::string request_text(long long id, const std::string& method, const std::string& token,
                         std::string_view params_text) {
  std::string text;
  text.reserve(48 + method.size() + token.size() + params_text.size());
  text += "{\"id\":";
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof(digits), id).ptr;
  text.append(digits, end);
  text += ",\"method\":";
  append_json_string(text, method);
  text += ",\"token\":";
  append_json_string(text, token);
  text += ",\"params\":";
  text += params_text;
  text += "}\n";
  return text;
}

// {"<key>":"<value>"}
std::string one_text_param(const char* key, const std::string& value) {
  std::string text;
  text.reserve(8 + std::strlen(key) + value.size());
  text += "{\"";
  text += key;
  text += "\":";
  append_json_string(text, value);
  text += '}';
  return text;
}

// ---------------------------------------------------------------- host text

struct Endpoint {
  bool tls = true;
  std::string host;  // without brackets
  std::uint16_t port = 4444;

  std::string host_port() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  }
  std::string url() const { return (tls ? "wss://" : "ws://") + host_port(); }
};

std::uint16_t parse_port(const std::string& text, const std::string& whole) {
  if (text.empty() || text.size() > 5 || !std::all_of(text.begin(), text.end(), ::isdigit)) {
    throw ValueError("Invalid port in nymea host \"" + whole + "\"");
  }
  const int port = std::stoi(text);
  if (port < 1 || port > 65535) throw ValueError("Invalid port in nymea host \"" + whole + "\"");
  return static_cast<std::uint16_t>(port);
}

Endpoint parse_host(const std::string& text, std::uint16_t default_port) {
  Endpoint endpoint;
  endpoint.port = default_port;
  std::string rest = text;
  auto lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (lower.rfind("wss://", 0) == 0) {
    rest = text.substr(6);
  } else if (lower.rfind("ws://", 0) == 0) {
    endpoint.tls = false;
    rest = text.substr(5);
  } else if (lower.find("://") != std::string::npos) {
    throw ValueError("Unsupported scheme in nymea host \"" + text + "\" (use ws:// or wss://)");
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) throw ValueError("Invalid nymea host \"" + text + "\"");
    endpoint.host = rest.substr(1, close - 1);
    const auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw ValueError("Invalid nymea host \"" + text + "\"");
      endpoint.port = parse_port(after.substr(1), text);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    const auto colon = rest.find(':');
    endpoint.host = rest.substr(0, colon);
    endpoint.port = parse_port(rest.substr(colon + 1), text);
  } else {
    endpoint.host = rest;  // a name, or a bare IPv6 literal without a port
  }
  if (endpoint.host.empty() || endpoint.host.find_first_of("/?#@ ") != std::string::npos) {
    throw ValueError("Invalid nymea host \"" + text + "\"");
  }
  std::transform(endpoint.host.begin(), endpoint.host.end(), endpoint.host.begin(), ::tolower);
  return endpoint;
}

// ---------------------------------------------------------------- pin file

[[noreturn]] void pin_file_error(const std::string& path, const std::string& what) {
  throw NymeaError("Certificate pin file " + path + ": " + what);
}

// Our texts name the pin file; a failure on its directory names the directory too.
template <typename F>
auto with_pin_file_errors(const std::string& path, F&& f) {
  try {
    return f();
  } catch (const SafeFileError& e) {
    pin_file_error(path, e.path() == path ? e.reason() : e.what());
  }
}

// host:port -> fingerprint, in file order. Whoever could remove the file could
// make the next connection a first use: its directory must be ours alone.
std::vector<std::pair<std::string, std::string>> read_pins(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> pins;
  const auto content = with_pin_file_errors(path, [&] { return read_private_file(path); });
  if (!content) return pins;
  std::istringstream lines(*content);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string key, fingerprint, extra;
    fields >> key >> fingerprint;
    const bool hex = fingerprint.size() == 64 && std::all_of(fingerprint.begin(), fingerprint.end(), ::isxdigit);
    if (key.empty() || !hex || (fields >> extra)) {
      pin_file_error(path, "line " + std::to_string(number) + " is not \"host:port sha256-fingerprint\"");
    }
    std::transform(fingerprint.begin(), fingerprint.end(), fingerprint.begin(), ::tolower);
    pins.emplace_back(key, fingerprint);
  }
  return pins;
}

void write_pins(const std::string& path, const std::string& content) {
  with_pin_file_errors(path, [&] { write_private_file(path, content); });
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  return fmt::format("{:g} s", static_cast<double>(timeout.count()) / 1000.0);
}

}  // namespace

// ---------------------------------------------------------------- CertificatePins

CertificatePins::CertificatePins(std::string path) : path_(std::move(path)) {}

std::optional<std::string> CertificatePins::lookup(const std::string& host_port) const {
  for (const auto& [key, fingerprint] : read_pins(path_)) {
    if (key == host_port) return fingerprint;
  }
  return std::nullopt;
}

void CertificatePins::pin(const std::string& host_port, const std::string& fingerprint) {
  auto pins = read_pins(path_);
  bool replaced = false;
  for (auto& [key, value] : pins) {
    if (key == host_port) {
      value = fingerprint;
      replaced = true;
    }
  }
  if (!replaced) pins.emplace_back(host_port, fingerprint);
  std::string content = "# nymea TLS certificates pinned by solvaned: host:port sha256\n";
  for (const auto& [key, value] : pins) content += key + " " + value + "\n";
  write_pins(path_, content);
}

// ---------------------------------------------------------------- the connection

struct WsNymeaClient::Impl {
  Impl(Endpoint endpoint_, Options options_)
      : endpoint(std::move(endpoint_)),
        url(endpoint.url()),
        options(std::move(options_)),
        pins(options.pin_file.empty() ? WsNymeaClient::default_pin_file() : options.pin_file) {
    if (options.password) secrets.add(*options.password);
  }

  Endpoint endpoint;
  const std::string url;  // the endpoint's, as every message names it
  Options options;
  CertificatePins pins;
  std::unique_ptr<ws::MessageStream> connection;
  // The connection broke: every call fails as lost, without a try, until a
  // handshake connects again.
  bool lost = false;
  std::string token;
  long long last_id = 0;
  // Reads sent ahead (send_ahead), in the order the calls will ask for them,
  // and the replies to them that came before they were asked for.
  struct Ahead {
    long long id;
    std::string method;
    std::string params;
  };
  std::deque<Ahead> ahead;
  struct Early {
    std::string text;  // for a ReplySeen
    wire::Reply reply;
  };
  std::unordered_map<long long, Early> early;
  // Messages are read into it, kept with its memory: no allocation per message.
  std::string inbox;
  // The last state types read of each thing class, kept while their reply's
  // text stays the same (the index is all that text gives).
  struct KnownStateTypes {
    ReplySeen seen;
    StateTypeIndex index;
  };
  std::unordered_map<std::string, KnownStateTypes> known_state_types;
  // The password and every token this client was given; never cleared, so
  // that a text built after a drop is masked as well.
  SecretMask secrets;

  ~Impl() {
    if (connection && options.aborter) options.aborter->detach(dynamic_cast<ws::Connection*>(connection.get()));
  }

  bool connected() const { return connection != nullptr; }

  // A NymeaError whose text never carries the password or a token.
  NymeaError error(const std::string& text) const { return NymeaError(secrets.apply(text)); }
  // The same for a connection that broke.
  NymeaConnectionLost lost_error(const std::string& text) const { return NymeaConnectionLost(secrets.apply(text)); }

  // A text of the peer's, as our messages quote it: bounded, secrets blanked.
  std::string quote(std::string_view text) const { return secrets.apply(text, wire::kMaxQuoted); }
  std::string quote(const std::string& text) const { return quote(std::string_view(text)); }
  std::string quote(const Json& value) const {
    if (value.is_string()) return quote(value.get_ref<const std::string&>());
    return quote(wire::dump_message(value));
  }

  void drop() {
    if (connection && options.aborter) options.aborter->detach(dynamic_cast<ws::Connection*>(connection.get()));
    connection.reset();
    token.clear();
    forget_ahead();
  }

  // The connection broke (or the peer closed it): dropped for good.
  void lose() {
    drop();
    lost = true;
  }

  // Their replies, still to come, are passed over as anyone else's.
  void forget_ahead() {
    ahead.clear();
    early.clear();
  }

  bool sent_ahead(long long id) const {
    return std::any_of(ahead.begin(), ahead.end(), [id](const Ahead& read) { return read.id == id; });
  }

  // Reads as {method, params text}.
  void send_ahead(std::vector<std::pair<std::string, std::string>> reads) {
    forget_ahead();
    if (!connected() || reads.empty()) return;
    std::vector<std::string> texts;
    texts.reserve(reads.size());
    for (auto& [method, params] : reads) {
      const auto id = ++last_id;
      texts.push_back(request_text(id, method, token, params));
      ahead.push_back({id, std::move(method), std::move(params)});
    }
    const std::string first = ahead.front().method;
    try {
      connection->write_texts(texts, options.timeout);
    } catch (const ws::Error& e) {
      sending_failed(e, first);
    }
  }

  // Ended by this side's aborter, not by nymea: its reason leads the text.
  void throw_if_aborted(const std::string& method) const {
    if (!options.aborter || !options.aborter->aborted()) return;
    throw lost_error(options.aborter->why() + " (nymea at " + url + " had not answered " + method + ")");
  }

  [[noreturn]] void sending_failed(const ws::Error& e, const std::string& method) {
    lose();
    throw_if_aborted(method);
    if (e.failure() == ws::Failure::Timeout) {
      throw lost_error("nymea at " + url + " did not take " + method + " within " + seconds_text(options.timeout));
    }
    throw lost_error("Lost the connection to nymea at " + url + " while sending " + method + ": " + e.detail());
  }

  void connect() {
    close();
    lost = false;
    ws::ClientOptions connect_options;
    connect_options.host = endpoint.host;
    connect_options.port = endpoint.port;
    connect_options.tls = endpoint.tls;
    connect_options.user_agent = "solvaned";
    connect_options.timeout = options.timeout;
    connect_options.check_certificate = [&](const std::string& fingerprint) {
      if (fingerprint.empty()) throw NymeaError("nymea at " + url + " presented no TLS certificate");
      check_pin(fingerprint);
    };
    const auto aborted = [&] { return error("Connecting to nymea at " + url + " was aborted"); };
    if (options.aborter && options.aborter->aborted()) throw aborted();
    try {
      if (options.open_stream) {
        connection = options.open_stream(connect_options);
      } else {
        // Attached before it connects: a stop cuts the TLS and WebSocket
        // handshakes short too.
        auto opened = ws::Connection::client();
        if (options.aborter && !options.aborter->attach(opened.get())) throw aborted();
        try {
          opened->open(connect_options);
        } catch (...) {
          if (options.aborter) options.aborter->detach(opened.get());
          throw;
        }
        connection = std::move(opened);
      }
    } catch (const ws::Error& e) {
      if (options.aborter && options.aborter->aborted()) throw aborted();
      const bool timeout = e.failure() == ws::Failure::Timeout;
      switch (e.step()) {
        case ws::Step::Resolve:
          if (timeout) throw error("Resolving nymea host " + endpoint.host + " timed out");
          throw error("Cannot resolve nymea host " + endpoint.host + ": " + e.detail());
        case ws::Step::Connect:
          if (timeout) throw error("Connecting to nymea at " + url + " timed out");
          if (e.failure() == ws::Failure::Refused) throw NymeaConnectionRefused("Connection to nymea at " + url + " refused");
          throw error("Cannot connect to nymea at " + url + ": " + e.detail());
        case ws::Step::TlsHandshake:
          if (timeout) throw error("TLS handshake with nymea at " + url + " timed out");
          throw error("TLS handshake with nymea at " + url + " failed: " + e.detail());
        default:
          if (timeout) throw error("WebSocket handshake with nymea at " + url + " timed out");
          throw error("WebSocket handshake with nymea at " + url + " failed: " + e.detail());
      }
    }
  }

  // Trust on first use, refuse any later change.
  void check_pin(const std::string& fingerprint) {
    const auto key = endpoint.host_port();
    const auto pinned = pins.lookup(key);
    if (!pinned) {
      pins.pin(key, fingerprint);
      logger().info("Pinned the TLS certificate of nymea at {} (SHA-256 {}) in {}", key, fingerprint, pins.path());
      return;
    }
    if (*pinned != fingerprint) {
      throw NymeaError("Refusing the connection to nymea at " + key + ": its TLS certificate (SHA-256 " +
                       fingerprint + ") differs from the one pinned in " + pins.path() + " (" + *pinned +
                       "). If the server's certificate was renewed on purpose, remove its line from that file.");
    }
  }

  void close() {
    if (!connected()) return;
    connection->close(std::min(options.timeout, std::chrono::milliseconds(1000)));
    drop();
  }

  std::chrono::milliseconds left(SteadyTime deadline) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  }

  // One round trip: sends the request, or takes the same read sent ahead,
  // and returns our reply, of status "success" with a "params" object. The
  // params' JSON text is made by `params_text`, after the request took its
  // id. With `seen`, a reply whose text is the one `seen` took, but for our
  // id, is not parsed again: the answer is Unchanged.
  template <typename ParamsText>
  std::variant<wire::Reply, Unchanged> exchange(const std::string& method, ParamsText&& params_text,
                                                ReplySeen* seen = nullptr) {
    if (!connected()) {
      // Known dead: nothing is tried, and the caller learns it at once.
      if (lost) throw lost_error("The connection to nymea at " + url + " is lost: " + method + " is not sent");
      throw error("Not connected to nymea at " + url + " (handshake first) for " + method);
    }
    long long id = 0;
    if (!ahead.empty()) {
      if (ahead.front().method == method && ahead.front().params == params_text()) {
        id = ahead.front().id;
        ahead.pop_front();
      } else {
        forget_ahead();
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    if (id == 0) {
      id = ++last_id;
      const auto text = request_text(id, method, token, params_text());
      try {
        connection->write_text(text, left(deadline));
      } catch (const ws::Error& e) {
        sending_failed(e, method);
      }
    } else if (auto came = early.find(id); came != early.end()) {
      Early reply = std::move(came->second);
      early.erase(came);
      if (seen && seen->same(reply.text, id)) return Unchanged{};
      if (seen) seen->offer(reply.text, id);
      return checked(std::move(reply.reply), method);
    }

    for (;;) {
      try {
        connection->read_text_into(inbox, left(deadline));
      } catch (const ws::Error& e) {
        lose();
        throw_if_aborted(method);
        if (e.failure() == ws::Failure::Binary) {
          throw lost_error("nymea at " + url + " answered " + method +
                           " with a binary message; the protocol takes text only");
        }
        if (e.failure() == ws::Failure::Timeout) {
          throw lost_error("nymea at " + url + " did not answer " + method + " within " + seconds_text(options.timeout));
        }
        if (e.failure() == ws::Failure::Closed) {
          throw lost_error("nymea at " + url + " closed the connection before answering " + method);
        }
        throw lost_error("Lost the connection to nymea at " + url + " waiting for " + method + ": " + e.detail());
      }
      if (seen && seen->same(inbox, id)) return Unchanged{};
      std::string why;
      auto reply = wire::Reply::parse(inbox, &why);
      if (!reply || !reply->message().is_object()) {
        if (!reply && !ws::valid_utf8(inbox)) not_utf8(method);
        lose();  // no telling which request it answered
        throw lost_error("Malformed reply from nymea at " + url + " to " + method + ": " +
                    (reply ? std::string("not a JSON object") : quote(why)));
      }
      const auto& message = reply->message();
      if (message.member("notification").kind != RawMember::Kind::Missing) continue;
      const Json reply_id = message.json("id");
      if (!reply_id.is_number()) continue;
      if (reply_id == -1 && text_of(message, "status") == "error") {
        throw error("nymea at " + url + " could not read the request " + method + ": " + error_text(*reply));
      }
      if (reply_id != id) {
        if (reply_id.is_number_integer()) {
          const auto other = reply_id.get<long long>();
          if (sent_ahead(other)) early.insert_or_assign(other, Early{inbox, std::move(*reply)});
        }
        continue;
      }
      if (seen) seen->offer(inbox, id);
      return checked(std::move(*reply), method);
    }
  }

  // The transport leaves it to the parser to refuse text that is not UTF-8:
  // then the connection fails as the protocol asks, with a close code of its own.
  [[noreturn]] void not_utf8(const std::string& method) {
    connection->fail_not_utf8(std::min(options.timeout, std::chrono::milliseconds(1000)));
    lose();
    throw lost_error("Lost the connection to nymea at " + url + " waiting for " + method +
                ": a text message that is not UTF-8");
  }

  // The round trips whose replies are always parsed: with the params `params`,
  // none ({}), or {"<key>":"<value>"}, as the requests that name one thing do.
  wire::Reply request(const std::string& method, const Json& params) {
    return std::get<wire::Reply>(exchange(method, [&] { return params.dump(); }));
  }
  wire::Reply request(const std::string& method) {
    return std::get<wire::Reply>(exchange(method, [] { return std::string("{}"); }));
  }
  wire::Reply request(const std::string& method, const char* key, const std::string& value) {
    return std::get<wire::Reply>(exchange(method, [&] { return one_text_param(key, value); }));
  }

  std::string error_text(const wire::Reply& reply) const {
    if (reply.message().member("error").kind == RawMember::Kind::Missing) return "(no error text)";
    return quote(reply.message().json("error"));
  }

  wire::Reply checked(wire::Reply reply, const std::string& method) {
    const auto status = reply.message().member("status");
    if (status.kind != RawMember::Kind::Text) {
      throw error("Malformed reply from nymea at " + url + " to " + method + ": no status");
    }
    if (status.text == "success") {
      if (reply.message().member("params").kind != RawMember::Kind::Object) {
        throw error("Malformed reply from nymea at " + url + " to " + method + ": no params object");
      }
      return reply;
    }
    if (status.text == "unauthorized") {
      lose();  // the server closes it anyway
      throw error("nymea at " + url + " refused " + method + " as unauthorized: " + error_text(reply));
    }
    throw error("nymea at " + url + " answered " + method + " with status " + quote(status.text) + ": " +
                error_text(reply));
  }

  Json handshake() {
    connect();
    try {
      auto hello = params_of("JSONRPC.Hello", Json::object());
      const bool auth_required = flag(hello, "authenticationRequired");
      if (options.user) {
        Json login = Json::object();
        login["username"] = *options.user;
        login["password"] = *options.password;
        login["deviceName"] = "solvaned";
        const auto result = params_of("JSONRPC.Authenticate", login);
        if (!flag(result, "success")) {
          throw error("nymea at " + url + " refused the login of user \"" + *options.user + "\"");
        }
        token = text_or(result, "token", "");
        secrets.add(token);
      } else if (auth_required) {
        throw error("nymea at " + url + " requires authentication: configure a user and a password");
      }
      logger().info("Connected to nymea at {} ({} {}, protocol {})", url, quote(text_or(hello, "name", "?")),
                    quote(text_or(hello, "version", "?")), quote(text_or(hello, "protocol version", "?")));
      return hello;
    } catch (...) {
      close();
      throw;
    }
  }

  // ---- reply shapes

  [[noreturn]] void malformed(const std::string& method, const std::string& what) {
    throw error("Malformed reply from nymea at " + url + " to " + method + ": " + what);
  }

  Json params_of(const std::string& method, const Json& params) { return request(method, params).params().json({}); }
  Json params_of(const std::string& method) { return request(method).params().json({}); }

  // Whether the params hold a list under `key`: not when it is left out or
  // null, which is malformed when it is `required`; malformed when it is no list.
  bool has_list(const std::string& method, const RawRecord& params, const char* key, bool required) {
    const auto kind = params.member(key).kind;
    if (kind == RawMember::Kind::Missing || kind == RawMember::Kind::Null) {
      if (required) malformed(method, std::string("no \"") + key + "\" list");
      return false;
    }
    if (kind != RawMember::Kind::Array) malformed(method, std::string("\"") + key + "\" is not a list");
    return true;
  }
  // The list under `key` (moved from the params); absent or null count as an empty list.
  Json list_of(const std::string& method, Json& params, const char* key, bool required) {
    if (!has_list(method, JsonRecord(params), key, required)) return Json::array();
    return std::move(params[key]);
  }
  // The same list's items as raw records, valid while the reply lives.
  std::span<const RawRecord* const> records_of(const std::string& method, const wire::Reply& reply, const char* key) {
    has_list(method, reply.params(), key, true);
    return reply.records(key);
  }

  // Hems lists: "none" may come as the key left out or as an empty list.
  Json hems_list(const std::string& method, const char* key) {
    auto params = params_of(method);
    params[key] = list_of(method, params, key, false);
    return params;
  }

  std::string thing_error(const std::string& method, const RawRecord& params) {
    const auto member = params.member("thingError");
    if (member.kind == RawMember::Kind::Missing) return kNoThingError;
    if (member.kind != RawMember::Kind::Text) malformed(method, "\"thingError\" is not text");
    return std::string(member.text);
  }
};

// ---------------------------------------------------------------- NymeaAborter

void NymeaAborter::abort(std::string why) {
  std::lock_guard lock(mutex_);
  aborted_ = true;
  why_ = std::move(why);
  for (auto* connection : connections_) connection->abort();
}

bool NymeaAborter::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

std::string NymeaAborter::why() const {
  std::lock_guard lock(mutex_);
  return why_;
}

bool NymeaAborter::attach(ws::Connection* connection) {
  std::lock_guard lock(mutex_);
  if (aborted_) return false;
  connections_.insert(connection);
  return true;
}

void NymeaAborter::detach(ws::Connection* connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
}

// ---------------------------------------------------------------- WsNymeaClient

WsNymeaClient::WsNymeaClient(const std::string& host, Options options) {
  if (options.user.has_value() != options.password.has_value()) {
    throw ValueError("A nymea user and password must be given together");
  }
  auto endpoint = parse_host(host, options.port);
  impl_ = std::make_unique<Impl>(std::move(endpoint), std::move(options));
}

WsNymeaClient::~WsNymeaClient() {
  try {
    impl_->close();
  } catch (const std::exception&) {
    // Closing is a courtesy to the server.
  }
}

std::string WsNymeaClient::default_pin_file() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/solvane/nymea-pins";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/solvane/nymea-pins";
  return "/var/lib/solvane/nymea-pins";
}

void WsNymeaClient::check_host(const std::string& host) { parse_host(host, 4444); }

std::string WsNymeaClient::server_key(const std::string& host, std::uint16_t port) {
  return parse_host(host, port).host_port();
}

std::string WsNymeaClient::url() const { return impl_->url; }
void WsNymeaClient::close() { impl_->close(); }
bool WsNymeaClient::connected() const { return impl_->connected(); }

Json WsNymeaClient::call(const std::string& method, const Json& params) {
  return impl_->request(method, params).message().json({});
}

Json WsNymeaClient::handshake() { return hello_ = impl_->handshake(); }

Json WsNymeaClient::get_thing_classes() {
  const std::string method = "Integrations.GetThingClasses";
  auto params = impl_->params_of(method);
  const auto error = impl_->thing_error(method, JsonRecord(params));
  if (error != kNoThingError) throw impl_->error(method + " failed: " + impl_->quote(error));
  wire::Members by_id;  // a repeated id keeps its first place, in linear time however many classes come
  for (auto& thing_class : impl_->list_of(method, params, "thingClasses", true)) {
    const auto id = thing_class.find("id");
    if (!thing_class.is_object() || id == thing_class.end() || !id->is_string()) {
      impl_->malformed(method, "a thing class without an id");
    }
    auto key = id->get<std::string>();  // before the move below empties thing_class
    by_id.emplace_back(std::move(key), std::move(thing_class));
  }
  return wire::object_of(std::move(by_id));
}

void WsNymeaClient::read_things(const RecordsTaker& take) {
  const std::string method = "Integrations.GetThings";
  const auto reply = impl_->request(method);
  const auto error = impl_->thing_error(method, reply.params());
  if (error != kNoThingError) throw impl_->error(method + " failed: " + impl_->quote(error));
  take(impl_->records_of(method, reply, "things"));
}

StateTypeIndex WsNymeaClient::read_state_types(const std::string& thing_class_id) {
  auto& known = impl_->known_state_types;
  if (known.size() > kMaxKnownClasses && !known.contains(thing_class_id)) known.clear();
  auto& last = known[thing_class_id];
  const std::string method = "Integrations.GetStateTypes";
  const auto answer =
      impl_->exchange(method, [&] { return one_text_param("thingClassId", thing_class_id); }, &last.seen);
  if (std::holds_alternative<Unchanged>(answer)) return last.index;
  last.index = StateTypeIndex::of(impl_->records_of(method, std::get<wire::Reply>(answer), "stateTypes"));
  last.seen.take();
  return last.index;
}

void WsNymeaClient::read_state_vals(const std::string& thing_id, const RecordsTaker& take) {
  const std::string method = "Integrations.GetStateValues";
  // Ours until `take` is done, which may ask nymea again.
  const auto reply = impl_->request(method, "thingId", thing_id);
  const auto error = impl_->thing_error(method, reply.params());
  if (error != kNoThingError) throw impl_->error(method + " of thing " + thing_id + " failed: " + impl_->quote(error));
  take(impl_->records_of(method, reply, "values"));
}

void WsNymeaClient::send_ahead(const std::vector<AheadRead>& reads) {
  std::vector<std::pair<std::string, std::string>> requests;
  requests.reserve(reads.size());
  for (const auto& read : reads) {
    if (read.kind == AheadRead::Kind::StateTypes) {
      requests.emplace_back("Integrations.GetStateTypes", one_text_param("thingClassId", read.id));
    } else {
      requests.emplace_back("Integrations.GetStateValues", one_text_param("thingId", read.id));
    }
  }
  impl_->send_ahead(std::move(requests));
}

void WsNymeaClient::execute_action(const std::string& thing_id, const std::string& state_type_id,
                                   const Json& value) {
  // The device refused; the connection is fine and the next poll shows the state it has.
  if (const auto error = try_execute_action(thing_id, state_type_id, value)) {
    logger().warning("Action on thing {} for state type {} failed: {}", thing_id, state_type_id, *error);
  }
}

std::optional<std::string> WsNymeaClient::try_execute_action(const std::string& thing_id,
                                                             const std::string& state_type_id, const Json& value) {
  const std::string method = "Integrations.ExecuteAction";
  Json param = Json::object();
  param["paramTypeId"] = state_type_id;
  param["value"] = value;
  Json params = Json::object();
  params["thingId"] = thing_id;
  params["actionTypeId"] = state_type_id;
  params["params"] = Json::array({param});
  const auto reply = impl_->request(method, params);
  const auto error = impl_->thing_error(method, reply.params());
  if (error == kNoThingError) return std::nullopt;
  return impl_->quote(error);  // bounded, and no secret a peer echoes reaches a log line
}

Json WsNymeaClient::get_thing_power_logs(const std::vector<std::string>& thing_ids, double from_,
                                         std::optional<double> to, const std::string& sample_rate) {
  Json params = Json::object();
  params["thingIds"] = thing_ids;
  params["sampleRate"] = sample_rate;
  // nymea takes whole seconds; widen the window rather than lose its edges.
  params["from"] = static_cast<long long>(std::floor(from_));
  if (to) params["to"] = static_cast<long long>(std::ceil(*to));
  const std::string method = "Energy.GetThingPowerLogs";
  auto reply = impl_->params_of(method, params);
  if (reply.contains("thingPowerLogEntries")) {
    reply["thingPowerLogEntries"] = impl_->list_of(method, reply, "thingPowerLogEntries", false);
  }
  return reply;
}

Json WsNymeaClient::get_root_meter() { return impl_->params_of("Energy.GetRootMeter"); }

Json WsNymeaClient::get_datasource_plugins() {
  const std::string method = "Hems.GetDataSourcePlugins";
  auto params = impl_->params_of(method);
  const auto it = params.find("dataSourcePlugins");
  if (it == params.end() || it->is_null()) return Json::object();
  if (!it->is_object()) impl_->malformed(method, "\"dataSourcePlugins\" is not an object");
  return std::move(*it);
}

Json WsNymeaClient::get_hems_use_cases() {
  const std::string method = "Hems.GetAvailableUseCases";
  auto params = impl_->params_of(method);
  params["availableUseCases"] = impl_->list_of(method, params, "availableUseCases", true);
  return params;
}

Json WsNymeaClient::get_phase_limit() { return impl_->params_of("Hems.GetHousholdPhaseLimit"); }

std::optional<std::string> WsNymeaClient::get_grid_support_thing_id() {
  const std::string method = "Hems.GetGridSupportThingId";
  const auto params = impl_->params_of(method);
  const auto it = params.find("gridSupportThingId");
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) impl_->malformed(method, "\"gridSupportThingId\" is not text");
  return it->get<std::string>();
}

Json WsNymeaClient::get_dev_config_pv_surplus() {
  const std::string method = "Hems.GetDevConfigPvSurplus";
  auto params = impl_->params_of(method);
  const auto it = params.find("devConfigPvSurplus");
  if (it == params.end() || !it->is_object()) impl_->malformed(method, "no \"devConfigPvSurplus\" object");
  return params;
}

Json WsNymeaClient::get_ems_config() { return impl_->hems_list("Hems.GetEmsConfigurations", "emsConfigurations"); }
Json WsNymeaClient::get_charging_sessions() {
  return impl_->hems_list("Hems.GetChargingSessionConfigurations", "chargingSessionConfigurations");
}
Json WsNymeaClient::get_heating_configs() {
  return impl_->hems_list("Hems.GetHeatingConfigurations", "heatingConfigurations");
}
Json WsNymeaClient::get_switch_configs() {
  return impl_->hems_list("Hems.GetSwitchConfigurations", "switchConfigurations");
}
Json WsNymeaClient::get_heating_rod_configs() {
  return impl_->hems_list("Hems.GetHeatingRodConfigurations", "heatingRodConfigurations");
}
Json WsNymeaClient::get_charging_configs() {
  return impl_->hems_list("Hems.GetChargingConfigurations", "chargingConfigurations");
}
Json WsNymeaClient::get_charging_optimization_configs() {
  return impl_->hems_list("Hems.GetChargingOptimizationConfigurations", "chargingOptimizationConfigurations");
}
Json WsNymeaClient::get_pv_configs() { return impl_->hems_list("Hems.GetPvConfigurations", "pvConfigurations"); }
Json WsNymeaClient::get_battery_configs() {
  return impl_->hems_list("Hems.GetBatteryConfigurations", "batteryConfigurations");
}
Json WsNymeaClient::get_dynamic_e_pricing_configs() {
  return impl_->hems_list("Hems.GetDynamicElectricPricingConfigurations", "dynamicElectricPricingConfigurations");
}

void WsNymeaClient::set_ems_config(const Json& params) { impl_->request("Hems.SetEmsConfiguration", params); }
void WsNymeaClient::set_charging_session(const Json& params) {
  impl_->request("Hems.SetChargingSessionConfiguration", params);
}
void WsNymeaClient::set_battery_config(const Json& params) { impl_->request("Hems.SetBatteryConfiguration", params); }
void WsNymeaClient::set_solvane_state(const Json& params) { impl_->request("Hems.SetSolvaneState", params); }

}  // namespace solvane
