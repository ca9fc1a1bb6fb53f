// The byte-exact text a team learning's signature covers: ten fields (tag, uuid, team, by,
// created_at, kind, project, text, why, instead) each escaped and joined by line feeds. Author,
// space, agent, procedure and the signature itself are not part of it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "memory/episode.hpp"

namespace qb::memory::teamsync {

// The tag new signatures are made under, and the one accepted besides it.
inline constexpr std::string_view kSigningTag = "wendlemoor-episode-v1";
inline constexpr std::string_view kAltSigningTag = "quillbarrow-episode-v1";

std::string episode_tagged_text(const Episode& episode, std::string_view tag);
// The text a new signature is made over (kSigningTag).
std::string legacy_signing_text(const Episode& episode);
// Both texts a signature may verify over, kSigningTag first.
std::array<std::string, 2> signing_texts(const Episode& episode);
Episode episode_with_reasons(Episode episode, std::optional<std::string> why, std::optional<std::string> instead);

}  // namespace qb::memory::teamsync
