#include "platform/fs/git_excludes.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

// Git's own ctype: space, tab, line feed, carriage return.
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_key_char(int c) { return std::isalnum(c) || c == '-'; }
char lower(int c) { return static_cast<char>(std::tolower(c)); }

// The characters of a config text as git reads them: "\r\n" reads as "\n", and the end of the
// text as one more "\n".
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : text_(text) {}
  bool at_end() const { return end_; }
  int next() {
    if (pos_ >= text_.size()) {
      end_ = true;
      return '\n';
    }
    char c = text_[pos_++];
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') c = text_[pos_++];
    return static_cast<unsigned char>(c);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  bool end_ = false;
};

// The name of a section header after its '[', lower-cased, with "." and the subsection when
// there is one. None when malformed.
std::optional<std::string> read_section(ConfigReader& in) {
  std::string name;
  for (;;) {
    int c = in.next();
    if (in.at_end()) return std::nullopt;
    if (c == ']') return name;
    if (is_space(c)) break;
    if (!is_key_char(c) && c != '.') return std::nullopt;
    name += lower(c);
  }
  int c;
  do {
    c = in.next();
    if (c == '\n') return std::nullopt;
  } while (is_space(c));
  if (c != '"') return std::nullopt;
  name += '.';
  for (;;) {
    c = in.next();
    if (c == '\n') return std::nullopt;
    if (c == '"') break;
    if (c == '\\') {
      c = in.next();
      if (c == '\n') return std::nullopt;
    }
    name += static_cast<char>(c);
  }
  if (in.next() != ']') return std::nullopt;
  return name;
}

// A value after its '=', up to the end of its line. None when malformed (an open quote, an
// unknown escape).
std::optional<std::string> read_value(ConfigReader& in) {
  std::string value;
  bool quoted = false, comment = false;
  size_t spaces = 0;
  for (;;) {
    int c = in.next();
    if (c == '\n') {
      if (quoted) return std::nullopt;
      return value;
    }
    if (comment) continue;
    if (is_space(c) && !quoted) {
      if (!value.empty()) ++spaces;
      continue;
    }
    if (!quoted && (c == ';' || c == '#')) {
      comment = true;
      continue;
    }
    value.append(spaces, ' ');
    spaces = 0;
    if (c == '\\') {
      c = in.next();
      switch (c) {
        case '\n': continue;  // a continued line
        case 't': c = '\t'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case '\\':
        case '"': break;
        default: return std::nullopt;
      }
      value += static_cast<char>(c);
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    value += static_cast<char>(c);
  }
}

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Whether an environment variable git reads as a boolean is set to true.
bool env_true(const char* name) {
  std::string value;
  for (char c : env_text(name)) value += lower(static_cast<unsigned char>(c));
  return !value.empty() && value != "0" && value != "false" && value != "no" && value != "off";
}

// The value of core.excludesFile in `file`, when the file can be read and sets it.
void read_excludes_setting(const fs::path& file, std::optional<std::string>& setting) {
  try {
    if (auto text = read_file_if_exists(file))
      if (auto value = git_config_value(*text, "core.excludesfile")) setting = std::move(value);
  } catch (const Error&) {
    // Unreadable config: git warns and goes on without it.
  }
}

// The folder that `top/.git` stands for.
std::optional<fs::path> git_dir(const fs::path& top) {
  fs::path dot_git = top / ".git";
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(dot_git);
  } catch (const Error&) {
    return std::nullopt;
  }
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || text->compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
  std::string target = text->substr(kPrefix.size());
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.pop_back();
  if (target.empty()) return std::nullopt;
  return top / target;  // an absolute target replaces `top`
}

}  // namespace

std::optional<std::string> git_config_value(std::string_view text, std::string_view key) {
  size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string want_section, want_name;
  for (char c : key.substr(0, dot)) want_section += lower(static_cast<unsigned char>(c));
  for (char c : key.substr(dot + 1)) want_name += lower(static_cast<unsigned char>(c));

  ConfigReader in(text);
  if (text.substr(0, 3) == "\xEF\xBB\xBF") in.next(), in.next(), in.next();
  std::string section;
  std::optional<std::string> found;
  for (;;) {
    int c = in.next();
    if (in.at_end()) return found;
    if (is_space(c)) continue;
    if (c == '#' || c == ';') {
      while (c != '\n') c = in.next();
      continue;
    }
    if (c == '[') {
      auto name = read_section(in);
      if (!name) return found;
      section = std::move(*name);
      continue;
    }
    if (!std::isalpha(c)) return found;
    std::string name(1, lower(c));
    for (;;) {
      c = in.next();
      if (in.at_end() || !is_key_char(c)) break;
      name += lower(c);
    }
    while (c == ' ' || c == '\t') c = in.next();
    if (c == '\n') continue;  // a name alone: a boolean, no value for a path
    if (c != '=') return found;
    auto value = read_value(in);
    if (!value) return found;
    if (section == want_section && name == want_name) found = std::move(value);
  }
}

std::vector<fs::path> repository_exclude_files(const fs::path& top, bool global) {
  auto dir = git_dir(top);
  if (!dir) return {};
  // A linked worktree shares its main repository's config and info/exclude.
  fs::path common = *dir;
  try {
    if (auto text = read_file_if_exists(*dir / "commondir")) {
      while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
      if (!text->empty()) common = *dir / *text;
    }
  } catch (const Error&) {
    // Unreadable: the repository's own folder is taken for the common one.
  }

  std::vector<fs::path> files;
  if (global) {
    const std::string home = env_text("HOME");
    const std::string xdg = env_text("XDG_CONFIG_HOME");
    const fs::path xdg_git = xdg.empty() ? fs::path(home) / ".config" / "git" : fs::path(xdg) / "git";
    std::optional<std::string> setting;
    if (!env_true("GIT_CONFIG_NOSYSTEM")) read_excludes_setting("/etc/gitconfig", setting);
    if (const char* global_config = std::getenv("GIT_CONFIG_GLOBAL")) {
      read_excludes_setting(global_config, setting);
    } else {
      read_excludes_setting(xdg_git / "config", setting);
      if (!home.empty()) read_excludes_setting(fs::path(home) / ".gitconfig", setting);
    }
    read_excludes_setting(common / "config", setting);
    if (!setting) {
      files.push_back(xdg_git / "ignore");
    } else if (!setting->empty()) {
      std::string path = *setting;
      if (path == "~" || path.compare(0, 2, "~/") == 0) path = home + path.substr(1);
      files.push_back(top / path);  // an absolute path replaces `top`
    }
  }
  files.push_back(common / "info" / "exclude");
  return files;
}

}  // namespace qb
