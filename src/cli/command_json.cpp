#include "cli/command_json.hpp"

#include <type_traits>

namespace qb::cli {

namespace {

using Json = nlohmann::ordered_json;

Json value_json(const std::string& v) { return v; }
Json value_json(const Path& v) { return v.string(); }
Json value_json(bool v) { return v; }
Json value_json(uint64_t v) { return v; }
Json value_json(uint16_t v) { return v; }
template <WordEnum T>
Json value_json(T v) {
  return std::string(word(v));
}
template <CommandGroup G>
Json value_json(const G& group);
template <typename T>
Json value_json(const std::optional<T>& v) {
  return v ? value_json(*v) : Json(nullptr);
}
template <typename T>
Json value_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& item : list) out.push_back(value_json(item));
  return out;
}

struct Writer {
  Json& object;
  template <typename T>
  void operator()(std::string_view id, T& field) {
    object[std::string(id)] = value_json(field);
  }
};

template <CommandGroup G>
Json value_json(const G& group) {
  Json out = Json::object();
  std::visit(
      [&](const auto& record) {
        Json fields = Json::object();
        // fields() only reads here.
        using R = std::remove_cvref_t<decltype(record)>;
        const_cast<R&>(record).fields(Writer{fields});
        out[std::string(R::command_name)] = std::move(fields);
      },
      group.value);
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const Cli& cli) { return value_json(cli.command); }

}  // namespace qb::cli
