#include "memory/recall/graph_facts.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "memory/graph/tools.hpp"
#include "memory/guidance.hpp"
#include "memory/home_files.hpp"
#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::recall {

namespace {
constexpr std::string_view kCacheHeading = "Facts from the memory graph:";

// A query's thread ends only when the graph answers, late or never: past kMostGraphQueries
// running, a recall does not ask and takes the cache, as it would after its budget.
std::atomic<int> queries_running{0};

// The facts of `source`, or its failure, delivered once to the returned future; nothing when
// kMostGraphQueries are running. The thread owns copies of everything it touches and belongs to the
// process's background group: the caller stops waiting after its budget, and a process that
// ends does not wait for it either. Throws Error when no thread can be made.
std::optional<std::future<std::vector<std::string>>> ask_on_thread(const settings::MemoryConfig& config,
                                                                   std::string_view query, const FactSource& source) {
  if (queries_running.fetch_add(1) >= kMostGraphQueries) {
    --queries_running;
    return std::nullopt;
  }
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  auto answer = promise->get_future();
  try {
    async::ThreadGroup::background().spawn([promise, config, query = std::string(query), source] {
      try {
        promise->set_value(source(config, query));
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
      --queries_running;
    });
  } catch (...) {
    --queries_running;
    throw;
  }
  return answer;
}

GraphFacts from_cache(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_file_if_exists(path);
  } catch (const std::exception&) {
    // An unreadable cache counts as none: offline.
  }
  if (!text || !is_utf8(*text)) return {{}, GraphStatus::offline};
  return {facts_from_cache(*text), GraphStatus::cached};
}
}  // namespace

FactSource unavailable_fact_source() {
  return [](const settings::MemoryConfig&, const std::string&) -> std::vector<std::string> {
    throw Error("the memory graph is not available yet");
  };
}

FactSource graph_fact_source() { return graph::graph_recall_facts; }

std::filesystem::path digest_cache_path(const settings::MemoryConfig& config, std::string_view project,
                                        std::string_view mode) {
  return config.home / "cache" / fmt::format("{}-{}.md", settings::slug(project), mode);
}

GraphFacts graph_facts(const settings::MemoryConfig& config, std::string_view project, std::string_view query,
                       std::string_view mode, const FactSource& source) {
  std::filesystem::path path = digest_cache_path(config, project, mode);
  if (config.features_off & settings::feature_bit(settings::AgentFeature::memory_graph)) return {{}, GraphStatus::off};

  std::optional<std::future<std::vector<std::string>>> answer;
  try {
    answer = ask_on_thread(config, query, source);
  } catch (const Error&) {
    // No thread: as if the graph did not answer.
  }
  if (!answer || answer->wait_for(config.recall_budget) != std::future_status::ready) return from_cache(path);
  std::vector<std::string> facts;
  try {
    facts = clean_facts(answer->get(), {});
  } catch (const std::exception&) {
    return from_cache(path);
  }
  std::string text;
  if (!facts.empty()) {
    text = std::string(kCacheHeading) + "\n";
    append_bullets(text, facts);
  }
  try {
    write_home_file(config.home, path, text);
  } catch (const std::exception&) {
    // A cache that cannot be written only costs the next slow call its fallback.
  }
  return {std::move(facts), GraphStatus::answered};
}

std::vector<std::string> clean_facts(const std::vector<std::string>& facts, const std::vector<std::string>& exclude) {
  std::vector<std::string> kept;
  for (const auto& fact : facts) {
    std::string_view trimmed = trim_white_space(fact);
    if (trimmed.empty()) continue;
    auto near = [&](const std::string& other) { return near_duplicate_text(trimmed, other); };
    if (std::any_of(kept.begin(), kept.end(), near) || std::any_of(exclude.begin(), exclude.end(), near)) continue;
    kept.emplace_back(trimmed);
  }
  return kept;
}

std::vector<std::string> facts_from_cache(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("- ")) out.emplace_back(line.substr(2));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::vector<DigestLine> fact_lines(const std::vector<std::string>& facts) {
  std::vector<DigestLine> out;
  for (const auto& fact : facts) out.push_back({one_line_clip(fact, 220), false, DigestSection::facts, 2});
  return out;
}

}  // namespace qb::memory::recall
