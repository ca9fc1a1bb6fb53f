/*
 * Finds the commands carried in the arguments of programs that run other programs. nested_commands
 * picks a reader by the program's name: many branches give wrapped a table of options, while
 * others, such as find, trap and script, scan the arguments themselves. The result lists runs,
 * either a range of argument words or a shell command line, and for some programs the files read
 * or written. Only one layer is peeled; a command found here is not itself looked into.
 */
#include "session/grading/nested_commands.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <unordered_set>

namespace qb::session::grading {

namespace {

using Args = std::vector<Argument>;

// busybox counts as a shell here, yet nested_commands gives it a branch of its own, because its
// first argument names an applet.
constexpr std::array<std::string_view, 9> kShells = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "busybox"};

// A lone "-" does not count as an option, and neither does an argument whose text is not known, so
// callers test known() separately.
bool is_option(const Argument& a) { return a.known() && a.text().size() >= 2 && a.text()[0] == '-'; }

// A wrapper's options (each of `flags` alone, each of `valued` with the next argument or an
// attached value), then `operands` arguments of its own (timeout's duration), then the command it
// runs. Unknown options make the reading a guess.
struct WrapperSpec {
  // Both lists only refer to arrays that last as long as the braced spec in the call; a copy kept
  // longer would dangle.
  std::initializer_list<std::string_view> flags;
  std::initializer_list<std::string_view> valued;
  size_t operands = 0;
  bool stop_at_first_operand = true;
};

// Steps over the wrapper's own options and operands and records the rest as one run of words. For
// "timeout -k 5 10 make", -k takes 5 with it, 10 ends the options, the one operand moves k to 3
// and the run is 3 to 4. With no command left, wrapper is set but no run is added.
void wrapped(const Args& args, const WrapperSpec& spec, Unwrapped& out) {
  out.wrapper = true;
  size_t k = 0;
  while (k < args.size()) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      break;
    }
    if (!is_option(a)) break;
    const std::string& w = a.text();
    ++k;
    if (w == "--") break;
    const size_t eq = w.find('=');
    // Only long options are split at "=". For timeout, --signal=KILL is looked up as --signal and
    // takes no further argument, while a flag given a value, such as --verbose=1, matches nothing
    // and clears understood.
    const std::string name = w.starts_with("--") ? w.substr(0, eq) : w;
    if (listed(name, spec.flags) && eq == std::string::npos) continue;
    if (listed(name, spec.valued)) {
      // May step past the end when the value is absent; the size check after the loop covers that.
      if (eq == std::string::npos) ++k;
      continue;
    }
    // A short option with its value attached ("-n5", "-oL").
    if (!w.starts_with("--") && w.size() > 2 && listed(w.substr(0, 2), spec.valued)) continue;
    // A cluster of short flags ("-xs").
    if (!w.starts_with("--") && std::all_of(w.begin() + 1, w.end(), [&](char c) {
          return listed(std::string{'-', c}, spec.flags);
        }))
      continue;
    out.understood = false;
  }
  k += spec.operands;
  if (k >= args.size()) return;
  out.runs.push_back(NestedRun{NestedRun::Kind::words, k, args.size()});
}

// `command -v` and `-V` only look a name up.
void command_builtin(const Args& args, Unwrapped& out) {
  // Only options before the name are looked at, so "command ls -v" still gives ls as a run, while
  // "command -pv ls" gives none.
  for (size_t k = 0; k < args.size() && is_option(args[k]); ++k)
    if (args[k].text().find_first_of("vV") != std::string::npos) {
      out.wrapper = true;
      return;
    }
  wrapped(args, {{"-p"}, {}}, out);
}

// find's -exec, -execdir, -ok and -okdir commands, each up to its ";" or "+".
void find_commands(const Args& args, Unwrapped& out) {
  out.wrapper = true;
  for (size_t k = 0; k < args.size(); ++k) {
    if (!args[k].known() || !listed(args[k].text(), {"-exec", "-execdir", "-ok", "-okdir"})) continue;
    // For "find . -exec rm {} ;" from is 2 and the inner loop stops at 4, so the run is "rm {}".
    // Without a terminator the run goes to the end; with no words in between, none is added.
    const size_t from = k + 1;
    for (++k; k < args.size() && !(args[k].known() && listed(args[k].text(), {";", "+"})); ++k) {
    }
    if (k > from) out.runs.push_back(NestedRun{NestedRun::Kind::words, from, k, nullptr, {}, true});
  }
}

// The argument after `-c` (alone or in a cluster such as -lc), when the shell is given one.
void shell_command_line(const Args& args, Unwrapped& out) {
  // Remembers -c until the first operand, since more options may follow it: "sh -c -e 'make'"
  // still has make as its line.
  bool given = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      return;
    }
    const std::string& w = a.text();
    // These options use up the next argument; otherwise "bash -o pipefail -c 'make'" would take
    // pipefail for a script file and stop there.
    if (listed(w, {"-o", "+o", "-O", "+O", "--rcfile", "--init-file"})) {
      ++k;
    } else if (w.starts_with("--")) {
      continue;
    } else if (w.size() >= 2 && (w[0] == '-' || w[0] == '+')) {
      given = given || w.find('c') != std::string::npos;
    } else {
      if (given) {
        out.wrapper = true;
        NestedRun run{NestedRun::Kind::line};
        // This points into the caller's arguments, so the result must not be used after that
        // vector is changed or destroyed. Arguments after the line are the shell's positional
        // parameters and are not read.
        run.line = &args[k];
        out.runs.push_back(run);
      }
      return;  // without -c: a script file
    }
  }
}

// trap's action, unless it only lists, prints or resets.
void trap_action(const Args& args, Unwrapped& out) {
  out.wrapper = true;
  size_t k = 0;
  if (k < args.size() && args[k].known() && (args[k].text() == "-p" || args[k].text() == "-l")) return;
  if (k < args.size() && args[k].known() && args[k].text() == "--") ++k;
  // An action needs a signal after it: "trap 'make' EXIT" has two arguments and gives a line,
  // "trap EXIT" has one and gives none.
  if (args.size() < k + 2 || (args[k].known() && args[k].text() == "-")) return;
  NestedRun run{NestedRun::Kind::line};
  run.line = &args[k];
  out.runs.push_back(run);
}

// Every argument after the options joined with spaces, as a command line (eval; watch without -x).
void joined_line(const Args& args, size_t from, Unwrapped& out) {
  out.wrapper = true;
  if (from >= args.size()) return;
  NestedRun run{NestedRun::Kind::line};
  run.line_parts.assign(args.begin() + static_cast<long>(from), args.end());
  out.runs.push_back(std::move(run));
}

// Reads the options into a scratch result first, because wrapped records a range of words. For
// "watch -n 2 make test" that range starts at 2; without -x watch hands the words to a shell, so
// they become the joined line "make test" instead.
void watch_command(const Args& args, Unwrapped& out) {
  Unwrapped options;
  wrapped(args, {{"-b", "--beep", "-c", "--color", "-d", "--differences", "-e", "--errexit", "-g", "--chgexit", "-t",
                  "--no-title", "-w", "--no-wrap", "-x", "--exec", "-p", "--precise"},
                 {"-n", "--interval", "-q", "--equexit"}},
          options);
  out.understood = options.understood;
  out.wrapper = true;
  if (options.runs.empty()) return;
  const bool exec = std::any_of(args.begin(), args.end(), [](const Argument& a) {
    return a.known() && (a.text() == "-x" || a.text() == "--exec");
  });
  if (exec) out.runs = options.runs;
  else joined_line(args, options.runs[0].from, out);
}

// script [options] [file]: -c's command line, and the typescript file it writes.
void script_command(const Args& args, Unwrapped& out) {
  bool file_seen = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      continue;
    }
    const std::string& w = a.text();
    // In a cluster only a final c takes the next argument as the command: in "script -qc 'make'
    // out.log", make becomes the line and out.log the written file.
    const bool cluster_c = w.size() > 1 && w[0] == '-' && w[1] != '-' && w.back() == 'c';
    if ((cluster_c || w == "--command") && k + 1 < args.size()) {
      NestedRun run{NestedRun::Kind::line};
      run.line = &args[++k];
      out.runs.push_back(run);
      out.wrapper = true;
    } else if (w == "-a" || w == "--append" || w == "-e" || w == "--return" || w == "-f" || w == "--flush" ||
               w == "-q" || w == "--quiet" ||
               (w.size() > 1 && w[0] == '-' && w[1] != '-' && w.find_first_not_of("aefq", 1) == std::string::npos)) {
    } else if (w.starts_with("-")) {
      out.understood = false;
    } else if (!file_seen) {
      out.writes.push_back(a);
      file_seen = true;
    }
  }
  // Without a file it writes ./typescript.
  if (!file_seen && out.wrapper) out.typescript = true;
}

void strace_command(const Args& args, Unwrapped& out) {
  Unwrapped read;
  wrapped(args, {{"-f", "-ff", "-c", "-C", "-q", "-qq", "-r", "-t", "-tt", "-ttt", "-T", "-v", "-V", "-x", "-xx", "-y",
                  "-yy", "-k", "-w", "-z", "-Z", "-n", "-i", "-F", "-D"},
                 {"-e", "-o", "-p", "-s", "-u", "-E", "-a", "-P", "-I", "-b", "-O", "-S", "-X", "--trace", "--output"}},
          read);
  out = read;
  // wrapped passes over the value of -o like any other, so this second pass records it: "strace -o
  // log make" gives a run from 2 and a write to log.
  for (size_t k = 0; k + 1 < args.size(); ++k)
    if (args[k].known() && (args[k].text() == "-o" || args[k].text() == "--output")) out.writes.push_back(args[k + 1]);
}

}  // namespace

bool is_shell(std::string_view name) {
  static const std::unordered_set<std::string_view> shells(kShells.begin(), kShells.end());
  return shells.count(name) > 0;
}

// nested_commands returns at once for a name refused here, so a new branch there also needs its
// name in this list.
bool may_run_commands(std::string_view name) {
  static const std::unordered_set<std::string_view> wrappers = {
      "nohup",   "builtin", "coproc",   "unbuffer", "setsid",   "exec",   "command", "nice",  "timeout", "time",
      "stdbuf",  "xargs",   "flock",    "ionice",   "chrt",     "taskset", "strace", "valgrind", "busybox",
      "systemd-run", "unshare", "nsenter", "firejail", "find",  "eval",   "trap",    "watch", "script", "env", "sudo"};
  return is_shell(name) || wrappers.count(name) > 0;
}

Unwrapped nested_commands(std::string_view name, const std::vector<Argument>& args) {
  Unwrapped out;
  if (!may_run_commands(name)) return out;
  if (name == "nohup" || name == "builtin" || name == "coproc" || name == "unbuffer") {
    wrapped(args, {{}, {}}, out);
  } else if (name == "setsid") {
    wrapped(args, {{"-c", "--ctty", "-f", "--fork", "-w", "--wait"}, {}}, out);
  } else if (name == "exec") {
    wrapped(args, {{"-c", "-l"}, {"-a"}}, out);
  } else if (name == "command") {
    command_builtin(args, out);
  } else if (name == "nice") {
    // "nice -n 10 make" and "nice -n10 make" are both read in full; in "nice -10 make" the option
    // matches no entry, so make is found but understood is cleared.
    wrapped(args, {{}, {"-n", "--adjustment"}}, out);
  } else if (name == "timeout") {
    wrapped(args, {{"--preserve-status", "--foreground", "-v", "--verbose"}, {"-s", "--signal", "-k", "--kill-after"}, 1},
            out);
  } else if (name == "time") {
    wrapped(args, {{"-p", "-v", "--verbose", "-a", "--append", "-q", "--quiet"}, {"-f", "--format", "-o", "--output"}},
            out);
  } else if (name == "stdbuf") {
    wrapped(args, {{}, {"-i", "-o", "-e", "--input", "--output", "--error"}}, out);
  } else if (name == "xargs") {
    wrapped(args, {{"-0", "--null", "-r", "--no-run-if-empty", "-t", "--verbose", "-p", "--interactive", "-x", "--exit",
                    "--open-tty", "-o"},
                   {"-a", "--arg-file", "-d", "--delimiter", "-E", "-I", "-i", "-L", "-l", "-n", "--max-args", "-P",
                    "--max-procs", "-s", "--max-chars", "--process-slot-var", "--replace", "--max-lines", "--eof"}},
            out);
    // xargs adds words from its input when it runs, so the words in the range are not the whole
    // command.
    for (NestedRun& r : out.runs) r.more_arguments = true;
    for (size_t k = 0; k < args.size(); ++k) {
      if (!args[k].known()) continue;
      const std::string& w = args[k].text();
      if ((w == "-a" || w == "--arg-file") && k + 1 < args.size()) out.reads.push_back(args[k + 1]);
    }
  } else if (name == "flock") {
    // flock [options] file|fd [command...], or with -c a command line.
    wrapped(args, {{"-s", "--shared", "-x", "-e", "--exclusive", "-u", "--unlock", "-n", "--nb", "--nonblock", "-o",
                    "--close", "-F", "--no-fork", "--verbose"},
                   {"-w", "--wait", "--timeout", "-E", "--conflict-exit-code"}, 1},
            out);
    for (size_t k = 0; k + 1 < args.size(); ++k) {
      if (args[k].known() && (args[k].text() == "-c" || args[k].text() == "--command")) {
        // For "flock l -c 'make'" wrapped has taken l as the operand and recorded words starting
        // at -c; these are dropped in favour of the line make.
        out.runs.clear();
        NestedRun run{NestedRun::Kind::line};
        run.line = &args[k + 1];
        out.runs.push_back(run);
      }
    }
  } else if (name == "ionice") {
    wrapped(args, {{"-t", "--ignore"}, {"-c", "--class", "-n", "--classdata", "-p", "--pid", "-P", "--pgid", "-u", "--uid"}},
            out);
  } else if (name == "chrt") {
    wrapped(args, {{"-a", "--all-tasks", "-b", "--batch", "-d", "--deadline", "-f", "--fifo", "-i", "--idle", "-o",
                    "--other", "-r", "--rr", "-R", "--reset-on-fork", "-v", "--verbose", "-m", "--max"},
                   {"-T", "--sched-runtime", "-P", "--sched-period", "-D", "--sched-deadline"}, 1},
            out);
  } else if (name == "taskset") {
    // Here -c is a flag because the CPU list is the operand: "taskset -c 0,1 make" runs from 2.
    // Listed as valued, it would take the list with it and make would be skipped as the operand.
    wrapped(args, {{"-a", "--all-tasks", "-c", "--cpu-list"}, {}, 1}, out);
  } else if (name == "strace") {
    strace_command(args, out);
  } else if (name == "valgrind") {
    // Its options are all --name or --name=value.
    out.wrapper = true;
    size_t k = 0;
    while (k < args.size() && is_option(args[k]) && args[k].text().starts_with("--")) {
      const std::string& w = args[k].text();
      // These options name an output file that is not added to writes, so the reading is marked as
      // not understood instead.
      if (w.starts_with("--log-file=") || w.starts_with("--xml-file=")) out.understood = false;
      ++k;
    }
    if (k < args.size() && !args[k].known()) out.understood = false;
    if (k < args.size()) out.runs.push_back(NestedRun{NestedRun::Kind::words, k, args.size()});
  } else if (name == "busybox") {
    // The applet name is itself the command, so the range starts at 0: "busybox sh -c make" is
    // kept as "sh -c make".
    if (!args.empty()) out.runs.push_back(NestedRun{NestedRun::Kind::words, 0, args.size()});
    out.wrapper = true;
  } else if (name == "systemd-run") {
    wrapped(args, {{"--user", "--system", "--scope", "-r", "--remain-after-exit", "--wait", "-P", "--pipe", "-q",
                    "--quiet", "-t", "--pty", "-G", "--collect", "-S", "--shell", "--same-dir", "-d", "--no-block",
                    "--no-ask-password"},
                   {"-u", "--unit", "-p", "--property", "--description", "--slice", "-E", "--setenv", "--uid", "--gid",
                    "--nice", "--working-directory", "-H", "--host", "-M", "--machine"}},
            out);
  } else if (name == "unshare") {
    wrapped(args, {{"-m", "--mount", "-u", "--uts", "-i", "--ipc", "-n", "--net", "-p", "--pid", "-U", "--user", "-C",
                    "--cgroup", "-T", "--time", "-f", "--fork", "-r", "--map-root-user", "-c", "--map-current-user",
                    "--kill-child", "--mount-proc", "--keep-caps"},
                   {"--propagation", "--setgroups", "-R", "--root", "-w", "--wd", "-S", "--setuid", "-G", "--setgid"}},
            out);
  } else if (name == "nsenter") {
    // Here -r takes a directory, though it is a plain flag for unshare; treated as a flag,
    // "nsenter -r /mnt sh" would give /mnt as the command.
    wrapped(args, {{"-a", "--all", "-m", "--mount", "-u", "--uts", "-i", "--ipc", "-n", "--net", "-p", "--pid", "-U",
                    "--user", "-C", "--cgroup", "-T", "--time", "-F", "--no-fork", "--preserve-credentials"},
                   {"-t", "--target", "-S", "--setuid", "-G", "--setgid", "-r", "--root", "-w", "--wd"}},
            out);
  } else if (name == "firejail") {
    out.wrapper = true;
    size_t k = 0;
    while (k < args.size() && is_option(args[k])) ++k;  // all --name or --name=value
    // A command word that is not known clears understood, but its place is still recorded as the
    // run.
    if (k < args.size() && !args[k].known()) out.understood = false;
    if (k < args.size()) out.runs.push_back(NestedRun{NestedRun::Kind::words, k, args.size()});
  } else if (name == "find") {
    find_commands(args, out);
  } else if (name == "eval") {
    joined_line(args, 0, out);
  } else if (name == "trap") {
    trap_action(args, out);
  } else if (name == "watch") {
    watch_command(args, out);
  } else if (name == "script") {
    script_command(args, out);
  } else if (is_shell(name) && name != "busybox") {
    shell_command_line(args, out);
  }
  return out;
}

}  // namespace qb::session::grading
