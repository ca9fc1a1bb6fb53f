// Transcripts as agents leave them on disk: an Antigravity step log is rewritten as Claude Code
// lines, and research is read from the result. Any text gives lines the strict reader takes and
// records that keep their own invariants; nothing is refused with a crash.
#include "fuzz_target.hpp"
#include "memory/transcript/antigravity.hpp"
#include "memory/transcript/research.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

QB_FUZZ_TARGET(agent_transcripts) {
  using namespace qb::memory;
  const std::string text(input);
  const bool steps = transcript::is_antigravity_transcript(text);
  const std::string lines = transcript::antigravity_transcript_as_claude(text);
  if (!steps) qb::fuzz::expect(lines == text, "a text that is no step log was rewritten");
  if (steps) {
    size_t start = 0;
    while (start < lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      if (end > start) qb::parse_json_strict(std::string_view(lines).substr(start, end - start));
      start = end + 1;
    }
  }
  for (const research::Research& r : transcript::research_from_transcript(lines, "s", std::nullopt))
    qb::fuzz::expect(r.id.starts_with("s:"), "a research id outside its session");
}
