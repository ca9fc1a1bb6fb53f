/*
 * Runs the updater end to end against a loopback HTTPS server. A test writes a package into the
 * served folder, signs it, publishes a manifest that carries the signature, and then calls check,
 * download and install in that order on an updater that takes itself for 0.1.4. Signing reads the
 * package as it is at that moment, so the file has to be written first, and a later change to it
 * breaks the signature. Keys, certificate, served site and installed program share one temporary
 * folder per test. Refusals are compared by error text, and the installed program is read back to
 * see whether it changed.
 */
#include "desktop/shell/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/text/base64.hpp"
#include "testing/errors.hpp"
#include "testing/line_process.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::shell {
namespace {

namespace fs = std::filesystem;

// `command -v` finds bare names through PATH and also accepts an absolute path, so one check
// serves for `minisign` and `/usr/bin/python3`. The name goes into the shell text unquoted and has
// to be a plain word.
bool updater_test_has(const std::string& program) {
  return testing::run_process({"sh", "-c", "command -v " + program}).status == 0;
}

// Throws instead of using an ASSERT, because ASSERT needs a void function and sign(), which
// returns a string, calls this too.
void updater_test_run(const std::vector<std::string>& argv, const fs::path& cwd) {
  auto result = testing::run_process(argv, {.cwd = cwd});
  if (result.status != 0) throw std::runtime_error(argv[0] + " failed: " + result.err);
}

// Keys made and files signed by the minisign tool, served over loopback HTTPS under the name
// updates.test.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the server is started with the certificate and the site folder, and url(),
  // publish() and updater() need the port it reports. A skip here also keeps the test body from
  // running.
  void SetUp() override {
    for (const char* program : {"minisign", "openssl", "/usr/bin/python3"})
      if (!updater_test_has(program)) GTEST_SKIP() << program << " is not installed";
    // The updater is given the public half of "key"; "other" is there to make signatures by a key
    // it was not given.
    make_key("key");
    make_key("other");
    // The certificate is self-signed, so updater() can name the same file as its CA. The
    // subjectAltName has to carry updates.test, since host names are matched against it, and
    // `-nodes` leaves the private key without a passphrase.
    updater_test_run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-keyout", "server.key", "-out", "server.pem", "-days", "2", "-subj", "/CN=updates.test",
                      "-addext", "subjectAltName=DNS:updates.test"},
                     dir.path());
    fs::create_directories(dir / "site" / "updates");
    server.emplace(std::vector<std::string>{"/usr/bin/python3", (testing::source_dir() / "tests/fakes/https_files.py").string(),
                                            (dir / "server.pem").string(), (dir / "server.key").string(),
                                            (dir / "site").string()},
                   std::map<std::string, std::string>{});
    // The server picks the port and reports it as its first line. For "port 40123", substr(5)
    // leaves "40123", and stoi stops at the first character that is not a digit, so a line end
    // does no harm.
    std::string line = server->until("\n", std::chrono::seconds(20));
    ASSERT_TRUE(line.starts_with("port ")) << line;
    port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    fs::create_directories(dir / "app");
    // Tests read this text back: "old build" still there means that nothing was installed.
    testing::write_file(dir / "app" / "quillbarrow", "old build");
  }

  // `-W` makes the secret key without a password, so minisign does not stop to ask for one.
  void make_key(const std::string& name) {
    updater_test_run({"minisign", "-G", "-W", "-p", name + ".pub", "-s", name + ".key"}, dir.path());
  }

  // Signs `file` (in the site folder) as the build `version` with the key `key`; returns the
  // signature file's text.
  std::string sign(const std::string& file, const std::string& version, const std::string& key = "key",
                   bool legacy = false) {
    // For "pkg" and "0.1.3" the trusted comment is "release pkg", a tab, "version:0.1.3". An empty
    // version leaves the field out, which gives a valid signature that names no version.
    std::string comment = "release " + file;
    if (!version.empty()) comment += "\tversion:" + version;
    // The signature file lies outside the served folder, so it reaches the updater through the
    // manifest alone. Signing the same file again overwrites it, which is why the text is
    // returned: a test can hold several signatures of one package.
    std::vector<std::string> argv = {"minisign", "-S", "-s", (dir / (key + ".key")).string(), "-m",
                                     (dir / "site" / file).string(), "-x", (dir / (file + ".minisig")).string(),
                                     "-t", comment};
    if (legacy) argv.push_back("-l");
    updater_test_run(argv, dir.path());
    return testing::read_file(dir / (file + ".minisig"));
  }

  std::string url(const std::string& path) const { return "https://updates.test:" + std::to_string(port) + path; }

  // Publishes `version` with the package `file` and this signature text.
  void publish(const std::string& version, const std::string& file, const std::string& signature,
               const std::string& package_url = "") {
    // The entry is filed under update_target(), so the manifest fits whichever machine runs the
    // test. The signature's whole text, comment lines included, is base64-encoded. Each call
    // replaces the manifest published before.
    Json manifest = {{"version", version},
                     {"notes", "Faster start"},
                     {"pub_date", "2026-12-17T12:00:00Z"},
                     {"platforms",
                      {{update_target(), {{"url", package_url.empty() ? url("/" + file) : package_url},
                                          {"signature", base64_encode(signature)}}}}}};
    testing::write_file(dir / "site" / "updates" / "latest.json", manifest.dump());
  }

  // Each call builds a new updater, which knows nothing of a check or download made by another
  // one.
  Updater updater(std::string manifest_url = "") {
    HttpClientOptions http;
    http.extra_ca_file = (dir / "server.pem").string();
    // Sends the name to the loopback server without DNS, while URLs keep the host name that the
    // certificate was made for.
    http.host_overrides.push_back({"updates.test", port, "127.0.0.1"});
    // The source takes the key file base64-encoded as a whole, whereas verify_minisign() takes its
    // plain text.
    UpdaterSource source{manifest_url.empty() ? url("/updates/latest.json") : manifest_url,
                         base64_encode(testing::read_file(dir / "key.pub"))};
    return Updater(source, parse_version("0.1.4"), http, dir / "app" / "quillbarrow");
  }

  // Declared before the server and so destroyed after it: the folder outlives the process object
  // that serves from it.
  testing::TempDir dir;
  std::optional<testing::LineProcess> server;
  uint16_t port = 0;
};

TEST_F(UpdaterTest, ANewerSignedPackageIsCheckedDownloadedAndInstalled) {
  testing::write_file(dir / "site" / "pkg-0.1.5", "new build 0.1.5");
  // Both the manifest and the signature say "v0.1.5"; the offered version below comes out without
  // the "v".
  publish("v0.1.5", "pkg-0.1.5", sign("pkg-0.1.5", "v0.1.5"));
  auto u = updater();
  auto info = u.check();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.1.5");
  EXPECT_EQ(info->current_version, "0.1.4");
  EXPECT_EQ(info->notes, "Faster start");
  EXPECT_EQ(info->date, "2026-12-17T12:00:00Z");
  EXPECT_EQ(u.download(), std::string("new build 0.1.5").size());
  // Downloading leaves the installed program alone; install() is the step that replaces it.
  EXPECT_EQ(testing::read_file(dir / "app" / "quillbarrow"), "old build");
  u.install();
  EXPECT_EQ(testing::read_file(dir / "app" / "quillbarrow"), "new build 0.1.5");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "app" / "quillbarrow").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. With 0755 the new program can be
  // run at once.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Installing uses up the download, so a second call has nothing left to install.
  EXPECT_EQ(testing::error_of([&] { u.install(); }), "no update downloaded");
}

TEST_F(UpdaterTest, TheSameOrAnOlderVersionIsNoUpdate) {
  testing::write_file(dir / "site" / "pkg", "build");
  // The release candidate is newer than 0.1.4 and is offered; the other two give an empty result,
  // not an error. 0.1.3 is signed as 0.1.3 here, so the manifest's own version settles the matter
  // before the signed one could be refused as a downgrade.
  for (const char* version : {"0.1.4", "0.1.3", "0.1.5-rc.1+x"}) {
    publish(version, "pkg", sign("pkg", version));
    auto u = updater();
    bool prerelease = std::string(version).find("rc") != std::string::npos;
    EXPECT_EQ(u.check().has_value(), prerelease) << version;
  }
  EXPECT_EQ(testing::error_of([&] { updater().download(); }), "no update to download");
}

TEST_F(UpdaterTest, APackageThatDoesNotVerifyIsNeverInstalled) {
  testing::write_file(dir / "site" / "pkg", "genuine");
  std::string genuine = sign("pkg", "0.2.0");
  // Overwriting the file after signing leaves the signature itself intact. check() therefore
  // passes, and the mismatch shows when download() has the bytes.
  testing::write_file(dir / "site" / "pkg", "tampered");
  publish("0.2.0", "pkg", genuine);
  auto u = updater();
  ASSERT_TRUE(u.check());
  EXPECT_EQ(testing::error_chain_of([&] { u.download(); }),
            "the update package's signature does not verify: the signature does not match the file");
  EXPECT_EQ(testing::error_of([&] { u.install(); }), "no update downloaded");
  EXPECT_EQ(testing::read_file(dir / "app" / "quillbarrow"), "old build");
}

// The manifest is not signed: what it offers is what the package's signature names, and a build
// signed as this one or older is refused however new the manifest calls it.
TEST_F(UpdaterTest, TheOfferedVersionIsTheSignedOneAndNeverADowngrade) {
  // The signatures all cover the same bytes, so the cases differ just in signed version, key or
  // edited comment.
  testing::write_file(dir / "site" / "pkg", "signed build");
  const std::string old_build = sign("pkg", "0.1.3");
  const std::string same_build = sign("pkg", "0.1.4");
  const std::string newer_build = sign("pkg", "0.2.0");
  const std::string by_other_key = sign("pkg", "0.2.0", "other");
  const std::string unversioned = sign("pkg", "");
  std::string relabelled = old_build;
  // Both texts are 13 characters long, so the signature keeps its layout and fails because the
  // comment itself is signed.
  relabelled.replace(relabelled.find("version:0.1.3"), 13, "version:0.2.0");
  struct Case {
    const char* offered;
    std::string signature;
    std::string error;
  };
  // Each case fails in check(), before a download. Being newer than 0.1.4 is not enough: a package
  // signed as 0.2.0 but offered as 0.3.0 is refused because the two versions differ.
  const Case cases[] = {
      {"0.2.0", old_build, "the update's package is signed as 0.1.3, which is not newer than this build (0.1.4)"},
      {"0.2.0", same_build, "the update's package is signed as 0.1.4, which is not newer than this build (0.1.4)"},
      {"0.3.0", newer_build, "the update manifest says 0.3.0 but its package is signed as 0.2.0"},
      {"0.2.0", relabelled, "the update's signature does not verify: the signature's trusted comment does not match"},
      {"0.2.0", by_other_key, "the update's signature does not verify: the signature was made with another key"},
      {"0.2.0", unversioned, "the update's signature names no version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    publish(c.offered, "pkg", c.signature);
    auto u = updater();
    EXPECT_EQ(testing::error_chain_of([&] { u.check(); }), c.error);
    // A failed check leaves no offer behind for download() to act on.
    EXPECT_EQ(testing::error_of([&] { u.download(); }), "no update to download");
    EXPECT_EQ(testing::read_file(dir / "app" / "quillbarrow"), "old build");
  }
  // The build the signature names is the one offered and installed.
  publish("0.2.0", "pkg", newer_build);
  auto u = updater();
  auto info = u.check();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "0.2.0");
  u.download();
  u.install();
  EXPECT_EQ(testing::read_file(dir / "app" / "quillbarrow"), "signed build");
  // The version field ends at the space, its "v" is dropped, and the fields around it are passed
  // over.
  EXPECT_EQ(signed_version("timestamp:1\tversion:v1.2.3-rc.1 file:x"), parse_version("1.2.3-rc.1"));
}

TEST_F(UpdaterTest, SourcesAndPackagesOutsideHttpsAreRefused) {
  EXPECT_EQ(testing::error_of([] {
              Updater({"", ""}, parse_version("0.1.4"), {}, "/nonexistent/quillbarrow").check();
            }),
            "no update source");
  // An address without a public key counts as no source too.
  EXPECT_EQ(testing::error_of([] {
              Updater({"https://updates.test/updates/latest.json", ""}, parse_version("0.1.4"), {}, "/x").check();
            }),
            "no update source");
  testing::write_file(dir / "site" / "pkg", "build");
  publish("0.2.0", "pkg", sign("pkg", "0.2.0"), "http://updates.test/pkg");
  EXPECT_EQ(testing::error_of([&] { updater().check(); }), "the update package URL `http://updates.test/pkg` is not https");
  // These begin with the right scheme, one in capitals, but lack the `//`, so they get an error of
  // their own and not "is not https".
  for (const char* url : {"https:updates.test/pkg", "https:/updates.test/pkg", "HTTPS:updates.test/pkg"}) {
    publish("0.2.0", "pkg", sign("pkg", "0.2.0"), url);
    EXPECT_EQ(testing::error_of([&] { updater().check(); }),
              fmt::format("the update package URL `{}` has no `//` before its host", url));
  }
  EXPECT_EQ(testing::error_of([&] { updater("http://updates.test/updates/latest.json").check(); }),
            "the update manifest URL `http://updates.test/updates/latest.json` is not https");
  testing::write_file(dir / "site" / "updates" / "latest.json", "{\"version\": ");
  EXPECT_EQ(testing::error_of([&] { updater().check(); }), "the update manifest is not JSON");
  fs::remove(dir / "site" / "updates" / "latest.json");
  EXPECT_EQ(testing::error_of([&] { updater().check(); }), "the update manifest answered 404 Not Found");
}

TEST_F(UpdaterTest, MinisignSignaturesVerifyBothFormsAndCoverTheTrustedComment) {
  testing::write_file(dir / "site" / "data", "some bytes to sign");
  std::string public_key = testing::read_file(dir / "key.pub");
  std::string prehashed = sign("data", "0.2.0");
  std::string legacy = sign("data", "0.2.0", "key", true);
  // Shows that the legacy option took effect; otherwise the loop would check one form twice.
  EXPECT_NE(prehashed, legacy);
  for (const auto& signature : {prehashed, legacy}) {
    EXPECT_EQ(testing::error_of([&] { verify_minisign(public_key, signature, "some bytes to sign"); }),
              testing::kNoError);
    EXPECT_EQ(verify_minisign(public_key, signature, "some bytes to sign"), "release data\tversion:0.2.0");
    // Takes no file contents, so the signed version can be read before the package is fetched.
    EXPECT_EQ(verified_trusted_comment(public_key, signature), "release data\tversion:0.2.0");
  }

  std::string altered_comment = prehashed;
  altered_comment.replace(altered_comment.find("release data"), 12, "release evil");
  // Cuts off the trusted comment and the signature over it, leaving the first two lines.
  std::string truncated = prehashed.substr(0, prehashed.find("trusted comment"));
  std::string garbled = prehashed;
  // Changes the fifth character of the base64 line. The result may be another base64 character or
  // none at all ('Z' becomes '['), so the check below accepts whichever error comes.
  garbled[garbled.find('\n') + 5] ^= 1;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {altered_comment, "the signature's trusted comment does not match"},
      {truncated, "the signature is not a minisign signature"},
      {"untrusted comment: x\nnot base64\ntrusted comment: y\nzz\n", "the signature is not a minisign signature"},
  };
  for (const auto& [signature, error] : cases)
    EXPECT_EQ(testing::error_of([&] { verify_minisign(public_key, signature, "some bytes to sign"); }), error);
  EXPECT_NE(testing::error_of([&] { verify_minisign(public_key, garbled, "some bytes to sign"); }), testing::kNoError);
  EXPECT_EQ(testing::error_of([&] { verify_minisign(public_key, prehashed, "some bytes to sign!"); }),
            "the signature does not match the file");
  // This key has its comment line but no key line, and the error names the key, not the signature.
  EXPECT_EQ(testing::error_of([&] { verify_minisign("untrusted comment: x\n", prehashed, "x"); }),
            "the public key is not a minisign public key");
}

}  // namespace
}  // namespace qb::desktop::shell
