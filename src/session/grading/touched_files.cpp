/*
 * Lists the files a chat has touched, with a flag for each way it happened. touched_files first
 * notes which calls succeeded and in which folder each shell call ran, then walks the chat from
 * newest to oldest. Effects of successful calls and paths mentioned in text both go into a
 * Collector, which keeps one entry per normalised path and adds up its flags. The result is
 * ordered by when an entry was first recorded: made files first, then the newest use.
 */
#include "session/grading/touched_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "platform/fs/path_inside.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/grading/shell_paths.hpp"
#include "session/grading/tool_rules.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using agents::acp::text_of;

namespace {

// Counts distinct tokens over the whole chat, since one Collector serves all of it. The chat is
// read backwards, so the oldest mentions are the ones left out.
constexpr size_t kMaxTokens = 4000;
constexpr size_t kMaxTokenBytes = 400;

// Characters that end a path in running text. The colon is one of them, so "src/a.cpp:12" yields
// "src/a.cpp" and "12".
bool splits_token(char32_t c) {
  if (is_white_space(c)) return true;
  return std::u32string_view(U"\"$&'()*,:;<=>?[]`{|}").find(c) != std::u32string_view::npos;
}

class Collector {
 public:
  // The folder is normalised like the recorded paths; otherwise a project reached through a link
  // would seem not to contain its own files.
  Collector(const std::string& folder) : folder_(normalize_path(folder)), home_(home_folder()) {}

  void record(const fs::path& path, std::string_view kind) {
    const std::string key = path.string();
    // The size before the push is the position the new entry will get. For a known path nothing is
    // inserted and the old position is used, so only its flags change.
    auto [it, fresh] = index_.try_emplace(key, entries_.size());
    if (fresh) {
      TouchedFile f;
      f.path = key;
      f.display = display_path(path, folder_);
      std::error_code ec;
      f.exists = fs::exists(path, ec);
      entries_.push_back(std::move(f));
    }
    TouchedFile& f = entries_[it->second];
    if (kind == "read") f.read = true;
    else if (kind == "edited") f.edited = true;
    else if (kind == "referred") f.referred = true;
    else f.written = true;
  }

  fs::path resolve(const std::string& text) const {
    // Drops both characters of "~/": joining with "/x" would replace the home folder instead of
    // extending it. Other tilde forms are taken as names below the project folder.
    if (text.size() >= 2 && text.rfind("~/", 0) == 0 && home_) return *home_ / text.substr(2);
    const fs::path p(text);
    return p.is_absolute() ? p : folder_ / p;
  }

  void record_effect(const std::string& text, std::string_view kind) { record(normalize_path(resolve(text)), kind); }

  void scan_mentions(std::string_view text) {
    // Leading "@" and trailing "." or "!" belong to the sentence, not the path: "see @src/a.cpp."
    // gives "src/a.cpp".
    for (std::string_view token : runs_of(text, [](char32_t c) { return !splits_token(c); })) {
      while (!token.empty() && token.front() == '@') token.remove_prefix(1);
      while (!token.empty() && (token.back() == '.' || token.back() == '!')) token.remove_suffix(1);
      // The cheap tests come first, so that ordinary words and options are dropped before anything
      // touches the file system.
      if (token.size() < 2 || token.size() > kMaxTokenBytes || token.front() == '-') continue;
      if (token.find_first_of("/.") == std::string_view::npos) continue;
      bool alnum = false;
      for (size_t i = 0; i < token.size() && !alnum;) alnum = is_alphanumeric(next_char(token, i));
      if (!alnum) continue;
      if (seen_tokens_.size() >= kMaxTokens) return;
      // A token already tried is skipped, whether or not it named a file.
      if (!seen_tokens_.insert(std::string(token)).second) continue;
      const fs::path p = normalize_path(resolve(std::string(token)));
      const std::optional<fs::path> rel = path_below(p, folder_);
      // Mentions count only for files below the project folder, not the folder itself or git's
      // internals, and only if a regular file is there now.
      if (!rel || rel->empty()) continue;
      if (std::find(rel->begin(), rel->end(), ".git") != rel->end()) continue;
      std::error_code ec;
      if (!fs::is_regular_file(p, ec)) continue;
      record(p, "referred");
    }
  }

  void scan_input(const Json& value) {
    if (value.is_string()) {
      scan_mentions(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      for (const Json& v : value) scan_input(v);
    } else if (value.is_object()) {
      for (const auto& [key, v] : value.items()) {
        // These members hold file contents and replacement text, where a path is part of the text
        // rather than something the call refers to. They are skipped at every depth.
        if (key == "text" || key == "edits" || key == "content" || key == "new_string" || key == "old_string" ||
            key == "new_source")
          continue;
        scan_input(v);
      }
    }
  }

  const fs::path& folder() const { return folder_; }
  // Moves the entries out, which leaves index_ pointing at positions that no longer exist, so
  // nothing may be recorded afterwards.
  std::vector<TouchedFile> take() { return std::move(entries_); }

 private:
  fs::path folder_;
  std::optional<fs::path> home_;
  std::vector<TouchedFile> entries_;
  // Path to position in entries_. Positions stay valid when the vector grows, which pointers would
  // not.
  std::unordered_map<std::string, size_t> index_;
  std::unordered_set<std::string> seen_tokens_;
};

// The paths and kinds one successful tool call touched, in call order.
std::vector<std::pair<std::string, std::string>> call_effects(const ChatItem::ToolUse& call, const fs::path& call_folder) {
  // Paths are returned as the call gives them, relative or not; record_effect resolves them later.
  // The caller checks that the call succeeded.
  std::vector<std::pair<std::string, std::string>> out;
  auto from_shell = [&](const std::string& command, const fs::path& folder) {
    for (const ShellTouch& t : shell_command_paths(command, folder, true).touched) out.emplace_back(t.path.string(), t.kind);
  };
  const Json& in = call.input;
  const std::string& name = call.name;
  auto named = [&](const char* key, const char* kind) {
    if (const auto p = text_of(in, key)) out.emplace_back(*p, kind);
  };
  if (name == "Read") named("file_path", "read");
  else if (name == "Write") named("file_path", "written");
  else if (name == "Edit" || name == "MultiEdit") named("file_path", "edited");
  else if (name == "NotebookEdit") named("notebook_path", "edited");
  else if (name == "Bash") {
    if (const auto c = text_of(in, "command")) from_shell(*c, call_folder);
  } else {
    // Tools with other names are understood only through `_kind`; without it they have no effects.
    const auto kind = text_of(in, "_kind");
    if (!kind) return out;
    std::optional<std::string> target;
    if (const auto p = text_of(in, "path")) target = *p;
    else if (const auto p2 = text_of(in, "file_path")) target = *p2;
    else if (auto it = in.find("_locations"); it != in.end() && it->is_array() && !it->empty()) {
      if (const auto p3 = text_of((*it)[0], "path")) target = *p3;
    }
    // A move or delete is listed as "edited". Kinds not named here, such as a search, add nothing.
    if (*kind == "read" && target) out.emplace_back(*target, "read");
    else if ((*kind == "edit" || *kind == "move" || *kind == "delete") && target) out.emplace_back(*target, "edited");
    else if (*kind == "execute") {
      if (const auto c = text_of(in, "command")) {
        const auto cwd = text_of(in, "cwd");
        // A relative cwd is ignored in favour of the folder the caller worked out.
        from_shell(*c, cwd && fs::path(*cwd).is_absolute() ? fs::path(*cwd) : call_folder);
      }
    }
  }
  return out;
}

}  // namespace

nlohmann::ordered_json touched_file_json(const TouchedFile& f) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = f.path;
  out["display"] = f.display;
  out["read"] = f.read;
  out["edited"] = f.edited;
  out["written"] = f.written;
  out["referred"] = f.referred;
  out["exists"] = f.exists;
  out["git"] = f.git ? nlohmann::ordered_json(*f.git) : nlohmann::ordered_json(nullptr);
  return out;
}

// Gives one spelling per file, so that links and ".." don't create double entries. A missing file,
// such as a deleted one, can't be resolved itself, so its parent is: if /link leads to /data,
// /link/new.txt becomes /data/new.txt. If the parent is missing too, the path is only tidied as
// text.
fs::path normalize_path(const fs::path& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::path canon = fs::canonical(path, ec);
    if (!ec) return canon;
  }
  const fs::path cleaned = lexically_cleaned(path);
  if (cleaned.has_parent_path() && cleaned.has_filename() && cleaned.parent_path() != cleaned) {
    fs::path parent = fs::canonical(cleaned.parent_path(), ec);
    if (!ec) return parent / cleaned.filename();
  }
  return cleaned;
}

std::string display_path(const fs::path& path, const fs::path& folder) {
  // The project folder itself has an empty relative path and would show as nothing, so it goes on
  // to the forms below.
  if (auto rel = path_below(path, folder); rel && !rel->empty()) {
    std::string text = rel->generic_string();
    for (char& c : text)
      if (c == '\\') c = '/';
    return text;
  }
  if (auto home = home_folder()) {
    if (auto rel = path_below(path, *home)) return "~/" + rel->generic_string();
  }
  return path.string();
}

std::vector<TouchedFile> touched_files(const std::vector<ChatItem>& items, const std::string& folder,
                                       const std::vector<std::string>& files_made) {
  Collector c(folder);
  std::unordered_set<std::string> succeeded;
  // A result comes later in the chat than its call, so the successful ids are gathered before any
  // call is looked at.
  for (const ChatItem& item : items)
    if (auto* r = std::get_if<ChatItem::ToolResult>(&item.kind); r && !r->is_error) succeeded.insert(r->tool_use_id);

  for (const std::string& made : files_made) c.record_effect(made, "written");

  // Where each shell call ran: `cd` carries over from one call to the next.
  std::unordered_map<std::string, fs::path> shell_folders;
  fs::path shell = c.folder();
  for (const ChatItem& item : items) {
    auto* call = std::get_if<ChatItem::ToolUse>(&item.kind);
    if (!call || call->name != "Bash") continue;
    const auto command = text_of(call->input, "command");
    if (!command) continue;
    // Noted before the command's own cd is applied, because the call started in the folder its
    // predecessor left. After "cd src", a following "cat a.c" is noted with the src folder.
    shell_folders[call->id] = shell;
    const fs::path next = cwd_after_shell_command(*command, shell);
    std::error_code ec;
    // A target that is not an existing folder leaves the shell where it was.
    if (next != shell && fs::is_directory(next, ec)) shell = next;
  }

  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (auto* user = std::get_if<ChatItem::User>(&it->kind)) {
      c.scan_mentions(user->text);
    } else if (auto* call = std::get_if<ChatItem::ToolUse>(&it->kind)) {
      // A failed or unanswered call has no effects, but the paths in its input still count as
      // mentions below.
      if (succeeded.count(call->id)) {
        auto noted = shell_folders.find(call->id);
        const auto effects = call_effects(*call, noted != shell_folders.end() ? noted->second : c.folder());
        // Reversed to match the walk, so that within one call the last path touched comes first.
        for (auto e = effects.rbegin(); e != effects.rend(); ++e) c.record_effect(e->first, e->second);
      }
      c.scan_input(call->input);
    }
  }
  return c.take();
}

}  // namespace qb::session::grading
