/*
 * Shortens a serialized transcript in place, first by number of items and then by the size of each
 * tool result, leaving JSON of an unexpected shape as it is.
 */
#include "remote/server/phone_transcript.hpp"

#include <fmt/format.h>

#include "session/info_events.hpp"

namespace qb::remote::server {

namespace {

Json notice(std::string text) {
  return session::serialize_chat_item(session::ChatItem{session::ChatItem::Notice{std::move(text)}});
}

}  // namespace

void trim_for_phone(Json& transcript) {
  if (!transcript.is_object()) return;
  auto t = transcript.find("truncated");
  const bool truncated = t != transcript.end() && t->is_boolean() && t->get<bool>();
  auto it = transcript.find("items");
  if (it == transcript.end() || !it->is_array()) return;
  Json& items = *it;
  std::optional<size_t> dropped;
  if (items.size() > kPhoneItems) {
    // With 405 items, 5 are dropped and 401 remain: the notice and the last 400. "trimmed" then
    // says 5, as the notice is not counted.
    dropped = items.size() - kPhoneItems;
    Json kept = Json::array();
    kept.push_back(notice(fmt::format("{} earlier messages are on your computer.", *dropped)));
    for (size_t i = *dropped; i < items.size(); ++i) kept.push_back(std::move(items[i]));
    items = std::move(kept);
  } else if (truncated) {
    items.insert(items.begin(), notice("Earlier messages are on your computer."));
  }
  for (Json& item : items) {
    if (!item.is_object()) continue;
    auto kind = item.find("kind");
    auto content = item.find("content");
    if (kind == item.end() || *kind != "tool_result" || content == item.end() || !content->is_string()) continue;
    std::string& text = content->get_ref<std::string&>();
    if (text.size() <= kPhoneToolOutput) continue;
    // The text is longer than the limit, so text[cut] exists. If a three-byte character starts at
    // byte 7999, byte 8000 is a continuation byte and the cut moves back to 7999, which keeps the
    // text valid UTF-8.
    size_t cut = kPhoneToolOutput;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\n\u2026 (full output on your computer)";
  }
  if (dropped) transcript["trimmed"] = *dropped;
}

}  // namespace qb::remote::server
