/*
 * Filters usage events down to a fixed vocabulary, stores them as JSON lines, and gives a reader
 * the means to read them and remove them from the front. An append passes through event_properties
 * first, then takes the lock, writes its line and cuts the file if it has grown too long.
 * Appending and draining share one pattern: lock, read all lines, erase from the front, replace
 * the file. Reading takes no lock. The installation id lives in the same folder but uses neither
 * the outbox nor its lock.
 */
#include "core/telemetry.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "core/data_dir.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"

namespace qb::core {
namespace fs = std::filesystem;

namespace {

fs::path outbox_path(const fs::path& data_dir) { return data_dir / "telemetry" / "outbox.jsonl"; }

// Every change of the outbox (append, trim, drain) holds this lock, so a rewrite in one process
// never drops a line another process appends meanwhile.
LockFile lock_outbox(const fs::path& path) {
  // The lock has a file of its own because a rewrite replaces the outbox: a lock on the replaced
  // file would not exclude a process that opens the new one.
  return LockFile::lock(fs::path(path).replace_filename("outbox.lock"), std::chrono::milliseconds(10),
                        std::chrono::seconds(10), "the telemetry outbox is busy");
}

bool one_of(const std::string& text, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only the range is recorded, not the exact count: 5 gives "1-5" and 6 gives "6-20".
std::string learnings_bucket(uint64_t n) {
  if (n == 0) return "0";
  if (n <= 5) return "1-5";
  if (n <= 20) return "6-20";
  return "21+";
}

std::vector<std::string> read_outbox_lines(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (!text) return {};
  // A missing file counts as an empty outbox, but undecodable text throws, so neither a trim nor a
  // drain goes on to rewrite such a file.
  if (!is_utf8(*text)) {
    Error e("the file is not valid UTF-8 text");
    e.context("reading " + path.string());
    throw e;
  }
  return non_blank_lines(*text);
}

// Replaces the outbox with `lines`, each ending in a line break, atomically. Called under the
// outbox lock.
void rewrite_outbox(const fs::path& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  write_file_atomic(path, text);
}

void append_line(const fs::path& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error(errno, "writing " + path.string());
  // One write of the whole line, so lines of several processes never interleave.
  ssize_t n = write_some(fd, line);
  // close can overwrite errno, so the write's error is saved first. A failing close is reported
  // only when the write itself succeeded.
  int err = errno;
  if (::close(fd) != 0 && n >= 0) n = -1, err = errno;
  if (n < 0) throw os_error(err, "writing " + path.string());
  if (static_cast<size_t>(n) != line.size()) fail("writing {}: short write", path.string());
}

}  // namespace

std::optional<nlohmann::ordered_json> event_properties(const TelemetryEvent& event) {
  using K = TelemetryEvent::Kind;
  nlohmann::ordered_json props = nlohmann::ordered_json::object();
  switch (event.kind) {
    case K::learning_recorded:
      if (!one_of(event.text, {"note", "worked", "failed", "decision", "procedure", "environment"})) return std::nullopt;
      props["kind"] = event.text;
      break;
    case K::recall_served: props["learnings"] = learnings_bucket(event.count); break;
    case K::microbrowser_run: props["outcome"] = event.success ? "pass" : "fail"; break;
    case K::panel_viewed:
      if (!one_of(event.text, {"team", "memory", "library", "sessions", "schedule", "settings", "knowledge"}))
        return std::nullopt;
      props["panel"] = event.text;
      break;
    case K::turn_finished:
      if (!one_of(event.text, {"exited", "done"})) return std::nullopt;
      props["outcome"] = event.text;
      break;
    case K::learning_flagged:
      if (event.text != "wrong") return std::nullopt;
      props["reason"] = event.text;
      break;
    // Kinds without a payload keep the empty object and are still recorded, with "{}" as their
    // properties; only std::nullopt suppresses an event.
    default: break;
  }
  return props;
}

void track_event(const TelemetryEvent& event) {
  try {
    append_event(data_dir(), event);
  } catch (...) {
    // Usage events never cost the user anything: one that cannot be written is lost.
  }
}

void append_event(const fs::path& data_dir, const TelemetryEvent& event) {
  auto props = event_properties(event);
  // A refused event returns before any folder or lock file is created.
  if (!props) return;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["e"] = word(event.kind);
  // The properties are dumped to text and stored as a string, so they are escaped once more in the
  // line: {"e":"recall_served","ep":"{\"learnings\":\"1-5\"}"}. A reader has to parse "ep" a
  // second time.
  line["ep"] = dump_json(*props);
  fs::path path = outbox_path(data_dir);
  create_data_dir(data_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw os_error(ec.value(), "creating " + path.parent_path().string());
  // The folder must exist by now, since the lock file lives in it. The lock is held to the end of
  // the function, so append and trim are one step to other processes that lock.
  LockFile lock = lock_outbox(path);
  append_line(path, dump_json(line) + "\n");
  auto lines = read_outbox_lines(path);
  // The count includes the line just added: 1001 lines lose the oldest one. The check also keeps
  // the subtraction below from reaching before the first line.
  if (lines.size() > kOutboxMaxLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kOutboxMaxLines));
    rewrite_outbox(path, lines);
  }
}

std::vector<std::string> read_outbox(const fs::path& data_dir) { return read_outbox_lines(outbox_path(data_dir)); }

void drain_outbox(const fs::path& data_dir, size_t n) {
  fs::path path = outbox_path(data_dir);
  if (!fs::exists(path.parent_path())) return;  // nothing to drain
  LockFile lock = lock_outbox(path);
  auto lines = read_outbox_lines(path);
  // Clamping keeps the erase in range: n = 5 on 3 lines removes all 3 and leaves an empty file,
  // not a missing one.
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(n, lines.size())));
  rewrite_outbox(path, lines);
}

std::string install_id(const fs::path& data_dir) {
  fs::path path = data_dir / "telemetry" / "install-id";
  try {
    if (auto text = read_file_if_exists(path)) {
      std::string_view id = *text;
      while (!id.empty() && is_space(id.front())) id.remove_prefix(1);
      while (!id.empty() && is_space(id.back())) id.remove_suffix(1);
      // Surrounding blanks were trimmed above, so an id followed by a line break is still
      // accepted. Anything else that is not exactly 32 hex digits falls through and is replaced.
      if (id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return std::string(id);
    }
  } catch (const Error&) {
    // An unreadable id is replaced like a damaged one.
  }
  std::string id = random_hex(16);
  create_data_dir(data_dir);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw os_error(ec.value(), "creating " + path.parent_path().string());
  write_file_atomic(path, id);
  return id;
}

}  // namespace qb::core
