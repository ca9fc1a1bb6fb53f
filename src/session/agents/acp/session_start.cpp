/*
 * Carries an agent from a started process to a usable session, and closes each prompt turn. The
 * start first exchanges capabilities, then loads the saved session or opens a new one, then stores
 * the resulting id. Requests to the agent run without the registry lock, so state is copied out
 * before them and the session is looked up again afterwards. The generation number shows whether
 * the tab was restarted in between.
 */
#include "session/agents/acp/session_start.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "session/agents/acp/json_members.hpp"
#include "session/agents/antigravity.hpp"
#include "session/live/observation_notes.hpp"
#include "session/model/agent_id.hpp"

namespace qb::session::agents::acp {

using live::LiveSession;
using live::SessionManager;

// The two file capabilities promise what handle_acp_message serves under "fs/read_text_file" and
// "fs/write_text_file"; change both sides together.
Json initialize_params() {
  return {{"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}},
          {"clientInfo", {{"name", "quillbarrow"}, {"version", "0.1.0"}}},
          {"protocolVersion", 1}};
}

Json mcp_server_entries(const std::vector<live::McpServer>& servers, const std::string& engine) {
  // An explicit array, so that having no servers is sent as [] and not as null.
  Json entries = Json::array();
  for (const live::McpServer& server : servers) {
    entries.push_back({{"args", server.args},
                       {"command", server.command},
                       {"env", Json::array({{{"name", "QB_AGENT_ENGINE"}, {"value", engine}}})},
                       {"name", server.name}});
  }
  return entries;
}

// Takes the registry lock itself, so acp_start calls it only between its own locked sections.
Json session_params(const SessionManager& manager, const std::string& id, const std::filesystem::path& folder,
                    const std::vector<live::McpServer>& servers, const Json& extra) {
  std::string engine;
  {
    auto lock = live::lock_registry(manager);
    if (LiveSession* session = live::find_session(manager->registry, id)) engine = session->info.engine.value_or("");
  }
  const std::string cwd = folder.string();
  if (!is_utf8(cwd)) fail("path contains invalid UTF-8 characters");
  Json params = {{"cwd", cwd}, {"mcpServers", mcp_server_entries(servers, engine)}};
  if (extra.is_object()) {
    // Applied last, so a member of extra replaces one of the same name above.
    for (const auto& [name, value] : extra.items()) params[name] = value;
  }
  return params;
}

// Works in two locked steps with the slow requests between them: the first copies the saved id and
// engine, the second stores the outcome.
void acp_start(const SessionManager& manager, const std::string& id, uint64_t generation, const Client& client,
               const std::filesystem::path& folder) {
  const Json hello = client->request("initialize", initialize_params(), kInitializeLimit);
  const Json capabilities = copy_of(hello, "agentCapabilities");
  const Json* load = member(capabilities, "loadSession");
  // The type is tested before get<bool>, which would throw on another type. A missing or
  // non-boolean member means the agent cannot load.
  const bool can_load = load && load->is_boolean() && load->get<bool>();

  auto [instructions, servers] = live::agent_extras(manager);
  std::optional<std::string> saved;
  std::optional<std::string> engine;
  {
    auto lock = live::lock_registry(manager);
    LiveSession* session = live::find_session(manager->registry, id);
    if (!session) fail("no session {}", id);
    saved = session->engine_session;
    engine = session->info.engine;
  }
  // Antigravity's installed agent file already carries the instructions.
  if (engine == "antigravity") {
    if (auto plugin = agents::antigravity_plugin_dir(); plugin && std::filesystem::exists(*plugin / "agents" / "quillbarrow.md"))
      instructions.clear();
  }

  std::optional<std::string> agent_session;
  bool fresh = false;
  // A saved id that could not name a file is not offered back.
  if (saved && can_load && model::is_safe_agent_id(*saved)) {
    // Any failure, a timeout included, leaves agent_session empty and so leads to "session/new"
    // below.
    try {
      client->request("session/load", session_params(manager, id, folder, servers, {{"sessionId", *saved}}),
                      kSessionOpenLimit);
      agent_session = saved;
    } catch (const std::exception&) {
      // Not resumable: a new session instead.
    }
  }
  if (!agent_session) {
    const Json opened =
        client->request("session/new", session_params(manager, id, folder, servers, Json::object()), kSessionOpenLimit);
    agent_session = text_of(opened, "sessionId");
    if (!agent_session) fail("the agent gave no session id");
    // Refused before it is stored, by the same test that a saved id must pass at the next start.
    if (!model::is_safe_agent_id(*agent_session)) fail("the agent gave an unusable session id");
    // Only a new session needs the instructions; a loaded one does not get them a second time.
    fresh = true;
  }

  auto lock = live::lock_registry(manager);
  // Looked up again, because the tab may have been closed or restarted while the requests ran.
  LiveSession* session = live::find_session(manager->registry, id);
  if (!session) fail("no session {}", id);
  // The newer generation has its own start, whose session id must not be overwritten with this
  // one.
  if (session->generation != generation) return;
  session->engine_session = agent_session;
  if (auto* agent = std::get_if<AgentProcess>(&session->process)) {
    agent->agent_session_id = agent_session;
    if (fresh && !instructions.empty()) agent->first_turn_text = instructions;
  }
  // The lock is handed over with the call, so the session must not be touched after this line.
  live::save_sessions(manager, std::move(lock));
}

void acp_turn_end(const SessionManager& manager, const std::string& id, uint64_t generation, const Answer& answer) {
  {
    auto lock = live::lock_registry(manager);
    LiveSession* session = live::find_session(manager->registry, id);
    if (!session || session->generation != generation) return;

    ChatItem::Done done;
    if (answer.error) {
      done.is_error = true;
      done.result = *answer.error;
    } else {
      if (std::optional<std::string> reason = text_of(answer.result, "stopReason")) {
        // "cancelled" gives "Stopped." and is no error; "max_tokens" gives "Stopped: max tokens"
        // as an error. "end_turn" or a missing reason leaves the result unset.
        if (*reason == "cancelled") {
          done.result = "Stopped.";
        } else if (*reason != "end_turn") {
          std::string words = *reason;
          for (char& c : words) c = c == '_' ? ' ' : c;
          done.is_error = true;
          done.result = "Stopped: " + words;
        }
      }
      // Without usage this is null and both counts stay empty, which differs from a reported count
      // of 0.
      const Json usage = copy_of(answer.result, "usage");
      done.input_tokens = count_of(usage, "inputTokens");
      done.output_tokens = count_of(usage, "outputTokens");
    }
    // Published before the done item, so that the done item closes the turn in the log.
    if (std::optional<ChatItem> notice = live::note_observation(session->chat_log, session->pending_notes)) {
      live::publish_chat_item(manager, *session, std::move(*notice));
    }
    live::publish_chat_item(manager, *session, ChatItem{std::move(done)});
    // Other statuses are kept: a session that on_exit already marked exited does not become ready
    // through a late answer.
    if (session->info.status == Status::busy || session->info.status == Status::waiting) {
      session->info.status = Status::ready;
    }
  }
  live::update_session(manager, id);
}

Json prompt_params(const std::string& agent_session_id, const std::vector<std::string>& blocks) {
  Json prompt = Json::array();
  for (const std::string& text : blocks) prompt.push_back({{"text", text}, {"type", "text"}});
  return {{"prompt", std::move(prompt)}, {"sessionId", agent_session_id}};
}

}  // namespace qb::session::agents::acp
