#include "session/grading/downloaded_scripts.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "session/grading/command_options.hpp"
#include "session/grading/nested_commands.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 14> kFetchers = {"curl", "wget",  "http", "https", "aria2c", "fetch", "lwp-download",
                                                        "lwp-request", "GET", "nc",  "ncat", "socat", "ftp", "tftp"};
constexpr std::array<std::string_view, 10> kInterpreters = {"python", "python2", "python3", "perl", "ruby",
                                                            "node",   "php",     "lua",     "Rscript", "tclsh"};
constexpr int kMaxUnwrap = 16;

std::string base_name(const std::string& word) {
  const size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

std::string name_of(const ShellCommand& c) {
  if (c.words.empty()) return "";
  const auto w = c.words[0].single();
  return w ? base_name(*w) : "";
}

bool is_interpreter(const std::string& name) {
  if (std::find(kInterpreters.begin(), kInterpreters.end(), name) != kInterpreters.end()) return true;
  return name.starts_with("python3.") || name.starts_with("lua5");
}

ShellCommand from_arguments(const ShellCommand& c, const std::vector<Argument>& args, size_t from, size_t to) {
  ShellCommand out;
  out.cwd = c.cwd;
  out.pipeline = c.pipeline;
  out.stage = c.stage;
  out.redirects = c.redirects;
  for (size_t k = from; k < to && k < args.size(); ++k) {
    ShellWord w;
    w.shown = args[k].word->shown;
    w.fields = {*args[k].field};
    w.inner = args[k].word->inner;
    w.literal = args[k].word->literal;
    out.words.push_back(std::move(w));
  }
  return out;
}

// sudo and doas with their options, then the command.
std::optional<size_t> after_sudo(const std::vector<Argument>& args) {
  size_t k = 0;
  while (k < args.size() && args[k].known() && args[k].text().starts_with("-")) {
    const std::string& w = args[k].text();
    ++k;
    if (w == "--") break;
    if (w == "-u" || w == "-g" || w == "-C" || w == "-h" || w == "-p" || w == "-r" || w == "-t" || w == "-U" ||
        w == "-D" || w == "--user" || w == "--group" || w == "--prompt")
      ++k;
  }
  if (k >= args.size()) return std::nullopt;
  return k;
}

// env's options and assignments, then the command.
std::optional<size_t> after_env(const std::vector<Argument>& args) {
  size_t k = 0;
  while (k < args.size() && args[k].known()) {
    const std::string& w = args[k].text();
    if (w == "--") {
      ++k;
      break;
    }
    if (w == "-u" || w == "--unset" || w == "-C" || w == "--chdir") k += 2;
    else if (w.starts_with("-") || w.find('=') != std::string::npos) ++k;
    else break;
  }
  if (k >= args.size()) return std::nullopt;
  return k;
}

}  // namespace

bool reads_program_from_stdin(const ShellCommand& c) {
  const std::string name = name_of(c);
  const bool shell = is_shell(name) && name != "busybox";
  if (!shell && !is_interpreter(name)) return false;
  const std::vector<Argument> args = arguments_of(c);
  for (size_t k = 0; k < args.size(); ++k) {
    if (!args[k].known()) return true;  // could be anything
    const std::string& w = args[k].text();
    if (w == "-" || w == "/dev/stdin" || w == "-s") return true;
    if (w.starts_with("-") && !w.starts_with("--")) {
      if (shell && w.find('c') != std::string::npos) return false;
      if (!shell && (w.find('c') != std::string::npos || w.find('e') != std::string::npos ||
                     w.find('E') != std::string::npos || w.find('m') != std::string::npos || w.find('p') != std::string::npos))
        return false;
      continue;
    }
    if (w == "--eval" || w == "--print" || w == "--command") return false;
    if (w.starts_with("--")) continue;
    return false;  // a script file
  }
  return true;
}

namespace {

// The script file an interpreter or `source` is given: its first operand.
const Field* script_operand(const ShellCommand& c) {
  const std::string name = name_of(c);
  const bool source = name == "source" || name == ".";
  if (!source && !is_shell(name) && !is_interpreter(name)) return nullptr;
  for (size_t k = 1; k < c.words.size(); ++k) {
    for (const Field& f : c.words[k].fields) {
      if (!f.known) return &f;
      if (!source && f.text.starts_with("-")) {
        if (is_shell(name) && f.text.find('c') != std::string::npos && !f.text.starts_with("--")) return nullptr;
        continue;
      }
      return &f;
    }
  }
  return nullptr;
}

// The word an interpreter runs as a program: sh -c's line, eval's words, source's file.
std::vector<const ShellWord*> program_words(const ShellCommand& c) {
  std::vector<const ShellWord*> out;
  const std::string name = name_of(c);
  if (name == "eval" || name == "source" || name == ".") {
    for (size_t k = 1; k < c.words.size(); ++k) out.push_back(&c.words[k]);
    return out;
  }
  if (!is_shell(name) && !is_interpreter(name)) return out;
  for (size_t k = 1; k < c.words.size(); ++k) {
    const auto w = c.words[k].single();
    if (w && w->starts_with("-")) continue;
    out.push_back(&c.words[k]);
  }
  return out;
}

bool inner_fetches(const LineReading& reading, const ShellWord& w) {
  return std::any_of(w.inner.begin(), w.inner.end(), [&](size_t i) {
    if (i >= reading.commands.size()) return false;
    const std::optional<ShellCommand> u = unwrapped_command(reading.commands[i]);
    return is_fetcher(name_of(u ? *u : reading.commands[i]));
  });
}

fs::path resolved(const ShellCommand& c, const std::string& text) {
  if (text.starts_with("/")) return fs::path(text).lexically_normal();
  if (c.cwd.empty()) return {};
  return (fs::path(c.cwd) / text).lexically_normal();
}

// The files a fetch writes: -o/-O/--output/--output-document, the name curl -O and wget take from
// the URL, and the command's output redirections.
void fetched_files(const ShellCommand& c, std::set<fs::path>& out) {
  const std::string name = name_of(c);
  const std::vector<Argument> args = arguments_of(c);
  std::optional<std::string> last_url;
  bool remote_name = false, explicit_output = false;
  for (size_t k = 0; k < args.size(); ++k) {
    if (!args[k].known()) continue;
    const std::string& w = args[k].text();
    if (w.find("://") != std::string::npos) last_url = w;
    const bool output = (name == "curl" && (w == "-o" || w == "--output")) ||
                        (name == "wget" && (w == "-O" || w == "--output-document"));
    if (output && k + 1 < args.size() && args[k + 1].known()) {
      out.insert(resolved(c, args[k + 1].text()));
      explicit_output = true;
    } else if (w.starts_with("--output=") || w.starts_with("--output-document=")) {
      out.insert(resolved(c, w.substr(w.find('=') + 1)));
      explicit_output = true;
    } else if (name == "curl" && (w == "-O" || w == "--remote-name" || w == "--remote-name-all" ||
                                  (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('O') != std::string::npos))) {
      remote_name = true;
    }
  }
  if (last_url && (remote_name || (name == "wget" && !explicit_output))) {
    std::string file = last_url->substr(last_url->find("://") + 3);
    file = file.substr(0, file.find_first_of("?#"));
    const size_t slash = file.rfind('/');
    file = slash == std::string::npos ? "index.html" : file.substr(slash + 1);
    if (file.empty()) file = "index.html";
    out.insert(resolved(c, file));
  }
  for (const ShellRedirect& r : c.redirects) {
    if (r.op != ">" && r.op != ">>" && r.op != ">|" && r.op != "&>" && r.op != "&>>") continue;
    if (auto t = r.target.single()) out.insert(resolved(c, *t));
  }
}

}  // namespace

bool is_fetcher(std::string_view name) { return std::find(kFetchers.begin(), kFetchers.end(), name) != kFetchers.end(); }

std::optional<ShellCommand> unwrapped_command(const ShellCommand& command) {
  {
    const std::string name = name_of(command);
    if (name != "doas" && (!may_run_commands(name) || (name != "sudo" && name != "env" &&
                                                        !nested_commands(name, arguments_of(command)).wrapper)))
      return std::nullopt;
  }
  ShellCommand c = command;
  for (int depth = 0; depth < kMaxUnwrap; ++depth) {
    const std::string name = name_of(c);
    if (name.empty()) return c;
    const std::vector<Argument> args = arguments_of(c);
    std::optional<size_t> from;
    size_t to = args.size();
    if (name == "sudo" || name == "doas") {
      from = after_sudo(args);
    } else if (name == "env") {
      from = after_env(args);
    } else {
      const Unwrapped u = nested_commands(name, args);
      if (!u.wrapper || u.runs.empty() || u.runs[0].kind != NestedRun::Kind::words) return c;
      from = u.runs[0].from;
      to = u.runs[0].to;
    }
    if (!from) return c;
    c = from_arguments(c, args, *from, to);
  }
  return c;
}

bool runs_downloaded_script(const LineReading& reading) {
  std::set<fs::path> fetched;
  // Pipelines: a fetch in an earlier stage than an interpreter that reads its program from stdin.
  std::vector<std::pair<int, int>> fetch_stages;  // (pipeline, stage)
  for (const ShellCommand& original : reading.commands) {
    const std::optional<ShellCommand> u = unwrapped_command(original);
    const ShellCommand& c = u ? *u : original;
    const std::string name = name_of(c);
    if (is_fetcher(name)) {
      if (c.pipeline >= 0) fetch_stages.emplace_back(c.pipeline, c.stage);
      fetched_files(c, fetched);
      continue;
    }
    // Only programs that run code, and commands named by a path, are looked at further.
    const bool runs_code = is_shell(name) || is_interpreter(name) || name == "source" || name == "." || name == "eval";
    const std::string* word = c.words.empty() ? nullptr : c.words[0].single();
    if (!runs_code && !(word && word->find('/') != std::string::npos && !fetched.empty())) continue;
    if (c.pipeline >= 0 && reads_program_from_stdin(c)) {
      for (const auto& [p, s] : fetch_stages)
        if (p == c.pipeline && s < c.stage) return true;
    }
    // A substitution that fetches, given as the program.
    for (const ShellWord* w : program_words(c))
      if (inner_fetches(reading, *w)) return true;
    // A file a fetch wrote, run as a script or as a program.
    if (const Field* script = script_operand(c); script && script->known && fetched.count(resolved(c, script->text)))
      return true;
    if (word && word->find('/') != std::string::npos && fetched.count(resolved(c, *word))) return true;
    // Input redirected from a fetched file into an interpreter.
    if (reads_program_from_stdin(c)) {
      for (const ShellRedirect& r : c.redirects)
        if (r.op == "<" && r.target.single() && fetched.count(resolved(c, *r.target.single()))) return true;
    }
  }
  return false;
}

}  // namespace qb::session::grading
