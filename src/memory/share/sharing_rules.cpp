#include "memory/share/sharing_rules.hpp"

#include <fmt/format.h>

#include <set>

#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/share/learning_marks.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::share {

namespace {

constexpr std::string_view kReplaced = "replaced by a newer learning";
constexpr std::string_view kPrivateOnPurpose = "recorded as private on purpose";
constexpr std::string_view kPersonal = "from a personal task, not a project";
constexpr std::string_view kSecret = "may hold a secret";
constexpr std::string_view kNobodyElse = "from a project nobody else in this team works on";
constexpr std::string_view kAlreadyShared = "already shared";

bool all_hex(std::string_view text) {
  for (unsigned char c : text)
    if (!std::isxdigit(c)) return false;
  return true;
}

bool name_char(char32_t c) { return is_alphanumeric(c) || c == '.' || c == '_' || c == '-'; }

}  // namespace

std::string team_copy_uuid(std::string_view source_uuid) {
  Sha256 digest = sha256(fmt::format("shared:{}", source_uuid));
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = digest[i];
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string redact_user_paths(std::string_view input) {
  std::string text(input);
  for (std::string_view marker : {":\\Users\\", ":/Users/", "/Users/", "/home/"}) {
    size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string::npos) {
      size_t name_start = pos + marker.size(), name_end = name_start;
      while (name_end < text.size()) {
        size_t next = name_end;
        if (!name_char(next_char(text, next))) break;
        name_end = next;
      }
      if (name_end == name_start) {
        pos = name_start;
        continue;
      }
      if (std::string_view(text).substr(name_start, name_end - name_start) == "Shared") {
        pos = name_end;
        continue;
      }
      size_t span_start = pos;
      if (marker.front() == ':' && pos > 0 && std::isalpha(static_cast<unsigned char>(text[pos - 1])) &&
          static_cast<unsigned char>(text[pos - 1]) < 0x80)
        --span_start;
      text.replace(span_start, name_end - span_start, "~");
      pos = span_start + 1;
    }
  }
  return text;
}

std::variant<Episode, std::string> team_copy(const Episode& source, const std::optional<std::string>& home_name) {
  if (!source.project) return std::string(kPersonal);
  const std::string& project = *source.project;
  if (project.size() == 24 && all_hex(project)) return std::string(kPersonal);
  if (home_name && lower_full(project) == lower_full(*home_name)) return std::string(kPersonal);
  Episode copy;
  copy.uuid = team_copy_uuid(source.uuid);
  copy.author = source.author;
  copy.created_at = source.created_at;
  copy.space = Space::team;
  copy.text = std::string(trim_white_space(redact_user_paths(source.text)));
  copy.kind = source.kind;
  copy.project = source.project;
  if (source.why) copy.why = redact_user_paths(*source.why);
  if (source.instead) copy.instead = redact_user_paths(*source.instead);
  copy.agent = source.agent;
  if (scan_secrets(text::why_instead_text(copy))) return std::string(kSecret);
  return copy;
}

ShareCandidates share_candidates(ledger::Ledger& ledger, const std::optional<std::string>& home_name,
                                 const std::map<std::string, std::string, std::less<>>& shared_projects,
                                 bool require_shared_project) {
  const std::set<std::string> replaced = learnlog::inactive_episode_uuids(learnlog::learning_states(ledger));
  std::set<std::string> shared_texts;
  for (const auto& e : ledger::query_episodes(ledger, ledger::EpisodeWhere::in_space, {sqlite::Value("team")}))
    shared_texts.insert(text::why_instead_text(e));

  ShareCandidates out;
  auto skip = [&](std::string_view reason) { ++out.skipped[std::string(reason)]; };
  for (const auto& source :
       ledger::query_episodes(ledger, ledger::EpisodeWhere::in_space, {sqlite::Value("private")})) {
    std::optional<std::string> mapped;
    if (source.project)
      if (auto it = shared_projects.find(*source.project); it != shared_projects.end()) mapped = it->second;
    if (replaced.contains(source.uuid)) {
      skip(kReplaced);
      continue;
    }
    if (ledger::meta_get(ledger, keep_private_key(source.text)) ||
        ledger::meta_get(ledger, "keep_private:" + source.uuid)) {
      skip(kPrivateOnPurpose);
      continue;
    }
    auto copy = team_copy(source, home_name);
    if (auto* reason = std::get_if<std::string>(&copy)) {
      skip(*reason);
      continue;
    }
    if (require_shared_project && !mapped) {
      skip(kNobodyElse);
      continue;
    }
    Episode& team = std::get<Episode>(copy);
    if (!shared_texts.insert(text::why_instead_text(team)).second) {
      skip(kAlreadyShared);
      continue;
    }
    if (mapped) team.project = *mapped;
    out.pairs.emplace_back(source, std::move(team));
  }
  return out;
}

void share_with_team(ledger::Ledger& ledger, const std::vector<std::pair<Episode, Episode>>& pairs,
                     std::string_view team_id) {
  if (pairs.empty()) return;
  const auto states = learnlog::learning_states(ledger);
  for (const auto& [source, copy] : pairs) {
    Episode team = copy;
    team.team = std::string(team_id);
    learnlog::insert_episode(ledger, team, false, std::nullopt);
    supersede_learning(ledger, source.uuid, team, "shared with the team");
    const std::string team_id_of_learning = learnlog::learn_episode(ledger, team);
    auto source_learning = learnlog::learning_of_ref(ledger, source.uuid);
    if (!source_learning) continue;
    auto state = states.find(*source_learning);
    if (state == states.end()) continue;
    for (const auto& mark : state->second.grades)
      learnlog::write_event(ledger, mark.at, learnlog::EventScope::shared,
                            learnlog::Graded{team_id_of_learning, mark.grade, mark.signal, std::nullopt});
  }
}

}  // namespace qb::memory::share
