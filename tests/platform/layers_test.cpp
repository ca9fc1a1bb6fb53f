// The layering of src/ judged by what the build did: the headers each file of a module opens as
// the compiler resolves them (however the include is spelled: from the file's own folder, through
// a macro, with digraphs or line splices, a .ipp or any other file), checked against the module
// order (QB_MODULES) and the layers inside each module (QB_LAYERS_<module>), and the links
// between module libraries as CMake computed them (however written). One text rule stays, for
// style: an include is named from src/, in quotes.
#include <gtest/gtest.h>

#include <algorithm>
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

// What one file of the tree opens, both relative to the tree.
struct Opened {
  std::string file;
  std::set<std::string> files;
};

// Whether a file of the tree holds a directive whose outcome a macro decides: a conditional, or
// an include named by a macro. Only through one of those can what a file opens depend on what
// the system's headers define.
bool decided_by_macros(const fs::path& file) {
  static std::mutex lock;
  static std::map<fs::path, bool> known;
  {
    std::lock_guard held(lock);
    if (auto it = known.find(file); it != known.end()) return it->second;
  }
  bool decided = false;
  for (const auto& d : testing::cpp::tokenize(testing::read_file(file)).directives) {
    std::string_view t = d.text;
    t.remove_prefix(std::min(t.size(), t.find_first_not_of(" \t")));
    const std::string_view word = t.substr(0, t.find_first_of(" \t\"<("));
    std::string_view rest = t.substr(word.size());
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    if (word == "if" || word == "ifdef" || word == "ifndef" || word == "elif" || word == "elifdef" || word == "elifndef" ||
        ((word == "include" || word == "include_next") && !rest.starts_with("\"") && !rest.starts_with("<")))
      decided = true;
  }
  std::lock_guard held(lock);
  return known[file] = decided;
}

// What the files of `units` open, each read on its own (a unity batch's record is one for all
// its files), and the faults of the reading. Each file is first read without the system's headers
// (a tenth of the cost), and again with them when it or a file of the tree it opens holds a
// directive a macro decides. A batch whose files together open other files of the tree than its
// record in the deps log says it opened is read again with them, and a batch that still differs
// is a fault: what its files open alone is not what the build compiled. A unit without a valid
// record is read with the system's headers. The headers opened are then read on their own, so
// that a header's includes are judged where it stands, whoever includes it.
struct Reading {
  std::vector<Opened> files;
  std::vector<std::string> faults;
};

Reading read_opened(const fs::path& tree, const std::vector<build::CompileUnit>& units,
                    const std::map<fs::path, build::DepsRecord>& record) {
  auto of_tree = [&](const std::vector<fs::path>& paths) {
    std::set<std::string> out;
    for (const fs::path& p : paths)
      if (std::string rel = build::inside(p, tree); rel.starts_with("src/")) out.insert(std::move(rel));
    return out;
  };
  Reading reading;
  std::mutex lock;
  std::map<std::string, const build::CompileUnit*> headers;  // a header, and a unit whose flags read it
  build::run_parallel(units.size(), [&](size_t u) {
    const build::CompileUnit& unit = units[u];
    std::set<std::string> own;
    for (const fs::path& s : unit.sources) own.insert(build::inside(s, tree));
    auto read_all = [&](bool with_system) {
      std::vector<Opened> out;
      std::vector<std::string> faults;
      for (const fs::path& source : unit.sources) {
        std::string error;
        auto files = build::opened_files(unit.arguments, source, with_system, &error);
        const auto decided = [&](const fs::path& f) { return build::inside(f, tree).starts_with("src/") && decided_by_macros(f); };
        if (files && !with_system && (decided(source) || std::any_of(files->begin(), files->end(), decided)))
          files = build::opened_files(unit.arguments, source, true, &error);
        if (!files) faults.push_back(build::inside(source, tree) + ": the compiler refused it: " + error.substr(0, 400));
        out.push_back({build::inside(source, tree), files ? of_tree(*files) : std::set<std::string>{}});
      }
      return std::pair(out, faults);
    };
    auto together = [&](const std::vector<Opened>& files) {
      std::set<std::string> all;
      for (const Opened& o : files) all.insert(o.files.begin(), o.files.end());
      for (const std::string& s : own) all.erase(s);
      return all;
    };
    const auto rec = record.find(unit.object);
    const bool recorded = rec != record.end() && rec->second.valid;
    std::set<std::string> built;
    if (recorded) {
      built = of_tree(rec->second.files);
      for (const std::string& s : own) built.erase(s);
    }
    auto [files, faults] = read_all(!recorded);
    if (recorded && together(files) != built) {
      std::tie(files, faults) = read_all(true);
      const std::set<std::string> alone = together(files);
      for (const std::string& f : built)
        if (!alone.count(f))
          faults.push_back(build::inside(unit.input, tree) + " opens " + f +
                           ", which none of its files opens on its own: a file's macros reach the files after it");
      for (const std::string& f : alone)
        if (!built.count(f))
          faults.push_back(build::inside(unit.input, tree) + " does not open " + f +
                           ", which one of its files opens on its own: a file's macros reach the files after it");
    }
    std::lock_guard held(lock);
    for (Opened& o : files) {
      for (const std::string& h : o.files)
        if (!own.count(h)) headers.emplace(h, &unit);
      reading.files.push_back(std::move(o));
    }
    reading.faults.insert(reading.faults.end(), faults.begin(), faults.end());
  });
  for (const Opened& o : reading.files) headers.erase(o.file);
  std::vector<std::pair<std::string, const build::CompileUnit*>> alone(headers.begin(), headers.end());
  build::run_parallel(alone.size(), [&](size_t h) {
    std::string error;
    const fs::path header = tree / alone[h].first;
    auto files = build::opened_files(alone[h].second->arguments, header, false, &error);
    if (files && (decided_by_macros(header) || std::any_of(files->begin(), files->end(), [&](const fs::path& f) {
                    return build::inside(f, tree).starts_with("src/") && decided_by_macros(f);
                  })))
      files = build::opened_files(alone[h].second->arguments, header, true, &error);
    std::lock_guard held(lock);
    if (!files) reading.faults.push_back(alone[h].first + ": the compiler refused it alone: " + error.substr(0, 400));
    else reading.files.push_back({alone[h].first, of_tree(*files)});
  });
  std::sort(reading.files.begin(), reading.files.end(), [](const Opened& a, const Opened& b) { return a.file < b.file; });
  std::sort(reading.faults.begin(), reading.faults.end());
  return reading;
}

// "file opens other: why" for every file opened above its opener's layer.
std::vector<std::string> layer_breaks(const testing::Layering& layering, const std::vector<Opened>& files) {
  std::vector<std::string> found;
  for (const Opened& o : files)
    for (const std::string& used : o.files)
      if (const auto why = testing::layer_break(layering, o.file, used)) found.push_back(o.file + " opens " + used + ": " + *why);
  return found;
}

// The module libraries' units of the build.
std::vector<build::CompileUnit> module_units(const std::vector<build::CompileUnit>& units, const testing::Layering& layering) {
  std::vector<build::CompileUnit> out;
  for (const build::CompileUnit& u : units)
    if (u.target.starts_with("qb_") &&
        std::find(layering.modules.begin(), layering.modules.end(), u.target.substr(3)) != layering.modules.end())
      out.push_back(u);
  return out;
}

TEST(Layers, ModuleOrderIsReadFromTheBuild) {
  EXPECT_EQ(testing::tree_layering().modules,
            (std::vector<std::string>{"platform", "crdt", "p2p", "core", "session", "memory", "sync", "library", "team",
                                      "remote", "browser_link", "cli", "desktop"}));
}

TEST(Layers, FilesOpenOnlyHeadersOfTheLayersBeforeThem) {
  const fs::path tree = testing::source_dir(), build_dir = build::build_dir();
  const testing::Layering layering = testing::tree_layering();
  ASSERT_EQ(layering.folders.size(), layering.modules.size());
  for (const auto& [module, folders] : layering.folders)
    for (const std::string& folder : folders)
      EXPECT_EQ(folder.find('+'), std::string::npos)
          << "QB_LAYERS_" << module << ": " << folder << " ties folders into one layer; each folder is a layer of its own";
  const std::vector<build::CompileUnit> units = module_units(build::compile_units(build_dir), layering);
  ASSERT_GT(units.size(), 20u) << "the modules' compiles were not found in " << build_dir / "compile_commands.json";
  const Reading reading = read_opened(tree, units, build::ninja_deps(build_dir));
  EXPECT_GT(reading.files.size(), 800u) << "too few files read";
  for (const std::string& fault : reading.faults) ADD_FAILURE() << fault;
  for (const std::string& found : layer_breaks(layering, reading.files)) ADD_FAILURE() << found;
}

// A fixture tree with planted includes, compiled as the build compiles a module: its files in a
// unity batch whose record is the compiler's own (-M on the batch), each file read on its own.
using FixtureFile = std::pair<std::string, std::string>;  // a path below the tree, and its text

Reading read_fixture(const fs::path& tree, const std::vector<FixtureFile>& files) {
  const build::CompileUnit unit = build::fixture_batch(tree, files, tree / "build/src/core/CMakeFiles/qb_core.dir/Unity/unity_0_cxx.cxx",
                                                       {"c++", "-std=c++20", "-I" + (tree / "src").string()});
  std::map<fs::path, build::DepsRecord> record;
  const auto opened = build::opened_files(unit.arguments, unit.input, true);
  EXPECT_TRUE(opened.has_value());
  if (opened) record[unit.object] = {*opened, true};
  return read_opened(tree, {unit}, record);
}

const char kFixtureLists[] =
    "set(QB_MODULES platform core cli)\n"
    "set(QB_LAYERS_platform .)\n"
    "set(QB_LAYERS_core . store webtest webtest/runner)\n"
    "set(QB_LAYERS_cli . commands)\n";

// Every way of spelling an include reaches the same record: the file the compiler opened.
TEST(Layers, BreaksAreFoundInWhatTheCompilerOpens) {
  testing::TempDir dir;
  const std::vector<FixtureFile> headers = {
      {"src/platform/p.hpp", "#pragma once\n"},
      {"src/core/c.hpp", "#pragma once\n"},
      {"src/core/store/s.hpp", "#pragma once\n"},
      {"src/core/webtest/w.hpp", "#pragma once\n"},
      {"src/core/webtest/w.ipp", "#pragma once\n"},
      {"src/core/webtest/runner/interpreter.hpp", "#pragma once\n"},
      {"src/cli/cli.hpp", "#pragma once\n"},
      // A header whose only includer stands above it: judged where it stands.
      {"src/core/store/only.hpp", "#pragma once\n#include \"core/webtest/w.hpp\"\n"},
      // An .ipp of the store that reaches up.
      {"src/core/store/detail.ipp", "#pragma once\n#include \"core/webtest/w.hpp\"\n"},
  };
  struct Case {
    FixtureFile file;
    std::vector<std::string> found;  // beside the fixed ones of the headers above
  };
  const Case cases[] = {
      // Downward, sideways, other modules, the system's headers and plain names pass.
      {{"src/core/webtest/runner/fine.cpp",
        "#include \"core/webtest/w.hpp\"\n#include \"core/store/s.hpp\"\n#include \"platform/p.hpp\"\n#include <vector>\n"
        "#include \"interpreter.hpp\"\n"},
       {}},
      {{"src/core/webtest/uses_only.cpp", "#include \"core/store/only.hpp\"\n"}, {}},
      // Spelled from the file's own folder.
      {{"src/core/webtest/own_folder.cpp", "#include \"runner/interpreter.hpp\"\n"},
       {"src/core/webtest/own_folder.cpp opens src/core/webtest/runner/interpreter.hpp: webtest/runner is listed after webtest in QB_LAYERS_core"}},
      // Through a macro.
      {{"src/core/store/by_macro.cpp", "#define QB_HEADER(x) #x\n#include QB_HEADER(core/webtest/w.hpp)\n"},
       {"src/core/store/by_macro.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      // Digraphs and line splices.
      {{"src/core/store/digraph.cpp", "%:include \"core/webtest/w.hpp\"\n"},
       {"src/core/store/digraph.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      {{"src/core/store/splice.cpp", "#inc\\\nlude \"core/web\\\ntest/w.hpp\"\n"},
       {"src/core/store/splice.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      // .ipp files, included or including.
      {{"src/core/store/ipp.cpp", "#include \"core/webtest/w.ipp\"\n"},
       {"src/core/store/ipp.cpp opens src/core/webtest/w.ipp: webtest is listed after store in QB_LAYERS_core"}},
      {{"src/core/store/uses_ipp.cpp", "#include \"core/store/detail.ipp\"\n"},
       {"src/core/store/uses_ipp.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      // Relative to the file, in angle brackets, and a later module.
      {{"src/core/store/relative.cpp", "#include \"../webtest/w.hpp\"\n"},
       {"src/core/store/relative.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      {{"src/core/store/angle.cpp", "#include <core/webtest/w.hpp>\n"},
       {"src/core/store/angle.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      {{"src/core/up.cpp", "#include \"cli/cli.hpp\"\n"},
       {"src/core/up.cpp opens src/cli/cli.hpp: module cli is listed after core in QB_MODULES"}},
      // Hung on a system header's macro: the reading without the system's headers misses it, the
      // batch's record does not, and the file is read again with them.
      {{"src/core/store/by_system.cpp", "#include <climits>\n#ifdef INT_MAX\n#include \"core/webtest/w.hpp\"\n#endif\n"},
       {"src/core/store/by_system.cpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core"}},
      // What the compiler does not open is no include.
      {{"src/core/store/not_opened.cpp",
        "// #include \"core/webtest/w.hpp\"\nconst char* s = \"#include \\\"core/webtest/w.hpp\\\"\";\n"
        "#if 0\n#include \"core/webtest/w.hpp\"\n#endif\n"},
       {}},
  };
  std::vector<FixtureFile> files = headers;
  std::vector<std::string> expected = {
      "src/core/store/detail.ipp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core",
      "src/core/store/only.hpp opens src/core/webtest/w.hpp: webtest is listed after store in QB_LAYERS_core",
  };
  for (const Case& c : cases) {
    files.push_back(c.file);
    expected.insert(expected.end(), c.found.begin(), c.found.end());
  }
  std::sort(expected.begin(), expected.end());
  const Reading reading = read_fixture(dir.path(), files);
  EXPECT_EQ(reading.faults, std::vector<std::string>{});
  std::vector<std::string> found = layer_breaks(testing::layering_in(kFixtureLists), reading.files);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, expected);
}

// A batch's files are read one by one, so a file whose includes change with what an earlier
// file of its batch defined is a fault of its own: the record of the batch says more than its
// files do.
TEST(Layers, ABatchThatOpensMoreThanItsFilesIsRefused) {
  testing::TempDir dir;
  const Reading reading = read_fixture(
      dir.path(), {{"src/core/webtest/runner/interpreter.hpp", "#pragma once\n"},
                   {"src/core/webtest/a.cpp", "#define QB_WITH_RUNNER 1\n"},
                   {"src/core/webtest/b.cpp", "#ifdef QB_WITH_RUNNER\n#include \"core/webtest/runner/interpreter.hpp\"\n#endif\n"}});
  EXPECT_EQ(reading.faults,
            std::vector<std::string>{"build/src/core/CMakeFiles/qb_core.dir/Unity/unity_0_cxx.cxx opens "
                                     "src/core/webtest/runner/interpreter.hpp, which none of its files opens on its own: a "
                                     "file's macros reach the files after it"});
}

TEST(Layers, LayerBreaksAreRankedByTheLists) {
  const testing::Layering layering = testing::layering_in(kFixtureLists);
  struct Case {
    std::string opener, used;
    std::optional<std::string> why;
  };
  const Case cases[] = {
      {"src/core/store/s.cpp", "src/core/c.hpp", std::nullopt},
      {"src/core/store/s.cpp", "src/core/store/t.hpp", std::nullopt},
      {"src/core/webtest/runner/r.cpp", "src/core/webtest/w.hpp", std::nullopt},
      {"src/cli/commands/x.cpp", "src/core/webtest/w.hpp", std::nullopt},
      {"src/main.cpp", "src/cli/commands/x.hpp", std::nullopt},
      {"src/core/c.cpp", "/usr/include/vector", std::nullopt},
      {"src/core/c.cpp", "src/core/store/s.hpp", "store is listed after . in QB_LAYERS_core"},
      {"src/cli/command.cpp", "src/cli/commands/x.hpp", "commands is listed after . in QB_LAYERS_cli"},
      {"src/platform/p.cpp", "src/core/c.hpp", "module core is listed after platform in QB_MODULES"},
      {"src/core/extra/e.cpp", "src/core/c.hpp", "folder extra is not in QB_LAYERS_core"},
      {"src/core/store/s.cpp", "src/core/extra/e.hpp", "folder extra is not in QB_LAYERS_core"},
      {"src/other/o.cpp", "src/core/c.hpp", "module other is not in QB_MODULES"},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::layer_break(layering, c.opener, c.used), c.why) << c.opener << " " << c.used;
  EXPECT_EQ(testing::layer_break(testing::layering_in("set(QB_MODULES core)"), "src/core/a.cpp", "src/core/b.hpp"),
            "module core has no QB_LAYERS_core");
  // Lists are read wherever their lines break.
  const testing::Layering tied = testing::layering_in("set(QB_MODULES crdt\n  core)\nset(QB_LAYERS_core . embed\n    webtest+api)\n");
  EXPECT_EQ(tied.modules, (std::vector<std::string>{"crdt", "core"}));
  EXPECT_EQ(tied.folders.at("core"), (std::vector<std::string>{".", "embed", "webtest+api"}));
}

// Style, which no record says: an include is named from src/ (not from the file's folder, nor
// with "../" or "./"), and a module's header in quotes.
std::vector<std::string> include_spelling(const fs::path& tree, const std::string& path, const std::string& text,
                                          const std::vector<std::string>& modules) {
  std::vector<std::string> found;
  const testing::cpp::Tokens tokens = testing::cpp::tokenize(text, path);
  for (const auto& d : tokens.directives) {
    std::string_view rest = d.text;
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    if (!rest.starts_with("include")) continue;
    rest.remove_prefix(7);
    rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '<')) continue;
    const size_t end = rest.find(rest[0] == '"' ? '"' : '>', 1);
    if (end == std::string_view::npos) continue;
    const std::string target(rest.substr(0, end + 1)), named = target.substr(1, target.size() - 2);
    const std::string at = path + ":" + std::to_string(d.line) + ": includes " + target;
    const std::string first = named.substr(0, named.find('/'));
    const bool of_module = named.find('/') != std::string::npos && std::find(modules.begin(), modules.end(), first) != modules.end();
    if (named.find("..") != std::string::npos || named.starts_with("./") ||
        (target[0] == '"' && !of_module && named.find('/') != std::string::npos &&
         fs::exists(tree / fs::path(path).parent_path() / named)))
      found.push_back(at + ", a path relative to the file; name it from src/");
    else if (target[0] == '<' && of_module)
      found.push_back(at + " in angle brackets; a module's header is included in quotes");
  }
  return found;
}

TEST(Layers, IncludesAreNamedFromSrcInQuotes) {
  const fs::path tree = testing::source_dir();
  const std::vector<std::string> modules = testing::tree_layering().modules;
  for (const auto& entry : fs::recursive_directory_iterator(tree / "src")) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h" && ext != ".ipp" && ext != ".inc")) continue;
    const std::string path = build::inside(entry.path(), tree);
    for (const std::string& found : include_spelling(tree, path, testing::read_file(entry.path()), modules)) ADD_FAILURE() << found;
  }
}

TEST(Layers, IncludeSpellingsAreFound) {
  testing::TempDir dir;
  testing::write_file(dir / "src/core/webtest/runner/interpreter.hpp", "");
  const std::vector<std::string> modules = {"platform", "core"};
  struct Case {
    std::string text;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"#include \"core/webtest/w.hpp\"\n#include \"lazy_bind.h\"\n#include <vector>\n#include <nlohmann/json.hpp>\n", {}},
      {"#include \"../store/s.hpp\"\n  #  include \"./w.hpp\"\n",
       {"src/core/webtest/w.cpp:1: includes \"../store/s.hpp\", a path relative to the file; name it from src/",
        "src/core/webtest/w.cpp:2: includes \"./w.hpp\", a path relative to the file; name it from src/"}},
      {"#include \"runner/interpreter.hpp\"\n",
       {"src/core/webtest/w.cpp:1: includes \"runner/interpreter.hpp\", a path relative to the file; name it from src/"}},
      {"%:include <core/store/s.hpp>\n#inc\\\nlude <platform/p.hpp>\n",
       {"src/core/webtest/w.cpp:1: includes <core/store/s.hpp> in angle brackets; a module's header is included in quotes",
        "src/core/webtest/w.cpp:2: includes <platform/p.hpp> in angle brackets; a module's header is included in quotes"}},
      {"// #include \"../x.hpp\"\nconst char* s = \"#include <core/x.hpp>\";\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(include_spelling(dir.path(), "src/core/webtest/w.cpp", c.text, modules), c.found) << c.text;
}

// Links between module libraries, as CMake computed them: each module library links, directly or
// through targets of no module (an interface library, say), only module libraries listed before
// it; what those link in turn is their own link to judge. A library named by its file
// (libqb_cli.a) is the module's.
std::vector<std::string> link_breaks(const testing::Layering& layering, const std::map<std::string, std::set<std::string>>& graph) {
  auto module_of = [&](const std::string& node) -> std::optional<size_t> {
    std::string name = fs::path(node).filename().string();
    if (name.starts_with("lib") && name.ends_with(".a")) name = name.substr(3, name.size() - 5);
    if (!name.starts_with("qb_")) return std::nullopt;
    auto at = std::find(layering.modules.begin(), layering.modules.end(), name.substr(3));
    if (at == layering.modules.end()) return std::nullopt;
    return static_cast<size_t>(at - layering.modules.begin());
  };
  std::vector<std::string> found;
  for (const auto& [node, links] : graph) {
    const auto own = module_of(node);
    if (!own || node != "qb_" + layering.modules[*own]) continue;
    // Every library reached before a module's, with the first one on the way to it.
    std::map<std::string, std::string> reached;
    std::vector<std::pair<std::string, std::string>> todo;
    for (const std::string& l : links) todo.push_back({l, l});
    while (!todo.empty()) {
      auto [at, via] = todo.back();
      todo.pop_back();
      if (!reached.emplace(at, via).second || module_of(at)) continue;
      if (auto it = graph.find(at); it != graph.end())
        for (const std::string& next : it->second) todo.push_back({next, via});
    }
    for (const auto& [at, via] : reached) {
      const auto used = module_of(at);
      if (!used || *used < *own) continue;
      found.push_back(node + " links " + at + (via == at ? "" : " through " + via) + ": " +
                      (*used == *own ? "a module may not link itself" : "module " + layering.modules[*used] + " is listed after " +
                                                                              layering.modules[*own] + " in QB_MODULES"));
    }
  }
  return found;
}

TEST(Links, ModuleLibrariesLinkOnlyModulesBeforeThem) {
  std::string error;
  const auto graph = build::link_graph(build::build_dir(), &error);
  ASSERT_FALSE(graph.empty()) << "cmake --graphviz: " << error;
  ASSERT_TRUE(graph.count("qb_core")) << "no module library in CMake's graph";
  EXPECT_TRUE(graph.at("qb_core").count("qb_platform")) << "qb_core's links were not read";
  for (const std::string& found : link_breaks(testing::tree_layering(), graph)) ADD_FAILURE() << found;
}

// A fixture project that links its module libraries in the ways CMake offers, written anywhere.
TEST(Links, LinksAreFoundHoweverWritten) {
  testing::TempDir dir;
  for (const char* m : {"platform", "core", "session", "memory", "cli", "desktop"})
    testing::write_file(dir / (std::string(m) + ".c"), "int " + std::string(m) + "_x;\n");
  testing::write_file(dir / "CMakeLists.txt",
                      "cmake_minimum_required(VERSION 3.25)\n"
                      "project(fixture C)\n"
                      "foreach(m platform core session memory cli desktop)\n"
                      "  add_library(qb_${m} STATIC ${m}.c)\n"
                      "endforeach()\n"
                      "target_link_libraries(qb_desktop PRIVATE qb_cli qb_platform)\n"
                      // Beside the module's own declaration, as a build.cmake fragment would.
                      "target_link_libraries(qb_core PRIVATE qb_session)\n"
                      // The property itself.
                      "set_property(TARGET qb_session APPEND PROPERTY LINK_LIBRARIES qb_desktop)\n"
                      // Through a library of no module.
                      "add_library(helpers INTERFACE)\n"
                      "target_link_libraries(helpers INTERFACE qb_cli)\n"
                      "target_link_libraries(qb_memory PUBLIC helpers)\n"
                      // Back to itself.
                      "add_library(loop INTERFACE)\n"
                      "target_link_libraries(loop INTERFACE qb_cli)\n"
                      "target_link_libraries(qb_cli PRIVATE loop)\n"
                      // Behind a generator expression.
                      "target_link_libraries(qb_platform PRIVATE $<$<BOOL:1>:qb_memory>)\n");
  const fs::path build_dir = dir / "build";
  const testing::ProcessResult configured =
      testing::run_process({"cmake", "-S", dir.path().string(), "-B", build_dir.string(), "-G", "Ninja"});
  ASSERT_EQ(configured.status, 0) << configured.err;
  std::string error;
  const auto graph = build::link_graph(build_dir, &error);
  ASSERT_FALSE(graph.empty()) << error;
  std::vector<std::string> found = link_breaks(testing::layering_in("set(QB_MODULES platform core session memory cli desktop)"), graph);
  std::sort(found.begin(), found.end());
  // Each library with the modules it links, and the library of no module on the way.
  EXPECT_EQ(found, (std::vector<std::string>{
                       "qb_cli links qb_cli through loop: a module may not link itself",
                       "qb_core links qb_session: module session is listed after core in QB_MODULES",
                       "qb_memory links qb_cli through helpers: module cli is listed after memory in QB_MODULES",
                       "qb_platform links qb_memory: module memory is listed after platform in QB_MODULES",
                       "qb_session links qb_desktop: module desktop is listed after session in QB_MODULES",
                   }));
}

}  // namespace
}  // namespace qb
