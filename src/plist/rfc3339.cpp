#include "plist/rfc3339.h"

#include <charconv>
#include <chrono>
#include <limits>

namespace kelvane::plist::detail {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

void appendDigits(std::string& out, int value, int width) {
  char buf[8];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads exactly `width` decimal digits at text[pos].
bool readDigits(std::string_view text, std::size_t pos, std::size_t width, int& value) {
  if (text.size() < pos + width) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Seconds plus nanoseconds since 1970 as a Date. Instants outside the roughly 584 years a
// 64-bit nanosecond count covers saturate at its ends rather than wrap around.
Date dateFromUnix(std::int64_t seconds, std::int64_t nanos) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t total;
  if (__builtin_mul_overflow(seconds, kNanosPerSecond, &total) || __builtin_add_overflow(total, nanos, &total))
    return Date{seconds < 0 ? min : max};
  return Date{total};
}

}  // namespace

void appendRFC3339(std::string& out, Date d) {
  using namespace std::chrono;
  // Floor division: an instant before 1970 with a fraction belongs to the earlier second.
  std::int64_t secs = d.unixNanos / kNanosPerSecond;
  if (d.unixNanos % kNanosPerSecond < 0) --secs;
  const sys_seconds tp{seconds{secs}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<int>(static_cast<unsigned>(ymd.month())), 2);
  out += '-';
  appendDigits(out, static_cast<int>(static_cast<unsigned>(ymd.day())), 2);
  out += 'T';
  appendDigits(out, static_cast<int>(hms.hours().count()), 2);
  out += ':';
  appendDigits(out, static_cast<int>(hms.minutes().count()), 2);
  out += ':';
  appendDigits(out, static_cast<int>(hms.seconds().count()), 2);
  out += 'Z';
}

Result<Date> parseRFC3339(std::string_view text) {
  using namespace std::chrono;
  auto bad = [&] { return fail("plist: invalid date \"" + std::string(text) + "\""); };
  int y, mo, d, h, mi, s;
  // YYYY-MM-DDTHH:MM:SS
  if (!readDigits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !readDigits(text, 5, 2, mo) ||
      text[7] != '-' || !readDigits(text, 8, 2, d) || text[10] != 'T' || !readDigits(text, 11, 2, h) ||
      text[13] != ':' || !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s))
    return bad();
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = kNanosPerSecond;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      // Digits beyond nanoseconds are read and dropped.
      if (scale > 1) {
        scale /= 10;
        nanos += (text[pos] - '0') * scale;
      }
    }
    if (pos == start) return bad();
  }

  std::int64_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!readDigits(text, pos + 1, 2, oh) || text.size() < pos + 6 || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59)
      return bad();
    offset = (oh * 60 + om) * 60;
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  const std::int64_t secs = sys_days{ymd}.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s - offset;
  return dateFromUnix(secs, nanos);
}

}  // namespace kelvane::plist::detail
