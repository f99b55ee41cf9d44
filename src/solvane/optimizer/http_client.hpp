#pragma once
// One HTTP exchange, as the optimizer client needs it: TLS always verified,
// redirects never followed, a time-out per wait and a cap on the whole
// exchange and on the answer's size. Keeps the HTTP library out of every
// other unit.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>

namespace solvane::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::optional<std::string> body;  // POST: sent unchanged, no content type declared
  // Basic authentication; only when both are given.
  std::optional<std::string> user;
  std::optional<std::string> password;
  double wait_timeout = 20;         // s: connection set-up, and each wait for data
  double total_cap = 30;            // s: the whole exchange
  std::size_t body_cap = 4u << 20;  // bytes of answer body
  std::string extra_ca_pem;         // trusted besides the system's certificates
  // Set from another thread: the exchange ends within about a second
  // (HttpError). Not owned; must outlive the call.
  const std::atomic<bool>* abort = nullptr;
};

struct Response {
  long status = 0;
  std::string body;
};

// Any answer but a redirect comes back with its status. HttpError for a
// failed connection, a time-out, a certificate not trusted, a redirect
// status, an answer above body_cap, an abort, or a scheme other than http or
// https.
// The error text never holds the credentials.
Response perform(const Request& request);

}  // namespace solvane::http
