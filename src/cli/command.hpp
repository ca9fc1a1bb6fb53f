// The typed command value of the `qb` command line: `Cli` holds the chosen top-level command,
// one record per subcommand, with the nested groups (patterns, relay, auth, sync, memory, team,
// library, browser-link, agent, skills) as tagged records of their own.
//
// Every record names its subcommand (`command_name`) and lists its fields in order through
// `fields`, each under the argument id it is read from; the reader (extract.hpp) and the JSON
// form (command_json.hpp) are written once over that list. The records of a group live in
// `detail::<group>` (a namespace, not the group's struct: the variants need complete types) and
// are named through the group: `PatternsCommand::Edit`, `Commands::Add`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/store/model.hpp"
#include "memory/episode.hpp"
#include "platform/text/enum_words.hpp"

namespace qb::cli {

// The command line's own value words; `--result` and `--space` take core's Outcome and memory's
// Space.
enum class Rating : uint8_t { up, down };
// The parameter has no name because only its type matters: it picks this overload, and the
// returned table pairs each enumerator with its word on the command line.
constexpr auto enum_words(Rating) {
  using enum Rating;
  return word_table<Rating>("Rating", {{up, "up"}, {down, "down"}});
}

// Shared by the memory group's Sync and Worker records, so a value added here reaches both.
enum class Phase : uint8_t { start, end };
constexpr auto enum_words(Phase) {
  using enum Phase;
  return word_table<Phase>("Phase", {{start, "start"}, {end, "end"}});
}

// A new enumerator needs a row in the table below, which pairs values with words one by one
// instead of deriving the words from the names.
enum class HookEvent : uint8_t {
  session_start,
  prompt,
  session_end,
  permission,
  research,
  stop,
  tool_failure,
  subagent_start,
};
// The words are written out because they differ from the enumerators: session_start reads as
// "session-start". A third text in a row is the help line that possible_values passes on; the
// first three rows have none.
constexpr auto enum_words(HookEvent) {
  using enum HookEvent;
  return word_table<HookEvent>(
      "HookEvent",
      {{session_start, "session-start"},
       {prompt, "prompt"},
       {session_end, "session-end"},
       {permission, "permission", "`PermissionRequest`: Quillbarrow's grading for terminal tabs"},
       {research, "research", "`PreToolUse` on web lookups: earlier research instead of the same lookup again"},
       {stop, "stop", "`Stop`: keep the research the turn did"},
       {tool_failure, "tool-failure", "`PostToolUseFailure`: the stored lessons about the error, right away"},
       {subagent_start, "subagent-start", "`SubagentStart`: the session's learnings for the subagent's task"}});
}

using Path = std::filesystem::path;
// Marks an argument that may be missing: nullopt stays distinct from an empty text or a 0.
// PathCollector recognises the type by has_value() and value_type, which is how an optional nested
// group is followed.
template <typename T>
using Opt = std::optional<T>;

// A record without fields.
#define QB_CLI_NO_FIELDS \
  template <typename V>  \
  void fields(V&&) {}

namespace detail::patterns {
struct List {
  // A static view of a string literal, so the names command_path collects stay valid after the
  // record is destroyed. This word, not the type's name, is what gets collected: UsageReport, for
  // one, gives "usage".
  static constexpr std::string_view command_name = "list";
  bool all = false;
  // Calls the visitor once per member with the argument id and a mutable reference, so one list
  // serves visitors that fill the record and visitors that read it. The visitor is not forwarded,
  // because other records call it several times. A member left out of such a list still compiles,
  // but no visitor sees it and it keeps its initial value.
  template <typename V> void fields(V&& v) { v("all", all); }
};
struct Inbox {
  static constexpr std::string_view command_name = "inbox";
  // An empty fields() is still needed: std::visit instantiates PathCollector for every alternative
  // of the variant, and each instance calls record.fields(*this).
  QB_CLI_NO_FIELDS
};
struct Edit {
  static constexpr std::string_view command_name = "edit";
  std::string id;
  // Each of the three can be absent on its own, and an absent text stays apart from one given as
  // empty.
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
  // A plain number cannot show whether it was given: 0 is just the value before a visitor writes
  // it. A number that must tell absence from 0 needs Opt, as UsageArgs::days has.
  uint64_t count = 0;
  template <typename V> void fields(V&& v) { v("query", query); v("count", count); }
};
struct ExportSkill {
  static constexpr std::string_view command_name = "export-skill";
  std::string id;
  // A path argument keeps any bytes, while text values must be valid UTF-8. The member's type has
  // to agree with the argument's ValueKind, since the readers of Matches abort when an id is read
  // as another kind.
  Opt<Path> dir;
  bool force = false;
  template <typename V> void fields(V&& v) { v("id", id); v("dir", dir); v("force", force); }
};
}  // namespace detail::patterns

// The member named `value` with its index() is what the CommandGroup concept tests. Under another
// name the group would count as a plain field, and PathCollector would silently drop the nested
// subcommand's name. The aliases keep equal record names of different groups apart.
struct PatternsCommand {
  using List = detail::patterns::List;
  using Inbox = detail::patterns::Inbox;
  using Edit = detail::patterns::Edit;
  using Approve = detail::patterns::Approve;
  using Reject = detail::patterns::Reject;
  using Delete = detail::patterns::Delete;
  using Search = detail::patterns::Search;
  using ExportSkill = detail::patterns::ExportSkill;
  // Holds one alternative at a time; a default-constructed group starts with the first, List.
  // Inserting an entry shifts index() for those after it.
  std::variant<List, Inbox, Edit, Approve, Reject, Delete, Search, ExportSkill> value;
};

namespace detail::relay {
struct Show {
  static constexpr std::string_view command_name = "show";
  QB_CLI_NO_FIELDS
};
struct Set {
  static constexpr std::string_view command_name = "set";
  std::string url;
  // Only url is mandatory in the type. A missing token or CA file stays nullopt, and the record
  // does not say whether one needs the other.
  Opt<std::string> token;
  Opt<Path> ca_file;
  bool no_check = false;
  // Ids have underscores where the option has dashes: Arg::option("ca_file") gives --ca-file and
  // Arg::flag("no_check") gives --no-check, unless long_ sets another name.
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
}  // namespace detail::relay

struct RelayCommand {
  using Show = detail::relay::Show;
  using Set = detail::relay::Set;
  using Default = detail::relay::Default;
  using Check = detail::relay::Check;
  // No alternative stands for the bare command; that case is the empty optional in
  // top_level::Relay.
  std::variant<Show, Set, Default, Check> value;
};

namespace detail::auth {
// The record has no member for a key, so none can reach the command through fields().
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
}  // namespace detail::auth

struct AuthCommand {
  using SetKey = detail::auth::SetKey;
  using ClearKey = detail::auth::ClearKey;
  using Status = detail::auth::Status;
  // top_level::Auth holds this group without Opt, so unlike `relay` and `agent` there is no state
  // for a missing subcommand.
  std::variant<SetKey, ClearKey, Status> value;
};

namespace detail::sync {
struct Pair {
  static constexpr std::string_view command_name = "pair";
  QB_CLI_NO_FIELDS
};
struct Join {
  static constexpr std::string_view command_name = "join";
  // Plain text: this level makes no promise about the form of the code.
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
  // The whole unsigned 64-bit range fits, so converting it to a smaller unit can wrap: multiplying
  // by 1000 does so above 18446744073709551.
  uint64_t every = 0;
  template <typename V> void fields(V&& v) { v("every", every); }
};
}  // namespace detail::sync

struct SyncCommand {
  using Pair = detail::sync::Pair;
  using Join = detail::sync::Join;
  using Now = detail::sync::Now;
  using Devices = detail::sync::Devices;
  using Revoke = detail::sync::Revoke;
  using Listen = detail::sync::Listen;
  // Join and Listen also exist in the team group as different types, so a handler has to name them
  // through their group.
  std::variant<Pair, Join, Now, Devices, Revoke, Listen> value;
};

namespace detail::browser_link {
struct Install {
  static constexpr std::string_view command_name = "install";
  QB_CLI_NO_FIELDS
};
}  // namespace detail::browser_link

struct BrowserLinkCommand {
  using Install = detail::browser_link::Install;
  // One alternative, yet still a variant: the CommandGroup concept and std::visit then work here
  // as for the larger groups.
  std::variant<Install> value;
};

namespace detail::agent {
struct List {
  static constexpr std::string_view command_name = "list";
  bool json = false;
  template <typename V> void fields(V&& v) { v("json", json); }
};
struct On {
  static constexpr std::string_view command_name = "on";
  // Each word becomes its own entry, the form take_texts returns. The type permits an empty list,
  // so code that walks it should not rely on a first element.
  std::vector<std::string> features;
  template <typename V> void fields(V&& v) { v("features", features); }
};
// Same shape as On but a type of its own: the verb is carried by the variant's alternative, not by
// a switch inside the record.
struct Off {
  static constexpr std::string_view command_name = "off";
  std::vector<std::string> features;
  template <typename V> void fields(V&& v) { v("features", features); }
};
}  // namespace detail::agent

struct AgentCommand {
  using List = detail::agent::List;
  using On = detail::agent::On;
  using Off = detail::agent::Off;
  // `agent list` selects List with its json member, while a bare `agent` leaves the optional in
  // top_level::Agent empty and so has no place for json.
  std::variant<List, On, Off> value;
};

namespace detail::skills {
struct Install {
  static constexpr std::string_view command_name = "install";
  // nullopt means that no directory was named. No fallback is stored here, so the code that runs
  // the command has to choose one.
  Opt<Path> dir;
  bool force = false;
  template <typename V> void fields(V&& v) { v("dir", dir); v("force", force); }
};
struct List {
  static constexpr std::string_view command_name = "list";
  Opt<Path> dir;
  template <typename V> void fields(V&& v) { v("dir", dir); }
};
}  // namespace detail::skills

struct SkillsCommand {
  using Install = detail::skills::Install;
  using List = detail::skills::List;
  std::variant<Install, List> value;
};

namespace detail::memory {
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
  // The leading qb:: is needed: inside this namespace a plain memory::Space would find
  // detail::memory first, which has no Space, and would not compile.
  Opt<qb::memory::Space> space;
  // Text, so the type does not limit the words. A fixed list can still come from the argument's
  // definition, where one_of_text checks the word and keeps it readable as text.
  std::string kind;
  Opt<std::string> project, why, instead, team;
  // Needs no Opt around it: an empty vector already says that none was given.
  std::vector<std::string> supersedes;
  // A visitor takes its order from these calls, not from the member declarations, so both are kept
  // in the same order.
  template <typename V> void fields(V&& v) {
    v("text", text); v("space", space); v("kind", kind); v("project", project); v("why", why);
    v("instead", instead); v("team", team); v("supersedes", supersedes);
  }
};
struct Search {
  static constexpr std::string_view command_name = "search";
  std::string query;
  uint64_t count = 0;
  // nullopt leaves the space open, whereas Graph below holds a concrete one.
  Opt<qb::memory::Space> space;
  template <typename V> void fields(V&& v) { v("query", query); v("count", count); v("space", space); }
};
struct Research {
  static constexpr std::string_view command_name = "research";
  // Optional, unlike Search::query: the record can describe a call with just a switch such as
  // stats set, so test it before reading.
  Opt<std::string> query;
  bool stats = false;
  bool tokens = false;
  uint64_t tabs = 0;
  Opt<std::string> only;
  // A list of paths pairs with take_paths; a text list such as Record::supersedes pairs with
  // take_texts.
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
// Not the top-level Episodes: this one has a space and a json switch, that one a count.
struct Episodes {
  static constexpr std::string_view command_name = "episodes";
  Opt<qb::memory::Space> space;
  bool json = false;
  template <typename V> void fields(V&& v) { v("space", space); v("json", json); }
};
struct Graph {
  static constexpr std::string_view command_name = "graph";
  // Not optional, so the record names a space even when none was typed; team stands until a
  // visitor writes another. The initialiser also keeps a fresh record from holding an
  // indeterminate enumerator.
  qb::memory::Space space = qb::memory::Space::team;
  template <typename V> void fields(V&& v) { v("space", space); }
};
struct Sync {
  static constexpr std::string_view command_name = "sync";
  // Seeing start does not prove that the word was given, as it is also the value of an unfilled
  // record.
  Phase phase = Phase::start;
  template <typename V> void fields(V&& v) { v("phase", phase); }
};
struct Snapshot {
  static constexpr std::string_view command_name = "snapshot";
  QB_CLI_NO_FIELDS
};
struct Writeback {
  static constexpr std::string_view command_name = "writeback";
  std::string session_id;
  // The Opt covers both names, so either path can be missing alone. SummariseTurn holds plain
  // paths instead, where a missing one could show up only as an empty path.
  Opt<Path> transcript, cwd;
  template <typename V> void fields(V&& v) { v("session_id", session_id); v("transcript", transcript); v("cwd", cwd); }
};
struct SummariseTurn {
  static constexpr std::string_view command_name = "summarise-turn";
  // The id is "session" here but "session_id" in Writeback. Lookup by id needs the exact spelling,
  // and Matches aborts on an id its command does not define.
  std::string session;
  Path transcript, cwd;
  template <typename V> void fields(V&& v) { v("session", session); v("transcript", transcript); v("cwd", cwd); }
};
struct Hook {
  static constexpr std::string_view command_name = "hook";
  HookEvent event = HookEvent::session_start;
  // Two independent switches: the type allows both at once, so a rule against that belongs in the
  // grammar, where Arg::conflicts records it.
  bool plain = false;
  bool antigravity = false;
  template <typename V> void fields(V&& v) { v("event", event); v("plain", plain); v("antigravity", antigravity); }
};
struct Worker {
  static constexpr std::string_view command_name = "worker";
  Phase phase = Phase::start;
  template <typename V> void fields(V&& v) { v("phase", phase); }
};
struct ClaudeConfig {
  static constexpr std::string_view command_name = "claude-config";
  QB_CLI_NO_FIELDS
};
}  // namespace detail::memory

struct MemoryCommand {
  using Up = detail::memory::Up;
  using Down = detail::memory::Down;
  using Status = detail::memory::Status;
  using Record = detail::memory::Record;
  using Search = detail::memory::Search;
  using Research = detail::memory::Research;
  using Maintain = detail::memory::Maintain;
  using Recall = detail::memory::Recall;
  using Episodes = detail::memory::Episodes;
  using Graph = detail::memory::Graph;
  using Sync = detail::memory::Sync;
  using Snapshot = detail::memory::Snapshot;
  using Writeback = detail::memory::Writeback;
  using SummariseTurn = detail::memory::SummariseTurn;
  using Hook = detail::memory::Hook;
  using Worker = detail::memory::Worker;
  using ClaudeConfig = detail::memory::ClaudeConfig;
  // Sync and Worker carry the same single member, so the chosen alternative is all that tells them
  // apart; a handler has to branch on the type before it reads phase.
  std::variant<Up, Down, Status, Record, Search, Research, Maintain, Recall, Episodes, Graph, Sync, Snapshot,
               Writeback, SummariseTurn, Hook, Worker, ClaudeConfig>
      value;
};

namespace detail::backup {
struct On {
  static constexpr std::string_view command_name = "on";
  // Of the four backup records this alone has a directory. Code that runs Off, Now or Key cannot
  // get one from its record.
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
}  // namespace detail::backup

// Defined ahead of detail::team because team::Backup holds it by value and needs the complete
// type. CloudCommand stands before that namespace for the same reason.
struct BackupCommand {
  using On = detail::backup::On;
  using Off = detail::backup::Off;
  using Now = detail::backup::Now;
  using Key = detail::backup::Key;
  std::variant<On, Off, Now, Key> value;
};

namespace detail::cloud {
struct Show {
  static constexpr std::string_view command_name = "show";
  QB_CLI_NO_FIELDS
};
struct Set {
  static constexpr std::string_view command_name = "set";
  // Any subset can be given. An absent value is nullopt and an explicitly empty one is an empty
  // string, so code that applies the record can tell "leave as it is" from "set to nothing".
  Opt<std::string> team, user, worker, llm_provider, llm_model;
  // These switches hold just whether they were given. The token and the key have no member here
  // and do not pass through fields().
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
  // A switch, where team::Invite and team::Role have a role as text; false is also the state when
  // the flag is omitted.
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
  // One string, not a list of words: several arguments have to be packed into this text, and this
  // level does not look inside it.
  std::string args;
  template <typename V> void fields(V&& v) { v("name", name); v("args", args); }
};
}  // namespace detail::cloud

struct CloudCommand {
  using Show = detail::cloud::Show;
  using Set = detail::cloud::Set;
  using Whoami = detail::cloud::Whoami;
  using Members = detail::cloud::Members;
  using AddMember = detail::cloud::AddMember;
  using RemoveMember = detail::cloud::RemoveMember;
  using Api = detail::cloud::Api;
  // For `team cloud add-member` three variants are passed: Commands holds Team, TeamCommand holds
  // Cloud and this one holds AddMember, so command_path gives "team", "cloud", "add-member".
  std::variant<Show, Set, Whoami, Members, AddMember, RemoveMember, Api> value;
};

namespace detail::team {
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
  // nullopt says that no team was named. Several records of this group repeat this member, so the
  // code that resolves a missing team should treat them alike.
  Opt<std::string> team;
  std::string role;
  // Keeps the sense of the flag itself: true when it was given, so code has to negate it to ask
  // whether to wait.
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
  // Text like Invite::role, not an enum, so the compiler cannot point out code that misses one of
  // the roles.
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
// The name Sync recurs with other contents: the memory one has a phase, the library one has
// nothing, and the top-level one holds a whole group.
struct Sync {
  static constexpr std::string_view command_name = "sync";
  Opt<std::string> team;
  template <typename V> void fields(V&& v) { v("team", team); }
};
struct Backup {
  static constexpr std::string_view command_name = "backup";
  // A group held without Opt, so one of On, Off, Now or Key is chosen. The team is kept on this
  // level, as those records have none of their own.
  BackupCommand action;
  Opt<std::string> team;
  // For `team backup now` PathCollector has already added "backup" when it gets here. It finds a
  // group in action and adds "now"; team is an optional whose value type is no group, so it adds
  // nothing.
  template <typename V> void fields(V&& v) { v("action", action); v("team", team); }
};
struct Restore {
  static constexpr std::string_view command_name = "restore";
  Path path;
  // Text, and so valid UTF-8, while path beside it may hold any bytes.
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
}  // namespace detail::team

struct TeamCommand {
  using Create = detail::team::Create;
  using List = detail::team::List;
  using Invite = detail::team::Invite;
  using Join = detail::team::Join;
  using Remove = detail::team::Remove;
  using Role = detail::team::Role;
  using Rename = detail::team::Rename;
  using Leave = detail::team::Leave;
  using Share = detail::team::Share;
  using Sync = detail::team::Sync;
  using Backup = detail::team::Backup;
  using Restore = detail::team::Restore;
  using Listen = detail::team::Listen;
  using Api = detail::team::Api;
  using Cloud = detail::team::Cloud;
  // A new subcommand of this group takes three edits: the record in detail::team, the alias above
  // and the entry here. Without the entry the record is a type that no Cli can hold.
  std::variant<Create, List, Invite, Join, Remove, Role, Rename, Leave, Share, Sync, Backup, Restore, Listen, Api,
               Cloud>
      value;
};

namespace detail::library {
struct Add {
  static constexpr std::string_view command_name = "add";
  Path path;
  // id is optional here but mandatory in Remove, so the code that adds has to cope with a call
  // that names none.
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
  // Text rather than numbers, so its form has to be checked where it is used.
  Opt<std::string> lines;
  template <typename V> void fields(V&& v) { v("collection", collection); v("path", path); v("lines", lines); }
};
struct Pull {
  static constexpr std::string_view command_name = "pull";
  std::string collection;
  // Only dest is a file-system path; subdir is text, like Read::path.
  Path dest;
  Opt<std::string> subdir;
  template <typename V> void fields(V&& v) { v("collection", collection); v("dest", dest); v("subdir", subdir); }
};
struct Remove {
  static constexpr std::string_view command_name = "remove";
  std::string id;
  template <typename V> void fields(V&& v) { v("id", id); }
};
}  // namespace detail::library

struct LibraryCommand {
  using Add = detail::library::Add;
  using List = detail::library::List;
  using Sync = detail::library::Sync;
  using Search = detail::library::Search;
  using Read = detail::library::Read;
  using Pull = detail::library::Pull;
  using Remove = detail::library::Remove;
  std::variant<Add, List, Sync, Search, Read, Pull, Remove> value;
};

// The options of `qb usage`.
struct UsageArgs {
  // A Path here but text in memory::Record, so the id "project" is read with a different kind in
  // the two commands.
  Opt<Path> project;
  bool all = false;
  Opt<std::string> session;
  // Optional so that no value and a given 0 differ; top below cannot make that distinction.
  Opt<uint64_t> days;
  uint64_t top = 0;
  bool json = false;
  // The struct has no command_name and is no alternative of a variant; its list is reached through
  // UsageReport::fields.
  template <typename V> void fields(V&& v) {
    v("project", project); v("all", all); v("session", session); v("days", days); v("top", top); v("json", json);
  }
};

namespace detail::top_level {
struct Add {
  static constexpr std::string_view command_name = "add";
  std::string title;
  // A plain string, so an omitted description and an empty one look alike.
  std::string description;
  bool plan = false;
  template <typename V> void fields(V&& v) { v("title", title); v("description", description); v("plan", plan); }
};
struct Plan {
  static constexpr std::string_view command_name = "plan";
  std::string goal_id;
  bool replace = false;
  // Nothing in the record ties this to replace: a reason can be present while replace is false.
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
  // Taken from core's enum, so a change to its values reaches this record too. pass is the value
  // until a visitor writes one and says nothing about a result on an unfilled record.
  core::store::Outcome result = core::store::Outcome::pass;
  std::string notes;
  bool no_reflect = false;
  template <typename V> void fields(V&& v) { v("id", id); v("result", result); v("notes", notes); v("no_reflect", no_reflect); }
};
// Start, Block, Unblock and Cancel share one shape but stay separate types, so std::visit selects
// the action by type and no names have to be compared.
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
  // up is a placeholder until the typed rating is written; an unfilled record would otherwise hold
  // an indeterminate enumerator.
  Rating rating = Rating::up;
  std::string notes;
  bool no_reflect = false;
  template <typename V> void fields(V&& v) { v("id", id); v("rating", rating); v("notes", notes); v("no_reflect", no_reflect); }
};
struct Learn {
  static constexpr std::string_view command_name = "learn";
  std::string rule;
  Opt<std::string> when;
  // Not optional, unlike patterns::Edit::scope: a missing scope cannot be told from an empty one
  // here.
  std::string scope;
  template <typename V> void fields(V&& v) { v("rule", rule); v("when", when); v("scope", scope); }
};
struct Patterns {
  static constexpr std::string_view command_name = "patterns";
  // Records that hold a group list it under the id "action". PathCollector ignores that id and
  // decides by the member's type, so the id has no effect on command_path.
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
  // These texts, the path and the two names after it can all be absent at once; which of them a
  // run needs is not expressed in the type.
  Opt<std::string> url, verify;
  Opt<Path> side;
  Opt<std::string> test_name, task;
  bool no_visual = false;
  // Independent of save_to: both can be set together, and the record does not say which one wins.
  bool no_save = false;
  Opt<Path> save_to;
  bool cross_origin = false;
  Opt<std::string> target;
  bool headed = false;
  bool no_reflect = false;
  bool mobile = false;
  bool shared_browser = false;
  Opt<std::string> appium, platform, app, device, browser;
  // All nineteen members are listed in declaration order. With this many, a new member is easily
  // declared above and missed here, and the compiler would not report it.
  template <typename V> void fields(V&& v) {
    v("url", url); v("verify", verify); v("side", side); v("test_name", test_name); v("task", task);
    v("no_visual", no_visual); v("no_save", no_save); v("save_to", save_to); v("cross_origin", cross_origin);
    v("target", target);
    v("headed", headed); v("no_reflect", no_reflect); v("mobile", mobile); v("shared_browser", shared_browser);
    v("appium", appium); v("platform", platform); v("app", app); v("device", device); v("browser", browser);
  }
};
struct Runs {
  static constexpr std::string_view command_name = "runs";
  // Can be present together with count; the record gives neither one priority.
  Opt<std::string> id;
  uint64_t count = 0;
  template <typename V> void fields(V&& v) { v("id", id); v("count", count); }
};
struct Relay {
  static constexpr std::string_view command_name = "relay";
  // An optional is not a CommandGroup itself, because its `value` is a member function without
  // index(); PathCollector's second branch unwraps it. `relay` alone yields "relay", and `relay
  // set` yields "relay", "set".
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
  // Sixteen bits hold exactly what parse_port accepts and match take_port, so nothing is narrowed:
  // 65535 fits and 70000 fails in the parser with the range message. 0 is within the range too.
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
  // The one group whose own records hold further groups (Backup and Cloud), so a path through here
  // can be three names long.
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
  // Hands the visitor straight to UsageArgs, so the ids "project" to "json" appear on the level of
  // `usage` itself. Listing args as a field of its own would put an extra id in front of them.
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
  // Optional, so a missing title can be replaced by a fallback without mistaking an empty one for
  // it.
  Opt<std::string> title;
  template <typename V> void fields(V&& v) { v("message", message); v("title", title); }
};
struct Agent {
  static constexpr std::string_view command_name = "agent";
  // Empty for a bare `agent`, so it has to be tested before it is dereferenced, as PathCollector
  // does with its `if (field)`.
  Opt<AgentCommand> action;  // absent: list the features
  template <typename V> void fields(V&& v) { v("action", action); }
};
struct Skills {
  static constexpr std::string_view command_name = "skills";
  SkillsCommand action;
  template <typename V> void fields(V&& v) { v("action", action); }
};
}  // namespace detail::top_level

// One variant per top-level subcommand, in help order.
struct Commands {
  using Add = detail::top_level::Add;
  using Plan = detail::top_level::Plan;
  using Next = detail::top_level::Next;
  using Done = detail::top_level::Done;
  using Start = detail::top_level::Start;
  using Block = detail::top_level::Block;
  using Unblock = detail::top_level::Unblock;
  using Cancel = detail::top_level::Cancel;
  using List = detail::top_level::List;
  using Show = detail::top_level::Show;
  using Feedback = detail::top_level::Feedback;
  using Learn = detail::top_level::Learn;
  using Patterns = detail::top_level::Patterns;
  using Reflect = detail::top_level::Reflect;
  using Episodes = detail::top_level::Episodes;
  using Test = detail::top_level::Test;
  using Runs = detail::top_level::Runs;
  using Relay = detail::top_level::Relay;
  using Auth = detail::top_level::Auth;
  using Llm = detail::top_level::Llm;
  using Mcp = detail::top_level::Mcp;
  using Serve = detail::top_level::Serve;
  using Sync = detail::top_level::Sync;
  using Memory = detail::top_level::Memory;
  using Team = detail::top_level::Team;
  using Library = detail::top_level::Library;
  using UsageReport = detail::top_level::UsageReport;
  using BrowserLink = detail::top_level::BrowserLink;
  using Notify = detail::top_level::Notify;
  using Agent = detail::top_level::Agent;
  using Skills = detail::top_level::Skills;
  // A default-constructed value holds Add, so command_path on an unfilled Cli gives "add" and not
  // an empty list. The top-level records come last among the namespaces because they hold the
  // groups by value and need them complete.
  std::variant<Add, Plan, Next, Done, Start, Block, Unblock, Cancel, List, Show, Feedback, Learn, Patterns, Reflect,
               Episodes, Test, Runs, Relay, Auth, Llm, Mcp, Serve, Sync, Memory, Team, Library, UsageReport,
               BrowserLink, Notify, Agent, Skills>
      value;
};

// The whole command line.
struct Cli {
  // command_path starts its descent here, and since the variant holds a record even before it is
  // filled, the result has at least one name.
  Commands command;
};

#undef QB_CLI_NO_FIELDS

// A nested command group: a record holding one variant per subcommand.
template <typename T>
concept CommandGroup = requires(T t) { t.value.index(); };

// The subcommand names of the chosen command, outermost first ("team", "backup", "now").
std::vector<std::string_view> command_path(const Cli& cli);

}  // namespace qb::cli
