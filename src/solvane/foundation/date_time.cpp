#include "solvane/foundation/date_time.hpp"

#include <cctype>
#include <cmath>

#include "solvane/foundation/errors.hpp"
#include "solvane/foundation/pyfmt.hpp"

namespace solvane {

namespace {

constexpr long long kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& year, int& month, int& day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(era * 400 + yoe + (month <= 2));
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

long long day_number(const DateTime& dt) {
  return days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day));
}

// The clock fields read as if they were UTC, in whole seconds.
long long wall_seconds(const DateTime& dt) {
  return day_number(dt) * kDay + dt.hour * 3600LL + dt.minute * 60LL + dt.second;
}

DateTime from_wall_seconds(long long wall, int microsecond) {
  DateTime dt;
  long long days = wall >= 0 ? wall / kDay : -((-wall + kDay - 1) / kDay);
  long long rest = wall - days * kDay;
  civil_from_days(days, dt.year, dt.month, dt.day);
  dt.hour = static_cast<int>(rest / 3600);
  dt.minute = static_cast<int>(rest / 60 % 60);
  dt.second = static_cast<int>(rest % 60);
  dt.microsecond = microsecond;
  return dt;
}

// Whole seconds and microseconds of a POSIX time, the microseconds rounded half
// to even as Python's fromtimestamp does.
void split_timestamp(double posix_seconds, long long& whole, int& microsecond) {
  // Far beyond the years 1 to 9999; a larger value would overflow the cast below.
  constexpr double kLimit = 1e14;
  if (!(std::fabs(posix_seconds) <= kLimit)) throw ValueError("timestamp out of range");
  double floor = std::floor(posix_seconds);
  whole = static_cast<long long>(floor);
  double us = std::nearbyint((posix_seconds - floor) * 1e6);
  if (us >= 1e6) {
    ++whole;
    us -= 1e6;
  }
  microsecond = static_cast<int>(us);
}

// Local clock fields of an instant, read as if they were UTC.
long long local_wall(long long u) {
  std::time_t t = static_cast<std::time_t>(u);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) throw ValueError("timestamp out of range");
  return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) *
             kDay +
         tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

// The instant whose local clock shows `t`: mktime's job, but with a fixed answer
// for skipped times (the offset before the change, or after it with fold 1) and
// repeated times (the occurrence `fold` names). Offsets change at most once a day.
long long local_to_posix(long long t, int fold) {
  long long a = local_wall(t) - t;
  long long u1 = t - a;
  long long t1 = local_wall(u1);
  long long b = 0;
  if (t1 == t) {
    long long probe = fold ? u1 + kDay : u1 - kDay;  // another offset there: t may occur twice
    b = local_wall(probe) - probe;
    if (a == b) return u1;
  } else {
    b = t1 - u1;
  }
  long long u2 = t - b;
  if (local_wall(u2) == t) return u2;
  if (t1 == t) return u1;
  return fold ? std::min(u1, u2) : std::max(u1, u2);  // in a gap
}

// 1 when the local clock showed `wall` already once before the instant u.
int fold_of(long long u, long long wall) {
  long long shift = wall - local_wall(u - kDay) - kDay;  // negative after a change back
  return shift < 0 && local_wall(u + shift) == wall ? 1 : 0;
}

// Dates outside the years 1 to 9999 have no text form and no way back.
DateTime checked_year(DateTime dt) {
  if (dt.year < 1 || dt.year > 9999) throw ValueError(fmt::format("year {} is out of range", dt.year));
  return dt;
}

DateTime add_days(DateTime dt, long long days) {
  dt.fold = 0;
  int year = 0, month = 0, day = 0;
  civil_from_days(day_number(dt) + days, year, month, day);
  if (year > 9999) throw ValueError("date value out of range");
  dt.year = year;
  dt.month = month;
  dt.day = day;
  return dt;
}

}  // namespace

DateTime DateTime::from_timestamp(double posix_seconds) {
  long long whole = 0;
  int us = 0;
  split_timestamp(posix_seconds, whole, us);
  long long wall = local_wall(whole);
  DateTime dt = checked_year(from_wall_seconds(wall, us));
  dt.fold = fold_of(whole, wall);
  return dt;
}

DateTime DateTime::from_timestamp(double posix_seconds, long utc_offset) {
  long long whole = 0;
  int us = 0;
  split_timestamp(posix_seconds, whole, us);
  DateTime dt = checked_year(from_wall_seconds(whole + utc_offset, us));
  dt.utc_offset = utc_offset;
  return dt;
}

double DateTime::timestamp() const {
  validate();
  if (utc_offset) {
    long long us = (wall_seconds(*this) - *utc_offset) * 1000000LL + microsecond;
    return static_cast<double>(us) / 1e6;
  }
  return static_cast<double>(local_to_posix(wall_seconds(*this), fold)) + microsecond / 1e6;
}

void DateTime::validate() const {
  if (year < 1 || year > 9999) throw ValueError(fmt::format("year {} is out of range", year));
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) throw ValueError("day is out of range for month");
  if (hour < 0 || hour > 23) throw ValueError("hour must be in 0..23");
  if (minute < 0 || minute > 59) throw ValueError("minute must be in 0..59");
  if (second < 0 || second > 59) throw ValueError("second must be in 0..59");
  if (microsecond < 0 || microsecond > 999999) throw ValueError("microsecond must be in 0..999999");
}

std::tm DateTime::to_tm() const {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  long long days = day_number(*this);
  tm.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  tm.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  tm.tm_isdst = -1;
  return tm;
}

std::string DateTime::isoformat(char sep) const {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", year, month, day, sep, hour, minute, second);
  if (microsecond) out += fmt::format(".{:06d}", microsecond);
  if (utc_offset) {
    long off = *utc_offset;
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
    if (off % 60) out += fmt::format(":{:02d}", off % 60);
  }
  return out;
}

DateTime add_wall_seconds(const DateTime& dt, long long seconds) {
  DateTime moved = checked_year(from_wall_seconds(wall_seconds(dt) + seconds, dt.microsecond));
  moved.utc_offset = dt.utc_offset;
  return moved;
}

double wall_seconds_between(const DateTime& from, const DateTime& to) {
  return static_cast<double>(wall_seconds(to) - wall_seconds(from)) +
         static_cast<double>(to.microsecond - from.microsecond) / 1e6;
}

double round_timestamp(double posix_seconds, long round_to, std::string_view to) {
  if (round_to == 0) throw ZeroDivisionError("float division by zero");
  double q = posix_seconds / static_cast<double>(round_to);
  double steps = to == "down" ? std::floor(q) : std::ceil(q);
  return steps * static_cast<double>(round_to);
}

DateTime round_time(const DateTime& dt, long round_to, std::string_view to) {
  double rounded = round_timestamp(dt.timestamp(), round_to, to);
  return dt.utc_offset ? DateTime::from_timestamp(rounded, *dt.utc_offset) : DateTime::from_timestamp(rounded);
}

DateTime round_time(const Clock& clock, long round_to, std::string_view to) {
  return DateTime::from_timestamp(round_timestamp(clock.now(), round_to, to));
}

DateTime next_datetime(const DateTime& current, int hour, const DateTimeFields& fields) {
  current.validate();
  DateTime candidate = current;
  candidate.hour = hour;
  if (fields.year) candidate.year = *fields.year;
  if (fields.month) candidate.month = *fields.month;
  if (fields.day) candidate.day = *fields.day;
  if (fields.minute) candidate.minute = *fields.minute;
  if (fields.second) candidate.second = *fields.second;
  if (fields.microsecond) candidate.microsecond = *fields.microsecond;
  candidate.validate();
  if (candidate <= current) {
    // Same result as adding one calendar day at a time, without the loop.
    candidate = add_days(candidate, std::max(1LL, day_number(current) - day_number(candidate)));
    if (candidate <= current) candidate = add_days(candidate, 1);
  }
  return candidate;
}

double next_timestamp(const DateTime& current, int hour, const DateTimeFields& fields) {
  return next_datetime(current, hour, fields).timestamp();
}

// ---------------------------------------------------------------- reading text

namespace {

// Date-time text read from the left; nothing is taken on a failed read.
class DateText {
 public:
  explicit DateText(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  // Up to `max` digits as a number; none when fewer than `min` are there.
  std::optional<int> digits(std::size_t min, std::size_t max) {
    std::size_t count = 0;
    int value = 0;
    while (count < max && is_digit(pos_ + count)) value = value * 10 + (text_[pos_ + count++] - '0');
    if (count < min) return std::nullopt;
    pos_ += count;
    return value;
  }

  // One or more fraction digits as microseconds: the first six count, further
  // ones are cut off.
  std::optional<int> microseconds() {
    const std::size_t start = pos_;
    auto value = digits(1, 6);
    if (!value) return std::nullopt;
    for (std::size_t count = pos_ - start; count < 6; ++count) *value *= 10;
    while (is_digit(pos_)) ++pos_;
    return value;
  }

  // Takes the literal when the text goes on with it.
  bool skip(std::string_view literal) {
    if (text_.substr(pos_, literal.size()) != literal) return false;
    pos_ += literal.size();
    return true;
  }

  // Takes the next character when it is one of `chars`; '\0' when not.
  char one_of(std::string_view chars) {
    if (at_end() || chars.find(text_[pos_]) == std::string_view::npos) return '\0';
    return text_[pos_++];
  }

 private:
  bool is_digit(std::size_t at) const {
    return at < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at])) != 0;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool in_range(const DateTime& dt) {
  try {
    dt.validate();
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

// "HH", then ":MM" (always, with `minute_required`), ":SS" and a fraction,
// each optional after the one before.
bool read_clock_time(DateText& in, DateTime& dt, bool minute_required) {
  const auto hour = in.digits(2, 2);
  if (!hour) return false;
  dt.hour = *hour;
  if (!in.skip(":")) return !minute_required;
  const auto minute = in.digits(2, 2);
  if (!minute) return false;
  dt.minute = *minute;
  if (!in.skip(":")) return true;
  const auto second = in.digits(2, 2);
  if (!second) return false;
  dt.second = *second;
  if (in.one_of(".,") == '\0') return true;
  const auto microsecond = in.microseconds();
  if (!microsecond) return false;
  dt.microsecond = *microsecond;
  return true;
}

// "Z", "z" or a sign, "HH", an optional ":" and "MM"; nothing when none follows.
bool read_zone(DateText& in, DateTime& dt) {
  if (in.one_of("Zz") != '\0') {
    dt.utc_offset = 0;
    return true;
  }
  const char sign = in.one_of("+-");
  if (sign == '\0') return true;
  const auto hours = in.digits(2, 2);
  if (!hours) return false;
  in.skip(":");
  const auto minutes = in.digits(2, 2);
  if (!minutes || *hours > 23 || *minutes > 59) return false;
  dt.utc_offset = (sign == '-' ? -1L : 1L) * (*hours * 3600L + *minutes * 60L);
  return true;
}

ValueError invalid_isoformat(std::string_view text) {
  return ValueError(fmt::format("Invalid isoformat string: {}", pyfmt::py_repr(text)));
}

}  // namespace

DateTime parse_iso_date_time(std::string_view text) {
  DateText in(text);
  DateTime dt;
  const auto year = in.digits(4, 4);
  const auto month = year && in.skip("-") ? in.digits(2, 2) : std::nullopt;
  const auto day = month && in.skip("-") ? in.digits(2, 2) : std::nullopt;
  if (!day) throw invalid_isoformat(text);
  dt.year = *year;
  dt.month = *month;
  dt.day = *day;
  if (!in.at_end()) {
    if (in.one_of("T ") == '\0' || !read_clock_time(in, dt, true) || !read_zone(in, dt)) throw invalid_isoformat(text);
  }
  if (!in.at_end() || !in_range(dt)) throw invalid_isoformat(text);
  return dt;
}

DateTime parse_iso_time_of_day(const DateTime& day, std::string_view time_text) {
  DateTime dt{day.year, day.month, day.day, 0, 0, 0, 0};
  if (time_text.empty()) return dt;
  DateText in(time_text);
  if (in.one_of("T ") == '\0' || !read_clock_time(in, dt, false) || !in.at_end() || !in_range(dt)) {
    throw invalid_isoformat(fmt::format("{:04d}-{:02d}-{:02d}{}", dt.year, dt.month, dt.day, time_text));
  }
  return dt;
}

DateTime parse_ymd_hms(std::string_view text, std::string_view sep, std::string_view suffix) {
  DateText in(text);
  DateTime dt;
  bool ok = true;
  const auto field = [&](int& out, std::size_t min, std::size_t max, std::string_view then) {
    const auto value = ok ? in.digits(min, max) : std::nullopt;
    ok = value && in.skip(then);
    if (ok) out = *value;
  };
  field(dt.year, 4, 4, "-");
  field(dt.month, 1, 2, "-");
  field(dt.day, 1, 2, sep);
  field(dt.hour, 1, 2, ":");
  field(dt.minute, 1, 2, ":");
  field(dt.second, 1, 2, suffix);
  if (!ok || !in.at_end()) {
    throw ValueError(fmt::format("time data {} does not match format '%Y-%m-%d{}%H:%M:%S{}'", pyfmt::py_repr(text),
                                 sep, suffix));
  }
  dt.validate();
  return dt;
}

}  // namespace solvane
