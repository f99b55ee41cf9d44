/*
 * Carries out one blocking GET or POST with libcurl and returns the status and body, or throws
 * HttpError. perform() sets up a new handle for each call; while the transfer runs, the library
 * hands answer data to write_body(), which enforces the size cap, and polls check_abort() for the
 * caller's flag. Error statuses such as 404 or 500 come back as ordinary responses, whereas
 * redirects, oversized answers, aborts and transport failures throw. Calls share nothing but the
 * one-time library set-up.
 */
#include "solvane/optimizer/http_client.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"

namespace solvane::http {

namespace {

void global_init() {
  static std::once_flag once;
  // Threads making their first request together wait here until the single initialisation has
  // finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  // Tells a refused oversized body from other write failures, as libcurl reports both with the
  // same code.
  bool over_cap = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t bytes = size * count;
  // Reaching the cap exactly is allowed: with a cap of 10 and 6 bytes held, a chunk of 4 fits,
  // while one of 5 is refused whole.
  if (sink->body.size() + bytes > sink->cap) {
    sink->over_cap = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Called by the library while it waits as well; a non-zero return ends the
// transfer.
int check_abort(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* abort = static_cast<const std::atomic<bool>*>(user);
  return abort->load() ? 1 : 0;
}

bool aborted(const Request& request) { return request.abort != nullptr && request.abort->load(); }

struct EasyDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Never returns 0, which libcurl would take as "use the default" or "no limit": 0 seconds gives 1
// ms and 2.5 gives 2500.
long millis(double seconds) { return std::lround(std::max(seconds, 0.001) * 1000); }

}  // namespace

Response perform(const Request& request) {
  if (aborted(request)) throw HttpError(fmt::format("HTTP {} {} aborted", request.method, request.url));
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) throw HttpError("the HTTP client could not be set up");
  CURL* h = curl.get();
  Sink sink;
  sink.cap = request.body_cap;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are left to the status check at the end, which turns them into errors.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which do not mix with threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, millis(request.wait_timeout));
  // No answer data for a whole wait time fails the exchange.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // Whole seconds with a minimum of one, because 0 would switch the check off: 0.4 becomes 1.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, std::lround(request.wait_timeout)));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, millis(request.total_cap));
  // Ends the transfer early when the announced size is too large. An answer of unannounced size is
  // caught by write_body().
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_cap));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (request.abort != nullptr) {
    // The progress callback is off by default and runs only with this set to 0. The const_cast
    // below just meets the void pointer type; check_abort() only reads the flag.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_abort);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(request.abort));
  }
  if (!request.extra_ca_pem.empty()) {
    // The copy flag is needed because the blob structure ends with this block, before the transfer
    // starts.
    curl_blob blob{const_cast<char*>(request.extra_ca_pem.data()), request.extra_ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  // With only one of the two given, the request goes out without credentials.
  if (request.user && request.password) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.user->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.password->c_str());
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.method == "POST") {
    const std::string& body = request.body ? *request.body : std::string();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size must be set before the body is copied; otherwise libcurl measures the text itself
    // and stops at the first null byte.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    // The body goes as it is, without a declared type and without waiting
    // for a "100 Continue".
    curl_slist* list = curl_slist_append(nullptr, "Content-Type:");
    // A header name with a colon and no value removes the header that libcurl would add by itself.
    list = curl_slist_append(list, "Expect:");
    // libcurl does not copy the list, so its owner is declared outside this block and keeps it
    // alive through the transfer.
    headers.reset(list);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  } else if (request.method != "GET") {
    throw HttpError(fmt::format("unsupported HTTP method {}", request.method));
  }

  CURLcode code = curl_easy_perform(h);
  // Tested before the general failure, since an answer cut off by write_body() would otherwise
  // show up as a mere write error.
  if (sink.over_cap || code == CURLE_FILESIZE_EXCEEDED)
    throw HttpError(fmt::format("answer from {} exceeds {} bytes", request.url, request.body_cap));
  if (code == CURLE_ABORTED_BY_CALLBACK && aborted(request))
    throw HttpError(fmt::format("HTTP {} {} aborted", request.method, request.url));
  if (code != CURLE_OK) {
    // The buffer was zeroed at the start, so an empty one means libcurl left no detail and the
    // generic text for the code is used.
    std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
    throw HttpError(fmt::format("HTTP {} {} failed: {}", request.method, request.url, detail));
  }
  Response response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 300 && response.status < 400)
    throw HttpError(fmt::format("{} Redirect from {} not followed", response.status, request.url));
  response.body = std::move(sink.body);
  return response;
}

}  // namespace solvane::http
