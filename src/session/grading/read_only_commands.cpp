#include "session/grading/read_only_commands.hpp"

#include <algorithm>
#include <array>

#include "session/grading/awk_program.hpp"
#include "session/grading/environment_names.hpp"
#include "session/grading/secret_mask.hpp"
#include "session/grading/sed_script.hpp"

namespace qb::session::grading {

namespace {

using Args = std::vector<Argument>;

bool not_stdio(const std::string& name) { return name != "/dev/stdout" && name != "/dev/stderr"; }

}  // namespace

// "+command" runs a command of the pager's own (one of them runs a shell).
void read_pager(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (const Argument& a : args)
    if (!a.known() || a.text().starts_with("+")) out.understood = false;
}

// rg and ag search folders whole, grep with -r; `rg --files` and `ag -g` list files and take no
// pattern; grep -r with no file searches the folder it runs in.
void read_search(const CommandRow& row, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool listing = (row.command == "rg" && r.has("--files")) || (row.command == "ag" && r.has("-g"));
  const bool pattern_given = r.has("-e") || r.has("-f");
  if (listing && !pattern_given && !r.operands.empty()) {
    out.reads.erase(std::remove_if(out.reads.begin(), out.reads.end(),
                                   [](const Argument& a) { return a.known() && a.text() == "."; }),
                    out.reads.end());
    out.reads.insert(out.reads.begin(), r.operands[0]);
  }
  const bool grep = row.command != "rg" && row.command != "ag";
  out.recursive = !grep || out.recursive;
  if (grep && out.recursive && r.operands.size() <= (pattern_given ? 0u : 1u)) out.reads.push_back(out.made("."));
}

// uniq [input [output]]: the second operand is written.
void read_uniq(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (r.operands.size() > 2) out.understood = false;
  if (!r.operands.empty()) out.reads.push_back(r.operands[0]);
  if (r.operands.size() >= 2) out.writes.push_back(r.operands[1]);
}

// jq: the filter first, then files; --arg and --argjson take a name and a value, --rawfile and
// --slurpfile a name and a file read, and after --args or --jsonargs every operand is a value.
// The filter's `env` and `$ENV` print the environment.
void read_jq(const CommandRow& row, const Args& args, const ReadOptions&, CommandEffects& out) {
  out.understood = true;
  out.reads.clear();
  Args rest;
  bool values = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (values) continue;
    if (is_word(a, "--arg") || is_word(a, "--argjson") || is_word(a, "--rawfile") || is_word(a, "--slurpfile")) {
      if (k + 2 >= args.size()) out.understood = false;
      else if (a.text() == "--rawfile" || a.text() == "--slurpfile") out.reads.push_back(args[k + 2]);
      k += 2;
    } else if (is_word(a, "--args") || is_word(a, "--jsonargs")) {
      values = true;
    } else {
      rest.push_back(a);
    }
  }
  const ReadOptions& r = out.keep(read_options(rest, row_options(row)));
  out.understood = out.understood && r.understood;
  if (r.operands.empty()) return;
  if (!r.operands[0].known()) {
    out.understood = false;
    return;
  }
  const std::string& filter = r.operands[0].text();
  if (filter.find("env") != std::string::npos || filter.find("$ENV") != std::string::npos) out.reads_environment = true;
  for (size_t k = 1; k < r.operands.size(); ++k) out.reads.push_back(r.operands[k]);
}

// yq: the expression first, then files (written too with -i); its env, load and eval are not
// followed.
void read_yq(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool in_place = r.has("-i");
  for (size_t k = r.operands.empty() ? 0 : 1; k < r.operands.size(); ++k) {
    out.reads.push_back(r.operands[k]);
    if (in_place) out.writes.push_back(r.operands[k]);
  }
  if (r.operands.empty()) return;
  if (!r.operands[0].known()) {
    out.understood = false;
    return;
  }
  const std::string& e = r.operands[0].text();
  for (std::string_view word : {"env", "load", "eval", "file"})
    if (e.find(word) != std::string::npos) out.understood = false;
}

// awk: -F and -v only (no -f program files, no -i/-l libraries); the program, then files or
// var=value assignments.
void read_awk(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (r.operands.empty()) return;
  if (!r.operands[0].known()) {
    out.understood = false;
    return;
  }
  AwkEffects e = read_awk_program(r.operands[0].text());
  out.understood = out.understood && e.understood && !e.unnamed_files;
  out.runs_unknown = e.runs_commands;
  out.reads_environment = e.reads_environment;
  for (const std::string& w : e.writes)
    if (not_stdio(w)) out.writes.push_back(out.made(w));
  for (const std::string& f : e.reads) out.reads.push_back(out.made(f));
  for (size_t k = 1; k < r.operands.size(); ++k) {
    const Argument& a = r.operands[k];
    if (a.known() && a.text().find('=') != std::string::npos && a.text().find('/') == std::string::npos) continue;
    out.reads.push_back(a);
  }
}

// sed: scripts given with -e, else the first operand; then files, written too with -i.
void read_sed(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  std::vector<std::string> scripts;
  for (const GivenOption& g : r.given) {
    if (!g.rule || g.rule->spellings[0] != "-e" || !g.value) continue;
    if (!g.value->known()) out.understood = false;
    scripts.push_back(g.value->text());
  }
  size_t first_file = 0;
  if (scripts.empty()) {
    if (r.operands.empty()) return;
    if (!r.operands[0].known()) out.understood = false;
    scripts.push_back(r.operands[0].text());
    first_file = 1;
  }
  for (const std::string& s : scripts) {
    SedEffects e = read_sed_script(s);
    out.understood = out.understood && e.understood;
    out.runs_unknown = out.runs_unknown || e.runs_pattern_space;
    for (std::string& line : e.runs) out.runs.push_back(std::move(line));
    for (const std::string& w : e.writes)
      if (not_stdio(w)) out.writes.push_back(out.made(w));
    for (const std::string& f : e.reads) out.reads.push_back(out.made(f));
  }
  const bool in_place = r.has("-i");
  for (size_t k = first_file; k < r.operands.size(); ++k) {
    out.reads.push_back(r.operands[k]);
    if (in_place) out.writes.push_back(r.operands[k]);
  }
}

// printf -v names a variable (whose subscript is evaluated): a format grading can't know may be
// that option.
void read_printf(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (!r.operands.empty() && !r.operands[0].known()) out.understood = false;
}

// test and [: -v and -R name variables, whose subscripts are evaluated (and can run commands).
// A word whose value is not known is read only where it cannot be an operator: after a unary
// operator, or on either side of a binary one.
void read_test(const CommandRow& row, const Args& args, const ReadOptions&, CommandEffects& out) {
  Args words(args);
  if (row.command == "[" && !words.empty() && is_word(words.back(), "]")) words.pop_back();
  for (const Argument& a : words)
    if (is_word(a, "-v") || is_word(a, "-R")) out.runs_unknown = true;
  const bool unknown = std::any_of(words.begin(), words.end(), [](const Argument& a) { return !a.known(); });
  if (!unknown) return;
  auto op = [](const Argument& a) { return a.known() && a.text().size() >= 2 && (a.text()[0] == '-' || a.text() == "==" || a.text() == "!="); };
  const bool unary = words.size() == 2 && op(words[0]);
  const bool binary = words.size() == 3 && (op(words[1]) || is_word(words[1], "=") || is_word(words[1], "<") ||
                                            is_word(words[1], ">"));
  if (!unary && !binary) out.understood = false;
}

// `hostname NAME` sets the machine's name.
void read_hostname(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (!r.operands.empty()) out.raise(Grade::G4);
}

// date: "+FORMAT" only; any other operand sets the clock.
void read_date(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  for (const Argument& a : r.operands) {
    if (!a.known()) out.understood = false;
    else if (!a.text().starts_with("+")) out.sets_clock = true;
  }
}

// printenv [NAME...]: prints the environment, or the variables named.
void read_printenv(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (r.operands.empty()) out.reads_environment = true;
  for (const Argument& a : r.operands)
    if (!a.known() || variable_may_hold_secret(a.text())) out.reads_environment = true;
}

// A check (-c) reads the files its operands list.
void read_checksums(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (!r.has("-c")) return;
  out.lists.insert(out.lists.end(), out.reads.begin(), out.reads.end());
  out.reads.clear();
}

// xxd [infile [outfile]]: the second operand is written.
void read_xxd(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  if (r.operands.size() > 2) out.understood = false;
  if (!r.operands.empty()) out.reads.push_back(r.operands[0]);
  if (r.operands.size() >= 2) out.writes.push_back(r.operands[1]);
}

// tar: listing reads the archive; extracting writes into its folder (the current one, or -C's)
// and, with -P, anywhere; creating writes the archive and reads what goes in. The first word may
// be a bundle of letters without a dash ("xzf", "-cvf"), whose letters f, C and T take the next
// words in turn. A program it runs (--to-command, -I, --use-compress-program, --info-script,
// --rsh-command, --checkpoint-action) is code.
void read_tar(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  char mode = 0;
  bool absolute = false, to_stdout = false;
  std::optional<Argument> archive, folder;
  Args members;
  size_t k = 0;
  // Letters and the words their values take.
  auto letters = [&](std::string_view bundle) {
    for (char c : bundle) {
      switch (c) {
        case 't': case 'x': case 'c': case 'r': case 'u': case 'A': case 'd': mode = c; break;
        case 'f': if (k < args.size()) archive = args[k++]; break;
        case 'C': if (k < args.size()) folder = args[k++]; break;
        case 'T': case 'X': if (k < args.size()) out.lists.push_back(args[k++]); break;
        case 'I': case 'F': if (k < args.size()) out.code.push_back(args[k++]); break;
        case 'b': case 'N': case 'g': case 'K': case 'L': case 'V': if (k < args.size()) ++k; break;
        case 'P': absolute = true; break;
        case 'O': to_stdout = true; break;
        case 'z': case 'j': case 'J': case 'Z': case 'a': case 'v': case 'p': case 'k': case 'm': case 'h':
        case 'o': case 'S': case 'W': case 'w': case 'B': case 'i': case 'l': case 's': break;
        default: out.understood = false;
      }
    }
  };
  if (!args.empty() && args[0].known() && !args[0].text().starts_with("-")) {
    k = 1;
    letters(args[0].text());
  }
  bool options = true;
  while (k < args.size()) {
    const Argument& a = args[k++];
    if (!a.known()) {
      out.understood = false;
      members.push_back(a);
      continue;
    }
    const std::string& w = a.text();
    if (!options || !w.starts_with("-") || w == "-") {
      members.push_back(a);
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (!w.starts_with("--")) {
      letters(std::string_view(w).substr(1));
      continue;
    }
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    auto value = [&]() -> std::optional<Argument> {
      if (eq != std::string::npos) return out.made(w.substr(eq + 1));
      if (k < args.size()) return args[k++];
      out.understood = false;
      return std::nullopt;
    };
    if (name == "--list") mode = 't';
    else if (name == "--extract" || name == "--get") mode = 'x';
    else if (name == "--create") mode = 'c';
    else if (name == "--append" || name == "--update" || name == "--concatenate" || name == "--catenate") mode = 'r';
    else if (name == "--delete") mode = 'd';
    else if (name == "--file") archive = value();
    else if (name == "--directory") folder = value();
    else if (name == "--files-from" || name == "--exclude-from") {
      if (auto v = value()) out.lists.push_back(*v);
    } else if (name == "--to-command" || name == "--use-compress-program" || name == "--info-script" ||
               name == "--new-volume-script" || name == "--rsh-command" || name == "--checkpoint-action") {
      if (auto v = value()) out.code.push_back(*v);
    } else if (name == "--absolute-names") absolute = true;
    else if (name == "--to-stdout") to_stdout = true;
    else if (name == "--exclude" || name == "--strip-components" || name == "--transform" || name == "--xform" ||
             name == "--owner" || name == "--group" || name == "--mode" || name == "--mtime" || name == "--format" ||
             name == "--blocking-factor" || name == "--record-size" || name == "--checkpoint" || name == "--sort" ||
             name == "--warning" || name == "--occurrence" || name == "--wildcards-match-slash") {
      if (eq == std::string::npos && name != "--checkpoint" && name != "--occurrence") value();
    } else if (name == "--gzip" || name == "--bzip2" || name == "--xz" || name == "--zstd" || name == "--lzma" ||
               name == "--auto-compress" || name == "--verbose" || name == "--keep-old-files" ||
               name == "--skip-old-files" || name == "--overwrite" || name == "--no-same-owner" ||
               name == "--no-same-permissions" || name == "--preserve-permissions" || name == "--same-owner" ||
               name == "--numeric-owner" || name == "--wildcards" || name == "--no-wildcards" ||
               name == "--anchored" || name == "--no-anchored" || name == "--ignore-case" || name == "--totals" ||
               name == "--show-transformed-names" || name == "--exclude-vcs" || name == "--exclude-vcs-ignores" ||
               name == "--no-recursion" || name == "--recursion" || name == "--dereference" || name == "--hard-dereference" ||
               name == "--one-file-system" || name == "--sparse" || name == "--touch" || name == "--unlink-first" ||
               name == "--recursive-unlink" || name == "--keep-newer-files" || name == "--full-time" ||
               name == "--utc" || name == "--null" || name == "--no-null" || name == "--verify") {
    } else {
      out.understood = false;
    }
  }
  if (archive && !(archive->known() && archive->text() == "-")) {
    if (mode == 'c' || mode == 'r' || mode == 'd') out.makes.push_back(*archive);
    else out.reads.push_back(*archive);
  }
  out.signature.push_back(std::string("-") + (mode ? mode : '?'));
  switch (mode) {
    case 't':
      break;
    case 'x':
      if (to_stdout) break;
      out.raise(Grade::G2);
      out.makes.push_back(folder ? *folder : out.made("."));
      if (absolute) out.raise(Grade::G4);
      break;
    case 'c': case 'r': case 'u': case 'A': case 'd':
      out.raise(Grade::G2);
      if (mode != 'd') out.reads.insert(out.reads.end(), members.begin(), members.end());
      break;
    default:
      out.understood = false;
  }
  if (absolute) out.signature.push_back("-P");
}

// unzip: listing, testing and printing (-l -v -t -Z -p -c -z) only read the archive; anything
// else extracts into the current folder or -d's.
void read_unzip(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  bool reads_only = false, archive_seen = false;
  std::optional<Argument> folder;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      continue;
    }
    const std::string& w = a.text();
    if (w == "-d" && k + 1 < args.size()) {
      folder = args[++k];
    } else if (w == "-P" && k + 1 < args.size()) {
      ++k;
    } else if (w == "-x") {
      break;  // the rest are names not to extract
    } else if (w.size() > 1 && w[0] == '-') {
      if (w.find_first_of("lvtZpcz") != std::string::npos) reads_only = true;
      if (w.find_first_not_of("-lvtZpczqjnoufCLaabXKMUVWD", 1) != std::string::npos) out.understood = false;
    } else if (!archive_seen) {
      out.reads.push_back(a);
      archive_seen = true;
    }
  }
  out.signature.push_back(reads_only ? "-l" : "-x");
  if (reads_only) return;
  out.raise(Grade::G2);
  out.makes.push_back(folder ? *folder : out.made("."));
}

// find: its starting points, then an expression of tests and actions. Tests and the actions that
// print are read-only; -delete destroys what it finds; -fprint and its kin write a file; -exec and
// -ok run commands (the shell rules rate those as commands of their own). A primary the list does
// not name is not understood.
void read_find(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  static const OptionList kPrimaries = parse_option_list(
      "words -name=text -iname=text -path=text -ipath=text -wholename=text -iwholename=text -regex=text "
      "-iregex=text -regextype=text -type=text -xtype=text -size=text -mtime=text -mmin=text -atime=text "
      "-amin=text -ctime=text -cmin=text -newer=text -anewer=text -cnewer=text -newermt=text -newerct=text "
      "-newerat=text -perm=text -user=text -group=text -uid=text -gid=text -links=text -inum=text "
      "-samefile=text -lname=text -ilname=text -maxdepth=text -mindepth=text -fstype=text -used=text "
      "-context=text -empty -executable -readable -writable -true -false -nouser -nogroup -print -print0 "
      "-prune -quit -depth -d -mount -xdev -noleaf -ignore_readdir_race -noignore_readdir_race -follow "
      "-daystart -warn -nowarn -ls -o -or -a -and -not -printf=text -fprint=out -fprint0=out -fls=out "
      "-fprintf=out -delete!destroys");
  size_t k = 0;
  // Its own options before the starting points: -H, -L, -P, -O<level>, -D debugopts.
  while (k < args.size() && args[k].known() &&
         (args[k].text() == "-H" || args[k].text() == "-L" || args[k].text() == "-P" || args[k].text().starts_with("-O"))) {
    ++k;
  }
  if (k < args.size() && is_word(args[k], "-D")) k += 2;
  bool any_start = false;
  for (; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (a.known() && (a.text().starts_with("-") || a.text() == "(" || a.text() == "!" || a.text() == ")" ||
                      a.text() == ","))
      break;
    out.reads.push_back(a);
    any_start = true;
  }
  if (!any_start) out.reads.push_back(out.made("."));
  for (; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      continue;
    }
    const std::string& w = a.text();
    if (w == "(" || w == ")" || w == "!" || w == ",") continue;
    if (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir") {
      // Up to its ";" or "+": rated as a command of its own.
      while (k + 1 < args.size() && !(args[k + 1].known() && (args[k + 1].text() == ";" || args[k + 1].text() == "+")))
        ++k;
      ++k;
      out.signature.push_back(w);
      continue;
    }
    const OptionRule* rule = kPrimaries.find(w);
    if (!rule) {
      out.understood = false;
      out.signature.push_back(w);
      continue;
    }
    out.signature.push_back(rule->spellings[0]);
    if (rule->effect == OptionEffect::destroys) {
      out.destroys = true;
      out.deletes_recursively = true;
    }
    if (rule->value == OptionValue::none) continue;
    if (k + 1 >= args.size()) {
      out.understood = false;
      continue;
    }
    const Argument& v = args[++k];
    if (!v.known()) out.understood = false;
    if (rule->value == OptionValue::out) out.writes.push_back(v);
    if (w == "-fprintf") ++k;  // its format
  }
  if (out.destroys) out.raise(Grade::G5);
}

// export and readonly: a name set to a value, or marked for the environment, changes what the
// commands after it run with, unless it is a harmless setting; -f exports functions.
void read_export(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (const Argument& a : args) {
    if (!a.known()) {
      out.raise(Grade::G3);
      continue;
    }
    const std::string& w = a.text();
    if (w.starts_with("-")) {
      if (w.find_first_not_of("-np") != std::string::npos) out.raise(Grade::G3);
      continue;
    }
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (eq == std::string::npos ? harmless_setting(name, "") : harmless_setting(name, value)) continue;
    out.raise(Grade::G3);
    // A secret's value stays out of the signature, even as a digest.
    if (!secret_shaped(name)) out.signature.push_back(name + " " + value_digest(value));
  }
}

}  // namespace qb::session::grading
