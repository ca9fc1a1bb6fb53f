/*
 * Keeps the table of tools that agents can call over MCP and answers lookups and listings from it.
 * Each row joins a name to a description, a function that builds the argument schema, the function
 * that runs the tool and the feature that switches it off. Listings walk the table in order and
 * turn each row into a definition through tool_definition; a lookup by name returns the row, whose
 * run function takes the server and the call's JSON. The schemas only describe: nothing here
 * checks a call against them or fills in their defaults, so a changed limit or default must also
 * be changed where the tool reads it.
 */
#include "cli/mcp/catalogue.hpp"

#include <string>

#include "cli/commands/notify.hpp"
#include "cli/commands/team_endpoint.hpp"
#include "cli/mcp/arguments.hpp"
#include "cli/mcp/goal_tools.hpp"
#include "cli/mcp/memory_tools.hpp"
#include "cli/mcp/remote_browser.hpp"
#include "cli/mcp/server.hpp"
#include "cli/mcp/web_test_tool.hpp"
#include "library/commands.hpp"
#include "platform/named_table.hpp"

namespace qb::cli::mcp {

namespace {

using nlohmann::json;

json text_arg() { return {{"type", "string"}}; }
json text_arg(std::string_view description) { return {{"type", "string"}, {"description", description}}; }
// The default is a hint to the agent. A call that leaves the flag out reaches the run function
// without it.
json flag_arg(bool fallback) { return {{"type", "boolean"}, {"default", fallback}}; }
// count_arg(1, 20) tells the agent that 1 to 20 is accepted and that leaving the argument out
// means 1. The fallback comes first and the maximum second; both are plain integers, so swapping
// them still compiles.
json count_arg(int64_t fallback, int64_t maximum) {
  return {{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}};
}
json words_arg(std::vector<std::string_view> words) {
  // Starting from an explicit array keeps an empty word list as [] where a default json would stay
  // null.
  json list = json::array();
  for (std::string_view w : words) list.push_back(w);
  return {{"type", "string"}, {"enum", std::move(list)}};
}
// Works on its own copy of the schema and replaces a description that is already there. It gives
// flags, counts and word lists a description, which their own helpers don't take.
json with_description(json schema, std::string_view description) {
  schema["description"] = description;
  return schema;
}

// Where a web test can run, in the order the web test code knows them.
const std::vector<std::string_view>& web_test_targets() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The views point at string literals, which live as long.
  static const std::vector<std::string_view> names = {"microbrowser", "headless", "remote", "android", "ios"};
  return names;
}

// An empty brace list passed as `properties` arrives as a null json. Turning it into an empty
// object keeps the schema's "properties" an object for a tool without arguments.
ToolArguments arguments(json properties, std::vector<std::string_view> required) {
  return {properties.is_null() ? json::object() : std::move(properties), std::move(required)};
}

// `name` is the library's command name. A run function isn't told which row it was called from, so
// each library row repeats its name as a literal in its lambda; renaming a row doesn't change the
// command it runs.
json library_tool(std::string_view name, const json& args) {
  // The library reads and checks its own arguments.
  return library::library_command(name, args, commands::collection_rights());
}

// The title is read before the message, so when both are wrong the agent sees the error about the
// title. The server isn't needed here; the parameter is there to fit the signature the table's run
// functions share.
json notify_user_tool(McpServer&, const json& args) {
  const std::optional<std::string> title = optional_text(args, "title");
  const std::string message = required_text(args, "message");
  return commands::send_notification(title, message);
}

// Row order is the order in which the listings return the tools. The table is a compile-time
// constant, which json objects can't be part of, so a row stores a captureless lambda that builds
// its schema anew on each call. A new tool needs a row here to be found by name, listed or
// switched off.
constexpr NamedEntry<McpTool> kTools[] = {
    {"create_goal",
     {.description = "Create a goal. With plan=true, also break it into tasks with the planner.",
      .arguments =
          [] {
            // The first list becomes the schema's properties and the second its required names.
            // Here a call with only a title fits; `plan` is shown as {"type": "boolean",
            // "default": false}.
            return arguments({{"title", text_arg()}, {"description", text_arg()}, {"plan", flag_arg(false)}},
                             {"title"});
          },
      .run = create_goal_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"plan_goal",
     {.description =
          "Break a goal into tasks and subtasks with dependencies and acceptance criteria. replace=true replans the "
          "unfinished tasks of an already planned goal.",
      .arguments =
          [] {
            // Nothing in the schema ties `reason` to `replace`: only the description says they
            // belong together, so a call may carry either one alone.
            return arguments({{"goal_id", id_property("Goal")},
                              {"replace", flag_arg(false)},
                              {"reason", text_arg("With replace: why the old plan was wrong (used for learning)")}},
                             {"goal_id"});
          },
      .run = plan_goal_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"list_goals",
     {.description = "List goals with their tasks.",
      .arguments =
          [] {
            // The double braces matter with a single argument: a list of one name and value pair
            // becomes an object, while the pair alone would become the array ["include_done",
            // {...}].
            return arguments({{"include_done", flag_arg(false)}}, {});
          },
      .run = list_goals_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"get_next_task",
     {.description =
          "Get the next actionable tasks: open, unblocked, dependencies finished. In-progress tasks come first.",
      .arguments =
          [] {
            // Both arguments are optional. Without `goal_id` the call names no goal, and `count`
            // is advertised as 1 when left out.
            return arguments({{"goal_id", id_property("Goal")}, {"count", count_arg(1, 20)}}, {});
          },
      .run = get_next_task_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"get_task",
     {.description = "Get one task with its acceptance criteria and dependencies.",
      .arguments =
          [] {
            return arguments({{"task_id", id_property("Task")}}, {"task_id"});
          },
      .run = get_task_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"set_task_status",
     {.description =
          "Change a task's status. Use complete_task to finish it. Pass context whenever you start, pause or block a "
          "task, so it can be resumed later by you or anyone else.",
      .arguments =
          [] {
            // The word list has no status for finished work, in line with the description, which
            // sends the agent to complete_task for that. `context` stays optional in the schema
            // although the description asks for it on start, pause and block.
            return arguments(
                {{"task_id", id_property("Task")},
                 {"status", words_arg({"todo", "in_progress", "blocked", "cancelled"})},
                 {"context",
                  text_arg("Replaces the task's context: where it stands, the files involved, how to check it, "
                           "what's left and what it's waiting on")}},
                {"task_id", "status"});
          },
      .run = set_task_status_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"complete_task",
     {.description =
          "Record the result of working on a task. pass closes it (and its parent/goal when nothing is left); fail "
          "records the attempt and keeps it in the queue. Returns the next task.",
      .arguments =
          [] {
            // `notes` isn't required for either result, so a "fail" without a reason still fits
            // the schema.
            return arguments({{"task_id", id_property("Task")},
                              {"result", words_arg({"pass", "fail"})},
                              {"notes", text_arg("What was done, or why it failed")}},
                             {"task_id", "result"});
          },
      .run = complete_task_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"add_pattern",
     {.description = "Teach a reusable rule. The planner sees relevant patterns when planning future goals.",
      .arguments =
          [] {
            // Built ahead of the list because words_arg sets no default. The default added next
            // has to be one of these four words, or the schema would advertise a value it refuses.
            json scope = words_arg({"global", "repo", "language", "site"});
            scope["default"] = "global";
            return arguments({{"trigger", text_arg("When it applies, e.g. 'testing pages on shop.example.com'")},
                              {"guidance", text_arg("What to do, e.g. 'wait for #app[data-ready] before asserting'")},
                              {"scope", std::move(scope)},
                              {"scope_value", text_arg("Repo name, language or domain for non-global scopes")}},
                             {"trigger", "guidance"});
          },
      .run = add_pattern_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"run_web_test",
     {.description =
          "Test a web page (headless Chrome by default) or a phone app. Give url + verify to have a Selenium IDE test "
          "written and run (saved to tests/quillbarrow/ when it passes), or side_path to run an existing .side file. "
          "target picks where it runs: microbrowser (the browser in Quillbarrow, the user watches), headless, external "
          "(a tab of the user's own Chrome through the Quillbarrow extension; the user must click Allow in Chrome, so "
          "tell them first) or android/ios (through Appium; native apps need side_path). Captures screenshots, console "
          "errors and failed requests; with a Claude key, also checks the screenshots. Results feed the learning loop; "
          "with task_id the task is completed as pass/fail.",
      .arguments =
          [] {
            // words_arg takes its list by value, so this copies the shared target names and leaves
            // the static list as it was. A target added there shows up in this enum by itself, but
            // the description below has to be edited by hand.
            json target = words_arg(web_test_targets());
            target["default"] = "headless";
            target["description"] =
                "Where to run: microbrowser (the browser the user has open in Quillbarrow, so they watch and can take "
                "over), "
                "headless, remote (a tab of Chrome on any computer, the user's own or an end user's, paired with "
                "Quillbarrow "
                "through the extension over the end-to-end encrypted link, after the person there clicks Allow), "
                "android or "
                "ios (Appium)";
            // The required list is empty because a test can start from `url` with `verify` or from
            // `side_path`. "required" can only demand names together, not one set or the other, so
            // a call with neither still fits this schema.
            return arguments(
                {{"url", text_arg()},
                 {"verify", text_arg("What must be true on the page")},
                 {"side_path", text_arg("Path to a .side file to run instead")},
                 {"test_name", text_arg("With side_path: run only this test")},
                 {"task_id", id_property("Task")},
                 {"visual", flag_arg(true)},
                 {"mobile", with_description(flag_arg(false),
                                             "Test the mobile web: phone-sized screen, touch, mobile user agent")},
                 {"target", std::move(target)},
                 {"appium_url", text_arg("target android/ios: the Appium server (default http://127.0.0.1:4723)")},
                 {"device", text_arg("target android/ios: device or simulator name (iOS simulators need one)")},
                 {"app",
                  text_arg("target android/ios: native app (.apk/.app/.ipa path or URL, or an installed app's id); "
                           "without it, the phone's browser")},
                 {"remote_browser",
                  text_arg("target remote: the browser's connection code (qbb1.\u2026) from the Quillbarrow "
                           "Browser Link popup; else QUILLBARROW_BROWSER_CODE")},
                 {"shared_browser", with_description(flag_arg(false), "Same as target microbrowser")}},
                {});
          },
      .run = run_web_test_tool,
      .feature = memory::settings::AgentFeature::web_tests}},
    {"search_patterns",
     {.description =
          "Find learned patterns relevant to a situation (uses the current repo and languages for scoped patterns).",
      .arguments =
          [] {
            // The schema offers 5 results by default and at most 20; only the query must be given.
            return arguments({{"query", text_arg()}, {"limit", count_arg(5, 20)}}, {"query"});
          },
      .run = search_patterns_tool,
      .feature = memory::settings::AgentFeature::goals}},
    {"memory_record",
     {.description =
          "Record a learning in Quillbarrow's learning memory: an approach that worked, one that failed and why, a "
          "decision, or an environment fact. A failed learning must give `why` (what made it fail) and should give "
          "`instead` when known; it is kept even after a later fix. Leave out space by default: what is learned on a "
          "project then syncs with the team, if there is one, and personal tasks stay private. Use team for learnings "
          "the whole team should reuse (shared with your teammates peer to peer), private for what must stay on this "
          "machine.",
      .arguments =
          [] {
            // `why` is needed only for kind=failed, which a plain required list can't express, so
            // its description says so. `space` has no default in the schema, because leaving it
            // out has a meaning of its own: the tool description explains where such a learning
            // goes. `supersedes` is written out in full since the helpers above build no array
            // types.
            return arguments(
                {{"text", text_arg("Self-contained: approach taken, outcome, and why")},
                 {"why", text_arg("kind=failed (required): what made the approach fail")},
                 {"instead", text_arg("kind=failed: what worked or should be done instead")},
                 {"team", text_arg("space=team: which team (name), when you're in several")},
                 {"kind", words_arg({"worked", "failed", "decision", "environment", "note"})},
                 {"space", words_arg({"private", "team"})},
                 {"project", text_arg("Defaults to the current repository")},
                 {"supersedes",
                  {{"type", "array"},
                   {"items", {{"type", "string"}}},
                   {"description",
                    "IDs of learnings this one replaces (from memory_search or a memory_record reply's similar "
                    "list): they rank as older and stop being recalled"}}}},
                {"text", "kind"});
          },
      .run = memory_record_tool,
      .feature = memory::settings::AgentFeature::memory_tools,
      .always_loaded = true}},
    {"memory_search",
     {.description =
          "Search Quillbarrow's learning memory (what worked and what didn't, and why, in this and other projects, "
          "yours and your team's) for learnings relevant to a question. Results marked older have a newer learning on "
          "the same topic. entities=true also returns entity summaries when the optional memory graph is on.",
      .arguments =
          [] {
            // Here a missing `space` means both spaces are searched, unlike in memory_record,
            // where it leaves the choice of space to the tool. The same two words are listed in
            // both rows and need to change together.
            return arguments(
                {{"query", text_arg("What you want to know, e.g. 'how to run the tests in demo-app'")},
                 {"space", with_description(words_arg({"private", "team"}), "Only this space (default: both)")},
                 {"limit", count_arg(10, 30)},
                 {"entities", flag_arg(false)}},
                {"query"});
          },
      .run = memory_search_tool,
      .feature = memory::settings::AgentFeature::memory_tools,
      .always_loaded = true}},
    {"prior_work",
     {.description =
          "Before researching something on the web, check whether it was researched before: earlier research (the "
          "question, sources and conclusion, dated) from this and other sessions. Use it if it answers the question "
          "and "
          "is recent enough; search again if it may be out of date.",
      .arguments =
          [] {
            // The range is narrower than for memory_search: 3 results by default and 5 at most,
            // against 10 and 30.
            return arguments({{"query", text_arg("What you are about to research")}, {"limit", count_arg(3, 5)}},
                             {"query"});
          },
      .run = prior_work_tool,
      .feature = memory::settings::AgentFeature::memory_tools}},
    {"library_search",
     {.description =
          "Search the team library: files and codebases your team shared, indexed by meaning and by text. Returns "
          "collection, path, line range and a snippet. Nothing is downloaded; use library_read for the file.",
      .arguments =
          [] {
            // The schema's limits are for the agent only: the lambda below hands the arguments on
            // unread, and the library applies its own checks.
            return arguments({{"query", text_arg("What you are looking for, in words or identifiers")},
                              {"limit", count_arg(10, 50)},
                              {"collection", text_arg("Only this collection")}},
                             {"query"});
          },
      .run = [](McpServer&, const json& args) { return library_tool("library_search", args); },
      .feature = memory::settings::AgentFeature::library}},
    {"library_read",
     {.description =
          "Read a file from the team library (downloaded on first read, verified, then cached). At most 2000 lines per "
          "call; use start_line/end_line for long files.",
      .arguments =
          [] {
            // The line numbers are written out because count_arg would add a maximum and a
            // default, and neither bound has one. The cap of 2000 lines per call appears only in
            // the description, so a wider range still fits the schema.
            return arguments({{"collection", text_arg()},
                              {"path", text_arg()},
                              {"start_line", {{"type", "integer"}, {"minimum", 1}}},
                              {"end_line", {{"type", "integer"}, {"minimum", 1}}}},
                             {"collection", "path"});
          },
      .run = [](McpServer&, const json& args) { return library_tool("library_read", args); },
      .feature = memory::settings::AgentFeature::library}},
    {"library_list",
     {.description = "List the collections in the team library (id, title, author, file count).",
      .arguments = [] { return arguments(json::object(), {}); },
      .run = [](McpServer&, const json& args) { return library_tool("library_list", args); },
      .feature = memory::settings::AgentFeature::library}},
    {"remote_browser",
     {.description =
          "Use a Chrome on any computer that runs the Quillbarrow Browser Link extension (end-to-end encrypted, peer "
          "to "
          "peer), with the connection code from its popup. Actions: start {code?, name?, timeout_secs?}: ask that "
          "browser for a run (code, else `browser`, else QUILLBARROW_BROWSER_CODE), and the person there picks a tab "
          "and clicks Allow; then, in that tab: screenshot (returns the picture and saves a PNG), record_start {fps?, "
          "1-10, default 5}, record_stop (saves the video as a .mov file and returns its path), navigate {url}, info "
          "(url and title); stop ends the run (finishing a recording). One run at a time; the person can end it from "
          "the extension at any time.",
      .arguments =
          [] {
            // `args` is an open object: the ban on unknown names that tool_definition adds covers
            // the outer level only. A misspelt key inside `args`, such as "ulr" for navigate,
            // therefore still fits the schema. The same holds for a key that belongs to another
            // action.
            return arguments(
                {{"action",
                  words_arg({"start", "screenshot", "record_start", "record_stop", "navigate", "info", "stop"})},
                 {"browser", text_arg("The browser's connection code (qbb1.\u2026), for start")},
                 {"args",
                  {{"type", "object"},
                   {"description",
                    "The action's arguments, e.g. {\"code\": \"qbb1.\u2026\", \"name\": \"Checkout bug\"}, "
                    "{\"fps\": 5} or {\"url\": \"https://example.com\"}"}}}},
                {"action"});
          },
      .run = remote_browser_tool,
      .feature = memory::settings::AgentFeature::web_tests}},
    {"notify_user",
     {.description = "Send the user a notification on this computer and their paired phone. Use it ONLY when the user "
                     "asked to be notified "
                     "(e.g. \"tell me when it's done\", \"ping me if the tests fail\"), when that moment comes. Don't "
                     "use it to ask "
                     "a question: questions and permission prompts notify the user by themselves.",
      .arguments =
          [] {
            // This row's feature is empty, so no bit in the switches can take the tool out of the
            // listing.
            return arguments({{"message", text_arg("What happened, in one or two short sentences")},
                              {"title", text_arg("Optional; defaults to the session's name")}},
                             {"message"});
          },
      .run = notify_user_tool,
      .feature = std::nullopt}},
};

}  // namespace

// Each required name must also be a key of `properties`. Because additionalProperties is false, a
// required name missing there would make a schema that no call can satisfy: leaving the argument
// out breaks one rule and giving it breaks the other.
json tool_definition(std::string_view name, std::string_view description, json properties,
                     std::vector<std::string_view> required) {
  // As an explicit array, a tool without required arguments gets "required": [] and not null,
  // which is no valid value for that keyword.
  json names = json::array();
  for (std::string_view r : required) names.push_back(r);
  return {{"name", name},
          {"description", description},
          {"inputSchema",
           {{"type", "object"},
            {"properties", properties.is_null() ? json::object() : std::move(properties)},
            {"required", std::move(names)},
            {"additionalProperties", false}}}};
}

// id_property("Goal") gives a string argument described as "Goal id, e.g. k3x9qa". The joined text
// is a temporary that lasts until text_arg has copied it into the json.
json id_property(std::string_view thing) { return text_arg(std::string(thing) + " id, e.g. k3x9qa"); }

// The pointer leads into the constant table, so the caller doesn't own it and it stays valid for
// the whole run. An unknown name gives null, which has to be tested before use.
const McpTool* find_tool(std::string_view name) { return find_named(kTools, name); }

// Returns the full set whatever features are switched off, and without the loading hint that
// listed_tools adds.
std::vector<json> tool_catalogue() {
  std::vector<json> tools;
  for (const NamedEntry<McpTool>& tool : kTools) {
    // These are fresh objects made for this call, so moving their parts out below takes nothing
    // from the table.
    ToolArguments args = tool.handler.arguments();
    tools.push_back(
        tool_definition(tool.name, tool.handler.description, std::move(args.properties), std::move(args.required)));
  }
  return tools;
}

// `features_off` holds one bit per feature, and a set bit means off; 0 lists the whole table. The
// tools come back as a JSON array, which stays an array even if nothing is added.
json listed_tools(uint16_t features_off) {
  json out = json::array();
  for (const NamedEntry<McpTool>& tool : kTools) {
    // Asks by name, though the row is at hand, so the listing follows the same rule as other
    // callers of tool_enabled. A skipped tool's schema is never built.
    if (!tool_enabled(features_off, tool.name)) continue;
    ToolArguments args = tool.handler.arguments();
    json entry =
        tool_definition(tool.name, tool.handler.description, std::move(args.properties), std::move(args.required));
    // The hint is written only for tools that need not be loaded up front. memory_record and
    // memory_search set always_loaded, so their entries have no "_meta" key at all, rather than
    // one holding true.
    if (!tool.handler.always_loaded) entry["_meta"] = {{"anthropic/alwaysLoad", false}};
    out.push_back(std::move(entry));
  }
  return out;
}

// An empty result has two meanings: the name is unknown, or the tool belongs to no feature, as
// with notify_user. A caller that must tell them apart needs find_tool.
std::optional<memory::settings::AgentFeature> tool_feature(std::string_view tool) {
  const McpTool* found = find_tool(tool);
  return found ? found->feature : std::nullopt;
}

bool tool_enabled(uint16_t features_off, std::string_view tool) {
  auto f = tool_feature(tool);
  // A tool without a feature counts as enabled, and so does an unknown name, so true doesn't prove
  // that the tool exists. As an example, for a feature whose bit is 4, a mask of 6 switches it off
  // (6 & 4 is 4) and a mask of 3 leaves it on (3 & 4 is 0).
  return !f || (features_off & memory::settings::feature_bit(*f)) == 0;
}

}  // namespace qb::cli::mcp
