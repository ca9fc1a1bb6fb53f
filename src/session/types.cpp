#include "session/types.hpp"

#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace qb::session {

namespace {

template <typename E>
std::string_view name_of(const std::vector<std::string_view>& names, E value) {
  return names.at(static_cast<size_t>(value));
}

template <typename E>
E parse_name(const std::vector<std::string_view>& names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  throw Error(unknown_variant_text(text, names));
}

}  // namespace

const std::vector<std::string_view>& status_names() {
  static const std::vector<std::string_view> names{"stopped", "starting", "ready", "busy", "waiting", "exited"};
  return names;
}
const std::vector<std::string_view>& mode_names() {
  static const std::vector<std::string_view> names{"terminal", "chat"};
  return names;
}
const std::vector<std::string_view>& decision_names() {
  static const std::vector<std::string_view> names{"allow", "allow_session", "deny"};
  return names;
}
const std::vector<std::string_view>& theme_names() {
  static const std::vector<std::string_view> names{"system", "light", "dark"};
  return names;
}
const std::vector<std::string_view>& title_source_names() {
  static const std::vector<std::string_view> names{"folder", "prompt", "generated", "manual"};
  return names;
}
const std::vector<std::string_view>& grading_mode_names() {
  static const std::vector<std::string_view> names{"shadow", "careful", "balanced", "autonomous", "yolo"};
  return names;
}

std::string_view serialize_status(Status value) { return name_of(status_names(), value); }
std::string_view serialize_mode(Mode value) { return name_of(mode_names(), value); }
std::string_view serialize_decision(Decision value) { return name_of(decision_names(), value); }
std::string_view serialize_theme(Theme value) { return name_of(theme_names(), value); }
std::string_view title_source_name(TitleSource value) { return name_of(title_source_names(), value); }
std::string_view serialize_grading_mode(grading::Mode value) { return name_of(grading_mode_names(), value); }

std::string_view write_cli_engine(CliEngine value) {
  static const std::vector<std::string_view> names{"claude", "kiro", "antigravity"};
  return name_of(names, value);
}

Mode parse_session_mode(std::string_view text) { return parse_name<Mode>(mode_names(), text); }
Decision parse_decision_name(std::string_view text) { return parse_name<Decision>(decision_names(), text); }
grading::Mode parse_grading_mode(std::string_view text) {
  return parse_name<grading::Mode>(grading_mode_names(), text);
}

std::string_view chat_item_kind(const ChatItem& item) {
  static const std::string_view names[] = {"user", "text", "tool_use", "tool_result", "done", "permission", "notice"};
  return names[item.kind.index()];
}

}  // namespace qb::session
