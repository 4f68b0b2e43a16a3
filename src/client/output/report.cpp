/*
 * Renders a measurement's result as a JSON document, a CSV header and row, a text table, or JSON
 * events of one line each. The document is the centre: toJson builds it, resultDocument adds an
 * error to it, endEvent wraps it, and csvLine looks its fields up in it by path, so a JSON key
 * renamed here silently empties its CSV column. The table reads the result directly, but asks the
 * same questions about sample counts and rejected phases before it shows a figure. The list of CSV
 * columns, built on first use, is all that outlives a call.
 */
#include "client/output/report.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include <fmt/format.h>

namespace brontavel::client {


namespace json = boost::json;

namespace {

// Rounded so the JSON carries no noise digits: times to the microsecond, rates to the bit.
double rounded(double value, double perUnit) { return std::round(value * perUnit) / perUnit; }

// An integer, so the JSON shows no decimal point: 94312345.6 becomes 94312346.
std::int64_t wholeBits(double bitsPerSecond) { return std::llround(bitsPerSecond); }

// A statistic of too few samples says nothing: null, not a number.
json::value statistic(bool known, double value, double perUnit) {
  if (!known) return nullptr;
  return rounded(value, perUnit);
}

json::object latencyJson(LatencySummary const& s) {
  // One test governs all three statistics, while the sample count is written regardless, so a
  // reader can tell why they are null.
  bool const known = enoughSamples(s);
  return {{"medianMs", statistic(known, s.medianMs, 1000)},
          {"p90Ms", statistic(known, s.p90Ms, 1000)},
          {"jitterMs", statistic(known, s.jitterMs, 1000)},
          {"samples", s.samples}};
}

// `rejected`: the delivery rate is the rate of replies that failed their checks. `counted`:
// what the counted window alone sent and retransmitted.
json::value tcpJson(TcpView const& t, TcpView const& counted, Direction direction, bool rejected) {
  // Without a stream behind the view the whole object is null, which also leaves the CSV's
  // round-trip fields empty.
  if (t.streams == 0) return nullptr;
  // In a download the far end sends the data, so this end's segment and retransmit counts would
  // say nothing of the load. The round trip is the receiver's own estimate, null when no stream
  // had one.
  if (direction == Direction::download) {
    return json::object{{"streams", t.streams},
                        {"rttMs", statistic(t.receiverRttStreams > 0, t.receiverRttMs, 1000)},
                        {"minRttMs", rounded(t.minRttMs, 1000)},
                        {"outOfOrderPackets", t.outOfOrder}};
  }
  // Shares are fractions kept to six decimals, so 0.00042857 is written as 0.000429. With no
  // segment sent a share is null, not 0, which would read as a clean transfer.
  return json::object{{"streams", t.streams},
                      {"segmentsSent", t.segmentsSent},
                      {"retransmits", t.retransmits},
                      {"retransmitShare", statistic(t.segmentsSent > 0, t.retransmitShare(), 1e6)},
                      {"countedSegmentsSent", counted.segmentsSent},
                      {"countedRetransmits", counted.retransmits},
                      {"countedRetransmitShare", statistic(counted.segmentsSent > 0, counted.retransmitShare(), 1e6)},
                      {"rttMs", rounded(t.rttMs, 1000)},
                      {"minRttMs", rounded(t.minRttMs, 1000)},
                      {"congestionWindowBytes", t.congestionWindowBytes},
                      {"deliveryRateBitsPerSecond",
                       rejected ? json::value(nullptr) : json::value(std::llround(t.deliveryBitsPerSecond))}};
}

// A figure needs as many foreign probes behind it as any latency statistic.
bool rpmKnown(Responsiveness const& r) { return r.rpm > 0 && r.terms.foreignProbes >= minimumSamples; }

json::object responsivenessJson(Responsiveness const& r) {
  bool const known = rpmKnown(r);
  json::value const none = nullptr;
  // Confidence and the probe counts are written even when the figure is null, as they show what
  // stood behind it. The TLS term needs a value of its own as well; the 0 of value_or only fills
  // an argument that statistic() then ignores.
  return {{"rpm", statistic(known, r.rpm, 10)},
          {"confidence", confidenceName(r.confidence)},
          {"band", known ? json::value(bandName(r.rpm)) : none},
          {"tcpForeignMs", statistic(known, r.terms.tcpForeignMs, 1000)},
          {"tlsForeignMs", statistic(known && r.terms.tlsForeignMs, r.terms.tlsForeignMs.value_or(0), 1000)},
          {"httpForeignMs", statistic(known, r.terms.httpForeignMs, 1000)},
          {"httpSelfMs", statistic(known, r.terms.httpSelfMs, 1000)},
          {"foreignProbes", r.terms.foreignProbes},
          {"selfProbes", r.terms.selfProbes}};
}

// The draft's revision and the parameters the figures were taken with: -09 marks its 5 s
// interval as provisional, and the 1 s of the revisions before stays this client's.
json::object responsivenessParameters() {
  // The shares are fractions in the code and whole percents here. They are rounded, not truncated,
  // because a product can fall just short: 0.29 * 100 is 28.999999999999996 in a double, which
  // truncation would turn into 28.
  return {{"draft", responsivenessDraft},
          {"intervalSeconds", intervalSeconds},
          {"movingAverageIntervals", movingAverageDistance},
          {"trimmedMeanPercent", std::lround(trimmedMeanShare * 100)},
          {"stabilityTolerancePercent", std::lround(stabilityTolerance * 100)},
          {"maxProbePairsPerSecond", maxProbesPerSecond},
          {"probeCapacityPercent", std::lround(probeCapacityShare * 100)}};
}

// Used for the run's overall figure only; the directions call responsivenessJson themselves, so
// the document holds the parameters once.
json::object responsivenessWithParameters(Responsiveness const& r) {
  json::object out = responsivenessJson(r);
  out["parameters"] = responsivenessParameters();
  return out;
}

json::value directionJson(std::optional<DirectionResult> const& d, Direction direction, bool withSamples) {
  // A direction without a result is null as a whole, and csvLine then leaves all of its columns
  // empty.
  if (!d) return nullptr;
  // Bytes of a rejected phase came in replies that failed their checks: no figure of them.
  json::value const none = nullptr;
  json::array intervals;
  for (Interval const& i : d->intervals) {
    // A rejected phase keeps an empty interval array, and its rate and byte sums below become
    // null. Its probes and latencies are still written.
    if (d->rejected) break;
    intervals.push_back(json::object{{"seconds", rounded(i.seconds, 1000)},
                                     {"bitsPerSecond", wholeBits(i.bitsPerSecond)},
                                     {"bytes", i.bytes},
                                     {"streams", i.streams}});
  }
  json::array probes;
  for (Probe const& p : d->probes) {
    json::object probe{{"seconds", rounded(p.seconds, 1000)},
                       {"connectMs", rounded(p.connectMs, 1000)},
                       {"roundTripMs", rounded(p.roundTripMs, 1000)}};
    if (p.tlsMs) probe["tlsMs"] = rounded(*p.tlsMs, 1000);  // the whole handshake
    probes.push_back(std::move(probe));
  }
  json::object responsiveness = responsivenessJson(d->responsiveness);
  // Which samples the figure took, so it can be recomputed from them.
  responsiveness["fromSeconds"] = rounded(d->responsiveness.fromSeconds, 1e6);
  // Both ends of the window are kept to the microsecond, as the samples' times are below. Rounding
  // alike keeps their order, so a sample inside the window is not moved out of it.
  responsiveness["toSeconds"] = rounded(d->responsiveness.toSeconds, 1e6);
  responsiveness["intervals"] = d->responsiveness.intervals;
  // The "rpm" entry has to stand before "responsiveness": the list is taken in order, and the
  // second entry moves the object from which the first one copies its value. The interval and
  // probe arrays are moved too, so none of the three may be used after this statement.
  json::object out{{"bitsPerSecond", d->rejected ? none : json::value(wholeBits(d->bitsPerSecond))},
                      {"bytes", d->rejected ? none : json::value(d->bytes)},
                      {"seconds", rounded(d->seconds, 1000)},
                      {"streams", d->streams},
                      {"steady", d->steady},
                      {"startedAt", rfc3339(d->startedAt)},
                      {"countedFromSeconds", rounded(d->countedFrom, 1000)},
                      {"totalBytes", d->rejected ? none : json::value(d->totalBytes)},
                      {"totalSeconds", rounded(d->totalSeconds, 1000)},
                      {"capped", d->capped},
                      {"loadedLatency", latencyJson(d->loaded)},
                      {"loadedConnect", latencyJson(d->loadedConnect)},
                      {"rpm", responsiveness["rpm"]},
                      {"responsiveness", std::move(responsiveness)},
                      {"tcp", tcpJson(d->tcp, d->tcp.since(d->tcpAtCount), direction, d->rejected)},
                      {"intervals", std::move(intervals)},
                      {"probes", std::move(probes)}};
  if (withSamples) {
    // The raw samples are written only on request; without them the key is absent, not null.
    json::array samples;
    for (Sample const& sample : d->samples) {
      samples.push_back(json::object{{"kind", sampleKindName(sample.kind)},
                                     {"seconds", rounded(sample.seconds, 1e6)},
                                     {"ms", rounded(sample.ms, 1000)}});
    }
    out["samples"] = std::move(samples);
  }
  return out;
}


// The serializer escapes line breaks inside strings, so the newline added here is the only one and
// a reader can take one event per line.
std::string line(json::value const& value) { return jsonText(value) + "\n"; }

// The table fits an 80-column terminal, as the progress line does: each row's label takes
// labelWidth columns, and a row longer than tableWidth goes on under its figures.
constexpr std::size_t tableWidth = 80;
// The rows pad their label to 16 columns and put one space after it, which makes 17. A longer
// label would push its figures out of line with the indent of continued rows.
constexpr std::size_t labelWidth = 17;
constexpr std::size_t commaReach = 20;  // a comma this near the last space breaks the row instead

// Three outcomes: no sample at all, too few for statistics with the count shown, or the full row.
// `what` names the things counted, such as "probes".
std::string latencyRow(char const* label, LatencySummary const& s, char const* what) {
  if (s.samples == 0) return fmt::format("{:<16} no samples\n", label);
  if (!enoughSamples(s)) return fmt::format("{:<16} too few samples ({} {})\n", label, s.samples, what);
  return fmt::format("{:<16} {:8.2f} ms median {:8.2f} p90 {:7.2f} jitter ({} {})\n", label, s.medianMs, s.p90Ms,
                     s.jitterMs, s.samples, what);
}

// Rows longer than tableWidth broken after a comma near their end or else at a space, the rest indented to
// the figures' column; a word longer than a row (a URL) stays whole.
std::string fitted(std::string_view table) {
  std::string out;
  std::string const indent(labelWidth, ' ');
  while (!table.empty()) {
    std::size_t const end = table.find('\n');
    std::string_view row = table.substr(0, end);
    // A last row without a newline ends the loop here and still gets one below.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    std::size_t width = tableWidth;  // what is left of a row after its indent
    while (row.size() > width) {
      // A space at index 80 still counts, since the 80 characters before it fill the row exactly.
      std::size_t space = row.rfind(' ', width);
      std::size_t const comma = row.rfind(", ", width - 1);
      // With the last space at 78, a comma at 60 wins, as 60 + 1 + 20 reaches 78; a comma at 50
      // gives 71, and the row breaks at the space. The break is the space after the comma, so the
      // comma stays on the upper row.
      if (comma != std::string_view::npos && space != std::string_view::npos && comma + 1 + commaReach >= space) {
        space = comma + 1;
      }
      // A break this far left would leave little more than the label on its row, so the rest is
      // kept in one piece even if it is too long.
      if (space == std::string_view::npos || space <= labelWidth) break;
      // Columns are parted by runs of spaces, so the run around the break is dropped on both
      // sides: none trail on this row, and the next starts right at the indent.
      out.append(row.substr(0, row.find_last_not_of(' ', space) + 1)).append("\n").append(indent);
      row = row.substr(row.find_first_not_of(' ', space));
      // Continued rows carry the indent, which leaves them 80 - 17 = 63 columns of text.
      width = tableWidth - labelWidth;
    }
    out.append(row).append("\n");
  }
  return out;
}

std::string tcpRow(TcpView const& t, TcpView const& counted, Direction direction) {
  // An empty string means no row, so the caller can append the outcome without a test.
  if (t.streams == 0) return {};
  if (direction == Direction::download) {
    if (t.receiverRttStreams == 0) return fmt::format("{:<16} min rtt {:.2f} ms\n", "  tcp", t.minRttMs);
    return fmt::format("{:<16} {:8.2f} ms rtt as receiver, {:.2f} ms min\n", "  tcp", t.receiverRttMs, t.minRttMs);
  }
  // The shares are shown in percent here but as fractions in the JSON: 0.00042857 reads "0.043 %".
  // The counts come first for the whole phase, then for the counted window alone.
  return fmt::format("{:<16} {:8.2f} ms rtt, {:.2f} ms min, cwnd {:.0f} kB, delivery {}\n"
                     "{:<16} {:8} ({:.3f} %) over the phase, {} ({:.3f} %) counted\n",
                     "  tcp", t.rttMs, t.minRttMs, static_cast<double>(t.congestionWindowBytes) / 1e3,
                     formatRate(t.deliveryBitsPerSecond), "  retransmits", t.retransmits, 100 * t.retransmitShare(),
                     counted.retransmits, 100 * counted.retransmitShare());
}

std::string responsivenessRow(char const* label, Responsiveness const& r) {
  // An unknown figure gets no row, where the JSON writes null.
  if (!rpmKnown(r)) return {};
  return fmt::format("{:<16} {:8.0f} RPM  {}, {} confidence\n", label, r.rpm, bandName(r.rpm),
                     confidenceName(r.confidence));
}

std::string directionRows(char const* label, DirectionResult const& d, Direction direction) {
  // One row replaces the whole block, latencies included, though the JSON still carries those.
  if (d.rejected) return fmt::format("{:<16} no figure: a reply of the phase failed its checks\n", label);
  // The first remark that holds wins, so the order matters: a capped phase says so even if it was
  // steady. Past the steady and varied cases, a countedFrom above 0 means that only a later part
  // of the phase was counted, and 0 that all of it was.
  std::string rows = fmt::format("{:<16} {:>11}  {} stream{}, {:.1f} s, {}{}\n", label, formatRate(d.bitsPerSecond),
                                 d.streams, d.streams == 1 ? "" : "s", d.seconds, formatVolume(d.bytes),
                             d.capped                ? ", --max-bytes reached"
                             : d.steady              ? ", steady state"
                             : d.varied              ? ", not steady (the rate varied over the window)"
                             : d.countedFrom > 0     ? ", counted from half time (still growing)"
                                                     : ", whole phase (the ramp had not ended)");
  rows += latencyRow("  loaded latency", d.loaded, "probes");
  rows += latencyRow("  loaded connect", d.loadedConnect, "probes");
  rows += responsivenessRow("  responsiveness", d.responsiveness);
  // since() leaves what was added after the counted window opened, as in the JSON, so both outputs
  // agree on the counted retransmits.
  rows += tcpRow(d.tcp, d.tcp.since(d.tcpAtCount), direction);
  return rows;
}

// A CSV column and where its value sits in the JSON document.
struct CsvColumn {
  std::string name;
  std::vector<std::string> path;
};

// Header and rows are both made from this one list, so they cannot fall out of step. Its order is
// the order of the fields: a column put in the middle shifts the later ones for anyone who reads
// them by position.
std::vector<CsvColumn> const& csvColumns() {
  // The static is filled on the first call, which the language guards against threads that arrive
  // together, and is only read afterwards.
  static std::vector<CsvColumn> const columns = [] {
    std::vector<CsvColumn> c{{"startedAt", {"startedAt"}},
                             {"url", {"url"}},
                             {"address", {"address"}},
                             {"cutShort", {"cutShort"}},
                             {"simultaneous", {"simultaneous"}},
                             {"idleMedianMs", {"latency", "idle", "medianMs"}},
                             {"idleP90Ms", {"latency", "idle", "p90Ms"}},
                             {"idleJitterMs", {"latency", "idle", "jitterMs"}},
                             {"idleConnectMedianMs", {"latency", "idleConnect", "medianMs"}}};
    for (char const* d : {"download", "upload"}) {
      // Puts the direction in front of both name and path: for the download, "RttMs" becomes the
      // column "downloadRttMs" with the path download, tcp, rttMs.
      auto add = [&](char const* column, std::vector<std::string> path) {
        path.insert(path.begin(), d);
        c.push_back({d + std::string(column), std::move(path)});
      };
      add("BitsPerSecond", {"bitsPerSecond"});
      add("Streams", {"streams"});
      add("Seconds", {"seconds"});
      add("Bytes", {"bytes"});
      add("Steady", {"steady"});
      add("LoadedMedianMs", {"loadedLatency", "medianMs"});
      add("LoadedP90Ms", {"loadedLatency", "p90Ms"});
      add("Rpm", {"rpm"});
      add("RttMs", {"tcp", "rttMs"});
      add("MinRttMs", {"tcp", "minRttMs"});
      // The download's tcp object has no such keys, so columns for them would stay empty in every
      // row.
      if (std::string_view(d) == "upload") {
        add("Retransmits", {"tcp", "retransmits"});
        add("RetransmitShare", {"tcp", "retransmitShare"});
      }
    }
    c.push_back({"loadedMedianMs", {"latency", "loaded", "medianMs"}});
    c.push_back({"loadedP90Ms", {"latency", "loaded", "p90Ms"}});
    c.push_back({"rpm", {"responsiveness", "rpm"}});
    // Only resultDocument writes this key, so a row made straight from toJson leaves the field
    // empty.
    c.push_back({"error", {"error"}});
    c.push_back({"warnings", {"warnings"}});
    return c;
  }();
  return columns;
}

// One CSV field for the warnings: "code: sentence", separated by "; " (no sentence has one).
std::string warningsText(json::array const& warnings) {
  std::string text;
  for (auto const& w : warnings) {
    auto const* object = w.if_object();
    if (object == nullptr) continue;
    if (!text.empty()) text += "; ";
    // Each entry needs both keys, as toJson writes them, since at() throws for a missing one.
    text.append(object->at("code").as_string()).append(": ").append(object->at("message").as_string());
  }
  return text;
}

}  // namespace


std::string csvHeader() {
  std::string header;
  // Names are written without quoting, so a column name must hold no comma, quote or line break.
  for (CsvColumn const& column : csvColumns()) header.append(header.empty() ? "" : ",").append(column.name);
  return header + "\n";
}

std::string csvLine(json::value const& document) {
  std::string text;
  bool first = true;
  for (CsvColumn const& column : csvColumns()) {
    if (!first) text += ',';
    first = false;
    // Follows the path one key at a time from the root. A step into something that is no object,
    // such as a direction that is null, or to a missing key ends the walk with a null pointer.
    json::value const* value = &document;
    for (std::string const& key : column.path) {
      auto const* object = value->if_object();
      value = object != nullptr ? object->if_contains(key) : nullptr;
      if (value == nullptr) break;
    }
    // The comma is already written at this point, so skipping the value leaves an empty field and
    // the row keeps as many fields as the header.
    if (value == nullptr || value->is_null()) continue;  // empty: not measured, or too few samples
    // An array is taken to be the warnings, the only path in the list that leads to one. A column
    // for another array would need a case of its own. No warnings give an empty field.
    if (auto const* list = value->if_array()) {
      text += csvField(warningsText(*list));
      continue;
    }
    // Numbers and booleans cannot hold a comma or a quote, so their JSON text goes in as it is.
    text += value->is_string() ? csvField(value->get_string()) : jsonText(*value);
  }
  return text + "\n";
}





// The TLS the connections negotiated; null over plain http.
json::value tlsJson(Result const& r) {
  if (r.tlsVersion.empty()) return nullptr;
  return json::object{{"version", r.tlsVersion}, {"cipher", r.tlsCipher}};
}

json::value toJson(Result const& r, bool withSamples) {
  json::array warnings;
  for (Warning const& w : r.warnings) warnings.push_back(json::object{{"code", w.code}, {"message", w.message}});
  json::array candidates;
  for (Candidate const& c : r.candidates) {
    // The latency starts as null and is replaced when there is one, so the key is there for every
    // candidate. The error key appears only with a message.
    json::object candidate{{"url", c.url}, {"latencyMs", nullptr}};
    if (c.latencyMs) candidate["latencyMs"] = rounded(*c.latencyMs, 1000);
    if (!c.error.empty()) candidate["error"] = c.error;
    candidates.push_back(std::move(candidate));
  }
  // An empty address or URL is written as null, so that a reader need not tell an empty string
  // from a missing value.
  return json::object{{"url", r.url.empty() ? json::value(nullptr) : json::value(r.url)},
                      {"address", r.address.empty() ? json::value(nullptr) : json::value(r.address)},
                      {"tls", tlsJson(r)},
                      {"startedAt", r.startedAt},
                      {"cutShort", r.cutShort},
                      {"simultaneous", r.simultaneous},
                      {"candidates", std::move(candidates)},
                      {"download", directionJson(r.download, Direction::download, withSamples)},
                      {"upload", directionJson(r.upload, Direction::upload, withSamples)},
                      {"latency", json::object{{"idle", latencyJson(r.idle)},
                                               {"idleConnect", latencyJson(r.idleConnect)},
                                               {"loaded", latencyJson(r.loaded)}}},
                      {"responsiveness", responsivenessWithParameters(r.responsiveness)},
                      {"warnings", std::move(warnings)}};
}

json::value resultDocument(Result const& result, std::string_view error, bool withSamples) {
  json::value document = toJson(result, withSamples);
  // Without an error the key is absent. With one, the figures gathered so far stay in the document
  // beside it, so a reader has to look for this key before trusting them.
  if (!error.empty()) document.as_object()["error"] = error;
  return document;
}


std::string summaryTable(Result const& r) {
  std::string const where = r.address.empty() ? "" : " (" + r.address + ")";
  std::string table = fmt::format("{}{}, {}\n", r.url, where, r.startedAt);
  if (r.cutShort) {
    table += "cut short by " + (r.stoppedBy.empty() ? std::string("a stop request") : r.stoppedBy) +
             ": what was measured before it\n";
  }
  for (Candidate const& c : r.candidates) {
    // The measured server is recognised by its URL, which must therefore be spelled the same in
    // the candidate and in the result.
    std::string const chosen = c.url == r.url ? "  (measured)" : "";
    if (c.latencyMs) {
      table += fmt::format("{:<16} {:8.2f} ms  {}{}\n", "server", *c.latencyMs, c.url, chosen);
    } else {
      table += fmt::format("{:<16} {:>11}  {}: {}\n", "server", "skipped", c.url, c.error);
    }
  }
  if (r.simultaneous) table += "both directions loaded at once\n";
  table += latencyRow("idle latency", r.idle, "round trips");
  table += latencyRow("idle connect", r.idleConnect, "connects");
  if (r.download) table += directionRows("download", *r.download, Direction::download);
  if (r.upload) table += directionRows("upload", *r.upload, Direction::upload);
  // The loaded rows sum up the directions and are left out when neither of them has a result.
  if (r.download || r.upload) {
    table += latencyRow("loaded latency", r.loaded, "probes");
    table += responsivenessRow("responsiveness", r.responsiveness);
  }
  for (Warning const& w : r.warnings) table += "warning [" + w.code + "] " + w.message + "\n";
  // Breaking comes last, over the finished table, so that long server rows and warnings are broken
  // by the same rule as the figures.
  return fitted(table);
}

std::string startEvent(std::string_view url, std::string_view startedAt) {
  json::value const where = url.empty() ? json::value(nullptr) : json::value(url);  // not chosen yet
  return line(json::object{{"event", "start"}, {"url", where}, {"startedAt", startedAt}});
}

std::string phaseEvent(Phase phase, double duration) {
  // The duration goes out as given, without the rounding that the measured times get.
  return line(json::object{{"event", "phase"}, {"phase", phaseName(phase)}, {"seconds", duration}});
}

std::string intervalEvent(Phase phase, Direction direction, Interval const& i) {
  // The keys match those of the document's intervals, with phase and direction added. When both
  // directions run at once they share a phase, and the direction alone tells their events apart.
  return line(json::object{{"event", "interval"},
                           {"phase", phaseName(phase)},
                           {"direction", directionName(direction)},
                           {"seconds", rounded(i.seconds, 1000)},
                           {"bitsPerSecond", wholeBits(i.bitsPerSecond)},
                           {"bytes", i.bytes},
                           {"streams", i.streams}});
}

std::string endEvent(Result const& result) {
  // The result here comes straight from toJson and so has no error key; a failure's message
  // travels in an error event.
  return line(json::object{{"event", "end"}, {"result", toJson(result)}});
}

std::string errorEvent(std::string_view message) {
  return line(json::object{{"event", "error"}, {"message", message}});
}

}  // namespace brontavel::client
