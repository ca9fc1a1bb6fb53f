// The modules and the suites compile in unity batches (cmake/modules.cmake): several files
// become one translation unit, and their file-local helpers share one scope. Two files defining a
// helper of the same name either fail to compile or, when the parameters differ, silently call
// each other's helper as an overload; an alias or a using-directive one file makes at namespace
// scope stays in force for the files after it. This check reads each batch as the compiler reads
// it (preprocessed, with the line markers that say which file each declaration comes from) and
// takes the declarations apart by their tokens, so neither layout, macros, digraphs nor line
// splices hide one. Like the layout check it runs on every test run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/build_record.hpp"
#include "platform/cpp_reader.hpp"
#include "platform/layering.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace build = testing::build;
namespace cpp = testing::cpp;

// A declaration of a batch, with the file it comes from (relative to the tree when inside it).
struct Declared {
  cpp::Declaration declaration;
  std::string file;
  bool member = false;  // in one of the batch's own files, not in a header they include
};

// What one batch declares: its files' own declarations, the aliases of the tree's headers they
// include, and whether the namespaces its files' using-directives name hold operators only.
struct BatchReading {
  std::string target;
  std::string batch;  // relative to the build tree
  std::vector<Declared> declared;
  std::map<std::string, bool> operators_only;  // for each namespace a member's directive names
  std::string error;  // the compiler's, when it refused the batch
};

std::string last_name(const std::string& qualified) {
  const size_t colon = qualified.rfind(':');
  return colon == std::string::npos ? qualified : qualified.substr(colon + 1);
}

// Whether every declaration of namespace `named` among `all` is an operator (literal suffixes,
// awaitable operators) or a name reserved to the implementation (`__check_overflow`): a
// directive naming it adds no name another file could mean. Unknown namespaces are no such.
bool operators_only(const std::vector<cpp::Declaration>& all, const std::string& named) {
  const std::string last = last_name(named);
  bool any = false;
  for (const cpp::Declaration& d : all) {
    if (!(d.scope == last || d.scope.ends_with("::" + last))) continue;
    const bool reserved = d.name.starts_with("__") || (d.name.size() > 1 && d.name[0] == '_' && std::isupper(static_cast<unsigned char>(d.name[1])));
    if (!d.name.starts_with("operator") && !reserved) return false;
    any = true;
  }
  return any;
}

BatchReading read_batch(const build::CompileUnit& unit, const fs::path& tree, const fs::path& build_dir) {
  BatchReading reading{unit.target, build::inside(unit.input, build_dir), {}, {}, ""};
  if (reading.batch.empty()) reading.batch = unit.input.filename().string();
  const std::optional<std::string> text = build::preprocessed(unit, &reading.error);
  if (!text) return reading;
  std::set<fs::path> members(unit.sources.begin(), unit.sources.end());
  // The batch's files and the tree's headers are read; the system's headers only for what the
  // namespaces named by using-directives declare.
  const cpp::Tokens tokens = cpp::tokenize(*text, unit.input.string(), [&](const std::string& file) {
    return !build::inside(file, tree).empty();
  });
  std::vector<std::string> names;
  std::vector<bool> is_member;
  for (const std::string& f : tokens.files) {
    const fs::path path = fs::path(f).lexically_normal();
    const std::string rel = build::inside(path, tree);
    names.push_back(rel.empty() ? f : rel);
    is_member.push_back(members.count(path) > 0);
  }
  const std::vector<cpp::Declaration> all = cpp::namespace_declarations(tokens);
  for (const cpp::Declaration& d : all)
    if (is_member[d.file] || d.kind == cpp::Declaration::alias || d.kind == cpp::Declaration::namespace_alias ||
        d.kind == cpp::Declaration::using_declaration)
      reading.declared.push_back({d, names[d.file], is_member[d.file]});
  // What the namespaces of the directives declare, read off the whole text once per namespace.
  static std::mutex lock;
  static std::map<std::string, bool> known;  // by the scope a directive stands in and what it names
  std::optional<std::vector<cpp::Declaration>> everything;
  for (const cpp::Declaration& d : all) {
    if (!is_member[d.file] || d.kind != cpp::Declaration::using_directive) continue;
    {
      std::lock_guard held(lock);
      if (auto it = known.find(d.scope + " " + d.name); it != known.end()) {
        reading.operators_only[d.name] = it->second;
        continue;
      }
    }
    if (!everything) everything = cpp::namespace_declarations(cpp::tokenize(*text, unit.input.string()));
    const bool only = operators_only(*everything, d.name);
    std::lock_guard held(lock);
    known[d.scope + " " + d.name] = reading.operators_only[d.name] = only;
  }
  return reading;
}

// Every batch of the targets `wanted` (given a target's name) picks, read in parallel.
std::vector<BatchReading> read_batches(const std::function<bool(const std::string&)>& wanted) {
  const fs::path tree = testing::source_dir(), build_dir = build::build_dir();
  std::vector<build::CompileUnit> batches;
  for (const build::CompileUnit& unit : build::compile_units(build_dir))
    if (wanted(unit.target) && unit.input.parent_path().filename() == "Unity") batches.push_back(unit);
  std::vector<BatchReading> readings(batches.size());
  build::run_parallel(batches.size(), [&](size_t k) { readings[k] = read_batch(batches[k], tree, build_dir); });
  return readings;
}

enum class Names { file_local, file_level };

bool defines_a_name(const cpp::Declaration& d) {
  return d.kind == cpp::Declaration::function || d.kind == cpp::Declaration::variable || d.kind == cpp::Declaration::type;
}

std::string qualified(const cpp::Declaration& d) { return d.scope.empty() ? d.name : d.scope + "::" + d.name; }

// Whether two alias targets name the same thing, one perhaps spelled through an outer namespace
// (`beast::http`, `boost::beast::http`).
bool same_target(const std::string& a, const std::string& b) {
  auto bare = [](std::string s) { return s.starts_with("::") ? s.substr(2) : s; };
  const std::string x = bare(a), y = bare(b);
  return x == y || x.ends_with("::" + y) || y.ends_with("::" + x);
}

// The faults of the batches of one module or suite: a name defined in two of its files (file-local
// ones for a module, every file-level one for a suite), an alias one of its files makes that
// names something else than the same alias elsewhere in its batches, and a using-directive at
// namespace scope that brings names into the files after it.
std::vector<std::string> batch_faults(const std::vector<BatchReading>& batches, Names names, const std::string& remedy) {
  std::vector<std::string> found;
  std::map<std::string, std::map<std::string, std::set<std::string>>> defined;  // target -> name -> files
  std::map<std::string, std::map<std::string, std::map<std::string, std::string>>> aliases;  // target -> name -> file -> target
  for (const BatchReading& b : batches) {
    if (!b.error.empty()) found.push_back(b.batch + ": the compiler refused it: " + b.error.substr(0, 400));
    for (const Declared& d : b.declared) {
      const cpp::Declaration& x = d.declaration;
      if (d.member && defines_a_name(x) && (names == Names::file_level || x.file_local))
        defined[b.target][qualified(x)].insert(d.file);
      if (x.kind == cpp::Declaration::alias || x.kind == cpp::Declaration::namespace_alias ||
          x.kind == cpp::Declaration::using_declaration)
        aliases[b.target][qualified(x)].emplace(d.file + (d.member ? "" : " (a header)"), x.target);
      if (d.member && x.kind == cpp::Declaration::using_directive && !b.operators_only.at(x.name))
        found.push_back(d.file + ":" + std::to_string(x.line) + ": 'using namespace " + x.name +
                        "' at namespace scope brings its names into the files after it in the batch: qualify them, "
                        "write it inside a function, or " + remedy);
    }
  }
  for (const auto& [target, by_name] : defined)
    for (const auto& [name, files] : by_name)
      if (files.size() > 1)
        found.push_back("'" + name + "' is defined in " + ::testing::PrintToString(files) +
                        ", which compile together: rename one, or " + remedy);
  for (const auto& [target, by_name] : aliases) {
    // A target spelled through a namespace alias (`mem::settings::X` with `namespace mem =
    // qb::memory`) names what the alias stands for.
    auto resolved = [&](std::string named) {
      for (int hops = 0; hops < 4; ++hops) {
        const std::string head = named.substr(0, named.find("::"));
        bool replaced = false;
        for (const auto& [name, files] : by_name) {
          if (name != head && !name.ends_with("::" + head)) continue;
          const std::string& to = files.begin()->second;
          if (named.find("::") != std::string::npos && to != head) {
            named = to + named.substr(head.size());
            replaced = true;
          }
          break;
        }
        if (!replaced) break;
      }
      return named;
    };
    for (const auto& [name, files] : by_name)
      for (const auto& [file, named] : files) {
        if (file.ends_with(" (a header)")) continue;
        for (const auto& [other, other_named] : files)
          if (other != file && !same_target(resolved(named), resolved(other_named)))
            found.push_back(file + " makes '" + name + "' " + named + ", which " + other + " makes " + other_named +
                            ": rename it, or " + remedy);
      }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

bool is_module_library(const std::string& target) {
  const std::vector<std::string> modules = testing::tree_layering().modules;
  return target.starts_with("qb_") && std::find(modules.begin(), modules.end(), target.substr(3)) != modules.end();
}

TEST(UnityBatches, NoTwoFilesOfAModuleDefineTheSameFileLocalName) {
  const std::vector<BatchReading> batches = read_batches(is_module_library);
  ASSERT_GT(batches.size(), 20u) << "the modules' batches were not found";
  size_t declared = 0;
  for (const BatchReading& b : batches) declared += b.declared.size();
  EXPECT_GT(declared, 2000u) << "too few declarations read";
  for (const std::string& f : batch_faults(batches, Names::file_local, "list a file in QB_SOURCES_OUTSIDE_BATCHES (cmake/modules.cmake)"))
    ADD_FAILURE() << f;
}

TEST(UnityBatches, NoTwoFilesOfASuiteDefineTheSameFileLevelName) {
  std::vector<BatchReading> batches = read_batches([](const std::string& target) {
    return target.starts_with("test_") && is_module_library("qb_" + target.substr(5));
  });
  ASSERT_GT(batches.size(), 10u) << "the suites' batches were not found";
  // A suite's files may bring names in (test files read their module's namespaces that way);
  // what is checked is that no two define one.
  for (BatchReading& b : batches)
    std::erase_if(b.declared, [](const Declared& d) { return d.declaration.kind == cpp::Declaration::using_directive; });
  for (const std::string& f : batch_faults(batches, Names::file_level, "list a file as compiled on its own in tests/CMakeLists.txt"))
    ADD_FAILURE() << f;
}

// The reader finds a text's namespace-scope declarations whatever their layout.
TEST(UnityBatches, DeclarationsAreReadWhateverTheLayout) {
  const std::string text =
      "namespace qb {\n"
      "namespace {\n"
      "    const std::string kHere = \"here\";\n"         // indented
      "constexpr int kSizes[] = {1, 2};\n"
      "struct Case {\n"
      "  int inner(int x) { return x; }\n"                // a member: not at namespace scope
      "  static int counted;\n"
      "};\n"
      "enum class Light { red };\n"
      "  learnlog::Event learned(const char* text) <%\n"  // digraphs
      "  return make(text);\n"
      "%>\n"
      "std::vector<std::pair<int, int>> pairs_of(int n);\n"  // declared only
      "int spli\\\nced(int n) { return n; }\n"              // a line splice in the name
      "auto handler = [](int x) { return x; };\n"
      "template <typename T> T twice(T t) { return t + t; }\n"
      "namespace s = std;\n"
      "using Json = nlohmann::ordered_json;\n"
      "using namespace std::chrono_literals;\n"
      "}  // namespace\n"
      "static int counted(int n) { return n; }\n"
      "std::string render(const Case& c) { return \"}\"; }\n"
      "int Case::counted = 0;\n"                        // a member defined
      "bool operator==(const Case&, const Case&) { return true; }\n"
      "extern \"C\" { int c_entry(void) { return 0; } }\n"
      "namespace inner::deeper { struct Row {} row; }\n"
      "using std::string;\n"
      "}  // namespace qb\n";
  std::vector<std::string> read;
  for (const cpp::Declaration& d : cpp::namespace_declarations(cpp::tokenize(text, "x.cpp"))) {
    static const char* kinds[] = {"function", "variable", "type", "alias", "namespace alias", "using-directive", "using-declaration"};
    read.push_back(std::to_string(d.line) + " " + kinds[d.kind] + " " + (d.scope.empty() ? "" : d.scope + "::") + d.name +
                   (d.target.empty() || d.kind == cpp::Declaration::using_directive ? "" : " = " + d.target) +
                   (d.file_local ? " (file-local)" : ""));
  }
  EXPECT_EQ(read, (std::vector<std::string>{
                      "3 variable qb::kHere (file-local)",
                      "4 variable qb::kSizes (file-local)",
                      "5 type qb::Case (file-local)",
                      "9 type qb::Light (file-local)",
                      "10 function qb::learned (file-local)",
                      "14 function qb::spliced (file-local)",
                      "16 variable qb::handler (file-local)",
                      "17 function qb::twice (file-local)",
                      "18 namespace alias qb::s = std (file-local)",
                      "19 alias qb::Json = nlohmann::ordered_json (file-local)",
                      "20 using-directive qb::std::chrono_literals (file-local)",
                      "22 function qb::counted (file-local)",
                      "23 function qb::render",
                      "25 function qb::operator==",
                      "26 function qb::c_entry",
                      "27 type qb::inner::deeper::Row",
                      "28 using-declaration qb::string = std::string",
                  }));
}

// A fixture batch with planted clashes, preprocessed by the compiler as the build's batches are.
TEST(UnityBatches, ClashesInABatchAreFoundWhateverTheSpelling) {
  testing::TempDir dir;
  const fs::path tree = dir.path();
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/core/ops.hpp", "#pragma once\nnamespace qb::ops { inline int operator\"\"_n(unsigned long long v) { return int(v); } }\n"
                           "namespace qb { namespace fs = std_fs; }\n"},
      {"src/core/a.cpp",
       "#include \"core/ops.hpp\"\nnamespace qb {\nnamespace {\n"
       "    int indented(int x) { return x; }\n"
       "#define QB_HELPER(name) int name(long x) { return int(x); }\n"
       "QB_HELPER(made_by_macro)\n"
       "namespace s = std;\n"
       "}\n"
       "using namespace qb::ops;\n"
       "using namespace qb::detail;\n"
       "}\n"},
      {"src/core/b.cpp",
       "namespace qb {\nnamespace\n<%\n"
       "int indented(long x) { return int(x); }\n"
       "int made_by_\\\nmacro(int x) { return x; }\n"
       "namespace s = boost;\n"
       "namespace fs = other_fs;\n"
       "int own_name(int x) { return x; }\n"
       "%>\n"
       "namespace store { namespace { int own_name(int x) { return x; } } }\n"
       "}\n"},
  };
  const build::CompileUnit unit = build::fixture_batch(tree, files, tree / "build/src/core/CMakeFiles/qb_core.dir/Unity/unity_0_cxx.cxx",
                                                       {"c++", "-std=c++20", "-I" + (tree / "src").string()});
  const std::string remedy = "keep it out of the batches";
  EXPECT_EQ(batch_faults({read_batch(unit, tree, tree / "build")}, Names::file_local, remedy),
            (std::vector<std::string>{
                "'qb::indented' is defined in { \"src/core/a.cpp\", \"src/core/b.cpp\" }, which compile together: rename one, or " + remedy,
                "'qb::made_by_macro' is defined in { \"src/core/a.cpp\", \"src/core/b.cpp\" }, which compile together: rename one, or " + remedy,
                "src/core/a.cpp makes 'qb::s' std, which src/core/b.cpp makes boost: rename it, or " + remedy,
                "src/core/a.cpp:10: 'using namespace qb::detail' at namespace scope brings its names into the files after it in the "
                "batch: qualify them, write it inside a function, or " + remedy,
                "src/core/b.cpp makes 'qb::fs' other_fs, which src/core/ops.hpp (a header) makes std_fs: rename it, or " + remedy,
                "src/core/b.cpp makes 'qb::s' boost, which src/core/a.cpp makes std: rename it, or " + remedy,
            }));
}

}  // namespace
}  // namespace qb
