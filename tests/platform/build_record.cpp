/*
 * Turns what a CMake and Ninja build leaves on disk into records that tests can compare. Compile
 * commands become units whose arguments can be run again to preprocess a unit or list the files it
 * opens; Ninja's dependency log becomes one record per object. For symbol uses, the text output of
 * nm, objdump, c++filt and addr2line is joined to lead from a relocation back to a line of the
 * source tree. Paths are normalised as text before they are compared, since the tools spell the
 * same file in different ways. Failures of the outside tools come back as an empty result with an
 * error text, or as a test failure recorded here.
 */
#include "platform/build_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/testing.hpp"

namespace qb::testing::build {
namespace fs = std::filesystem;

fs::path build_dir() { return bin_dir(); }

// Gives `path` relative to `tree` with forward slashes, or "" when it lies outside or is the tree
// itself: /src/a/../b.cpp in /src gives b.cpp. The comparison is purely of text, so symbolic links
// are not followed.
std::string inside(const fs::path& path, const fs::path& tree) {
  const fs::path normal = fs::absolute(path).lexically_normal();
  const std::string rel = normal.lexically_relative(fs::absolute(tree).lexically_normal()).generic_string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return "";
  return rel;
}

// Splits a command at white space, honouring quotes and backslashes as a shell does, but expands
// no variables or patterns.
std::vector<std::string> shell_words(const std::string& command) {
  std::vector<std::string> words;
  std::string word;
  // Kept apart from `word` being empty, so that a quoted empty argument ('') still counts as a
  // word.
  bool in_word = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '\'') {
      // Nothing is escaped within single quotes. Without a closing quote the rest of the command
      // belongs to the word: substr cuts the huge length down, and i moves to the end.
      const size_t end = command.find('\'', i + 1);
      word += command.substr(i + 1, end - i - 1);
      i = end == std::string::npos ? command.size() : end;
      in_word = true;
    } else if (c == '"') {
      for (++i; i < command.size() && command[i] != '"'; ++i) {
        // Within double quotes a backslash escapes only these four characters; before another one
        // it stays, so "\n" keeps both its characters while "\"" gives one quote.
        if (command[i] == '\\' && i + 1 < command.size() && std::string_view("\"\\$`").find(command[i + 1]) != std::string_view::npos) ++i;
        word += command[i];
      }
      in_word = true;
    } else if (c == '\\' && i + 1 < command.size()) {
      word += command[++i];
      in_word = true;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word grows
      // in it.
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  // The last word usually has no space after it to end it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

namespace {

// The target that owns an object: the folder "CMakeFiles/<target>.dir" it was written below.
std::string target_of(const fs::path& object) {
  // Parts are tried from the outermost inwards and the first match wins:
  // CMakeFiles/qb_core.dir/x/a.cpp.o gives qb_core. A part that is just ".dir" has no name to give
  // and is passed over.
  for (const fs::path& part : object)
    if (const std::string name = part.string(); name.size() > 4 && name.ends_with(".dir")) return name.substr(0, name.size() - 4);
  return "";
}

// The sources a CMake unity batch includes, from its generated file: one `#include "PATH"` each.
std::vector<fs::path> batch_members(const fs::path& batch) {
  std::vector<fs::path> members;
  std::istringstream lines(read_file(batch));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("#include \"")) continue;
    // The opening text up to and including the quote is 10 characters long. In `#include
    // "/s/a.cpp"` the last quote is at 18, so 8 characters from 10 on give /s/a.cpp.
    members.push_back(fs::path(line.substr(10, line.rfind('"') - 10)).lexically_normal());
  }
  return members;
}

// Makes a path comparable whichever way it was spelled: a relative one is taken from `directory`,
// an absolute one stays, and both lose their "." and ".." parts.
fs::path normal_at(const fs::path& directory, const fs::path& path) {
  return (path.is_absolute() ? path : directory / path).lexically_normal();
}

}  // namespace

// One unit for each entry of compile_commands.json. A missing field or malformed JSON throws. The
// compiler itself stays the first of the unit's arguments, so they can be run again with another
// mode and input added.
std::vector<CompileUnit> compile_units(const fs::path& build) {
  std::vector<CompileUnit> units;
  const nlohmann::json commands = nlohmann::json::parse(read_file(build / "compile_commands.json"));
  for (const nlohmann::json& entry : commands) {
    CompileUnit unit;
    unit.directory = entry.at("directory").get<std::string>();
    unit.input = normal_at(unit.directory, entry.at("file").get<std::string>());
    const std::vector<std::string> words = shell_words(entry.at("command").get<std::string>());
    for (size_t i = 0; i < words.size(); ++i) {
      if (words[i] == "-o" && i + 1 < words.size()) {
        // The increment also steps over the output's name, which would otherwise be kept as an
        // argument.
        unit.object = normal_at(unit.directory, words[++i]);
      } else if (words[i] == "-c" || normal_at(unit.directory, words[i]) == unit.input) {
        continue;
      } else {
        unit.arguments.push_back(words[i]);
      }
    }
    unit.target = target_of(unit.object);
    const std::string ext = unit.input.extension().string();
    // A generated batch stands for the sources it includes; another input is its own single
    // source.
    unit.sources = ext == ".cxx" && unit.input.parent_path().filename() == "Unity" ? batch_members(unit.input)
                                                                                    : std::vector<fs::path>{unit.input};
    units.push_back(std::move(unit));
  }
  return units;
}

namespace {

// The file names of a make rule ("out.o: a.cpp b.hpp \\\n c.hpp"), the target left out.
std::vector<std::string> rule_files(const std::string& rule) {
  // First pass: a backslash before a line end becomes a space, so the rule is one line for the
  // split below.
  std::string joined;
  for (size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] == '\\' && i + 1 < rule.size() && rule[i + 1] == '\n') {
      ++i;
      joined += ' ';
    } else {
      joined += rule[i];
    }
  }
  // The space after the colon is part of the search, so a colon inside the target's name does not
  // end it. Without a match, reading starts at the beginning.
  const size_t colon = joined.find(": ");
  std::vector<std::string> files;
  std::string name;
  for (size_t i = colon == std::string::npos ? 0 : colon + 2; i <= joined.size(); ++i) {
    // The loop runs one step past the end, where a made-up space ends the last name.
    const char c = i < joined.size() ? joined[i] : ' ';
    if (c == '\\' && i + 1 < joined.size() && joined[i + 1] == ' ') {
      name += ' ';
      ++i;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      if (!name.empty()) files.push_back(std::move(name));
      name.clear();
    } else {
      name += c;
    }
  }
  return files;
}

}  // namespace

// Asks the compiler, which must be the first of `arguments`, for the files it opens when reading
// `file`, and leaves out `file` itself. Give `file` as an absolute path, since it is compared with
// absolute names. When the compiler fails the result is nullopt, and its error output goes to
// `error` if that is not null.
std::optional<std::vector<fs::path>> opened_files(const std::vector<std::string>& arguments, const fs::path& file,
                                                  bool with_system_headers, std::string* error) {
  std::vector<std::string> argv;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!with_system_headers && (arguments[i] == "-isystem" || arguments[i] == "-idirafter")) {
      // The folder is a word of its own after the flag, so both are dropped.
      ++i;
      continue;
    }
    argv.push_back(arguments[i]);
  }
  // With the system folders gone, their headers cannot be found; -MG has the compiler list a
  // missing header instead of failing on it.
  if (!with_system_headers) argv.insert(argv.end(), {"-nostdinc", "-MG"});
  // A header is read as C++ whatever its extension (.hpp, .ipp, .inc).
  argv.insert(argv.end(), {"-M", "-x", "c++", file.string()});
  const ProcessResult run = run_process(argv);
  if (run.status != 0) {
    if (error) *error = run.err;
    return std::nullopt;
  }
  std::vector<fs::path> files;
  const fs::path self = file.lexically_normal();
  for (const std::string& name : rule_files(run.out)) {
    const fs::path path = fs::absolute(name).lexically_normal();
    if (path == self) continue;
    // -MG names a header it did not find as spelled (a relative name): never opened, so nothing
    // to place. What it found it names by the folder it was found in, absolute like the -I ones.
    if (!with_system_headers && (fs::path(name).is_relative() || !fs::exists(path))) continue;
    files.push_back(path);
  }
  return files;
}

// Reads Ninja's log of dependencies: an unindented line names an object and its state, and the
// lines indented by four spaces below it name its files. A failing run is recorded as a test
// failure, and whatever was printed is still parsed.
std::map<fs::path, DepsRecord> ninja_deps(const fs::path& build) {
  const ProcessResult run = run_process({"ninja", "-C", build.string(), "-t", "deps"});
  EXPECT_EQ(run.status, 0) << "ninja -t deps: " << run.err;
  std::map<fs::path, DepsRecord> records;
  // Points into the map; entries of a std::map stay where they are when others are added.
  DepsRecord* current = nullptr;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.starts_with("    ")) {
      if (current) current->files.push_back(normal_at(build, line.substr(4)));
      continue;
    }
    const size_t colon = line.find(": #deps");
    if (colon == std::string::npos) {
      // Another kind of line ends the record, so that indented lines after it are not added to the
      // object before.
      current = nullptr;
      continue;
    }
    current = &records[normal_at(build, line.substr(0, colon))];
    current->valid = line.ends_with("(VALID)");
  }
  return records;
}

// Runs the unit's own command with -E in place of compiling. The text arrives on standard output
// because compile_units took the -o out.
std::optional<std::string> preprocessed(const CompileUnit& unit, std::string* error) {
  std::vector<std::string> argv = unit.arguments;
  argv.insert(argv.end(), {"-E", unit.input.string()});
  ProcessOptions options;
  // Relative include folders among the arguments are meant from the unit's directory.
  options.cwd = unit.directory;
  ProcessResult run = run_process(argv, options);
  if (run.status != 0) {
    if (error) *error = run.err;
    return std::nullopt;
  }
  return std::move(run.out);
}

namespace {

// An object's relocations: for each section, the (offset, symbol) pairs it holds; for each
// symbol, where it is used.
struct Relocation {
  // The section that holds the place to be patched, `offset` bytes from its start; the symbol may
  // belong to another section.
  std::string section;
  unsigned long offset = 0;
  std::string symbol;  // mangled, or a section's name for a use by offset ("" then)
  long addend = 0;
};

// A symbol covers the bytes from value up to, but not including, value + size of its section.
struct DefinedSymbol {
  std::string name;  // mangled
  std::string section;
  unsigned long value = 0, size = 0;
};

// The relocations of `object` (objdump -r).
std::vector<Relocation> relocations(const fs::path& object) {
  const ProcessResult run = run_process({"objdump", "-r", "-w", object.string()});
  EXPECT_EQ(run.status, 0) << "objdump -r " << object << ": " << run.err;
  std::vector<Relocation> out;
  std::string section;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("RELOCATION RECORDS FOR [")) {
      // The heading's fixed text is 24 characters long, and the section's name runs from there to
      // the bracket.
      section = line.substr(24, line.find(']') - 24);
      continue;
    }
    std::istringstream words(line);
    std::string offset, type, value;
    // Also skips the column titles "OFFSET TYPE VALUE", whose first word is not lower-case hex.
    if (!(words >> offset >> type >> value) || offset.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    // The whole value serves as the symbol until an addend is found in it.
    Relocation r{section, std::stoul(offset, nullptr, 16), value, 0};
    // "symbol-0x4" or ".text+0x1c0"
    const size_t sign = value.find_last_of("+-");
    // Requiring "0x" after the last sign leaves names that contain a plus or minus whole.
    // "work-0x4" gives work and -4; ".text+0x1c0" gives .text and 448.
    if (sign != std::string::npos && sign > 0 && value.compare(sign + 1, 2, "0x") == 0) {
      r.symbol = value.substr(0, sign);
      r.addend = std::stol(value.substr(sign + 3), nullptr, 16) * (value[sign] == '-' ? -1 : 1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The defined symbols of `object` with their sections (objdump -t).
std::vector<DefinedSymbol> defined_symbols(const fs::path& object) {
  const ProcessResult run = run_process({"objdump", "-t", "-w", object.string()});
  EXPECT_EQ(run.status, 0) << "objdump -t " << object << ": " << run.err;
  std::vector<DefinedSymbol> out;
  std::istringstream lines(run.out);
  // "0000000000000000 l     F .text\t0000000000000012 _ZN12_GLOBAL__N_14workEv": the value, seven
  // flag columns, the section, a tab, the size and the name (after ".hidden" for some).
  auto hex = [](const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; };
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    // 16 digits, a space, seven flags and a space put the section at column 25. After the tab come
    // 16 digits of size and a space, so the name starts at tab + 18.
    if (line.size() < 26 || tab == std::string::npos || tab < 25 || line.size() < tab + 18 || !hex(line.substr(0, 16))) continue;
    const std::string section = line.substr(25, tab - 25), size = line.substr(tab + 1, 16);
    if (section == "*UND*" || !hex(size)) continue;
    std::string name = line.substr(tab + 18);
    if (name.starts_with(".hidden ")) name = name.substr(8);
    out.push_back({name, section, std::stoul(line.substr(0, 16), nullptr, 16), std::stoul(size, nullptr, 16)});
  }
  return out;
}

// The demangled form of each of `names`, asked of c++filt in one run.
std::map<std::string, std::string> demangled(const std::vector<std::string>& names) {
  std::string input;
  for (const std::string& n : names) input += n + "\n";
  ProcessOptions options;
  options.stdin_text = input;
  const ProcessResult run = run_process({"c++filt"}, options);
  std::map<std::string, std::string> plain;
  std::istringstream out(run.out);
  for (const std::string& n : names) {
    // Answers come back in the order asked, one line each. A missing or empty line leaves the name
    // as it was.
    std::string line;
    std::getline(out, line);
    plain[n] = line.empty() ? n : line;
  }
  return plain;
}

std::string hex(unsigned long value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// One frame of addr2line's answer: a function and its file and line.
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

}  // namespace

// Finds where an object uses outside symbols that `wanted` accepts by demangled name. Each
// relocation is a starting place. If its debug lines lead into the tree, that line is the answer;
// otherwise the search climbs to the places that use the enclosing function, until it meets a line
// of the tree or a function that `library_code` accepts.
std::vector<SymbolUse> symbol_uses(const fs::path& object, const fs::path& tree, const fs::path& build,
                                   const std::function<bool(const std::string&)>& wanted,
                                   const std::function<bool(const std::string&)>& library_code) {
  // Most objects use none of the symbols: nm's list of what they use tells at a fraction of the
  // cost of their relocations.
  {
    const ProcessResult listed = run_process({"nm", "-u", "-C", "-j", object.string()});
    EXPECT_EQ(listed.status, 0) << "nm -u " << object << ": " << listed.err;
    std::istringstream lines(listed.out);
    bool any = false;
    for (std::string line; !any && std::getline(lines, line);) any = wanted(line);
    if (!any) return {};
  }
  const std::vector<Relocation> relocs = relocations(object);
  const std::vector<DefinedSymbol> defined = defined_symbols(object);
  std::set<std::string> defined_names;
  for (const DefinedSymbol& d : defined) defined_names.insert(d.name);
  std::vector<std::string> names;
  for (const Relocation& r : relocs) names.push_back(r.symbol);
  // unique drops only neighbouring equals, so the names are sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> all = names;
  all.insert(all.end(), defined_names.begin(), defined_names.end());
  std::map<std::string, std::string> plain = demangled(all);

  // The frames of a place (section, offset), innermost first, asked of addr2line.
  auto frames_at = [&](const std::string& section, unsigned long offset) {
    const ProcessResult run = run_process({"addr2line", "-e", object.string(), "-j", section, "-i", "-f", "-C",
                                           hex(offset)});
    std::vector<Frame> frames;
    std::istringstream lines(run.out);
    // Each frame takes two lines, the function and then its place; with -i the callers it was
    // inlined into follow.
    for (std::string function, place; std::getline(lines, function) && std::getline(lines, place);) {
      Frame f{function, "", 0};
      const size_t colon = place.rfind(':');
      const std::string file = place.substr(0, colon);
      if (file != "??") {
        // Names the compiler wrote relative to the source folder (-ffile-prefix-map) come back
        // joined to the build folder's own mapped name: undo that join.
        fs::path path = fs::path(file).lexically_normal();
        // With the tree at /src and the build in /src/out, "lib/a.cpp" comes back as
        // "out/lib/a.cpp"; cutting the build's part and its slash restores it.
        const std::string build_rel = inside(build, tree);
        if (!build_rel.empty() && path.generic_string().starts_with(build_rel + "/"))
          path = fs::path(path.generic_string().substr(build_rel.size() + 1));
        f.file = inside(path.is_absolute() ? path : tree / path, tree);
        // atoi stops at the first character that is no digit, so a note such as " (discriminator
        // 3)" after the number does no harm.
        f.line = std::atoi(place.c_str() + colon + 1);
      }
      frames.push_back(std::move(f));
    }
    return frames;
  };
  // The symbol whose bytes contain the place, or null. When several do, the one that starts last,
  // the tightest from the left, is taken. Symbols without a size contain nothing.
  auto holder = [&](const std::string& section, unsigned long offset) -> const DefinedSymbol* {
    const DefinedSymbol* best = nullptr;
    for (const DefinedSymbol& d : defined)
      if (d.section == section && d.value <= offset && offset < d.value + std::max(d.size, 1ul) && d.size > 0 &&
          (!best || d.value >= best->value))
        best = &d;
    return best;
  };
  // The uses of a defined symbol: relocations naming it, or naming its section at an offset
  // that falls inside it (a local function).
  auto uses_of = [&](const DefinedSymbol& d) {
    std::vector<const Relocation*> out;
    for (const Relocation& r : relocs) {
      if (r.symbol == d.name) out.push_back(&r);
      else if (r.symbol == d.section) {
        // A call's addend points 4 bytes before the target (the field's own end).
        const long target = r.addend + 4;
        // The plain addend is tried second, for stored addresses, which lack the 4-byte shift. For
        // a 3-byte function at 0x20, a call shows .text+0x1c and matches as 0x20; a table entry
        // shows .text+0x20, where 0x24 misses and 0x20 matches.
        if (target >= static_cast<long>(d.value) && target < static_cast<long>(d.value + d.size)) out.push_back(&r);
        else if (r.addend >= static_cast<long>(d.value) && r.addend < static_cast<long>(d.value + d.size)) out.push_back(&r);
      }
    }
    return out;
  };

  std::vector<SymbolUse> found;
  for (const std::string& name : names) {
    // Symbols the object defines itself are passed over; only those it needs from elsewhere are
    // reported.
    if (defined_names.count(name) || !wanted(plain[name])) continue;
    for (const Relocation& r : relocs) {
      if (r.symbol != name) continue;
      // Follow the place to the lines of the tree that lead to it.
      std::vector<std::pair<std::string, unsigned long>> todo = {{r.section, r.offset}};
      // Stops recursive functions from being followed round in circles, and caps the search at 200
      // places for one relocation.
      std::set<std::pair<std::string, unsigned long>> seen;
      std::string first_function;
      bool placed = false;
      while (!todo.empty()) {
        // Copied, not referenced, because pop_back destroys the element.
        const auto [section, offset] = todo.back();
        todo.pop_back();
        if (!seen.insert({section, offset}).second || seen.size() > 200) continue;
        const std::vector<Frame> frames = frames_at(section, offset);
        const DefinedSymbol* in = holder(section, offset);
        // Prefers the symbol that holds the place, then the outermost inlined frame, and the
        // section's name when neither is known.
        const std::string function = in ? plain[in->name] : (frames.empty() ? section : frames.back().function);
        if (first_function.empty()) first_function = function;
        // Frames run from the innermost out, so this is the tree's line nearest to the use, even
        // when library code was inlined in between.
        auto tree_frame = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return !f.file.empty(); });
        if (tree_frame != frames.end()) {
          found.push_back({plain[name], function, tree_frame->file, tree_frame->line});
          placed = true;
          continue;
        }
        if (library_code(function)) {
          found.push_back({plain[name], function, "", 0});
          placed = true;
          continue;
        }
        // Without an enclosing symbol there is nothing whose uses could be followed.
        if (!in) continue;
        for (const Relocation* use : uses_of(*in)) todo.push_back({use->section, use->offset});
      }
      // A search that ends nowhere still yields an entry, under the function it began in, so no
      // use is lost from the result.
      if (!placed) found.push_back({plain[name], first_function, "", 0});
    }
  }
  // Sorting by the same four fields that are compared below puts duplicates side by side for
  // unique, and gives a stable order to the report.
  std::sort(found.begin(), found.end(), [](const SymbolUse& a, const SymbolUse& b) {
    return std::tie(a.file, a.line, a.symbol, a.function) < std::tie(b.file, b.line, b.symbol, b.function);
  });
  found.erase(std::unique(found.begin(), found.end(),
                          [](const SymbolUse& a, const SymbolUse& b) {
                            return std::tie(a.file, a.line, a.symbol, a.function) == std::tie(b.file, b.line, b.symbol, b.function);
                          }),
              found.end());
  return found;
}

// Maps each target's label to the labels it links to, as CMake draws them. CMake configures the
// build folder again to do this, so do not run it beside a build in that folder. On failure the
// graph is empty and `error`, if given, gets the output.
std::map<std::string, std::set<std::string>> link_graph(const fs::path& build, std::string* error) {
  TempDir dir;
  const fs::path dot = dir.path() / "links.dot";
  const ProcessResult run = run_process({"cmake", "--graphviz=" + dot.string(), build.string()});
  if (run.status != 0) {
    if (error) *error = run.err;
    return {};
  }
  // "node3" [ label = "qb_platform", ... ];  and  "node25" -> "node3" // qb_core -> qb_platform
  static const std::regex node(R"re("(node\d+)" \[ label = "((?:[^"\\]|\\.)*)")re");
  static const std::regex edge(R"re("(node\d+)" -> "(node\d+)")re");
  std::map<std::string, std::string> labels;
  std::map<std::string, std::set<std::string>> graph;
  const std::string text = read_file(dot);
  for (std::sregex_iterator it(text.begin(), text.end(), node), end; it != end; ++it) {
    labels[(*it)[1]] = (*it)[2];
    // Creates an empty set, so a target that links to nothing still appears in the graph.
    graph[(*it)[2]];
  }
  // Edges name only node ids, so all labels must have been read by now.
  for (std::sregex_iterator it(text.begin(), text.end(), edge), end; it != end; ++it)
    graph[labels[(*it)[1]]].insert(labels[(*it)[2]]);
  return graph;
}

// Writes a small source tree and its batch file, and describes them as compile_units would
// describe a real batch. Nothing is compiled: the object is only a name, and the target is empty
// unless the batch lies below a ".dir" folder.
CompileUnit fixture_batch(const fs::path& tree, const std::vector<std::pair<std::string, std::string>>& files,
                          const fs::path& batch, std::vector<std::string> arguments) {
  CompileUnit unit;
  unit.target = target_of(batch);
  unit.directory = tree;
  unit.input = batch;
  unit.object = fs::path(batch) += ".o";
  unit.arguments = std::move(arguments);
  std::string included;
  for (const auto& [path, text] : files) {
    // The path added at the end makes files with equal text differ.
    write_file(tree / path, text + "\n// " + path + "\n");
    // Headers are written but not included by the batch; the sources enter it in the order given.
    if (path.ends_with(".cpp")) {
      unit.sources.push_back(tree / path);
      included += "#include \"" + (tree / path).string() + "\"\n";
    }
  }
  write_file(batch, included);
  return unit;
}

// Calls job(0) to job(count - 1), each once, and returns when all have ended. Jobs run at the same
// time in no fixed order, so they must guard what they share; an exception leaving one ends the
// process.
void run_parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
  // hardware_concurrency may answer 0, which becomes 1. Three jobs on eight processors start three
  // threads, and no jobs start none.
  const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < std::min(threads, count); ++t)
    workers.emplace_back([&] {
      // Taking the next number is one atomic step, so no two threads get the same job; each thread
      // stops at its first number past the end.
      for (std::size_t k; (k = next++) < count;) job(k);
    });
  // The threads refer to locals of this function, so they must end before it returns.
  for (std::thread& w : workers) w.join();
}

}  // namespace qb::testing::build
