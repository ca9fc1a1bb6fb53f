#include "cli/command.hpp"

#include <type_traits>

namespace qb::cli {

namespace {

// Follows the chosen variant down through the nested groups, collecting subcommand names.
struct PathCollector {
  std::vector<std::string_view>& names;

  template <typename T>
  void operator()(std::string_view, T& field) {
    if constexpr (CommandGroup<T>) {
      descend(field);
    } else if constexpr (requires { field.has_value(); typename T::value_type; }) {
      if constexpr (CommandGroup<typename T::value_type>)
        if (field) descend(*field);
    }
  }

  template <typename G>
  void descend(G& group) {
    std::visit(
        [&](auto& record) {
          names.push_back(std::remove_reference_t<decltype(record)>::command_name);
          record.fields(*this);
        },
        group.value);
  }
};

}  // namespace

std::vector<std::string_view> command_path(const Cli& cli) {
  std::vector<std::string_view> names;
  // The collector only reads; fields() is written once for readers and writers alike.
  PathCollector{names}.descend(const_cast<Commands&>(cli.command));
  return names;
}

}  // namespace qb::cli
