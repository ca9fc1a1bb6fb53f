// A fresh private folder in the temporary folder: its own each time, 0700 whatever the umask,
// gone with what was put in it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/fs/private_folder.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {
namespace fs = std::filesystem;

TEST(PrivateTempFolder, IsFreshPrivateAndGoesWithItsContents) {
  qb::testing::TempDir tmp;
  qb::testing::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  const mode_t old_mask = ::umask(0);
  fs::path first_path;
  {
    PrivateTempFolder first("qb-run");
    PrivateTempFolder second("qb-run");
    first_path = first.path();
    EXPECT_EQ(first.path().parent_path(), tmp.path());
    EXPECT_TRUE(first.path().filename().string().starts_with("qb-run-"));
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(qb::testing::mode_of(first.path()), 0700u);
    EXPECT_TRUE(fs::is_empty(first.path()));
    fs::create_directories(first.path() / ".claude");
    qb::testing::write_file(first.path() / ".claude" / "settings.json", "{}");
  }
  ::umask(old_mask);
  EXPECT_FALSE(fs::exists(first_path));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace qb
