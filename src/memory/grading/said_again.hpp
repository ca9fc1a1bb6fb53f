// Standing instructions in a user's prompt: one the memory already holds as guidance for the
// project grades that learning correct ("the user said it again"); a new one is kept as a private
// decision learning, "User guidance: " and the instruction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/episode.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/models.hpp"
#include "memory/settings/config.hpp"

namespace qb::memory::grading {

struct SaidAgain {
  std::vector<Episode> kept;           // learnings recorded (or the stored ones they repeat), prompt order
  std::vector<std::string> confirmed;  // learning ids graded correct, each once
};

// Handles the instructions of `prompt` (agent-inserted blocks are left out). A prompt without
// one reads and writes nothing. Throws the errors of the ledger, the embedder and the record;
// what was written before stays.
SaidAgain said_again(const settings::MemoryConfig& config, ledger::Ledger& ledger, std::string_view project,
                     std::string_view prompt, std::string_view session,
                     recall::SearchModels& models = recall::builtin_models());

// (uuid, vector) of every guidance episode that has a vector, in the episodes' order.
std::vector<std::pair<std::string, std::vector<float>>> guidance_vectors(
    const std::vector<Episode>& episodes, const std::map<std::string, std::vector<float>, std::less<>>& vectors);

}  // namespace qb::memory::grading
