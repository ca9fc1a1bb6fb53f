// The modules and the suites compile in unity batches (cmake/modules.cmake): several files
// become one translation unit, and their file-local helpers share one scope. Two files defining a
// helper of the same name either fail to compile or, when the parameters differ, silently call
// each other's helper as an overload. This check keeps the names a suite's files define at file
// level, and those a module's files define file-locally, apart. Like the layout check it reads the
// sources, so every test run checks every module and suite.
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

// The .cpp files named in `cmake` between `start` and `end` (as written there, relative to
// the tree they belong to).
std::set<std::string> cpp_files_listed(const std::string& cmake, const std::string& start, const std::string& end) {
  const size_t from = cmake.find(start);
  if (from == std::string::npos) return {};
  const size_t to = cmake.find(end, from + start.size());
  std::istringstream words(cmake.substr(from, to == std::string::npos ? std::string::npos : to - from));
  std::set<std::string> files;
  for (std::string w; words >> w;)
    if (w.ends_with(".cpp")) files.insert(w);
  return files;
}

// The files tests/CMakeLists.txt keeps out of the batches (SKIP_UNITY_BUILD_INCLUSION), relative
// to tests/.
std::set<std::string> test_files_outside_batches() {
  const std::string cmake = testing::read_file(testing::source_dir() / "tests" / "CMakeLists.txt");
  const size_t end = cmake.find("SKIP_UNITY_BUILD_INCLUSION");
  if (end == std::string::npos) return {};
  const size_t start = cmake.rfind("set_source_files_properties(", end);
  return cpp_files_listed(cmake.substr(start, end - start), "set_source_files_properties(", "SKIP_UNITY_BUILD_INCLUSION");
}

// The modules' files kept out of the batches (QB_SOURCES_OUTSIDE_BATCHES), relative to src/.
std::set<std::string> module_files_outside_batches() {
  return cpp_files_listed(testing::read_file(testing::source_dir() / "cmake" / "modules.cmake"),
                          "set(QB_SOURCES_OUTSIDE_BATCHES", ")");
}

enum class Scope { file_level, file_local };

// The names a file defines at file level: functions, types and constants written from the first
// column, as this tree's style writes every namespace-level definition. With Scope::file_local,
// only those inside an anonymous namespace or declared static: a module's other names have
// external linkage, so the linker already keeps them apart.
std::set<std::string> file_level_names(const fs::path& file, Scope scope = Scope::file_level) {
  static const std::regex type(R"(^(?:struct|class|enum class|enum|union)\s+(\w+))");
  static const std::regex constant(R"(^(?:static\s+|inline\s+)*(?:constexpr|const)\s[^=(]*?[\s*&](\w+)(?:\[\d*\])?\s*[={])");
  static const std::regex function(R"(^[\w:<>,&*\s]+?[\s*&](\w+)\()");
  static const std::vector<std::string> not_definitions = {"TEST", "namespace", "using", "template", "return",
                                                           "static_assert", "extern", "typedef", "}", "#", "//"};
  std::set<std::string> names;
  std::istringstream in(testing::read_file(file));
  bool anonymous = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("namespace {")) anonymous = true;
    else if (anonymous && line.starts_with("}") && line.find("namespace") != std::string::npos) anonymous = false;
    if (line.empty() || std::isspace(static_cast<unsigned char>(line[0]))) continue;
    if (scope == Scope::file_local && !anonymous && !line.starts_with("static ")) continue;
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

// Expects every name (of `scope`) to be defined by one file per folder below `root`, leaving out
// `outside` (paths relative to `root`) and the folders in `not_batched`. Returns the files read.
size_t expect_names_apart_in_each_folder(const fs::path& root, Scope scope, const std::set<std::string>& outside,
                                         const std::set<std::string>& not_batched, const std::string& remedy) {
  size_t files_read = 0;
  for (const auto& folder : fs::directory_iterator(root)) {
    if (!folder.is_directory() || not_batched.count(folder.path().filename().string())) continue;
    std::map<std::string, std::vector<std::string>> defined_in;
    for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      if (entry.path().extension() != ".cpp" || outside.count(rel)) continue;
      ++files_read;
      for (const std::string& name : file_level_names(entry.path(), scope)) defined_in[name].push_back(rel);
    }
    for (auto& [name, files] : defined_in) {
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files.size(), 1u) << "'" << name << "' is defined in " << ::testing::PrintToString(files)
                                  << ", which compile together: rename one, or " << remedy;
    }
  }
  return files_read;
}

// The type and namespace aliases a file declares from the first column, name to what it names
// (blanks squeezed). In a batch they stay in force for the files after it.
std::map<std::string, std::string> file_level_aliases(const fs::path& file) {
  static const std::regex alias(R"(^(?:using|namespace)\s+(\w+)\s*=\s*([^;]+);)");
  std::map<std::string, std::string> aliases;
  std::istringstream in(testing::read_file(file));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, alias)) continue;
    std::string target;
    for (char c : m[2].str())
      if (!std::isspace(static_cast<unsigned char>(c))) target += c;
    aliases[m[1]] = target;
  }
  return aliases;
}

// Whether two alias targets name the same thing, one perhaps spelled through an outer namespace
// (`beast::http`, `boost::beast::http`).
bool same_target(const std::string& a, const std::string& b) {
  return a == b || a.ends_with("::" + b) || b.ends_with("::" + a);
}

TEST(UnityBatches, NoTwoFilesOfASuiteDefineTheSameFileLevelName) {
  const fs::path tests = testing::source_dir() / "tests";
  const size_t files_read =
      expect_names_apart_in_each_folder(tests, Scope::file_level, test_files_outside_batches(), kNotSuites,
                                        "list a file as compiled on its own in tests/CMakeLists.txt");
  EXPECT_GT(files_read, 50u) << "the suites' files were not found under " << tests;
}

TEST(UnityBatches, NoTwoFilesOfAModuleDefineTheSameFileLocalName) {
  const fs::path src = testing::source_dir() / "src";
  const std::set<std::string> outside = module_files_outside_batches();
  EXPECT_GT(outside.size(), 0u) << "QB_SOURCES_OUTSIDE_BATCHES was not found in cmake/modules.cmake";
  for (const std::string& file : outside) EXPECT_TRUE(fs::exists(src / file)) << file << " is listed but gone";
  const size_t files_read = expect_names_apart_in_each_folder(
      src, Scope::file_local, outside, {}, "list a file in QB_SOURCES_OUTSIDE_BATCHES (cmake/modules.cmake)");
  EXPECT_GT(files_read, 100u) << "the modules' files were not found under " << src;
}

// An alias a module's file declares (`using Json = nlohmann::ordered_json;`) would silently change
// what the name means in the files after it in its batch: every alias of a batched file must name
// what the same alias names in the module's headers, in platform's (which every module includes)
// and in the module's other batched files.
TEST(UnityBatches, NoFileOfAModuleAliasesANameToSomethingElse) {
  const fs::path src = testing::source_dir() / "src";
  const std::set<std::string> outside = module_files_outside_batches();
  const auto header_aliases = [](const fs::path& folder) {
    std::map<std::string, std::set<std::string>> aliases;  // name -> targets
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.path().extension() == ".hpp")
        for (const auto& [name, target] : file_level_aliases(entry.path())) aliases[name].insert(target);
    return aliases;
  };
  const auto in_platform = header_aliases(src / "platform");
  size_t aliases_read = 0;
  for (const auto& module : fs::directory_iterator(src)) {
    if (!module.is_directory()) continue;
    auto in_headers = header_aliases(module.path());
    for (const auto& [name, targets] : in_platform) in_headers[name].insert(targets.begin(), targets.end());
    std::map<std::string, std::map<std::string, std::string>> in_files;  // name -> file -> target
    for (const auto& entry : fs::recursive_directory_iterator(module.path())) {
      const std::string rel = fs::relative(entry.path(), src).generic_string();
      if (entry.path().extension() != ".cpp" || outside.count(rel)) continue;
      for (const auto& [name, target] : file_level_aliases(entry.path())) in_files[name][rel] = target, ++aliases_read;
    }
    for (const auto& [name, files] : in_files)
      for (const auto& [file, target] : files) {
        for (const std::string& other : in_headers[name])
          EXPECT_TRUE(same_target(target, other))
              << file << " makes '" << name << "' " << target << ", which a header below src/ makes " << other
              << ": rename it, or list the file in QB_SOURCES_OUTSIDE_BATCHES (cmake/modules.cmake)";
        for (const auto& [other_file, other] : files)
          EXPECT_TRUE(same_target(target, other))
              << file << " makes '" << name << "' " << target << ", which " << other_file << " makes " << other
              << ": rename one, or list a file in QB_SOURCES_OUTSIDE_BATCHES (cmake/modules.cmake)";
      }
  }
  EXPECT_GT(aliases_read, 20u) << "the modules' aliases were not found under " << src;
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

// In a module's file only what the anonymous namespace holds, and static definitions, count.
TEST(UnityBatches, FileLocalNamesAreThoseOfTheAnonymousNamespaceAndStatics) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "sample.cpp";
  testing::write_file(file,
                      "namespace qb {\n"
                      "namespace {\n"
                      "constexpr int kLimit = 4;\n"
                      "struct Row {\n"
                      "  int width() const;\n"
                      "};\n"
                      "std::string quoted(std::string_view s) {\n"
                      "  return \"'\" + std::string(s) + \"'\";\n"
                      "}\n"
                      "}  // namespace\n"
                      "static int counted(int n) { return n; }\n"
                      "std::string render(const Row& row) {\n"
                      "  return quoted(\"x\");\n"
                      "}\n"
                      "int Row::width() const { return kLimit; }\n"
                      "}  // namespace qb\n");
  EXPECT_EQ(file_level_names(file, Scope::file_local),
            (std::set<std::string>{"kLimit", "Row", "quoted", "counted"}));
  EXPECT_EQ(file_level_names(file),
            (std::set<std::string>{"kLimit", "Row", "quoted", "counted", "render"}));
}

}  // namespace
}  // namespace qb
