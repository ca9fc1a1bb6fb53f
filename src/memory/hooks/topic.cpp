#include "memory/hooks/topic.hpp"

#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "memory/home_files.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/io/memory_log.hpp"
#include "platform/fs/files.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::hooks {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMinWords = 5;
constexpr size_t kEmbeddedChars = 600;
constexpr float kLikeness = 0.1f;
constexpr size_t kMinHistory = 2;
constexpr size_t kHistory = 3;
constexpr uintmax_t kLargeTranscript = 400000;

size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < text.size()) {
    bool blank = is_white_space(next_char(text, i));
    if (!blank && !in_word) ++words;
    in_word = !blank;
  }
  return words;
}

bool skipped_prompt(std::string_view prompt) {
  size_t i = 0, start = 0;
  while (i < prompt.size()) {
    size_t at = i;
    if (!is_white_space(next_char(prompt, i))) {
      start = at;
      break;
    }
    start = i;
  }
  std::string_view rest = prompt.substr(start);
  for (std::string_view head : {"This session is being continued", "Your claude.ai usage limit", "[Request interrupted"})
    if (rest.starts_with(head)) return true;
  return false;
}

std::vector<std::vector<float>> read_topic(const fs::path& file) {
  try {
    auto text = read_file_if_exists(file);
    if (!text) return {};
    Json list = parse_json_strict(*text);
    std::vector<std::vector<float>> out;
    if (!list.is_array()) return {};
    for (const Json& v : list) {
      if (!v.is_array()) return {};
      std::vector<float> floats;
      for (const Json& x : v) {
        if (!x.is_number()) return {};
        floats.push_back(x.get<float>());
      }
      out.push_back(std::move(floats));
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0;
  for (size_t k = 0; k < a.size() && k < b.size(); ++k) sum += a[k] * b[k];
  return sum;
}

}  // namespace

std::optional<std::string> topic_notice(const settings::MemoryConfig& config, std::string_view session,
                                        std::string_view prompt, const std::optional<std::string>& transcript,
                                        recall::SearchModels& models) {
  if (word_count(prompt) < kMinWords || skipped_prompt(prompt)) return std::nullopt;
  const fs::path file = session_cache_path(config, "topic", session, ".json");
  std::vector<std::vector<float>> previous = read_topic(file);
  std::vector<float> vector;
  try {
    vector = models.embed(first_chars(prompt, kEmbeddedChars));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  float best = std::numeric_limits<float>::lowest();
  for (const auto& v : previous) {
    float likeness = dot(v, vector);
    if (!std::isnan(likeness) && likeness > best) best = likeness;
  }
  bool large = false;
  if (transcript) {
    std::error_code ec;
    uintmax_t size = fs::file_size(*transcript, ec);
    large = !ec && size >= kLargeTranscript;
  }
  const bool on_topic = best >= kLikeness;
  const bool few = previous.size() < kMinHistory;
  const bool had_full_history = previous.size() >= kHistory;
  std::vector<std::vector<float>> list = std::move(previous);
  list.push_back(vector);
  if (had_full_history) list.erase(list.begin());
  if (!on_topic && !few) list = {vector};
  try {
    write_home_file(config.home, file, answer_text(Json(list)));
  } catch (const std::exception&) {
    // The next prompt compares with the history as it stood.
  }
  if (on_topic || few || !large) return std::nullopt;
  io::memory_log(config, fmt::format("topic change {}: best likeness {:.2f}", session, best));
  return std::string(kTopicNotice);
}

}  // namespace qb::memory::hooks
