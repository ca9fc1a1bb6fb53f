/*
 * Reads the ordered module and folder lists out of CMake text and uses them to say why one file
 * may not use another. layering_in fills a Layering, and layer_break splits both paths with
 * place_of, ranks their modules with rank_in, and compares folders only when the modules are the
 * same.
 */
#include "platform/layering.hpp"

#include <algorithm>
#include <regex>
#include <sstream>

#include "testing/testing.hpp"

namespace qb::testing {

Layering layering_in(const std::string& cmake) {
  // Group 2 takes part only for a folder list, which is how the two kinds are told apart. Group 3
  // runs to the first closing parenthesis, across line breaks.
  static const std::regex list(R"(set\(QB_(MODULES|LAYERS_(\w+))([^)]*)\))");
  Layering out;
  for (std::sregex_iterator it(cmake.begin(), cmake.end(), list), end; it != end; ++it) {
    std::istringstream words((*it)[3].str());
    std::vector<std::string> names;
    for (std::string w; words >> w;) names.push_back(std::move(w));
    if ((*it)[2].matched) out.folders[(*it)[2].str()] = std::move(names);
    else out.modules = std::move(names);
  }
  return out;
}

Layering tree_layering() { return layering_in(read_file(source_dir() / "CMakeLists.txt")); }

namespace {

// A file's module and folder below it ("src/core/webtest/runner/r.hpp": core, webtest/runner);
// nothing for a file outside src/<module>/.
std::optional<std::pair<std::string, std::string>> place_of(const std::string& path) {
  if (!path.starts_with("src/")) return std::nullopt;
  const std::string rest = path.substr(4);
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const size_t last = rest.rfind('/');
  // A file directly in its module has one slash left: "core/c.hpp" gives folder ".".
  return std::pair(rest.substr(0, slash), last == slash ? std::string(".") : rest.substr(slash + 1, last - slash - 1));
}

std::optional<size_t> rank_in(const std::vector<std::string>& list, const std::string& name) {
  auto at = std::find(list.begin(), list.end(), name);
  if (at == list.end()) return std::nullopt;
  return static_cast<size_t>(at - list.begin());
}

}  // namespace

std::optional<std::string> layer_break(const Layering& layering, const std::string& opener, const std::string& used) {
  const auto from = place_of(opener), to = place_of(used);
  if (!from || !to) return std::nullopt;
  const auto from_module = rank_in(layering.modules, from->first), to_module = rank_in(layering.modules, to->first);
  // This tests whether a rank exists; the first module has rank 0 and passes.
  if (!from_module) return "module " + from->first + " is not in QB_MODULES";
  if (!to_module) return "module " + to->first + " is not in QB_MODULES";
  if (*to_module > *from_module) return "module " + to->first + " is listed after " + from->first + " in QB_MODULES";
  // An earlier module may be used whatever the folders, so they are not looked up.
  if (*to_module < *from_module) return std::nullopt;
  const auto folders = layering.folders.find(from->first);
  if (folders == layering.folders.end()) return "module " + from->first + " has no QB_LAYERS_" + from->first;
  const auto from_folder = rank_in(folders->second, from->second), to_folder = rank_in(folders->second, to->second);
  if (!from_folder) return "folder " + from->second + " is not in QB_LAYERS_" + from->first;
  if (!to_folder) return "folder " + to->second + " is not in QB_LAYERS_" + from->first;
  // Equal ranks pass. With ". store webtest", store is 1 and webtest 2, so store may not use
  // webtest.
  if (*to_folder > *from_folder)
    return to->second + " is listed after " + from->second + " in QB_LAYERS_" + from->first;
  return std::nullopt;
}

}  // namespace qb::testing
