/*
 * Turns single values into the text the outputs share, and reads durations back from text. JSON
 * goes through a recursive writer that lays out objects and arrays itself and leaves every other
 * kind but doubles to Boost.JSON, so that doubles alone get their own notation. Rates and volumes
 * pick their unit by the value as it will look once rounded. No function keeps state between
 * calls.
 */
#include "client/output/format.hpp"

#include <charconv>
#include <cmath>
#include <ctime>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>

namespace brontavel::client {

namespace json = boost::json;

namespace {

void appendJson(std::string& text, json::value const& value) {
  switch (value.kind()) {
    case json::kind::object: {
      text += '{';
      bool first = true;
      for (auto const& [key, member] : value.get_object()) {
        if (!first) text += ',';
        first = false;
        text += json::serialize(json::string_view{key});
        text += ':';
        appendJson(text, member);
      }
      text += '}';
      break;
    }
    case json::kind::array: {
      text += '[';
      bool first = true;
      for (auto const& element : value.get_array()) {
        if (!first) text += ',';
        first = false;
        appendJson(text, element);
      }
      text += ']';
      break;
    }
    case json::kind::double_: {
      double const number = value.get_double();
      // Fixed notation needs the room: the largest double has 309 digits before the point, the
      // smallest ones over 320 after it.
      char digits[400];
      // Fixed notation, as few digits as read back to the same value; JSON has no NaN.
      auto const [end, ec] = std::to_chars(digits, digits + sizeof digits, number, std::chars_format::fixed);
      text += std::isfinite(number) && ec == std::errc{} ? std::string_view(digits, end - digits) : "null";
      break;
    }
    default:
      text += json::serialize(value);
  }
}

}  // namespace

std::optional<Seconds> parseDuration(std::string_view text) {
  double value = 0;
  auto const [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reads "inf" and "nan" as numbers, so the finite test has to turn them away.
  if (ec != std::errc{} || end == text.data() || !std::isfinite(value) || value < 0) return std::nullopt;
  std::string_view const unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  struct Unit {
    std::string_view name;
    double seconds;
  };
  // The whole rest must equal a unit, so "5 s" and "5sec" give nothing, while "1.5h" gives 1.5 *
  // 3600 = 5400 seconds.
  for (Unit const u : {Unit{"", 1}, Unit{"s", 1}, Unit{"ms", 1e-3}, Unit{"m", 60}, Unit{"min", 60}, Unit{"h", 3600},
                       Unit{"d", 86400}}) {
    if (unit == u.name) return Seconds(value * u.seconds);
  }
  return std::nullopt;
}

std::string rfc3339Now() { return rfc3339(std::chrono::system_clock::now()); }

std::string rfc3339(std::chrono::system_clock::time_point time) {
  std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
  // strftime has no field for fractions, so the milliseconds are taken from the time point itself.
  auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", text, static_cast<int>(millis));
}

std::string formatRate(double bitsPerSecond) {
  static constexpr char const* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
  std::size_t unit = 0;
  double value = bitsPerSecond;
  // The bound is 999.5 because that would round to 1000: 999600 bit/s passes 999.6 kbit/s and ends
  // as "1.00 Mbit/s".
  while (value >= 999.5 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  // The bounds sit where rounding adds a digit: 9.996 takes one decimal and reads "10.0", not
  // "10.00".
  int const decimals = value >= 99.95 ? 0 : value >= 9.995 ? 1 : 2;
  return fmt::format("{:.{}f} {}", value, decimals, units[unit]);
}

std::string formatVolume(std::uint64_t bytes) {
  double const megabytes = static_cast<double>(bytes) / 1e6;
  // From 999.95 on, one decimal would print "1000.0 MB"; such a volume reads "1.00 GB" instead.
  if (megabytes < 999.95) return fmt::format("{:.1f} MB", megabytes);
  return fmt::format("{:.2f} GB", megabytes / 1e3);
}

std::string csvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

std::string jsonText(json::value const& value) {
  std::string text;
  appendJson(text, value);
  return text;
}

}  // namespace brontavel::client
