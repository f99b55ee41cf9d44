#pragma once
// Fake HTTP services beside the simulated house: the cloud optimizer's
// endpoints (POST, answers in the optimizer's shapes, computed from the
// request and the house's profiles) and the public PV forecast's
// GET /estimate/... (keyed on the host's local today and tomorrow). Plain
// http on 127.0.0.1, or https with a self-signed certificate. Every request is
// logged; faults per endpoint make the failures a client must survive.
// Between start() and stop() it runs a listening thread and a thread per
// connection; everything here may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace house_sim {

using Json = nlohmann::ordered_json;

struct HttpRequestRecord {
  double time = 0;  // the fakes' wall clock, POSIX seconds
  std::string method;
  std::string path;
  std::string body;
  std::optional<std::string> content_type;  // as sent, when sent
  bool authorization = false;               // an Authorization header came
  std::optional<std::string> user;          // its basic-auth user name (never the password)
  int status = 0;                           // 0: no answer was sent
  Json to_json() const;
};

enum class HttpFaultKind {
  Status,     // answer `status` with a short JSON body
  Stall,      // hold the answer `seconds` (until stop), then answer normally
  Malformed,  // 200 with a body that is not JSON
  Oversized,  // 200 with a JSON body of `bytes` bytes
  Redirect,   // 302 to the same path
  NonFinite,  // the answer's first value becomes the bare token `token` (NaN, Infinity)
  Short,      // the answer's series lose their last `values` entries
  EmptyChargepoint,  // optimisation answer with empty charge-point lists
  Drop,       // close the connection without an answer
};

// "status", "stall", "malformed", "oversized", "redirect", "nonFinite",
// "short", "emptyChargepoint", "drop".
std::optional<HttpFaultKind> http_fault_kind_from_name(const std::string& name);

struct HttpFault {
  explicit HttpFault(HttpFaultKind kind_ = HttpFaultKind::Status, std::string endpoint_ = "")
      : kind(kind_), endpoint(std::move(endpoint_)) {}
  HttpFault& with_status(int value) { status = value; return *this; }
  HttpFault& with_seconds(double value) { seconds = value; return *this; }
  HttpFault& with_bytes(std::size_t value) { bytes = value; return *this; }
  HttpFault& with_token(std::string value) { token = std::move(value); return *this; }
  HttpFault& with_values(int value) { values = value; return *this; }
  HttpFault& with_count(int value) { count = value; return *this; }

  HttpFaultKind kind;
  std::string endpoint;  // a path prefix such as "/api/forecast/" or "/estimate/"; empty: any
  int count = 1;         // requests it applies to; 0 = until cleared
  int status = 500;
  double seconds = 3600;
  std::size_t bytes = 8u << 20;
  std::string token = "NaN";
  int values = 1;
};

class HttpFakes {
 public:
  using WallClock = std::function<double()>;

  // `house_model`: the house file's "model" (its profiles); the wall clock
  // defaults to the system's (the daemon's slots follow real time).
  explicit HttpFakes(Json house_model = Json::object(), WallClock wall = {});
  ~HttpFakes();  // stops
  HttpFakes(const HttpFakes&) = delete;
  HttpFakes& operator=(const HttpFakes&) = delete;

  // Before start(): serve https with a fresh self-signed certificate.
  void enable_tls();
  std::string certificate_pem() const;
  // Listens on 127.0.0.1:port (0 = any free port); returns the bound port.
  std::uint16_t start(std::uint16_t port = 0);
  // Ends stalls, closes every connection and joins the threads; idempotent.
  void stop();
  std::uint16_t port() const;
  // "http://127.0.0.1:PORT/" (https with TLS): the optimizer's base URL;
  // without the last "/" the PV forecast service's.
  std::string base_url() const;

  std::vector<HttpRequestRecord> requests() const;
  void clear_requests();
  void inject_fault(const HttpFault& fault);
  void clear_faults();

  // The Sim methods of the fakes: Sim.GetHttpRequests, Sim.ClearHttpRequests,
  // Sim.InjectHttpFault {kind, endpoint, count, status, seconds, bytes, token,
  // values}, Sim.ClearHttpFaults. No value for any other method; a bad
  // parameter throws std::invalid_argument.
  std::optional<Json> sim_call(const std::string& method, const Json& params);

  // The answers, as pure functions of the request (for tests of the shapes).
  // Throws std::invalid_argument for a request they cannot read.
  Json optimize(const Json& request) const;
  Json expected_peak(const Json& request) const;
  Json load_profile(const Json& request) const;
  Json floor_heating(const Json& request) const;
  Json estimate(double kw_peak) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace house_sim
