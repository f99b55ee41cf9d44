// Exchanges with the optimizer service, and the memo of their answers.
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/logging_helpers.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/http_client.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

// Answers of POST, least recently used first out. Keyed by the client's
// serial, which no later client reuses, so an entry keeps nothing alive and
// matches no other client. Only answers are kept: a failure is tried again.
// An entry keeps the request's and the answer's text (the answer is decoded
// again on a hit), and the texts together stay under `byte_capacity`: every
// run asks with new slot times, so without a byte bound the memo would fill
// with large requests and answers that are never asked for again.
class PostMemo {
 public:
  using Key = std::tuple<std::uint64_t, std::string, std::string, bool>;
  static constexpr std::size_t capacity = 32;
  static constexpr std::size_t byte_capacity = 512u << 10;

  std::optional<std::string> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }

  void erase(const Key& key) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) erase_entry(it);
  }

  void store(Key key, std::string answer) {
    std::lock_guard lock(mutex_);
    if (auto it = index_.find(key); it != index_.end()) erase_entry(it);
    const std::size_t size = bytes_of(key, answer);
    if (size > byte_capacity) return;
    while (!order_.empty() && (order_.size() >= capacity || bytes_ + size > byte_capacity))
      erase_entry(index_.find(order_.front().first));
    bytes_ += size;
    order_.emplace_back(key, std::move(answer));
    index_.emplace(std::move(key), std::prev(order_.end()));
  }

 private:
  using Entries = std::list<std::pair<Key, std::string>>;

  static std::size_t bytes_of(const Key& key, const std::string& answer) {
    return std::get<1>(key).size() + std::get<2>(key).size() + answer.size();
  }
  void erase_entry(std::map<Key, Entries::iterator>::iterator it) {
    bytes_ -= bytes_of(it->first, it->second->second);
    order_.erase(it->second);
    index_.erase(it);
  }

  // A run beside the loop and the loop's own calls.
  std::mutex mutex_;
  Entries order_;
  std::map<Key, Entries::iterator> index_;
  std::size_t bytes_ = 0;
};

PostMemo& post_memo() {
  static PostMemo memo;
  return memo;
}

// The answer's JSON; a bare NaN outside strings reads as null, which the
// readers take as "no number" (the fallback forecast counts it as 0, every
// other reader refuses it). Infinity stays unreadable.
nlohmann::ordered_json decode_answer(const std::string& body) {
  std::string text;
  text.reserve(body.size());
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      text += c;
      if (c == '\\' && i + 1 < body.size()) {
        text += body[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == 'N' && body.compare(i, 3, "NaN") == 0) {
      text += "null";
      i += 2;
      continue;
    }
    text += c;
  }
  return nlohmann::ordered_json::parse(text);
}

}  // namespace

void Quorex::apply_credentials(http::Request& request) {
  if (user && !user->empty() && password && !password->empty()) {
    request.user = user;
    request.password = password;
    return;
  }
  if (!warned_credentials_) {
    warned_credentials_ = true;
    quorex_log().warning("The optimizer service's credentials are not complete: requests go without authorization.");
  }
}

http::Request Quorex::opti_request(const std::string& method, const std::string& url) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.wait_timeout = opti_limits.wait_timeout;
  request.total_cap = opti_limits.total_cap;
  request.body_cap = opti_limits.body_cap;
  request.extra_ca_pem = tls_ca_pem;
  request.abort = &aborted_;
  apply_credentials(request);
  return request;
}

std::optional<nlohmann::ordered_json> Quorex::POST(const std::string& endpoint, const std::string& data, bool debug) {
  PostMemo::Key key{serial_, endpoint, data, debug};
  if (auto text = post_memo().find(key)) return decode_answer(*text);

  auto& log = quorex_log();
  std::string url = base_url + endpoint;
  std::optional<http::Response> response;
  try {
    if (debug) {
      log.debug("HTTP POST URL:  {}", url);
      log.debug("data:\n{}", data);
    }
    auto request = opti_request("POST", url);
    request.body = data;
    response = http::perform(request);
    if (response->status >= 400 && response->status <= 599) {
      long status = response->status;
      response.reset();
      throw HttpError(http_status_error(status, url));
    }
    auto answer = decode_answer(response->body);
    post_memo().store(std::move(key), std::move(response->body));
    return answer;
  } catch (const std::exception& error) {
    fault("POST " + endpoint, logging::ERROR, std::nullopt,
          logging::with_traceback(fmt::format("{}: POST request failed.", error.what()), error));
    log.debug("Data {}", data);
    if (response) log.debug("{}", response->body);
    return std::nullopt;
  }
}

void Quorex::forget_answer(const std::string& endpoint, const std::string& data, bool debug) {
  post_memo().erase({serial_, endpoint, data, debug});
}

std::optional<nlohmann::ordered_json> Quorex::GET(const std::string& endpoint) {
  std::string url = base_url + endpoint;
  auto response = http::perform(opti_request("GET", url));  // transport failures reach the caller
  try {
    if (response.status >= 400 && response.status <= 599) throw HttpError(http_status_error(response.status, url));
    return decode_answer(response.body);
  } catch (const std::exception& error) {
    fault("GET " + endpoint, logging::ERROR, std::nullopt,
          logging::with_traceback(fmt::format("{}: GET request failed.", error.what()), error));
    return std::nullopt;
  }
}

}  // namespace solvane
