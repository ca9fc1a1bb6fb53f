#include "cli/commands/memory_hook.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "session/grading/permission_hook.hpp"

namespace qb::cli::commands {

namespace {

// The payload the agent writes on standard input; a payload that is no JSON gets no answer, so
// the agent asks the user itself.
void permission_hook() {
  const std::string text{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  Json payload;
  try {
    payload = parse_json_strict(text);
  } catch (const std::exception&) {
    return;
  }
  if (auto answer = session::grading::permission_request_hook(core::data_dir(), payload)) {
    const std::string line = answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
}

}  // namespace

void memory_hook_command(const MemoryCommand::Hook& args) {
  if (args.event == HookEvent::permission) return permission_hook();
  throw Error(fmt::format("`qb memory hook {}` is not available yet: its handler is not built", word(args.event)));
}

}  // namespace qb::cli::commands
