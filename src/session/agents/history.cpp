#include "session/agents/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/data_dir.hpp"
#include "platform/async/processors.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/dump.hpp"
#include "platform/json/member.hpp"
#include "platform/text/unicode.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/agents/claude/config_dir.hpp"
#include "session/agents/kiro_sessions.hpp"
#include "session/live/registry.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFileBuffer = 256 * 1024;
constexpr size_t kLineBuffer = 64 * 1024;

// ---- Transcript maps ------------------------------------------------------------------------

using TranscriptMap = std::map<std::string, fs::path>;

// Calls `each` for every entry of `folder`; an unreadable folder or entry is skipped.
template <typename F>
void each_entry(const fs::path& folder, F&& each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    each(*it);
  }
}

std::string lossy_name(const fs::path& path) { return utf8_lossy(path.string()); }

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

TranscriptMap claude_map() {
  TranscriptMap map;
  std::optional<fs::path> config = claude::claude_config_dir();
  if (!config) return map;
  each_entry(*config / "projects", [&](const fs::directory_entry& project) {
    each_entry(project.path(), [&](const fs::directory_entry& file) {
      if (file.path().extension() != ".jsonl") return;
      map.emplace(lossy_name(file.path().stem()), file.path());  // the first found stays
    });
  });
  return map;
}

TranscriptMap kiro_map(const fs::path& home) {
  TranscriptMap map;
  each_entry(home / ".kiro/sessions", [&](const fs::directory_entry& group) {
    each_entry(group.path(), [&](const fs::directory_entry& session) {
      fs::path messages = session.path() / "messages.jsonl";
      if (file_exists(messages)) map[lossy_name(session.path().filename())] = messages;  // the last found wins
    });
  });
  return map;
}

TranscriptMap antigravity_map(const fs::path& home) {
  TranscriptMap map;
  for (std::string_view app : kBrainApps) {
    each_entry(home / ".gemini" / app / "brain", [&](const fs::directory_entry& conversation) {
      fs::path transcript = conversation.path() / ".system_generated/logs/transcript.jsonl";
      if (file_exists(transcript)) map.emplace(lossy_name(conversation.path().filename()), transcript);
    });
  }
  return map;
}

std::optional<uint64_t> modified_seconds(const fs::path& path) {
  std::error_code ec;
  fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::file_clock::to_sys(time).time_since_epoch())
                     .count();
  if (seconds < 0) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

// ---- Search ---------------------------------------------------------------------------------

void lower_ascii(std::string_view from, std::string& to) {
  to.resize(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    char c = from[i];
    to[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
}

bool is_text(const Json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

bool is_true(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

using Texts = std::vector<std::pair<std::string, const char*>>;

void content_texts(const Json* content, const char* source, Texts& out) {
  if (!content) return;
  if (content->is_string()) {
    out.emplace_back(content->get<std::string>(), source);
    return;
  }
  if (!content->is_array()) return;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    const Json* type = member(block, "type");
    if (type && !is_text(type, "text")) continue;
    const Json* text = member(block, "text");
    if (text && text->is_string()) out.emplace_back(text->get<std::string>(), source);
  }
}

bool agent_written(std::string_view text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t next = 0;
    if (!is_white_space(next_char(rest, next))) break;
    rest.remove_prefix(next);
  }
  return !rest.empty() && (rest.front() == '<' || rest.starts_with("Caveat:"));
}

Texts line_texts(const Json& line, TranscriptSource source) {
  Texts texts;
  switch (source) {
    case TranscriptSource::antigravity: {
      const Json* type = member(line, "type");
      const Json* content = member(line, "content");
      if (!content || !content->is_string()) break;
      if (is_text(type, "PLANNER_RESPONSE")) texts.emplace_back(content->get<std::string>(), "reply");
      else if (is_text(type, "USER_INPUT")) texts.emplace_back(content->get<std::string>(), "prompt");
      break;
    }
    case TranscriptSource::kiro: {
      const Json* payload = member(line, "payload");
      if (!payload || !payload->is_object()) break;
      const Json* type = member(*payload, "type");
      if (is_text(type, "assistant")) content_texts(member(*payload, "content"), "reply", texts);
      else if (is_text(type, "user")) content_texts(member(*payload, "content"), "prompt", texts);
      break;
    }
    case TranscriptSource::claude: {
      if (is_true(member(line, "isSidechain")) || is_true(member(line, "isMeta"))) break;
      const Json* type = member(line, "type");
      const Json* message = member(line, "message");
      const Json* content = message ? member(*message, "content") : nullptr;
      if (is_text(type, "assistant")) content_texts(content, "reply", texts);
      else if (is_text(type, "user")) content_texts(content, "prompt", texts);
      std::erase_if(texts, [](const auto& t) { return agent_written(t.first); });
      break;
    }
  }
  return texts;
}

struct Shared {
  Shared(const std::vector<HistoryEntry>& e, size_t l, Clock::time_point d) : entries(e), limit(l), deadline(d) {}
  const std::vector<HistoryEntry>& entries;
  std::string needle;
  std::string raw_needle;
  size_t limit;
  Clock::time_point deadline;
  std::atomic<size_t> next{0};
  std::atomic<size_t> hits{0};
  std::atomic<size_t> scanned{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> truncated{false};
  std::mutex mutex;
  std::vector<std::pair<size_t, HistoryHit>> found;
};

struct Match {
  Snippet snippet;
  const char* source;
};

// The first match in one transcript, read a line at a time; lines over the limit are skipped
// without being held whole.
std::optional<Match> scan_transcript(const fs::path& path, TranscriptSource source, Shared& shared) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string buffer(kFileBuffer, '\0');
  std::string line, lower;
  line.reserve(kLineBuffer);
  lower.reserve(kLineBuffer);
  bool skipping = false;  // inside a line over the limit
  auto test_line = [&]() -> std::optional<Match> {
    lower_ascii(line, lower);
    if (lower.find(shared.raw_needle) == std::string::npos) return std::nullopt;
    std::string_view text = line;
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::optional<Json> record = try_parse_json(text);
    if (!record) return std::nullopt;
    for (const auto& [value, from] : line_texts(*record, source)) {
      if (std::optional<Snippet> snippet = find_snippet(value, shared.needle)) return Match{std::move(*snippet), from};
    }
    return std::nullopt;
  };
  for (;;) {
    ssize_t n = read_some(fd.get(), buffer);
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t end = chunk.find('\n');
      size_t take = end == std::string_view::npos ? chunk.size() : end + 1;
      if (!skipping) {
        if (line.size() + take > kLongestSearchedLine) {
          skipping = true;
          line.clear();
        } else {
          line.append(chunk.substr(0, take));
        }
      }
      chunk.remove_prefix(take);
      if (end == std::string_view::npos) break;
      if (shared.stop.load()) return std::nullopt;
      if (!skipping) {
        if (auto match = test_line()) return match;
      }
      skipping = false;
      line.clear();
    }
  }
  if (!skipping && !line.empty() && !shared.stop.load()) return test_line();
  return std::nullopt;
}

void worker(Shared& shared) {
  for (;;) {
    if (shared.hits.load() >= shared.limit || shared.stop.load()) return;
    if (Clock::now() > shared.deadline) {
      shared.truncated = true;
      shared.stop = true;
      return;
    }
    const size_t index = shared.next.fetch_add(1);
    if (index >= shared.entries.size()) return;
    shared.scanned.fetch_add(1);
    const HistoryEntry& entry = shared.entries[index];
    std::optional<Match> match;
    if (std::optional<Snippet> snippet = find_snippet(entry.title, shared.needle)) {
      match = Match{std::move(*snippet), "title"};
    } else if (entry.transcript) {
      match = scan_transcript(entry.transcript->first, entry.transcript->second, shared);
    }
    if (!match) continue;
    shared.hits.fetch_add(1);
    HistoryHit hit{entry.id,           entry.title,         entry.cwd,         entry.engine,
                   entry.last_active,  match->source,       std::move(match->snippet.text),
                   match->snippet.start, match->snippet.len};
    std::lock_guard lock(shared.mutex);
    shared.found.emplace_back(index, std::move(hit));
  }
}

size_t worker_count() { return std::min<size_t>(async::usable_processors(), 8); }

// One character of `text` is replaced by a space when it is white space.
std::string spaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = next_char(text, i);
    if (is_white_space(c)) out.push_back(' ');
    else out.append(text.substr(at, i - at));
  }
  return out;
}

uint64_t char_count(std::string_view text) {
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) next_char(text, i);
  return n;
}

}  // namespace

std::vector<HistoryEntry> history_entries(const std::vector<model::RecentSession>& recent) {
  const bool any_kiro = std::ranges::any_of(recent, [](const auto& r) { return r.engine == "kiro"; });
  const bool any_agy = std::ranges::any_of(recent, [](const auto& r) { return r.engine == "antigravity"; });
  const TranscriptMap claude = claude_map();
  const std::optional<fs::path> home = core::home_dir();
  const TranscriptMap kiro = any_kiro && home ? kiro_map(*home) : TranscriptMap{};
  const TranscriptMap agy = any_agy && home ? antigravity_map(*home) : TranscriptMap{};

  std::vector<HistoryEntry> entries;
  for (const model::RecentSession& session : recent) {
    HistoryEntry entry{session.id, session.title, session.cwd, session.engine, session.closed_at, std::nullopt};
    if (!session.engine) {
      auto found = claude.find(session.id);
      if (found == claude.end()) continue;
      entry.transcript = {found->second, TranscriptSource::claude};
    } else if (!session.engine_session) {
      continue;
    } else if (*session.engine == "antigravity" || *session.engine == "kiro") {
      const bool is_kiro = *session.engine == "kiro";
      const TranscriptMap& map = is_kiro ? kiro : agy;
      if (auto found = map.find(*session.engine_session); found != map.end()) {
        entry.transcript = {found->second, is_kiro ? TranscriptSource::kiro : TranscriptSource::antigravity};
      }
    }
    if (entry.transcript) {
      if (std::optional<uint64_t> modified = modified_seconds(entry.transcript->first)) entry.last_active = *modified;
    }
    entries.push_back(std::move(entry));
  }
  std::ranges::stable_sort(entries, std::greater<>{}, &HistoryEntry::last_active);
  return entries;
}

HistoryResult list_agent_history(const live::SessionManager& manager, std::string_view query, size_t limit) {
  std::vector<model::RecentSession> recent;
  {
    auto lock = live::lock_registry(manager);
    recent = manager->registry.recent;
  }
  return search_history(history_entries(recent), query, limit);
}

HistoryResult search_history(const std::vector<HistoryEntry>& entries, std::string_view query, size_t limit,
                             std::chrono::milliseconds budget) {
  const auto started = Clock::now();
  limit = std::clamp<size_t>(limit, 1, kHistoryMaxLimit);
  std::string_view trimmed = trim_white_space(query);
  if (trimmed.empty()) return {};
  Shared shared(entries, limit, started + budget);
  lower_ascii(trimmed, shared.needle);
  std::string quoted = dump_json(Json(shared.needle));
  shared.raw_needle = quoted.substr(1, quoted.size() - 2);

  const size_t count = worker_count();
  std::vector<std::thread> workers;
  for (size_t i = 0; i < count; ++i) {
    try {
      workers.emplace_back([&] { worker(shared); });
    } catch (const std::exception&) {
      break;  // fewer workers: the ones started share the entries
    }
  }
  if (workers.empty()) worker(shared);
  for (std::thread& t : workers) t.join();

  std::ranges::sort(shared.found, {}, &std::pair<size_t, HistoryHit>::first);
  HistoryResult result;
  for (auto& [index, hit] : shared.found) {
    if (result.hits.size() == limit) break;
    result.hits.push_back(std::move(hit));
  }
  result.scanned = std::min<uint64_t>(shared.scanned.load(), entries.size());
  result.truncated = shared.truncated.load() || (shared.found.size() >= limit && result.scanned < entries.size());
  result.ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  return result;
}

std::optional<Snippet> find_snippet(std::string_view text, std::string_view needle) {
  std::string lower;
  lower_ascii(text, lower);
  const size_t at = lower.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const size_t match_end = at + needle.size();
  auto is_start = [&](size_t i) { return i == 0 || i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80; };
  size_t from = at;
  for (size_t n = 0; n < kSnippetBefore && from > 0; ++n) {
    do --from;
    while (from > 0 && !is_start(from));
  }
  size_t to = match_end;
  for (size_t n = 0; n < kSnippetAfter && to < text.size(); ++n) next_char(text, to);

  std::string before = spaced(text.substr(from, at - from));
  before.erase(0, before.find_first_not_of(' ') == std::string::npos ? before.size() : before.find_first_not_of(' '));
  if (from > 0) before.insert(0, "…");
  std::string match = spaced(text.substr(at, needle.size()));
  std::string after = spaced(text.substr(match_end, to - match_end));
  while (!after.empty() && after.back() == ' ') after.pop_back();
  if (to < text.size()) after += "…";
  Snippet snippet{before + match + after, char_count(before), char_count(match)};
  return snippet;
}

OrderedJson serialize_history_hits(const HistoryResult& result) {
  OrderedJson hits = OrderedJson::array();
  for (const HistoryHit& hit : result.hits) {
    hits.push_back(OrderedJson{{"id", hit.id},
                               {"title", hit.title},
                               {"cwd", hit.cwd},
                               {"engine", hit.engine ? OrderedJson(*hit.engine) : OrderedJson(nullptr)},
                               {"last_active", hit.last_active ? OrderedJson(*hit.last_active) : OrderedJson(nullptr)},
                               {"source", hit.source},
                               {"snippet", hit.snippet},
                               {"start", hit.start},
                               {"len", hit.len}});
  }
  OrderedJson out{{"hits", std::move(hits)}, {"scanned", result.scanned}, {"truncated", result.truncated}, {"ms", result.ms}};
  return out;
}

}  // namespace qb::session::agents
