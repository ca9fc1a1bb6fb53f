#include "cli/commands/memory_hook.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/data_dir.hpp"
#include "memory/grading/failure_hints.hpp"
#include "memory/hooks/antigravity.hpp"
#include "memory/hooks/frame.hpp"
#include "memory/hooks/handlers.hpp"
#include "memory/hooks/reuse_hook.hpp"
#include "memory/hooks/spawn.hpp"
#include "memory/hooks/trim_bash.hpp"
#include "memory/io/memory_log.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/grading/permission_hook.hpp"

namespace qb::cli::commands {

namespace {

namespace hooks = memory::hooks;
using memory::ledger::HookInput;
using memory::settings::MemoryConfig;

std::string line(std::string_view answer) { return std::string(answer) + "\n"; }

std::optional<std::string> user_prompt_env() {
  const char* value = std::getenv("USER_PROMPT");
  if (!value || !is_utf8(value) || trim_white_space(value).empty()) return std::nullopt;
  return std::string(value);
}

HookInput input_of(const Json& payload) {
  HookInput input = hooks::read_hook_input_value(payload);
  if (!input.prompt) input.prompt = user_prompt_env();
  return input;
}

void log_error(const MemoryConfig& config, std::string_view label, const std::exception& e) {
  if (label.empty()) memory::io::memory_log(config, fmt::format("hook error: {}", chain_text(e)));
  else memory::io::memory_log(config, fmt::format("hook error ({}): {}", label, chain_text(e)));
}

std::optional<Json> research_answer(const MemoryConfig& config, const Json& call) {
  std::string session;
  if (call.is_object())
    if (auto it = call.find("session_id"); it != call.end() && it->is_string()) session = it->get<std::string>();
  const std::optional<std::string> prompt = hooks::last_prompt(config, session);
  auto open = [&] { return memory::ledger::open_ledger(memory::settings::ledger_path(config)); };
  if (auto answer = memory::hooks::hook_research(open, call, config.research_reuse, prompt)) return answer;
  return hooks::trim_bash(config, call);
}

// The context answer of the entry's own events, in Claude Code's form.
std::string context_answer(std::string_view event, const std::optional<std::string>& text) {
  return text ? line(hooks::hook_output(event, *text)) : std::string();
}

std::string claude_hook(const MemoryConfig& config, HookEvent event, bool plain, const Json& payload, bool is_json) {
  const auto print_context = [&](const std::optional<std::string>& answer) -> std::string {
    if (!answer) return {};
    if (!plain) return line(*answer);
    auto context = hooks::additional_context(*answer);
    return context ? line(*context) : std::string();
  };
  switch (event) {
    case HookEvent::session_start:
    case HookEvent::prompt:
    case HookEvent::session_end:
    case HookEvent::stop: {
      HookInput input = input_of(payload);
      try {
        if (event == HookEvent::session_start)
          return print_context(hooks::hook_session_start(config, input, hooks::own_executable()));
        if (event == HookEvent::prompt) return print_context(hooks::hook_prompt(config, input));
        if (event == HookEvent::session_end) hooks::hook_session_end(config, input, hooks::own_executable());
        else hooks::hook_stop(config, input, hooks::own_executable());
      } catch (const std::exception& e) {
        log_error(config, "", e);
      }
      return {};
    }
    case HookEvent::tool_failure:
    case HookEvent::subagent_start: {
      HookInput input = hooks::read_hook_input_value(payload);
      const bool failure = event == HookEvent::tool_failure;
      const std::string_view name = failure ? "PostToolUseFailure" : "SubagentStart";
      try {
        auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(config));
        std::optional<std::string> answer;
        if (failure) {
          answer = memory::grading::hook_tool_failure(config, ledger, input, input.session_id, payload);
        } else {
          std::string agent_type = "agent";
          if (payload.is_object())
            if (auto it = payload.find("agent_type"); it != payload.end() && it->is_string())
              agent_type = it->get<std::string>();
          answer = hooks::hook_subagent_start(config, ledger, input, agent_type);
        }
        return context_answer(name, answer);
      } catch (const std::exception& e) {
        log_error(config, name, e);
      }
      return {};
    }
    case HookEvent::permission: {
      if (!is_json) return {};
      std::filesystem::path data;
      try {
        data = core::data_dir();
      } catch (const std::exception&) {
        return {};
      }
      auto answer = session::grading::permission_request_hook(data, payload);
      return answer ? line(hooks::answer_text(Json(*answer))) : std::string();
    }
    case HookEvent::research: {
      if (!is_json) return {};
      auto answer = research_answer(config, payload);
      return answer ? line(hooks::answer_text(*answer)) : std::string();
    }
  }
  return {};
}

std::string antigravity_hook(const MemoryConfig& config, HookEvent event, const Json& payload) {
  const std::string empty_reply = "{}\n";
  auto guarded = [&](std::string_view label, auto&& body) -> std::string {
    try {
      return body();
    } catch (const std::exception& e) {
      memory::io::memory_log(config, fmt::format("hook error (agy {}): {}", label, chain_text(e)));
      return empty_reply;
    }
  };
  auto reply = [&](const std::vector<std::string>& contexts) {
    auto text = hooks::antigravity_context_reply(contexts);
    return text ? line(*text) : empty_reply;
  };
  switch (event) {
    case HookEvent::session_start:
      return guarded("SessionStart", [&] {
        HookInput input = hooks::read_antigravity_input(payload);
        std::vector<std::string> contexts;
        if (auto answer = hooks::hook_session_start(config, input, hooks::own_executable()))
          if (auto context = hooks::additional_context(*answer)) contexts.push_back(*context);
        return reply(contexts);
      });
    case HookEvent::prompt: {
      HookInput input = hooks::read_antigravity_input(payload);
      std::vector<std::string> contexts;
      if (auto hint = hooks::take_antigravity_hint(config, input.session_id)) contexts.push_back(*hint);
      // A failing prompt handler still lets the taken hint through.
      guarded("PreInvocation", [&] {
        if (hooks::antigravity_new_turn(config, input, payload))
          if (auto answer = hooks::hook_prompt(config, input))
            if (auto context = hooks::additional_context(*answer)) contexts.push_back(*context);
        return empty_reply;
      });
      return reply(contexts);
    }
    case HookEvent::session_end:
      return guarded("SessionEnd", [&] {
        hooks::hook_session_end(config, hooks::read_antigravity_input(payload), hooks::own_executable());
        return empty_reply;
      });
    case HookEvent::stop:
      return guarded("Stop", [&] {
        hooks::hook_stop(config, hooks::read_antigravity_input(payload), hooks::own_executable());
        return empty_reply;
      });
    case HookEvent::tool_failure: {
      auto error = payload.is_object() ? payload.find("error") : payload.end();
      if (!payload.is_object() || error == payload.end() || !error->is_string() ||
          trim_white_space(error->get_ref<const std::string&>()).empty())
        return empty_reply;
      return guarded("PostToolUse", [&] {
        HookInput input = hooks::read_antigravity_input(payload);
        Json failure = {{"error", *error}, {"is_interrupt", false}};
        auto ledger = memory::ledger::open_ledger(memory::settings::ledger_path(config));
        if (auto hint = memory::grading::hook_tool_failure(config, ledger, input, input.session_id, failure))
          hooks::save_antigravity_hint(config, input.session_id, *hint);
        return empty_reply;
      });
    }
    case HookEvent::permission:
    case HookEvent::subagent_start:
      return empty_reply;
    case HookEvent::research: {
      const std::string allow = "{\"decision\":\"allow\"}\n";
      auto converted = hooks::antigravity_tool_call(payload);
      if (!converted) return allow;
      auto answer = research_answer(config, converted->call);
      if (!answer) return allow;
      return line(hooks::answer_text(hooks::antigravity_reply(*answer, converted->is_command)));
    }
  }
  return empty_reply;
}

// Standard input up to its end or one byte past the payload limit, whichever comes first: a
// writer that never stops (a device, say) is read no further.
std::string read_payload() {
  std::string text;
  read_all(STDIN_FILENO, text, hooks::kMaxHookPayload);  // a read that fails ends the payload there
  return text;
}

}  // namespace

std::string run_hook(const MemoryConfig& config, HookEvent event, bool plain, bool antigravity, std::string_view text) {
  if (std::getenv("QB_MEMORY_HOOKS_OFF")) return antigravity ? "{}\n" : "";
  try {
    const std::optional<Json> parsed = hooks::read_hook_payload(text);
    const Json payload = parsed.value_or(Json(nullptr));
    if (antigravity || hooks::is_antigravity_payload(payload)) return antigravity_hook(config, event, payload);
    return claude_hook(config, event, plain, payload, parsed.has_value());
  } catch (const std::exception& e) {
    log_error(config, "", e);
  } catch (...) {
    // Nothing here throws other kinds; were one thrown, the agent still gets an answer, never a failed hook.
  }
  return {};
}

void memory_hook_command(const MemoryCommand::Hook& args) {
  const MemoryConfig config = memory::settings::load_memory_config();
  const std::string text = read_payload();
  const std::string out = run_hook(config, args.event, args.plain, args.antigravity, text);
  if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace qb::cli::commands
