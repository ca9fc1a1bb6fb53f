/*
 * Keeps three small files in the data folder and also looks into sessions.json for session ids.
 * Reading goes through two quiet helpers that turn a failure into no value, so callers carry on
 * with an empty result. Trusted folders and made files are loaded into records that carry their
 * own file path, changed in memory and then written whole, while session ids are appended line by
 * line. Write failures are treated differently: adding a trusted folder throws, saving made files
 * ignores them, and noting a session prints them.
 */
#include "session/model/side_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/json.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::session::model {
namespace fs = std::filesystem;

namespace {

// A missing file and one that cannot be read look the same to the caller.
std::optional<std::string> read_text_quietly(const fs::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_json_quietly(const fs::path& path) {
  std::optional<std::string> text = read_text_quietly(path);
  if (!text) return std::nullopt;
  return try_parse_json(*text);
}

}  // namespace

void write_claude_tabs(const fs::path& data_dir, std::string_view session_id) {
  const fs::path path = data_dir / "claude-tabs.txt";
  std::string existing = read_text_quietly(path).value_or("");
  if (is_utf8(existing)) {
    for (std::string_view line : split_lines(existing)) {
      // Only one carriage return is taken off, so the line "abc\r" matches the id abc, while a
      // line with other white space around the id does not.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line == session_id) return;
    }
  }
  // A file whose last line lacks its line feed (cut short, or edited by hand) would otherwise
  // have the new id glued to that line, losing both.
  std::string entry = (!existing.empty() && existing.back() != '\n') ? "\n" : "";
  // With the id b, a file holding "a" gets "\nb\n" and one holding "a\n" gets "b\n"; both end as
  // "a\nb\n".
  entry.append(session_id);
  entry += '\n';
  std::optional<std::string> failed;
  // O_APPEND puts the write at the current end of the file even if it grew since it was read
  // above, and O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    failed = os_error_text(errno);
  } else {
    try {
      write_all(fd, entry, "");
    } catch (const Error& e) {
      // Kept rather than passed on, so that the descriptor is still closed below.
      failed = e.message();
    }
    // Closing can report a write error of its own; it is noted only when the write itself gave
    // none, so the first cause is the one printed.
    if (::close(fd) != 0 && !failed) failed = os_error_text(errno);
  }
  if (failed) {
    std::string line = fmt::format("could not note session {}: {}\n", session_id, *failed);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

std::set<std::string> read_claude_tabs(const fs::path& data_dir) {
  std::set<std::string> ids;
  if (std::optional<std::string> text = read_text_quietly(data_dir / "claude-tabs.txt"); text && is_utf8(*text)) {
    for (std::string_view line : split_lines(*text)) {
      std::string_view id = trim_white_space(line);
      if (!id.empty()) ids.emplace(id);
    }
  }
  // Read as plain JSON rather than through read_saved_state, so an entry of the wrong form is
  // skipped alone and the ids of the others still count.
  if (std::optional<Json> doc = read_json_quietly(data_dir / "sessions.json"); doc && doc->is_object()) {
    for (const char* key : {"sessions", "recent"}) {
      auto list = doc->find(key);
      if (list == doc->end() || !list->is_array()) continue;
      for (const Json& entry : *list) {
        if (!entry.is_object()) continue;
        // A missing key counts the same as false or null, which suits recent entries, as they
        // leave absent values out. An entry with only the id s1 adds s1; one that also names an
        // engine adds nothing.
        auto shell = entry.find("shell");
        if (shell != entry.end() && shell->is_boolean() && shell->get<bool>()) continue;
        auto engine = entry.find("engine");
        if (engine != entry.end() && !engine->is_null()) continue;
        auto custom = entry.find("custom_command");
        if (custom != entry.end() && !custom->is_null()) continue;
        auto id = entry.find("id");
        if (id != entry.end() && id->is_string()) ids.insert(id->get<std::string>());
      }
    }
  }
  return ids;
}

TrustedFolders load_trusted_folders(const fs::path& data_dir) {
  TrustedFolders out;
  // Set before the first return, so that a record without folders still knows where to write.
  out.path = data_dir / "trusted-folders.json";
  std::optional<Json> doc = read_json_quietly(out.path);
  if (!doc || !doc->is_array()) return out;
  std::vector<std::string> folders;
  for (const Json& entry : *doc) {
    // All or nothing: the texts gather in a local list, and one entry of another type leaves the
    // record empty rather than half filled.
    if (!entry.is_string()) return out;
    folders.push_back(entry.get<std::string>());
  }
  out.folders = std::move(folders);
  return out;
}

void add_trusted_folder(TrustedFolders& trusted, const fs::path& folder) {
  std::error_code ec;
  // Resolves symbolic links and dot segments, so different spellings of one existing folder become
  // the same text and are stored once.
  fs::path canonical = fs::canonical(folder, ec);
  std::string text = utf8_lossy((ec ? folder : canonical).string());
  if (std::find(trusted.folders.begin(), trusted.folders.end(), text) == trusted.folders.end()) {
    trusted.folders.push_back(std::move(text));
  }
  // The file is written even when the folder was already listed. After a write that threw, adding
  // the same folder again therefore tries the write again.
  Json list = trusted.folders;
  if (trusted.path.has_parent_path()) core::create_data_dir(trusted.path.parent_path());
  write_file_atomic(trusted.path, dump_json(list, JsonLayout::indented));
}

FilesMade load_files_made(const fs::path& data_dir) {
  FilesMade out;
  out.path = data_dir / "files-made.json";
  std::optional<Json> doc = read_json_quietly(out.path);
  if (!doc || !doc->is_object()) return out;
  // Filled apart from the result, so a wrong value anywhere returns an empty record instead of the
  // sessions read up to that point.
  std::map<std::string, std::vector<std::string>> sessions;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_array()) return out;
    std::vector<std::string>& paths = sessions[it.key()];
    for (const Json& entry : *it) {
      if (!entry.is_string()) return out;
      paths.push_back(entry.get<std::string>());
    }
  }
  out.sessions = std::move(sessions);
  return out;
}

void save_files_made(const FilesMade& made) {
  Json doc = Json::object();
  for (const auto& [id, paths] : made.sessions) doc[id] = paths;
  try {
    if (made.path.has_parent_path()) core::create_data_dir(made.path.parent_path());
    write_file_atomic(made.path, dump_json(doc));
  } catch (const std::exception&) {
    // A failed write is ignored: the map in memory stays right and the next save writes it whole.
  }
}

void record_files_made(FilesMade& made, const std::string& session_id, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::vector<std::string>& list = made.sessions[session_id];
  for (const std::string& path : paths) {
    // Erasing first keeps a path from appearing twice. A list of a, b given the paths b, c becomes
    // b, a and then c, b, a.
    std::erase(list, path);
    list.insert(list.begin(), path);
  }
  if (list.size() > kMaxFilesMadePerSession) list.resize(kMaxFilesMadePerSession);
  save_files_made(made);
}

void files_made_renamed(FilesMade& made, const std::string& session_id, const std::string& from,
                        const std::string& to) {
  // Uses find rather than indexing, so a session without recorded files does not gain an empty
  // list.
  auto it = made.sessions.find(session_id);
  if (it != made.sessions.end()) {
    for (std::string& path : it->second) {
      // The rest is the text after `from`. Renaming src to lib turns src/a.txt into lib/a.txt and
      // src itself into lib, while src2/a.txt stays as it is.
      if (std::optional<std::string_view> rest = path_text_below(path, from)) path = to + std::string(*rest);
    }
  }
  save_files_made(made);
}

void files_made_deleted(FilesMade& made, const std::string& session_id, const std::string& path) {
  auto it = made.sessions.find(session_id);
  if (it == made.sessions.end()) return;
  // Deleting a folder drops the files recorded under it as well. A session whose last path goes
  // keeps its key with an empty list.
  size_t removed =
      std::erase_if(it->second, [&](const std::string& entry) { return path_text_below(entry, path).has_value(); });
  if (removed > 0) save_files_made(made);
}

}  // namespace qb::session::model
