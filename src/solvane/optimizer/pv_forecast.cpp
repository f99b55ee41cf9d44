// The PV forecast: from the public forecast service with its cache files, or
// from the optimizer service's expected-peak forecast as the fallback.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/foundation/safe_file.hpp"
#include "solvane/foundation/signals.hpp"
#include "solvane/nymea_integration/nymea_plugin_interface.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

// Four hours in seconds. The first and last forecast values are held flat this far beyond both
// ends of the answer, so a slot shortly outside its range still gets a value: with a first key at
// 06:00, slots from 02:00 on are covered.
constexpr double PAD_SECONDS = 14400;

// The failures of the PV forecast, each a condition of its own.
constexpr std::string_view kForecastFailed = "PV forecast";
constexpr std::string_view kForecastFallback = "PV forecast fallback";
constexpr std::string_view kForecastUnusable = "PV forecast answer";
constexpr std::string_view kTarvellForecastFailed = "Tarvell PV forecast";

std::string url_number(const ReqNumber& number) { return py_str(number); }

// The reference points into `answer`, so the argument must outlive it; a temporary would leave it
// dangling. A missing level or a wrong type throws, but an empty "watts" object passes, so callers
// that need values check for that themselves.
const nlohmann::ordered_json& watts_of(const nlohmann::ordered_json& answer) {
  if (!answer.is_object() || !answer.contains("result")) throw LookupError("'result'");
  const auto& result = answer.at("result");
  if (!result.is_object() || !result.contains("watts")) throw LookupError("'watts'");
  const auto& watts = result.at("watts");
  if (!watts.is_object()) throw TypeError("'watts' is not a JSON object");
  return watts;
}

// Pairs slot starts and values by position. When the lists differ in length the surplus of the
// longer one is dropped, so neither is read past its end.
Forecast make_forecast(const std::string& source, const std::vector<double>& slot_ts,
                       const std::vector<double>& forecast) {
  Forecast record{source, {}};
  const std::size_t count = std::min(slot_ts.size(), forecast.size());
  for (std::size_t i = 0; i < count; ++i) record.data.emplace_back(slot_ts[i], forecast[i]);
  return record;
}

}  // namespace

// Chooses the source: zeros without photovoltaic configurations, the optimizer service when no
// public URL is set, else the test file or the public service with the optimizer service as
// fallback. gen_slots() must have run before, since the values are laid out along its slots. An
// exception from the fallback itself leaves this method and makes update_all() stop the run.
void Quorex::update_pv_forecast() {
  if (!_needs_pv_forecast()) {
    pv_conf.forecast.assign(slots_forecast_dt.size(), 0.0);
    return;
  }
  if (!test_forecast && pv_forecast_url.empty()) {
    // No public forecast service is set.
    update_pv_forecast_tarv();
    announce_forecast(make_forecast(TARVELL_FORECAST_SOURCE, slots_forecast_ts(), pv_conf.forecast));
    return;
  }
  try {
    if (test_forecast) {
      _load_test_forecast_from_file();
    } else {
      update_pv_forecast_estova();
    }
    announce_forecast(make_forecast(pv_forecast_label, slots_forecast_ts(), pv_conf.forecast));
  } catch (const std::exception& error) {
    fault(kForecastFailed, logging::WARNING, 34,
          fmt::format("Fetching PV forecast from {} failed: {}", pv_forecast_name, error.what()));
    fault(kForecastFallback, logging::WARNING, 35, "Using Tarvell fallback for PV forecast");
    update_pv_forecast_tarv();
    announce_forecast(make_forecast(TARVELL_FORECAST_SOURCE, slots_forecast_ts(), pv_conf.forecast));
  }
}

void Quorex::announce_forecast(std::any forecast) {
  if (hold_back_signals_) {
    held_back_forecasts_.push_back(std::move(forecast));
  } else {
    signals::forecast_changed().send(std::move(forecast));
  }
}

// The flag is cleared first, so a later announcement goes out at once. The list is moved to a
// local before sending, so a receiver that causes another announcement cannot change the vector
// being walked. Forecasts go out in the order they were made, and a second call finds none to
// send.
void Quorex::announce_held_back() {
  hold_back_signals_ = false;
  auto forecasts = std::move(held_back_forecasts_);
  held_back_forecasts_.clear();
  for (auto& forecast : forecasts) signals::forecast_changed().send(std::move(forecast));
}

// Gathers one answer per photovoltaic configuration, from the cache files or the service, sums
// them with merge_pv_forecasts() and interpolates the sum at the slot starts. Any failure after
// the cache step leaves as an exception, which update_pv_forecast() answers with the fallback.
void Quorex::update_pv_forecast_estova() {
  auto& log = quorex_log();
  log.debug("Fetching PV forecast from {}...", pv_forecast_name);
  std::vector<nlohmann::ordered_json> answers;
  const auto slots = slots_forecast();

  if (use_cached_pv_forecast) {
    for (std::size_t index = 0; index < photovoltaic_confs.size(); ++index) {
      log.debug("Loading cached PV forecast...");
      const std::string path = pv_cache_path(index);
      try {
        auto text = read_trusted_file(path);  // a file others could have written is refused
        // A missing file is turned into an exception so that it takes the same path as an
        // unreadable or malformed one: a warning, then a fresh fetch.
        if (!text) throw SafeFileError(path, "No such file or directory");
        auto answer = nlohmann::ordered_json::parse(*text);
        const auto& watts = watts_of(answer);
        if (watts.empty()) throw LookupError("'watts' is empty");
        if (slots.empty()) throw LookupError("no slots");
        // ordered_json keeps the keys in the order of the file, so the first and last entries
        // bound the covered time only if the answer was written in time order.
        DateTime first_key = parse_forecast_key_time(watts.begin().key());
        DateTime last_key = parse_forecast_key_time((--watts.end()).key());
        DateTime first_slot = parse_slot_time_text(slots.front());
        DateTime last_slot = parse_slot_time_text(slots.back());
        // The cached keys must reach strictly beyond the slots at both ends. For slots from 08:00
        // to 20:00, keys from 06:15 to 20:30 are accepted, while a last key of exactly 20:00
        // counts as out of date.
        if (first_key < first_slot && last_key > last_slot) {
          // `watts` refers into `answer`, so it must not be read after this move.
          answers.push_back(std::move(answer));
        } else {
          log.debug("Forecast out of date.");
          use_cached_pv_forecast = false;
        }
      } catch (const std::exception& error) {
        log.warning(logging::Code{33}, "Failed to load cached PV forecast: {}", error.what());
        use_cached_pv_forecast = false;
      }
    }
  }

  // A second test rather than an else, because the cache pass above may just have cleared the
  // flag.
  if (!use_cached_pv_forecast) {
    // One bad or stale file causes a fetch for every configuration. Answers already loaded from
    // good files must go first, or their arrays would be summed twice.
    answers.clear();
    for (std::size_t index = 0; index < photovoltaic_confs.size(); ++index) {
      const auto& config = photovoltaic_confs[index];
      auto fetched = fetch_estova(round_tenth(pv_config_number(config, "latitude")),
                                  round_tenth(pv_config_number(config, "longitude")),
                                  pv_config_number(config, "roofPitch"), pv_config_number(config, "alignment"),
                                  pv_config_number(config, "kwPeak"));
      // Saved before the merge, under the configuration's position. If a later fetch throws, the
      // flag is still false, so the next attempt with this state asks for all of them again.
      write_file_atomic(pv_cache_path(index), pyfmt::json_dumps(fetched.json));
      log.debug("Estova response: {}", fetched.text);
      answers.push_back(std::move(fetched.json));
    }
  }

  try {
    auto merged = merge_pv_forecasts(answers);
    std::vector<double> slot_ts;
    slot_ts.reserve(slots.size());
    for (const auto& text : slots) slot_ts.push_back(parse_slot_time_text(text).timestamp());

    std::vector<std::pair<double, double>> points;
    // Points are (timestamp, kW): the factor 0.001 turns an answer of 3500 W into 3.5 kW.
    for (const auto& [key, value] : watts_of(merged).items())
      points.emplace_back(parse_forecast_key_time(key).timestamp(),
                          as_double(req_number_from_json(value, "watts")) * 0.001);
    // Must precede front() and back(), which are undefined on an empty vector.
    if (points.empty()) throw ValueError("the PV forecast holds no values");
    // Copies, not references: the two appends below may reallocate the vector.
    auto first = points.front();
    auto last = points.back();
    points.emplace_back(first.first - PAD_SECONDS, first.second);
    points.emplace_back(last.first + PAD_SECONDS, last.second);
    // The leading pad was appended at the end, and the binary search below needs ascending times.
    std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    std::vector<double> forecast;
    forecast.reserve(slot_ts.size());
    for (double t : slot_ts) {
      // This check also guards the search: past it lower_bound() cannot return end(), and a point
      // that is not an exact hit has a predecessor for std::prev().
      if (t < points.front().first || t > points.back().first)
        throw ValueError(fmt::format("slot time {} lies outside the PV forecast", pyfmt::py_repr(t)));
      auto upper = std::lower_bound(points.begin(), points.end(), t,
                                    [](const auto& point, double time) { return point.first < time; });
      // An exact hit is taken as it is. Otherwise the lower time is strictly below `t` and the
      // upper one strictly above, so the division cannot be by zero.
      if (upper->first == t) {
        forecast.push_back(upper->second);
      } else {
        auto lower = std::prev(upper);
        // Linear interpolation: between 2.0 kW at 10:00 and 3.0 kW at 11:00, a slot at 10:15 has a
        // share of 900 / 3600 = 0.25 and gets 2.25 kW.
        double share = (t - lower->first) / (upper->first - lower->first);
        forecast.push_back(lower->second + share * (upper->second - lower->second));
      }
    }
    // Replaced only when every slot has a value, so a failure leaves the previous forecast whole.
    // The flag set next makes the following run try the files first, also after a fresh fetch.
    pv_conf.forecast = std::move(forecast);
    use_cached_pv_forecast = true;
  } catch (const std::exception& error) {
    // Covers merging and interpolation only; a failed fetch is thrown before this block. After the
    // rethrow update_pv_forecast() logs its own two conditions as well.
    fault(kForecastUnusable, logging::ERROR, std::nullopt,
          logging::with_traceback(
              fmt::format("{}: Failed to fetch pv forecast from {}.", error.what(), pv_forecast_label), error));
    throw;
  }
}

Quorex::EstovaAnswer Quorex::fetch_estova(const ReqNumber& lat, const ReqNumber& lon, const ReqNumber& tilt,
                                          const ReqNumber& alignment, const ReqNumber& kwp) const {
  auto& log = quorex_log();
  log.debug("Fetching new forecast...");
  long long azimuth = std::holds_alternative<long long>(alignment) ? std::get<long long>(alignment)
                                                                   : pyfmt::py_int(std::get<double>(alignment));
  // Moves the zero point of the angle: an alignment of 180 becomes 0, 90 becomes -90 and 270
  // becomes 90. The value is an integer by now, so the URL carries no decimal point here.
  azimuth -= 180;
  std::string url = fmt::format("{}/estimate/{}/{}/{}/{}/{}", pv_forecast_url, url_number(lat), url_number(lon),
                                url_number(tilt), azimuth, url_number(kwp));
  log.debug("URL: {}", url);
  http::Request request;
  request.url = url;
  request.wait_timeout = pv_limits.wait_timeout;
  request.total_cap = pv_limits.total_cap;
  request.body_cap = pv_limits.body_cap;
  request.extra_ca_pem = tls_ca_pem;
  // Points at this client's own flag, which outlives the call; abort_run() on another thread can
  // thus end the exchange early.
  request.abort = &aborted_;
  auto response = http::perform(request);
  // perform() hands back failure statuses like any other answer, so they are turned into an
  // exception here, before an error page is parsed as JSON.
  if (response.status >= 400 && response.status <= 599) throw HttpError(http_status_error(response.status, url));
  EstovaAnswer answer{response.body, nlohmann::ordered_json::parse(response.body)};
  return answer;
}

// Sums the answers time by time. The first answer fixes the set of times and their order: a time
// found only in a later answer is dropped, and one missing from a later answer adds nothing. Needs
// at least one answer.
nlohmann::ordered_json Quorex::merge_pv_forecasts(const std::vector<nlohmann::ordered_json>& forecasts) {
  check(!forecasts.empty(), "no PV forecasts to merge");
  const auto& first_watts = watts_of(forecasts.front());
  std::vector<std::string> keys;
  std::vector<std::vector<std::optional<double>>> table;  // rows of the first answer's keys
  std::map<std::string, std::size_t> row_of;
  for (const auto& [key, value] : first_watts.items()) {
    row_of.emplace(key, keys.size());
    keys.push_back(key);
    table.push_back({as_double(req_number_from_json(value, "watts"))});
  }
  for (std::size_t k = 1; k < forecasts.size(); ++k) {
    // Gives each row an empty cell for answer k first, so index k exists below and stays empty
    // where this answer lacks the time.
    for (auto& row : table) row.emplace_back();
    for (const auto& [key, value] : watts_of(forecasts[k]).items()) {
      auto row = row_of.find(key);
      if (row == row_of.end()) continue;
      table[row->second][k] = as_double(req_number_from_json(value, "watts"));
    }
  }
  auto& log = quorex_log();
  log.debug("Merging the following PV forecasts:");
  if (log.is_enabled_for(logging::DEBUG)) {
    std::string text;
    for (std::size_t r = 0; r < keys.size(); ++r) {
      text += keys[r];
      for (const auto& cell : table[r]) text += "  " + (cell ? pyfmt::py_repr(*cell) : std::string("NaN"));
      if (r + 1 < keys.size()) text += "\n";
    }
    log.debug("{}", text);
  }
  // Starting from a copy keeps the other fields of the first answer. Its keys exist already, so
  // writing the sums does not change their order: 1200 and 800 give 2000, 1200 and an empty cell
  // give 1200.
  nlohmann::ordered_json merged = forecasts.front();
  auto& watts = merged["result"]["watts"];
  for (std::size_t r = 0; r < keys.size(); ++r) {
    double sum = 0;
    for (const auto& cell : table[r])
      if (cell) sum += *cell;
    watts[keys[r]] = sum;
  }
  return merged;
}

// Asks the optimizer service once per photovoltaic configuration, scales each value by that
// configuration's "kwPeak" and adds the results slot by slot. pv_conf.forecast is replaced only at
// the end, so a failure part-way leaves no partial sum.
void Quorex::update_pv_forecast_tarv() {
  auto& log = quorex_log();
  const auto slots = slots_forecast();
  std::vector<std::vector<std::optional<double>>> series;
  for (const auto& config : photovoltaic_confs) {
    // Starts a fresh record for each configuration; after the loop the member holds the last
    // request only.
    pv_forecast_conf.emplace();
    auto& request = *pv_forecast_conf;
    request.latitude = round_tenth(pv_config_number(config, "latitude"));
    request.longitude = round_tenth(pv_config_number(config, "longitude"));
    request.tilt = pv_config_number(config, "roofPitch");
    request.azimuth = 0;
    if (slots.empty()) throw LookupError("list index out of range");
    // Subtracting the offset turns local wall time into UTC: with 7200 s in force, 08:00 is sent
    // as 06:00.
    request.start = slot_time_text(add_wall_seconds(parse_slot_time_text(slots.front()), -get_utc_offset(now())));
    // The end lies one slot after the last slot's start, in the same whole minutes as `freq`: a
    // last slot at 19:45 with a length of 900 s ends at 20:00, sent as 18:00 at an offset of 7200
    // s.
    request.end = slot_time_text(add_wall_seconds(parse_slot_time_text(slots.back()),
                                                  (slot_length / 60) * 60LL - get_utc_offset(now())));
    request.freq = fmt::format("00:{}:00", slot_length / 60);
    try {
      auto answer = POST(QuorexUrls::EXPECTED_PV_PEAK, pyfmt::json_dumps(request.to_json()), true);
      // POST() reports a failure by giving no value; this makes it an exception, handled like a
      // malformed answer.
      check(answer.has_value(), "The optimizer service gave no expected PV peak.");
      if (!answer->is_object()) throw TypeError("the expected-peak answer is not a JSON object");
      double kw_peak = as_double(pv_config_number(config, "kwPeak"));
      std::vector<std::optional<double>> system;
      std::vector<std::string> shown;
      for (const auto& [key, value] : answer->items()) {
        // A missing value (null or NaN) counts as no production.
        if (value.is_null()) {
          system.emplace_back();
          shown.emplace_back("nan");
          continue;
        }
        double scaled = as_double(req_number_from_json(value, fmt::format("expected-peak value {}", key))) * kw_peak;
        system.emplace_back(scaled);
        shown.push_back(pyfmt::py_repr(scaled));
      }
      // Values are matched to slots by position and the keys are not compared, so a differing
      // count would shift production to wrong times.
      if (system.size() != slots.size())
        throw ValueError(fmt::format("the expected-peak answer holds {} values for {} slots", system.size(),
                                     slots.size()));
      log.debug("Tarvell response: {}", pyfmt::py_list(shown));
      series.push_back(std::move(system));
    } catch (const std::exception& error) {
      fault(kTarvellForecastFailed, logging::ERROR, std::nullopt,
            logging::with_traceback("Failed to fetch PV forecast from Tarvell.", error));
      throw;
    }
  }
  // Without any series the count is 0 and the forecast becomes empty; front() must not be called
  // then.
  std::size_t count = series.empty() ? 0 : series.front().size();
  for (const auto& system : series) count = std::min(count, system.size());
  std::vector<double> sums(count, 0.0);
  for (const auto& system : series)
    for (std::size_t k = 0; k < count; ++k)
      if (system[k]) sums[k] += *system[k];
  pv_conf.forecast = std::move(sums);
  log.debug("Updated PV forecast");
}

}  // namespace solvane
