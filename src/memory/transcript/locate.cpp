#include "memory/transcript/locate.hpp"

#include <cstdlib>

#include "core/data_dir.hpp"
#include "session/agents/antigravity_transcripts.hpp"
#include "session/model/agent_id.hpp"

namespace qb::memory::transcript {
namespace fs = std::filesystem;

std::optional<fs::path> find_session_transcript(std::string_view session) {
  // The id becomes part of a file name: one that could leave the folder finds nothing.
  if (!session::model::is_safe_agent_id(session)) return std::nullopt;
  std::optional<fs::path> base;
  if (const char* config = std::getenv("CLAUDE_CONFIG_DIR"); config && *config) base = fs::path(config);
  else if (auto home = core::home_dir()) base = *home / ".claude";
  if (base) {
    std::error_code ec;
    fs::directory_iterator it(*base / "projects", ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      fs::path candidate = it->path() / (std::string(session) + ".jsonl");
      std::error_code exists_ec;
      if (fs::exists(candidate, exists_ec)) return candidate;
    }
  }
  auto home = core::home_dir();
  if (!home) return std::nullopt;
  return session::agents::find_brain_transcript(*home / ".gemini", session);
}

}  // namespace qb::memory::transcript
