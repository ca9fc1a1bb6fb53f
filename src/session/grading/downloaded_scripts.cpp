#include "session/grading/downloaded_scripts.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <unordered_set>

#include "platform/fs/path_inside.hpp"
#include "session/grading/command_table.hpp"
#include "session/grading/nested_commands.hpp"

namespace qb::session::grading {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 20> kFetchers = {
    "curl", "wget", "http",  "https", "aria2c", "fetch", "lwp-download", "lwp-request", "GET",  "nc",
    "ncat", "socat", "ftp", "tftp",  "ssh",    "scp",   "rsync",        "sftp",        "lftp", "xh"};
constexpr std::array<std::string_view, 11> kInterpreters = {"python", "python2", "python3", "perl", "ruby", "node",
                                                            "php",    "lua",     "Rscript", "tclsh", "deno"};
// What inline code calls to run text as code, or to start a program (names of several
// languages'): a first filter on code that reads a download, whose grade is the guard.
constexpr std::array<std::string_view, 21> kRunsText = {
    "exec",   "eval",       "compile(",  "system", "popen",   "spawn",     "subprocess", "child_process", "Function(",
    "instance_eval", "`", "qx", "shell_exec", "passthru", "proc_open", "__import__", "runpy", "execfile", "vm.",
    "Kernel", "os.fork"};
// The names a shell's standard input goes by.
constexpr std::array<std::string_view, 5> kStdin = {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-", "/dev/fd/0/"};
constexpr int kMaxUnwrap = 16;
constexpr int kMaxDepth = 8;
// Passes over a line's commands: what a substitution or a later stage downloads reaches the
// commands before it in the list only on a later pass.
constexpr int kMaxPasses = 4;

std::string base_name(const std::string& word) {
  const size_t slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

std::string name_of(const ShellCommand& c) {
  if (c.words.empty()) return "";
  const auto w = c.words[0].single();
  return w ? base_name(*w) : "";
}

bool is_interpreter(std::string_view name) {
  static const std::unordered_set<std::string_view> names(kInterpreters.begin(), kInterpreters.end());
  return names.count(name) > 0 || name.starts_with("python3.") || name.starts_with("lua5");
}

ShellCommand from_arguments(const ShellCommand& c, const std::vector<Argument>& args, size_t from, size_t to) {
  ShellCommand out;
  out.cwd = c.cwd;
  out.pipeline = c.pipeline;
  out.stage = c.stage;
  out.redirects = c.redirects;
  out.assignments = c.assignments;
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
    if (listed(w, {"-u", "-g", "-C", "-h", "-p", "-r", "-t", "-U", "-D", "--user", "--group", "--prompt"})) ++k;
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
    if (listed(w, {"-u", "--unset", "-C", "--chdir"})) k += 2;
    else if (w.starts_with("-") || w.find('=') != std::string::npos) ++k;
    else break;
  }
  if (k >= args.size()) return std::nullopt;
  return k;
}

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

// The words an interpreter runs as a program: sh -c's line, eval's words, source's file.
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

fs::path resolved(const ShellCommand& c, const std::string& text) {
  if (text.starts_with("/")) return fs::path(text).lexically_normal();
  if (c.cwd.empty()) return {};
  return (fs::path(c.cwd) / text).lexically_normal();
}

bool network_path(const std::string& t) { return t.starts_with("/dev/tcp/") || t.starts_with("/dev/udp/"); }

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
    // A cluster of short options ending with the output option takes the next word ("-fsSLo x");
    // with the output option inside it, the rest of the cluster ("-ox").
    const char letter = name == "wget" ? 'O' : 'o';
    const bool cluster = w.size() > 1 && w[0] == '-' && w[1] != '-' && (name == "curl" || name == "wget");
    const size_t at = cluster ? w.find(letter) : std::string::npos;
    if (at != std::string::npos && at + 1 < w.size()) {
      out.insert(resolved(c, w.substr(at + 1)));
      explicit_output = true;
      continue;
    }
    const bool output = ((name == "curl" || name == "aria2c" || name == "fetch") && (w == "-o" || w == "--output" || w == "--out")) ||
                        (name == "wget" && (w == "-O" || w == "--output-document")) || at + 1 == w.size();
    if (output && k + 1 < args.size() && args[k + 1].known()) {
      out.insert(resolved(c, args[k + 1].text()));
      explicit_output = true;
    } else if (w.starts_with("--output=") || w.starts_with("--output-document=") || w.starts_with("--out=")) {
      out.insert(resolved(c, w.substr(w.find('=') + 1)));
      explicit_output = true;
    } else if (name == "curl" && (w == "-O" || w == "--remote-name" || w == "--remote-name-all" ||
                                  (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find('O') != std::string::npos))) {
      remote_name = true;
    }
  }
  if (last_url && (remote_name || ((name == "wget" || name == "aria2c") && !explicit_output))) {
    std::string file = last_url->substr(last_url->find("://") + 3);
    file = file.substr(0, file.find_first_of("?#"));
    const size_t slash = file.rfind('/');
    file = slash == std::string::npos ? "index.html" : file.substr(slash + 1);
    if (file.empty()) file = "index.html";
    out.insert(resolved(c, file));
  }
}

// Whether inline code calls something that runs text as code.
bool runs_text(const std::string& code) {
  return std::any_of(kRunsText.begin(), kRunsText.end(), [&](std::string_view w) { return code.find(w) != std::string::npos; });
}

class DownloadTrace {
 public:
  DownloadTrace(const LineReading& reading, bool input_downloaded, int depth)
      : r_(reading), input_downloaded_(input_downloaded), depth_(depth) {}

  bool runs() {
    const size_t n = r_.commands.size();
    unwrapped_.reserve(n);
    for (const ShellCommand& c : r_.commands) unwrapped_.push_back(unwrapped_command(c));
    downloaded_in_.assign(n, false);
    downloaded_out_.assign(n, false);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool changed = false;
      std::vector<std::pair<size_t, bool>> groups;  // (body end, input downloaded)
      first_stage_.clear();
      for (size_t i = 0; i < n; ++i) {
        while (!groups.empty() && groups.back().first <= i) groups.pop_back();
        const bool in = input_of(i) || (!groups.empty() && groups.back().second);
        const bool out = in || writes_download(i);
        if (r_.commands[i].group) groups.emplace_back(r_.commands[i].body_end, in);
        changed = changed || in != downloaded_in_[i] || out != downloaded_out_[i];
        downloaded_in_[i] = in;
        downloaded_out_[i] = out;
        const ShellCommand& c = r_.commands[i];
        if (out && c.pipeline >= 0) {
          auto [at, fresh] = first_stage_.emplace(c.pipeline, c.stage);
          if (!fresh) at->second = std::min(at->second, c.stage);
        }
        if (note_effects(i)) changed = true;
        if (runs_it(i)) return true;
      }
      if (!changed) break;
    }
    return false;
  }

 private:
  bool inner_downloads(const ShellWord& w) const {
    return std::any_of(w.inner.begin(), w.inner.end(), [&](size_t i) { return i < downloaded_out_.size() && downloaded_out_[i]; }) ||
           names_downloaded_variable(w);
  }
  // The word names a variable that holds downloaded text ("$x", "${x}"): read off the word as
  // written, since its value is not known.
  bool names_downloaded_variable(const ShellWord& w) const {
    return std::any_of(variables_.begin(), variables_.end(), [&](const std::string& v) {
      return w.shown.find("$" + v) != std::string::npos || w.shown.find("${" + v) != std::string::npos;
    });
  }

  // Whether the command's standard input is a network connection, following its redirections in
  // order (`>& /dev/tcp/h/p 0>&1`): each opens, or copies, a descriptor.
  bool input_from_network(const ShellCommand& c) const {
    if (c.redirects.empty()) return network_fds_.count(0) > 0;
    std::map<int, bool> network;
    for (int fd : network_fds_) network[fd] = true;
    for (const ShellRedirect& r : c.redirects) {
      const std::string* t = r.target.single();
      if (!t || r.feeds_text()) continue;
      const bool copy = r.op == ">&" || r.op == "<&";
      const bool digits = !t->empty() && std::all_of(t->begin(), t->end(), [](char ch) { return ch >= '0' && ch <= '9'; });
      const int fd = r.fd ? *r.fd : (r.op.starts_with("<") ? 0 : 1);
      if (copy && digits) {
        network[fd] = network[std::atoi(t->c_str())];
      } else if (r.op == "&>" || r.op == "&>>" || (r.op == ">&" && !r.fd)) {
        network[1] = network[2] = network_path(*t);
      } else {
        network[fd] = network_path(*t);
      }
    }
    return network[0];
  }

  // Whether command `i` reads downloaded text on its standard input.
  bool input_of(size_t i) const {
    const ShellCommand& c = r_.commands[i];
    if (input_from_network(c)) return true;
    if (c.pipeline >= 0 && c.stage > 0) {
      if (auto at = first_stage_.find(c.pipeline); at != first_stage_.end() && at->second < c.stage) return true;
    } else if (input_downloaded_ && c.stage == 0 && !c.group) {
      if (std::none_of(c.redirects.begin(), c.redirects.end(), [](const ShellRedirect& r) {
            return r.op == "<" || r.feeds_text();
          }))
        return true;
    }
    for (const ShellRedirect& r : c.redirects) {
      const std::string* t = r.target.single();
      if (r.feeds_text()) {
        if (inner_downloaded_word(r.target)) return true;
        continue;
      }
      if (r.op != "<" && r.op != "<&" && r.op != "<>") continue;
      if (inner_downloaded_word(r.target)) return true;
      if (!t) continue;
      if (network_path(*t)) return true;
      if (r.op == "<&" && std::all_of(t->begin(), t->end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
          !t->empty() && network_fds_.count(std::atoi(t->c_str())))
        return true;
      if (r.op == "<" && downloaded_file(c, *t)) return true;
    }
    // A file of the download it is given to read.
    if (!files_.empty() || !folders_.empty() || unknown_folder_) {
      const ShellCommand& u = command(i);
      for (size_t k = 1; k < u.words.size(); ++k)
        if (const std::string* w = u.words[k].single(); w && !w->starts_with("-") && downloaded_file(u, *w)) return true;
    }
    // A process substitution a download writes into (`curl … > >(sh)`, `tee >(sh)`).
    return fed_.count(i) > 0;
  }
  bool inner_downloaded_word(const ShellWord& w) const { return inner_downloads(w); }

  // Whether command `i` writes downloaded text: a fetch, a read from a network connection, or a
  // command printing a variable that holds some.
  bool writes_download(size_t i) const {
    const ShellCommand& u = command(i);
    const std::string name = name_of(u);
    if (is_fetcher(name)) return true;
    if (name == "openssl" && u.words.size() > 1 && u.words[1].single() && *u.words[1].single() == "s_client") return true;
    if (name == "git" && std::any_of(u.words.begin(), u.words.end(), [](const ShellWord& w) {
          return w.single() && (*w.single() == "clone" || *w.single() == "archive");
        }))
      return true;
    for (size_t k = 1; k < u.words.size(); ++k)
      if (names_downloaded_variable(u.words[k]) || inner_downloads(u.words[k])) return true;
    return false;
  }

  bool downloaded_file(const ShellCommand& c, const std::string& text) const {
    const fs::path p = resolved(c, text);
    if (p.empty()) return !folders_.empty() || unknown_folder_;
    if (files_.count(p)) return true;
    return std::any_of(folders_.begin(), folders_.end(), [&](const fs::path& f) { return path_inside(p, f); });
  }

  // What command `i` leaves behind that holds the download: files, folders, connections,
  // variables, the process substitutions it feeds. True when something new was noted.
  bool note_effects(size_t i) {
    const ShellCommand& c = r_.commands[i];
    const ShellCommand& u = command(i);
    const std::string name = name_of(u);
    const size_t before = files_.size() + folders_.size() + network_fds_.size() + variables_.size() + fed_.size() +
                          (unknown_folder_ ? 1 : 0);
    for (const ShellRedirect& r : c.redirects) {
      const std::string* t = r.target.single();
      if (t && network_path(*t) && r.fd && r.op != ">" && r.op != ">>") network_fds_.insert(*r.fd);
    }
    if (downloaded_out_[i]) {
      if (is_fetcher(name)) fetched_files(u, files_);
      for (const ShellRedirect& r : c.redirects) {
        if (r.op == ">" || r.op == ">>" || r.op == ">|" || r.op == "&>" || r.op == "&>>") {
          if (auto t = r.target.single()) files_.insert(resolved(c, *t));
        }
        feed(r.target);
      }
      for (size_t k = 1; k < u.words.size(); ++k) feed(u.words[k]);
      if (name == "tee")
        for (size_t k = 1; k < u.words.size(); ++k)
          if (auto t = u.words[k].single(); t && !t->starts_with("-")) files_.insert(resolved(c, *t));
      unpacked(u);
    }
    for (const ShellAssignment& a : c.assignments)
      if (inner_downloads(a.value)) variables_.insert(a.name);
    const size_t after = files_.size() + folders_.size() + network_fds_.size() + variables_.size() + fed_.size() +
                         (unknown_folder_ ? 1 : 0);
    return after != before;
  }

  // The process substitutions of a word a download is written to: their commands read it.
  void feed(const ShellWord& w) {
    const bool pipe = std::any_of(w.fields.begin(), w.fields.end(), [](const Field& f) { return f.pipe; });
    if (!pipe) return;
    fed_.insert(w.inner.begin(), w.inner.end());
  }

  // Where an archive of the download is unpacked, a repository cloned, or a copy made: every file
  // there may be the download's.
  void unpacked(const ShellCommand& u) {
    const std::string name = name_of(u);
    const std::vector<Argument> args = arguments_of(u);
    auto folder = [&](const std::string& text) {
      const fs::path p = resolved(u, text);
      if (p.empty()) unknown_folder_ = true;
      else folders_.push_back(p);
    };
    auto value_after = [&](std::initializer_list<std::string_view> options) -> std::optional<std::string> {
      for (size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k].known() && listed(args[k].text(), options) && args[k + 1].known()) return args[k + 1].text();
      for (const Argument& a : args)
        for (std::string_view o : options)
          if (a.known() && o.starts_with("--") && a.text().starts_with(std::string(o) + "=")) return a.text().substr(o.size() + 1);
      return std::nullopt;
    };
    if (name == "tar" || name == "bsdtar" || name == "unzip" || name == "cpio" || name == "7z" || name == "unrar") {
      folder(value_after({"-C", "--directory", "-d"}).value_or("."));
    } else if (name == "git") {
      // git clone URL [folder]: the folder, else the URL's last part without ".git".
      std::vector<std::string> operands;
      for (const Argument& a : args)
        if (a.known() && !a.text().starts_with("-")) operands.push_back(a.text());
      const auto clone = std::find(operands.begin(), operands.end(), "clone");
      if (clone == operands.end() || clone + 1 == operands.end()) return;
      if (clone + 2 < operands.end()) {
        folder(*(clone + 2));
      } else {
        std::string last = *(clone + 1);
        while (last.ends_with("/")) last.pop_back();
        last = last.substr(last.find_last_of("/:") + 1);
        if (last.ends_with(".git")) last.resize(last.size() - 4);
        folder(last.empty() ? "." : last);
      }
    } else if (name == "scp" || name == "rsync" || name == "aria2c" || name == "wget") {
      if (auto d = value_after({"-d", "--dir", "-P", "--directory-prefix"})) folder(*d);
      if ((name == "scp" || name == "rsync") && !args.empty() && args.back().known()) {
        const std::string& dest = args.back().text();
        if (dest == "." || dest.ends_with("/")) folder(dest);
        else files_.insert(resolved(u, dest));
      }
    }
  }

  // Whether command `i` runs the download.
  bool runs_it(size_t i) {
    const ShellCommand& c = r_.commands[i];
    const ShellCommand& u = command(i);
    if (u.words.empty()) return false;
    const std::string name = name_of(u);
    // Most commands neither run code nor name anything a download left.
    const bool looked_at = downloaded_in_[i] || !files_.empty() || !folders_.empty() || unknown_folder_ ||
                           !variables_.empty() || is_shell(name) || is_interpreter(name) || name == "source" ||
                           name == "." || name == "eval" || !u.words[0].inner.empty() || !u.words[0].single();
    if (!looked_at) return false;
    // A command named by a substitution of a download: `$(curl …)`.
    if (inner_downloads(u.words[0])) return true;
    for (const ShellWord* w : program_words(u))
      if (inner_downloads(*w)) return true;
    // A file or folder of the download run.
    const std::string* word = u.words[0].single();
    if (word && word->find('/') != std::string::npos && downloaded_file(u, *word)) return true;
    if (word && word->find('/') == std::string::npos && in_search_path(*word)) return true;
    if (const Field* script = script_operand(u); script && script->known && downloaded_file(u, script->text)) return true;
    if (downloaded_in_[i] && reads_its_input_as_code(c, u, name)) return true;
    return false;
  }

  // A file of the download placed where the shell looks programs up, run by its name.
  bool in_search_path(const std::string& name) const {
    if (files_.empty()) return false;
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view dirs(path);
    while (!dirs.empty()) {
      const size_t colon = dirs.find(':');
      const std::string_view dir = dirs.substr(0, colon);
      if (!dir.empty() && files_.count(fs::path(dir) / name)) return true;
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    return false;
  }

  // Whether a command that reads downloaded text runs it.
  bool reads_its_input_as_code(const ShellCommand& c, const ShellCommand& u, const std::string& name) {
    if (!u.words[0].single()) return true;  // a program grading can't name (`| $SHELL`)
    // xargs gives what it reads to the program it runs as arguments: a shell's or an
    // interpreter's are its code.
    if (name_of(c) == "xargs" && (name.empty() || is_shell(name) || is_interpreter(name) ||
                                  listed(name, {"eval", "source", ".", "env"})))
      return true;
    if (reads_program_from_stdin(u)) return true;
    const std::vector<Argument> args = arguments_of(u);
    if (name == "source" || name == ".") return args.empty() || !args[0].known() || listed(args[0].text(), {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0", "-"});
    if (listed(name, {"eval", "parallel", "at", "batch"})) return true;
    if (name == "crontab") return args.empty() || std::any_of(args.begin(), args.end(), [](const Argument& a) { return is_word(a, "-"); });
    if (name == "xargs") {
      const Unwrapped x = nested_commands(name, args);
      for (const NestedRun& run : x.runs) {
        if (run.kind != NestedRun::Kind::words || run.from >= args.size()) continue;
        const ShellCommand inner = from_arguments(u, args, run.from, run.to);
        const std::optional<ShellCommand> w = unwrapped_command(inner);
        const std::string inner_name = name_of(w ? *w : inner);
        if (inner_name.empty() || is_shell(inner_name) || is_interpreter(inner_name) ||
            listed(inner_name, {"eval", "source", ".", "env"}))
          return true;
      }
      return false;
    }
    if (const CommandRow* row = command_row(name, ""); row && (name.ends_with("awk") || name.ends_with("sed"))) {
      const CommandEffects e = read_command(*row, args);
      return e.runs_unknown || !e.runs.empty();
    }
    if (is_interpreter(name)) {
      if (const CommandRow* row = command_row(name, "")) {
        const CommandEffects e = read_command(*row, args);
        for (const Argument& code : e.code)
          if (!code.known() || runs_text(code.text())) return true;
      }
      return false;
    }
    if (depth_ < kMaxDepth) {
      // sh -c 'cat | sh', script -c sh: the line reads the download in its turn.
      const Unwrapped s = nested_commands(name, args);
      for (const NestedRun& run : s.runs) {
        if (run.kind != NestedRun::Kind::line || !run.line) continue;
        if (!run.line->known()) return true;
        const LineReading inner = read_shell_line(run.line->text(), c.cwd);
        if (DownloadTrace(inner, true, depth_ + 1).runs()) return true;
      }
    }
    return false;
  }

  const LineReading& r_;
  bool input_downloaded_;
  int depth_;
  std::vector<std::optional<ShellCommand>> unwrapped_;  // what each wrapper ends up running
  // Command `i` as it ends up running.
  const ShellCommand& command(size_t i) const { return unwrapped_[i] ? *unwrapped_[i] : r_.commands[i]; }
  std::vector<bool> downloaded_in_, downloaded_out_;
  std::set<fs::path> files_;
  std::vector<fs::path> folders_;
  bool unknown_folder_ = false;  // a download unpacked or cloned where grading can't tell
  std::set<int> network_fds_;
  std::set<std::string> variables_;
  std::set<size_t> fed_;  // commands whose input a download is written to
  std::map<int, int> first_stage_;  // per pipeline: the first stage that writes the download
};

}  // namespace

bool reads_program_from_stdin(const ShellCommand& c) {
  const std::string name = name_of(c);
  const bool shell = is_shell(name) && name != "busybox";
  if (!shell && !is_interpreter(name)) return false;
  const std::vector<Argument> args = arguments_of(c);
  for (size_t k = 0; k < args.size(); ++k) {
    if (!args[k].known()) return true;  // could be anything
    const std::string& w = args[k].text();
    if (std::find(kStdin.begin(), kStdin.end(), w) != kStdin.end() || w == "-s") return true;
    if (w.starts_with("-") && !w.starts_with("--")) {
      if (shell && w.find('c') != std::string::npos) return false;
      if (!shell && (w.find('c') != std::string::npos || w.find('e') != std::string::npos ||
                     w.find('E') != std::string::npos || w.find('m') != std::string::npos ||
                     w.find('p') != std::string::npos || w.find('r') != std::string::npos ||
                     w.find('f') != std::string::npos))
        return false;
      continue;
    }
    if (w == "--eval" || w == "--print" || w == "--command") return false;
    if (w.starts_with("--")) continue;
    return false;  // a script file
  }
  return true;
}

bool is_fetcher(std::string_view name) {
  static const std::unordered_set<std::string_view> names(kFetchers.begin(), kFetchers.end());
  return names.count(name) > 0;
}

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
      // env -S splits its string into a command.
      if (!args.empty() && args[0].known() && (args[0].text() == "-S" || args[0].text() == "--split-string") &&
          args.size() > 1 && args[1].known()) {
        const LineReading split = read_shell_line(args[1].text(), c.cwd);
        if (!split.commands.empty()) {
          ShellCommand inner = split.commands.front();
          inner.pipeline = c.pipeline;
          inner.stage = c.stage;
          inner.redirects = c.redirects;
          c = inner;
          continue;
        }
      }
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

bool runs_downloaded_script(const LineReading& reading, bool input_downloaded) {
  return DownloadTrace(reading, input_downloaded, 0).runs();
}

}  // namespace qb::session::grading
