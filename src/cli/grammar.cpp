/*
 * Builds the command tree that arguments are parsed against and help pages are made from: names,
 * arguments, defaults, conflicts and help text, but no behaviour. cli_command() builds it whole,
 * while cli_command_for() looks at the first argument and leaves the other groups as a bare name
 * with their description. Each builder takes a Command by value and returns it extended, so calls
 * chain and nested groups slot into their parent. After the parse, the readers in extract.hpp look
 * values up by the ids given here and choose record types by the subcommand names. A renamed id or
 * command therefore needs the same change in its record.
 */
#include "cli/grammar.hpp"

#include "cli/command.hpp"

namespace qb::cli {

namespace {

// Help text only, shared by `qb learn` and `qb patterns edit`. Neither option limits its words, so
// a scope of another form passes the parse and has to be judged by the handler.
constexpr const char* kScopeHelp = "global, repo:<name>, language:<name> or site:<domain>";

// A group command that must be given a subcommand: alone it prints its help as an error.
Command required_group(Command c) { return std::move(c).subcommand_required().help_when_empty(); }

// Makes the commands whose whole input is one id: start, block, unblock, cancel and show. The id
// is read as text, not as a number, so its form is not checked here. Because it is required, the
// record's plain string field has a value to read; without that, detail::required() would throw an
// ExtractError.
Command id_command(const char* name, const char* about) {
  return Command(name).about(about).arg(Arg::positional("id").required());
}

// The words `--target` accepts. `external` stays in the list beside `remote` so that command lines
// with the old name still parse. The list is written out by hand, unlike those made by
// possible_values() from a type, so a word added or dropped here has to be matched by hand in the
// code that reads the target.
std::vector<PossibleValue> target_words() {
  return {{"microbrowser", ""}, {"headless", ""}, {"remote", ""}, {"external", ""}, {"android", ""}, {"ios", ""}};
}

// Both positionals are optional because a .side file can stand in for the written test. The
// grammar therefore also accepts `qb test` with neither a URL nor `--side`; no rule here asks for
// one of the two.
Command test_command() {
  // `url` has to stay declared before `verify`, since positionals are told apart by their order
  // alone. Three ties are enforced by the parse: `--test` needs `--side`, `no_save` excludes
  // `save_to`, and `--app` excludes `--browser`. Other ties are stated in the help only:
  // `--headed` or `--device` with a target it does not fit still parses. The id `test_name`
  // differs from the typed word `--test`, and the record is read by the id.
  return Command("test")
      .about("Test a web page: `qb test <url> \"<what to verify>\"`, or run a Selenium IDE file with --side")
      .arg(Arg::positional("url"))
      .arg(Arg::positional("verify"))
      .arg(Arg::option("side").path().help("Run this .side file instead of writing a test (URL then overrides its base URL)"))
      .arg(Arg::option("test_name").long_("test").requires_("side").help("Only run the test with this name from the .side file"))
      .arg(Arg::option("task").help("Also record the result on this task"))
      .arg(Arg::flag("no_visual").help("Skip the Claude screenshot check"))
      .arg(Arg::flag("no_save").conflicts("save_to").help("Don't save a passing generated test"))
      .arg(Arg::option("save_to").path().help("Where to save a passing generated test (default: <repo>/tests/quillbarrow/)"))
      .arg(Arg::flag("cross_origin").help(
          "Let a generated test leave the URL's origin (its scheme, host and port) for other http and https pages"))
      .arg(Arg::option("target").one_of_text(target_words())
               .help("Where to run: microbrowser (the browser in the Quillbarrow app), headless (default), remote (a tab "
                     "of Chrome on any computer, paired with Quillbarrow through the extension; `external` is the old "
                     "name), android or ios (Appium)"))
      .arg(Arg::flag("headed").help("Show the browser window (headless target)"))
      .arg(Arg::flag("no_reflect"))
      .arg(Arg::flag("mobile").help(
          "Test the mobile web: a phone-sized screen with touch and a mobile user agent (headless target)"))
      .arg(Arg::flag("shared_browser").help("Same as --target microbrowser"))
      .arg(Arg::option("appium").help("Appium server for --target android|ios (default http://127.0.0.1:4723)"))
      .arg(Arg::option("platform").help("With --appium and no --target: android or ios (same as --target android|ios)"))
      .arg(Arg::option("app").conflicts("browser").help(
          "Native app for android/ios: .apk/.app/.ipa path or URL, or an installed app's id"))
      .arg(Arg::option("device").help("Device or simulator name for android/ios (iOS simulators need one)"))
      .arg(Arg::option("browser").help(
          "Mobile browser for android/ios without --app (default Chrome on Android, Safari on iOS); with --target "
          "remote, the browser's connection code from the Quillbarrow Browser Link popup (else "
          "QUILLBARROW_BROWSER_CODE)"));
}

// The group `name` with its subcommands; with its name alone when `only` names another word:
// a parse that starts with another top-level command (or an option) never enters it.
Command group(const char* name, Command (*build)(Command), std::string_view only) {
  // For `qb team list`, `only` is "team": the team group gets its subcommands, while memory,
  // library and the others stay bare. The caller adds the description in both cases, so the root's
  // help can still describe each group. An empty `only` builds them all. The comparison is exact,
  // so `name` has to be the very word the user types, hyphens included.
  return only.empty() || only == name ? build(Command(name)) : Command(name);
}

}  // namespace

// The tree with its groups filled in. parse_cli() also renders an extraction error against it,
// whatever command the arguments named.
Command cli_command() { return cli_root_command(Command("qb")); }

// Reads only args[1], which is enough because the root declares no option of its own that could
// come before a command. If it gained one, as in `qb --option team list`, the group named later
// would be left without its subcommands and `list` would not be found. With no arguments, "-"
// stands in: it matches no group name, whereas an empty string would build every group.
Command cli_command_for(const std::vector<std::string>& args) {
  // `qb help <command>...` shows the help of any command below the root: it needs them all.
  std::string_view first = args.size() > 1 ? std::string_view(args[1]) : std::string_view("-");
  if (first == "help") return cli_command();
  // A mistyped command such as `qb taem` also ends up here: no group matches, all of them stay
  // bare, and the parse fails at the root, where the names alone are enough for the message.
  return cli_root_command(Command("qb"), first);
}

// Adds what belongs to the program as a whole on top of the commands. `only` is just passed down
// to group(); it changes how much is built, not which top-level names exist.
Command cli_root_command(Command root, std::string_view only) {
  // The root follows the same rule as required_group(): `qb` alone prints the help as an error
  // instead of running something by default.
  return cli_top_level_commands(std::move(root), only)
      .subcommand_required()
      .help_when_empty()
      .version("0.1.0")
      .about("Local-first task agent that learns from past work");
}

// Each name added here has to equal the command_name of one alternative in Commands, byte for
// byte. A name without an alternative parses, but group_from_matches() then throws "wasn't
// recognized"; an alternative without an entry here cannot be reached from the command line. Plain
// commands are built on every call, and only those made through group() depend on `only`.
Command cli_top_level_commands(Command root, std::string_view only) {
  // Defaults are written as text and read like typed values: `qb next` gives a count of 1, `qb
  // episodes` one of 10. A default also supplies the value that a non-optional record field needs.
  // Groups wrapped in required_group() do nothing alone, but relay, agent and usage are left
  // unwrapped because `qb relay`, `qb agent` and `qb usage` are complete commands. For an optional
  // group, FieldReader leaves the field empty when no subcommand was chosen. `usage` has no
  // subcommands, yet goes through group() so that its options are built only when needed.
  return std::move(root)
      .subcommand(Command("add")
                      .about("Add a goal (and optionally plan it right away)")
                      .arg(Arg::positional("title").required())
                      .arg(Arg::option("description").short_('d').default_value(""))
                      .arg(Arg::flag("plan").help("Break it into tasks immediately")))
      .subcommand(Command("plan")
                      .about("Break a goal into tasks with the planner")
                      .arg(Arg::positional("goal_id").required())
                      .arg(Arg::flag("replace").help(
                          "Replace unfinished tasks of an already planned goal (counts as a correction)"))
                      .arg(Arg::option("reason").default_value("").requires_("replace").help(
                          "Why the old plan was wrong; the learning loop uses it")))
      .subcommand(Command("next")
                      .about("Show the next actionable tasks")
                      .arg(Arg::option("count").short_('n').u64().default_value("1"))
                      .arg(Arg::option("goal"))
                      .arg(Arg::flag("json")))
      .subcommand(Command("done")
                      .about("Record the result of working on a task")
                      .arg(Arg::positional("id").required())
                      .arg(Arg::option("result").one_of(possible_values<core::store::Outcome>()).default_value("pass"))
                      .arg(Arg::option("notes").default_value(""))
                      .arg(Arg::flag("no_reflect").help("Don't run the reflector now (it can run later with `qb reflect`)")))
      .subcommand(id_command("start", "Mark a task as in progress"))
      .subcommand(id_command("block", "Mark a task as blocked"))
      .subcommand(id_command("unblock", "Move a blocked or cancelled task back to todo"))
      .subcommand(id_command("cancel", "Cancel a task"))
      .subcommand(Command("list").about("List goals and their tasks").arg(Arg::flag("all").help("Include finished goals")))
      .subcommand(id_command("show", "Show one task in detail"))
      .subcommand(Command("feedback")
                      .about("Thumbs up or down on a task or a goal's plan")
                      .arg(Arg::positional("id").required())
                      .arg(Arg::positional("rating").required().one_of(possible_values<Rating>()))
                      .arg(Arg::option("notes").default_value(""))
                      .arg(Arg::flag("no_reflect")))
      .subcommand(Command("learn")
                      .about("Teach a rule directly, e.g. `qb learn \"When testing example.com, wait for "
                             "#app[data-ready]\"`")
                      .arg(Arg::positional("rule").required())
                      .arg(Arg::option("when").help(
                          "The situation it applies to (otherwise taken from \"When X, Y\" or the whole rule)"))
                      .arg(Arg::option("scope").default_value("global").help(kScopeHelp)))
      .subcommand(required_group(group("patterns", patterns_subcommands, only).about("Review and manage learned patterns")))
      .subcommand(Command("reflect").about("Reflect on episodes that were not reflected on yet"))
      .subcommand(Command("episodes")
                      .about("Show recent episodes (what the learning loop saw)")
                      .arg(Arg::option("count").short_('n').u64().default_value("10")))
      .subcommand(test_command())
      .subcommand(Command("runs")
                      .about("Recent web test runs, or one run in detail")
                      .arg(Arg::positional("id"))
                      .arg(Arg::option("count").short_('n').u64().default_value("10")))
      .subcommand(group("relay", relay_subcommands, only)
                      .about("With no action: run the relay for Browser Link's \"This computer\" and \"Over SSH\" "
                             "(127.0.0.1:3340, this computer only). With an action: use a peer-to-peer relay server "
                             "of your own, or stop using it (without one, devices connect over direct addresses only)"))
      .subcommand(required_group(group("auth", auth_subcommands, only).about("Manage the Anthropic API key in the desktop keyring")))
      .subcommand(Command("llm").about("Show LLM backends, routing and usage"))
      .subcommand(Command("mcp").about("Run the MCP server on stdio (for coding agents)"))
      .subcommand(Command("serve")
                      .about("Serve the app UI on localhost (browser alternative to the desktop app)")
                      .arg(Arg::option("port").port().default_value("4870").help("Port to listen on (0 = any free port)"))
                      .arg(Arg::option("static_dir").long_("static").path().help(
                          "Directory with the built UI (apps/desktop/dist)"))
                      .arg(Arg::flag("no_sync").help("Don't sync with paired devices while serving")))
      .subcommand(required_group(
          group("sync", sync_subcommands, only).about("Sync with your other devices (peer to peer, end-to-end encrypted)")))
      .subcommand(required_group(group("memory", memory_subcommands, only)
                                     .about("Learning memory: what worked and what didn't, shared with your team")))
      .subcommand(required_group(group("team", team_subcommands, only).about("Teams: share learnings with teammates, peer to peer")))
      .subcommand(required_group(group("library", library_subcommands, only)
                                     .about("Team library: files and codebases shared with your team, indexed for search")))
      .subcommand(group("usage", usage_args_command, only)
                      .about("Where your Claude Code tokens go: billed totals and the sources filling the context"))
      .subcommand(required_group(
          group("browser-link", browser_link_subcommands, only)
              .about("Browser Link: let the extension open the SSH tunnel for \"Over SSH\" (once per computer)")))
      .subcommand(Command("notify")
                      .about("Notify the user on this computer and their paired phone (from a Quillbarrow session, when they "
                             "asked to be told)")
                      .arg(Arg::positional("message").required())
                      .arg(Arg::option("title")))
      .subcommand(group("agent", agent_subcommands, only)
                      .about("What agent sessions do: recall, write-back, memory graph, tools (`qb agent` lists them)"))
      .subcommand(required_group(group("skills", skills_subcommands, only)
                                     .about("Quillbarrow's Agent Skills for testing (`qb skills list`, `qb skills install`)")));
}

// The ids of patterns are required throughout, so no command here falls back to "the last one" or
// to all patterns. `export-skill` is written with its hyphen, and its record has to carry the same
// spelling.
Command patterns_subcommands(Command patterns) {
  // In `edit`, `--when`, `--then` and `--scope` have no defaults, so an option left out arrives as
  // absent and can be told from one that was given. Do not copy the "global" default from `qb
  // learn`: `qb patterns edit <id> --when X` would then also arrive with a scope nobody typed.
  // `--dir` of `export-skill` names its default in the help only, because it depends on the
  // repository the command runs in and the handler has to work it out.
  return std::move(patterns)
      .subcommand(Command("list").about("List patterns (rejected ones only with --all)").arg(Arg::flag("all")))
      .subcommand(Command("inbox").about("Newly learned patterns waiting for review"))
      .subcommand(Command("edit")
                      .about("Edit a pattern (also approves it)")
                      .arg(Arg::positional("id").required())
                      .arg(Arg::option("when"))
                      .arg(Arg::option("then"))
                      .arg(Arg::option("scope").help(kScopeHelp)))
      .subcommand(Command("approve")
                      .about("Approve a pattern (one from the inbox, or one rejected before)")
                      .arg(Arg::positional("id").required()))
      .subcommand(Command("reject")
                      .about("Reject a pattern: plans leave it out, and it is not learned again")
                      .arg(Arg::positional("id").required()))
      .subcommand(Command("delete")
                      .about("Delete a pattern (it may be learned again; reject it to keep it out)")
                      .arg(Arg::positional("id").required()))
      .subcommand(Command("search")
                      .about("Find patterns relevant to some text")
                      .arg(Arg::positional("query").required())
                      .arg(Arg::option("count").short_('n').u64().default_value("5")))
      .subcommand(Command("export-skill")
                      .about("Write a proven pattern as an Agent Skill (SKILL.md) any coding agent can use")
                      .arg(Arg::positional("id").required())
                      .arg(Arg::option("dir").path().help("Skills folder (default: .agents/skills in this repository)"))
                      .arg(Arg::flag("force").help("Export even if not proven yet, or replace an existing skill")));
}

// The actions of `qb relay`. The caller does not require one, so none of them may be relied on to
// be present: with no action the same command runs the local relay.
Command relay_subcommands(Command relay) {
  // Only `set` takes arguments. `ca_file` is marked path() because a Path field is read with
  // take_path() and a string field with take_text(): the marker here and the field's type have to
  // change together. The URL is plain text, so its form is not checked by the parse. `--token` and
  // `ca_file` have no defaults and arrive as absent when not given.
  return std::move(relay)
      .subcommand(Command("show").about("Which relays this computer uses"))
      .subcommand(Command("set")
                      .about("Use your own relay (the peer-to-peer relay server, which you can run in your own cloud "
                             "account): https://relay.example.com")
                      .arg(Arg::positional("url").required())
                      .arg(Arg::option("token").help("The relay's access token (the relay server's shared access token setting)"))
                      .arg(Arg::option("ca_file").path().help(
                          "PEM file of your private CA, if the relay's certificate comes from one"))
                      .arg(Arg::flag("no_check").help("Save it even if it can't be reached right now")))
      .subcommand(Command("default").about("Stop using your own relay: devices connect over direct addresses only"))
      .subcommand(Command("check").about("Try connecting to your relay"));
}

// None of these takes an argument. For `set-key` that matters: the key comes from standard input
// or a prompt, and so does not appear on the command line, where shell history and process
// listings would show it.
Command auth_subcommands(Command auth) {
  return std::move(auth)
      .subcommand(Command("set-key").about("Store a key (read from stdin, or prompted without echo)"))
      .subcommand(Command("clear-key").about("Remove the stored key"))
      .subcommand(Command("status").about("Show where the key comes from (never prints it)"));
}

// These act on the user's own devices. `qb team sync`, `qb memory sync` and `qb library sync` are
// separate commands with records of their own, so a change here does not reach them. The handler
// is awaited on the runtime by run_chosen() and does not pass through dispatch().
Command sync_subcommands(Command sync) {
  // `--every` counts seconds, so the default of 300 means every five minutes. u64() sets no lower
  // limit: `--every 0` parses, and the handler has to decide what it means. The pairing code and
  // the device id are plain text here, checked no further than being present.
  return std::move(sync)
      .subcommand(Command("pair").about("Show a pairing code (QR) for another device, and wait for it to join"))
      .subcommand(Command("join")
                      .about("Pair with a device that is showing a pairing code")
                      .arg(Arg::positional("code").required()))
      .subcommand(Command("now").about("Sync with every paired device now"))
      .subcommand(Command("devices").about("List paired devices"))
      .subcommand(Command("revoke")
                      .about("Stop trusting a device (it keeps what it already has)")
                      .arg(Arg::positional("id").required()))
      .subcommand(Command("listen")
                      .about("Stay online so other devices can sync with this one")
                      .arg(Arg::option("every").u64().default_value("300").help(
                          "Also sync with paired devices every this many seconds")));
}

// Kept as a group although it has a single action: `qb browser-link` alone prints its help as an
// error, and the registration runs only when `install` is spelled out.
Command browser_link_subcommands(Command browser_link) {
  return std::move(browser_link)
      .subcommand(Command("install").about("Register this qb with Chrome so the extension can start the tunnel"));
}

// `list` is an ordinary subcommand, and the group may also be used without one. The handler
// therefore meets two forms of the listing request: an explicit `list`, which can carry `--json`,
// and no action at all, which cannot.
Command agent_subcommands(Command agent) {
  // `qb agent on a b` gives one list with the two words a and b. required() is what rules out an
  // empty list, since FieldReader reads a list without checking that it holds anything. The words
  // are not compared with the known features here, so an unknown one reaches the handler.
  return std::move(agent)
      .subcommand(Command("list").about("Show each feature and whether it is on").arg(Arg::flag("json")))
      .subcommand(Command("on").about("Turn features on").arg(Arg::positional("features").required().multiple()))
      .subcommand(Command("off").about("Turn features off").arg(Arg::positional("features").required().multiple()));
}

// `--dir` means the same folder in both commands, so `qb skills list --dir X` shows the state of
// what `qb skills install --dir X` wrote.
Command skills_subcommands(Command skills) {
  // Without `--dir` the option arrives as absent, which stands for the agents' skills folders in
  // the home directory, not for the current folder. `--force` covers two different cases, edited
  // copies and foreign skills of the same name; the grammar offers no way to allow just one of
  // them.
  return std::move(skills)
      .subcommand(Command("install")
                      .about("Install or update the skills in ~/.claude/skills, ~/.kiro/skills and ~/.agents/skills")
                      .arg(Arg::option("dir").path().help("Install into this skills folder only"))
                      .arg(Arg::flag("force").help(
                          "Also replace copies you edited and skills of the same name Quillbarrow didn't write")))
      .subcommand(Command("list")
                      .about("The skills, and their state in each agent's skills folder")
                      .arg(Arg::option("dir").path().help("Show the state in this skills folder only")));
}

// Holds both the commands people type and those the hooks start. The latter are marked hidden(),
// which keeps them out of the help but not out of the parse. Their names and options are spelled
// out by whatever launches them, so renaming one breaks its callers even though no help page
// mentions it.
Command memory_subcommands(Command memory) {
  // A function, not a shared Arg, because each use goes its own way: `record` adds help, `graph`
  // adds the default "team", and `search` and `episodes` leave the option absent when it is not
  // typed. The accepted words come from the Space type, so the parse and the record agree on them;
  // a word that passed here but was unknown to the type would end in definition_mismatch().
  auto space = [] { return Arg::option("space").one_of(possible_values<qb::memory::Space>()); };
  // `qb memory sync` gives this a default and so means `--phase start`, while `worker` makes it
  // required: whoever starts the background job has to say which phase it is for.
  auto phase = [] { return Arg::option("phase").one_of(possible_values<Phase>()); };
  // Some rules live in the help text alone. `--kind` is free text with the default "note", and
  // `--why` is needed with `--kind failed`, but the parse accepts `--kind failed` without it, so
  // the handler has to check. `--supersedes` may be repeated and gives a list, empty when it is
  // not used. In `research`, `--tabs` has the value 25 even without `--tokens`, so its value does
  // not show that the user asked for the token report.
  return std::move(memory)
      .subcommand(Command("up").about("Start the local stack (FalkorDB + Graphiti MCP) and wait until healthy"))
      .subcommand(Command("down").about("Stop the local stack (the graph volume is kept)"))
      .subcommand(Command("status").about("Stack, graph and ledger status"))
      .subcommand(Command("record")
                      .about("Record a learning")
                      .arg(Arg::positional("text").required())
                      .arg(space().help("Default: synced with your team unless it is from a personal task "
                                        "(`auto_share`); `private` always stays on this machine"))
                      .arg(Arg::option("kind").default_value("note").help("worked, failed, decision, environment or note"))
                      .arg(Arg::option("project").help("Defaults to the repository (or folder) you are in"))
                      .arg(Arg::option("why").help("What made the approach fail (required with --kind failed)"))
                      .arg(Arg::option("instead").help("What to do instead, when known (for --kind failed)"))
                      .arg(Arg::option("team").help("With --space team: which team, when you're in several"))
                      .arg(Arg::option("supersedes").multiple().help("ID of a learning this one replaces (repeatable)")))
      .subcommand(Command("search")
                      .about("Search learnings (local: no network, no LLM)")
                      .arg(Arg::positional("query").required())
                      .arg(Arg::option("count").short_('n').u64().default_value("8"))
                      .arg(space()))
      .subcommand(Command("research")
                      .about("Earlier research kept from sessions (or one like QUERY); --stats shows how often it was "
                             "reused")
                      .arg(Arg::positional("query"))
                      .arg(Arg::flag("stats"))
                      .arg(Arg::flag("tokens").help("With --stats: context tokens, cache hits and lookups per day and per "
                                                    "tab, from Claude Code transcripts"))
                      .arg(Arg::option("tabs").u64().default_value("25").help("With --tokens: how many tabs to list"))
                      .arg(Arg::option("only").help("With --tokens: only transcripts whose project folder contains this"))
                      .arg(Arg::option("usage").path().multiple().help(
                          "With --tokens: more usage.jsonl files of summaries to count (other memory homes)")))
      .subcommand(Command("maintain")
                      .about("Tidy learnings now: merge duplicates, flag stale ones, group topics, drop old research"))
      .subcommand(Command("recall")
                      .about("Show the recall digest for the current folder")
                      .arg(Arg::option("query").help("What you are about to do (defaults to the project)")))
      .subcommand(Command("episodes").about("Episodes in the local ledger").arg(space()).arg(Arg::flag("json")))
      .subcommand(Command("graph")
                      .about("Episodes as stored in the graph, with a duplicate check")
                      .arg(space().default_value("team")))
      .subcommand(Command("sync")
                      .about("Write-back, graph ingestion and team sync, now (what the hooks start in the background)")
                      .arg(phase().default_value("start").help("start = pull + push queued; end = push + snapshot when due")))
      .subcommand(Command("snapshot").about("Write a full team snapshot now"))
      .subcommand(Command("writeback")
                      .about("Summarise a finished Claude session into private episodes")
                      .arg(Arg::positional("session_id").required())
                      .arg(Arg::option("transcript").path())
                      .arg(Arg::option("cwd").path()))
      .subcommand(Command("summarise-turn")
                      .about("Summarise a session's work since the last summary (what the Stop hook starts)")
                      .hidden()
                      .arg(Arg::option("session").required())
                      .arg(Arg::option("transcript").path().required())
                      .arg(Arg::option("cwd").path().required()))
      .subcommand(Command("hook")
                      .about("Claude Code / Antigravity hook entry point (reads the hook JSON on stdin)")
                      .hidden()
                      .arg(Arg::positional("event").required().one_of(possible_values<HookEvent>()))
                      .arg(Arg::flag("plain").help("Print context as plain text (Kiro adds a hook's output to the "
                                                   "context as it is) instead of Claude Code's JSON"))
                      .arg(Arg::flag("antigravity").help("Read Antigravity's camelCase hook payload and reply in its format")))
      .subcommand(Command("worker")
                      .about("The background job started by the hooks")
                      .hidden()
                      .arg(phase().required()))
      .subcommand(Command("claude-config")
                      .about("Write the Claude Code config for agent sessions; print the `claude` arguments as JSON"));
}

// Adds options directly to `usage` instead of subcommands, but has the same shape as the other
// builders so that group() can call it or skip it.
Command usage_args_command(Command usage) {
  // `--days` has no default: absent means no limit by age, which no number could say as plainly.
  // `--top` does have one, so `qb usage` lists 15 entries. Its short form is `-n`, the letter that
  // stands for `--count` in other commands. `--project` and `--all` are not declared as
  // conflicting, so both can arrive together and the handler settles which one counts.
  return std::move(usage)
      .arg(Arg::option("project").path().help("Project directory whose sessions to read (default: the current directory)"))
      .arg(Arg::flag("all").help("Read the sessions of every project"))
      .arg(Arg::option("session").help("Only this session (an id or the start of one)"))
      .arg(Arg::option("days").u64().help("Only sessions active in the last N days"))
      .arg(Arg::option("top").short_('n').u64().default_value("15").help("How many sources and items to list"))
      .arg(Arg::flag("json"));
}

// The largest group, with two groups of its own inside it. `backup` and `cloud` are built whenever
// `team` is, since the choice by first argument in group() works at the top level only.
Command team_subcommands(Command team) {
  // No default and not required: someone in a single team need not name it. When it is absent, the
  // handler has to find the team, or refuse if there are several.
  auto team_opt = [] { return Arg::option("team"); };
  // The user types `--as`, but the value is stored and read under `member_name`: `qb team join
  // <link> --as me` gives member_name = "me". The help is a parameter because `restore` uses the
  // name only when the team is started again.
  auto member_name = [](const char* help) { return Arg::option("member_name").long_("as").help(help); };
  // Roles are free text here, with "admin or member" in the help only, so `--role owner` passes
  // the parse and has to be refused later. `--team` on `backup` is marked global() so that it can
  // also follow the nested word, as in `qb team backup now --team X`; without that it would belong
  // to `backup` alone. The arguments of `api` default to "{}", an empty JSON object, so a command
  // that needs none still gets valid JSON. `cloud` is hidden from the help but parses like the
  // rest.
  return std::move(team)
      .subcommand(Command("create")
                      .about("Create a team; you are its first admin")
                      .arg(Arg::positional("name").required().help("The team's name"))
                      .arg(member_name("Your name in the team (default: your git user.name)")))
      .subcommand(Command("list").about("Your teams and their members"))
      .subcommand(Command("invite")
                      .about("Make an invite link (admins only). Stays online until someone joins")
                      .arg(team_opt())
                      .arg(Arg::option("role").default_value("member").help("admin or member"))
                      .arg(Arg::flag("no_wait").help(
                          "Print the link and exit (someone in the team must be online for it to work)")))
      .subcommand(Command("join")
                      .about("Join a team with an invite link")
                      .arg(Arg::positional("link").required())
                      .arg(member_name("Your name in the team (default: your git user.name)")))
      .subcommand(Command("remove")
                      .about("Remove a member (admins only)")
                      .arg(Arg::positional("member").required().help("Their name or id"))
                      .arg(team_opt()))
      .subcommand(Command("role")
                      .about("Make a member an admin, or an admin a member (admins only)")
                      .arg(Arg::positional("member").required().help("Their name or id"))
                      .arg(Arg::positional("role").required().help("admin or member"))
                      .arg(team_opt()))
      .subcommand(Command("rename")
                      .about("Rename the team (admins only)")
                      .arg(Arg::positional("name").required())
                      .arg(team_opt()))
      .subcommand(Command("leave").about("Leave a team (you keep what you have)").arg(team_opt()))
      .subcommand(Command("share")
                      .about("What team sync shares by itself: everything learned on a project, but not in personal "
                             "tasks. Lists what is not shared yet")
                      .arg(team_opt())
                      .arg(Arg::flag("yes").help("Share them now, also with `auto_share` off (they can't be taken back)")))
      .subcommand(Command("sync").about("Sync your teams with every member now").arg(team_opt()))
      .subcommand(required_group(backup_subcommands(Command("backup"))
                                     .about("Encrypted backup of a team's learnings to a folder (say, one Dropbox or "
                                            "Nextcloud syncs)")
                                     .arg(team_opt().global())))
      .subcommand(Command("restore")
                      .about("Bring a team's learnings back from a backup folder with its recovery key")
                      .arg(Arg::positional("path").required().path().help("The backup folder (or one .qbbackup file)"))
                      .arg(Arg::option("key").required().help("The recovery key (qbkey1.…)"))
                      .arg(member_name("Your name, if the team is started again here (default: your git user.name)")))
      .subcommand(Command("listen")
                      .about("Stay online so teammates can sync with this device")
                      .arg(Arg::option("every").u64().default_value("300").help(
                          "Also sync with every member this often (seconds)")))
      .subcommand(Command("api")
                      .about("Run one Team-screen command and print its JSON result (for scripts and tests)")
                      .hidden()
                      .arg(Arg::positional("name").required())
                      .arg(Arg::positional("args").default_value("{}")))
      .subcommand(required_group(cloud_subcommands(Command("cloud"))
                                     .about("The Worker-based team settings the team library uses")
                                     .hidden()));
}

// Adds just the four actions. The `--team` option and the rule that an action must be given are
// put on by team_subcommands(), so a second use of this builder would have to add both again.
Command backup_subcommands(Command backup) {
  // `on` is the only action with an argument, and its folder is required: no default location is
  // assumed. Restoring is not found here but one level up, as `qb team restore`, where the backup
  // folder and the key are both required.
  return std::move(backup)
      .subcommand(Command("on")
                      .about("Back up to this folder from now on (written after each change)")
                      .arg(Arg::positional("dir").required().path()))
      .subcommand(Command("off").about("Stop backing up from this device"))
      .subcommand(Command("now").about("Write a snapshot now"))
      .subcommand(Command("key").about("Show the recovery key (keep it somewhere safe, apart from the backup)"));
}

// Nested under `team` and hidden there. Its `api` takes the same arguments as `qb team api`, but
// it is a separate command, reached as `qb team cloud api`.
Command cloud_subcommands(Command cloud) {
  // In `set`, the text options are all optional and have no defaults, so the handler can tell a
  // setting that was left out from one to be changed: `--team X` alone arrives with the others
  // absent. The member token and the LLM key are flags, not values: they say that the secret is to
  // be read from standard input, which keeps it off the command line. The provider names in the
  // help are not enforced by the parse.
  return std::move(cloud)
      .subcommand(Command("show").about("Show team settings (secrets show only whether they are set)"))
      .subcommand(Command("set")
                      .about("Change team settings (written to ~/.quillbarrow/memory/.env)")
                      .arg(Arg::option("team"))
                      .arg(Arg::option("user"))
                      .arg(Arg::option("worker").help("The team's Worker URL"))
                      .arg(Arg::flag("token_stdin").help("Read your member token from stdin (never pass it as an argument)"))
                      .arg(Arg::option("llm_provider").help("anthropic, openai, groq, gemini or azure_openai"))
                      .arg(Arg::option("llm_model"))
                      .arg(Arg::flag("llm_key_stdin").help("Read the LLM API key from stdin")))
      .subcommand(Command("whoami").about("Who your token belongs to"))
      .subcommand(Command("members").about("List the team's members"))
      .subcommand(Command("add-member")
                      .about("Add a member (or issue a new token for one); admins only. Prints the token once")
                      .arg(Arg::positional("user").required())
                      .arg(Arg::flag("admin")))
      .subcommand(Command("remove-member")
                      .about("Revoke a member's token; admins only")
                      .arg(Arg::positional("user").required()))
      .subcommand(Command("api")
                      .about("Run one Team-screen command and print its JSON result (for scripts and tests)")
                      .hidden()
                      .arg(Arg::positional("name").required())
                      .arg(Arg::positional("args").default_value("{}")));
}

// The handler for these runs on the runtime's blocking pool, not in dispatch(). That holds for the
// whole group, so a new action here needs an arm in the library handler but no change to the
// choice made in run_chosen().
Command library_subcommands(Command library) {
  return std::move(library)
      .subcommand(Command("add")
                      .about("Add a file, folder or codebase (honours .gitignore) and upload it")
                      .arg(Arg::positional("path").required().path())
                      .arg(Arg::option("id").help("Collection id (default: the folder name)"))
                      .arg(Arg::option("title"))
                      .arg(Arg::option("team").help("The team to share it with, when you're in several")))
      .subcommand(Command("list").about("Collections known here"))
      .subcommand(Command("sync").about(
          "Upload local changes, then download new manifests and indexes (not file contents)"))
      .subcommand(Command("search")
                      .about("Search every synced collection without downloading files")
                      .arg(Arg::positional("query").required())
                      .arg(Arg::option("count").short_('n').u64().default_value("8"))
                      .arg(Arg::option("collection")))
      .subcommand(Command("read")
                      .about("Print a file (downloaded on first read, then cached)")
                      .arg(Arg::positional("collection").required())
                      .arg(Arg::positional("path").required())
                      .arg(Arg::option("lines").help("Line range, e.g. 40:80")))
      .subcommand(Command("pull")
                      .about("Write a collection (or a folder of it) to disk")
                      .arg(Arg::positional("collection").required())
                      .arg(Arg::positional("dest").required().path())
                      .arg(Arg::option("subdir")))
      .subcommand(Command("remove")
                      .about("Remove a collection from the team library")
                      .arg(Arg::positional("id").required()));
}

}  // namespace qb::cli
