// The pattern review operations: list, edit (which approves), approve, reject, delete.
#include <span>

#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "core/learn/pattern_upkeep.hpp"
#include "core/store/record_json.hpp"
#include "platform/error.hpp"

namespace qb::core::api {

json patterns(store::Store& store, const json& args) {
  // The list stays in a named vector because the span below views it.
  const std::vector<store::Pattern> list = store.list_patterns(read_statuses(args));
  return {{"patterns", to_json(std::span<const store::Pattern>(list))}};
}

json edit_pattern(store::Store& store, const json& args) {
  const std::string id = required_text_arg(args, "id");
  // Stays empty unless "scope" is given. A "scope_value" sent without "scope" is never read, and a
  // "scope" without a value gets empty text.
  std::optional<std::pair<store::Scope, std::string>> scope;
  if (auto kind = text_arg(args, "scope"))
    scope.emplace(parse_word<store::Scope>(*kind), text_arg(args, "scope_value").value_or(""));
  const std::optional<std::string> trigger = text_arg(args, "trigger");
  const std::optional<std::string> guidance = text_arg(args, "guidance");
  return {{"pattern", to_json(store.edit_pattern(id, trigger, guidance, scope))}};
}

// Actions are matched exactly, so "Approve" reaches the failure at the end. Approve and reject
// answer with the updated pattern.
json pattern_action(store::Store& store, const json& args) {
  const std::string id = required_text_arg(args, "id");
  const std::string action = required_text_arg(args, "action");
  if (action == "approve") return {{"pattern", to_json(store.set_pattern_status(id, store::PatternStatus::approved))}};
  if (action == "reject") return {{"pattern", to_json(store.set_pattern_status(id, store::PatternStatus::rejected))}};
  if (action == "delete") {
    store.delete_pattern(id);
    // No record is left to return after a delete, so the answer carries the id instead.
    return {{"deleted", id}};
  }
  fail("unknown pattern action {}", quote_name(action));
}

}  // namespace qb::core::api
