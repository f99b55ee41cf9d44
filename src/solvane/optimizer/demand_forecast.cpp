// Electric and thermal demand, and the test forecast file.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"
#include "solvane/optimizer/quorex.hpp"
#include "solvane/optimizer/quorex_internal.hpp"

namespace solvane {

namespace {

// The rows of a CSV text: comma-separated fields, optionally in double quotes
// (a doubled quote inside stands for one), lines ending with LF, CR LF or CR.
// An empty line is a row without fields.
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false;
  // Tells an empty line from a row with one empty field: a bare line end gives no fields, a line
  // holding just "" gives one empty field, and "a," gives two.
  bool any = false;  // the current row has begun
  auto end_row = [&] {
    if (any) row.push_back(std::move(field));
    rows.push_back(std::move(row));
    // The moved-from row and field have unspecified content, so both are cleared before the next
    // row uses them.
    row.clear();
    field.clear();
    any = false;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        // The text "a""b" yields a"b: the first quote of the pair is replaced by one quote
        // character and the second is skipped. A lone quote closes the quoted part.
        if (i + 1 < text.size() && text[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        // Commas and line ends inside quotes are plain data, which is why the quoted state is
        // handled before the separators.
        field += c;
      }
      continue;
    }
    if (c == '\r' || c == '\n') {
      // Steps over the LF of a CR LF pair, which would otherwise add an empty row after each line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      end_row();
      continue;
    }
    any = true;
    if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  // Ends a last row that has no line end. Text that does end with one adds no extra row.
  if (any || quoted) end_row();
  return rows;
}

// float(): blanks around a decimal number; only finite values.
double finite_float(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  std::string number = text.substr(begin, end - begin);
  char* stop = nullptr;
  errno = 0;
  double value = number.empty() ? 0 : std::strtod(number.c_str(), &stop);
  bool hex = number.find_first_of("xX") != std::string::npos;
  // strtod() takes more than wanted, so the rest is refused here: trailing text ("1.5 kW") by the
  // stop position, "0x10" by the hex test, and "nan", "inf" or an overflowing "1e999" by
  // isfinite(). The empty test comes first because stop is still null then.
  if (number.empty() || hex || stop != number.c_str() + number.size() || !std::isfinite(value))
    throw ValueError(fmt::format("could not convert string to float: {}", pyfmt::py_repr(text)));
  return value;
}

// today's date + the time stamp from its eleventh character on.
DateTime row_time(const DateTime& today, const std::string& stamp) {
  // "2024-05-01 13:45" passes on " 13:45", so the date in the file has no effect. A stamp of ten
  // characters or fewer passes on an empty view.
  return parse_iso_time_of_day(today, stamp.size() > 10 ? std::string_view(stamp).substr(10) : std::string_view());
}

}  // namespace

void Quorex::update_electric_demand() {
  if (test_forecast) {
    _load_test_forecast_from_file();
    return;
  }
  // Kept in a variable because forget_answer() must get exactly the body that POST() was given.
  const std::string body = pyfmt::json_dumps(e_demand_conf.to_dict());
  auto answer = POST(QuorexUrls::STANDARD_ELECTRIC_LOAD_PROFILE, body);
  check(answer.has_value(), "The optimizer service gave no standard load profile.");
  std::vector<double> values;
  try {
    values = finite_values(*answer, "load-profile answer");
    // One value per forecast slot is required: 95 values for 96 slots are refused. The values go
    // into a local first, so e_demand keeps its previous content when anything throws.
    if (values.size() != slots_forecast_dt.size())
      throw ValueError(fmt::format("the load-profile answer holds {} values for {} slots", values.size(),
                                   slots_forecast_dt.size()));
  } catch (const SolvaneError&) {
    forget_answer(QuorexUrls::STANDARD_ELECTRIC_LOAD_PROFILE, body);
    throw;
  }
  e_demand = std::move(values);
  quorex_log().debug("Updated electric demand");
}

void Quorex::update_thermal_demand() {
  // Without the legacy endpoint no request is made and thermal_demand stays as it is.
  if (!legacy_endpoint) return;
  const std::string body = pyfmt::json_dumps(floor_heating_conf.to_dict());
  auto answer = POST(QuorexUrls::FLOOR_HEATING, body);
  check(answer.has_value(), "The optimizer service gave no floor-heating demand.");
  try {
    // Assigned only once the answer has been checked and fitted to the slot count; a failure
    // leaves the previous demand in place.
    thermal_demand = spread_over_slots(finite_values(*answer, "floor-heating answer"), slots_forecast_dt.size());
  } catch (const SolvaneError&) {
    forget_answer(QuorexUrls::FLOOR_HEATING, body);
    throw;
  }
  quorex_log().debug("Updated thermal demand");
}

void Quorex::_load_test_forecast_from_file() {
  const DateTime now_local = local_now();
  // Binary mode leaves line ends untouched, since csv_rows() handles all three kinds itself.
  std::ifstream file(test_forecast_file, std::ios::binary);
  if (!file)
    throw SolvaneError(fmt::format("{}: cannot be read: {}", test_forecast_file, std::strerror(errno)));
  std::stringstream content;
  content << file.rdbuf();
  if (file.bad()) throw SolvaneError(fmt::format("{}: cannot be read", test_forecast_file));

  std::vector<double> pv_upcoming, pv_earlier, demand_upcoming, demand_earlier;
  const auto rows = csv_rows(content.str());
  for (std::size_t line = 0; line < rows.size(); ++line) {
    const auto& row = rows[line];
    try {
      // Every row must be data: an empty line fails with "got 0", and a heading fails when its
      // text is parsed. The handler below adds the file name and the row number, counted from one.
      if (row.size() != 3)
        throw ValueError(fmt::format("expected 3 fields (time, PV, demand), got {}", row.size()));
      DateTime time = row_time(local_now(), row[0]);
      double pv = finite_float(row[1]);
      double demand = finite_float(row[2]);
      // Rows earlier than now are set aside and appended later, so the series starts at the
      // present and wraps round. At 14:00, rows for 06:00, 14:00 and 18:00 end up as 14:00, 18:00,
      // 06:00. PV and demand are split alike to stay aligned.
      if (time >= now_local) {
        pv_upcoming.push_back(pv);
        demand_upcoming.push_back(demand);
      } else {
        pv_earlier.push_back(pv);
        demand_earlier.push_back(demand);
      }
    } catch (const SolvaneError& error) {
      throw ValueError(fmt::format("{}:{}: {}", test_forecast_file, line + 1, error.what()));
    }
  }
  pv_upcoming.insert(pv_upcoming.end(), pv_earlier.begin(), pv_earlier.end());
  demand_upcoming.insert(demand_upcoming.end(), demand_earlier.begin(), demand_earlier.end());
  // Both series are replaced only after every row has been read, so a bad row leaves the previous
  // forecast and demand untouched.
  pv_conf.forecast = std::move(pv_upcoming);
  e_demand = std::move(demand_upcoming);
}

}  // namespace solvane
