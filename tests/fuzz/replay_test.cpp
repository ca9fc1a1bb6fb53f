// Every saved input of every fuzz target (corpus/<target>/: seeds and each input that once
// failed) run through the target's own function, in the ordinary build: a fixed fault stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "fuzz_target.hpp"
#include "testing/testing.hpp"

namespace qb::fuzz {

namespace {

namespace fs = std::filesystem;

// A function-local static is built on the first call, so a registration that runs while another
// source file's globals initialise finds a ready map, whatever the order of the files.
std::map<std::string, Target, std::less<>>& targets() {
  static std::map<std::string, Target, std::less<>> all;
  return all;
}

fs::path corpus_dir() { return qb::testing::source_dir() / "tests" / "fuzz" / "corpus"; }

std::vector<std::string> target_names() {
  std::vector<std::string> names;
  for (const auto& [name, target] : targets()) names.push_back(name);
  return names;
}

class FuzzCorpus : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EverySavedInputPasses) {
  const Target target = targets().at(GetParam());
  std::vector<fs::path> files;
  // The iterator throws, and so fails the test, when a target has no corpus folder. Its order is
  // unspecified, hence the sort below.
  for (const auto& entry : fs::directory_iterator(corpus_dir() / GetParam())) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  EXPECT_GE(files.size(), 3u) << "a corpus is seeded with a few valid inputs";
  for (const fs::path& file : files) {
    try {
      target(qb::testing::read_file(file));
    } catch (const std::exception& e) {
      // Records the failure without leaving the loop, so the later files still run.
      ADD_FAILURE() << file.filename() << ": " << e.what();
    }
  }
}

// Googletest evaluates the name list in InitGoogleTest, after static initialisation, so targets
// registered by then each get a test.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(target_names()),
                         [](const auto& info) { return info.param; });

TEST(FuzzCorpusFolders, EachBelongsToATarget) {
  for (const auto& entry : fs::directory_iterator(corpus_dir())) {
    EXPECT_TRUE(targets().count(entry.path().filename().string())) << entry.path();
  }
}

}  // namespace

// A name already taken keeps its first function, since emplace does not replace.
bool register_target(std::string_view name, Target target) {
  targets().emplace(name, target);
  return true;
}

}  // namespace qb::fuzz
