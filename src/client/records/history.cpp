#include "client/records/history.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "client/output/format.hpp"

namespace brontavel::client {

namespace json = boost::json;

namespace {

// Long enough for another process's insert, or its creating the schema, to end: a writer that
// gave up would lose its run.
constexpr int busyTimeoutMs = 30000;

// Where the package's timer keeps its history: its dynamic user's state directory, which only
// root may enter.
constexpr std::string_view timerHistories[] = {"/var/lib/brontavel-measure/", "/var/lib/private/brontavel-measure/"};

std::string permissionDenied(std::string const& path) {
  std::string complaint = "permission denied: " + path;
  for (std::string_view const directory : timerHistories) {
    if (path.starts_with(directory)) return complaint + " (the timer's history is readable by root)";
  }
  return complaint;
}

// Marks a file as a brontavel-measure history (SQLite's application_id; "BvMs"), so that a
// user_version of another application's database is not taken for a newer schema of ours.
// Histories made before it have none.
constexpr int applicationId = 0x42764d73;

constexpr char const* schema =
    "CREATE TABLE runs ("
    " id INTEGER PRIMARY KEY,"
    " startedAt TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " address TEXT,"
    " family TEXT,"
    " downloadBitsPerSecond REAL,"
    " uploadBitsPerSecond REAL,"
    " idleLatencyMs REAL,"
    " loadedLatencyMs REAL,"
    " rpm REAL,"
    " bytes INTEGER NOT NULL,"
    " error TEXT,"
    " document TEXT NOT NULL);"
    "CREATE INDEX runsByTime ON runs (startedAt);";

struct Finalize {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

Statement prepared(sqlite3* database, char const* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) return nullptr;
  return Statement(statement);
}

// The text of the first column of the first row, or nothing on an error.
std::optional<std::string> firstText(sqlite3* database, char const* sql) {
  Statement statement = prepared(database, sql);
  if (!statement) return std::nullopt;
  int const step = sqlite3_step(statement.get());
  if (step == SQLITE_DONE) return std::string();
  if (step != SQLITE_ROW) return std::nullopt;
  auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement.get(), 0));
  return std::string(text != nullptr ? text : "");
}

bool execute(sqlite3* database, char const* sql) {
  return sqlite3_exec(database, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rolls back a transaction that did not reach its COMMIT.
class Transaction {
 public:
  // Immediate: with the write lock from the start, so that a writer does not find another's
  // commit between its reads and its write.
  Transaction(sqlite3* database, bool immediate)
      : database_(database), open_(execute(database, immediate ? "BEGIN IMMEDIATE" : "BEGIN")) {}
  Transaction(Transaction const&) = delete;
  Transaction& operator=(Transaction const&) = delete;
  ~Transaction() {
    if (open_) execute(database_, "ROLLBACK");
  }
  bool open() const { return open_; }
  bool commit() {
    open_ = !execute(database_, "COMMIT");
    return !open_;
  }

 private:
  sqlite3* database_;
  bool open_;
};

json::value const* member(json::value const& document, std::initializer_list<char const*> path) {
  json::value const* value = &document;
  for (char const* key : path) {
    auto const* object = value->if_object();
    value = object != nullptr ? object->if_contains(key) : nullptr;
    if (value == nullptr) return nullptr;
  }
  return value;
}

std::optional<double> numberAt(json::value const& document, std::initializer_list<char const*> path) {
  json::value const* value = member(document, path);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

std::string textAt(json::value const& document, std::initializer_list<char const*> path) {
  json::value const* value = member(document, path);
  return value != nullptr && value->is_string() ? std::string(value->get_string()) : std::string();
}

void bindText(sqlite3_stmt* statement, int index, std::string const& text, bool emptyIsNull = true) {
  if (emptyIsNull && text.empty()) {
    sqlite3_bind_null(statement, index);
  } else {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}

void bindNumber(sqlite3_stmt* statement, int index, std::optional<double> number) {
  if (number) {
    sqlite3_bind_double(statement, index, *number);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

std::string columnText(sqlite3_stmt* statement, int index) {
  auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, index));
  return text != nullptr ? text : "";
}

std::optional<double> columnNumber(sqlite3_stmt* statement, int index) {
  if (sqlite3_column_type(statement, index) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_double(statement, index);
}

}  // namespace

std::string familyOfAddress(std::string_view address) {
  if (address.empty()) return {};
  return address.front() == '[' ? "ipv6" : "ipv4";
}

std::optional<double> epochSecondsOf(std::string const& rfc3339) {
  std::tm utc{};
  char const* rest = ::strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr) return std::nullopt;
  double const fraction = *rest == '.' ? std::strtod(rest, nullptr) : 0;
  return static_cast<double>(::timegm(&utc)) + fraction;
}

HistoryRow historyRow(json::value const& document, std::string_view url, std::string_view family) {
  HistoryRow row;
  row.startedAt = textAt(document, {"startedAt"});
  row.url = textAt(document, {"url"});
  if (row.url.empty()) row.url = url;
  row.address = textAt(document, {"address"});
  row.family = familyOfAddress(row.address);
  if (row.family.empty()) row.family = family;
  row.downloadBitsPerSecond = numberAt(document, {"download", "bitsPerSecond"});
  row.uploadBitsPerSecond = numberAt(document, {"upload", "bitsPerSecond"});
  row.idleLatencyMs = numberAt(document, {"latency", "idle", "medianMs"});
  row.loadedLatencyMs = numberAt(document, {"latency", "loaded", "medianMs"});
  row.rpm = numberAt(document, {"responsiveness", "rpm"});
  for (char const* direction : {"download", "upload"}) {
    row.bytes += static_cast<std::uint64_t>(numberAt(document, {direction, "totalBytes"}).value_or(0));
  }
  row.error = textAt(document, {"error"});
  row.document = jsonText(document);
  return row;
}

void History::Close::operator()(sqlite3* database) const { sqlite3_close_v2(database); }

namespace {

// Why the file at `path` cannot be a history before SQLite opens it, as the whole complaint.
std::optional<std::string> fileRefusal(std::string const& path, bool create) {
  struct stat status {};
  bool const exists = ::stat(path.c_str(), &status) == 0;
  // A file behind a directory this user may not enter is not missing.
  if ((!exists && errno == EACCES) || (exists && ::access(path.c_str(), R_OK) != 0 && errno == EACCES)) {
    return permissionDenied(path);
  }
  if (exists && !S_ISREG(status.st_mode)) return path + ": not a regular file";
  if (!exists && !create) return path + ": no such file";
  return std::nullopt;
}

// The journal mode after asking for write-ahead logging; nothing when SQLite could not say.
std::optional<std::string> switchToWal(sqlite3* db) {
  auto mode = firstText(db, "PRAGMA journal_mode=WAL");
  // Another process switching a new file to WAL at the same moment holds a lock that SQLite
  // does not wait for (its busy handler would deadlock the two): wait here instead.
  for (int waited = 0; !mode && (sqlite3_errcode(db) & 0xff) == SQLITE_BUSY && waited < busyTimeoutMs; waited += 10) {
    sqlite3_sleep(10);
    mode = firstText(db, "PRAGMA journal_mode=WAL");
  }
  return mode;
}

}  // namespace

std::optional<History> History::open(std::string const& path, bool create, std::string& complaint) {
  auto fail = [&](std::string const& why) {
    complaint = path + ": " + why;
    return std::nullopt;
  };
  if (auto refused = fileRefusal(path, create)) {
    complaint = std::move(*refused);
    return std::nullopt;
  }
  sqlite3* raw = nullptr;
  int const flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  int const opened = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  std::unique_ptr<sqlite3, Close> database(raw);
  if (opened != SQLITE_OK) return fail(std::string("cannot open: ") + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened)));
  sqlite3* const db = database.get();
  auto const sqliteFailure = [&](char const* doing) { return fail(std::string(doing) + ": " + sqlite3_errmsg(db)); };
  // SQLite opens a file it may not write read-only, silently; a run would find out at its end.
  if (create && sqlite3_db_readonly(db, "main") == 1) return fail("not writable");
  sqlite3_busy_timeout(db, busyTimeoutMs);
  // Readers and the writer do not block each other, and a writer killed mid-transaction
  // leaves the last commit whole.
  auto const mode = switchToWal(db);
  if (!mode && (sqlite3_errcode(db) & 0xff) == SQLITE_FULL) return fail("cannot write it: the disk is full");
  if (!mode && (sqlite3_errcode(db) & 0xff) != SQLITE_NOTADB) return sqliteFailure("cannot use it");
  if (!mode) return sqliteFailure("not a history");
  if (*mode != "wal") return fail("cannot use write-ahead logging (is its directory writable?)");
  auto const whole = firstText(db, "PRAGMA quick_check");
  if (!whole) return sqliteFailure("cannot check it");
  if (*whole != "ok") return fail("damaged: " + *whole);

  // Inside the write lock: two processes making a new file make the schema once. Taking it
  // also shows that the file and its directory can be written.
  Transaction transaction(db, create);
  if (!transaction.open()) return sqliteFailure(create ? "not writable" : "cannot read it");
  auto const version = firstText(db, "PRAGMA user_version");
  auto const tables = firstText(db, "SELECT count(*) FROM sqlite_schema");
  auto const application = firstText(db, "PRAGMA application_id");
  if (!version || !tables || !application) return sqliteFailure("cannot read it");
  int const schemaVersion = std::stoi(*version);
  int const applicationOf = std::stoi(*application);
  bool const ours = applicationOf == applicationId || (applicationOf == 0 && schemaVersion <= historySchemaVersion);
  if (!ours) return fail("an SQLite database, but not a brontavel-measure history");
  if (schemaVersion > historySchemaVersion) {
    return fail("written by a newer brontavel-measure (schema " + *version + "; this one knows up to " +
                std::to_string(historySchemaVersion) + ")");
  }
  if (schemaVersion == 0 && *tables != "0") return fail("an SQLite database, but not a brontavel-measure history");
  if (schemaVersion == 0) {
    if (!create) return fail("holds no history yet");
    std::string const makeSchema = std::string(schema) + "PRAGMA user_version=" + std::to_string(historySchemaVersion) +
                                   ";PRAGMA application_id=" + std::to_string(applicationId);
    if (!execute(db, makeSchema.c_str())) return sqliteFailure("cannot make the schema");
  }
  if (!transaction.commit()) return sqliteFailure("not writable");
  return History(std::move(database), path);
}

bool History::append(HistoryRow const& row, std::string& complaint) {
  sqlite3* const db = database_.get();
  // With the write lock taken first, where the busy timeout applies: a lone INSERT's upgrade
  // from reading could fail at once when another process has just written.
  Transaction transaction(db, true);
  Statement insert = !transaction.open() ? nullptr : prepared(db,
                              "INSERT INTO runs (startedAt, url, address, family, downloadBitsPerSecond,"
                              " uploadBitsPerSecond, idleLatencyMs, loadedLatencyMs, rpm, bytes, error, document)"
                              " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (insert) {
    sqlite3_stmt* const s = insert.get();
    bindText(s, 1, row.startedAt, false);
    bindText(s, 2, row.url, false);
    bindText(s, 3, row.address);
    bindText(s, 4, row.family);
    bindNumber(s, 5, row.downloadBitsPerSecond);
    bindNumber(s, 6, row.uploadBitsPerSecond);
    bindNumber(s, 7, row.idleLatencyMs);
    bindNumber(s, 8, row.loadedLatencyMs);
    bindNumber(s, 9, row.rpm);
    sqlite3_bind_int64(s, 10, static_cast<sqlite3_int64>(row.bytes));
    bindText(s, 11, row.error);
    bindText(s, 12, row.document, false);
    if (sqlite3_step(s) == SQLITE_DONE && transaction.commit()) return true;
  }
  complaint = path_ + ": cannot add the run: " + sqlite3_errmsg(db);
  return false;
}

std::optional<std::vector<HistoryRow>> History::read(HistoryFilter const& filter, std::string& complaint) {
  sqlite3* const db = database_.get();
  Statement select = prepared(db,
                              "SELECT startedAt, url, address, family, downloadBitsPerSecond, uploadBitsPerSecond,"
                              " idleLatencyMs, loadedLatencyMs, rpm, bytes, error, document FROM runs"
                              " WHERE startedAt >= ?1 AND (?2 = '' OR url = ?2) ORDER BY startedAt, id");
  std::vector<HistoryRow> rows;
  if (select) {
    sqlite3_stmt* const s = select.get();
    bindText(s, 1, filter.since, false);
    bindText(s, 2, filter.url, false);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(s)) == SQLITE_ROW) {
      HistoryRow row;
      row.startedAt = columnText(s, 0);
      row.url = columnText(s, 1);
      row.address = columnText(s, 2);
      row.family = columnText(s, 3);
      row.downloadBitsPerSecond = columnNumber(s, 4);
      row.uploadBitsPerSecond = columnNumber(s, 5);
      row.idleLatencyMs = columnNumber(s, 6);
      row.loadedLatencyMs = columnNumber(s, 7);
      row.rpm = columnNumber(s, 8);
      row.bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 9));
      row.error = columnText(s, 10);
      row.document = columnText(s, 11);
      rows.push_back(std::move(row));
    }
    if (step == SQLITE_DONE) return rows;
  }
  complaint = path_ + ": cannot read the runs: " + sqlite3_errmsg(db);
  return std::nullopt;
}

}  // namespace brontavel::client
