/*
 * Reads the members of a call's JSON arguments: each reader wraps the object under one shared set
 * of rules, then adds its own default, cap, trimming or word parsing.
 */
#include "core/api/args.hpp"

#include "core/store/store.hpp"
#include "platform/error.hpp"
#include "platform/json/arguments.hpp"

namespace qb::core::api {

namespace {

// A required text must not be blank; a value of another kind counts as absent; keys are quoted.
constexpr ArgumentRules kApiArguments{
    .missing = "missing argument {key}", .blank = BlankText::missing, .write_key = quote_name};

Arguments api_args(const nlohmann::json& args) { return Arguments(args, kApiArguments); }

}  // namespace

std::string required_text_arg(const nlohmann::json& args, std::string_view key) { return api_args(args).text(key); }

std::optional<std::string> text_arg(const nlohmann::json& args, std::string_view key) {
  return api_args(args).optional_text(key);
}

bool flag_arg(const nlohmann::json& args, std::string_view key) { return api_args(args).flag(key); }

uint64_t count_arg(const nlohmann::json& args, std::string_view key) {
  constexpr uint64_t kDefault = 20, kMax = 100;
  // The default goes in before the cap, so an absent count gives 20, 7 stays 7 and 500 becomes
  // 100; 0 stays 0.
  return std::min(api_args(args).optional_count<uint64_t>(key).value_or(kDefault), kMax);
}

std::vector<std::string> text_list_arg(const nlohmann::json& args, std::string_view key) {
  std::vector<std::string> out;
  for (const std::string& item : api_args(args).optional_text_list(key).value_or(std::vector<std::string>{})) {
    std::string t = store::trim_white(item);
    // Emptiness is tested after trimming, so " a " is kept as "a" and an entry of spaces is
    // dropped; order and duplicates stay.
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

bool required_up(const nlohmann::json& args) { return api_args(args).required_flag("up"); }

std::vector<store::PatternStatus> read_statuses(const nlohmann::json& args) {
  auto words = api_args(args).optional_text_list("statuses");
  // An empty array is not an absent list: it skips this default and yields no statuses.
  if (!words) return {store::PatternStatus::pending, store::PatternStatus::approved};
  std::vector<store::PatternStatus> out;
  // One unknown word fails the whole read.
  for (const std::string& w : *words) out.push_back(parse_word<store::PatternStatus>(w));
  return out;
}

}  // namespace qb::core::api
