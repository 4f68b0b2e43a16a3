#include "client/report.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/json/serialize.hpp>

namespace brontavel::client {

namespace json = boost::json;

namespace {

// Rounded so the JSON carries no noise digits: times to the microsecond, rates to the bit.
double rounded(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

std::int64_t wholeBits(double bitsPerSecond) { return std::llround(bitsPerSecond); }

// A statistic of too few samples says nothing: null, not a number.
json::value statistic(bool known, double value, double perUnit) {
  if (!known) return nullptr;
  return rounded(value, perUnit);
}

json::object latencyJson(LatencySummary const& s) {
  bool const known = enoughSamples(s);
  return {{"medianMs", statistic(known, s.medianMs, 1000)},
          {"p90Ms", statistic(known, s.p90Ms, 1000)},
          {"jitterMs", statistic(known, s.jitterMs, 1000)},
          {"samples", s.samples}};
}

json::value directionJson(std::optional<DirectionResult> const& d) {
  if (!d) return nullptr;
  json::array intervals;
  for (Interval const& i : d->intervals) {
    intervals.push_back(json::object{{"seconds", rounded(i.seconds, 1000)},
                                     {"bitsPerSecond", wholeBits(i.bitsPerSecond)},
                                     {"bytes", i.bytes},
                                     {"streams", i.streams}});
  }
  json::array probes;
  for (Probe const& p : d->probes) {
    probes.push_back(json::object{{"seconds", rounded(p.seconds, 1000)},
                                  {"connectMs", rounded(p.connectMs, 1000)},
                                  {"roundTripMs", rounded(p.roundTripMs, 1000)}});
  }
  return json::object{{"bitsPerSecond", wholeBits(d->bitsPerSecond)},
                      {"bytes", d->bytes},
                      {"seconds", rounded(d->seconds, 1000)},
                      {"streams", d->streams},
                      {"steady", d->steady},
                      {"countedFromSeconds", rounded(d->countedFrom, 1000)},
                      {"totalBytes", d->totalBytes},
                      {"totalSeconds", rounded(d->totalSeconds, 1000)},
                      {"loadedLatency", latencyJson(d->loaded)},
                      {"loadedConnect", latencyJson(d->loadedConnect)},
                      {"rpm", statistic(enoughSamples(d->loaded), d->rpm, 10)},
                      {"intervals", std::move(intervals)},
                      {"probes", std::move(probes)}};
}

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

std::string line(json::value const& value) { return jsonText(value) + "\n"; }

std::string printed(char const* format, auto... values) {
  char text[256];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

std::string latencyRow(char const* label, LatencySummary const& s, char const* what) {
  if (s.samples == 0) return printed("%-20s no samples\n", label);
  if (!enoughSamples(s)) return printed("%-20s too few samples (%zu %s)\n", label, s.samples, what);
  return printed("%-20s %9.2f ms median  %9.2f ms p90  %8.2f ms jitter  (%zu %s)\n", label,
                 s.medianMs, s.p90Ms, s.jitterMs, s.samples, what);
}

std::string megabytes(std::uint64_t bytes) {
  return printed("%.1f MB", static_cast<double>(bytes) / 1e6);
}

std::string directionRows(char const* label, DirectionResult const& d) {
  std::string rows = printed("%-20s %12s  %d stream%s, %.1f s, %s%s\n", label,
                             formatRate(d.bitsPerSecond).c_str(), d.streams, d.streams == 1 ? "" : "s",
                             d.seconds, megabytes(d.bytes).c_str(),
                             d.steady                ? ", steady state"
                             : d.countedFrom > 0     ? ", counted from half time (still growing)"
                                                     : ", whole phase (the ramp had not ended)");
  rows += latencyRow("  loaded latency", d.loaded, "probes");
  rows += latencyRow("  loaded connect", d.loadedConnect, "probes");
  if (enoughSamples(d.loaded)) rows += printed("%-20s %9.0f RPM\n", "  responsiveness", d.rpm);
  return rows;
}

}  // namespace

std::string rfc3339Now() {
  auto const now = std::chrono::system_clock::now();
  std::time_t const seconds = std::chrono::system_clock::to_time_t(now);
  auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return printed("%s.%03dZ", text, static_cast<int>(millis));
}

std::string formatRate(double bitsPerSecond) {
  static constexpr char const* units[] = {"bit/s", "kbit/s", "Mbit/s", "Gbit/s", "Tbit/s"};
  std::size_t unit = 0;
  double value = bitsPerSecond;
  while (value >= 999.5 && unit + 1 < std::size(units)) {
    value /= 1000;
    ++unit;
  }
  int const decimals = value >= 99.95 ? 0 : value >= 9.995 ? 1 : 2;
  return printed("%.*f %s", decimals, value, units[unit]);
}

json::value toJson(Result const& r) {
  return json::object{{"url", r.url},
                      {"startedAt", r.startedAt},
                      {"cutShort", r.cutShort},
                      {"download", directionJson(r.download)},
                      {"upload", directionJson(r.upload)},
                      {"latency", json::object{{"idle", latencyJson(r.idle)},
                                               {"idleConnect", latencyJson(r.idleConnect)},
                                               {"loaded", latencyJson(r.loaded)}}},
                      {"responsiveness", json::object{{"rpm", statistic(enoughSamples(r.loaded), r.rpm, 10)}}}};
}

json::value resultDocument(Result const& result, std::string_view error) {
  json::value document = toJson(result);
  if (!error.empty()) document.as_object()["error"] = error;
  return document;
}

std::string jsonText(json::value const& value) {
  std::string text;
  appendJson(text, value);
  return text;
}

std::string summaryTable(Result const& r) {
  std::string table = printed("%s, %s%s\n", r.url.c_str(), r.startedAt.c_str(),
                              r.cutShort ? "  (cut short: what was measured before Ctrl-C)" : "");
  table += latencyRow("idle latency", r.idle, "round trips");
  table += latencyRow("idle connect", r.idleConnect, "connects");
  if (r.download) table += directionRows("download", *r.download);
  if (r.upload) table += directionRows("upload", *r.upload);
  if (r.download || r.upload) {
    table += latencyRow("loaded latency", r.loaded, "probes");
    if (enoughSamples(r.loaded)) table += printed("%-20s %9.0f RPM\n", "responsiveness", r.rpm);
  }
  return table;
}

std::string startEvent(std::string_view url, std::string_view startedAt) {
  return line(json::object{{"event", "start"}, {"url", url}, {"startedAt", startedAt}});
}

std::string phaseEvent(std::string_view phase, double duration) {
  return line(json::object{{"event", "phase"}, {"phase", phase}, {"seconds", duration}});
}

std::string intervalEvent(std::string_view phase, Interval const& i) {
  return line(json::object{{"event", "interval"},
                           {"phase", phase},
                           {"seconds", rounded(i.seconds, 1000)},
                           {"bitsPerSecond", wholeBits(i.bitsPerSecond)},
                           {"bytes", i.bytes},
                           {"streams", i.streams}});
}

std::string endEvent(Result const& result) {
  return line(json::object{{"event", "end"}, {"result", toJson(result)}});
}

std::string errorEvent(std::string_view message) {
  return line(json::object{{"event", "error"}, {"message", message}});
}

}  // namespace brontavel::client
