// The typed command value of the `qb` command line: `Cli` holds the chosen top-level command,
// one record per subcommand, with the nested groups (patterns, relay, auth, sync, memory, team,
// library, browser-link, agent, skills) as tagged records of their own.
//
// Every record names its subcommand (`command_name`) and lists its fields in order through
// `fields`, each under the argument id it is read from; the reader (extract.hpp) and the JSON
// form (command_json.hpp) are written once over that list. The records of a group live in
// `<group>_cmd` (complete types, so the variants can be built) and are named through the group
// as well: `PatternsCommand::Edit`, `Commands::Add`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/value_words.hpp"

namespace qb::cli {

using Path = std::filesystem::path;
template <typename T>
using Opt = std::optional<T>;

// A record without fields.
#define QB_CLI_NO_FIELDS \
  template <typename V>  \
  void fields(V&&) {}

namespace patterns_cmd {
struct List {
  static constexpr std::string_view command_name = "list";
  bool all = false;
  template <typename V> void fields(V&& v) { v("all", all); }
};
struct Inbox {
  static constexpr std::string_view command_name = "inbox";
  QB_CLI_NO_FIELDS
};
struct Edit {
  static constexpr std::string_view command_name = "edit";
  std::string id;
  Opt<std::string> when, then, scope;
  template <typename V> void fields(V&& v) { v("id", id); v("when", when); v("then", then); v("scope", scope); }
};
struct Approve {
  static constexpr std::string_view command_name = "approve";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Reject {
  static constexpr std::string_view command_name = "reject";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Delete {
  static constexpr std::string_view command_name = "delete";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Search {
  static constexpr std::string_view command_name = "search";
  std::string query;
  uint64_t count = 0;
  template <typename V> void fields(V&& v) { v("query", query); v("count", count); }
};
struct ExportSkill {
  static constexpr std::string_view command_name = "export-skill";
  std::string id;
  Opt<Path> dir;
  bool force = false;
  template <typename V> void fields(V&& v) { v("id", id); v("dir", dir); v("force", force); }
};
}  // namespace patterns_cmd

struct PatternsCommand {
  using List = patterns_cmd::List;
  using Inbox = patterns_cmd::Inbox;
  using Edit = patterns_cmd::Edit;
  using Approve = patterns_cmd::Approve;
  using Reject = patterns_cmd::Reject;
  using Delete = patterns_cmd::Delete;
  using Search = patterns_cmd::Search;
  using ExportSkill = patterns_cmd::ExportSkill;
  std::variant<List, Inbox, Edit, Approve, Reject, Delete, Search, ExportSkill> value;
};

namespace relay_cmd {
struct Show {
  static constexpr std::string_view command_name = "show";
  QB_CLI_NO_FIELDS
};
struct Set {
  static constexpr std::string_view command_name = "set";
  std::string url;
  Opt<std::string> token;
  Opt<Path> ca_file;
  bool no_check = false;
  template <typename V> void fields(V&& v) { v("url", url); v("token", token); v("ca_file", ca_file); v("no_check", no_check); }
};
struct Default {
  static constexpr std::string_view command_name = "default";
  QB_CLI_NO_FIELDS
};
struct Check {
  static constexpr std::string_view command_name = "check";
  QB_CLI_NO_FIELDS
};
}  // namespace relay_cmd

struct RelayCommand {
  using Show = relay_cmd::Show;
  using Set = relay_cmd::Set;
  using Default = relay_cmd::Default;
  using Check = relay_cmd::Check;
  std::variant<Show, Set, Default, Check> value;
};

namespace auth_cmd {
struct SetKey {
  static constexpr std::string_view command_name = "set-key";
  QB_CLI_NO_FIELDS
};
struct ClearKey {
  static constexpr std::string_view command_name = "clear-key";
  QB_CLI_NO_FIELDS
};
struct Status {
  static constexpr std::string_view command_name = "status";
  QB_CLI_NO_FIELDS
};
}  // namespace auth_cmd

struct AuthCommand {
  using SetKey = auth_cmd::SetKey;
  using ClearKey = auth_cmd::ClearKey;
  using Status = auth_cmd::Status;
  std::variant<SetKey, ClearKey, Status> value;
};

namespace sync_cmd {
struct Pair {
  static constexpr std::string_view command_name = "pair";
  QB_CLI_NO_FIELDS
};
struct Join {
  static constexpr std::string_view command_name = "join";
  std::string code;
  template <typename V> void fields(V&& v) { v("code", code); }
};
struct Now {
  static constexpr std::string_view command_name = "now";
  QB_CLI_NO_FIELDS
};
struct Devices {
  static constexpr std::string_view command_name = "devices";
  QB_CLI_NO_FIELDS
};
struct Revoke {
  static constexpr std::string_view command_name = "revoke";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Listen {
  static constexpr std::string_view command_name = "listen";
  uint64_t every = 0;
  template <typename V> void fields(V&& v) { v("every", every); }
};
}  // namespace sync_cmd

struct SyncCommand {
  using Pair = sync_cmd::Pair;
  using Join = sync_cmd::Join;
  using Now = sync_cmd::Now;
  using Devices = sync_cmd::Devices;
  using Revoke = sync_cmd::Revoke;
  using Listen = sync_cmd::Listen;
  std::variant<Pair, Join, Now, Devices, Revoke, Listen> value;
};

namespace browser_link_cmd {
struct Install {
  static constexpr std::string_view command_name = "install";
  QB_CLI_NO_FIELDS
};
}  // namespace browser_link_cmd

struct BrowserLinkCommand {
  using Install = browser_link_cmd::Install;
  std::variant<Install> value;
};

namespace agent_cmd {
struct List {
  static constexpr std::string_view command_name = "list";
  bool json = false;
  template <typename V> void fields(V&& v) { v("json", json); }
};
struct On {
  static constexpr std::string_view command_name = "on";
  std::vector<std::string> features;
  template <typename V> void fields(V&& v) { v("features", features); }
};
struct Off {
  static constexpr std::string_view command_name = "off";
  std::vector<std::string> features;
  template <typename V> void fields(V&& v) { v("features", features); }
};
}  // namespace agent_cmd

struct AgentCommand {
  using List = agent_cmd::List;
  using On = agent_cmd::On;
  using Off = agent_cmd::Off;
  std::variant<List, On, Off> value;
};

namespace skills_cmd {
struct Install {
  static constexpr std::string_view command_name = "install";
  Opt<Path> dir;
  bool force = false;
  template <typename V> void fields(V&& v) { v("dir", dir); v("force", force); }
};
struct List {
  static constexpr std::string_view command_name = "list";
  Opt<Path> dir;
  template <typename V> void fields(V&& v) { v("dir", dir); }
};
}  // namespace skills_cmd

struct SkillsCommand {
  using Install = skills_cmd::Install;
  using List = skills_cmd::List;
  std::variant<Install, List> value;
};

namespace memory_cmd {
struct Up {
  static constexpr std::string_view command_name = "up";
  QB_CLI_NO_FIELDS
};
struct Down {
  static constexpr std::string_view command_name = "down";
  QB_CLI_NO_FIELDS
};
struct Status {
  static constexpr std::string_view command_name = "status";
  QB_CLI_NO_FIELDS
};
struct Record {
  static constexpr std::string_view command_name = "record";
  std::string text;
  Opt<Space> space;
  std::string kind;
  Opt<std::string> project, why, instead, team;
  std::vector<std::string> supersedes;
  template <typename V> void fields(V&& v) {
    v("text", text); v("space", space); v("kind", kind); v("project", project); v("why", why);
    v("instead", instead); v("team", team); v("supersedes", supersedes);
  }
};
struct Search {
  static constexpr std::string_view command_name = "search";
  std::string query;
  uint64_t count = 0;
  Opt<Space> space;
  template <typename V> void fields(V&& v) { v("query", query); v("count", count); v("space", space); }
};
struct Research {
  static constexpr std::string_view command_name = "research";
  Opt<std::string> query;
  bool stats = false;
  bool tokens = false;
  uint64_t tabs = 0;
  Opt<std::string> only;
  std::vector<Path> usage;
  template <typename V> void fields(V&& v) {
    v("query", query); v("stats", stats); v("tokens", tokens); v("tabs", tabs); v("only", only); v("usage", usage);
  }
};
struct Maintain {
  static constexpr std::string_view command_name = "maintain";
  QB_CLI_NO_FIELDS
};
struct Recall {
  static constexpr std::string_view command_name = "recall";
  Opt<std::string> query;
  template <typename V> void fields(V&& v) { v("query", query); }
};
struct Episodes {
  static constexpr std::string_view command_name = "episodes";
  Opt<Space> space;
  bool json = false;
  template <typename V> void fields(V&& v) { v("space", space); v("json", json); }
};
struct Graph {
  static constexpr std::string_view command_name = "graph";
  Space space = Space::Team;
  template <typename V> void fields(V&& v) { v("space", space); }
};
struct Sync {
  static constexpr std::string_view command_name = "sync";
  Phase phase = Phase::Start;
  template <typename V> void fields(V&& v) { v("phase", phase); }
};
struct Snapshot {
  static constexpr std::string_view command_name = "snapshot";
  QB_CLI_NO_FIELDS
};
struct Writeback {
  static constexpr std::string_view command_name = "writeback";
  std::string session_id;
  Opt<Path> transcript, cwd;
  template <typename V> void fields(V&& v) { v("session_id", session_id); v("transcript", transcript); v("cwd", cwd); }
};
struct SummariseTurn {
  static constexpr std::string_view command_name = "summarise-turn";
  std::string session;
  Path transcript, cwd;
  template <typename V> void fields(V&& v) { v("session", session); v("transcript", transcript); v("cwd", cwd); }
};
struct Hook {
  static constexpr std::string_view command_name = "hook";
  HookEvent event = HookEvent::SessionStart;
  bool plain = false;
  bool antigravity = false;
  template <typename V> void fields(V&& v) { v("event", event); v("plain", plain); v("antigravity", antigravity); }
};
struct Worker {
  static constexpr std::string_view command_name = "worker";
  Phase phase = Phase::Start;
  template <typename V> void fields(V&& v) { v("phase", phase); }
};
struct ClaudeConfig {
  static constexpr std::string_view command_name = "claude-config";
  QB_CLI_NO_FIELDS
};
}  // namespace memory_cmd

struct MemoryCommand {
  using Up = memory_cmd::Up;
  using Down = memory_cmd::Down;
  using Status = memory_cmd::Status;
  using Record = memory_cmd::Record;
  using Search = memory_cmd::Search;
  using Research = memory_cmd::Research;
  using Maintain = memory_cmd::Maintain;
  using Recall = memory_cmd::Recall;
  using Episodes = memory_cmd::Episodes;
  using Graph = memory_cmd::Graph;
  using Sync = memory_cmd::Sync;
  using Snapshot = memory_cmd::Snapshot;
  using Writeback = memory_cmd::Writeback;
  using SummariseTurn = memory_cmd::SummariseTurn;
  using Hook = memory_cmd::Hook;
  using Worker = memory_cmd::Worker;
  using ClaudeConfig = memory_cmd::ClaudeConfig;
  std::variant<Up, Down, Status, Record, Search, Research, Maintain, Recall, Episodes, Graph, Sync, Snapshot,
               Writeback, SummariseTurn, Hook, Worker, ClaudeConfig>
      value;
};

namespace backup_cmd {
struct On {
  static constexpr std::string_view command_name = "on";
  Path dir;
  template <typename V> void fields(V&& v) { v("dir", dir); }
};
struct Off {
  static constexpr std::string_view command_name = "off";
  QB_CLI_NO_FIELDS
};
struct Now {
  static constexpr std::string_view command_name = "now";
  QB_CLI_NO_FIELDS
};
struct Key {
  static constexpr std::string_view command_name = "key";
  QB_CLI_NO_FIELDS
};
}  // namespace backup_cmd

struct BackupCommand {
  using On = backup_cmd::On;
  using Off = backup_cmd::Off;
  using Now = backup_cmd::Now;
  using Key = backup_cmd::Key;
  std::variant<On, Off, Now, Key> value;
};

namespace cloud_cmd {
struct Show {
  static constexpr std::string_view command_name = "show";
  QB_CLI_NO_FIELDS
};
struct Set {
  static constexpr std::string_view command_name = "set";
  Opt<std::string> team, user, worker, llm_provider, llm_model;
  bool token_stdin = false;
  bool llm_key_stdin = false;
  template <typename V> void fields(V&& v) {
    v("team", team); v("user", user); v("worker", worker); v("llm_provider", llm_provider);
    v("llm_model", llm_model); v("token_stdin", token_stdin); v("llm_key_stdin", llm_key_stdin);
  }
};
struct Whoami {
  static constexpr std::string_view command_name = "whoami";
  QB_CLI_NO_FIELDS
};
struct Members {
  static constexpr std::string_view command_name = "members";
  QB_CLI_NO_FIELDS
};
struct AddMember {
  static constexpr std::string_view command_name = "add-member";
  std::string user;
  bool admin = false;
  template <typename V> void fields(V&& v) { v("user", user); v("admin", admin); }
};
struct RemoveMember {
  static constexpr std::string_view command_name = "remove-member";
  std::string user;
  template <typename V> void fields(V&& v) { v("user", user); }
};
struct Api {
  static constexpr std::string_view command_name = "api";
  std::string name;
  std::string args;
  template <typename V> void fields(V&& v) { v("name", name); v("args", args); }
};
}  // namespace cloud_cmd

struct CloudCommand {
  using Show = cloud_cmd::Show;
  using Set = cloud_cmd::Set;
  using Whoami = cloud_cmd::Whoami;
  using Members = cloud_cmd::Members;
  using AddMember = cloud_cmd::AddMember;
  using RemoveMember = cloud_cmd::RemoveMember;
  using Api = cloud_cmd::Api;
  std::variant<Show, Set, Whoami, Members, AddMember, RemoveMember, Api> value;
};

namespace team_cmd {
struct Create {
  static constexpr std::string_view command_name = "create";
  std::string name;
  Opt<std::string> member_name;
  template <typename V> void fields(V&& v) { v("name", name); v("member_name", member_name); }
};
struct List {
  static constexpr std::string_view command_name = "list";
  QB_CLI_NO_FIELDS
};
struct Invite {
  static constexpr std::string_view command_name = "invite";
  Opt<std::string> team;
  std::string role;
  bool no_wait = false;
  template <typename V> void fields(V&& v) { v("team", team); v("role", role); v("no_wait", no_wait); }
};
struct Join {
  static constexpr std::string_view command_name = "join";
  std::string link;
  Opt<std::string> member_name;
  template <typename V> void fields(V&& v) { v("link", link); v("member_name", member_name); }
};
struct Remove {
  static constexpr std::string_view command_name = "remove";
  std::string member;
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("member", member); v("team", team); }
};
struct Role {
  static constexpr std::string_view command_name = "role";
  std::string member;
  std::string role;
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("member", member); v("role", role); v("team", team); }
};
struct Rename {
  static constexpr std::string_view command_name = "rename";
  std::string name;
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("name", name); v("team", team); }
};
struct Leave {
  static constexpr std::string_view command_name = "leave";
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("team", team); }
};
struct Share {
  static constexpr std::string_view command_name = "share";
  Opt<std::string> team;
  bool yes = false;
  template <typename V> void fields(V&& v) { v("team", team); v("yes", yes); }
};
struct Sync {
  static constexpr std::string_view command_name = "sync";
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("team", team); }
};
struct Backup {
  static constexpr std::string_view command_name = "backup";
  BackupCommand action;
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("action", action); v("team", team); }
};
struct Restore {
  static constexpr std::string_view command_name = "restore";
  Path path;
  std::string key;
  Opt<std::string> member_name;
  template <typename V> void fields(V&& v) { v("path", path); v("key", key); v("member_name", member_name); }
};
struct Listen {
  static constexpr std::string_view command_name = "listen";
  uint64_t every = 0;
  template <typename V> void fields(V&& v) { v("every", every); }
};
struct Api {
  static constexpr std::string_view command_name = "api";
  std::string name;
  std::string args;
  template <typename V> void fields(V&& v) { v("name", name); v("args", args); }
};
struct Cloud {
  static constexpr std::string_view command_name = "cloud";
  CloudCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
}  // namespace team_cmd

struct TeamCommand {
  using Create = team_cmd::Create;
  using List = team_cmd::List;
  using Invite = team_cmd::Invite;
  using Join = team_cmd::Join;
  using Remove = team_cmd::Remove;
  using Role = team_cmd::Role;
  using Rename = team_cmd::Rename;
  using Leave = team_cmd::Leave;
  using Share = team_cmd::Share;
  using Sync = team_cmd::Sync;
  using Backup = team_cmd::Backup;
  using Restore = team_cmd::Restore;
  using Listen = team_cmd::Listen;
  using Api = team_cmd::Api;
  using Cloud = team_cmd::Cloud;
  std::variant<Create, List, Invite, Join, Remove, Role, Rename, Leave, Share, Sync, Backup, Restore, Listen, Api,
               Cloud>
      value;
};

namespace library_cmd {
struct Add {
  static constexpr std::string_view command_name = "add";
  Path path;
  Opt<std::string> id, title, team;
  template <typename V> void fields(V&& v) { v("path", path); v("id", id); v("title", title); v("team", team); }
};
struct List {
  static constexpr std::string_view command_name = "list";
  QB_CLI_NO_FIELDS
};
struct Sync {
  static constexpr std::string_view command_name = "sync";
  QB_CLI_NO_FIELDS
};
struct Search {
  static constexpr std::string_view command_name = "search";
  std::string query;
  uint64_t count = 0;
  Opt<std::string> collection;
  template <typename V> void fields(V&& v) { v("query", query); v("count", count); v("collection", collection); }
};
struct Read {
  static constexpr std::string_view command_name = "read";
  std::string collection;
  std::string path;  // a path inside the collection, as text
  Opt<std::string> lines;
  template <typename V> void fields(V&& v) { v("collection", collection); v("path", path); v("lines", lines); }
};
struct Pull {
  static constexpr std::string_view command_name = "pull";
  std::string collection;
  Path dest;
  Opt<std::string> subdir;
  template <typename V> void fields(V&& v) { v("collection", collection); v("dest", dest); v("subdir", subdir); }
};
struct Remove {
  static constexpr std::string_view command_name = "remove";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
}  // namespace library_cmd

struct LibraryCommand {
  using Add = library_cmd::Add;
  using List = library_cmd::List;
  using Sync = library_cmd::Sync;
  using Search = library_cmd::Search;
  using Read = library_cmd::Read;
  using Pull = library_cmd::Pull;
  using Remove = library_cmd::Remove;
  std::variant<Add, List, Sync, Search, Read, Pull, Remove> value;
};

// The options of `qb usage`.
struct UsageArgs {
  Opt<Path> project;
  bool all = false;
  Opt<std::string> session;
  Opt<uint64_t> days;
  uint64_t top = 0;
  bool json = false;
  template <typename V> void fields(V&& v) {
    v("project", project); v("all", all); v("session", session); v("days", days); v("top", top); v("json", json);
  }
};

namespace commands_cmd {
struct Add {
  static constexpr std::string_view command_name = "add";
  std::string title;
  std::string description;
  bool plan = false;
  template <typename V> void fields(V&& v) { v("title", title); v("description", description); v("plan", plan); }
};
struct Plan {
  static constexpr std::string_view command_name = "plan";
  std::string goal_id;
  bool replace = false;
  std::string reason;
  template <typename V> void fields(V&& v) { v("goal_id", goal_id); v("replace", replace); v("reason", reason); }
};
struct Next {
  static constexpr std::string_view command_name = "next";
  uint64_t count = 0;
  Opt<std::string> goal;
  bool json = false;
  template <typename V> void fields(V&& v) { v("count", count); v("goal", goal); v("json", json); }
};
struct Done {
  static constexpr std::string_view command_name = "done";
  std::string id;
  Outcome result = Outcome::Pass;
  std::string notes;
  bool no_reflect = false;
  template <typename V> void fields(V&& v) { v("id", id); v("result", result); v("notes", notes); v("no_reflect", no_reflect); }
};
struct Start {
  static constexpr std::string_view command_name = "start";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Block {
  static constexpr std::string_view command_name = "block";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Unblock {
  static constexpr std::string_view command_name = "unblock";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Cancel {
  static constexpr std::string_view command_name = "cancel";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct List {
  static constexpr std::string_view command_name = "list";
  bool all = false;
  template <typename V> void fields(V&& v) { v("all", all); }
};
struct Show {
  static constexpr std::string_view command_name = "show";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
struct Feedback {
  static constexpr std::string_view command_name = "feedback";
  std::string id;
  Rating rating = Rating::Up;
  std::string notes;
  bool no_reflect = false;
  template <typename V> void fields(V&& v) { v("id", id); v("rating", rating); v("notes", notes); v("no_reflect", no_reflect); }
};
struct Learn {
  static constexpr std::string_view command_name = "learn";
  std::string rule;
  Opt<std::string> when;
  std::string scope;
  template <typename V> void fields(V&& v) { v("rule", rule); v("when", when); v("scope", scope); }
};
struct Patterns {
  static constexpr std::string_view command_name = "patterns";
  PatternsCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Reflect {
  static constexpr std::string_view command_name = "reflect";
  QB_CLI_NO_FIELDS
};
struct Episodes {
  static constexpr std::string_view command_name = "episodes";
  uint64_t count = 0;
  template <typename V> void fields(V&& v) { v("count", count); }
};
struct Test {
  static constexpr std::string_view command_name = "test";
  Opt<std::string> url, verify;
  Opt<Path> side;
  Opt<std::string> test_name, task;
  bool no_visual = false;
  bool no_save = false;
  Opt<Path> save_to;
  Opt<std::string> target;
  bool headed = false;
  bool no_reflect = false;
  bool mobile = false;
  bool shared_browser = false;
  Opt<std::string> appium, platform, app, device, browser;
  template <typename V> void fields(V&& v) {
    v("url", url); v("verify", verify); v("side", side); v("test_name", test_name); v("task", task);
    v("no_visual", no_visual); v("no_save", no_save); v("save_to", save_to); v("target", target);
    v("headed", headed); v("no_reflect", no_reflect); v("mobile", mobile); v("shared_browser", shared_browser);
    v("appium", appium); v("platform", platform); v("app", app); v("device", device); v("browser", browser);
  }
};
struct Runs {
  static constexpr std::string_view command_name = "runs";
  Opt<std::string> id;
  uint64_t count = 0;
  template <typename V> void fields(V&& v) { v("id", id); v("count", count); }
};
struct Relay {
  static constexpr std::string_view command_name = "relay";
  Opt<RelayCommand> action;  // absent: run the browser link's local relay
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Auth {
  static constexpr std::string_view command_name = "auth";
  AuthCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Llm {
  static constexpr std::string_view command_name = "llm";
  QB_CLI_NO_FIELDS
};
struct Mcp {
  static constexpr std::string_view command_name = "mcp";
  QB_CLI_NO_FIELDS
};
struct Serve {
  static constexpr std::string_view command_name = "serve";
  uint16_t port = 0;
  Opt<Path> static_dir;
  bool no_sync = false;
  template <typename V> void fields(V&& v) { v("port", port); v("static_dir", static_dir); v("no_sync", no_sync); }
};
struct Sync {
  static constexpr std::string_view command_name = "sync";
  SyncCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Memory {
  static constexpr std::string_view command_name = "memory";
  MemoryCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Team {
  static constexpr std::string_view command_name = "team";
  TeamCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Library {
  static constexpr std::string_view command_name = "library";
  LibraryCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct UsageReport {
  static constexpr std::string_view command_name = "usage";
  UsageArgs args;
  template <typename V> void fields(V&& v) { args.fields(v); }
};
struct BrowserLink {
  static constexpr std::string_view command_name = "browser-link";
  BrowserLinkCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Notify {
  static constexpr std::string_view command_name = "notify";
  std::string message;
  Opt<std::string> title;
  template <typename V> void fields(V&& v) { v("message", message); v("title", title); }
};
struct Agent {
  static constexpr std::string_view command_name = "agent";
  Opt<AgentCommand> action;  // absent: list the features
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Skills {
  static constexpr std::string_view command_name = "skills";
  SkillsCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
}  // namespace commands_cmd

// One variant per top-level subcommand, in help order.
struct Commands {
  using Add = commands_cmd::Add;
  using Plan = commands_cmd::Plan;
  using Next = commands_cmd::Next;
  using Done = commands_cmd::Done;
  using Start = commands_cmd::Start;
  using Block = commands_cmd::Block;
  using Unblock = commands_cmd::Unblock;
  using Cancel = commands_cmd::Cancel;
  using List = commands_cmd::List;
  using Show = commands_cmd::Show;
  using Feedback = commands_cmd::Feedback;
  using Learn = commands_cmd::Learn;
  using Patterns = commands_cmd::Patterns;
  using Reflect = commands_cmd::Reflect;
  using Episodes = commands_cmd::Episodes;
  using Test = commands_cmd::Test;
  using Runs = commands_cmd::Runs;
  using Relay = commands_cmd::Relay;
  using Auth = commands_cmd::Auth;
  using Llm = commands_cmd::Llm;
  using Mcp = commands_cmd::Mcp;
  using Serve = commands_cmd::Serve;
  using Sync = commands_cmd::Sync;
  using Memory = commands_cmd::Memory;
  using Team = commands_cmd::Team;
  using Library = commands_cmd::Library;
  using UsageReport = commands_cmd::UsageReport;
  using BrowserLink = commands_cmd::BrowserLink;
  using Notify = commands_cmd::Notify;
  using Agent = commands_cmd::Agent;
  using Skills = commands_cmd::Skills;
  std::variant<Add, Plan, Next, Done, Start, Block, Unblock, Cancel, List, Show, Feedback, Learn, Patterns, Reflect,
               Episodes, Test, Runs, Relay, Auth, Llm, Mcp, Serve, Sync, Memory, Team, Library, UsageReport,
               BrowserLink, Notify, Agent, Skills>
      value;
};

// The whole command line.
struct Cli {
  Commands command;
};

#undef QB_CLI_NO_FIELDS

// A nested command group: a record holding one variant per subcommand.
template <typename T>
concept CommandGroup = requires(T t) { t.value.index(); };

// The subcommand names of the chosen command, outermost first ("team", "backup", "now").
std::vector<std::string_view> command_path(const Cli& cli);

}  // namespace qb::cli
