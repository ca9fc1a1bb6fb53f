#include "memory/research/episode_check.hpp"

#include "memory/research/record.hpp"
#include "platform/crypto/uuid_text.hpp"
#include "platform/error.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/unicode.hpp"

namespace qb::memory::research {

void check_episode(const Episode& episode) {
  if (!read_uuid(episode.uuid)) fail("episode uuid is not a UUID: {}", episode.uuid);
  if (trim_white_space(episode.author).empty()) fail("episode {} has no author", episode.uuid);
  if (!research::parse_rfc3339(episode.created_at)) fail("episode {} has a bad timestamp", episode.uuid);
  if (trim_white_space(episode.text).empty()) fail("episode {} is empty", episode.uuid);
}

TeamEpisodes parse_team_episodes(std::string_view text, const std::optional<std::string>& author) {
  TeamEpisodes out;
  for (std::string_view line : split_lines(text)) {
    if (trim_white_space(line).empty()) continue;
    try {
      Episode episode = episode_from_json(line);
      check_episode(episode);
      if (episode.space == Space::private_ || (author && episode.author != *author)) {
        ++out.rejected;
        continue;
      }
      out.accepted.push_back(std::move(episode));
    } catch (const std::exception&) {
      ++out.rejected;
    }
  }
  return out;
}

}  // namespace qb::memory::research
