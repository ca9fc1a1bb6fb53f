/*
 * Keeps the record of user-made files, which the manager holds under one mutex, in step with the
 * file commands. note_file_changes is the entry point after a command: it turns away answers that
 * changed nothing, draws the paths from the arguments and the answer, passes them to the note
 * functions and raises the event last. Those functions do their disk work before they lock the
 * record, so a slow folder holds up nobody else. The registry has its own lock, taken in
 * session_folder_of and released before the record is locked.
 */
#include "session/workspace/files_made.hpp"

#include <sys/stat.h>

#include <optional>

#include "platform/fs/path_inside.hpp"
#include "platform/fs/walk.hpp"
#include "platform/json/arguments.hpp"
#include "session/model/side_files.hpp"
#include "session/workspace/folder_rules.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

// The files of a folder in walk order (at most kMaxFilesPerFolder); the path itself otherwise.
void expand(const std::string& path, std::vector<std::string>& out) {
  struct stat st {};
  // stat follows links, so a path that is itself a link to a folder is expanded, unlike links met
  // during the walk. A path that can't be looked at is kept as a plain entry, not dropped.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    out.push_back(path);
    return;
  }
  try {
    FolderWalk walk(path);
    size_t taken = 0;
    while (taken < kMaxFilesPerFolder) {
      std::optional<WalkEntry> entry = walk.next();
      if (!entry) break;
      // The skip comes before the count, so folders and links use up none of the limit: 50
      // subfolders and 200 files still give 200 entries.
      if (entry->kind == EntryKind::folder || entry->kind == EntryKind::link) continue;
      out.push_back(entry->path.string());
      ++taken;
    }
  } catch (const std::exception&) {
    // A folder that cannot be walked adds what was found before the failure.
  }
}

// `path` moved from under `from` to under `to`, or nothing when it is not at or under `from`.
std::optional<std::string> moved(const std::string& path, const std::string& from, const std::string& to) {
  // Nothing is put between the two parts, so the remainder has to bring its own leading slash:
  // /w/a/x.txt moved from /w/a to /w/b becomes /w/b plus /x.txt.
  if (std::optional<std::string_view> rest = path_text_below(path, from)) return to + std::string(*rest);
  return std::nullopt;
}

// Returns the folder by value, so the caller holds no pointer into the registry once the lock is
// gone. An unknown id gives nothing.
std::optional<std::string> session_folder_of(const live::SessionManager& manager, const std::string& id) {
  auto lock = live::lock_registry(manager);
  live::LiveSession* session = live::find_session(manager->registry, id);
  if (!session) return std::nullopt;
  return session->info.cwd;
}

}  // namespace

std::vector<std::string> files_made_for(const live::SessionManager& manager, const std::string& session_id) {
  std::lock_guard lock(manager->files_made.mutex);
  auto found = manager->files_made.record.sessions.find(session_id);
  return found == manager->files_made.record.sessions.end() ? std::vector<std::string>() : found->second;
}

void note_files_made(const live::SessionManager& manager, const std::string& session_id,
                     const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) expand(path, files);
  std::lock_guard lock(manager->files_made.mutex);
  model::record_files_made(manager->files_made.record, session_id, files);
}

void note_renamed_file(const live::SessionManager& manager, const std::string& session_id, const std::string& from,
                       const std::string& to, const std::vector<std::string>& touched) {
  std::vector<std::string> renamed;
  for (const std::string& path : touched) {
    if (std::optional<std::string> now = moved(path, from, to)) renamed.push_back(*now);
  }
  struct stat st {};
  // With no touched file moved, `to` is added only if it exists and isn't a folder. A renamed
  // folder without touched files therefore adds no entry of its own.
  if (renamed.empty() && ::stat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) renamed.push_back(to);
  std::lock_guard lock(manager->files_made.mutex);
  // Old entries move first and new paths are recorded after, both under one lock, so no reader
  // holding the mutex sees the list between the two steps.
  model::files_made_renamed(manager->files_made.record, session_id, from, to);
  model::record_files_made(manager->files_made.record, session_id, renamed);
}

void note_deleted_files(const live::SessionManager& manager, const std::string& session_id,
                        const std::vector<std::string>& paths) {
  std::lock_guard lock(manager->files_made.mutex);
  for (const std::string& path : paths) model::files_made_deleted(manager->files_made.record, session_id, path);
}

void raise_files_event(const live::SessionManager& manager, const std::string& session_id) {
  live::emit_event(manager, event::Files{session_id});
}

void note_file_changes(const live::SessionManager& manager, const std::string& command, const Json& args,
                       const std::string& session_id, const Json& result, const TouchedPaths& touched) {
  try {
    // A missing field reads as null, which equals neither value, so answers without these fields
    // go on. Returning here skips the event as well.
    if (result.value("saved", Json()) == Json(false) || result.value("conflict", Json()) == Json(true)) return;
    if (auto done = result.find("done"); done != result.end() && done->is_array()) {
      // all_of is true for an empty list, so an import that placed nothing stops here too. One
      // entry without a conflict is enough to go on.
      bool all_conflicts = std::all_of(done->begin(), done->end(),
                                       [](const Json& e) { return e.is_object() && e.value("conflict", Json()) == Json(true); });
      if (all_conflicts) return;
    }
    // Gives nothing for a non-object, a missing key or a value that isn't a string, so one odd
    // entry in a list doesn't lose the others.
    auto text_at = [](const Json& object, const char* key) -> std::optional<std::string> {
      if (!object.is_object()) return std::nullopt;
      auto it = object.find(key);
      if (it == object.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    std::optional<std::string> folder = session_folder_of(manager, session_id);
    std::optional<fs::path> root;
    // This has its own try so that a folder that is gone stops neither the steps that can do
    // without the root nor the event.
    try {
      if (folder) root = session_root(*folder);
    } catch (const std::exception&) {
      // No session root: a saved path is not resolved and a rename's old path is empty.
    }

    std::vector<std::string> made;
    if (command == "file_create" || command == "file_upload") {
      if (auto path = text_at(result, "path")) made.push_back(*path);
    } else if (command == "file_import") {
      if (auto done = result.find("done"); done != result.end() && done->is_array()) {
        for (const Json& entry : *done) {
          if (auto path = text_at(entry, "path")) made.push_back(*path);
        }
      }
    } else if (command == "file_save") {
      try {
        // The path here is the one the caller sent, not one from the answer, so it is resolved
        // against the root before it is recorded.
        if (auto path = text_at(args, "path"); path && root) made.push_back(resolve_in_folder(*root, *path).string());
      } catch (const std::exception&) {
        // A saved path that cannot be resolved is left out.
      }
    }
    note_files_made(manager, session_id, made);

    if (command == "file_rename") {
      if (auto to = text_at(result, "path")) {
        // An absolute `from` replaces the root in this join and a relative one is appended to it,
        // so either form ends as a full path.
        std::string from = root ? (*root / text_at(args, "from").value_or("")).string() : std::string();
        std::vector<std::string> touched_paths;
        try {
          // The list is built for renames alone, so other commands don't pay for it. An empty
          // function counts as no touched files.
          if (touched) touched_paths = touched();
        } catch (const std::exception&) {
          // A touched-file list that cannot be built counts as empty.
        }
        note_renamed_file(manager, session_id, from, *to, touched_paths);
      }
    }
    if (command == "file_delete") {
      // The string members of the list, others passed over.
      const std::vector<std::string> paths =
          Arguments(args, kOptionalArguments).optional_text_list("paths").value_or(std::vector<std::string>{});
      note_deleted_files(manager, session_id, paths);
    }
    // Raised after the record is updated, so a listener that asks for the list on hearing the
    // event gets the new state.
    raise_files_event(manager, session_id);
  } catch (const std::exception&) {
    // Bookkeeping never fails the file command it follows.
  }
}

}  // namespace qb::session::workspace
