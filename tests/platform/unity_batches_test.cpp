// The suites compile in unity batches (cmake/modules.cmake): several test files become one
// translation unit, and their file-local helpers share one scope. Two files defining a helper of
// the same name either fail to compile or, when the parameters differ, silently call each
// other's helper as an overload. This check keeps the names a suite's files define at file level
// apart. Like the layout check it reads the sources, so every test run checks every suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/testing.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;

// Folders below tests/ that are not a module's suite (programs are executables of their own).
const std::set<std::string> kNotSuites = {"fakes", "testing", "fuzz", "programs"};

// The files tests/CMakeLists.txt keeps out of the batches (SKIP_UNITY_BUILD_INCLUSION), relative
// to tests/.
std::set<std::string> files_outside_batches() {
  const std::string cmake = testing::read_file(testing::source_dir() / "tests" / "CMakeLists.txt");
  const size_t end = cmake.find("SKIP_UNITY_BUILD_INCLUSION");
  if (end == std::string::npos) return {};
  const size_t start = cmake.rfind("set_source_files_properties(", end);
  std::istringstream words(cmake.substr(start, end - start));
  std::set<std::string> files;
  for (std::string w; words >> w;)
    if (w.ends_with(".cpp")) files.insert(w);
  return files;
}

// The names a test file defines at file level: functions, types and constants written from the
// first column, as this tree's style writes every namespace-level definition.
std::set<std::string> file_level_names(const fs::path& file) {
  static const std::regex type(R"(^(?:struct|class|enum class|enum|union)\s+(\w+))");
  static const std::regex constant(R"(^(?:static\s+|inline\s+)*(?:constexpr|const)\s[^=(]*?[\s*&](\w+)(?:\[\d*\])?\s*[={])");
  static const std::regex function(R"(^[\w:<>,&*\s]+?[\s*&](\w+)\()");
  static const std::vector<std::string> not_definitions = {"TEST", "namespace", "using", "template", "return",
                                                           "static_assert", "extern", "typedef", "}", "#", "//"};
  std::set<std::string> names;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0]))) continue;
    if (std::any_of(not_definitions.begin(), not_definitions.end(),
                    [&](const std::string& p) { return line.starts_with(p); }))
      continue;
    std::smatch m;
    if (std::regex_search(line, m, type) || std::regex_search(line, m, constant) ||
        std::regex_search(line, m, function))
      names.insert(m[1]);
  }
  return names;
}

TEST(UnityBatches, NoTwoFilesOfASuiteDefineTheSameFileLevelName) {
  const fs::path tests = testing::source_dir() / "tests";
  const std::set<std::string> outside = files_outside_batches();
  size_t files_read = 0;
  for (const auto& suite : fs::directory_iterator(tests)) {
    if (!suite.is_directory() || kNotSuites.count(suite.path().filename().string())) continue;
    std::map<std::string, std::vector<std::string>> defined_in;
    for (const auto& entry : fs::recursive_directory_iterator(suite.path())) {
      const std::string rel = fs::relative(entry.path(), tests).generic_string();
      if (entry.path().extension() != ".cpp" || outside.count(rel)) continue;
      ++files_read;
      for (const std::string& name : file_level_names(entry.path())) defined_in[name].push_back(rel);
    }
    for (auto& [name, files] : defined_in) {
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files.size(), 1u) << "'" << name << "' is defined in " << ::testing::PrintToString(files)
                                  << ", which compile together: rename one, or list a file as compiled on its own in "
                                     "tests/CMakeLists.txt";
    }
  }
  EXPECT_GT(files_read, 50u) << "the suites' files were not found under " << tests;
}

// The parser finds what the check relies on, and nothing inside a body.
TEST(UnityBatches, FileLevelNamesAreFunctionsTypesAndConstants) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sample_test.cpp";
  testing::write_file(file,
                      "namespace qb {\n"
                      "namespace {\n"
                      "const std::string kHere = \"here\";\n"
                      "constexpr int kSizes[] = {1, 2};\n"
                      "struct Case {\n"
                      "  int inner(int x) { return x; }\n"
                      "};\n"
                      "enum class Light { red };\n"
                      "learnlog::Event learned(const char* text) {\n"
                      "  return make(text);\n"
                      "}\n"
                      "std::vector<std::pair<int, int>> pairs_of(int n);\n"
                      "TEST(Sample, Works) { EXPECT_TRUE(helper()); }\n"
                      "INSTANTIATE_TEST_SUITE_P(All, Sample, ::testing::Values(1));\n"
                      "}  // namespace\n"
                      "}  // namespace qb\n");
  EXPECT_EQ(file_level_names(file),
            (std::set<std::string>{"kHere", "kSizes", "Case", "Light", "learned", "pairs_of"}));
}

}  // namespace
}  // namespace qb
