// The history of runs in an SQLite database (--history, and `brontavel-measure history`): one
// row per run, its figures beside the whole JSON document. The schema is in the manual.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

struct sqlite3;

namespace brontavel::client {

// The schema this build writes and reads: PRAGMA user_version.
inline constexpr int historySchemaVersion = 1;

struct HistoryRow {
  std::string startedAt;  // RFC 3339, UTC
  std::string url;
  std::string address;  // empty: none was reached
  std::string family;   // "ipv4", "ipv6"; empty: not known
  std::optional<double> downloadBitsPerSecond;
  std::optional<double> uploadBitsPerSecond;
  std::optional<double> idleLatencyMs;    // median
  std::optional<double> loadedLatencyMs;  // median
  std::optional<double> rpm;
  std::uint64_t bytes = 0;  // body bytes both ways, ramps included
  std::string error;        // empty: the run succeeded
  std::string document;     // the run's JSON, as --json prints it
};

// A row from a run's JSON document (resultDocument's). `url` and `family` stand in where the
// document has none: a run that failed before it chose a server, or reached none.
HistoryRow historyRow(boost::json::value const& document, std::string_view url, std::string_view family);

// "ipv4" or "ipv6" from an address as the document writes it ("[::1]:8080"); empty for none.
std::string familyOfAddress(std::string_view address);

// Seconds since the epoch of an RFC 3339 time in UTC as the report writes it.
std::optional<double> epochSecondsOf(std::string const& rfc3339);

struct HistoryFilter {
  std::string since;  // RFC 3339 prefix in UTC; rows from then on
  std::string url;    // empty: every URL
};

// An open history. Opening checks what a run could not afford to find out at its end: that the
// file is an SQLite database of this schema (or new), whole, and writable.
class History {
 public:
  // Creates the file when `create` (--history) and it does not exist; nothing and a complaint
  // that names the file otherwise.
  static std::optional<History> open(std::string const& path, bool create, std::string& complaint);

  // One transaction; false and a complaint if it could not be written.
  bool append(HistoryRow const& row, std::string& complaint);
  // Oldest first.
  std::optional<std::vector<HistoryRow>> read(HistoryFilter const& filter, std::string& complaint);

 private:
  struct Close {
    void operator()(sqlite3* database) const;
  };
  History(std::unique_ptr<sqlite3, Close> database, std::string path)
      : database_(std::move(database)), path_(std::move(path)) {}

  std::unique_ptr<sqlite3, Close> database_;
  std::string path_;
};

}  // namespace brontavel::client
