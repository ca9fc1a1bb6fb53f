// The [sync] relay settings: which URLs make own relays (their normalisation confirmed by node's
// URL), the token, the CA file (PEMs made by openssl), the endpoint modes, and the relay check's
// refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/text/pem.hpp"
#include "sync/relay_settings.hpp"
#include "sync/sync_testing.hpp"
#include "testing/scoped_env.hpp"

namespace qb::sync {
namespace {

using nlohmann::json;
using qb::testing::TempDir;

// Turns a refusal into text the tests can compare whole: the full context chain of the Error that
// f throws, or an empty string when f returns normally. Only Error is caught, so an exception of
// another kind leaves the helper and fails the test instead of passing for a refusal.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.chain_text();
  }
  return "";
}

// An empty error marks an accepted case. When urls is empty too, relay_map must return no list at
// all, which is not the same as an empty list.
struct UrlCase {
  std::vector<std::string> urls;
  std::vector<std::string> relays;  // the own relays, when accepted
  std::string error;                // the whole error text, when refused
};

// Shared tail of the refusals for entries that parse as URLs but have the wrong scheme or host.
const std::string kHttps = " (plain http only for a relay on this computer)";

TEST(RelaySettings, OwnRelaysFromTheConfiguredUrls) {
  const std::vector<UrlCase> cases = {
      {{}, {}, ""},
      {{"  https://relay.example.com  "}, {"https://relay.example.com/"}, ""},
      {{"HTTPS://Relay.Example.COM:443/x"}, {"https://relay.example.com/x"}, ""},
      {{"http://localhost", "http://127.0.0.1:3340", "http://[::1]:3340/"},
       {"http://localhost/", "http://127.0.0.1:3340/", "http://[::1]:3340/"},
       ""},
      // Other spellings of this computer, as the parser writes them.
      {{"http://127.1:3340"}, {"http://127.0.0.1:3340/"}, ""},
      {{"http://[0:0:0:0:0:0:0:1]:8080"}, {"http://[::1]:8080/"}, ""},
      {{"http://LOCALHOST:80"}, {"http://localhost/"}, ""},
      // One relay per URL after normalisation.
      {{"https://relay.example.com", "https://RELAY.example.com:443/", "https://relay.example.com/"},
       {"https://relay.example.com/"},
       ""},
      {{"https://a.example", "relay.example.com"}, {}, "sync.relay_urls: \"relay.example.com\" is not a URL: relative URL without a base"},
      {{""}, {}, "sync.relay_urls: \"\" is not a URL: relative URL without a base"},
      {{"https://exa mple.com\t"}, {}, "sync.relay_urls: \"https://exa mple.com\\t\" is not a URL: invalid domain character"},
      {{"https://h:99999"}, {}, "sync.relay_urls: \"https://h:99999\" is not a URL: invalid port number"},
      {{"http://relay.example.com"}, {}, "sync.relay_urls: http://relay.example.com must use https://" + kHttps},
      {{"http://127.0.0.2"}, {}, "sync.relay_urls: http://127.0.0.2 must use https://" + kHttps},
      {{"http://0.0.0.0:3340"}, {}, "sync.relay_urls: http://0.0.0.0:3340 must use https://" + kHttps},
      {{"wss://relay.example.com"}, {}, "sync.relay_urls: wss://relay.example.com must use https://" + kHttps},
      // The first bad entry ends the list.
      {{"ftp://x", "nonsense"}, {}, "sync.relay_urls: ftp://x must use https://" + kHttps},
  };
  // The inputs of all accepted cases are gathered here, so that a single node process can
  // normalise them together after the loop.
  std::vector<std::string> accepted_inputs, accepted_outputs;
  for (const auto& c : cases) {
    core::SyncConfig sync;
    sync.relay_urls = c.urls;
    // JSON quoting keeps tabs, spaces and empty entries visible in a failure message.
    std::string label = json(c.urls).dump();
    // Assigned inside the lambda, so it stays empty when relay_map throws.
    std::optional<std::vector<p2p::RelayNode>> nodes;
    std::string error = refusal_of([&] { nodes = relay_map(sync); });
    EXPECT_EQ(error, c.error) << label;
    if (!c.error.empty()) continue;
    if (c.urls.empty()) {
      EXPECT_FALSE(nodes) << label;
      continue;
    }
    // Has to stop the test here, because the loop below dereferences the list.
    ASSERT_TRUE(nodes) << label;
    std::vector<std::string> got;
    for (const auto& n : *nodes) got.push_back(n.url);
    EXPECT_EQ(got, c.relays) << label;
    for (const auto& u : c.urls) accepted_inputs.push_back(u);
  }
  // node's URL writes every accepted input the way the relay list holds it.
  qb::testing::ProcessOptions options;
  // The URLs travel as a JSON array on standard input and come back as one in the same order, so
  // the two can be matched by index.
  options.stdin_text = json(accepted_inputs).dump();
  auto node = qb::testing::run_process(
      {"node", "-e",
       "const i = JSON.parse(require('fs').readFileSync(0, 'utf8'));"
       "process.stdout.write(JSON.stringify(i.map(t => new URL(t).href)));"},
      options);
  // Without a successful run there is no JSON to parse below.
  ASSERT_EQ(node.status, 0) << node.err;
  json hrefs = json::parse(node.out);
  // Each input goes through relay_map alone. In one list, equal URLs would merge and shift the
  // positions: the three spellings of relay.example.com leave a single relay but have three hrefs.
  for (size_t i = 0; i < accepted_inputs.size(); ++i) {
    core::SyncConfig one;
    one.relay_urls = {accepted_inputs[i]};
    EXPECT_EQ(relay_map(one)->at(0).url, hrefs[i].get<std::string>()) << accepted_inputs[i];
  }
}

TEST(RelaySettings, TokenFromTheEnvironmentElseTheSetting) {
  qb::testing::ScopedEnv env;
  core::SyncConfig sync;
  sync.relay_urls = {"https://a.example", "https://b.example"};
  // Builds the relay list anew on each call, since it must pick up the changes made to the
  // environment and to sync between the calls. Two relays are configured to show that the same
  // token goes to each.
  auto tokens = [&] {
    std::vector<std::optional<std::string>> out;
    auto nodes = relay_map(sync);
    for (const auto& n : *nodes) out.push_back(n.token);
    return out;
  };
  // Cleared first, so that a value inherited from the shell running the tests cannot decide the
  // result.
  env.set("QUILLBARROW_RELAY_TOKEN", std::nullopt);
  EXPECT_EQ(tokens(), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  sync.relay_token = "from-config";
  EXPECT_EQ(tokens(), (std::vector<std::optional<std::string>>{"from-config", "from-config"}));
  env.set("QUILLBARROW_RELAY_TOKEN", "");
  EXPECT_EQ(tokens(), (std::vector<std::optional<std::string>>{"from-config", "from-config"}));
  // The setting still holds from-config here, so this shows the environment taking precedence.
  env.set("QUILLBARROW_RELAY_TOKEN", "from-env");
  EXPECT_EQ(tokens(), (std::vector<std::optional<std::string>>{"from-env", "from-env"}));
}

// A CA and a certificate made by openssl, with their DER forms.
struct Pems {
  // The second certificate is self-signed like the first, not issued by it; the tests need only
  // two that differ. The key belongs to the CA and serves as a PEM section that is not a
  // certificate.
  std::string ca_pem, cert_pem, key_pem, ca_der, cert_der;
};

// Gives nothing when any of the openssl commands fails, and the && chain stops at the first that
// does. The caller then skips its test.
std::optional<Pems> make_pems(const std::filesystem::path& dir) {
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    qb::testing::ProcessOptions o;
    // The commands name their files relatively, so they are written to and read from dir.
    o.cwd = dir;
    return qb::testing::run_process(args, o).status == 0;
  };
  bool ok = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     "ca.key", "-out", "ca.pem", "-subj", "/CN=test ca", "-days", "2"}) &&
            openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                     "other.key", "-out", "other.pem", "-subj", "/CN=other", "-days", "2"}) &&
            openssl({"x509", "-in", "ca.pem", "-outform", "DER", "-out", "ca.der"}) &&
            openssl({"x509", "-in", "other.pem", "-outform", "DER", "-out", "other.der"});
  if (!ok) return std::nullopt;
  auto r = [&](const char* f) { return qb::testing::read_file(dir / f); };
  // Filled by position with five strings, so a swapped pair would still compile: the order must
  // stay that of the members.
  return Pems{r("ca.pem"), r("other.pem"), r("ca.key"), r("ca.der"), r("other.der")};
}

TEST(RelaySettings, CaFileGivesItsCertificatesInOrder) {
  TempDir dir;
  auto pems = make_pems(dir.path());
  if (!pems) GTEST_SKIP() << "the openssl tool could not make certificates";
  // Rewrites the same roots.pem on each call, which is why one path fits all the error texts
  // below.
  auto roots_of = [&](const std::string& content) {
    auto path = dir.path() / "roots.pem";
    qb::testing::write_file(path, content);
    core::SyncConfig sync;
    sync.relay_ca_file = path;
    return relay_ca_roots(sync);
  };
  // Loose text and the private key section are passed over, and the two certificates come back as
  // DER in file order.
  auto roots = roots_of("notes before\n" + pems->key_pem + pems->ca_pem + "between\n" + pems->cert_pem);
  ASSERT_TRUE(roots);
  EXPECT_EQ(*roots, (std::vector<std::string>{pems->ca_der, pems->cert_der}));
  // Encoding the DER again must give openssl's own file byte for byte, line breaks included.
  EXPECT_EQ(pem_text("CERTIFICATE", pems->ca_der), pems->ca_pem);

  // With no CA file set the result is empty, whereas a file that is set but holds no certificate
  // is refused.
  core::SyncConfig unset;
  EXPECT_FALSE(relay_ca_roots(unset));

  const std::string path = (dir.path() / "roots.pem").string();
  // Keeps the begin line and the base64 body but drops the end line.
  std::string cut = pems->ca_pem.substr(0, pems->ca_pem.find("-----END"));
  std::string bad_base64 = "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string content, error;
  } cases[] = {
      {pems->key_pem, "sync.relay_ca_file: no certificates in " + path},
      {"", "sync.relay_ca_file: no certificates in " + path},
      {cut, "sync.relay_ca_file: " + path + " is not PEM certificates: section CERTIFICATE has no end line"},
      {bad_base64, "sync.relay_ca_file: " + path + " is not PEM certificates: section CERTIFICATE is not base64"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of([&] { roots_of(c.content); }), c.error) << c.content;

  // An empty path counts as a set one: it is read and refused like a missing file, not taken as
  // unset.
  for (std::string missing : {(dir.path() / "none.pem").string(), std::string()}) {
    core::SyncConfig sync;
    sync.relay_ca_file = missing;
    EXPECT_EQ(refusal_of([&] { relay_ca_roots(sync); }),
              "sync.relay_ca_file: reading " + missing + ": reading " + missing +
                  ": No such file or directory (os error 2)");
  }
}

TEST(RelaySettings, EndpointModeFollowsTheSwitchAndTheList) {
  auto key = p2p::SecretKey::generate();
  std::vector<p2p::RelayNode> own{{"https://relay.example.com/", "t"}};
  std::vector<std::string> roots{"\x30\x03\x02\x01\x01"};
  core::SyncConfig on, off;
  off.relay = false;
  // The switch outranks the list: relays are disabled although one is configured. The extra roots
  // are still passed on, taken as DER and handed over as PEM.
  auto c = build_endpoint(own, off, roots, key);
  EXPECT_EQ(c.relay_mode, p2p::RelayMode::Disabled);
  EXPECT_EQ(c.extra_roots_pem, std::vector<std::string>{pem_text("CERTIFICATE", roots[0])});
  EXPECT_EQ(c.secret_key->public_key(), key.public_key());
  // With the switch on, the own relay is used with its URL and token unchanged, and absent roots
  // become an empty list.
  c = build_endpoint(own, on, std::nullopt, key);
  EXPECT_EQ(c.relay_mode, p2p::RelayMode::Custom);
  ASSERT_EQ(c.relays.size(), 1u);
  EXPECT_EQ(c.relays[0].url, own[0].url);
  EXPECT_EQ(c.relays[0].token, own[0].token);
  EXPECT_TRUE(c.extra_roots_pem.empty());
  // Only a missing list selects the default relays, which is why relay_map returns no list when no
  // URL is configured.
  EXPECT_EQ(build_endpoint(std::nullopt, on, std::nullopt, key).relay_mode, p2p::RelayMode::Default);
}

TEST(RelayCheck, RefusesWithoutOwnRelaysAndNamesEveryUrlWhenNoneAnswers) {
  core::SyncConfig sync;
  EXPECT_EQ(refusal_of([&] { check_relay(sync); }),
            "no own relay set (sync.relay_urls): devices connect over direct addresses only; set one with `qb relay "
            "set <URL>`");

  // Two relays where nothing listens (relays switched off does not matter to the check): each
  // refusal is the answer, with the ports the URLs name.
  sync.relay = false;
  const uint16_t port = testing::free_udp_port();
  sync.relay_urls = {"http://127.0.0.1:" + std::to_string(port), " http://localhost:9 "};
  EXPECT_EQ(refusal_of([&] { check_relay(sync); }),
            "couldn't connect to " + sync.relay_urls[0] + ",  http://localhost:9 : check the URL, that the server is up "
            "and reachable (TCP " + std::to_string(port) + ", 9), the token (if the relay asks for one) and its "
            "certificate (relay_ca_file for a private CA): " + sync.relay_urls[0] + "/: Connection refused; "
            "http://localhost:9/: Connection refused");
}

}  // namespace
}  // namespace qb::sync
