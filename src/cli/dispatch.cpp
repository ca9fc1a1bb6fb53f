#include "cli/dispatch.hpp"

#include "platform/error.hpp"

namespace qb::cli {

boost::asio::awaitable<void> run(Cli cli, Runtime& runtime) {
  std::string name = "qb";
  for (std::string_view part : command_path(cli)) name += " " + std::string(part);
  throw Error(fmt::format("`{}` is not available yet: its handler is not built", name));
  co_return;
}

}  // namespace qb::cli
