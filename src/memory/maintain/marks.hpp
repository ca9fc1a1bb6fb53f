// The marks the upkeep pass gives learnings: duplicates of a learning kept (near-identical
// vectors of the same space and kind), stale learnings (every file they name is gone from their
// project) and topics (rule-based groups of similar learnings with a three-word label, and the
// ones that keep coming back across sessions).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"

namespace qb::memory::maintain {

// Stored vectors whose episode exists, in stored order.
using VectorList = std::vector<std::pair<std::string, std::vector<float>>>;
using EpisodeMap = std::map<std::string, Episode, std::less<>>;
// uuid -> text: a learning kept, a stale reason, a topic label, a session or a folder.
using TextMap = std::map<std::string, std::string, std::less<>>;

// Links learnings of the same space and kind whose vectors have a dot product of at least 0.95;
// in each connected group the one with the smallest learning id is kept and every other member
// maps to it. Writes the learned events episodes lack (their ids decide what is kept). Throws
// the learning log's errors.
TextMap find_duplicates(ledger::Ledger& ledger, const VectorList& vectors, const EpisodeMap& episodes);

// The words of `text` that read as relative paths of source or settings files, in text order.
std::vector<std::string> path_mentions(std::string_view text);
// Whether the text after the word's last "." is one of the known source and settings extensions.
bool has_code_extension(std::string_view word);
// uuid -> "mentions {}, no longer in the project" for each learning whose session folder still
// holds the first folder of what it names but none of the files. Reads the file system; never fails.
TextMap find_stale(const EpisodeMap& episodes, const TextMap& session_folders, const TextMap& episode_sessions);

// A group of similar learnings that came up at least three times in two sessions or more.
struct RecurringTopic {
  std::string label;
  std::vector<std::string> samples;  // full texts of the group's first members, at most three
  bool operator==(const RecurringTopic&) const = default;
};
struct Topics {
  TextMap labels;  // uuid -> label, for members of groups of two or more with a label
  std::vector<RecurringTopic> recurring;
  size_t count = 0;  // groups of two or more members
};
// The lower-cased telling words of a text: no stop words, nothing shorter than 3 bytes, nothing
// that starts with a digit or is a third digits.
std::set<std::string, std::less<>> topic_words(std::string_view text);
// The text before its first line feed, "." or ":", cut after its twelfth word.
std::string_view headline(std::string_view text);
// Groups the learnings that are no duplicates around leaders (dot product at least 0.5, first
// leader in order wins), labels the groups and picks the recurring ones. Never fails.
Topics find_topics(const VectorList& vectors, const TextMap& duplicates, const EpisodeMap& episodes,
                   const TextMap& episode_sessions);

}  // namespace qb::memory::maintain
