// A stand-in for the coding agents' command-line programs, for tests. It is linked (or copied)
// under the agent's program name into a test's bin folder; the file name it runs under
// (argv[0]) chooses the agent. Known agents: "claude", "kiro-cli", "agy", "opencode", "codex",
// "grok".
//
// Environment:
//   FAKE_AGENT_SCENARIO  the scenario file (required)
//   FAKE_AGENT_LOG       a file that gets one JSON object per line for each event (optional)
//
// Claude's modes, chosen from its arguments as Claude Code chooses them:
//   [tui]    no "-p": the terminal UI, in the pseudo-terminal on stdin/stdout (raw mode)
//   [chat]   "-p" with "--input-format stream-json": one JSON message per line over pipes
//   [title]  "-p" otherwise: a one-shot answer on stdout (the title request)
// The other agents' terminal UIs run the [tui] section: `kiro-cli chat ...` (without
// --list-sessions), `agy` (no subcommand), `opencode`, `codex`, `grok`. Kiro's session listing,
// `kiro-cli chat --list-sessions ...`, runs the [list] section (steps as in [title]).
//
// Scenario file: UTF-8 text, one step per line, run top to bottom within the section of the
// mode ("[tui]", "[chat]", "[title]" on a line of its own). Blank lines and lines starting with
// "#" are skipped. Before the first section, `log-env NAME...` names environment variables whose
// values the start event logs. A step is a verb, a space and its argument. TEXT arguments take
// the escapes \n \r \t \e (ESC) \\ and \xHH; JSON arguments are written as they are, with the
// text {session_id} replaced by the id after "--session-id" or "--resume".
//
//   Every mode:
//     sleep MS            wait
//     mark NAME           log {"event":"mark","name":NAME} (a point a test can wait for)
//     stderr TEXT         TEXT and "\n" on standard error
//     exit CODE           end now with CODE
//   [tui]:
//     print TEXT          write TEXT            println TEXT   write TEXT "\r\n"
//     clear               erase the screen, cursor home
//     alt-screen          switch to the alternate screen ("main-screen" switches back)
//     cursor-query [MS]   write ESC[6n and wait (10 s by default) for the reply ESC[row;colR;
//                         without one, print "no cursor reply" and exit 4
//     expect TEXT [MS]    wait (10 s by default) until TEXT has been typed; else exit 3
//     input               show the prompt "> " and read a line up to CR or LF (bracketed-paste
//                         markers dropped); logs {"event":"prompt","text":...}
//     busy MS             show "✻ Working… (esc to interrupt)" (then {"event":"busy"}) for MS
//                         or until ESC is typed (then "Interrupted by user" and
//                         {"event":"interrupted"})
//     menu [ATTRS]        a menu, up to a line "end"; inside: "question TEXT", "detail TEXT"
//       ...               (any number, above the question), "option TEXT" (at least one),
//     end                 "footer TEXT" (lines under the menu). ATTRS, space separated:
//                         marker=❯|›|> (default ❯), numbered, box, indent=N (left margin),
//                         width=N (labels wrap at N characters), selected=N (0-based).
//                         Up and down arrows move the marker (and redraw the menu in place),
//                         digits pick an option by number, CR picks the marked one, ESC
//                         cancels. Logs {"event":"menu","selected":N} after every drawing and
//                         {"event":"chosen","option":N|null,"label":...}; then prints
//                         "chose: LABEL" (or "cancelled").
//     At the end of the steps it logs {"event":"idle"} and idles, reading input, until the
//     terminal closes.
//   [chat]:
//     emit JSON           JSON and "\n" on stdout
//     raw TEXT            TEXT on stdout as it is (no line feed added)
//     flood BYTES         BYTES bytes of "x" on stdout without a line feed
//     read [TYPE]         read one line from stdin; with TYPE its "type" must be TYPE, else
//                         "expected TYPE, got LINE" on stderr and exit 3; at end of input exit 0
//     At the end of the steps it reads (and logs) lines until its input ends, then exits 0.
//   [title] and [list]:
//     print TEXT          write TEXT on stdout
//   [acp]   (an Agent Client Protocol server: JSON-RPC 2.0, one message a line on stdio; chosen
//           by the command lines agents use for it: "acp" as the first argument, "agent stdio",
//           "--acp", or npx running "@zed-industries/codex-acp")
//     expect METHOD       take the next message the client sent (read or queued); its "method"
//                         must be METHOD, else "expected METHOD, got LINE" on stderr and exit 3;
//                         at end of input exit 0. A request taken so becomes the one to answer.
//                         Answers to our requests are logged and passed over.
//     reply JSON          answer that request with {"id","jsonrpc":"2.0","result":JSON}
//     reply-error CODE TEXT   answer it with {"error":{"code":CODE,"message":TEXT}}
//     update JSON         a "session/update" notification {"sessionId","update":JSON}
//     request METHOD JSON     send a request of ours (ids 0, 1, 2, ...) with JSON as params
//                         (its "sessionId" filled in when missing) and wait for its answer;
//                         messages that come meanwhile are queued for expect
//     request-nowait METHOD JSON   the same without waiting; "await" waits for every answer
//     emit JSON           JSON and "\n" on stdout; raw TEXT, flood BYTES as in [chat]
//     repeat N ... end    the steps inside N times, "{i}" in their arguments counting from 0
//     close-stdout        close standard output (reading input goes on)
//     hang                never end, whatever happens to standard input
//     JSON arguments have {session_id} replaced by the session id: the "sessionId" of the
//     client's "session/load" or of the result given to "session/new".
//     At the end of the steps it reads lines until its input ends, then exits 0.
//
// Log events: {"event":"start","agent","mode","argv","cwd","cwd_mode","pid","env"} (cwd_mode: the
// working folder's permission bits), {"event":"settings","file"} for each project settings file
// Claude would read (see read_project_settings), {"event":"input","ms",
// "bytes"} for every read of input (stdin lines in chat mode: "line"), {"event":"received",
// "line"} and {"event":"sent","line"} for every line in [acp] mode, {"event":"answer","id",
// "message"} when an answer to our request came, "menu", "chosen",
// "prompt", "cursor", "interrupted", "mark", {"event":"exit","code"}. "ms" counts from the start;
// "out" is the number of bytes written to standard output before the event (in [tui] mode, all
// that a reader of the terminal must have read to see what the event follows).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

const Clock::time_point g_start = Clock::now();
int g_log_fd = -1;  // opened once: a test that ends first removes the folder, not a log written after it

int64_t elapsed_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_start).count();
}

uint64_t g_out_bytes = 0;  // written to standard output so far

void log_event(json event) {
  if (g_log_fd < 0) return;
  event["ms"] = elapsed_ms();
  event["out"] = g_out_bytes;
  const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  // One write per event, so a reader never sees half of a line that another write follows.
  if (write(g_log_fd, line.data(), line.size()) < 0) return;
}

[[noreturn]] void finish(int code) {
  log_event({{"event", "exit"}, {"code", code}});
  std::fflush(stdout);
  std::_Exit(code);
}

[[noreturn]] void scenario_error(const std::string& message) {
  std::fprintf(stderr, "fake_agent: %s\n", message.c_str());
  finish(2);
}

// ---- Scenario -------------------------------------------------------------------------------

struct Step {
  std::string verb;
  std::string arg;
  std::vector<Step> block;  // a menu's lines, a repeat's steps
  int line = 0;
};

struct Scenario {
  std::vector<std::string> log_env;
  std::map<std::string, std::vector<Step>> sections;
};

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'e': out.push_back('\x1b'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        if (i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
          break;
        }
        [[fallthrough]];
      default:
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

Scenario read_scenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) scenario_error("cannot read scenario " + path);
  Scenario scenario;
  std::vector<Step>* steps = nullptr;
  Step* menu = nullptr;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.front() == '[' && line.back() == ']') {
      steps = &scenario.sections[line.substr(1, line.size() - 2)];
      menu = nullptr;
      continue;
    }
    size_t space = line.find(' ');
    Step step{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1), {}, number};
    if (!steps) {
      if (step.verb != "log-env") scenario_error("line " + std::to_string(number) + ": a step outside any section");
      std::istringstream names(step.arg);
      for (std::string name; names >> name;) scenario.log_env.push_back(name);
      continue;
    }
    if (menu) {
      if (step.verb == "end") menu = nullptr;
      else menu->block.push_back(std::move(step));
      continue;
    }
    steps->push_back(std::move(step));
    if (steps->back().verb == "menu" || steps->back().verb == "repeat") menu = &steps->back();
  }
  if (menu) scenario_error("a menu or repeat without \"end\"");
  return scenario;
}

int int_arg(const Step& step, const std::string& text) {
  try {
    size_t used = 0;
    int value = std::stoi(text, &used);
    if (used == text.size()) return value;
  } catch (const std::exception&) {
  }
  scenario_error("line " + std::to_string(step.line) + ": not a number: " + text);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) finish(1);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void out(std::string_view bytes) {
  write_all(STDOUT_FILENO, bytes);
  g_out_bytes += bytes.size();
}

// Steps every mode knows; false when the verb is not one of them.
bool common_step(const Step& step) {
  if (step.verb == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(int_arg(step, step.arg)));
  } else if (step.verb == "mark") {
    log_event({{"event", "mark"}, {"name", step.arg}});
  } else if (step.verb == "stderr") {
    write_all(STDERR_FILENO, unescape(step.arg) + "\n");
  } else if (step.verb == "exit") {
    finish(int_arg(step, step.arg));
  } else {
    return false;
  }
  return true;
}

[[noreturn]] void unknown_step(const Step& step, std::string_view mode) {
  scenario_error("line " + std::to_string(step.line) + ": no step \"" + step.verb + "\" in " + std::string(mode) +
                 " mode");
}

// ---- Terminal UI ----------------------------------------------------------------------------

// Typed input not yet used by a step.
std::string g_typed;
bool g_input_closed = false;

// Reads what is typed within `wait_ms` (-1: until something comes) into g_typed and logs it.
void read_typed(int wait_ms) {
  if (g_input_closed) {
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return;
  }
  pollfd fd{STDIN_FILENO, POLLIN, 0};
  int ready = ::poll(&fd, 1, wait_ms);
  if (ready <= 0) return;
  char buffer[4096];
  ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n <= 0) {
    g_input_closed = true;
    return;
  }
  g_typed.append(buffer, static_cast<size_t>(n));
  log_event({{"event", "input"}, {"bytes", std::string(buffer, static_cast<size_t>(n))}});
}

// Waits until `done` holds or `limit_ms` passes; false on time-out or closed input.
template <typename Done>
bool wait_typed(int limit_ms, Done done) {
  auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || g_input_closed) return false;
    read_typed(static_cast<int>(left));
  }
  return true;
}

enum class Key { none, up, down, enter, escape, digit, other };

// Takes one key from the typed input. A lone ESC counts once no sequence follows within 30 ms.
Key take_key(char& digit) {
  if (g_typed.empty()) return Key::none;
  if (g_typed[0] == '\x1b') {
    if (g_typed.size() == 1) read_typed(30);
    if (g_typed.size() == 1 || (g_typed[1] != '[' && g_typed[1] != 'O')) {
      g_typed.erase(0, 1);
      return Key::escape;
    }
    if (g_typed.size() < 3) return Key::none;
    char final = g_typed[2];
    g_typed.erase(0, 3);
    if (final == 'A') return Key::up;
    if (final == 'B') return Key::down;
    return Key::other;
  }
  char c = g_typed[0];
  g_typed.erase(0, 1);
  if (c == '\r' || c == '\n') return Key::enter;
  if (c >= '1' && c <= '9') {
    digit = c;
    return Key::digit;
  }
  return Key::other;
}

std::optional<termios> g_saved_terminal;

void restore_terminal() {
  if (g_saved_terminal) tcsetattr(STDIN_FILENO, TCSANOW, &*g_saved_terminal);
}

void raw_mode() {
  termios t;
  if (tcgetattr(STDIN_FILENO, &t) != 0) return;  // not a terminal: run anyway
  g_saved_terminal = t;
  cfmakeraw(&t);
  tcsetattr(STDIN_FILENO, TCSANOW, &t);
  std::atexit(restore_terminal);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Words of `text` packed into lines of at most `width` characters (0: one line).
std::vector<std::string> wrap(const std::string& text, int width) {
  if (width <= 0) return {text};
  std::vector<std::string> lines;
  std::istringstream words(text);
  std::string line;
  for (std::string word; words >> word;) {
    if (!line.empty() && char_count(line) + 1 + char_count(word) > size_t(width)) {
      lines.push_back(line);
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  lines.push_back(line);
  return lines;
}

std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

struct Menu {
  std::string marker = "❯";
  bool numbered = false;
  bool box = false;
  int indent = 0;
  int width = 0;
  size_t selected = 0;
  std::vector<std::string> detail, options, footer;
  std::string question;
};

Menu read_menu(const Step& step) {
  Menu menu;
  std::istringstream attrs(step.arg);
  for (std::string attr; attrs >> attr;) {
    size_t eq = attr.find('=');
    std::string name = attr.substr(0, eq), value = eq == std::string::npos ? "" : attr.substr(eq + 1);
    if (name == "marker") menu.marker = value;
    else if (name == "numbered") menu.numbered = true;
    else if (name == "box") menu.box = true;
    else if (name == "indent") menu.indent = int_arg(step, value);
    else if (name == "width") menu.width = int_arg(step, value);
    else if (name == "selected") menu.selected = size_t(int_arg(step, value));
    else scenario_error("line " + std::to_string(step.line) + ": unknown menu attribute " + attr);
  }
  for (const Step& line : step.block) {
    if (line.verb == "question") menu.question = unescape(line.arg);
    else if (line.verb == "detail") menu.detail.push_back(unescape(line.arg));
    else if (line.verb == "option") menu.options.push_back(unescape(line.arg));
    else if (line.verb == "footer") menu.footer.push_back(unescape(line.arg));
    else scenario_error("line " + std::to_string(line.line) + ": unknown menu line " + line.verb);
  }
  if (menu.options.empty()) scenario_error("line " + std::to_string(step.line) + ": a menu without options");
  if (menu.selected >= menu.options.size()) menu.selected = 0;
  return menu;
}

// The menu's lines as drawn: detail, question, options (marker, number, wrapped label), in a
// box when asked, then the footer lines.
std::vector<std::string> menu_lines(const Menu& menu) {
  std::vector<std::string> body;
  for (const std::string& line : menu.detail) body.push_back(line);
  if (!menu.question.empty()) body.push_back(menu.question);
  for (size_t i = 0; i < menu.options.size(); ++i) {
    std::string number = menu.numbered ? std::to_string(i + 1) + ". " : "";
    std::vector<std::string> parts = wrap(menu.options[i], menu.width);
    std::string lead = i == menu.selected ? menu.marker + " " : "  ";
    body.push_back(lead + number + parts[0]);
    std::string deeper(2 + (menu.numbered ? number.size() : 2), ' ');
    for (size_t p = 1; p < parts.size(); ++p) body.push_back(deeper + parts[p]);
  }
  std::string margin(size_t(menu.indent), ' ');
  std::vector<std::string> lines;
  if (menu.box) {
    size_t inner = 0;
    for (const std::string& line : body) inner = std::max(inner, char_count(line));
    inner += 2;
    lines.push_back(margin + "╭" + repeat("─", inner) + "╮");
    for (const std::string& line : body) {
      lines.push_back(margin + "│ " + line + std::string(inner - 1 - char_count(line), ' ') + "│");
    }
    lines.push_back(margin + "╰" + repeat("─", inner) + "╯");
  } else {
    for (const std::string& line : body) lines.push_back(margin + line);
  }
  for (const std::string& line : menu.footer) lines.push_back(margin + line);
  return lines;
}

// Draws the menu where the last drawing was (`drawn` lines above the cursor), as Ink redraws.
void draw_menu(const Menu& menu, size_t& drawn) {
  std::string bytes = "\r";
  if (drawn > 0) bytes += "\x1b[" + std::to_string(drawn) + "A";
  bytes += "\x1b[J";
  std::vector<std::string> lines = menu_lines(menu);
  for (const std::string& line : lines) bytes += line + "\r\n";
  out(bytes);
  drawn = lines.size();
  log_event({{"event", "menu"}, {"selected", menu.selected}});
}

void run_menu(const Step& step) {
  Menu menu = read_menu(step);
  size_t drawn = 0;
  draw_menu(menu, drawn);
  std::optional<size_t> chosen;
  for (bool open = true; open;) {
    char digit = 0;
    Key key = take_key(digit);
    switch (key) {
      case Key::none:
        if (g_input_closed) finish(0);
        read_typed(-1);
        break;
      case Key::up:
        if (menu.selected > 0) --menu.selected, draw_menu(menu, drawn);
        break;
      case Key::down:
        if (menu.selected + 1 < menu.options.size()) ++menu.selected, draw_menu(menu, drawn);
        break;
      case Key::enter: chosen = menu.selected, open = false; break;
      case Key::digit:
        if (size_t(digit - '1') < menu.options.size()) chosen = size_t(digit - '1'), open = false;
        break;
      case Key::escape: open = false; break;
      case Key::other: break;
    }
  }
  out("\r\x1b[" + std::to_string(drawn) + "A\x1b[J");
  log_event({{"event", "chosen"},
             {"option", chosen ? json(*chosen) : json(nullptr)},
             {"label", chosen ? json(menu.options[*chosen]) : json(nullptr)}});
  out(chosen ? "chose: " + menu.options[*chosen] + "\r\n" : std::string("cancelled\r\n"));
}

void run_input() {
  out("> ");
  std::string text;
  for (;;) {
    size_t cr = g_typed.find_first_of("\r\n");
    if (cr != std::string::npos) {
      text = g_typed.substr(0, cr);
      g_typed.erase(0, cr + 1);
      break;
    }
    if (g_input_closed) finish(0);
    read_typed(-1);
  }
  for (std::string_view marker : {"\x1b[200~", "\x1b[201~"}) {
    for (size_t at; (at = text.find(marker)) != std::string::npos;) text.erase(at, marker.size());
  }
  out(text + "\r\n");
  log_event({{"event", "prompt"}, {"text", text}});
}

void run_busy(const Step& step) {
  out("✻ Working… (esc to interrupt)");
  log_event({{"event", "busy"}});
  auto deadline = Clock::now() + std::chrono::milliseconds(int_arg(step, step.arg));
  bool interrupted = false;
  while (!interrupted) {
    char digit = 0;
    Key key = take_key(digit);
    if (key == Key::escape) {
      interrupted = true;
      break;
    }
    if (key != Key::none) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    read_typed(static_cast<int>(left));
  }
  out("\r\x1b[2K");
  if (interrupted) {
    out("Interrupted by user\r\n");
    log_event({{"event", "interrupted"}});
  }
}

void run_cursor_query(const Step& step) {
  int limit = step.arg.empty() ? 10'000 : int_arg(step, step.arg);
  out("\x1b[6n");
  size_t at = std::string::npos, end = std::string::npos;
  auto replied = [&] {
    at = g_typed.find("\x1b[");
    while (at != std::string::npos) {
      end = g_typed.find('R', at);
      if (end != std::string::npos && g_typed.substr(at + 2, end - at - 2).find(';') != std::string::npos) return true;
      at = g_typed.find("\x1b[", at + 1);
    }
    return false;
  };
  if (!wait_typed(limit, replied)) {
    out("no cursor reply\r\n");
    finish(4);
  }
  std::string reply = g_typed.substr(at + 2, end - at - 2);
  g_typed.erase(at, end - at + 1);
  size_t semicolon = reply.find(';');
  log_event({{"event", "cursor"},
             {"row", std::atoi(reply.substr(0, semicolon).c_str())},
             {"col", std::atoi(reply.substr(semicolon + 1).c_str())}});
}

void run_expect(const Step& step) {
  std::string arg = step.arg;
  int limit = 10'000;
  if (size_t space = arg.rfind(' '); space != std::string::npos && arg.find_first_not_of("0123456789", space + 1) == std::string::npos && space + 1 < arg.size()) {
    limit = int_arg(step, arg.substr(space + 1));
    arg.resize(space);
  }
  std::string wanted = unescape(arg);
  if (!wait_typed(limit, [&] { return g_typed.find(wanted) != std::string::npos; })) {
    out("did not get what was expected\r\n");
    finish(3);
  }
  g_typed.erase(0, g_typed.find(wanted) + wanted.size());
}

[[noreturn]] void run_tui(const std::vector<Step>& steps) {
  raw_mode();
  for (const Step& step : steps) {
    if (common_step(step)) continue;
    if (step.verb == "print") out(unescape(step.arg));
    else if (step.verb == "println") out(unescape(step.arg) + "\r\n");
    else if (step.verb == "clear") out("\x1b[2J\x1b[H");
    else if (step.verb == "alt-screen") out("\x1b[?1049h");
    else if (step.verb == "main-screen") out("\x1b[?1049l");
    else if (step.verb == "cursor-query") run_cursor_query(step);
    else if (step.verb == "expect") run_expect(step);
    else if (step.verb == "input") run_input();
    else if (step.verb == "busy") run_busy(step);
    else if (step.verb == "menu") run_menu(step);
    else unknown_step(step, "tui");
  }
  log_event({{"event", "idle"}});
  while (!g_input_closed) read_typed(-1);
  finish(0);
}

// ---- Chat mode (stream-JSON over pipes) -----------------------------------------------------

std::string g_session_id;

std::string with_session_id(std::string text) {
  static const std::string placeholder = "{session_id}";
  for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), g_session_id);
  return text;
}

// One line of standard input, or nothing at its end.
std::optional<std::string> read_line() {
  std::string line;
  char c;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (line.empty()) return std::nullopt;
      break;
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  log_event({{"event", "input"}, {"line", line}});
  return line;
}

[[noreturn]] void run_chat(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (common_step(step)) continue;
    if (step.verb == "emit") {
      out(with_session_id(step.arg) + "\n");
    } else if (step.verb == "raw") {
      out(unescape(step.arg));
    } else if (step.verb == "flood") {
      std::string chunk(64 * 1024, 'x');
      for (long long left = std::stoll(step.arg); left > 0; left -= static_cast<long long>(chunk.size())) {
        out(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<long long>(left, chunk.size()))));
      }
    } else if (step.verb == "read") {
      std::optional<std::string> line = read_line();
      if (!line) finish(0);
      if (!step.arg.empty()) {
        json message = json::parse(*line, nullptr, false);
        if (!message.is_object() || message.value("type", "") != step.arg) {
          write_all(STDERR_FILENO, "expected " + step.arg + ", got " + *line + "\n");
          finish(3);
        }
      }
    } else {
      unknown_step(step, "chat");
    }
  }
  while (read_line()) {
  }
  finish(0);
}

// ---- Title mode -----------------------------------------------------------------------------

[[noreturn]] void run_title(const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    if (common_step(step)) continue;
    if (step.verb == "print") out(unescape(step.arg));
    else unknown_step(step, "title");
  }
  finish(0);
}

// ---- Agents ---------------------------------------------------------------------------------

bool has_arg(const std::vector<std::string>& args, std::string_view word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

std::optional<std::string> arg_after(const std::vector<std::string>& args, std::string_view word) {
  auto it = std::find(args.begin(), args.end(), word);
  if (it == args.end() || it + 1 == args.end()) return std::nullopt;
  return *(it + 1);
}

// Claude Code: the mode from its flags.
std::string claude_mode(const std::vector<std::string>& args) {
  g_session_id = arg_after(args, "--session-id").value_or(arg_after(args, "--resume").value_or(""));
  if (!has_arg(args, "-p")) return "tui";
  return arg_after(args, "--input-format") == "stream-json" ? "chat" : "title";
}

// Kiro: `chat` runs the terminal UI, or the session listing with --list-sessions.
std::string kiro_mode(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "chat") return "";
  return has_arg(args, "--list-sessions") ? "list" : "tui";
}

// Antigravity: the terminal UI unless a subcommand is named.
std::string agy_mode(const std::vector<std::string>& args) {
  return args.empty() || args[0].starts_with("-") ? "tui" : "";
}

// Agents whose bare program is their terminal UI.
std::string tui_mode(const std::vector<std::string>&) { return "tui"; }

// ---- Agent Client Protocol (JSON-RPC over pipes) -----------------------------------------------

struct AcpState {
  std::string pending;               // input read but not yet split into lines
  bool input_ended = false;
  std::deque<std::string> queued;    // lines the client sent that no step took yet
  json current = nullptr;            // the request being answered
  int64_t next_id = 0;
  std::set<int64_t> unanswered;      // ids of our requests still waiting
  bool stdout_closed = false;
};

AcpState g_acp;

void acp_send(const std::string& line) {
  log_event({{"event", "sent"}, {"line", line}});
  if (g_acp.stdout_closed) return;
  out(line + "\n");
}

std::string acp_fill(std::string text, int64_t i = -1) {
  text = with_session_id(std::move(text));
  if (i >= 0) {
    static const std::string placeholder = "{i}";
    for (size_t at; (at = text.find(placeholder)) != std::string::npos;) text.replace(at, placeholder.size(), std::to_string(i));
  }
  return text;
}

json acp_json_arg(const Step& step, const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) scenario_error("line " + std::to_string(step.line) + ": not JSON: " + text);
  return value;
}

// The next line of input, or nothing at its end.
std::optional<std::string> acp_read_raw() {
  for (;;) {
    size_t newline = g_acp.pending.find('\n');
    if (newline != std::string::npos) {
      std::string line = g_acp.pending.substr(0, newline);
      g_acp.pending.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log_event({{"event", "received"}, {"line", line}});
      return line;
    }
    if (g_acp.input_ended) return std::nullopt;
    char buffer[65536];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_acp.input_ended = true;
      if (!g_acp.pending.empty()) g_acp.pending += '\n';
      continue;
    }
    g_acp.pending.append(buffer, static_cast<size_t>(n));
  }
}

// Takes an answer to one of our requests (logged) and reports whether the line was one.
bool acp_take_answer(const std::string& line) {
  json message = json::parse(line, nullptr, false);
  if (!message.is_object() || message.contains("method") || !message.contains("id")) return false;
  const json& id = message["id"];
  if (id.is_number_integer()) g_acp.unanswered.erase(id.get<int64_t>());
  log_event({{"event", "answer"}, {"id", id}, {"message", message}});
  return true;
}

// Waits until none of our requests is unanswered; other lines are queued.
void acp_await() {
  while (!g_acp.unanswered.empty()) {
    std::optional<std::string> line = acp_read_raw();
    if (!line) finish(0);
    if (!acp_take_answer(*line)) g_acp.queued.push_back(*line);
  }
}

void acp_expect(const Step& step) {
  std::string line;
  for (;;) {
    if (!g_acp.queued.empty()) {
      line = g_acp.queued.front();
      g_acp.queued.pop_front();
    } else {
      std::optional<std::string> read = acp_read_raw();
      if (!read) finish(0);
      line = *read;
    }
    if (!acp_take_answer(line)) break;
  }
  json message = json::parse(line, nullptr, false);
  if (!message.is_object() || message.value("method", "") != step.arg) {
    write_all(STDERR_FILENO, "expected " + step.arg + ", got " + line + "\n");
    finish(3);
  }
  if (step.arg == "session/load") g_session_id = message["params"].value("sessionId", "");
  if (message.contains("id")) g_acp.current = message;  // a notification is not to be answered
}

void acp_reply(const Step& step, json result) {
  if (!g_acp.current.is_object() || !g_acp.current.contains("id")) {
    scenario_error("line " + std::to_string(step.line) + ": no request to answer");
  }
  if (g_acp.current.value("method", "") == "session/new" && result.is_object() && result.contains("sessionId") &&
      result["sessionId"].is_string()) {
    g_session_id = result["sessionId"].get<std::string>();
  }
  json answer = {{"jsonrpc", "2.0"}, {"id", g_acp.current["id"]}, {"result", std::move(result)}};
  acp_send(answer.dump());
}

void acp_request(const Step& step, int64_t i, bool wait) {
  size_t space = step.arg.find(' ');
  std::string method = step.arg.substr(0, space);
  json params = space == std::string::npos ? json::object() : acp_json_arg(step, acp_fill(step.arg.substr(space + 1), i));
  if (params.is_object() && !params.contains("sessionId")) params["sessionId"] = g_session_id;
  const int64_t id = g_acp.next_id++;
  g_acp.unanswered.insert(id);
  acp_send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
  if (wait) acp_await();
}

void run_acp_steps(const std::vector<Step>& steps, int64_t i) {
  for (const Step& step : steps) {
    if (common_step(step)) continue;
    if (step.verb == "expect") {
      acp_expect(step);
    } else if (step.verb == "reply") {
      acp_reply(step, acp_json_arg(step, acp_fill(step.arg, i)));
    } else if (step.verb == "reply-error") {
      size_t space = step.arg.find(' ');
      json error = {{"code", int_arg(step, step.arg.substr(0, space))},
                    {"message", space == std::string::npos ? "" : unescape(step.arg.substr(space + 1))}};
      acp_send(json{{"jsonrpc", "2.0"}, {"id", g_acp.current.value("id", json(nullptr))}, {"error", error}}.dump());
    } else if (step.verb == "update") {
      json update = acp_json_arg(step, acp_fill(step.arg, i));
      acp_send(json{{"jsonrpc", "2.0"},
                    {"method", "session/update"},
                    {"params", {{"sessionId", g_session_id}, {"update", update}}}}
                   .dump());
    } else if (step.verb == "request") {
      acp_request(step, i, true);
    } else if (step.verb == "request-nowait") {
      acp_request(step, i, false);
    } else if (step.verb == "await") {
      acp_await();
    } else if (step.verb == "emit") {
      acp_send(acp_fill(step.arg, i));
    } else if (step.verb == "raw") {
      out(unescape(step.arg));
    } else if (step.verb == "flood") {
      std::string chunk(64 * 1024, 'x');
      for (long long left = std::stoll(step.arg); left > 0; left -= static_cast<long long>(chunk.size())) {
        out(std::string_view(chunk).substr(0, static_cast<size_t>(std::min<long long>(left, chunk.size()))));
      }
    } else if (step.verb == "repeat") {
      const int times = int_arg(step, step.arg);
      for (int k = 0; k < times; ++k) run_acp_steps(step.block, k);
    } else if (step.verb == "close-stdout") {
      std::fflush(stdout);
      ::close(STDOUT_FILENO);
      g_acp.stdout_closed = true;
    } else if (step.verb == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    } else {
      unknown_step(step, "acp");
    }
  }
}

[[noreturn]] void run_acp(const std::vector<Step>& steps) {
  run_acp_steps(steps, -1);
  while (acp_read_raw()) {
  }
  finish(0);
}

// Whether the command line asks an agent for its protocol server.
bool is_acp_command(std::string_view name, const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "acp") return true;
  if (args.size() >= 2 && args[0] == "agent" && args[1] == "stdio") return true;
  if (has_arg(args, "--acp")) return true;
  return name == "npx" && has_arg(args, "@zed-industries/codex-acp");
}

struct Agent {
  std::string_view name;
  std::string (*mode)(const std::vector<std::string>& args);  // "" for a use it does not play
};

constexpr Agent kAgents[] = {{"claude", claude_mode}, {"kiro-cli", kiro_mode}, {"agy", agy_mode},
                             {"opencode", tui_mode},  {"codex", tui_mode},     {"grok", tui_mode}};

// Claude Code takes the project's settings (hooks among them) from .claude/settings.json and
// .claude/settings.local.json in its working folder, unless --setting-sources leaves "project"
// and "local" out of the sources it names; each file so read is logged.
void read_project_settings(const std::vector<std::string>& args) {
  std::string sources = "user,project,local";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--setting-sources" && i + 1 < args.size()) sources = args[i + 1];
    if (args[i].starts_with("--setting-sources=")) sources = args[i].substr(18);
  }
  const std::string listed = "," + sources + ",";
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  const std::pair<const char*, const char*> kinds[] = {{"project", "settings.json"}, {"local", "settings.local.json"}};
  for (const auto& [source, file] : kinds) {
    const std::filesystem::path path = cwd / ".claude" / file;
    if (listed.find("," + std::string(source) + ",") != std::string::npos && std::filesystem::exists(path, ec))
      log_event({{"event", "settings"}, {"file", path.string()}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string name = std::filesystem::path(argv[0]).filename().string();
  const std::vector<std::string> args(argv + 1, argv + argc);
  const Agent* agent = nullptr;
  for (const Agent& known : kAgents) {
    if (known.name == name) agent = &known;
  }
  const bool acp = is_acp_command(name, args);
  if (!agent && !acp) scenario_error("no agent is named " + name);
  const char* scenario_path = std::getenv("FAKE_AGENT_SCENARIO");
  if (!scenario_path) scenario_error("FAKE_AGENT_SCENARIO is not set");
  Scenario scenario = read_scenario(scenario_path);
  // The log is made only once the scenario has been read: an agent started while its test's folder
  // is being removed finds no scenario and exits without making a file there that would keep the
  // folder from going.
  if (const char* log = std::getenv("FAKE_AGENT_LOG")) g_log_fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  const std::string mode = acp ? "acp" : agent->mode(args);
  if (mode.empty()) scenario_error(name + " is not played with these arguments");

  json env = json::object();
  for (const std::string& variable : scenario.log_env) {
    const char* value = std::getenv(variable.c_str());
    env[variable] = value ? json(value) : json(nullptr);
  }
  std::error_code ec;
  struct stat cwd_stat {};
  ::stat(".", &cwd_stat);
  log_event({{"event", "start"},
             {"agent", name},
             {"mode", mode},
             {"argv", args},
             {"cwd", std::filesystem::current_path(ec).string()},
             {"cwd_mode", static_cast<int64_t>(cwd_stat.st_mode & 07777)},
             {"pid", static_cast<int64_t>(::getpid())},
             {"env", env}});
  if (name == "claude") read_project_settings(args);

  const std::vector<Step>& steps = scenario.sections[mode];
  if (mode == "tui") run_tui(steps);
  if (mode == "chat") run_chat(steps);
  if (mode == "acp") run_acp(steps);
  run_title(steps);
}
