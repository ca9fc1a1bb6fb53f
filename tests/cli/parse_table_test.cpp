// The parsed command value for a table of command lines (every subcommand at least once), and
// the parser's answer to lines it refuses or that ask for help.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "cli/arg_help.hpp"
#include "cli/command_json.hpp"
#include "cli/extract.hpp"
#include "cli/grammar.hpp"

namespace qb::cli {
namespace {

// Checks the command line parser from words to result without running a command. A line gets a
// program name in front, goes through the parser and comes back either as a command value,
// compared as JSON text, or as an exit with a status, an output stream and a message. One table
// holds accepted lines and also serves to prove that the whole grammar is covered; a second holds
// refusals and help requests. The later tests look at tips, invalid bytes and help layout through
// one helper that returns the exit text.
std::vector<std::string> with_program(std::vector<std::string> words) {
  // The parser expects the program name first, as in argv. The vector is taken by value, so the
  // table rows stay as written: {"list", "--all"} becomes {"qb", "list", "--all"}, and an empty
  // line becomes {"qb"}.
  words.insert(words.begin(), "qb");
  return words;
}

// One accepted line and the value it must give. A row is used twice, for its JSON and for the
// commands it covers.
struct ParseCase {
  // The words come already split, as a shell would pass them, so a word may hold spaces or be
  // empty.
  std::vector<std::string> words;
  // Compared as text with a compact dump, so the order of the keys and the missing spaces count.
  // The add rows list title, description and plan, which is not alphabetical: the order has to
  // come from the conversion itself.
  const char* json;
};

// An option that is not given appears as null, false, an empty list or its default, so a changed
// default shows up here: `next` gives count 1 and `serve` port 4870. Numbers may carry a plus sign
// or leading zeros, so "+3" gives 3 and "007" gives 7. An option given as empty is not the same as
// one left out: `--scope=` gives "" while the absent `--when` beside it gives null. Repeated
// feature names are kept, in order. Deleting a command's last row also fails the coverage test
// below.
const ParseCase kParseCases[] = {
    {{"add", "T"},
     R"({"add":{"title":"T","description":"","plan":false}})"},
    {{"add", "T", "--plan", "-d", "D"},
     R"({"add":{"title":"T","description":"D","plan":true}})"},
    {{"add", "--plan", "-dD", "T"},
     R"({"add":{"title":"T","description":"D","plan":true}})"},
    {{"plan", "G1"},
     R"({"plan":{"goal_id":"G1","replace":false,"reason":""}})"},
    {{"plan", "G1", "--replace", "--reason", "x"},
     R"({"plan":{"goal_id":"G1","replace":true,"reason":"x"}})"},
    {{"next"},
     R"({"next":{"count":1,"goal":null,"json":false}})"},
    {{"next", "-n", "+3", "--goal", "g1", "--json"},
     R"({"next":{"count":3,"goal":"g1","json":true}})"},
    {{"next", "--count=007"},
     R"({"next":{"count":7,"goal":null,"json":false}})"},
    {{"done", "T1"},
     R"({"done":{"id":"T1","result":"pass","notes":"","no_reflect":false}})"},
    {{"done", "T1", "--result", "fail", "--notes", "n", "--no-reflect"},
     R"({"done":{"id":"T1","result":"fail","notes":"n","no_reflect":true}})"},
    {{"done", "T1", "--result=fail"},
     R"({"done":{"id":"T1","result":"fail","notes":"","no_reflect":false}})"},
    {{"start", "T1"},
     R"({"start":{"id":"T1"}})"},
    {{"block", "T1"},
     R"({"block":{"id":"T1"}})"},
    {{"unblock", "T1"},
     R"({"unblock":{"id":"T1"}})"},
    {{"cancel", "T1"},
     R"({"cancel":{"id":"T1"}})"},
    {{"list"},
     R"({"list":{"all":false}})"},
    {{"list", "--all"},
     R"({"list":{"all":true}})"},
    {{"show", "T1"},
     R"({"show":{"id":"T1"}})"},
    {{"feedback", "T1", "down"},
     R"({"feedback":{"id":"T1","rating":"down","notes":"","no_reflect":false}})"},
    {{"feedback", "T1", "up", "--notes", "good", "--no-reflect"},
     R"({"feedback":{"id":"T1","rating":"up","notes":"good","no_reflect":true}})"},
    {{"learn", "When testing x, wait"},
     R"({"learn":{"rule":"When testing x, wait","when":null,"scope":"global"}})"},
    {{"learn", "r", "--when", "w", "--scope", "repo:qb"},
     R"({"learn":{"rule":"r","when":"w","scope":"repo:qb"}})"},
    {{"patterns", "list"},
     R"({"patterns":{"action":{"list":{"all":false}}}})"},
    {{"patterns", "list", "--all"},
     R"({"patterns":{"action":{"list":{"all":true}}}})"},
    {{"patterns", "inbox"},
     R"({"patterns":{"action":{"inbox":{}}}})"},
    {{"patterns", "edit", "7", "--scope="},
     R"({"patterns":{"action":{"edit":{"id":"7","when":null,"then":null,"scope":""}}}})"},
    {{"patterns", "edit", "7", "--when", "w", "--then", "t", "--scope", "global"},
     R"({"patterns":{"action":{"edit":{"id":"7","when":"w","then":"t","scope":"global"}}}})"},
    {{"patterns", "approve", "abc"},
     R"({"patterns":{"action":{"approve":{"id":"abc"}}}})"},
    {{"patterns", "reject", "1"},
     R"({"patterns":{"action":{"reject":{"id":"1"}}}})"},
    {{"patterns", "delete", "1"},
     R"({"patterns":{"action":{"delete":{"id":"1"}}}})"},
    {{"patterns", "search", "flaky login"},
     R"({"patterns":{"action":{"search":{"query":"flaky login","count":5}}}})"},
    {{"patterns", "search", "q", "-n", "0"},
     R"({"patterns":{"action":{"search":{"query":"q","count":0}}}})"},
    {{"patterns", "export-skill", "3"},
     R"({"patterns":{"action":{"export-skill":{"id":"3","dir":null,"force":false}}}})"},
    {{"patterns", "export-skill", "3", "--dir", "~/skills", "--force"},
     R"({"patterns":{"action":{"export-skill":{"id":"3","dir":"~/skills","force":true}}}})"},
    {{"reflect"},
     R"({"reflect":{}})"},
    {{"episodes"},
     R"({"episodes":{"count":10}})"},
    {{"episodes", "-n", "+5"},
     R"({"episodes":{"count":5}})"},
    {{"test"},
     R"({"test":{"url":null,"verify":null,"side":null,"test_name":null,"task":null,"no_visual":false,"no_save":false,"save_to":null,"cross_origin":false,"target":null,"headed":false,"no_reflect":false,"mobile":false,"shared_browser":false,"appium":null,"platform":null,"app":null,"device":null,"browser":null}})"},
    {{"test", "--side", "a.side"},
     R"({"test":{"url":null,"verify":null,"side":"a.side","test_name":null,"task":null,"no_visual":false,"no_save":false,"save_to":null,"cross_origin":false,"target":null,"headed":false,"no_reflect":false,"mobile":false,"shared_browser":false,"appium":null,"platform":null,"app":null,"device":null,"browser":null}})"},
    {{"test", "https://x", "check it", "--target", "external", "--headed", "--mobile", "--shared-browser", "--no-visual", "--no-reflect"},
     R"({"test":{"url":"https://x","verify":"check it","side":null,"test_name":null,"task":null,"no_visual":true,"no_save":false,"save_to":null,"cross_origin":false,"target":"external","headed":true,"no_reflect":true,"mobile":true,"shared_browser":true,"appium":null,"platform":null,"app":null,"device":null,"browser":null}})"},
    {{"test", "u", "--side", "s.side", "--test", "smoke", "--task", "T1", "--save-to", "out", "--appium", "http://a", "--platform", "ios", "--app", "x.apk", "--device", "iPhone"},
     R"({"test":{"url":"u","verify":null,"side":"s.side","test_name":"smoke","task":"T1","no_visual":false,"no_save":false,"save_to":"out","cross_origin":false,"target":null,"headed":false,"no_reflect":false,"mobile":false,"shared_browser":false,"appium":"http://a","platform":"ios","app":"x.apk","device":"iPhone","browser":null}})"},
    {{"test", "u", "--browser", "qbb1.x", "--no-save"},
     R"({"test":{"url":"u","verify":null,"side":null,"test_name":null,"task":null,"no_visual":false,"no_save":true,"save_to":null,"cross_origin":false,"target":null,"headed":false,"no_reflect":false,"mobile":false,"shared_browser":false,"appium":null,"platform":null,"app":null,"device":null,"browser":"qbb1.x"}})"},
    {{"test", "u", "v", "--cross-origin"},
     R"({"test":{"url":"u","verify":"v","side":null,"test_name":null,"task":null,"no_visual":false,"no_save":false,"save_to":null,"cross_origin":true,"target":null,"headed":false,"no_reflect":false,"mobile":false,"shared_browser":false,"appium":null,"platform":null,"app":null,"device":null,"browser":null}})"},
    {{"runs"},
     R"({"runs":{"id":null,"count":10}})"},
    {{"runs", "R1", "-n", "3"},
     R"({"runs":{"id":"R1","count":3}})"},
    {{"relay"},
     R"({"relay":{"action":null}})"},
    {{"relay", "show"},
     R"({"relay":{"action":{"show":{}}}})"},
    {{"relay", "set", "https://r", "--no-check"},
     R"({"relay":{"action":{"set":{"url":"https://r","token":null,"ca_file":null,"no_check":true}}}})"},
    {{"relay", "set", "https://r", "--token", "t", "--ca-file", "certs/ca.pem"},
     R"({"relay":{"action":{"set":{"url":"https://r","token":"t","ca_file":"certs/ca.pem","no_check":false}}}})"},
    {{"relay", "default"},
     R"({"relay":{"action":{"default":{}}}})"},
    {{"relay", "check"},
     R"({"relay":{"action":{"check":{}}}})"},
    {{"auth", "set-key"},
     R"({"auth":{"action":{"set-key":{}}}})"},
    {{"auth", "clear-key"},
     R"({"auth":{"action":{"clear-key":{}}}})"},
    {{"auth", "status"},
     R"({"auth":{"action":{"status":{}}}})"},
    {{"llm"},
     R"({"llm":{}})"},
    {{"mcp"},
     R"({"mcp":{}})"},
    {{"serve"},
     R"({"serve":{"port":4870,"static_dir":null,"no_sync":false}})"},
    {{"serve", "--port", "0", "--static", "dist", "--no-sync"},
     R"({"serve":{"port":0,"static_dir":"dist","no_sync":true}})"},
    {{"sync", "pair"},
     R"({"sync":{"action":{"pair":{}}}})"},
    {{"sync", "join", "qb1.code"},
     R"({"sync":{"action":{"join":{"code":"qb1.code"}}}})"},
    {{"sync", "now"},
     R"({"sync":{"action":{"now":{}}}})"},
    {{"sync", "devices"},
     R"({"sync":{"action":{"devices":{}}}})"},
    {{"sync", "revoke", "dev1"},
     R"({"sync":{"action":{"revoke":{"id":"dev1"}}}})"},
    {{"sync", "listen"},
     R"({"sync":{"action":{"listen":{"every":300}}}})"},
    {{"sync", "listen", "--every", "+30"},
     R"({"sync":{"action":{"listen":{"every":30}}}})"},
    {{"memory", "up"},
     R"({"memory":{"action":{"up":{}}}})"},
    {{"memory", "down"},
     R"({"memory":{"action":{"down":{}}}})"},
    {{"memory", "status"},
     R"({"memory":{"action":{"status":{}}}})"},
    {{"memory", "record", "use X"},
     R"({"memory":{"action":{"record":{"text":"use X","space":null,"kind":"note","project":null,"why":null,"instead":null,"team":null,"supersedes":[]}}}})"},
    {{"memory", "record", "t", "--space", "team", "--kind", "failed", "--project", "", "--why", "w", "--instead", "i", "--team", "T", "--supersedes", "a", "--supersedes", "b"},
     R"({"memory":{"action":{"record":{"text":"t","space":"team","kind":"failed","project":"","why":"w","instead":"i","team":"T","supersedes":["a","b"]}}}})"},
    {{"memory", "search", "foo"},
     R"({"memory":{"action":{"search":{"query":"foo","count":8,"space":null}}}})"},
    {{"memory", "search", "foo", "--count", "+3", "--space", "private"},
     R"({"memory":{"action":{"search":{"query":"foo","count":3,"space":"private"}}}})"},
    {{"memory", "research"},
     R"({"memory":{"action":{"research":{"query":null,"stats":false,"tokens":false,"tabs":25,"only":null,"usage":[]}}}})"},
    {{"memory", "research", "q", "--stats", "--tokens", "--tabs", "10", "--only", "proj", "--usage", "a.jsonl", "--usage", "b.jsonl"},
     R"({"memory":{"action":{"research":{"query":"q","stats":true,"tokens":true,"tabs":10,"only":"proj","usage":["a.jsonl","b.jsonl"]}}}})"},
    {{"memory", "maintain"},
     R"({"memory":{"action":{"maintain":{}}}})"},
    {{"memory", "recall"},
     R"({"memory":{"action":{"recall":{"query":null}}}})"},
    {{"memory", "recall", "--query", "fix login"},
     R"({"memory":{"action":{"recall":{"query":"fix login"}}}})"},
    {{"memory", "episodes"},
     R"({"memory":{"action":{"episodes":{"space":null,"json":false}}}})"},
    {{"memory", "episodes", "--space", "private", "--json"},
     R"({"memory":{"action":{"episodes":{"space":"private","json":true}}}})"},
    {{"memory", "graph"},
     R"({"memory":{"action":{"graph":{"space":"team"}}}})"},
    {{"memory", "graph", "--space", "private"},
     R"({"memory":{"action":{"graph":{"space":"private"}}}})"},
    {{"memory", "sync"},
     R"({"memory":{"action":{"sync":{"phase":"start"}}}})"},
    {{"memory", "sync", "--phase", "end"},
     R"({"memory":{"action":{"sync":{"phase":"end"}}}})"},
    {{"memory", "snapshot"},
     R"({"memory":{"action":{"snapshot":{}}}})"},
    {{"memory", "writeback", "S1"},
     R"({"memory":{"action":{"writeback":{"session_id":"S1","transcript":null,"cwd":null}}}})"},
    {{"memory", "writeback", "S1", "--transcript", "t.jsonl", "--cwd", "/w"},
     R"({"memory":{"action":{"writeback":{"session_id":"S1","transcript":"t.jsonl","cwd":"/w"}}}})"},
    {{"memory", "summarise-turn", "--session", "S", "--transcript", "t", "--cwd", "c"},
     R"({"memory":{"action":{"summarise-turn":{"session":"S","transcript":"t","cwd":"c"}}}})"},
    {{"memory", "hook", "session-start"},
     R"({"memory":{"action":{"hook":{"event":"session-start","plain":false,"antigravity":false}}}})"},
    {{"memory", "hook", "subagent-start", "--plain", "--antigravity"},
     R"({"memory":{"action":{"hook":{"event":"subagent-start","plain":true,"antigravity":true}}}})"},
    {{"memory", "worker", "--phase", "end"},
     R"({"memory":{"action":{"worker":{"phase":"end"}}}})"},
    {{"memory", "claude-config"},
     R"({"memory":{"action":{"claude-config":{}}}})"},
    {{"team", "create", "Core"},
     R"({"team":{"action":{"create":{"name":"Core","member_name":null}}}})"},
    {{"team", "create", "Core", "--as", "ann"},
     R"({"team":{"action":{"create":{"name":"Core","member_name":"ann"}}}})"},
    {{"team", "list"},
     R"({"team":{"action":{"list":{}}}})"},
    {{"team", "invite"},
     R"({"team":{"action":{"invite":{"team":null,"role":"member","no_wait":false}}}})"},
    {{"team", "invite", "--role", "admin", "--no-wait", "--team", "Core"},
     R"({"team":{"action":{"invite":{"team":"Core","role":"admin","no_wait":true}}}})"},
    {{"team", "join", "qb://team/x"},
     R"({"team":{"action":{"join":{"link":"qb://team/x","member_name":null}}}})"},
    {{"team", "join", "qb://team/x", "--as", "bob"},
     R"({"team":{"action":{"join":{"link":"qb://team/x","member_name":"bob"}}}})"},
    {{"team", "remove", "alice"},
     R"({"team":{"action":{"remove":{"member":"alice","team":null}}}})"},
    {{"team", "remove", "alice", "--team", "Core"},
     R"({"team":{"action":{"remove":{"member":"alice","team":"Core"}}}})"},
    {{"team", "role", "alice", "admin"},
     R"({"team":{"action":{"role":{"member":"alice","role":"admin","team":null}}}})"},
    {{"team", "rename", "New", "--team", "Core"},
     R"({"team":{"action":{"rename":{"name":"New","team":"Core"}}}})"},
    {{"team", "leave"},
     R"({"team":{"action":{"leave":{"team":null}}}})"},
    {{"team", "share"},
     R"({"team":{"action":{"share":{"team":null,"yes":false}}}})"},
    {{"team", "share", "--yes", "--team", "Core"},
     R"({"team":{"action":{"share":{"team":"Core","yes":true}}}})"},
    {{"team", "sync"},
     R"({"team":{"action":{"sync":{"team":null}}}})"},
    {{"team", "backup", "on", "/backups"},
     R"({"team":{"action":{"backup":{"action":{"on":{"dir":"/backups"}},"team":null}}}})"},
    {{"team", "backup", "--team", "Core", "now"},
     R"({"team":{"action":{"backup":{"action":{"now":{}},"team":"Core"}}}})"},
    {{"team", "backup", "now", "--team", "Core"},
     R"({"team":{"action":{"backup":{"action":{"now":{}},"team":"Core"}}}})"},
    {{"team", "backup", "off"},
     R"({"team":{"action":{"backup":{"action":{"off":{}},"team":null}}}})"},
    {{"team", "backup", "key"},
     R"({"team":{"action":{"backup":{"action":{"key":{}},"team":null}}}})"},
    {{"team", "restore", "/b", "--key", "qbkey1.x"},
     R"({"team":{"action":{"restore":{"path":"/b","key":"qbkey1.x","member_name":null}}}})"},
    {{"team", "restore", "/b", "--key", "k", "--as", "ann"},
     R"({"team":{"action":{"restore":{"path":"/b","key":"k","member_name":"ann"}}}})"},
    {{"team", "listen"},
     R"({"team":{"action":{"listen":{"every":300}}}})"},
    {{"team", "listen", "--every", "+60"},
     R"({"team":{"action":{"listen":{"every":60}}}})"},
    {{"team", "api", "teams_list"},
     R"({"team":{"action":{"api":{"name":"teams_list","args":"{}"}}}})"},
    {{"team", "api", "teams_get", "{\"id\":1}"},
     R"({"team":{"action":{"api":{"name":"teams_get","args":"{\"id\":1}"}}}})"},
    {{"team", "cloud", "show"},
     R"({"team":{"action":{"cloud":{"action":{"show":{}}}}}})"},
    {{"team", "cloud", "set", "--team", "t", "--user", "u", "--worker", "https://w", "--token-stdin", "--llm-provider", "openai", "--llm-model", "m", "--llm-key-stdin"},
     R"({"team":{"action":{"cloud":{"action":{"set":{"team":"t","user":"u","worker":"https://w","llm_provider":"openai","llm_model":"m","token_stdin":true,"llm_key_stdin":true}}}}}})"},
    {{"team", "cloud", "set"},
     R"({"team":{"action":{"cloud":{"action":{"set":{"team":null,"user":null,"worker":null,"llm_provider":null,"llm_model":null,"token_stdin":false,"llm_key_stdin":false}}}}}})"},
    {{"team", "cloud", "whoami"},
     R"({"team":{"action":{"cloud":{"action":{"whoami":{}}}}}})"},
    {{"team", "cloud", "members"},
     R"({"team":{"action":{"cloud":{"action":{"members":{}}}}}})"},
    {{"team", "cloud", "add-member", "ann", "--admin"},
     R"({"team":{"action":{"cloud":{"action":{"add-member":{"user":"ann","admin":true}}}}}})"},
    {{"team", "cloud", "remove-member", "ann"},
     R"({"team":{"action":{"cloud":{"action":{"remove-member":{"user":"ann"}}}}}})"},
    {{"team", "cloud", "api", "library_list"},
     R"({"team":{"action":{"cloud":{"action":{"api":{"name":"library_list","args":"{}"}}}}}})"},
    {{"library", "add", "./docs"},
     R"({"library":{"action":{"add":{"path":"./docs","id":null,"title":null,"team":null}}}})"},
    {{"library", "add", "./docs", "--id", "d", "--title", "Docs", "--team", "Core"},
     R"({"library":{"action":{"add":{"path":"./docs","id":"d","title":"Docs","team":"Core"}}}})"},
    {{"library", "list"},
     R"({"library":{"action":{"list":{}}}})"},
    {{"library", "sync"},
     R"({"library":{"action":{"sync":{}}}})"},
    {{"library", "search", "auth flow"},
     R"({"library":{"action":{"search":{"query":"auth flow","count":8,"collection":null}}}})"},
    {{"library", "search", "q", "-n", "3", "--collection", "docs"},
     R"({"library":{"action":{"search":{"query":"q","count":3,"collection":"docs"}}}})"},
    {{"library", "read", "docs", "src/a.md"},
     R"({"library":{"action":{"read":{"collection":"docs","path":"src/a.md","lines":null}}}})"},
    {{"library", "read", "docs", "src/a.md", "--lines", "40:80"},
     R"({"library":{"action":{"read":{"collection":"docs","path":"src/a.md","lines":"40:80"}}}})"},
    {{"library", "pull", "docs", "out"},
     R"({"library":{"action":{"pull":{"collection":"docs","dest":"out","subdir":null}}}})"},
    {{"library", "pull", "docs", "out", "--subdir", "src"},
     R"({"library":{"action":{"pull":{"collection":"docs","dest":"out","subdir":"src"}}}})"},
    {{"library", "remove", "docs"},
     R"({"library":{"action":{"remove":{"id":"docs"}}}})"},
    {{"usage"},
     R"({"usage":{"project":null,"all":false,"session":null,"days":null,"top":15,"json":false}})"},
    {{"usage", "--project", "p", "--all", "--session", "abc", "--days", "7", "-n", "3", "--json"},
     R"({"usage":{"project":"p","all":true,"session":"abc","days":7,"top":3,"json":true}})"},
    {{"browser-link", "install"},
     R"({"browser-link":{"action":{"install":{}}}})"},
    {{"notify", "done"},
     R"({"notify":{"message":"done","title":null}})"},
    {{"notify", "done", "--title", "qb"},
     R"({"notify":{"message":"done","title":"qb"}})"},
    {{"agent"},
     R"({"agent":{"action":null}})"},
    {{"agent", "list"},
     R"({"agent":{"action":{"list":{"json":false}}}})"},
    {{"agent", "list", "--json"},
     R"({"agent":{"action":{"list":{"json":true}}}})"},
    {{"agent", "on", "recall", "writeback"},
     R"({"agent":{"action":{"on":{"features":["recall","writeback"]}}}})"},
    {{"agent", "off", "recall", "recall"},
     R"({"agent":{"action":{"off":{"features":["recall","recall"]}}}})"},
    {{"skills", "install"},
     R"({"skills":{"action":{"install":{"dir":null,"force":false}}}})"},
    {{"skills", "install", "--force", "--dir", "~/s"},
     R"({"skills":{"action":{"install":{"dir":"~/s","force":true}}}})"},
    {{"skills", "list"},
     R"({"skills":{"action":{"list":{"dir":null}}}})"},
    {{"skills", "list", "--dir", "rel/dir"},
     R"({"skills":{"action":{"list":{"dir":"rel/dir"}}}})"},
    {{"add", "chrome-extension://abc/"},
     R"({"add":{"title":"chrome-extension://abc/","description":"","plan":false}})"},
};

// Parses the rows one by one and compares the dumped value, naming the line in the failure message
// so that a bad row can be found without its index.
TEST(ParseTable, EachLineGivesItsCommandValue) {
  for (const auto& c : kParseCases) {
    auto parsed = parse_cli(with_program(c.words));
    std::string line = ::testing::PrintToString(c.words);
    // get_if gives a null pointer when the line was accepted. On a refusal the parser's own
    // message is reported and the loop goes on, so one bad row does not hide the others.
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
      ADD_FAILURE() << line << " was refused: " << exit->text;
      continue;
    }
    // std::get throws if the variant holds the other type, which is why the refused case has to
    // leave the loop body before this point.
    EXPECT_EQ(to_json(std::get<Cli>(parsed)).dump(), c.json) << line;
  }
}

// Every command of the grammar, hidden ones included, as its words below the root.
void collect(const Command& cmd, std::vector<std::string> path, std::set<std::vector<std::string>>& out) {
  // The root is reached with an empty path and is not recorded. Groups are recorded as well as the
  // commands inside them, so `team backup` is an entry of its own beside `team backup on`.
  if (!path.empty()) out.insert(path);
  for (const Command& sub : cmd.subcommands) {
    // A fresh copy for each subcommand keeps siblings apart. From {"team"} the copies become
    // {"team", "create"} and then {"team", "list"}; appending to the shared path would give
    // {"team", "create", "list"}.
    auto next = path;
    next.push_back(sub.name);
    // The recursion ends at a command without subcommands, where the loop has nothing to visit.
    collect(sub, next, out);
  }
}

// Compares the set of command paths in the grammar with the set reached by the table above. A new
// command without a row there fails by name, and the total at the end notices a command that was
// added or has vanished.
TEST(ParseTable, CoversEveryCommandOfTheGrammar) {
  std::set<std::vector<std::string>> grammar;
  collect(cli_command(), {}, grammar);
  std::set<std::vector<std::string>> seen;
  for (const auto& c : kParseCases) {
    auto parsed = parse_cli(with_program(c.words));
    // A refused row is passed over quietly because the test before this one already reports it;
    // here it simply covers nothing.
    if (!std::holds_alternative<Cli>(parsed)) continue;
    std::vector<std::string> path;
    for (auto part : command_path(std::get<Cli>(parsed))) {
      path.emplace_back(part);
      // Inserted inside the loop, so every prefix counts as seen. The row for `team backup on`
      // adds {"team"}, {"team", "backup"} and {"team", "backup", "on"}. Without this the groups
      // would be missing, since a group such as `patterns` has no accepted line of its own.
      seen.insert(path);
    }
  }
  // The check goes one way, from the grammar to the table, and reports each uncovered path instead
  // of stopping at the first.
  for (const auto& path : grammar) EXPECT_TRUE(seen.count(path)) << "not covered: " << ::testing::PrintToString(path);
  // The terms are the 31 commands at the root, then the subcommands of patterns, relay, auth,
  // sync, memory, team, team backup, team cloud, library, browser-link, agent and skills, 108 in
  // all. `help` is not among them. When a command is added or removed, change the term of its
  // group. The 31u makes the sum unsigned, like the size it is compared with.
  EXPECT_EQ(grammar.size(), 31u + 8 + 4 + 3 + 6 + 17 + 15 + 4 + 7 + 7 + 1 + 3 + 2);
}

// The grammar a run builds leaves out the groups its first word does not name: every command,
// with help, a refused option, a stray word and `help`, and the root-level lines, parse and
// fail exactly as against the whole grammar.
TEST(ParseTable, TheGrammarOfOneRunParsesLikeTheWholeOne) {
  // The paths come from the whole grammar, so a command added later is tried here without any
  // change to this test.
  std::set<std::vector<std::string>> grammar;
  collect(cli_command(), {}, grammar);
  // Root-level lines that the loop below cannot build from a command path: no words at all, the
  // global flags, a misspelt name, a bare `--`, and `help` with a path behind it. In these the
  // first word often names no group, which is the case where the reduced grammar differs most from
  // the whole one.
  std::vector<std::vector<std::string>> lines = {{},          {"--version"}, {"-V"},   {"--help"},       {"-h"},
                                                 {"memry"},   {"help"},      {"--"},   {"--", "list"},   {"--bogus"},
                                                 {"help", "memory", "record"}, {"list", "--all"}, {"add", "x", "--plan"}};
  // Each command is tried alone, with help, with an unknown option, with `help` as a word and with
  // a stray word. With 108 paths that makes 540 lines, and the 13 above bring the total to 553.
  const std::vector<std::vector<std::string>> suffixes = {{}, {"--help"}, {"--no-such-option"}, {"help"}, {"x"}};
  for (const auto& path : grammar)
    for (const auto& suffix : suffixes) {
      // A copy, because the path is const and is needed again for the next suffix.
      auto line = path;
      line.insert(line.end(), suffix.begin(), suffix.end());
      lines.push_back(line);
    }
  // Turns either kind of result into one string, so that two parses can be compared with a single
  // equality and a failure prints both sides. The kinds cannot be confused: an exit starts with
  // "exit", a failed extraction with "extract", and a value with a brace. For `-V` the string
  // begins "exit 0 true qb 0.1.0". The argument is taken by value because the matches are moved
  // out of it.
  auto outcome = [](std::variant<Matches, ParseExit> parsed) -> std::string {
    if (auto* exit = std::get_if<ParseExit>(&parsed))
      return fmt::format("exit {} {} {}", exit->status, exit->to_stdout, exit->text);
    // Matches that parse may still fail to turn into a command value. The error is made part of
    // the outcome, so that both grammars have to fail with the same message, and it does not end
    // the test.
    try {
      return to_json(cli_from_matches(std::move(std::get<Matches>(parsed)))).dump();
    } catch (const ExtractError& e) {
      return "extract " + e.message;
    }
  };
  for (const auto& words : lines) {
    // Built once and used for choosing the reduced grammar as well as for both parses. The choice
    // is made from the full argument list, program name included.
    auto args = with_program(words);
    // Both grammars are built anew for each line, so nothing left by one parse can reach the next.
    EXPECT_EQ(outcome(parse_args(cli_command_for(args), args)), outcome(parse_args(cli_command(), args)))
        << ::testing::PrintToString(words);
  }
}

// One line that ends in an exit instead of a command value: a refusal, a help request or a version
// request.
struct ExitCase {
  std::vector<std::string> words;
  // 2 for a refusal and 0 for help or version that was asked for. The test also derives the
  // expected output stream from it.
  int status;
  // The text up to its first newline. Usage, tips and value lists further down are checked by the
  // separate tests below.
  const char* first_line;
};

// A group named alone prints its help, yet with status 2, while help that was asked for gives 0.
// Once an option has been given, as in `team backup --team Core`, the missing subcommand is an
// error message instead. Values are matched by exact case and without trimming, so "Fail" and "
// pass" are refused. 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit
// number can hold. Conflicting options are named in the same order whichever came first, as the
// two lines with `--app` and `--browser` show.
const ExitCase kExitCases[] = {
    {{"lib"}, 2, "error: unrecognized subcommand 'lib'"},
    {{"patterns"}, 2, "Review and manage learned patterns"},
    {{"auth"}, 2, "Manage the Anthropic API key in the desktop keyring"},
    {{"sync"}, 2, "Sync with your other devices (peer to peer, end-to-end encrypted)"},
    {{"memory"}, 2, "Learning memory: what worked and what didn't, shared with your team"},
    {{"team"}, 2, "Teams: share learnings with teammates, peer to peer"},
    {{"library"}, 2, "Team library: files and codebases shared with your team, indexed for search"},
    {{"browser-link"}, 2, "Browser Link: let the extension open the SSH tunnel for \"Over SSH\" (once per computer)"},
    {{"skills"}, 2, "Quillbarrow's Agent Skills for testing (`qb skills list`, `qb skills install`)"},
    {{"team", "backup"}, 2, "Encrypted backup of a team's learnings to a folder (say, one Dropbox or Nextcloud syncs)"},
    {{"team", "cloud"}, 2, "The Worker-based team settings the team library uses"},
    {{"team", "backup", "--team", "Core"}, 2, "error: 'qb team backup' requires a subcommand but one was not provided"},
    {{"skills", "--force"}, 2, "error: unexpected argument '--force' found"},
    {{"done"}, 2, "error: the following required arguments were not provided:"},
    {{"feedback", "T1"}, 2, "error: the following required arguments were not provided:"},
    {{"done", "T1", "--result", "maybe"}, 2, "error: invalid value 'maybe' for '--result <RESULT>'"},
    {{"done", "T1", "--result", "Fail"}, 2, "error: invalid value 'Fail' for '--result <RESULT>'"},
    {{"done", "T1", "--result", "Pass"}, 2, "error: invalid value 'Pass' for '--result <RESULT>'"},
    {{"done", "T1", "--result", "fial"}, 2, "error: invalid value 'fial' for '--result <RESULT>'"},
    {{"done", "T1", "--result", " pass"}, 2, "error: invalid value ' pass' for '--result <RESULT>'"},
    {{"feedback", "T1", "Up"}, 2, "error: invalid value 'Up' for '<RATING>'"},
    {{"feedback", "T1", "UP"}, 2, "error: invalid value 'UP' for '<RATING>'"},
    {{"test", "--target", "chrome"}, 2, "error: invalid value 'chrome' for '--target <TARGET>'"},
    {{"next", "-n", "abc"}, 2, "error: invalid value 'abc' for '--count <COUNT>': invalid digit found in string"},
    {{"next", "-n", ""}, 2, "error: invalid value '' for '--count <COUNT>': cannot parse integer from empty string"},
    {{"next", "-n", "18446744073709551616"}, 2, "error: invalid value '18446744073709551616' for '--count <COUNT>': number too large to fit in target type"},
    {{"next", "--count=-1"}, 2, "error: invalid value '-1' for '--count <COUNT>': invalid digit found in string"},
    {{"next", "-n", "1.5"}, 2, "error: invalid value '1.5' for '--count <COUNT>': invalid digit found in string"},
    {{"next", "-n", "+"}, 2, "error: invalid value '+' for '--count <COUNT>': invalid digit found in string"},
    {{"serve", "--port", "65536"}, 2, "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535"},
    {{"serve", "--port", "-1"}, 2, "error: invalid value '-1' for '--port <PORT>': -1 is not in 0..=65535"},
    {{"plan", "G1", "--reason", "x"}, 2, "error: the following required arguments were not provided:"},
    {{"test", "URL", "--test", "smoke"}, 2, "error: the following required arguments were not provided:"},
    {{"test", "--save-to", "x", "--no-save"}, 2, "error: the argument '--no-save' cannot be used with '--save-to <SAVE_TO>'"},
    {{"test", "--app", "a", "--browser", "b"}, 2, "error: the argument '--app <APP>' cannot be used with '--browser <BROWSER>'"},
    {{"test", "--browser", "b", "--app", "a"}, 2, "error: the argument '--app <APP>' cannot be used with '--browser <BROWSER>'"},
    {{"next", "--json", "--json"}, 2, "error: the argument '--json' cannot be used multiple times"},
    {{"next", "-n", "1", "-n", "2"}, 2, "error: the argument '--count <COUNT>' cannot be used multiple times"},
    {{"next", "--json=yes"}, 2, "error: unexpected value 'yes' for '--json' found; no more were expected"},
    {{"patterns", "inbox", "extra"}, 2, "error: unexpected argument 'extra' found"},
    {{"patterns", "LIST"}, 2, "error: unrecognized subcommand 'LIST'"},
    {{"patterns", "edit", "--when", "w"}, 2, "error: the following required arguments were not provided:"},
    {{"patterns", "search", "a", "b"}, 2, "error: unexpected argument 'b' found"},
    {{"auth", "set-key", "sk-123"}, 2, "error: unexpected argument 'sk-123' found"},
    {{"relay", "Show"}, 2, "error: unrecognized subcommand 'Show'"},
    {{"relay", "set", "u", "--token", "a", "--token", "b"}, 2, "error: the argument '--token <TOKEN>' cannot be used multiple times"},
    {{"browser-link", "install", "extra"}, 2, "error: unexpected argument 'extra' found"},
    {{"sync", "Pair"}, 2, "error: unrecognized subcommand 'Pair'"},
    {{"sync", "revoke", "d", "extra"}, 2, "error: unexpected argument 'extra' found"},
    {{"sync", "listen", "--every", "10s"}, 2, "error: invalid value '10s' for '--every <EVERY>': invalid digit found in string"},
    {{"agent", "on"}, 2, "error: the following required arguments were not provided:"},
    {{"agent", "LIST"}, 2, "error: unrecognized subcommand 'LIST'"},
    {{"agent", "list", "--json", "--json"}, 2, "error: the argument '--json' cannot be used multiple times"},
    {{"skills", "LIST"}, 2, "error: unrecognized subcommand 'LIST'"},
    {{"skills", "list", "--force"}, 2, "error: unexpected argument '--force' found"},
    {{"memory", "worker"}, 2, "error: the following required arguments were not provided:"},
    {{"memory", "hook"}, 2, "error: the following required arguments were not provided:"},
    {{"memory", "hook", "Session-Start"}, 2, "error: invalid value 'Session-Start' for '<EVENT>'"},
    {{"memory", "search", "q", "--count", "3.5"}, 2, "error: invalid value '3.5' for '--count <COUNT>': invalid digit found in string"},
    {{"memory", "recall", "fix"}, 2, "error: unexpected argument 'fix' found"},
    {{"memory", "summarise-turn", "--session", "S", "--transcript", "t"}, 2, "error: the following required arguments were not provided:"},
    {{"memory", "record", "t", "--space", "Team"}, 2, "error: invalid value 'Team' for '--space <SPACE>'"},
    {{"team", "role", "alice"}, 2, "error: the following required arguments were not provided:"},
    {{"team", "create"}, 2, "error: the following required arguments were not provided:"},
    {{"team", "restore", "/b"}, 2, "error: the following required arguments were not provided:"},
    {{"team", "backup", "on"}, 2, "error: the following required arguments were not provided:"},
    {{"team", "listen", "--every", "-5"}, 2, "error: invalid value '-5' for '--every <EVERY>': invalid digit found in string"},
    {{"add", "T", "--version"}, 2, "error: unexpected argument '--version' found"},
    // Messages show each byte that is not valid UTF-8 as one U+FFFD, a cut sequence included.
    {{"done", "T1", "--result", "p\xE2\x82s"}, 2, "error: invalid value 'p\xEF\xBF\xBD\xEF\xBF\xBDs' for '--result <RESULT>'"},
    {{"patterns", "\xF0\x9F\x98\xC0\x80\xE2\x82\xAC"}, 2,
     "error: unrecognized subcommand '\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x82\xAC'"},
    {{"help"}, 0, "Local-first task agent that learns from past work"},
    {{"help", "test"}, 0, "Test a web page: `qb test <url> \"<what to verify>\"`, or run a Selenium IDE file with --side"},
    {{"help", "lib"}, 2, "error: unrecognized subcommand 'lib'"},
    {{"help", "memory", "hook"}, 0, "Claude Code / Antigravity hook entry point (reads the hook JSON on stdin)"},
    {{"--help"}, 0, "Local-first task agent that learns from past work"},
    {{"-h"}, 0, "Local-first task agent that learns from past work"},
    {{"-V"}, 0, "qb 0.1.0"},
    {{"add", "--help"}, 0, "Add a goal (and optionally plan it right away)"},
};

// Runs the rows through the same path as the accepted lines, with the expectation turned round: a
// command value is the failure here.
TEST(ParseTable, RefusedLinesAndHelpRequests) {
  for (const auto& c : kExitCases) {
    auto parsed = parse_cli(with_program(c.words));
    std::string line = ::testing::PrintToString(c.words);
    auto* exit = std::get_if<ParseExit>(&parsed);
    // The pointer is null for an accepted line. Leaving the loop body here keeps the checks below
    // from reading through it, and the remaining rows still run.
    if (!exit) {
      ADD_FAILURE() << line << " was accepted";
      continue;
    }
    EXPECT_EQ(exit->status, c.status) << line;
    // Text that was asked for goes to standard output and refusals do not, so the flag has to be
    // true exactly when the status is 0. That includes `patterns` alone, whose help text comes
    // with status 2 and therefore must not go to standard output.
    EXPECT_EQ(exit->to_stdout, c.status == 0) << line;
    // If the text has no newline, find returns npos and substr then takes all of it, so a one-line
    // message needs no special case.
    EXPECT_EQ(exit->text.substr(0, exit->text.find('\n')), c.first_line) << line;
  }
}

// Gives the whole text of an exit, for the tests that look past the first line. The words are
// passed without the program name.
std::string exit_text(std::vector<std::string> words) {
  auto parsed = parse_cli(with_program(std::move(words)));
  auto* exit = std::get_if<ParseExit>(&parsed);
  // The pointer refers to the local result, so the text is returned as a copy. An accepted line
  // gives a marker in place of a message, which then shows up in the output of a failed
  // comparison.
  return exit ? exit->text : "(accepted)";
}

// A refused value always comes with the list of allowed ones, but a tip is added only when a close
// enough value exists.
TEST(ParseErrors, PossibleValuesAreListedWithATipOnlyForSimilarWords) {
  // Compared as a whole to fix the layout: the blank lines, the indents and the closing hint.
  // Comparing "Pass" with "pass", three of four letters match, which gives a Jaro similarity of
  // (3/4 + 3/4 + 1) / 3, about 0.83, and so a tip.
  EXPECT_EQ(exit_text({"done", "T1", "--result", "Pass"}),
            "error: invalid value 'Pass' for '--result <RESULT>'\n  [possible values: pass, fail]\n\n"
            "  tip: a similar value exists: 'pass'\n\nFor more information, try '--help'.\n");
  // All four letters of "fial" match those of "fail" with one pair swapped: (1 + 1 + 3/4) / 3,
  // about 0.92.
  EXPECT_NE(exit_text({"done", "T1", "--result", "fial"}).find("tip: a similar value exists: 'fail'"), std::string::npos);
  // Jaro similarity of Up to up is 0.67, of UP to up 0: no tip.
  for (const char* word : {"Up", "UP"}) {
    // The list of values has to be present in the same text, so the missing tip is checked on a
    // message of the right kind.
    std::string text = exit_text({"feedback", "T1", word});
    EXPECT_NE(text.find("[possible values: up, down]"), std::string::npos) << text;
    EXPECT_EQ(text.find("tip:"), std::string::npos) << text;
  }
  // The target list is checked in full and in order, since it is the user's only hint when no
  // value is similar to the one typed.
  EXPECT_NE(exit_text({"test", "--target", "chrome"})
                .find("[possible values: microbrowser, headless, remote, external, android, ios]"),
            std::string::npos);
}

// Uses two near misses, one of a listed command and one of a hidden command, to show that
// closeness alone is not enough for a tip.
TEST(ParseErrors, UnknownSubcommandsSuggestOnlyVisibleNames) {
  // All three letters of "lib" are found at the start of "library", a Jaro similarity of (1 + 3/7
  // + 1) / 3, about 0.81.
  EXPECT_NE(exit_text({"lib"}).find("tip: a similar subcommand exists: 'library'"), std::string::npos);
  // `cloud` is hidden and is never offered.
  EXPECT_EQ(exit_text({"team", "clouds"}).find("tip:"), std::string::npos);
}

// The same bytes are given once as a title, which is text, and once as a library path. File names
// on Linux are plain bytes, so refusing them there would put some existing files out of reach.
TEST(ParseErrors, InvalidUtf8IsRefusedInTextButKeptInPaths) {
  // The byte E9 opens a three-byte sequence in UTF-8, and here nothing follows it, so the string
  // is not valid.
  std::string bad = "caf\xe9";
  EXPECT_NE(exit_text({"add", bad}).find("invalid UTF-8"), std::string::npos);
  auto parsed = parse_cli(with_program({"library", "add", bad}));
  // An assert and not an expect, because the lines below take the value out and would throw on a
  // refusal.
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  // A reference into the parsed result, which has to stay alive until the path has been compared.
  auto& library = std::get<Commands::Library>(std::get<Cli>(parsed).command.value);
  // Compares the bytes of the path with the input, so a replacement character in place of E9 would
  // fail.
  EXPECT_EQ(std::get<LibraryCommand::Add>(library.action.value).path.string(), bad);
}

// Walks through the help text once with a moving start position, which checks presence and order
// together.
TEST(Help, RootListsTheCommandsInOrderAndHelpLast) {
  std::string help = exit_text({"--help"});
  // The order is the one shown to users, grouped by purpose and not sorted. A new visible command
  // belongs here at its place; if it is left out, this loop still passes.
  const char* order[] = {"add", "plan", "next", "done", "start", "block", "unblock", "cancel", "list", "show",
                         "feedback", "learn", "patterns", "reflect", "episodes", "test", "runs", "relay", "auth",
                         "llm", "mcp", "serve", "sync", "memory", "team", "library", "usage", "browser-link",
                         "notify", "agent", "skills", "help"};
  size_t at = 0;
  for (const char* name : order) {
    // The newline, two spaces and the trailing space tie the match to the name at the start of a
    // row. So "block" does not match the row of "unblock", and a name used inside a description
    // does not count.
    size_t found = help.find("\n  " + std::string(name) + " ", at);
    // Has to stop the test: after a miss, found + 1 would wrap to 0 and the next names would be
    // searched from the top again, losing the order check.
    ASSERT_NE(found, std::string::npos) << name;
    // One past the newline that was matched, so the same row cannot match again while the next
    // row's newline is still ahead.
    at = found + 1;
  }
  // The trailing space keeps the row of `library` from matching.
  EXPECT_EQ(help.find("  lib "), std::string::npos);
}

// Hidden commands are missing from the list of their group but still parse and answer a help
// request.
TEST(Help, HiddenCommandsAreLeftOutButHaveTheirOwnHelp) {
  std::string memory = exit_text({"memory", "--help"});
  // The spaces on both sides look for a name in the list's column, so the word may still occur
  // elsewhere in the text.
  for (const char* hidden : {"summarise-turn", "hook", "worker"})
    EXPECT_EQ(memory.find("  " + std::string(hidden) + " "), std::string::npos) << hidden;
  // A visible name found with the same kind of pattern shows that the searches above would have
  // matched a listed command.
  EXPECT_NE(memory.find("  claude-config "), std::string::npos);
  // The short form is used here and the long form above, so hiding is checked in both.
  std::string team = exit_text({"team", "-h"});
  EXPECT_EQ(team.find("  api "), std::string::npos);
  EXPECT_EQ(team.find("  cloud "), std::string::npos);
  // `add-member` is a subcommand of the hidden group, so finding it proves that the group's own
  // help was printed and not that of `team`.
  EXPECT_NE(exit_text({"team", "cloud", "--help"}).find("add-member"), std::string::npos);
}

// The long form gives each value its own line with a description, while the short form puts the
// bare names in one bracketed list.
TEST(Help, ValueHelpLinesOnlyInLongHelp) {
  std::string long_help = exit_text({"memory", "hook", "--help"});
  EXPECT_NE(long_help.find("- permission: `PermissionRequest`: Quillbarrow's grading for terminal tabs"),
            std::string::npos);
  // The newline directly after the name shows that a value without a description gets no colon or
  // trailing space.
  EXPECT_NE(long_help.find("- session-start\n"), std::string::npos);
  std::string short_help = exit_text({"memory", "hook", "-h"});
  // The list is in the order of the grammar and has to appear unbroken, so a new hook event must
  // be added at its place here.
  EXPECT_NE(short_help.find("[possible values: session-start, prompt, session-end, permission, research, stop, "
                            "tool-failure, subagent-start]"),
            std::string::npos);
  // This word occurs in the description of `permission` and not in the value's name, so it tells
  // the two forms apart although both list the value.
  EXPECT_EQ(short_help.find("PermissionRequest"), std::string::npos);
}

// The defaults printed in help have to agree with those the parser applies: pass for `done`, 300
// for `sync listen` and 5 for `patterns search`, the same values as in the table of accepted
// lines.
TEST(Help, ShowsDefaultsAndPossibleValues) {
  std::string done = exit_text({"help", "done"});
  // Also fixes the order on the line: the default first, then the possible values.
  EXPECT_NE(done.find("--result <RESULT>  [default: pass] [possible values: pass, fail]"), std::string::npos) << done;
  EXPECT_NE(exit_text({"sync", "listen", "-h"}).find("[default: 300]"), std::string::npos);
  EXPECT_NE(exit_text({"patterns", "search", "-h"}).find("[default: 5]"), std::string::npos);
  std::string patterns = exit_text({"patterns", "-h"});
  // The row is matched from newline to newline to check the column width. The longest name,
  // `export-skill`, has 12 letters and two spaces follow it, so descriptions start 14 places in;
  // `approve` has 7 letters and gets 7 spaces.
  EXPECT_NE(patterns.find("\n  approve       Approve a pattern (one from the inbox, or one rejected before)\n"),
            std::string::npos)
      << patterns;
}

// The name shown is taken from the first argument: the folders are dropped, while the case and the
// extension stay.
TEST(Help, UsageNamesTheProgramByTheLastComponentOfItsPath) {
  // Calls the parser directly because the helper would put "qb" in front. The title is left out on
  // purpose, so that the line is refused and the message carries a usage line.
  auto parsed = parse_cli({"/opt/tools/QB.exe", "add"});
  // Refers into the result above, which must outlive it. An accepted line would make std::get
  // throw and so fail the test.
  auto& exit = std::get<ParseExit>(parsed);
  EXPECT_NE(exit.text.find("Usage: QB.exe add [OPTIONS] <TITLE>"), std::string::npos) << exit.text;
}

// Builds the grammar twice and compares the output, so that state kept from one build to the next
// would show.
TEST(Grammar, EveryBuildIsTheSame) {
  EXPECT_EQ(render_help(cli_command(), {"qb"}, true), render_help(cli_command(), {"qb"}, true));
  // The same comparison through the whole path, from the words to the text of the exit.
  EXPECT_EQ(exit_text({"team", "backup"}), exit_text({"team", "backup"}));
}

}  // namespace
}  // namespace qb::cli
