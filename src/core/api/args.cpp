#include "core/api/args.hpp"

#include <fmt/format.h>

#include "core/store/store.hpp"
#include "platform/error.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::api {

namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string quote_name(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t cp = next_char(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
            (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF)
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        else
          out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string required_text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_string() || store::trim_white(v->get_ref<const std::string&>()).empty())
    fail("missing argument {}", quote_name(key));
  return v->get<std::string>();
}

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool flag_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

uint64_t count_arg(const nlohmann::json& args, std::string_view key) {
  constexpr uint64_t kDefault = 20, kMax = 100;
  const nlohmann::json* v = member(args, key);
  if (!v) return kDefault;
  if (v->is_number_unsigned()) return std::min<uint64_t>(v->get<uint64_t>(), kMax);
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    return n < 0 ? kDefault : std::min<uint64_t>(static_cast<uint64_t>(n), kMax);
  }
  return kDefault;
}

std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key) {
  std::vector<std::string> out;
  const nlohmann::json* v = member(args, key);
  if (!v || !v->is_array()) return out;
  for (const nlohmann::json& item : *v) {
    if (!item.is_string()) continue;
    std::string t = store::trim_white(item.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool required_up(const nlohmann::json& args) {
  auto it = args.is_object() ? args.find("up") : args.end();
  if (it == args.end() || !it->is_boolean()) fail("missing argument \"up\"");
  return it->get<bool>();
}

std::vector<store::PatternStatus> read_statuses(const nlohmann::json& args) {
  auto it = args.is_object() ? args.find("statuses") : args.end();
  if (it == args.end() || !it->is_array()) return {store::PatternStatus::pending, store::PatternStatus::approved};
  std::vector<store::PatternStatus> out;
  for (const nlohmann::json& v : *it)
    if (v.is_string()) out.push_back(parse_word<store::PatternStatus>(v.get_ref<const std::string&>()));
  return out;
}

}  // namespace qb::core::api
