/*
 * String functions over episodes and reply blocks, with no ledger or network access. check_upload
 * is also the gate for sharing: queue_outbox uses it for new batches and push_outbox when it
 * rebuilds a lost file.
 */
#include "memory/text/episode_text.hpp"

#include "core/text_limits.hpp"
#include "platform/error.hpp"

namespace qb::memory::text {

namespace {
void append_sentence(std::string& out, std::string_view label, std::string_view value) {
  // Avoids doubled punctuation: "Use make" continues with ". Instead: ", but "Use make!" with "
  // Instead: ".
  bool ends_sentence = !out.empty() && (out.back() == '.' || out.back() == '!' || out.back() == '?');
  out += ends_sentence ? " " : ". ";
  out += label;
  out += ": ";
  out += value;
}
}  // namespace

std::string why_instead_text(const Episode& e) {
  std::string out = e.text;
  if (e.why) append_sentence(out, "Why it failed", *e.why);
  if (e.instead) append_sentence(out, "Instead", *e.instead);
  return out;
}

// Works on its own copy, so the caller's episode keeps its full text. Absent parts become null
// pointers and are skipped.
Episode shown(Episode e) {
  for (std::string* part : {&e.text, e.why ? &*e.why : nullptr, e.instead ? &*e.instead : nullptr})
    if (part && part->size() > core::kLearningLimit.max_chars) *part = core::shown_text(core::kLearningLimit, *part);
  return e;
}

std::string check_upload(const std::vector<Episode>& episodes) {
  std::string out;
  for (const Episode& e : episodes) {
    // One private episode fails the whole call, so no partial body is returned.
    if (e.space == Space::private_) fail("refusing to upload {} episode {}", word(e.space), e.uuid);
    out += episode_json(e);
    out += '\n';
  }
  return out;
}

std::string straight_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The apostrophe is three bytes in UTF-8; adding 2 here and 1 in the loop header steps past
    // it. Near the end substr is shorter and simply does not match.
    if (text.substr(i, 3) == "\xE2\x80\x99") {
      out += '\'';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string content_text(const std::vector<Json>& blocks) {
  std::string out;
  for (const Json& b : blocks) {
    // Blocks without a string "text" are passed over, and the rest are joined with no separator.
    if (!b.is_object()) continue;
    auto it = b.find("text");
    if (it != b.end() && it->is_string()) out += it->get_ref<const std::string&>();
  }
  return out;
}

}  // namespace qb::memory::text
