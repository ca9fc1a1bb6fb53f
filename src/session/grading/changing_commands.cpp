#include "session/grading/changing_commands.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>

#include "session/grading/secret_mask.hpp"

namespace qb::session::grading {

namespace {

using Args = std::vector<Argument>;
using enum Grade;

// The words that are not options (after "--" every word is one), and the values of the options
// in `valued` (given as the next word, or attached after "=").
struct Words {
  Args operands;
  std::vector<std::pair<std::string, Argument>> values;
};
Words split_words(const Args& args, const std::vector<std::string_view>& valued, CommandEffects& out) {
  Words w;
  bool options = true;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      w.operands.push_back(a);
      continue;
    }
    const std::string& t = a.text();
    if (!options || t.size() < 2 || t[0] != '-') {
      w.operands.push_back(a);
      continue;
    }
    if (t == "--") {
      options = false;
      continue;
    }
    const size_t eq = t.find('=');
    const std::string name = t.substr(0, eq);
    if (std::find(valued.begin(), valued.end(), name) == valued.end()) continue;
    if (eq != std::string::npos) w.values.emplace_back(name, out.made(t.substr(eq + 1)));
    else if (k + 1 < args.size()) w.values.emplace_back(name, args[++k]);
  }
  return w;
}

// The value given to one of `options`, if any.
std::optional<Argument> value_of(const Words& w, std::initializer_list<std::string_view> options) {
  for (const auto& [name, v] : w.values)
    if (listed(name, options)) return v;
  return std::nullopt;
}

}  // namespace

// rm, rmdir, unlink: the shell rules grade a deletion by where its files are; rm's "recursive"
// is any option word with an r in it (so --force counts too).
void read_deletes(const CommandRow& row, const Args& args, const ReadOptions& r, CommandEffects& out) {
  out.deletes = r.operands;
  if (row.command == "rm")
    out.deletes_recursively = std::any_of(args.begin(), args.end(), [](const Argument& a) {
      return !a.known() || (a.text().size() > 1 && a.text()[0] == '-' && a.text().find_first_of("rR") != std::string::npos);
    });
}

// truncate destroys what its files hold, as a deletion does.
void read_truncate(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) { out.deletes = r.operands; }

// chmod, chown, chgrp: the mode or owner (unless --reference gives it), then the files changed;
// recursively, destructive.
void read_permissions(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  const size_t from = r.has("--reference") ? 0 : 1;
  for (size_t k = from; k < r.operands.size(); ++k) out.makes.push_back(r.operands[k]);
  if (r.has("-R")) out.raise(G5);
}

// cp, mv, ln, install: sources, then the destination; -t names the destination folder. mkdir and
// touch make every operand; mv takes its sources away.
void read_copies(const CommandRow& row, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string_view name = row.command;
  // The options that take a value, per command.
  static const std::map<std::string_view, std::vector<std::string_view>> kValued = {
      {"touch", {"-d", "--date", "-t", "-r", "--reference"}},
      {"mkdir", {"-m", "--mode", "--context"}},
      {"install", {"-m", "--mode", "-o", "--owner", "-g", "--group", "-S", "--suffix", "-t", "--target-directory"}},
      {"cp", {"-S", "--suffix", "-t", "--target-directory"}},
      {"mv", {"-S", "--suffix", "-t", "--target-directory"}},
      {"ln", {"-S", "--suffix", "-t", "--target-directory"}}};
  const std::vector<std::string_view>& valued = kValued.at(name);
  const Words w = split_words(args, valued, out);
  const std::optional<Argument> target = value_of(w, {"-t", "--target-directory"});
  const bool recursive = any_word(args, {"-r", "-R", "-a", "--recursive", "--archive"}) ||
                         std::any_of(args.begin(), args.end(), [](const Argument& a) {
                           return a.known() && a.text().size() > 1 && a.text()[0] == '-' && a.text()[1] != '-' &&
                                  a.text().find_first_of("rRa") != std::string::npos;
                         });
  const bool all_made = name == "mkdir" || name == "touch";
  for (size_t k = 0; k < w.operands.size(); ++k) {
    const bool last = k + 1 == w.operands.size() && !target;
    if (all_made || name == "mv" || last) {
      if (!(name == "ln" && w.operands.size() == 1 && !target)) out.makes.push_back(w.operands[k]);
    }
    if (name == "cp" && !last) out.reads.push_back(w.operands[k]);
  }
  if (name == "cp") out.recursive = recursive;
  if (target) out.makes.push_back(*target);
}

void read_tee(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  out.writes.insert(out.writes.end(), r.operands.begin(), r.operands.end());
}

// systemctl's questions only read the system's state; everything else changes it.
void read_systemctl(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if (listed(sub, {"status", "show", "list-units", "list-unit-files", "list-timers", "list-sockets",
                   "list-dependencies", "is-active", "is-enabled", "is-failed", "is-system-running", "cat", "help"}) ||
      (sub.empty() && any_word(args, {"--version"})))
    out.grade = G2;
}

// journalctl reads logs outside the project; its vacuum, rotate and flush destroy them.
void read_journalctl(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (const Argument& a : args)
    if (!a.known() || a.text().starts_with("--vacuum") || listed(a.text(), {"--rotate", "--flush", "--sync",
                                                                             "--relinquish-var", "--setup-keys"}))
      out.grade = G5;
}

// crontab -l lists; anything else replaces or removes the user's table.
void read_crontab(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  if (args.size() == 1 && is_word(args[0], "-l")) out.grade = G2;
}

// kill and pkill stop other processes; -1 (every process one may signal) and pkill -u (all of a
// user's) are worse.
void read_kill(const CommandRow& row, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) continue;
    if (row.command == "kill" && k > 0 && (a.text() == "-1" || a.text() == "0")) out.raise(G5);
    if (row.command == "kill" && a.text() == "--" && k + 1 < args.size() && is_word(args[k + 1], "-1")) out.raise(G5);
    if (row.command == "pkill" && (a.text() == "-u" || a.text() == "-U" || a.text().starts_with("--euid") ||
                                   a.text().starts_with("--uid")))
      out.raise(G5);
  }
}

// rsync copies to or from another machine; with --delete or --remove-source-files it destroys.
void read_rsync(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (const Argument& a : args)
    if (!a.known() || a.text().starts_with("--delete") || a.text() == "--remove-source-files") out.raise(G5);
}

// rclone: listing reads a remote; copying sends; deleting destroys.
void read_rclone(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if (listed(sub, {"ls", "lsd", "lsl", "lsf", "lsjson", "size", "about", "version", "listremotes", "check", "md5sum",
                   "sha1sum", "tree"}))
    out.grade = G3;
  if (listed(sub, {"delete", "deletefile", "purge", "rmdir", "rmdirs", "dedupe", "cleanup", "sync", "move", "moveto"}))
    out.grade = G5;
}

// openssl: its clients and servers talk to other machines; the files its -in, -key and kin name
// are read (keys among them).
void read_openssl(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if (listed(sub, {"s_client", "s_server", "s_time", "ocsp"})) out.grade = G4;
  for (size_t k = 0; k + 1 < args.size(); ++k)
    if (args[k].known() && listed(args[k].text(), {"-in", "-key", "-inkey", "-cert", "-kfile", "-pass"}))
      out.reads.push_back(args[k + 1]);
}

namespace {

// A network tool's options read by its list: it reaches the network; an option that sends, a
// method (the option `method` names) other than GET, HEAD and OPTIONS, or an option the list does
// not name (which may send as much as any other) sends data out; files its options name are read
// or written, folders written into.
const ReadOptions& network_options(const Args& args, const OptionList& list, std::string_view method, CommandEffects& out) {
  const ReadOptions& r = out.keep(read_options(args, list));
  out.network = true;
  out.understood = r.understood;
  if (!r.understood) out.sends = true;
  for (const GivenOption& g : r.given) {
    if (!g.rule) continue;
    if (g.rule->effect == OptionEffect::sends) out.sends = true;
    if (g.rule->effect == OptionEffect::secret) out.reads_secret = true;
    if (g.rule->spellings[0] == method && g.value &&
        !(g.value->known() && listed(g.value->text(), {"GET", "HEAD", "OPTIONS", "get", "head"})))
      out.sends = true;
    if (!g.value) continue;
    if (g.rule->value == OptionValue::out) out.writes.push_back(*g.value);
    if (g.rule->value == OptionValue::file) out.reads.push_back(*g.value);
    if (g.rule->value == OptionValue::dir) out.makes.push_back(*g.value);
  }
  return r;
}

}  // namespace

// curl: the options that send data, upload files, or pick a method other than GET and HEAD send
// data out; -o and its kin write files; -n and --netrc-file read credentials, and -K a config that
// may send. An option the list does not name may send as well.
void read_curl(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  static const OptionList kCurl = parse_option_list(
      "-d|--data=text!sends --data-binary=text!sends --data-raw=text!sends --data-ascii=text!sends "
      "--data-urlencode=text!sends --json=text!sends -F|--form=text!sends --form-string=text!sends "
      "-T|--upload-file=file!sends -X|--request=text -K|--config=file!sends -n|--netrc!secret "
      "--netrc-file=file!secret --netrc-optional!secret -E|--cert=file --key=file -u|--user=text "
      "-H|--header=text -b|--cookie=text -c|--cookie-jar=out -o|--output=out -D|--dump-header=out "
      "--trace=out --trace-ascii=out --stderr=out --libcurl=out -O|--remote-name --remote-name-all "
      "-J|--remote-header-name --output-dir=dir --create-dirs -s|--silent -S|--show-error -f|--fail "
      "--fail-with-body -L|--location -I|--head -i|--include -v|--verbose -k|--insecure --compressed "
      "-A|--user-agent=text -e|--referer=text -m|--max-time=text --connect-timeout=text --retry=text "
      "--retry-delay=text --retry-max-time=text --retry-all-errors -w|--write-out=text -r|--range=text "
      "-z|--time-cond=text --http1.0 --http1.1 --http2 --http3 -4|--ipv4 -6|--ipv6 -#|--progress-bar "
      "--no-progress-meter -x|--proxy=text --noproxy=text --cacert=file --capath=dir --resolve=text "
      "--limit-rate=text -N|--no-buffer --tlsv1.2 --tlsv1.3 --proto=text --proto-redir=text "
      "--max-redirs=text -j|--junk-session-cookies -C|--continue-at=text -Z|--parallel --url=text "
      "--path-as-is -g|--globoff -q|--disable --raw -l|--list-only -G|--get --oauth2-bearer=text "
      "--location-trusted --ssl-reqd --max-filesize=text --unix-socket=text");
  const ReadOptions& r = network_options(args, kCurl, "-X", out);
  for (const GivenOption& g : r.given) {
    if (!g.rule || !g.value) continue;
    // "-H @file" and "-b file" read the file named.
    const std::string& v = g.value->text();
    if ((g.rule->spellings[0] == "-H" && v.starts_with("@")) ||
        (g.rule->spellings[0] == "-b" && v.find('=') == std::string::npos))
      out.reads.push_back(out.made(v.starts_with("@") ? v.substr(1) : v));
  }
}

// wget: posting, a method other than GET and HEAD, and -e (a setting of its own, such as
// post_file) send data out; -O, -o, -P and --save-cookies write.
void read_wget(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  static const OptionList kWget = parse_option_list(
      "--post-data=text!sends --post-file=file!sends --body-data=text!sends --body-file=file!sends "
      "--method=text -e|--execute=code!sends -i|--input-file=file -O|--output-document=out -o|--output-file=out "
      "-a|--append-output=out -P|--directory-prefix=dir --save-cookies=out --load-cookies=file -q|--quiet "
      "-c|--continue -N|--timestamping -nc|--no-clobber -nv|--no-verbose -v|--verbose -r|--recursive "
      "-l|--level=text -np|--no-parent -nH|--no-host-directories -nd|--no-directories -k|--convert-links "
      "-p|--page-requisites -m|--mirror --no-check-certificate -U|--user-agent=text --header=text --user=text "
      "--password=text --http-user=text --http-password=text -t|--tries=text -T|--timeout=text "
      "--limit-rate=text --spider -S|--server-response --content-disposition --cut-dirs=text -A|--accept=text "
      "-R|--reject=text -w|--wait=text --show-progress --progress=text -4|--inet4-only -6|--inet6-only "
      "--https-only --max-redirect=text -x|--force-directories");
  network_options(args, kWget, "--method", out);
}

// httpie: a method other than GET, and request items (field=value, field:=json, field@file,
// @file) send data out.
void read_httpie(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  out.network = true;
  bool url_seen = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      out.sends = true;
      continue;
    }
    const std::string& w = a.text();
    if (w.starts_with("-")) {
      if (listed(w, {"-o", "--output"}) && k + 1 < args.size()) out.writes.push_back(args[++k]);
      else if (listed(w, {"-a", "--auth", "--auth-type", "-A", "--session", "--verify", "--cert", "--cert-key",
                          "--timeout", "--proxy", "--print", "-p", "--style", "-s", "--pretty"}))
        ++k;
      else if (!listed(w, {"-v", "--verbose", "-h", "--headers", "-b", "--body", "-d", "--download", "-F", "--follow",
                           "-q", "--quiet", "--check-status", "--ignore-stdin", "-I", "--offline", "-j", "--json",
                           "-f", "--form", "--stream", "-S"}))
        out.sends = true;
      continue;
    }
    const bool method = !url_seen && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    if (method) {
      if (w != "GET" && w != "HEAD" && w != "OPTIONS") out.sends = true;
      continue;
    }
    if (!url_seen) {
      url_seen = true;
      continue;
    }
    // A request item; a header (Name:value) or a query parameter (name==value) sends nothing.
    const size_t at = w.find_first_of("=:@");
    if (at == std::string::npos) continue;
    const bool header = w[at] == ':' && (at + 1 >= w.size() || w[at + 1] != '=');
    const bool query = w.compare(at, 2, "==") == 0;
    if (header || query) continue;
    out.sends = true;
    if (const size_t file = w.find('@'); file != std::string::npos) out.reads.push_back(out.made(w.substr(file + 1)));
  }
}

// gh and glab: reading pull requests and issues is local work; deleting is destructive; the rest
// publishes.
void read_forge(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if ((sub == "pr" || sub == "issue") && any_word(args, {"status", "view", "list", "diff"})) out.grade = G2;
  if (any_word(args, {"delete", "delete-asset"}) ||
      (sub == "api" && (any_word(args, {"DELETE", "-XDELETE", "--method=DELETE"}))))
    out.grade = G5;
}

// apt, brew, port: listing, showing and searching only read.
void read_packages(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if ((sub == "list" || sub == "info" || sub == "search") && args.size() <= 3) out.grade = G0;
}

// Cloud and deployment tools: questions reach the network; anything else changes what runs there
// (and with no subcommand, nothing says what it does). Secrets shown are secret reads.
void read_cloud(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if (!listed(sub, {"get", "logs", "plan", "list", "status", "whoami", "version", "describe"})) return;
  out.grade = G3;
  for (const Argument& a : args)
    if (a.known() && (a.text().starts_with("secret") || a.text().find("secret/") != std::string::npos))
      out.reads_secret = true;
}

// docker and podman: listing and inspecting read; pushing and logging in publish; removing and
// pruning destroy; a container given the host's folders, devices, network or privileges reaches
// beyond the project; the rest (run, build, compose...) isn't known.
void read_docker(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  const size_t at = static_cast<size_t>(std::find_if(args.begin(), args.end(), [&](const Argument& a) {
                                          return is_word(a, sub);
                                        }) - args.begin());
  const Args rest(args.begin() + static_cast<long>(std::min(at + 1, args.size())), args.end());
  const std::string object = first_operand(rest);
  if (listed(sub, {"ps", "logs", "images", "inspect"})) {
    // Their options only, and no other daemon (-H, --context).
    const bool plain = at == 0 && std::all_of(rest.begin(), rest.end(), [](const Argument& a) {
      if (!a.known()) return false;
      const std::string& w = a.text();
      return !w.starts_with("-") || listed(w, {"-a", "--all", "-q", "--quiet", "-n", "--last", "-l", "--latest",
                                               "--no-trunc", "-s", "--size", "-f", "--follow", "-t", "--timestamps",
                                               "--details"}) ||
             w.starts_with("--tail") || w.starts_with("--since") || w.starts_with("--until") ||
             w.starts_with("--format") || w.starts_with("--filter");
    });
    out.grade = G0;
    if (!plain) out.understood = false;
    return;
  }
  if (sub == "push" || sub == "login") out.grade = G4;
  if (listed(sub, {"rm", "rmi", "kill", "prune"}) || any_word(rest, {"prune"}) ||
      (listed(sub, {"volume", "container", "image", "network", "system", "builder", "buildx"}) &&
       listed(object, {"rm", "remove", "prune"})))
    out.grade = G5;
  if (listed(sub, {"run", "create", "exec"}))
    for (size_t k = 0; k < rest.size(); ++k) {
      const Argument& a = rest[k];
      if (!a.known()) continue;
      const std::string& w = a.text();
      if (listed(w, {"-v", "--volume", "--mount", "--device", "--privileged", "--pid", "--network", "--net",
                     "--cap-add", "--ipc", "--userns", "--uts"}) ||
          w.starts_with("--volume=") || w.starts_with("--mount=") || w.starts_with("--device=") ||
          w.starts_with("--pid=host") || w.starts_with("--network=host") || w.starts_with("--net=host") ||
          w.starts_with("--cap-add=") || (w.starts_with("-v") && w.size() > 2))
        out.raise(G4);
    }
}

// cargo by its subcommand: publishing reaches beyond the project, fetching crates the network.
void read_cargo(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  if (listed(sub, {"yank", "login", "owner", "publish"})) out.grade = G4;
  else if (listed(sub, {"add", "update", "search", "fetch", "install"})) out.grade = G3;
  out.understood = true;  // cargo's subcommands take options of their own; the list names the ones that matter
}

// npm, pnpm, yarn, bun by their subcommand: publishing reaches beyond the project, installing the
// network; a setting that names a program (script-shell, node-options...) changes what its
// scripts run.
void read_npm(const CommandRow&, const Args& args, const ReadOptions& r, CommandEffects& out) {
  const std::string sub = first_operand(args);
  out.understood = true;  // scripts take options of their own
  if (listed(sub, {"login", "publish", "adduser", "deprecate", "unpublish"})) out.grade = G4;
  else if (listed(sub, {"i", "ci", "add", "dlx", "exec", "x", "update", "create", "install", "upgrade", "remove",
                        "uninstall", "link", "rebuild"}))
    out.grade = G3;
  if (sub == "config" || sub == "set") {
    const std::string verb = sub == "set" ? "set" : (r.operands.size() > 1 && r.operands[1].known() ? r.operands[1].text() : "");
    if (listed(verb, {"get", "list", "ls"})) {
      out.grade = G2;
    } else {
      out.grade = G3;
      for (const Argument& a : r.operands) out.signature.push_back(a.known() ? a.text().substr(0, a.text().find('=')) : "?");
    }
  }
}

// Interpreters: inline code (-c, -e, -p, --eval) runs code grading can't read; a script runs the
// code of its file; with neither, the program comes from standard input. python -m runs a module:
// http.server serves the folder to the network, pip installs.
void read_interpreter(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  const bool inline_code = !out.code.empty();
  std::optional<Argument> module;
  for (const GivenOption& g : r.given)
    if (g.rule && g.rule->spellings[0] == "-m" && g.value) module = g.value;
  if (module) {
    const std::string m = module->known() ? module->text() : "";
    if (listed(m, {"http.server", "SimpleHTTPServer", "smtpd", "ftplib", "xmlrpc.server"})) out.sends = true;
    else if (listed(m, {"pip", "ensurepip", "pipx", "uv"})) out.network = true;
    else if (!module->known()) out.understood = false;
    out.signature.push_back("-m " + m);
    return;
  }
  const bool in_place = r.has_effect(OptionEffect::edits);
  if (inline_code) {
    if (in_place)
      for (const Argument& a : r.operands) {
        out.reads.push_back(a);
        out.writes.push_back(a);
      }
    return;
  }
  if (r.operands.empty() && !out.scripts.empty()) return;
  if (r.operands.empty() || is_word(r.operands[0], "-")) {
    out.runs_unknown = true;  // its program comes from standard input
    return;
  }
  out.scripts.push_back(r.operands[0]);
}

// deno: eval runs inline code; install, upgrade and add fetch; run and the others take a script.
void read_deno(const CommandRow&, const Args& args, const ReadOptions& r, CommandEffects& out) {
  const std::string sub = first_operand(args);
  out.understood = true;
  if (sub == "eval" || sub == "repl") out.runs_unknown = true;
  else if (listed(sub, {"install", "upgrade", "add", "cache", "compile"})) out.network = true;
  else if (r.operands.size() > 1) out.scripts.push_back(r.operands[1]);
}

// make: -f names a makefile, -C and -I folders it runs from, --eval code; a variable set on its
// command line can name the programs its rules run (SHELL, CC...), except a few that only say how
// much to print.
void read_make(const CommandRow&, const Args&, const ReadOptions& r, CommandEffects& out) {
  for (const Argument& a : r.operands) {
    if (!a.known()) {
      out.understood = false;
      continue;
    }
    const std::string& w = a.text();
    const size_t eq = w.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = w.substr(0, eq);
    if (listed(name, {"V", "VERBOSE", "Q", "DEBUG"})) continue;
    out.runs_unknown = true;
    out.signature.push_back(name + " " + value_digest(w.substr(eq + 1)));
  }
}

// cmake: -E runs one of its own commands (rm and remove_directory delete, copy and touch make
// files, env runs a program); -P runs a script; -B and --install write where they are told.
void read_cmake(const CommandRow&, const Args& args, const ReadOptions&, CommandEffects& out) {
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      out.understood = false;
      continue;
    }
    const std::string& w = a.text();
    if (w == "-E" && k + 1 < args.size()) {
      const std::string cmd = args[k + 1].known() ? args[k + 1].text() : "";
      const Args rest(args.begin() + static_cast<long>(k) + 2, args.end());
      out.signature.push_back("-E " + cmd);
      if (listed(cmd, {"rm", "remove", "remove_directory", "rmdir"})) {
        for (const Argument& f : rest)
          if (!(f.known() && f.text().starts_with("-"))) out.deletes.push_back(f);
        out.deletes_recursively = any_word(rest, {"-r", "-rf", "-fr", "-R"}) || cmd == "remove_directory";
        out.grade = G3;
      } else if (listed(cmd, {"copy", "copy_directory", "copy_if_different", "rename", "make_directory", "touch",
                              "touch_nocreate", "create_symlink", "create_hardlink", "tar"})) {
        for (const Argument& f : rest) out.makes.push_back(f);
      } else if (listed(cmd, {"echo", "echo_append", "cat", "compare_files", "sha256sum", "md5sum", "capabilities",
                              "environment", "true", "false", "sleep"})) {
      } else {
        out.runs_unknown = true;
      }
      return;
    }
    if (w == "-P" && k + 1 < args.size()) out.scripts.push_back(args[++k]);
    else if ((w == "-B" || w == "--install" || w == "--prefix") && k + 1 < args.size()) out.makes.push_back(args[++k]);
    else if (w.starts_with("-B") && w.size() > 2) out.makes.push_back(out.made(w.substr(2)));
    else if ((w == "-C" || w == "--toolchain") && k + 1 < args.size()) out.scripts.push_back(args[++k]);
  }
}

// go by its subcommand: version and env only print, get and install fetch; run takes a file of
// code; -exec and -toolexec run programs.
void read_go(const CommandRow&, const Args& args, const ReadOptions& r, CommandEffects& out) {
  const std::string sub = first_operand(args);
  out.understood = true;  // the test binary takes options of its own
  if (sub == "version" && args.size() == 1) out.grade = G0;
  else if (listed(sub, {"get", "install"}) || (sub == "mod" && any_word(args, {"download"}))) out.network = true;
  if (sub == "run" || sub == "generate")
    for (size_t k = 1; k < r.operands.size(); ++k) {
      const Argument& a = r.operands[k];
      if (!a.known() || a.text().starts_with("./") || a.text().starts_with("/") || a.text().starts_with("~") ||
          a.text().ends_with(".go") || a.text().starts_with(".."))
        out.scripts.push_back(a);
    }
}

// Formatters, linters and compilers: black and rustfmt rewrite the files they are given, and so
// does ruff format; prettier and eslint with --write or --fix; the others read them (and write
// where -o and --outDir say).
void read_formatter(const CommandRow& row, const Args& args, const ReadOptions& r, CommandEffects& out) {
  const bool rewrites = row.command == "black" || row.command == "rustfmt" ||
                        (row.command == "ruff" && first_operand(args) == "format") ||
                        (r.has_effect(OptionEffect::edits) && !r.has("--check"));
  const size_t from = row.command == "ruff" ? 1 : 0;
  for (size_t k = from; k < r.operands.size(); ++k) {
    out.reads.push_back(r.operands[k]);
    if (rewrites && !r.has("--check") && !r.has("--diff")) out.writes.push_back(r.operands[k]);
  }
  out.understood = true;  // their options are many; the list names those that write or run code
}

// Test runners and build tools: the options that name a file of build code or settings (a
// makefile, a pom, an init script, a config), the folder to build in, or code to run.
void read_build_tool(const CommandRow& row, const Args& args, const ReadOptions&, CommandEffects& out) {
  const std::string sub = first_operand(args);
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) continue;
    const std::string& w = a.text();
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const bool code = listed(name, {"-e", "--eval"}) || (row.command == "pytest" && name == "-p");
    const bool script = listed(name, {"-f", "--file", "--init-script", "-I", "-b", "--build-file", "-c", "--config",
                                      "--settings-file", "-p", "--project-dir", "--project", "--rootdir",
                                      "--manifest-path", "-C", "--directory", "--prefix", "-project", "-workspace",
                                      "--confcutdir", "--config-file", "--configfile", "--rcfile", "-r", "--require",
                                      "-s", "--settings", "--gemfile"});
    if (!code && !script) continue;
    const std::optional<Argument> value = eq != std::string::npos ? std::optional<Argument>(out.made(w.substr(eq + 1)))
                                          : k + 1 < args.size()  ? std::optional<Argument>(args[++k])
                                                                 : std::nullopt;
    if (!value) continue;
    if (code) out.code.push_back(*value);
    else out.scripts.push_back(*value);
  }
  if ((row.command == "bundle" && sub == "exec") || (row.command == "mix" && sub == "run" && out.code.empty() &&
                                                     any_word(args, {"-e", "--eval"})))
    out.runs_unknown = true;
  if (row.command == "swift" && !sub.empty() && sub.ends_with(".swift")) out.scripts.push_back(out.made(sub));
}

}  // namespace qb::session::grading
