// The end of a transcript file within a byte budget, for views that show a long conversation's
// latest part (a phone's chat view, a transcript read for a closed session): the cut line at the
// start is dropped, and the reader of the agent's transcript format turns the text into items.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "session/types.hpp"

namespace qb::session {

struct FileTail {
  std::vector<ChatItem> items;
  bool truncated = false;  // the file was larger than the budget
};

using TranscriptReader = std::function<std::vector<ChatItem>(std::string_view text)>;

// The items `reader` finds in the last `budget` bytes of the file (the whole file when it is no
// larger); a tail that starts mid-file loses everything up to its first line feed, when it has
// one. Invalid UTF-8 is replaced. Nothing when the file cannot be opened or is not a regular file.
std::optional<FileTail> read_file_tail(const std::filesystem::path& path, uint64_t budget,
                                       const TranscriptReader& reader);

}  // namespace qb::session
