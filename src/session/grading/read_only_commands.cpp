#include "session/grading/read_only_commands.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "session/grading/awk_program.hpp"
#include "session/grading/sed_script.hpp"
#include "session/grading/secret_files.hpp"

namespace qb::session::grading {

namespace {

using Args = std::vector<Argument>;

constexpr std::array<std::string_view, 43> kReadOnly = {
    "ls",   "cat",    "head",  "tail",    "less",  "more",  "grep", "rg",   "ag",    "wc",    "pwd",
    "echo", "printf", "which", "whereis", "tree",  "file",  "stat", "du",   "df",    "date",  "whoami",
    "uname", "env",   "printenv", "sort", "uniq",  "cut",   "tr",   "diff", "cmp",   "jq",    "yq",
    "basename", "dirname", "realpath", "true", "false", "test", "[",   "sleep", "awk", "sed"};

void add(Args& to, const Args& from) { to.insert(to.end(), from.begin(), from.end()); }

// Reads with `spec`: operands are files read, unless the command treats them otherwise.
CommandEffects files_read(const Args& args, const OptionSpec& spec) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, spec));
  out.understood = r.understood && r.writes.empty();
  add(out.reads, r.operands);
  add(out.reads, r.reads);
  return out;
}

// Options and operands that read nothing: only the options' allow-list matters.
CommandEffects inert(const Args& args, const OptionSpec& spec) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, spec));
  out.understood = r.understood && r.reads.empty() && r.writes.empty();
  return out;
}

const OptionSpec kLs{"aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvwxXZ1", "IwT", "", "",
                     {"--all", "--almost-all", "--author", "--escape", "--directory", "--classify", "--file-type",
                      "--group-directories-first", "--human-readable", "--si", "--inode", "--numeric-uid-gid",
                      "--literal", "--hide-control-chars", "--show-control-chars", "--quote-name", "--recursive",
                      "--reverse", "--size", "--context", "--dereference", "--dereference-command-line",
                      "--full-time", "--no-group", "--ignore-backups"},
                     {"--color", "--block-size", "--format", "--hide", "--ignore", "--indicator-style",
                      "--quoting-style", "--sort", "--time", "--time-style", "--width", "--tabsize", "--hyperlink"}};
const OptionSpec kCat{"AbeEnstTuv", "", "", "",
                      {"--show-all", "--number-nonblank", "--show-ends", "--number", "--squeeze-blank", "--show-tabs",
                       "--show-nonprinting"}};
const OptionSpec kHeadTail{"qvzFf", "nc", "", "",
                           {"--quiet", "--silent", "--verbose", "--zero-terminated", "--follow", "--retry"},
                           {"--lines", "--bytes", "--pid", "--sleep-interval", "--max-unchanged-stats"},
                           {},
                           {},
                           true,
                           true};
const OptionSpec kLessMore{"aBcCdeEfFgGiIJKLmMnNqQrRsSuUVwWX", "bhjkpPtTxyz", "", "",
                           {"--quit-if-one-screen", "--no-init", "--RAW-CONTROL-CHARS", "--chop-long-lines",
                            "--ignore-case", "--LINE-NUMBERS"},
                           {"--tabs", "--pattern"}};
// -o (write the log) and -O (-open-files) are absent from less's list on purpose.
const OptionSpec kWc{"cmlLw", "", "", "",
                     {"--bytes", "--chars", "--lines", "--max-line-length", "--words", "--total"}, {}, {}};
const OptionSpec kGrep{"abcDEFGHhiIlLnoPqrRsTUvVwxyzZ", "ABCmde", "f", "",
                       {"--extended-regexp", "--fixed-strings", "--basic-regexp", "--perl-regexp", "--ignore-case",
                        "--no-ignore-case", "--invert-match", "--word-regexp", "--line-regexp", "--count", "--color",
                        "--colour", "--files-without-match", "--files-with-matches", "--only-matching", "--quiet",
                        "--silent", "--no-messages", "--byte-offset", "--with-filename", "--no-filename",
                        "--line-number", "--line-buffered", "--initial-tab", "--null", "--null-data", "--text",
                        "--recursive", "--dereference-recursive", "--binary", "--no-index"},
                       {"--after-context", "--before-context", "--context", "--max-count", "--regexp", "--label",
                        "--binary-files", "--devices", "--directories", "--exclude", "--exclude-dir", "--include",
                        "--color", "--colour", "--group-separator"},
                       {"--file", "--exclude-from"}};
const OptionSpec kRg{"aBcCFhHiIlLnNopPqsSuUvwxz0", "ABCeEgjmMrtT", "f", "",
                     {"--count", "--count-matches", "--files", "--files-with-matches", "--files-without-match",
                      "--fixed-strings", "--follow", "--hidden", "--ignore-case", "--smart-case", "--case-sensitive",
                      "--invert-match", "--line-number", "--no-line-number", "--no-heading", "--heading",
                      "--no-filename", "--with-filename", "--no-ignore", "--no-ignore-vcs", "--only-matching", "--quiet",
                      "--word-regexp", "--line-regexp", "--vimgrep", "--json", "--multiline", "--pcre2", "--stats",
                      "--sort-files", "--trim", "--null", "--text", "--no-messages", "--unrestricted", "--color"},
                     {"--after-context", "--before-context", "--context", "--regexp", "--glob", "--iglob", "--type",
                      "--type-not", "--max-count", "--max-depth", "--max-filesize", "--sort", "--sortr", "--color",
                      "--colors", "--encoding", "--replace", "--threads", "--type-add", "--max-columns",
                      "--context-separator", "--field-match-separator", "--path-separator"},
                     {"--file", "--ignore-file"}};
// --pre (a program run on every file) and --search-zip are absent on purpose.
const OptionSpec kAg{"aAcCDfFgGhHiilLmnoQrRsStuUvwz0", "ABCgGm", "", "",
                     {"--all-text", "--all-types", "--count", "--literal", "--follow", "--hidden", "--ignore-case",
                      "--smart-case", "--case-sensitive", "--invert-match", "--word-regexp", "--files-with-matches",
                      "--files-without-matches", "--nocolor", "--color", "--noheading", "--nofilename", "--filename",
                      "--numbers", "--nonumbers", "--only-matching", "--silent", "--stats", "--vimgrep",
                      "--unrestricted", "--skip-vcs-ignores"},
                     {"--after", "--before", "--context", "--ignore", "--ignore-dir", "--max-count", "--depth",
                      "--file-search-regex"}};
// --pager and -p/--path-to-ignore (reads) are absent on purpose.
const OptionSpec kTree{"adfFgiIlpqstuDnNCrvhQx", "LIP", "", "o",
                       {"--noreport", "--dirsfirst", "--du", "--si", "--prune", "--matchdirs", "--ignore-case",
                        "--gitignore"},
                       {"--charset", "--filelimit", "--timefmt", "--sort"},
                       {},
                       {}};
const OptionSpec kFile{"bcdhiIkLlNnprsSvzZ0", "emF", "f", "",
                       {"--brief", "--mime", "--mime-type", "--mime-encoding", "--dereference", "--no-dereference",
                        "--keep-going", "--raw", "--special-files", "--uncompress", "--extension", "--apple"},
                       {"--exclude", "--separator"}};
const OptionSpec kStat{"LfltZ", "c", "", "",
                       {"--dereference", "--file-system", "--terse"},
                       {"--format", "--printf", "--cached"}};
const OptionSpec kDu{"0abcDhHklLmsSxP", "BdtX", "", "",
                     {"--null", "--all", "--apparent-size", "--bytes", "--total", "--dereference-args",
                      "--human-readable", "--si", "--summarize", "--separate-dirs", "--one-file-system", "--dereference",
                      "--count-links", "--inodes", "--time"},
                     {"--block-size", "--max-depth", "--threshold", "--exclude", "--time", "--time-style"},
                     {"--exclude-from"}};
const OptionSpec kDf{"ahHiklPTv", "Bt", "", "x",
                     {"--all", "--human-readable", "--si", "--inodes", "--local", "--portability", "--print-type",
                      "--sync", "--no-sync", "--total"},
                     {"--block-size", "--output", "--type", "--exclude-type"}};
const OptionSpec kSort{"bdfghiMnRrsuVcCmz", "ktSy", "", "o",
                       {"--ignore-leading-blanks", "--dictionary-order", "--ignore-case", "--general-numeric-sort",
                        "--ignore-nonprinting", "--month-sort", "--human-numeric-sort", "--numeric-sort",
                        "--random-sort", "--reverse", "--version-sort", "--check", "--merge", "--stable", "--unique",
                        "--zero-terminated", "--debug"},
                       {"--key", "--field-separator", "--buffer-size", "--parallel", "--sort", "--check"},
                       {"--files0-from", "--random-source"},
                       {"--output"}};
// -T / --temporary-directory (files written elsewhere) and --compress-program are absent on purpose.
const OptionSpec kUniq{"cdDiuz", "fsw", "", "",
                       {"--count", "--repeated", "--ignore-case", "--unique", "--zero-terminated"},
                       {"--skip-fields", "--skip-chars", "--check-chars", "--all-repeated", "--group"},
                       {},
                       {},
                       true,
                       true};
const OptionSpec kCut{"nszw", "bcdf", "", "",
                      {"--complement", "--only-delimited", "--zero-terminated"},
                      {"--bytes", "--characters", "--delimiter", "--fields", "--output-delimiter"}};
const OptionSpec kTr{"cCdst", "", "", "", {"--complement", "--delete", "--squeeze-repeats", "--truncate-set1"}};
const OptionSpec kDiff{"abBdeEfhHiilnNpPqrsStTuwyZ", "CDFIlLSUWxX", "", "",
                       {"--normal", "--brief", "--report-identical-files", "--context", "--unified", "--ed", "--rcs",
                        "--side-by-side", "--left-column", "--suppress-common-lines", "--show-c-function", "--expand-tabs",
                        "--initial-tab", "--recursive", "--new-file", "--unidirectional-new-file", "--text",
                        "--ignore-case", "--ignore-tab-expansion", "--ignore-trailing-space", "--ignore-space-change",
                        "--ignore-all-space", "--ignore-blank-lines", "--strip-trailing-cr", "--minimal",
                        "--speed-large-files", "--no-dereference", "--color", "--suppress-blank-empty",
                        "--no-ignore-file-name-case", "--ignore-file-name-case"},
                       {"--context", "--unified", "--width", "--show-function-line", "--label", "--exclude",
                        "--starting-file", "--ignore-matching-lines", "--color", "--palette", "--tabsize",
                        "--horizon-lines", "--line-format", "--old-line-format", "--new-line-format",
                        "--unchanged-line-format", "--changed-group-format", "--from-file", "--to-file"},
                       {"--exclude-from"}};
const OptionSpec kCmp{"blsz", "inI", "", "",
                      {"--print-bytes", "--verbose", "--quiet", "--silent", "--zero-terminated"},
                      {"--ignore-initial", "--bytes"}};
const OptionSpec kWhich{"as", "", "", "", {"--all", "--skip-alias", "--skip-functions", "--read-alias"}};
const OptionSpec kWhereis{"bmsul", "BMSf", "", ""};
const OptionSpec kPwd{"LP", "", "", ""};
const OptionSpec kUname{"asnrvmpio", "", "", "",
                        {"--all", "--kernel-name", "--nodename", "--kernel-release", "--kernel-version", "--machine",
                         "--processor", "--hardware-platform", "--operating-system"}};
const OptionSpec kRealpath{"eLmPqsz", "", "", "",
                           {"--canonicalize-existing", "--canonicalize-missing", "--logical", "--physical", "--quiet",
                            "--strip", "--no-symlinks", "--zero"},
                           {"--relative-to", "--relative-base"}};
const OptionSpec kDate{"uR", "d", "r", "",
                       {"--utc", "--universal", "--rfc-email", "--debug"},
                       {"--date", "--iso-8601", "--rfc-3339", "--reference"}};
// -f/--file (lines of dates read and echoed) and -s/--set are absent on purpose.
const OptionSpec kJq{"nrjascCSeMjR", "", "", "",
                     {"--null-input", "--raw-output", "--join-output", "--ascii-output", "--slurp", "--compact-output",
                      "--color-output", "--monochrome-output", "--sort-keys", "--exit-status", "--tab", "--raw-input",
                      "--seq", "--stream", "--raw-output0"},
                     {"--indent"}};
const OptionSpec kYq{"CMNPSreji", "opI", "", "",
                     {"--colors", "--no-colors", "--no-doc", "--prettyPrint", "--unwrapScalar", "--exit-status",
                      "--null-input", "--inplace"},
                     {"--output-format", "--input-format", "--indent"}};
const OptionSpec kNone{"", "", "", ""};

// grep, rg, ag: a pattern first unless one is given with -e (or -f), then files; recursive reads.
CommandEffects search(std::string_view name, const Args& args, const OptionSpec& spec) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, spec));
  out.understood = r.understood;
  add(out.reads, r.reads);
  const bool pattern_given = r.has("-e") || r.has("--regexp") || r.has("-f") || r.has("--file");
  const bool listing = name == "rg" && r.has("--files");
  for (size_t k = pattern_given || listing ? 0 : 1; k < r.operands.size(); ++k) out.reads.push_back(r.operands[k]);
  out.recursive = name != "grep" || r.has("-r") || r.has("-R") || r.has("--recursive") ||
                  r.has("--dereference-recursive");
  // No file named: rg and ag search the folder they run in.
  if (name != "grep" && out.reads.empty()) out.recursive = true;
  return out;
}

// A script or program given with -e (sed) or as the first operand; not from a file.
CommandEffects sed(const Args& args) {
  CommandEffects out;
  const OptionSpec spec{"nrEsuzi", "el", "", "",
                        {"--quiet", "--silent", "--regexp-extended", "--separate", "--unbuffered", "--null-data",
                         "--posix", "--sandbox", "--debug", "--follow-symlinks", "--in-place"},
                        {"--expression", "--line-length", "--in-place"}};
  // -i takes an attached suffix only: read "-i.bak" and "-i" as -i.
  Args plain;
  std::list<Field>& fixed = out.owned_fields;
  bool in_place = false;
  for (const Argument& a : args) {
    if (a.known() && a.text().size() >= 2 && a.text()[0] == '-' && a.text()[1] != '-' &&
        a.text().find('i') != std::string::npos) {
      const std::string& w = a.text();
      const size_t i = w.find('i');
      in_place = true;
      // The letters before the i are options; what follows it is the backup suffix.
      fixed.push_back(Field{w.substr(0, i)});
      if (fixed.back().text.size() >= 2) plain.push_back(Argument{&fixed.back(), a.word});
      continue;
    }
    if (a.known() && a.text().starts_with("--in-place")) {
      in_place = true;
      continue;
    }
    plain.push_back(a);
  }
  const ReadOptions& r = out.keep(read_options(plain, spec));
  out.understood = r.understood;
  std::vector<std::string> scripts;
  for (size_t k = 0; k < plain.size(); ++k) {
    if (!plain[k].known()) continue;
    const std::string& w = plain[k].text();
    if ((w == "-e" || w == "--expression") && k + 1 < plain.size()) {
      if (!plain[k + 1].known()) out.understood = false;
      scripts.push_back(plain[k + 1].text());
      ++k;
    } else if (w.starts_with("--expression=")) {
      scripts.push_back(w.substr(13));
    } else if (w.size() > 2 && w[0] == '-' && w[1] != '-' && w.find('e') != std::string::npos) {
      const size_t e = w.find('e');
      if (e + 1 < w.size()) scripts.push_back(w.substr(e + 1));
      else if (k + 1 < plain.size()) scripts.push_back(plain[++k].text());
    }
  }
  size_t first_file = 0;
  if (scripts.empty()) {
    if (r.operands.empty()) return out;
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
      if (w != "/dev/stdout" && w != "/dev/stderr") out.writes.push_back(out.made(w));
    for (const std::string& f : e.reads) out.reads.push_back(out.made(f));
  }
  for (size_t k = first_file; k < r.operands.size(); ++k) {
    out.reads.push_back(r.operands[k]);
    if (in_place) out.writes.push_back(r.operands[k]);
  }
  return out;
}

// awk: -F and -v only (no -f program files, no -i/-l libraries); the program, then files.
CommandEffects awk(const Args& args) {
  CommandEffects out;
  const OptionSpec spec{"", "Fv", "", "", {}, {"--field-separator", "--assign"}, {}, {}, false};
  const ReadOptions& r = out.keep(read_options(args, spec));
  out.understood = r.understood;
  if (r.operands.empty()) return out;
  if (!r.operands[0].known()) {
    out.understood = false;
    return out;
  }
  AwkEffects e = read_awk_program(r.operands[0].text());
  out.understood = out.understood && e.understood && !e.unnamed_files;
  out.runs_unknown = e.runs_commands;
  out.reads_environment = e.reads_environment;
  for (const std::string& w : e.writes)
    if (w != "/dev/stdout" && w != "/dev/stderr") out.writes.push_back(out.made(w));
  for (const std::string& f : e.reads) out.reads.push_back(out.made(f));
  // Operands after the program: files, or var=value assignments.
  for (size_t k = 1; k < r.operands.size(); ++k) {
    const Argument& a = r.operands[k];
    if (a.known() && a.text().find('=') != std::string::npos && a.text().find('/') == std::string::npos) continue;
    out.reads.push_back(a);
  }
  return out;
}

// jq: the filter first (unless --from-file), then files; --arg and --argjson take two values, and
// --rawfile and --slurpfile a name and a file read. The filter's `env` and `$ENV` print the
// environment.
CommandEffects jq(const Args& args) {
  CommandEffects out;
  Args rest;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    const std::string w = a.known() ? a.text() : "";
    if (w == "--arg" || w == "--argjson") {
      if (k + 2 >= args.size()) out.understood = false;
      k += 2;
    } else if (w == "--rawfile" || w == "--slurpfile") {
      if (k + 2 < args.size()) out.reads.push_back(args[k + 2]);
      else out.understood = false;
      k += 2;
    } else if (w == "--args" || w == "--jsonargs") {
      break;  // the rest are values
    } else {
      rest.push_back(a);
    }
  }
  const ReadOptions& r = out.keep(read_options(rest, kJq));
  out.understood = out.understood && r.understood;
  if (r.operands.empty()) return out;
  if (!r.operands[0].known()) {
    out.understood = false;
    return out;
  }
  const std::string& filter = r.operands[0].text();
  if (filter.find("env") != std::string::npos || filter.find("$ENV") != std::string::npos ||
      filter.find("input_filename") != std::string::npos)
    out.reads_environment = filter.find("env") != std::string::npos || filter.find("$ENV") != std::string::npos;
  for (size_t k = 1; k < r.operands.size(); ++k) out.reads.push_back(r.operands[k]);
  return out;
}

CommandEffects yq(const Args& args) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, kYq));
  out.understood = r.understood;
  const bool in_place = r.has("-i") || r.has("--inplace");
  for (size_t k = r.operands.empty() ? 0 : 1; k < r.operands.size(); ++k) {
    out.reads.push_back(r.operands[k]);
    if (in_place) out.writes.push_back(r.operands[k]);
  }
  if (!r.operands.empty() && r.operands[0].known()) {
    const std::string& e = r.operands[0].text();
    if (e.find("env") != std::string::npos || e.find("$ENV") != std::string::npos || e.find("load") != std::string::npos)
      out.understood = false;
  }
  return out;
}

CommandEffects sort(const Args& args) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, kSort));
  out.understood = r.understood;
  add(out.reads, r.operands);
  add(out.reads, r.reads);
  add(out.writes, r.writes);
  return out;
}

// uniq [input [output]]: the second operand is written.
CommandEffects uniq(const Args& args) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, kUniq));
  out.understood = r.understood && r.operands.size() <= 2;
  if (!r.operands.empty()) out.reads.push_back(r.operands[0]);
  if (r.operands.size() >= 2) out.writes.push_back(r.operands[1]);
  return out;
}

CommandEffects tree(const Args& args) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, kTree));
  out.understood = r.understood;
  add(out.reads, r.operands);
  add(out.writes, r.writes);
  return out;
}

// date: "+FORMAT" only; any other operand sets the clock.
CommandEffects date(const Args& args) {
  CommandEffects out;
  // -I takes its format attached ("-Iseconds").
  Args plain;
  for (const Argument& a : args)
    if (!(a.known() && a.text().starts_with("-I"))) plain.push_back(a);
  const ReadOptions& r = out.keep(read_options(plain, kDate));
  out.understood = r.understood;
  for (const Argument& a : r.operands) {
    if (!a.known()) out.understood = false;
    else if (!a.text().starts_with("+")) out.sets_clock = true;
  }
  if (r.has("-s") || r.has("--set")) out.sets_clock = true;
  return out;
}

// Commands whose words are only text to print, compare or wait on (echo, printf, test, sleep,
// basename): a value grading can't know changes nothing of what they do.
CommandEffects words_only(const Args&) { return CommandEffects{}; }

// printenv [NAME...]: prints the environment, or the variables named.
CommandEffects printenv(const Args& args) {
  CommandEffects out;
  const ReadOptions& r = out.keep(read_options(args, OptionSpec{"0", "", "", "", {"--null"}}));
  out.understood = r.understood;
  if (r.operands.empty()) out.reads_environment = true;
  for (const Argument& a : r.operands)
    if (!a.known() || variable_may_hold_secret(a.text())) out.reads_environment = true;
  return out;
}

}  // namespace

Argument CommandEffects::made(const std::string& name) {
  owned_fields.push_back(Field{name});
  ShellWord w;
  w.shown = name;
  owned_words.push_back(std::move(w));
  return Argument{&owned_fields.back(), &owned_words.back()};
}

bool is_read_only_command(std::string_view name) {
  static const std::unordered_set<std::string_view> names(kReadOnly.begin(), kReadOnly.end());
  return names.count(name) > 0;
}

CommandEffects read_only_effects(std::string_view name, const Args& args) {
  if (name == "ls") return files_read(args, kLs);
  if (name == "cat") return files_read(args, kCat);
  if (name == "head" || name == "tail") return files_read(args, kHeadTail);
  if (name == "less" || name == "more") {
    // "+command" runs a command of the pager's own (one of them runs a shell).
    CommandEffects out = files_read(args, kLessMore);
    for (const Argument& a : args)
      if (!a.known() || a.text().starts_with("+")) out.understood = false;
    return out;
  }
  if (name == "wc") return files_read(args, kWc);
  if (name == "grep") return search(name, args, kGrep);
  if (name == "rg") return search(name, args, kRg);
  if (name == "ag") return search(name, args, kAg);
  if (name == "tree") return tree(args);
  if (name == "file") return files_read(args, kFile);
  if (name == "stat") return files_read(args, kStat);
  if (name == "du") return files_read(args, kDu);
  if (name == "df") return inert(args, kDf);
  if (name == "sort") return sort(args);
  if (name == "uniq") return uniq(args);
  if (name == "cut") return files_read(args, kCut);
  if (name == "tr") {
    CommandEffects out = inert(args, kTr);
    return out;
  }
  if (name == "diff") {
    CommandEffects out = files_read(args, kDiff);
    out.recursive = std::any_of(args.begin(), args.end(), [](const Argument& a) {
      return a.known() && (a.text() == "-r" || a.text() == "--recursive" ||
                           (a.text().size() > 1 && a.text()[0] == '-' && a.text()[1] != '-' &&
                            a.text().find('r') != std::string::npos));
    });
    return out;
  }
  if (name == "cmp") return files_read(args, kCmp);
  if (name == "jq") return jq(args);
  if (name == "yq") return yq(args);
  if (name == "awk") return awk(args);
  if (name == "sed") return sed(args);
  if (name == "echo" || name == "printf" || name == "true" || name == "false" || name == "test" || name == "[" ||
      name == "sleep" || name == "basename" || name == "dirname")
    return words_only(args);
  if (name == "printenv") return printenv(args);
  if (name == "which") return inert(args, kWhich);
  if (name == "whereis") return inert(args, kWhereis);
  if (name == "pwd") return inert(args, kPwd);
  if (name == "whoami") return inert(args, kNone);
  if (name == "uname") return inert(args, kUname);
  if (name == "realpath") return inert(args, kRealpath);
  if (name == "date") return date(args);
  CommandEffects out;
  out.understood = false;  // env is read by the shell rules (it runs commands)
  return out;
}

}  // namespace qb::session::grading
