/*
 * Runs a session API command by name: the name is looked up in a constant table, and its handler
 * reads the arguments it needs, calls the runtime, workspace, grading or agent code and wraps the
 * result as JSON. The handlers keep no state of their own; sessions are reached through the
 * manager. Where a command needs several arguments, they are read into locals first, because C++
 * does not fix the order in which the arguments of a call are evaluated, and the first bad key
 * should be the one reported. The commands that change files go through file_command, which also
 * notes the change.
 */
#include "session/api/dispatch.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/json/arguments.hpp"
#include "platform/named_table.hpp"
#include "platform/text/base64.hpp"
#include "session/agents/claude/trust.hpp"
#include "session/agents/history.hpp"
#include "session/api/chat_log.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/api/session_files.hpp"
#include "session/api/wake_targets.hpp"
#include "session/grading/overview.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/permission_answers.hpp"
#include "session/runtime/questions.hpp"
#include "session/workspace/dir_listing.hpp"
#include "session/workspace/file_ops.hpp"
#include "session/workspace/file_search.hpp"
#include "session/workspace/files_made.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/incoming.hpp"
#include "session/workspace/worktrees.hpp"

namespace qb::session::api {
namespace {

// A missing key reads as null, and a value of the wrong kind fails "bad `{key}`" with the
// reader's message as its cause.
constexpr ArgumentRules kSessionArguments{.missing = "invalid type: null, expected {expected}",
                                          .wrong_kind = "invalid type: {got}, expected {expected}",
                                          .frame = "bad `{key}`",
                                          .frame_as_cause = true};

// Decisions and settings are converted by a function handed to read(), so that a failed conversion
// is still reported under its key like the plain kinds.
Decision decision_arg(const Arguments& a) {
  return a.read("decision", [](const Json& v) { return json_enum<Decision>(v); });
}

model::Settings settings_arg(const Arguments& a) { return a.read("settings", model::settings_from_value); }

using Handler = Json (*)(const SessionManager&, const Arguments&);

// The answer of a command with nothing to report is {} and not null. Handlers write `return
// command(...), unit()`: the comma runs the command to its end first and drops its result, and a
// command that throws never gets as far as an answer.
Json unit() { return Json::object(); }

// The commands that create a session and `reopen` share this form, so a caller can treat a
// reopened session like a new one.
Json wrap_session(const SessionInfo& info) { return Json{{"session", serialize_session_info(info)}}; }

// `write` makes the JSON of one item, and the order of the items is kept. Starting from an array
// matters for an empty list, which must answer [] and not null.
template <typename T, typename Write>
Json list_of(const std::vector<T>& items, Write write) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(write(item));
  return out;
}

// {"sessions", "settings"} as they are now: the answer of `set_settings`, and `list` without "active".
Json sessions_and_settings(const SessionManager& manager) {
  Json out = Json::object();
  out["sessions"] = list_of(runtime::list_sessions(manager), serialize_session_info);
  out["settings"] = model::settings_to_value(settings_snapshot(manager));
  return out;
}

// A workspace record as the answer.
template <typename T>
Json answer_of(const T& record) {
  // Takes any type that nlohmann can turn into an ordered_json, by a to_json of the type or a
  // built-in conversion; for another type it does not compile.
  return Json(nlohmann::ordered_json(record));
}

// Runs a file command on the session's folder (looked up right after `id`), then notes what it
// changed: the answer is returned as the command built it.
template <typename Run>
Json file_command(const SessionManager& manager, const Arguments& a, const std::string& name, Run run) {
  std::string id = a.text("id");
  // Done before `run`, so a failure in reading the id or finding the folder leaves the files
  // untouched.
  std::string folder = session_folder(manager, id);
  // If this throws, nothing is noted. The handlers' lambdas read their own arguments inside it,
  // all of them before the workspace call, so a bad argument also stops the command before it
  // changes a file.
  Json answer = run(folder);
  // Holds the raw values, with null for a key that was not sent. A rename sent with only id, from
  // and to gives {"path": null, "from": "a.txt", "paths": null}.
  Json noted = Json::object();
  for (const char* key : {"path", "from", "paths"}) noted[key] = a.value(key);
  // The touched paths are passed as a function, so the list is put together only if
  // note_file_changes asks for it. The lambda refers to locals of this call and must not be kept
  // after it.
  workspace::note_file_changes(manager, name, noted, id, answer, [&] {
    std::vector<std::string> paths;
    for (const auto& f : session_touched_files(manager, id)) paths.push_back(f.path);
    return paths;
  });
  return answer;
}

// The lambdas capture nothing, which lets them convert to plain function pointers and the table be
// constexpr. A handler can therefore use only its two parameters and what is global. A new command
// needs just an entry in this table to be both callable and listed.
constexpr NamedEntry<Handler> kCommands[] = {
    // Sessions and settings.
    {"list",
     [](const SessionManager& m, const Arguments&) {
       Json out = sessions_and_settings(m);
       auto active = active_session_id(m);
       // The key is present even when no session is active; it is null then.
       out["active"] = active ? Json(*active) : Json(nullptr);
       return out;
     }},
    {"create", [](const SessionManager& m, const Arguments& a) { return wrap_session(create_session_request(m, a.optional_text("cwd"))); }},
    {"create_shell", [](const SessionManager& m, const Arguments& a) { return wrap_session(create_shell_request(m, a.optional_text("cwd"))); }},
    {"create_agent",
     [](const SessionManager& m, const Arguments& a) {
       auto agent = a.optional_text("agent");
       auto cwd = a.optional_text("cwd");
       // Without an agent this is the same as `create`, with the same folder.
       return wrap_session(agent ? create_agent_session(m, cwd, *agent) : create_session_request(m, cwd));
     }},
    {"create_engine",
     [](const SessionManager& m, const Arguments& a) {
       // `cwd` is read first, so when both values are bad the error names `cwd` and not `engine`.
       auto cwd = a.optional_text("cwd");
       return wrap_session(create_engine_session(m, cwd, a.text("engine")));
     }},
    {"create_command",
     [](const SessionManager& m, const Arguments& a) {
       auto cwd = a.optional_text("cwd");
       return wrap_session(create_command_session(m, cwd, a.text("id")));
     }},
    {"create_worktree",
     [](const SessionManager& m, const Arguments& a) {
       return wrap_session(workspace::create_worktree_session(m, a.optional_text("cwd")));
     }},
    {"ensure", [](const SessionManager& m, const Arguments& a) { return ensure_session(m, a.text("id")), unit(); }},
    {"restart", [](const SessionManager& m, const Arguments& a) { return runtime::open_session(m, a.text("id")), unit(); }},
    {"close", [](const SessionManager& m, const Arguments& a) { return runtime::close_session(m, a.text("id")), unit(); }},
    {"reopen", [](const SessionManager& m, const Arguments& a) { return wrap_session(runtime::reopen_session(m, a.text("id"))); }},
    {"forget", [](const SessionManager& m, const Arguments& a) { return forget_recent_session(m, a.text("id")), unit(); }},
    {"rename",
     [](const SessionManager& m, const Arguments& a) {
       // Kept in a local so that a bad `id` is reported before a bad `title`; inside one call
       // either could be read first.
       auto id = a.text("id");
       return rename_session(m, id, a.text("title")), unit();
     }},
    {"set_active", [](const SessionManager& m, const Arguments& a) { return runtime::set_active_session(m, a.text("id")), unit(); }},
    {"set_settings",
     [](const SessionManager& m, const Arguments& a) {
       // Applied before the answer is built, so the caller gets the sessions and settings as the
       // manager holds them afterwards, not an echo of the request.
       apply_settings(m, settings_arg(a));
       return sessions_and_settings(m);
     }},
    {"engines", [](const SessionManager& m, const Arguments&) { return Json{{"engines", agents::serialize_engine_listing(list_engines(m))}}; }},
    {"history", [](const SessionManager& m, const Arguments&) { return Json{{"entries", list_of(session_history(m), serialize_session_list_item)}}; }},

    // Input, terminal and answers.
    {"send",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       return runtime::send_prompt(m, id, a.text("text")), unit();
     }},
    {"write",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       return runtime::write_to_terminal(m, id, a.text("data")), unit();
     }},
    {"resize",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       // Only `cols` needs a local: `rows` is the one argument still read inside the call, so the
       // order id, cols, rows is fixed.
       auto cols = a.count<uint16_t>("cols");
       return resize_terminal(m, id, cols, a.count<uint16_t>("rows")), unit();
     }},
    {"interrupt", [](const SessionManager& m, const Arguments& a) { return runtime::interrupt_session(m, a.text("id")), unit(); }},
    {"answer",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       return runtime::answer_question(m, id, a.text("key")), unit();
     }},
    {"respond",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       auto request = a.text("request_id");
       // The decision is read last but still before answer_permission starts, so a bad one leaves
       // the request unanswered.
       return runtime::answer_permission(m, id, request, decision_arg(a)), unit();
     }},
    {"chat_log",
     [](const SessionManager& m, const Arguments& a) {
       // Only the value true asks for everything; anything else is the budgeted chat.
       const bool full = a.value("full") == Json(true);
       auto id = a.text("id");
       // The full chat is by definition not cut, hence the fixed false. Otherwise the budget is 4
       // * 1024 * 1024 = 4194304 bytes: a Kiro transcript of 5 MiB answers with the items of its
       // last 4 MiB, and `truncated` tells the caller that earlier ones are left out.
       TranscriptTail chat = full ? TranscriptTail{session_transcript(m, id), false}
                                  : session_transcript_by_id(m, id, kChatLogBudget);
       Json out = Json::object();
       out["items"] = list_of(chat.items, serialize_chat_item);
       out["truncated"] = chat.truncated;
       return out;
     }},
    {"pty_screen",
     [](const SessionManager& m, const Arguments& a) {
       runtime::ScreenReply screen = runtime::session_screen(m, a.text("id"));
       return Json{{"text", screen.text}, {"cols", screen.cols}, {"rows", screen.rows}};
     }},
    {"pty_snapshot",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       std::string bytes;
       uint64_t offset = 0;
       {
         // Bytes and total are copied under one lock so that they belong to the same moment; with
         // output arriving between two locks, the offset would count bytes that the data lacks.
         // The block ends before the encoding, which then does not hold up other users of the
         // registry.
         auto lock = live::lock_registry(m);
         const auto& session = live::require_session(m->registry, id);
         bytes = session.output_backlog.bytes();
         offset = session.output_total;
       }
       // Terminal output can be any bytes, even half a character, while a JSON string must be
       // valid Unicode, so it travels as base64. `offset` is the session's output total, not the
       // length of `data`.
       return Json{{"data", base64_encode(bytes)}, {"offset", offset}};
     }},

    // Agents, history and a session's files.
    {"agents",
     [](const SessionManager&, const Arguments&) {
       return Json{{"agents", list_of(agents::claude::claude_agents(), [](const agents::claude::ClaudeAgent& agent) {
                      return Json{{"name", agent.name}, {"description", agent.description}, {"source", agent.source}};
                    })}};
     }},
    {"history_search",
     [](const SessionManager& m, const Arguments& a) {
       auto query = a.text("query");
       // The default of 30 stands in only for an absent limit; a limit of 0 is passed on as 0.
       uint64_t limit = a.optional_count<uint64_t>("limit").value_or(30);
       return Json(agents::serialize_history_hits(agents::list_agent_history(m, query, static_cast<size_t>(limit))));
     }},
    {"files",
     [](const SessionManager& m, const Arguments& a) {
       return Json{{"files", list_of(session_files(m, a.text("id")), [](const grading::TouchedFile& f) {
                      return Json(grading::touched_file_json(f));
                    })}};
     }},

    // Workspace and files.
    {"dir_list",
     [](const SessionManager& m, const Arguments& a) {
       std::string folder = session_folder(m, a.text("id"));
       return answer_of(workspace::dir_list(folder, a.optional_text("path").value_or("")));
     }},
    {"file_search",
     [](const SessionManager& m, const Arguments& a) {
       // The search is given the paths of the files the session touched, not its folder.
       auto touched = touched_paths(session_touched_files(m, a.text("id")));
       auto query = a.text("query");
       workspace::SearchOptions options;
       options.contents = a.flag("contents");
       options.match_case = a.flag("case");
       options.regex = a.flag("regex");
       return answer_of(workspace::file_search(touched, query, options));
     }},
    {"file_view",
     [](const SessionManager& m, const Arguments& a) {
       auto id = a.text("id");
       return answer_of(session_file_view(m, id, a.text("path")));
     }},
    {"file_version",
     [](const SessionManager& m, const Arguments& a) {
       std::string folder = session_folder(m, a.text("id"));
       auto root = workspace::session_root(folder);
       // The path is resolved against the session's root first, and the stamp is taken of the
       // resolved path, not of the text the caller sent.
       auto stamp = workspace::file_version_stamp(workspace::resolve_in_folder(root, a.text("path")));
       // A file without a stamp answers {"version": null} instead of failing.
       return Json{{"version", stamp ? Json(*stamp) : Json(nullptr)}};
     }},
    {"file_save",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_save", [&](const std::string& folder) {
         auto path = a.text("path");
         auto text = a.text("text");
         auto base = a.optional_text("base");
         return answer_of(workspace::file_save(folder, path, text, base, a.flag("force")));
       });
     }},
    {"file_create",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_create", [&](const std::string& folder) {
         auto path = a.text("path");
         return Json{{"path", workspace::file_create(folder, path, a.flag("dir"))}};
       });
     }},
    {"file_rename",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_rename", [&](const std::string& folder) {
         auto from = a.text("from");
         // `to` is not among the keys file_command notes; the new path reaches note_file_changes
         // through this answer, and the old one through `from`.
         return Json{{"path", workspace::file_rename(folder, from, a.text("to"))}};
       });
     }},
    {"file_delete",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_delete", [&](const std::string& folder) {
         auto paths = a.text_list("paths");
         workspace::file_delete(folder, paths, a.flag("permanent"));
         // The answer names no files, so what was deleted is known to note_file_changes only from
         // the `paths` argument.
         return unit();
       });
     }},
    {"file_upload",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_upload", [&](const std::string& folder) {
         auto path = a.text("path");
         auto data = a.text("data");
         return answer_of(workspace::file_upload(folder, path, data, a.optional_text("on_conflict")));
       });
     }},
    {"file_import",
     [](const SessionManager& m, const Arguments& a) {
       return file_command(m, a, "file_import", [&](const std::string& folder) {
         auto dir = a.optional_text("dir").value_or("");
         auto sources = a.text_list("sources");
         auto done = workspace::file_import(folder, dir, sources, a.optional_text("on_conflict"));
         // Neither `dir` nor `sources` is among the noted keys, so the result under "done" is what
         // tells note_file_changes about the import.
         return Json{{"done", answer_of(done)}};
       });
     }},

    // Grading and this computer.
    {"permissions",
     [](const SessionManager& m, const Arguments& a) { return grading::permission_overview(m, a.optional_text("cwd")); }},
    {"revoke_trust",
     [](const SessionManager& m, const Arguments& a) {
       auto cwd = a.text("cwd");
       auto signature = a.text("signature");
       grading::revoke_signature(m, cwd, signature);
       return unit();
     }},
    {"wake_info", [](const SessionManager&, const Arguments&) { return Json{{"targets", list_of(wake_targets(), wake_target_json)}}; }},
};

}  // namespace

Json handle_session_command(const live::SessionManager& manager, std::string_view name, const Json& args) {
  // An unknown name gives a null pointer and fails before the arguments are looked at.
  const Handler* run = find_named(kCommands, name);
  if (!run) fail("unknown session command `{}`", name);
  // The Arguments object is a temporary that lives until the handler has returned, so a handler
  // may refer to it in its lambdas but must not keep it.
  return (*run)(manager, Arguments(args, kSessionArguments));
}

// Taken from the table that the lookup uses, so the listed names and the accepted ones cannot
// drift apart.
std::vector<std::string_view> session_command_names() { return names_of(kCommands); }

}  // namespace qb::session::api
