/*
 * Writes skill folders for coding agents from two sources: a learned pattern exported as one
 * SKILL.md, and the built-in skills the program carries. For the latter, built_in_skills groups
 * the carried rows by skill, skill_state compares each skill with the disk, and
 * install_skills_into writes only where that state or force allows it. The front matter of the
 * installed SKILL.md connects the two sides, as its managed-by and version fields say whose copy
 * it is and how new. install_built_in_skills repeats this for each agent folder and collects
 * errors instead of stopping.
 */
#include "core/learn/skills.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>

#include "core/learn/text_util.hpp"
#include "core/store/store.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"

namespace qb::core::learn {

namespace fs = std::filesystem;

namespace {

// Both limits must be met, together with the approved status, before export_pattern_skill writes a
// pattern without force.
constexpr double kProvenConfidence = 0.8;
constexpr int64_t kProvenUses = 5;

// Line breaks become single spaces too, which keeps a trigger on one line in the front matter and
// the heading.
std::string collapse_white(std::string_view text) {
  std::string out;
  for (const std::string& piece : split_white(text)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// Rounded for display only: 0.796 reads "80" but is still below a limit of 0.8, which is compared
// unrounded.
std::string percent(double fraction) { return fmt::format("{:.0f}", fraction * 100); }

// Cuts to at most `max` bytes at a character boundary.
std::string_view utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // Bytes 0x80 to 0xBF continue a UTF-8 character, so the cut moves back until it stands before a
  // first byte. For "aé" (three bytes) and a maximum of 2, the byte at 2 is a continuation, the
  // end moves to 1 and "a" is left.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string rtrim(std::string_view s) {
  size_t end = s.size();
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\r' || s[end - 1] == '\n' ||
                     s[end - 1] == '\v' || s[end - 1] == '\f'))
    --end;
  return std::string(s.substr(0, end));
}

// Takes every quote mark off both ends without pairing them. Quotes and escapes inside the value
// stay as written.
std::string strip_quotes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  return s.substr(b, e - b);
}

// Accepts one leading plus sign and then digits only; an empty text, a lone "+" or a number such
// as 4294967296 gives nothing.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the value is at most UINT32_MAX before the next step and ten
    // times that still fits in 64 bits.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Gives nothing where read_or_fail throws, so that skill_state can report a folder without a
// readable SKILL.md as foreign.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

std::string read_or_fail(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw os_error(errno, fmt::format("read {}", path.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes `content` to `target` atomically, creating its folder first.
void replace_file(const fs::path& target, std::string_view content) {
  if (!target.has_parent_path()) fail("no parent folder");
  if (!target.has_filename()) fail("no file name");
  const fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    Error e(ec.message());
    e.context(fmt::format("create {}", parent.string()));
    throw e;
  }
  write_file_atomic(target, content);
}

}  // namespace

// ---- pattern export ----

std::string pattern_skill_name(const store::Pattern& pattern) {
  // Each byte other than an ASCII letter or digit ends a word, so "Fix the CI (again)" becomes
  // fix-the-ci-again.
  std::vector<std::string> words;
  std::string word;
  for (char c : pattern.trigger) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  std::string name;
  for (const std::string& w : words) {
    // Words are taken whole or not at all. Name and word together may have 63 characters, which
    // leaves room for the hyphen and limits the result to 64.
    if (name.size() + w.size() > 63) break;
    if (!name.empty()) name += '-';
    name += w;
  }
  // The id is used when the trigger has no ASCII letter or digit, or when its first word alone is
  // over 63 characters. Different triggers can share a name, as "a b" and "A-B" do; without force
  // the export refuses the second.
  return name.empty() ? "pattern-" + pattern.id : name;
}

std::string pattern_skill_document(const store::Pattern& pattern) {
  // The one-line form serves the description and the heading. The "When" and "Do" parts use the
  // trimmed texts and keep their line breaks.
  const std::string collapsed = collapse_white(pattern.trigger);
  std::string description = "Use when " + collapsed;
  // 1021 bytes and the three dots make 1024; a cut inside a character leaves a little less.
  if (description.size() > 1024) description = std::string(utf8_prefix(description, 1021)) + "...";
  const std::string scope_note =
      pattern.scope == store::Scope::global ? "" : fmt::format("\nApplies to {} `{}`.\n", word(pattern.scope),
                                                        pattern.scope_value);
  return fmt::format(
      "---\nname: {}\ndescription: {}\n---\n\n# {}\n\n**When:** {}\n\n**Do:** {}\n{}\n_From a pattern Quillbarrow "
      "learned (confidence {}%, used {} times). Edit freely._\n",
      pattern_skill_name(pattern), description, collapsed, store::trim_white(pattern.trigger), store::trim_white(pattern.guidance),
      scope_note, percent(pattern.confidence), pattern.uses);
}

fs::path export_pattern_skill(const fs::path& skills_dir, const store::Pattern& pattern, bool force) {
  if (!force && !(pattern.status == store::PatternStatus::approved && pattern.confidence >= kProvenConfidence &&
                  pattern.uses >= kProvenUses))
    fail("pattern {} isn't proven yet (needs approval, {}% confidence and {} uses; it has {}% and {}); use --force to "
         "export it anyway",
         pattern.id, percent(kProvenConfidence), kProvenUses, percent(pattern.confidence), pattern.uses);
  const fs::path path = skills_dir / pattern_skill_name(pattern) / "SKILL.md";
  std::error_code ec;
  // symlink_status looks at the link and not at its target, so a link to a missing file also
  // counts as existing and is kept unless force is set.
  if (!force && fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
    fail("{} already exists; use --force to replace it", path.string());
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw Error(ec.message());
  // Replaced through a temporary file so an agent never reads half a skill.
  write_file_atomic(path, pattern_skill_document(pattern));
  return path;
}

// ---- built-in skills ----

fs::path home_dir_env() {
  // An empty HOME is refused like an unset one, as the skill folders would otherwise be relative
  // to the current directory.
  const char* home = std::getenv("HOME");
  if (!home || !*home) fail("HOME isn't set");
  return fs::path(home);
}

std::vector<fs::path> skill_folders(const fs::path& home) {
  // Decides where install_built_in_skills writes and in which order it reports. A folder that does
  // not exist yet is created by replace_file.
  return {home / ".claude" / "skills", home / ".kiro" / "skills", home / ".agents" / "skills"};
}

// Reads just the keys needed here, line by line, without a YAML parser: name and description at
// the top level, version and managed-by under metadata. A text whose first line is not "---" gives
// an empty result.
SkillFrontMatter parse_skill_front_matter(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  SkillFrontMatter fm;
  if (lines.empty() || rtrim(lines[0]) != "---") return fm;
  bool in_metadata = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& raw = lines[i];
    if (rtrim(raw) == "---") break;
    const bool indented = !raw.empty() && (raw[0] == ' ' || raw[0] == '\t');
    const std::string line = store::trim_white(raw);
    // Cut at the first colon, so the value may hold more of them: "description: Use when: x" gives
    // "Use when: x".
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const std::string value = strip_quotes(store::trim_white(std::string_view(line).substr(colon + 1)));
    if (!indented) {
      // Set anew by every unindented key, so an indented version below some other key is not taken
      // for the skill's version.
      in_metadata = key == "metadata";
      if (key == "name") fm.name = value;
      else if (key == "description") fm.description = value;
    } else if (in_metadata) {
      if (key == "version") fm.version = parse_u32(value);
      else if (key == "managed-by") fm.managed_by = value;
    }
  }
  return fm;
}

std::vector<BuiltInSkill> built_in_skills() {
  std::vector<BuiltInSkill> out;
  for (const BuiltInSkillRow& row : built_in_skill_files()) {
    // Only the first slash separates the skill from its file, so the rest may name a file in a
    // subfolder.
    const size_t slash = row.path.find('/');
    const std::string name(row.path.substr(0, slash));
    const std::string rel(row.path.substr(slash + 1));
    // Compares with the last skill only, so the rows of one skill have to stand next to each
    // other; otherwise it would be listed twice.
    if (out.empty() || out.back().name != name) out.push_back(BuiltInSkill{name, "", 0, {}});
    if (rel == "SKILL.md") {
      SkillFrontMatter fm = parse_skill_front_matter(row.content);
      out.back().description = fm.description.value_or("");
      // Without a version the skill counts as 0, and any installed copy with a higher number is
      // then newer.
      out.back().version = fm.version.value_or(0);
    }
    out.back().files.push_back(BuiltInSkillFile{rel, row.content});
  }
  return out;
}

std::vector<std::string> list_skill_files(const fs::path& skill_dir) {
  std::error_code ec;
  // A folder that does not exist gives an empty list, which skill_state reports as missing.
  if (!fs::is_directory(skill_dir, ec)) return {};
  std::vector<std::string> out;
  fs::recursive_directory_iterator it(skill_dir, ec);
  if (ec) {
    Error e(ec.message());
    e.context(fmt::format("read {}", skill_dir.string()));
    throw e;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) throw Error(ec.message());
    const fs::directory_entry& entry = *it;
    if (entry.path().filename() == ".DS_Store") continue;
    // Real folders are passed over, as their files follow on their own. A link to a folder is
    // listed as one entry, since the iterator does not follow links by default.
    if (entry.is_directory() && !entry.is_symlink()) continue;
    // Its name below the folder, also for a link (whose target may lie anywhere).
    out.push_back(path_below(entry.path(), skill_dir)->generic_string());
  }
  // An error in increment turns the iterator into the end one and ends the loop, so it has to be
  // looked for here as well.
  if (ec) throw Error(ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Hashes of every released version of each built-in file. This build carries the first
// release of its skill texts, so the released files are exactly the built-in ones.
bool released(const BuiltInSkill& skill, std::string_view rel, const std::string& hash) {
  for (const BuiltInSkillFile& f : skill.files)
    if (f.path == rel && sha256_hex(f.content) == hash) return true;
  return false;
}

}  // namespace

SkillState skill_state(const fs::path& skills_dir, const BuiltInSkill& skill) {
  const fs::path dir = skills_dir / skill.name;
  const std::vector<std::string> installed = list_skill_files(dir);
  if (installed.empty()) return SkillState::missing;
  std::optional<std::string> skill_md = read_bytes(dir / "SKILL.md");
  if (!skill_md || !is_utf8(*skill_md)) return SkillState::foreign;
  SkillFrontMatter fm = parse_skill_front_matter(*skill_md);
  // This mark is what lets the installer update a folder without force. A SKILL.md without it, or
  // with another value, belongs to somebody else.
  if (fm.managed_by != "quillbarrow") return SkillState::foreign;
  // Decided before the contents are compared, because the files of a newer copy may match nothing
  // this build knows and would look edited.
  if (fm.version && *fm.version > skill.version) return SkillState::newer;
  bool same = installed.size() == skill.files.size();
  for (const std::string& rel : installed) {
    const std::string bytes = read_or_fail(dir / rel);
    const BuiltInSkillFile* built_in = nullptr;
    for (const BuiltInSkillFile& f : skill.files)
      if (f.path == rel) built_in = &f;
    const bool identical = built_in && built_in->content == bytes;
    if (!identical && !released(skill, rel, sha256_hex(bytes))) return SkillState::edited;
    if (!identical) same = false;
  }
  // With one release known, outdated means that a built-in file is absent while all present ones
  // match: two of three files installed unchanged give equal contents but different counts.
  return same ? SkillState::current : SkillState::outdated;
}

std::vector<InstalledFile> install_skills_into(const fs::path& skills_dir, bool force) {
  std::vector<InstalledFile> out;
  for (const BuiltInSkill& skill : built_in_skills()) {
    const SkillState state = skill_state(skills_dir, skill);
    // Missing and outdated skills are written in any case, edited, foreign and newer ones only
    // with force, and a current one not at all.
    const bool write = state == SkillState::missing || state == SkillState::outdated ||
                       (force && state != SkillState::current);
    const fs::path dir = skills_dir / skill.name;
    // Files the skill no longer has are removed only in this state, where every installed file is
    // known to be a released one, so no edit is lost. A forced write over another state leaves
    // extra files in place.
    if (write && state == SkillState::outdated) {
      std::set<std::string> keep;
      for (const BuiltInSkillFile& f : skill.files) keep.insert(f.path);
      for (const std::string& rel : list_skill_files(dir)) {
        if (keep.count(rel)) continue;
        std::error_code ec;
        fs::remove(dir / rel, ec);
        if (ec) throw Error(ec.message());
      }
    }
    if (write)
      for (const BuiltInSkillFile& f : skill.files) replace_file(dir / fs::path(f.path), f.content);
    // The state is the one found before writing, so a first installation is reported as missing
    // with the write flag set.
    out.push_back(InstalledFile{skills_dir, skill.name, write, state});
  }
  return out;
}

SkillInstallReport install_built_in_skills(const fs::path& home, bool force) {
  SkillInstallReport report;
  for (const fs::path& folder : skill_folders(home)) {
    // Caught inside the loop, so a failure in one folder does not keep the others from being
    // handled. A failed folder adds an error but no outcomes, even for skills it had already
    // written.
    try {
      auto outcomes = install_skills_into(folder, force);
      report.outcomes.insert(report.outcomes.end(), outcomes.begin(), outcomes.end());
    } catch (Error& e) {
      e.context(fmt::format("installing skills in {}", folder.string()));
      report.errors.push_back(e);
    } catch (const std::exception& e) {
      // Other exceptions, such as those of the standard library, are wrapped so that the report
      // holds a single error type with the same context.
      Error wrapped(e.what());
      wrapped.context(fmt::format("installing skills in {}", folder.string()));
      report.errors.push_back(wrapped);
    }
  }
  return report;
}

}  // namespace qb::core::learn
