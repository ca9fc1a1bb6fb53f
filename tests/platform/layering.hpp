// The layering of src/ as the top CMakeLists.txt sets it: the modules in order (QB_MODULES) and
// the folders of each module in order (QB_LAYERS_<module>), and where a file of the tree stands
// in them. The checks that read what the compiler opened and what CMake links judge each use by
// these ranks.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qb::testing {

struct Layering {
  std::vector<std::string> modules;                         // lowest first
  std::map<std::string, std::vector<std::string>> folders;  // by module, lowest first; "." its root
};

// The lists of `cmake` (the text of a CMakeLists.txt): `set(QB_MODULES ...)` and each
// `set(QB_LAYERS_<module> ...)`.
Layering layering_in(const std::string& cmake);
// Those of the tree's own CMakeLists.txt.
Layering tree_layering();

// Why `opener` may not use `used` (both relative to the tree, "src/core/store/s.cpp"), or nothing
// when it may: a module listed after the opener's, a folder of its module listed after its own, or
// a folder or module without a place in the lists. Files outside src/<module>/ (src/main.cpp,
// the system's) have no rank: src/main.cpp may use every module, and none is refused for using a
// file outside them.
std::optional<std::string> layer_break(const Layering& layering, const std::string& opener, const std::string& used);

}  // namespace qb::testing
