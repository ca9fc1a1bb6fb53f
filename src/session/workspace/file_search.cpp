#include "session/workspace/file_search.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/error.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/regular_file.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::seconds(5);
constexpr size_t kMaxSearchedFile = 2097152;
constexpr size_t kBinarySniff = 8192;
constexpr size_t kHitsPerFile = 50;
constexpr size_t kMaxHits = 1000;
constexpr size_t kMaxNameHits = 200;
constexpr size_t kCharsBefore = 66;
constexpr size_t kCharsAfter = 200;
constexpr uint64_t kRankPenalty = 10000;
constexpr int64_t kMaxProgram = 4194304;

// UTF-16 code units of UTF-8 text, counted byte by byte.
uint64_t utf16_units(std::string_view text) {
  uint64_t units = 0;
  for (unsigned char c : text) {
    if (c < 0x80) units += 1;
    else if (c < 0xC0) units += 0;
    else if (c < 0xF0) units += 1;
    else units += 2;
  }
  return units;
}

// Byte offset `chars` characters before `end` in `text` (its start when there are fewer).
size_t back_chars(std::string_view text, size_t end, size_t chars) {
  size_t i = end;
  while (chars > 0 && i > 0) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
    --chars;
  }
  return i;
}

size_t forward_chars(std::string_view text, size_t from, size_t chars) {
  size_t i = from;
  while (chars > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --chars;
  }
  return i;
}

std::unique_ptr<RE2> compile(const std::string& query, SearchOptions options) {
  RE2::Options re_options;
  re_options.set_case_sensitive(options.match_case);
  re_options.set_max_mem(kMaxProgram);
  re_options.set_log_errors(false);
  auto re = std::make_unique<RE2>(options.regex ? query : RE2::QuoteMeta(query), re_options);
  if (!re->ok()) {
    if (re->error_code() == RE2::ErrorPatternTooLarge) {
      fail("not a valid pattern: Compiled regex exceeds size limit of {} bytes.", kMaxProgram);
    }
    fail("not a valid pattern: {}", re->error());
  }
  return re;
}

// Adds the hits of one file's text; false when the file reached its cap.
void search_text(const TouchedPath& entry, std::string_view text, const RE2& re, std::vector<FileSearchHit>& hits,
                 size_t& file_hits) {
  uint64_t line_number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r' && end < text.size()) line.remove_suffix(1);
    ++line_number;
    at = next;
    size_t pos = 0;
    while (pos <= line.size()) {
      re2::StringPiece match;
      if (!re.Match(line, pos, line.size(), RE2::UNANCHORED, &match, 1)) break;
      size_t begin = static_cast<size_t>(match.data() - line.data());
      size_t finish = begin + match.size();
      if (match.empty()) {
        if (begin >= line.size()) break;
        pos = forward_chars(line, begin, 1);
        continue;
      }
      if (file_hits >= kHitsPerFile) return;
      size_t excerpt_start = back_chars(line, begin, kCharsBefore);
      size_t excerpt_end = forward_chars(line, finish, kCharsAfter);
      FileSearchHit hit;
      hit.path = entry.path;
      hit.display = entry.display;
      hit.line = line_number;
      hit.text = std::string(line.substr(excerpt_start, excerpt_end - excerpt_start));
      hit.start = utf16_units(line.substr(excerpt_start, begin - excerpt_start));
      hit.len = utf16_units(line.substr(begin, finish - begin));
      hit.column = utf16_units(line.substr(0, begin));
      hits.push_back(std::move(hit));
      ++file_hits;
      pos = finish;
    }
  }
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const FileSearchHit& hit) {
  using J = nlohmann::ordered_json;
  out = J::object();
  out["path"] = hit.path;
  out["display"] = hit.display;
  out["line"] = hit.line ? J(*hit.line) : J(nullptr);
  out["text"] = hit.text ? J(*hit.text) : J(nullptr);
  out["start"] = hit.start;
  out["len"] = hit.len;
  out["column"] = hit.column;
}

void to_json(nlohmann::ordered_json& out, const FileSearchResult& result) {
  out = nlohmann::ordered_json::object();
  out["hits"] = result.hits;
  out["files"] = result.files;
  out["truncated"] = result.truncated;
}

FileSearchResult file_search(const std::vector<TouchedPath>& entries, const std::string& query, SearchOptions options) {
  FileSearchResult result;
  if (trim_white_space(query).empty()) return result;
  std::unique_ptr<RE2> re = compile(query, options);
  std::vector<std::string> words;
  for (std::string_view word : runs_of(query, [](char32_t c) { return !is_white_space(c); })) {
    words.push_back(options.match_case ? std::string(word) : lower_full(word));
  }
  const auto deadline = Clock::now() + kBudget;

  struct Candidate {
    uint64_t rank;
    FileSearchHit hit;
  };
  std::vector<Candidate> candidates;
  auto name_matches = [&](const std::string& text) {
    if (options.regex) return RE2::PartialMatch(text, *re);
    std::string haystack = options.match_case ? text : lower_full(text);
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return haystack.find(w) != std::string::npos; });
  };

  for (const TouchedPath& entry : entries) {
    if (!is_regular(entry.path)) continue;
    if (Clock::now() > deadline) {
      result.truncated = true;
      break;
    }
    if (options.contents) {
      std::optional<std::string> bytes = read_regular_file(entry.path, kMaxSearchedFile);
      if (!bytes) continue;
      if (std::string_view(*bytes).substr(0, kBinarySniff).find('\0') != std::string_view::npos) continue;
      std::string text = utf8_lossy(*bytes);
      size_t file_hits = 0;
      search_text(entry, text, *re, result.hits, file_hits);
      if (file_hits > 0) ++result.files;
      if (result.hits.size() >= kMaxHits) {
        result.truncated = true;
        break;
      }
    } else {
      if (!name_matches(entry.display)) continue;
      std::string file_name = utf8_lossy(fs::path(entry.path).filename().string());
      uint64_t rank = entry.display.size() + (name_matches(file_name) ? 0 : kRankPenalty);
      candidates.push_back({rank, FileSearchHit{entry.path, entry.display, std::nullopt, std::nullopt, 0, 0, 0}});
    }
  }
  if (!options.contents) {
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
    if (candidates.size() > kMaxNameHits) {
      result.truncated = true;
      candidates.resize(kMaxNameHits);
    }
    for (Candidate& c : candidates) result.hits.push_back(std::move(c.hit));
    result.files = result.hits.size();
  }
  return result;
}

}  // namespace qb::session::workspace
