#include "memory/share/record_learning.hpp"

#include <fmt/format.h>

#include "core/telemetry.hpp"
#include "core/text_limits.hpp"
#include "memory/io/memory_log.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/recall/user_guidance.hpp"
#include "memory/research/episode_check.hpp"
#include "memory/share/secret_scan.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/error.hpp"
#include "platform/text/enum_words.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::share {
namespace {

constexpr std::string_view kRefusedCount = "shares_refused";

// Same space, kind, project and full text.
std::optional<Episode> find_same_learning(const std::vector<Episode>& candidates, const Episode& fresh) {
  const std::string text = text::why_instead_text(fresh);
  for (const Episode& e : candidates)
    if (e.space == fresh.space && e.kind == fresh.kind && e.project == fresh.project &&
        text::why_instead_text(e) == text)
      return e;
  return std::nullopt;
}

}  // namespace

Episode share_or_refuse(const settings::MemoryConfig& config, ledger::Ledger& ledger, const LearningRequest& request,
                        recall::SearchModels& models) {
  core::check_text_length(core::kLearningLimit, request.text);
  for (const auto& part : {request.why, request.instead})
    if (part) core::check_text_length(core::kLearningLimit, *part);
  if (!request.team)
    if (auto same = recall::find_similar_guidance(ledger, request.project, trim_white_space(request.text), models))
      return *same;
  Episode fresh = new_episode(config.user_id, request.team ? Space::team : Space::private_, request.kind,
                              request.project, request.text);
  fresh.why = request.why;
  fresh.instead = request.instead;
  research::check_episode(fresh);
  if (fresh.kind == Kind::failed && !fresh.why) fail("a failed learning needs `why`: what made the approach fail");
  std::vector<Episode> candidates =
      fresh.project ? ledger::episodes_for_projects(ledger, *fresh.project, 500)
                    : ledger::query_episodes(ledger, ledger::EpisodeWhere::in_space, {std::string(word(fresh.space))});
  if (auto same = find_same_learning(candidates, fresh)) return *same;
  if (request.team)
    if (auto label = scan_secrets(text::why_instead_text(fresh))) {
      io::memory_log(config, fmt::format("refused to share a learning: it looks like it holds a {}", *label));
      ledger::meta_increment(ledger, kRefusedCount);
      fail("not shared: this learning looks like it holds a {}. Remove the secret (or record it as private) and try "
           "again",
           *label);
    }
  learnlog::insert_episode(ledger, fresh, false, request.session);
  core::track_event(core::TelemetryEvent::learning_recorded(std::string(word(fresh.kind))));
  return fresh;
}

std::vector<Episode> drop_secret_learnings(const settings::MemoryConfig& config, ledger::Ledger& ledger,
                                           std::vector<Episode> episodes) {
  std::vector<Episode> kept;
  kept.reserve(episodes.size());
  for (Episode& e : episodes) {
    auto label = scan_secrets(text::why_instead_text(e));
    if (!label) {
      kept.push_back(std::move(e));
      continue;
    }
    io::memory_log(config, fmt::format("not shared: team learning {} looks like it holds a {}", e.uuid, *label));
    try {
      ledger::meta_increment(ledger, kRefusedCount);
    } catch (const std::exception&) {
      // The learning stays out whether or not the count could be kept.
    }
  }
  return kept;
}

}  // namespace qb::memory::share
