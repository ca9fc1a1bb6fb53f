// Getting a chromedriver without one on the PATH: the installed chromium's version picks it from
// a loopback index server, it is downloaded once, unpacked safely and reused.
#include <gtest/gtest.h>

#include "core/webtest/driver.hpp"
// The store's word tables are evaluated before the zip helper below: in one unity batch the other
// order trips the compiler.
#include "core/webtest/page.hpp"
#include "fakes/fake_llm.hpp"
#include "platform/json/json.hpp"
#include "platform/net/http_client.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/stderr_capture.hpp"
#include "testing/testing.hpp"

namespace qb::core::webtest {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using qb::testing::FakeLlm;
using qb::testing::StderrCapture;

// A zip with `entries` (name -> text) made by Python's zipfile; executable bits kept.
fs::path make_zip(const fs::path& zip, const std::vector<std::pair<std::string, std::string>>& entries) {
  // Writes a small Python script beside the archive and runs it. Names and texts go in as JSON
  // strings, which Python reads as its own literals for the plain text used here. The upper 16
  // bits of external_attr hold the Unix mode, here a regular file with 0755.
  std::string script = "import zipfile, sys\nz = zipfile.ZipFile(sys.argv[1], 'w')\n";
  for (const auto& [name, text] : entries) {
    script += "i = zipfile.ZipInfo(" + Json(name).dump() + ")\ni.external_attr = 0o100755 << 16\n";
    script += "z.writestr(i, " + Json(text).dump() + ")\n";
  }
  script += "z.close()\n";
  qb::testing::write_file(zip.string() + ".py", script);
  EXPECT_EQ(std::system(("/usr/bin/python3 '" + zip.string() + ".py' '" + zip.string() + "'").c_str()), 0);
  return zip;
}

// Sets up a machine that has a chromium but no chromedriver on its PATH. A test describes the
// published versions with entry(), hands them to serve(), and afterwards reads from targets() what
// was asked for, in order.
class ChromedriverDownload : public ::testing::Test {
 protected:
  ChromedriverDownload() {
    fs::create_directories(bin_);
    // Stands in for the browser when its version is asked; it only prints the line.
    qb::testing::write_file(bin_ / "chromium", "#!/bin/sh\necho 'Chromium " + version_ + " built on Debian'\n");
    fs::permissions(bin_ / "chromium", fs::perms::owner_all);
    // The PATH holds this one directory, so a chromedriver installed on the machine is not found
    // and the download is needed. The scripts therefore name python3 and the real chromedriver by
    // full path.
    env_.set("PATH", bin_.string());
    env_.set("QUILLBARROW_HOME", (dir_ / "home").string());
    env_.set("QUILLBARROW_DRIVERS", std::nullopt);
    // The packed executable is a script that hands over to the real chromedriver, so a start after
    // the download really works.
    make_zip(dir_ / "cd.zip", {{"chromedriver-linux64/chromedriver", "#!/bin/sh\nexec /usr/bin/chromedriver \"$@\"\n"}});
  }
  // The entry for another platform comes first, so taking the first download without looking at
  // its platform would fail.
  Json entry(const std::string& url) const {
    return {{"downloads", {{"chromedriver", Json::array({{{"platform", "win64"}, {"url", "https://x/"}},
                                                         {{"platform", "linux64"}, {"url", url}}})}}}};
  }
  // Each call makes a new server with an empty request list, and the index variable has to follow
  // it to the new address.
  void serve(const Json& known, const Json& latest) {
    server_ = std::make_unique<FakeLlm>(
        Json{{"routes",
              {{"GET /chrome-for-testing/known-good-versions-with-downloads.json", Json::array({{{"json", known}}})},
               {"GET /chrome-for-testing/latest-patch-versions-per-build-with-downloads.json",
                Json::array({{{"json", latest}}})},
               {"GET /dl/cd.zip", Json::array({{{"file", (dir_ / "cd.zip").string()}}})}}}},
        "fake_webdriver");
    env_.set("QUILLBARROW_CHROME_INDEX", server_->url());
  }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const Json& r : server_->requests()) out.push_back(r["target"]);
    return out;
  }
  // The archive's own folder stays part of the path below the directory named after the version.
  fs::path executable() const {
    return dir_ / "home" / "drivers" / ("chromedriver-" + version_) / "chromedriver-linux64" / "chromedriver";
  }

  std::string version_ = "131.0.6778.86";
  qb::testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path bin_ = dir_ / "bin";
  qb::testing::ScopedEnv env_;
  std::unique_ptr<FakeLlm> server_;
};

TEST_F(ChromedriverDownload, KnownGoodDownloadOnceThenTheCache) {
  if (!fs::exists("/usr/bin/chromedriver")) GTEST_SKIP() << "chromedriver is not installed";
  Json known = {{"versions", Json::array({Json{{"version", "1.0.0.0"}}, Json{{"version", version_}}})}};
  // The request for /dl/cd.zip expected below shows that {self} becomes the fake server's address.
  known["versions"][1].update(entry("{self}/dl/cd.zip"));
  serve(known, Json::object());
  {
    StderrCapture err;
    {
      LocalDriver driver = start_chromedriver();
      EXPECT_EQ(HttpClient().get(driver.url + "/status").status, 200);
    }
    // The exact comparison also shows that nothing else was printed during the start.
    EXPECT_EQ(err.take(), "Downloading chromedriver " + version_ + " for linux64…\n");
  }
  EXPECT_TRUE(fs::is_regular_file(executable()));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/chrome-for-testing/known-good-versions-with-downloads.json", "/dl/cd.zip"}));
  StderrCapture err;
  { LocalDriver again = start_chromedriver(); }
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(targets().size(), 2u);  // the cache: nothing asked
}

TEST_F(ChromedriverDownload, LatestPatchFallbackAndNothingPublished) {
  // Builds are keyed by the first three parts of the version: 131.0.6778.86 belongs to 131.0.6778.
  Json latest = {{"builds", {{"131.0.6778", Json::object()}}}};
  latest["builds"]["131.0.6778"].update(entry("{self}/dl/cd.zip"));
  // The exact version is listed but has no chromedriver, which is what leads to the second index.
  serve({{"versions", Json::array({Json{{"version", version_}, {"downloads", {{"chromedriver", Json::array()}}}}})}},
        latest);
  {
    StderrCapture quiet;
    // Two parents up from the executable is the version's directory, the place to unpack into.
    download_chromedriver(version_, "linux64", executable().parent_path().parent_path(), executable());
  }
  EXPECT_TRUE(fs::is_regular_file(executable()));
  EXPECT_EQ(targets(), (std::vector<std::string>{"/chrome-for-testing/known-good-versions-with-downloads.json",
                                                 "/chrome-for-testing/latest-patch-versions-per-build-with-downloads.json",
                                                 "/dl/cd.zip"}));
  // Now the build is known but offers no downloads, so both indexes come up empty.
  serve({{"versions", Json::array()}}, {{"builds", {{"131.0.6778", Json::object()}}}});
  StderrCapture quiet;
  EXPECT_EQ(error_of([&] { download_chromedriver("131.0.6778.87", "linux64", dir_ / "v", dir_ / "v" / "x"); }),
            "no chromedriver published for Chrome 131.0.6778.87");
}

TEST_F(ChromedriverDownload, UnsafeAddressesAndArchivesAreRefused) {
  Json known = {{"versions", Json::array({Json{{"version", version_}}})}};
  // Plain http is refused for this host, although the loopback server of the other cases is also
  // reached over http.
  known["versions"][0].update(entry("http://example.com/cd.zip"));
  serve(known, Json::object());
  StderrCapture quiet;
  EXPECT_EQ(error_of([&] { download_chromedriver(version_, "linux64", dir_ / "v", dir_ / "v" / "x"); }),
            "refusing to download chromedriver from http://example.com/cd.zip: only HTTPS addresses are allowed");
  // The second entry is a normal one, so the refusal must come from the name that climbs out of
  // the directory.
  make_zip(dir_ / "cd.zip", {{"../escaped", "x"}, {"chromedriver-linux64/chromedriver", "x"}});
  known["versions"][0].update(entry("{self}/dl/cd.zip"));
  serve(known, Json::object());
  std::string refused = error_of([&] { download_chromedriver(version_, "linux64", dir_ / "drv" / "v", dir_ / "x"); });
  quiet.take();
  // Compares only the first 28 characters, which leaves the rest of the message open.
  EXPECT_EQ(refused.substr(0, 28), "unzipping chromedriver faile") << refused;
  // Unpacking happens in a temporary directory inside drv, so "../escaped" would land here.
  // Neither that directory nor the final one may remain after the failure, or a later start could
  // take a partial unpack for a finished one.
  EXPECT_FALSE(fs::exists(dir_ / "drv" / "escaped"));
  EXPECT_FALSE(fs::exists(dir_ / "drv" / "v"));
  EXPECT_FALSE(fs::exists(dir_ / "drv" / (".chromedriver-" + version_ + ".unpacking")));
}

}  // namespace
}  // namespace qb::core::webtest
