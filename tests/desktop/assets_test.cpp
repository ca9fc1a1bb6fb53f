// The asset table built from ui/: the same files as the bundle, unpacked byte for byte, with the
// script hashes the pages' policy carries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "desktop/shell/assets.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/text/base64.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::shell {
namespace {

namespace fs = std::filesystem;

fs::path bundle_dir() { return testing::bin_dir() / "ui" / "dist"; }

// Builds the hash as a content-security policy writes it in a source list: base64 of the raw
// digest bytes, not of hex text, with the single quotes as part of the value.
std::string script_hash(const std::string& bytes) {
  auto digest = sha256(bytes);
  return "'sha256-" + base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())) + "'";
}

TEST(AssetTable, HoldsTheBundleFileForFileWithItsScriptHashes) {
  ASSERT_TRUE(fs::exists(bundle_dir() / "index.html")) << bundle_dir();
  std::vector<std::string> bundle_paths, hashes;
  for (const auto& entry : fs::recursive_directory_iterator(bundle_dir())) {
    if (!entry.is_regular_file()) continue;
    // Table keys start with a slash and use forward slashes on every platform, hence
    // generic_string().
    std::string path = "/" + fs::relative(entry.path(), bundle_dir()).generic_string();
    bundle_paths.push_back(path);
    std::string bytes = testing::read_file(entry.path());
    auto asset = find_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->path, path);
    // Compared inside EXPECT_TRUE so that a mismatch prints the path instead of two whole files.
    EXPECT_TRUE(asset->body == bytes) << path;
    if (path.ends_with(".js")) {
      EXPECT_EQ(asset->mime, "text/javascript; charset=utf-8");
      hashes.push_back(script_hash(bytes));
    }
  }
  // Directory iteration has no set order, so the expected lists are sorted. The table's paths and
  // the policy's hashes are compared as they come, so both must already be in ascending order.
  std::sort(bundle_paths.begin(), bundle_paths.end());
  std::sort(hashes.begin(), hashes.end());
  // With no script in the bundle, the hash comparison below could pass on two empty lists.
  ASSERT_FALSE(hashes.empty());

  std::vector<std::string> table_paths;
  for (const auto& packed : all_assets()) table_paths.emplace_back(packed.path);
  EXPECT_EQ(table_paths, bundle_paths);
  auto policy_hashes = policy_hashes_for("/index.html");
  EXPECT_EQ(std::vector<std::string>(policy_hashes.begin(), policy_hashes.end()), hashes);

  auto index = find_asset("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  // qb serve fills this exact element with its token.
  EXPECT_NE(index->body.find("<meta name=\"qb-token\" content=\"\">"), std::string::npos);
  // Nothing inline: every script comes from the table.
  EXPECT_EQ(index->body.find("<script>"), std::string::npos);
}

// Lookup is by exact path: the leading slash is required, letter case counts, ".." is not resolved
// and a folder is not an asset.
TEST(AssetTable, FindsOnlyItsOwnPaths) {
  for (const char* path : {"/missing.js", "/../index.html", "index.html", "/assets", "/assets/", "/INDEX.HTML"})
    EXPECT_FALSE(find_asset(path)) << path;
}

TEST(AssetTable, AddsTheHashesToTheScriptSources) {
  // Each hash brings its own leading space, so `h` can directly follow the last script source.
  std::string h;
  for (auto hash : policy_hashes_for("/index.html")) h += " " + std::string(hash);
  struct Case {
    std::string policy, expected;
  };
  // Hashes go at the end of script-src, wherever it stands; script-src-elem must not be taken for
  // it. Without a script-src, one with 'self' is appended: "default-src 'self';" gains "
  // script-src 'self'" and the hashes, with no second semicolon, and an empty policy gets no
  // separator.
  const Case cases[] = {
      {"default-src 'none'; script-src app:; style-src app:", "default-src 'none'; script-src app:" + h + "; style-src app:"},
      {"script-src 'self'", "script-src 'self'" + h},
      {"default-src 'self'; img-src 'self' data:", "default-src 'self'; img-src 'self' data:; script-src 'self'" + h},
      {"default-src 'self';", "default-src 'self'; script-src 'self'" + h},
      {"script-src-elem app:; script-src app:", "script-src-elem app:; script-src app:" + h},
      {"", "script-src 'self'" + h},
  };
  for (const auto& c : cases) EXPECT_EQ(policy_with_hashes(c.policy, "/index.html"), c.expected) << c.policy;
  const std::string policy = "default-src 'none'; script-src app:";
  // A style sheet's path gets the same policy as the page.
  EXPECT_EQ(policy_with_hashes(policy, "/assets/x.css"), policy_with_hashes(policy, "/index.html"));
}

}  // namespace
}  // namespace qb::desktop::shell
