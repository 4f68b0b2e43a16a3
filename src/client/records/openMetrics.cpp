/*
 * Formats one history row as OpenMetrics gauges and, separately, replaces a file so that its
 * readers see no partial content. openMetricsText builds one label set for all its gauges and
 * converts units on the way: bits to bytes, milliseconds to seconds. writeAtomically knows nothing
 * of metrics; it depends on a strict order of write, flush, close and rename, and carries errno
 * past the clean-up so that the complaint names the first failure.
 */
#include "client/records/openMetrics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

namespace brontavel::client {

namespace {

// Label values escape a backslash, a double quote and a line feed.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    // A line feed becomes the two characters backslash and n, since a real one would end the
    // sample's line.
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

std::string number(double value) {
  char digits[64];
  // Without a format or precision, to_chars gives the shortest digits that read back to the same
  // value, with a point in every locale.
  auto const [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  return ec == std::errc{} ? std::string(digits, end) : "NaN";
}

// Milliseconds as seconds by moving the decimal point of their shortest digits, so 51.917 ms
// prints as 0.051917 (divided in binary, it would print as 0.051917000000000005).
std::optional<double> secondsOf(std::optional<double> ms) {
  if (!ms) return std::nullopt;
  char digits[64];
  // Scientific notation puts the exponent in the text, where it can be changed: 51.917 becomes
  // "5.1917e+01", then "5.1917e-2", which reads back as 0.051917.
  auto const [end, ec] = std::to_chars(digits, digits + sizeof digits, *ms, std::chars_format::scientific);
  std::string_view const text(digits, ec == std::errc{} ? static_cast<std::size_t>(end - digits) : 0);
  std::size_t const e = text.find('e');
  // Infinity and NaN print without an exponent, and a failed conversion leaves the text empty;
  // these fall back to plain division.
  if (e == std::string_view::npos) return *ms / 1000;
  char const* exponentAt = text.data() + e + 1;
  if (*exponentAt == '+') ++exponentAt;  // from_chars takes a minus sign only
  int exponent = 0;
  if (std::from_chars(exponentAt, text.end(), exponent).ec != std::errc{}) return *ms / 1000;
  std::string const shifted = std::string(text.substr(0, e)) + "e" + std::to_string(exponent - 3);
  double seconds = 0;
  if (std::from_chars(shifted.data(), shifted.data() + shifted.size(), seconds).ec != std::errc{}) return *ms / 1000;
  return seconds;
}

}  // namespace

std::string openMetricsText(HistoryRow const& run, std::string_view host) {
  // Shared by every gauge of the run. A run that failed before its family was known is labelled
  // "unknown".
  std::string const labels = "{host=\"" + labelValue(host) + "\",url=\"" + labelValue(run.url) + "\",family=\"" +
                             labelValue(run.family.empty() ? "unknown" : run.family) + "\"}";
  std::string text;
  auto gauge = [&](char const* name, char const* help, std::optional<double> value) {
    // Skips the TYPE and HELP lines too, so a figure the run lacks leaves no trace in the text.
    if (!value) return;
    text.append("# TYPE brontavel_measure_").append(name).append(" gauge\n");
    text.append("# HELP brontavel_measure_").append(name).append(" ").append(help).append("\n");
    text.append("brontavel_measure_").append(name).append(labels).append(" ").append(number(*value)).append("\n");
  };
  gauge("success", "Whether the last run succeeded (1) or failed (0).", run.error.empty() ? 1.0 : 0.0);
  gauge("run_timestamp_seconds", "When the last run started, in seconds since the epoch.", epochSecondsOf(run.startedAt));
  // Prometheus counts in bytes: a rate in bits would be a name its tools warn of.
  auto const bytes = [](std::optional<double> bits) { return bits ? std::optional<double>(*bits / 8) : std::nullopt; };
  gauge("download_bytes_per_second", "Download capacity of the last run.", bytes(run.downloadBitsPerSecond));
  gauge("upload_bytes_per_second", "Upload capacity of the last run.", bytes(run.uploadBitsPerSecond));
  gauge("idle_latency_seconds", "Median round trip of the last run without load.", secondsOf(run.idleLatencyMs));
  gauge("loaded_latency_seconds", "Median round trip of the last run under load.", secondsOf(run.loadedLatencyMs));
  gauge("responsiveness_rpm", "Round trips per minute under load in the last run.", run.rpm);
  gauge("bytes", "Body bytes the last run moved, both ways.", static_cast<double>(run.bytes));
  // OpenMetrics requires this as the last line; any new gauge goes above it.
  text += "# EOF\n";
  return text;
}

bool writeAtomically(std::string const& path, std::string const& content, std::string& complaint) {
  auto const slash = path.rfind('/');
  // The temporary file must share the target's directory, since rename does not work across file
  // systems. "m.prom" gives ".", "/m.prom" gives "/" and "/var/m.prom" gives "/var".
  std::string const directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  // Dot first: the textfile collector reads *.prom files only, and so never the half-written one.
  std::string temporary = directory + "/." + path.substr(slash + 1) + ".XXXXXX";
  // mkstemp replaces the X's in place, so from here `temporary` holds the real name that rename
  // and unlink need.
  int const fd = ::mkstemp(temporary.data());
  // Reads errno when called, so nothing that may change it can come between the failure and this
  // call.
  auto fail = [&](char const* doing) {
    complaint = path + ": cannot " + doing + ": " + std::generic_category().message(errno);
    return false;
  };
  if (fd < 0) return fail("write");
  std::size_t written = 0;
  // mkstemp creates the file readable by its owner alone.
  bool ok = ::fchmod(fd, 0644) == 0;  // a collector under another user reads it
  while (ok && written < content.size()) {
    ssize_t const n = ::write(fd, content.data() + written, content.size() - written);
    // A signal before any byte was written is no failure; a short write just goes round again from
    // the new offset.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, or a crash could leave the new name on a file whose data never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  int const failed = ok ? 0 : errno;
  // close stands on the left of && so that it runs after a failure too. An earlier error saved in
  // `failed` wins over one from close.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    if (failed != 0) errno = failed;
    int const why = errno;
    ::unlink(temporary.c_str());
    errno = why;
    return fail("write");
  }
  // On failure the old file is untouched, and only the temporary one is removed.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int const why = errno;
    ::unlink(temporary.c_str());
    errno = why;
    return fail("replace it");
  }
  // The rename itself lasts once the directory is on the disk.
  if (int const dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  // The new file is in place by now, so the result does not hang on flushing the directory.
  return true;
}

}  // namespace brontavel::client
