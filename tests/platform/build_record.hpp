// What the build itself recorded, for the checks of the tree's rules that read effects rather
// than spellings: the compile commands CMake wrote (with the sources each unity batch holds), the
// headers the compiler opened (Ninja's deps log, and a per-file reading made on demand), the
// symbols an object file uses and the source lines that use them, and the link graph CMake
// computed. Every reader runs the build's own tools (the compiler, ninja, nm, objdump, addr2line,
// cmake) and fails the calling test, naming the tool, when one cannot run.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb::testing::build {

// The build tree the suites were built in (the program sits at its top).
std::filesystem::path build_dir();

// One compile of the build: a unity batch or a file compiled on its own.
struct CompileUnit {
  std::string target;                           // "qb_core", "test_platform"
  std::filesystem::path object;                 // absolute
  std::filesystem::path input;                  // what the compiler was given (a batch's .cxx)
  std::vector<std::filesystem::path> sources;   // the files it compiles, absolute: a batch's members
  std::vector<std::string> arguments;           // the command without "-c", "-o OBJECT" and the input
  std::filesystem::path directory;              // where it runs
};

// The words of a command line as a POSIX shell splits them (quotes and backslashes).
std::vector<std::string> shell_words(const std::string& command);

// The units of compile_commands.json in `build`, each with its sources: the files a CMake unity
// batch includes (its generated .cxx lists them), otherwise the input itself.
std::vector<CompileUnit> compile_units(const std::filesystem::path& build);

// The files a compile of `file` with `arguments` opens, absolute and normalised, `file` itself
// left out. `with_system_headers` false leaves the system's folders out of the search (-nostdinc,
// no -isystem): missing headers are taken as found (-MG) and never read, which makes the reading
// a tenth as costly but blind to what a system header defines. Nothing (and `error` set) when
// the compiler refuses the file.
std::optional<std::vector<std::filesystem::path>> opened_files(const std::vector<std::string>& arguments,
                                                                const std::filesystem::path& file,
                                                                bool with_system_headers, std::string* error = nullptr);

// One object's entry in Ninja's deps log: the files its compile opened, absolute and normalised.
struct DepsRecord {
  std::vector<std::filesystem::path> files;
  bool valid = false;  // false: the log says the record is older than the object (STALE)
};
// Ninja's deps log of `build`, by absolute object path.
std::map<std::filesystem::path, DepsRecord> ninja_deps(const std::filesystem::path& build);

// The text the compiler reads for `unit` after preprocessing (with line markers).
std::optional<std::string> preprocessed(const CompileUnit& unit, std::string* error = nullptr);

// A use of a symbol in an object file, placed at the innermost source line of the tree that
// leads to it: the line itself when the use sits in code of the tree (inlined or not), else the
// lines of the tree that call the function holding it, followed through the object's
// relocations. `file` is empty when no line of the tree leads to it.
struct SymbolUse {
  std::string symbol;     // demangled
  std::string function;   // demangled: the function holding the use, as the object names it
  std::string file;       // relative to `tree` ("src/core/x.cpp")
  int line = 0;
};
// Each use, in `object` (compiled in `build` from `tree`), of an undefined symbol for which `wanted` (given the demangled name) is
// true. `library_code` (given a demangled function name) says which functions are a library's
// own, whose uses are the library's and not followed to their callers: they come back with the
// library's function and no file.
std::vector<SymbolUse> symbol_uses(const std::filesystem::path& object, const std::filesystem::path& tree,
                                   const std::filesystem::path& build,
                                   const std::function<bool(const std::string&)>& wanted,
                                   const std::function<bool(const std::string&)>& library_code);

// The link graph CMake computed for the project configured in `build` (`cmake --graphviz`):
// for each target or library named on a link line, those it links directly.
std::map<std::string, std::set<std::string>> link_graph(const std::filesystem::path& build, std::string* error = nullptr);

// A fixture tree's unity batch, as CMake writes one: `files` (paths below `tree`, and texts) are
// written, each with its own name in a last comment line (GCC takes two files of the same size,
// time and text for one under #pragma once), and at `batch` a file including each .cpp among
// them. The unit compiles in `tree` with `arguments`; its object is `batch` with ".o" added, its
// target the one the batch's path names ("CMakeFiles/qb_core.dir/...").
CompileUnit fixture_batch(const std::filesystem::path& tree, const std::vector<std::pair<std::string, std::string>>& files,
                          const std::filesystem::path& batch, std::vector<std::string> arguments);

// Runs job(0) .. job(count - 1) on a few threads and returns when all have run.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& job);

// `path` (absolute, or relative to the working folder) relative to `tree`, normalised; empty when
// it lies outside.
std::string inside(const std::filesystem::path& path, const std::filesystem::path& tree);

}  // namespace qb::testing::build
