// `qb relay`: showing, setting and resetting the own relay in config.toml (read back with
// Python's TOML reader), and the connection test against a relay server of ours on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

#include "cli/commands/commands_support.hpp"
#include "p2p/relay_server.hpp"
#include "testing/tomllib.hpp"

namespace qb::cli::commands {
namespace {

// Without relays of one's own this build has none: devices meet over direct addresses.
constexpr std::string_view kNoRelayShown =
    "No relay (the default): devices connect over direct addresses only. Use your own with `qb relay set <URL>`.\n";

// Both `qb relay set` and `qb relay default` end their message with this text, so a change of the
// wording belongs here, once.
constexpr std::string_view kReopen =
    "Quit and reopen Quillbarrow to use it. Pair phones and browsers again, or set the same relay in the extension "
    "(Relay → Host your own).";

// The [sync] table of config.toml as JSON, as Python's tomllib reads it.
json sync_table(const QbHome& home) {
  // A file without a [sync] table gives an empty object, not an error. Reading with another TOML
  // parser also shows that the file is valid TOML, not merely readable by the code that wrote it.
  return qb::testing::tomllib_read(home.path() / "config.toml").value("sync", json::object());
}

// A relay server on loopback, run on a thread of its own for one test.
class LocalRelay {
 public:
  // Without a token the server's configuration has no access token. The server is started before
  // the thread, so url() can be used as soon as the constructor returns.
  explicit LocalRelay(std::optional<std::string> token = std::nullopt) {
    p2p::RelayServerConfig config;
    config.access_token = std::move(token);
    server_ = p2p::RelayServer::start(io_.get_executor(), config);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LocalRelay() {
    boost::asio::post(io_, [this] { server_->stop(); });
    guard_.reset();
    io_.stop();
    // The thread must be joined before the members go: it still uses io_ inside run(), and
    // destroying a std::thread that is joinable ends the program.
    thread_.join();
  }
  std::string url() const { return server_->url(); }
  size_t clients() const { return server_->client_count(); }

 private:
  // Declared first because guard_ is initialised from its executor and the server runs on it.
  // Members are destroyed in reverse order, so io_ outlives both.
  boost::asio::io_context io_;
  // Keeps run() from returning while no work is pending; it exists before the constructor body
  // starts the thread.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_{io_.get_executor()};
  std::shared_ptr<p2p::RelayServer> server_;
  std::thread thread_;
};

TEST(CommandsRelay, SetShowDefaultRewriteTheSyncTable) {
  QbHome home;
  qb::testing::write_file(home.path() / "config.toml",
                          "[llm]\nmode = \"local\"\n\n[sync]\ndevice_name = \"desk\"\nrelay_token = \"old\"\n");
  // The file has a relay_token but no relay_urls: a token alone does not count as a relay of one's
  // own.
  EXPECT_EQ(home.qb({"relay", "show"}).out, kNoRelayShown);

  // The CA file is given as a relative path and saved as an absolute one, resolved against the
  // working directory, so later commands find it from anywhere.
  auto set = home.qb({"relay", "set", "https://relay.example.com", "--token", "s3cret-token", "--ca-file", "ca.pem",
                      "--no-check"});
  ASSERT_EQ(set.status, 0) << set.err;
  std::string config_path = (home.path() / "config.toml").string();
  EXPECT_EQ(set.out, "This computer now uses your relay https://relay.example.com (saved in " + config_path + "). " +
                         std::string(kReopen) + "\n");
  EXPECT_EQ(set.err, "");  // --no-check: no connection attempt, no note
  // The whole table is compared: device_name is kept, the old token is replaced, and relay = true
  // is written along with the address.
  EXPECT_EQ(sync_table(home), json({{"device_name", "desk"},
                                    {"relay", true},
                                    {"relay_urls", {"https://relay.example.com"}},
                                    {"relay_token", "s3cret-token"},
                                    {"relay_ca_file", (home.work() / "ca.pem").string()}}));

  auto shown = home.qb({"relay", "show"});
  EXPECT_EQ(shown.out, "Your own relay: https://relay.example.com\nToken: set\nExtra CA: " +
                           (home.work() / "ca.pem").string() + "\n");
  // show only says that a token is set; the token itself must not appear in the output.
  EXPECT_EQ(shown.out.find("s3cret"), std::string::npos);

  // An empty token saves no token key.
  ASSERT_EQ(home.qb({"relay", "set", "https://a.example", "--token", "", "--no-check"}).status, 0);
  // Each set replaces the relay settings as a whole. The earlier relay_ca_file disappears too,
  // because this call did not name one.
  EXPECT_EQ(sync_table(home), json({{"device_name", "desk"}, {"relay", true}, {"relay_urls", {"https://a.example"}}}));
  EXPECT_EQ(home.qb({"relay", "show"}).out, "Your own relay: https://a.example\nToken: none\n");
  ProcessOptions with_env;
  // The file holds no token at this point, so "Token: set" can only come from the environment
  // variable.
  with_env.env["QUILLBARROW_RELAY_TOKEN"] = "from-env";
  EXPECT_EQ(home.qb({"relay", "show"}, with_env).out, "Your own relay: https://a.example\nToken: set\n");

  auto back = home.qb({"relay", "default"});
  EXPECT_EQ(back.out, "Back on the default, no relay: devices connect over direct addresses only (saved in " +
                          config_path + "). " + std::string(kReopen) + "\n");
  // default takes out the address, the token and the CA file, but leaves device_name and the relay
  // switch.
  EXPECT_EQ(sync_table(home), json({{"device_name", "desk"}, {"relay", true}}));
}

// Quotes, line breaks and tabs in what the user gives and in the keys already in the file: the
// file still loads afterwards, so `qb relay default` can always undo a `qb relay set`.
TEST(CommandsRelay, OddTextStillLeavesALoadableFile) {
  QbHome home;
  // The doubled backslashes leave \t and \n as escapes for the TOML reader to resolve. TOML drops
  // the line break right after the opening triple quotes, so the value of note is just '''x'''.
  qb::testing::write_file(home.path() / "config.toml",
                          "\"it's\" = 1\n\"tab\\there\" = 2\n\"line\\nbreak\" = 3\n[sync]\nnote = \"\"\"\n'''x'''\"\"\"\n");
  const std::string url = "https://relay.example.com/it's/'''";
  // This token fits into no TOML string unescaped: it holds both kinds of triple quotes, a line
  // break and a tab, and ends in a backslash that could swallow a closing quote.
  const std::string token = "to'''ken\n\"\"\"\t\\";
  const std::string ca_file = (home.work() / "it's '''.pem").string();
  auto set = home.qb({"relay", "set", url, "--token", token, "--ca-file", "it's '''.pem", "--no-check"});
  ASSERT_EQ(set.status, 0) << set.err;
  // Compares the whole file and not only [sync], since the keys outside that table must survive
  // the rewrite as well.
  EXPECT_EQ(qb::testing::tomllib_read(home.path() / "config.toml"),
            json({{"it's", 1},
                  {"tab\there", 2},
                  {"line\nbreak", 3},
                  {"sync",
                   {{"note", "'''x'''"},
                    {"relay", true},
                    {"relay_urls", {url}},
                    {"relay_token", token},
                    {"relay_ca_file", ca_file}}}}));
  EXPECT_EQ(home.qb({"relay", "show"}).out, "Your own relay: " + url + "\nToken: set\nExtra CA: " + ca_file + "\n");

  auto back = home.qb({"relay", "default"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(sync_table(home), json({{"note", "'''x'''"}, {"relay", true}}));
  EXPECT_EQ(home.qb({"relay", "show"}).out, kNoRelayShown);
}

// The switch relay = false is stronger than any saved address, and resetting to the default does
// not turn it back on.
TEST(CommandsRelay, SwitchedOffRelaysStayOffAndWin) {
  QbHome home;
  qb::testing::write_file(home.path() / "config.toml",
                          "[sync]\nrelay = false\nrelay_urls = [\"https://a.example\", \"https://b.example\"]\n");
  EXPECT_EQ(home.qb({"relay", "show"}).out, "Relays are off: devices only connect over direct addresses.\n");
  ASSERT_EQ(home.qb({"relay", "default"}).status, 0);
  // The addresses are removed, yet relay stays false.
  EXPECT_EQ(sync_table(home), json({{"relay", false}}));

  // Here the relay key is missing, which counts as switched on: the same two addresses are now
  // shown as in use, joined with a comma.
  qb::testing::write_file(home.path() / "config.toml",
                          "[sync]\nrelay_urls = [\"https://a.example\", \"https://b.example\"]\n");
  EXPECT_EQ(home.qb({"relay", "show"}).out, "Your own relay: https://a.example, https://b.example\nToken: none\n");
}

// Without --no-check, set connects before it saves. The server demands a token, so success also
// shows that the given token was sent.
TEST(CommandsRelay, CheckReachesOurRelay) {
  LocalRelay relay(std::string("relay-token"));
  QbHome home;
  auto set = home.qb({"relay", "set", relay.url(), "--token", "relay-token"});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "Connecting to " + relay.url() + "…\n");
  // check takes no address or token of its own; it uses what set has just saved.
  auto check = home.qb({"relay", "check"});
  ASSERT_EQ(check.status, 0) << check.err;
  // The relay as the URL parser writes it: with the path "/".
  EXPECT_EQ(check.out, "ok: connected to " + relay.url() + "/\n");
}

// Starts with no config.toml at all, so its absence after each failed command proves that nothing
// was written.
TEST(CommandsRelay, FailedChecksSaveNothing) {
  LocalRelay relay(std::string("relay-token"));
  QbHome home;
  // err is only the beginning of the expected output. "not a url" fails while being parsed, before
  // the line about connecting; the two later set cases print that line first and then fail.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"relay", "check"},
       "Error: no own relay set (sync.relay_urls): devices connect over direct addresses only; set one with `qb relay "
       "set <URL>`\n"},
      {{"relay", "set", "not a url"}, "Error: relative URL without a base\n"},
      {{"relay", "set", "http://relay.example.com"},
       "Connecting to http://relay.example.com…\nError: not saved (add --no-check to save it anyway)\n"},
      {{"relay", "set", relay.url(), "--token", "wrong", "--ca-file", "/nonexistent/ca.pem"},
       "Connecting to " + relay.url() + "…\nError: not saved (add --no-check to save it anyway)\n"},
  };
  for (const auto& k : cases) {
    auto r = home.qb(k.args);
    EXPECT_EQ(r.status, 1) << k.args[1];
    // Cuts the output to the length of the expected text, because the causes that follow are not
    // part of these cases.
    EXPECT_EQ(r.err.substr(0, k.err.size()), k.err) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config.toml")) << k.args[1];
  }
  // A relay that refuses the token, and a port nothing listens on, say so at once, with the
  // port the URL names.
  const std::string port = relay.url().substr(relay.url().rfind(':') + 1);
  const struct {
    std::vector<std::string> args;
    std::string url, port, why;
  } refusals[] = {
      {{"relay", "set", relay.url(), "--token", "wrong"}, relay.url(), port,
       relay.url() + "/: relay refused the access token (HTTP/1.1 401 Unauthorized)"},
      {{"relay", "set", "http://127.0.0.1:1"}, "http://127.0.0.1:1", "1", "http://127.0.0.1:1/: Connection refused"},
  };
  for (const auto& k : refusals) {
    auto refused = home.qb(k.args);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Connecting to " + k.url + "…\nError: not saved (add --no-check to save it anyway)\n\n"
                           "Caused by:\n    0: couldn't connect to " + k.url +
                           ": check the URL, that the server is up and reachable (TCP " + k.port +
                           "), the token (if the relay asks for one) and its certificate (relay_ca_file for a private "
                           "CA)\n    1: " + k.why + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "config.toml"));
  }
  // The check of several relays waits for each one's answer and names them all.
  qb::testing::write_file(home.path() / "config.toml",
                          "[sync]\nrelay_urls = [\"http://127.0.0.1:1\", \"http://localhost:2\"]\n");
  auto both = home.qb({"relay", "check"});
  EXPECT_EQ(both.status, 1);
  // One unreachable relay does not end the check: both addresses, both ports and both causes
  // appear in a single error.
  EXPECT_EQ(both.err, "Error: couldn't connect to http://127.0.0.1:1, http://localhost:2: check the URL, that the server "
                      "is up and reachable (TCP 1, 2), the token (if the relay asks for one) and its certificate "
                      "(relay_ca_file for a private CA)\n\nCaused by:\n    http://127.0.0.1:1/: Connection refused; "
                      "http://localhost:2/: Connection refused\n");
  std::filesystem::remove(home.path() / "config.toml");
  auto plain = home.qb({"relay", "set", "http://relay.example.com"});
  // The table above checked only the start of this error; this looks for its reason. Plain http is
  // accepted for a relay on this computer, which is why the loopback relays in these tests can do
  // without certificates.
  EXPECT_NE(plain.err.find("sync.relay_urls: http://relay.example.com must use https:// (plain http only for a relay "
                           "on this computer)"),
            std::string::npos)
      << plain.err;
}

}  // namespace
}  // namespace qb::cli::commands

namespace qb::cli::commands {
namespace {

// `qb relay` without an action, twice, in a network namespace of its own (port 3340 is its own):
// the first serves until SIGINT, the second finds it and says so.
TEST(CommandsRelay, TheBrowserLinkRelayServesUntilInterrupted) {
  QbHome home;
  // A new network namespace starts with its loopback interface down, so it is brought up first.
  // The loop waits up to 10 seconds (100 times 0.1) for the first relay's message, so that the
  // second one finds the port taken. sh starts background commands with SIGINT ignored, so the
  // relay stops on it only by installing a handler of its own.
  const std::string script = R"(
ip link set lo up || exit 99
"$QB" relay > first.out 2> first.err &
pid=$!
for i in $(seq 100); do [ -s first.out ] && break; sleep 0.1; done
"$QB" relay; echo "second: $?"
kill -INT $pid; wait $pid; echo "first: $?"
cat first.out first.err)";
  ProcessOptions options;
  // first.out and first.err are written to the working directory, so they end up in the temporary
  // home.
  options.cwd = home.path();
  options.env["QB"] = qb::testing::qb_path().string();
  options.env["QUILLBARROW_HOME"] = home.path().string();
  auto r = qb::testing::run_process({"unshare", "-n", "sh", "-c", script}, options);
  // The script's status is that of its last command, cat. A failure here therefore means the
  // namespace or its loopback could not be set up; the exit statuses of the two relays are
  // compared as text below.
  if (r.status != 0) GTEST_SKIP() << "network namespaces cannot be made here: " << r.err;
  // The second relay's lines come first because the first one's output went to files that are
  // printed last. Nothing follows the message, so the first relay left stderr empty.
  EXPECT_EQ(r.out,
            "A relay already runs on 127.0.0.1:3340.\n"
            "second: 0\n"
            "first: 0\n"
            "Relay for Browser Link (\"This computer\") on http://127.0.0.1:3340, this computer only. Ctrl-C stops "
            "it.\n");
}

}  // namespace
}  // namespace qb::cli::commands
