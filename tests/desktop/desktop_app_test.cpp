// The built program's desktop face under a virtual display and a private session bus.
#include <gtest/gtest.h>

#include "core/store/store.hpp"
#include "core/webtest/chrome.hpp"
#include "platform/text/lines.hpp"
#include "testing/loopback_pages.hpp"
#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

// The name is pasted unquoted into a shell line, so it must be a plain word or path. `command -v`
// resolves both, which lets the fixture check /usr/bin/python3 by its full path.
bool has_program(const std::string& name) {
  return testing::run_process({"sh", "-c", "command -v " + name}).status == 0;
}

// Runs `script` with bash on a desktop of its own; $APP is the built program.
testing::ProcessResult run_on_display(const std::string& script, const std::filesystem::path& home) {
  // The 120 seconds cover the whole script with its waiting loops. A loop of 300 rounds with a
  // sleep of 0.1 may alone use 30 of them, so longer waits in a script have to fit under this
  // limit.
  testing::ProcessOptions options;
  options.env["APP"] = (testing::bin_dir() / "quillbarrow").string();
  options.env["HOME"] = home.string();
  options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  options.timeout_seconds = 120;
  return testing::run_process(testing::on_own_desktop({"bash", "-c", script}), options);
}

class DesktopAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and the test body then does not run. Programs needed by
    // single tests are checked in those tests, so that a missing one does not skip the rest.
    for (const char* program : {"Xvfb", "dbus-run-session", "import", "/usr/bin/python3"})
      if (!has_program(program)) GTEST_SKIP() << program << " is not installed";
    std::filesystem::create_directories(dir / "home");
  }
  testing::TempDir dir;
};

TEST_F(DesktopAppTest, ShowsTheUiAnswersOnItsSocketAndKeepsOneCopy) {
  std::string data = (dir / "data").string();
  // The config has to be there before the app starts. The scripts append suffixes to the data
  // folder's path, so "$QUILLBARROW_HOME.out" is the file data.out beside the folder, not a file
  // inside it.
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  // Each wait polls and then goes on even if its condition never came, so a failure shows up as a
  // wrong line in the output rather than as a hang. The crop 1x1+60+10 reads the one pixel at x
  // 60, y 10. The second start is timed in nanoseconds, divided to milliseconds, and prints 1 when
  // it took less than 10000, that is ten seconds.
  std::string script = "export QUILLBARROW_HOME=" + data + R"SH(
"$APP" > "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
for i in $(seq 1 300); do [ -S "$QUILLBARROW_HOME/live.sock" ] && break; sleep 0.1; done
# The page's header colour on screen means the UI painted.
for i in $(seq 1 40); do
  pixel=$(import -window root -depth 8 -crop 1x1+60+10 txt:- | tail -1 | grep -o '#[0-9A-F]\{6\}\b' | head -1)
  [ "$pixel" = "#1F6F54" ] && break; sleep 0.1
done
echo "pixel $pixel"
# The switch that spares GDK its GL probe reaches WebKit's processes, which the first load
# launches, and nothing the app starts afterwards (agents, terminals, shells).
webkit=0 webkit_gl=0 other_gl=0
for p in $(ps --ppid $app -o pid=); do
  gl=0; tr '\0' '\n' < /proc/$p/environ | grep -q '^GDK_GL=disable$' && gl=1
  if ps -p $p -o comm= | grep -q WebKit; then webkit=$((webkit + 1)); webkit_gl=$((webkit_gl + gl));
  else other_gl=$((other_gl + gl)); fi
done
echo "webkit children $((webkit > 0)), all with GDK_GL $((webkit == webkit_gl)), others with GDK_GL $other_gl"
/usr/bin/python3 - "$QUILLBARROW_HOME/live.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall(b'{"message":"done","session":"s9","title":null,"type":"notify"}\n')
print("reply " + s.makefile().readline().strip())
PY
start=$(date +%s%N)
"$APP"; echo "second $? $(( ($(date +%s%N) - start) / 1000000 < 10000 ))"
"$APP" --background; echo "login $?"
kill -0 $app && echo "first alive"
kill $app
)SH";
  auto result = run_on_display(script, dir / "home");
  // The output is searched rather than compared whole, because other programs on the desktop may
  // print into it.
  EXPECT_NE(result.out.find("pixel #1F6F54\n"), std::string::npos) << result.out << result.err;
  // The first number is a yes or no, not a count: three WebKit children also print 1. It is needed
  // because with no children at all the comparison 0 == 0 would still report that all had the
  // variable.
  EXPECT_NE(result.out.find("webkit children 1, all with GDK_GL 1, others with GDK_GL 0\n"), std::string::npos)
      << result.out;
  // No session s9 exists, so the expected reply is a refusal. It still shows that the request went
  // through the socket to the running app and back.
  EXPECT_NE(result.out.find("reply {\"error\":\"no Quillbarrow session s9 is running here\",\"ok\":false}\n"),
            std::string::npos)
      << result.out;
  // The three lines are matched as one piece, so they must follow each other directly. "first
  // alive" comes after both further starts, which shows that neither of them replaced or ended the
  // running copy.
  EXPECT_NE(result.out.find("second 0 1\nlogin 0\nfirst alive\n"), std::string::npos) << result.out;
}

// The tray as a panel sees it over the session bus: the item registers with the panel's watcher
// when that appears, carries the built-in image and the tooltip, and its menu opens the window
// and quits the app.
TEST_F(DesktopAppTest, TheTrayRegistersWithThePanelAndItsMenuOpensTheWindowAndQuits) {
  if (!has_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::string data = (dir / "data").string();
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  // The watcher writes a "registered" line with the item's service name; sed cuts the name out,
  // and the show and click calls use it to address the item. Visible windows are counted before
  // the menu click, so the window found afterwards was opened by the click. `wait` hands back the
  // app's own exit status after the Quit entry.
  std::string script = "export QUILLBARROW_HOME=" + data +
                       " FAKE=" + (testing::source_dir() / "tests/fakes/fake_sni_host.py").string() +
                       " PNG=" + (testing::source_dir() / "src/desktop/shell/tray_icon.png").string() + R"SH(
# What is seen goes to a file: services the bus starts write to standard output as well.
exec 3> "$QUILLBARROW_HOME.seen"
# The panel comes after the app, as at a login that starts both: the item registers once it is
# there. The control socket comes after the tray in the app's set-up.
"$APP" --background > "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
for i in $(seq 1 600); do [ -S "$QUILLBARROW_HOME/live.sock" ] && break; sleep 0.05; done
/usr/bin/python3 "$FAKE" watch > "$QUILLBARROW_HOME.watcher" &
watcher=$!
for i in $(seq 1 600); do
  service=$(sed -n 's/^registered //p' "$QUILLBARROW_HOME.watcher" | head -1); [ -n "$service" ] && break; sleep 0.05
done
/usr/bin/python3 "$FAKE" show "$service" "$PNG" >&3
# Started at login: the tray is up, the window is not.
echo "windows shown: $(xdotool search --onlyvisible --name '^Quillbarrow$' | wc -l)" >&3
/usr/bin/python3 "$FAKE" click "$service" "Open Quillbarrow"
timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow$' > /dev/null && echo "window shown" >&3
/usr/bin/python3 "$FAKE" click "$service" "Quit Quillbarrow"
wait $app; echo "exit $?" >&3
kill $watcher
)SH";
  auto result = run_on_display(script, dir / "home");
  // An exact comparison works here because the file holds just what the script sent to descriptor
  // 3, in order. The app's output and the bus services' lines are added to the failure message
  // instead.
  EXPECT_EQ(testing::read_file(dir / "data.seen"),
            "Id 'quillbarrow'\n"
            "Category 'ApplicationStatus'\n"
            "Title 'Quillbarrow'\n"
            "Status 'Active'\n"
            "IconName ''\n"
            "ItemIsMenu True\n"
            "Menu '/MenuBar'\n"
            "ToolTip 'Quillbarrow' '', 0 images, icon ''\n"
            "IconPixmap 44x44, the PNG's pixels\n"
            "menu 'Running, so your phone can reach your sessions' disabled\n"
            "menu separator\n"
            "menu 'Open Quillbarrow'\n"
            "menu 'Quit Quillbarrow'\n"
            "windows shown: 0\n"
            "window shown\n"
            "exit 0\n")
      << result.out << result.err << testing::read_file(dir / "data.out");
}

// open_browser on live.sock opens the microbrowser in the running app; an app killed with its
// browser open leaves browser.json behind, and the next start ends that session and removes it.
TEST_F(DesktopAppTest, OpenBrowserThenAKilledAppsBrowserIsCleanedUpAtTheNextStart) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  testing::write_file(dir / "site" / "index.html", "<!doctype html><title>Site</title><p>hi</p>");
  testing::LoopbackPages pages(dir / "site");
  // An assertion, not an expectation: without a served page the script's URL leads nowhere, and
  // the app need not be started.
  ASSERT_TRUE(pages.serving());
  std::string data = (dir / "data").string();
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  // start_app deletes the socket file first, because a killed app leaves it behind and the wait
  // for it would end at once on the old file. The session's address is built from browser.json
  // while that file exists, since the second start removes it; the last step needs the address to
  // see that the session is gone. SIGKILL gives the app no chance to clean up, which is what
  // leaves the file for the next start.
  std::string script = "export QUILLBARROW_HOME=" + data + " URL=" + pages.url("/index.html") + R"SH(
sock="$QUILLBARROW_HOME/live.sock"; shared="$QUILLBARROW_HOME/browser.json"
start_app() {
  rm -f "$sock"
  "$APP" >> "$QUILLBARROW_HOME.out" 2>&1 &
  app=$!
  for i in $(seq 1 300); do [ -S "$sock" ] && break; sleep 0.1; done
}
start_app
/usr/bin/python3 - "$sock" "$URL" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall((json.dumps({"type": "open_browser", "url": sys.argv[2]}) + "\n").encode())
PY
for i in $(seq 1 600); do [ -s "$shared" ] && break; sleep 0.1; done
[ -s "$shared" ] && echo "mb: opened"
session_url=$(/usr/bin/python3 -c 'import json,sys; b=json.load(open(sys.argv[1])); print(b["webdriver"].rstrip("/") + "/session/" + b["session"] + "/url")' "$shared")
/usr/bin/python3 - "$session_url" "$URL" <<'PY'
import json, sys, urllib.request
print("mb: page " + str(json.load(urllib.request.urlopen(sys.argv[1], timeout=10))["value"] == sys.argv[2]))
PY
kill -9 $app; wait $app 2>/dev/null
[ -s "$shared" ] && echo "mb: left behind"
start_app
for i in $(seq 1 200); do [ -e "$shared" ] || break; sleep 0.1; done
[ -e "$shared" ] || echo "mb: cleaned"
/usr/bin/python3 - "$session_url" <<'PY'
import sys, urllib.request
try:
    urllib.request.urlopen(sys.argv[1], timeout=5); print("mb: session alive")
except Exception:
    print("mb: session ended")
PY
kill $app
)SH";
  auto result = run_on_display(script, dir / "home");
  std::string steps;  // the script's own lines, without what the session's services print
  // Cutting four characters drops the "mb: " mark, so "mb: opened" becomes "opened".
  for (const std::string& line : non_blank_lines(result.out))
    if (line.starts_with("mb: ")) steps += line.substr(4) + "\n";
  // The script prints most of these lines only if their condition held, so a step that timed out
  // is missing from the list and the difference names it.
  EXPECT_EQ(steps, "opened\npage True\nleft behind\ncleaned\nsession ended\n")
      << result.err << testing::read_file(dir / "data.out");
}

// Ended with SIGTERM, as at logout, the app ends in order: the exit event closes the microbrowser,
// its chromedriver and chromium end, their launch folder goes, and the app exits 0.
TEST_F(DesktopAppTest, SigtermEndsTheMicrobrowsersBrowserWithTheApp) {
  if (!core::webtest::find_on_path("chromedriver") || !core::webtest::find_on_path("chromium"))
    GTEST_SKIP() << "chromium is not installed";
  testing::write_file(dir / "site" / "index.html", "<!doctype html><title>Site</title><p>hi</p>");
  testing::LoopbackPages pages(dir / "site");
  ASSERT_TRUE(pages.serving());
  // The folder starts empty and serves this run alone, so whatever is found in it or under it was
  // put there by this app or its children.
  std::filesystem::create_directories(dir / "tmp");
  std::string data = (dir / "data").string();
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  // The slash after $TMPDIR in the pattern keeps the app itself out. With TMPDIR=/x/tmp the app
  // carries exactly that value and does not match, while a browser given /x/tmp/qb-browser-1 does.
  // The processes get up to ten seconds to disappear after the app has exited.
  std::string script = "export QUILLBARROW_HOME=" + data + " TMPDIR=" + (dir / "tmp").string() +
                       " URL=" + pages.url("/index.html") + R"SH(
sock="$QUILLBARROW_HOME/live.sock"; shared="$QUILLBARROW_HOME/browser.json"
# The processes whose temporary folder lies in ours (the browser's, inherited from its chromedriver), zombies left out.
under_tmp() {
  for f in /proc/[0-9]*/environ; do
    tr '\0' '\n' < "$f" 2>/dev/null | grep -q "^TMPDIR=$TMPDIR/" || continue
    p=${f#/proc/}; p=${p%/environ}
    [ "$(cut -d' ' -f3 /proc/$p/stat 2>/dev/null)" = "Z" ] || echo "$p"
  done
}
"$APP" >> "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
for i in $(seq 1 300); do [ -S "$sock" ] && break; sleep 0.1; done
/usr/bin/python3 - "$sock" "$URL" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(5); s.connect(sys.argv[1])
s.sendall((json.dumps({"type": "open_browser", "url": sys.argv[2]}) + "\n").encode())
PY
for i in $(seq 1 600); do [ -s "$shared" ] && break; sleep 0.1; done
[ -s "$shared" ] && echo "mb: opened"
[ -n "$(under_tmp)" ] && echo "mb: browser runs"
ls "$TMPDIR" | grep -q '^qb-browser-' && echo "mb: launch folder"
kill -TERM $app
wait $app; echo "mb: exit $?"
for i in $(seq 1 100); do [ -z "$(under_tmp)" ] && break; sleep 0.1; done
[ -z "$(under_tmp)" ] && echo "mb: no browser left"
ls "$TMPDIR" | grep -q '^qb-browser-' || echo "mb: no launch folder left"
[ -e "$shared" ] || echo "mb: browser.json gone"
)SH";
  auto result = run_on_display(script, dir / "home");
  std::string steps;
  for (const std::string& line : non_blank_lines(result.out))
    if (line.starts_with("mb: ")) steps += line.substr(4) + "\n";
  // The first three lines give the later ones their meaning: "no browser left" would also hold if
  // no browser had ever started. Exit 0 shows that the app handled the signal, as bash reports 143
  // (128 + 15) for a process that SIGTERM killed.
  EXPECT_EQ(steps,
            "opened\nbrowser runs\nlaunch folder\nexit 0\nno browser left\nno launch folder left\nbrowser.json gone\n")
      << result.err << testing::read_file(dir / "data.out");
}

// The login shell that gives the agents their search path is asked only once the window shows its
// page, so that its start does not compete with the first frame; a start at login, whose window
// stays hidden, asks it all the same. The stand-in shell notes the screen's header pixel when it runs.
TEST_F(DesktopAppTest, TheLoginShellIsAskedOnceTheWindowShowsItsPage) {
  // The notes file's path reaches this script through the environment, passed on from the test
  // script by way of the app and its shell. Readings are appended, so the first line belongs to
  // the first time the shell ran.
  testing::write_file(dir / "note-pixel", R"SH(#!/bin/sh
pixel=$(import -window root -depth 8 -crop 1x1+60+10 txt:- | tail -1 | grep -o '#[0-9A-F]\{6\}\b' | head -1)
echo "$pixel" >> "$SHELL_NOTES"
)SH");
  // The screen is read outside the shell's process group and output: on a busy machine the read
  // may outlast the time the app gives its shell, which then ends the whole group.
  testing::write_file(dir / "shell", "#!/bin/sh\nsetsid '" + (dir / "note-pixel").string() +
                                         "' </dev/null >/dev/null 2>&1 &\nexec /bin/sh \"$@\"\n");
  // Both files are run as programs, the shell by the app and the pixel reader by the shell, so
  // they need the execute bits.
  for (const char* script : {"note-pixel", "shell"})
    std::filesystem::permissions(dir / script, std::filesystem::perms(0755));
  // Each run has its own data folder and notes file, so nothing the first run wrote can be taken
  // for a result of the second.
  for (const char* run : {"shown", "hidden"})
    testing::write_file(dir / run / "config.toml", "[sync]\nrelay = false\n");
  // Both runs share one display. The app is therefore killed and waited for before the next start,
  // or its window could still be on screen and give the hidden run the header colour. $flag stays
  // unquoted so that an empty value adds no argument.
  std::string script = "export SHELL=" + (dir / "shell").string() + " FOLDER=" + dir.path().string() + R"SH(
for run in shown hidden; do
  flag=; [ $run = hidden ] && flag=--background
  export QUILLBARROW_HOME="$FOLDER/$run" SHELL_NOTES="$FOLDER/$run.notes"
  "$APP" $flag > "$QUILLBARROW_HOME.out" 2>&1 &
  app=$!
  for i in $(seq 1 300); do [ -s "$SHELL_NOTES" ] && break; sleep 0.1; done
  echo "$run: $(head -1 "$SHELL_NOTES" 2>/dev/null)"
  kill $app; wait $app 2>/dev/null
done
)SH";
  auto result = run_on_display(script, dir / "home");
  // #000000 is the bare screen, as expected with a hidden window. In the shown run the same value
  // would mean that the shell was asked before the page was painted, and an empty value that no
  // reading arrived in time.
  EXPECT_NE(result.out.find("shown: #1F6F54\nhidden: #000000\n"), std::string::npos)
      << result.out << result.err << testing::read_file(dir / "shown.out");
}

// A start that fails (a damaged config.toml, a store of a newer version) shows a window with the
// reason and what to do, as a start from the desktop entry has nobody reading standard error;
// the app ends with status 1 once it is closed. The windows' pictures go to the UI pictures.
TEST_F(DesktopAppTest, AFailedStartShowsWhyInAWindowAndEndsWhenItIsClosed) {
  if (!has_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // The pictures go beside the built program, not into the temporary folder, so they are still
  // there after the test.
  const std::filesystem::path shots = testing::bin_dir() / "ui-screenshots" / "start-failure";
  std::filesystem::create_directories(shots);
  // The expected text for the damaged config stops after a colon because the parser's own message
  // follows it. The one for the newer store runs to the line end and takes the supported version
  // from the constant, so raising the schema version needs no change here. That store is a
  // database file with nothing set but the version 999.
  const struct {
    const char* name;
    std::string setup;  // shell lines that damage the data folder
    std::string stderr_line;
  } cases[] = {
      {"damaged-config", "printf '[llm\\n' > \"$QUILLBARROW_HOME/config.toml\"",
       "Failed to setup app: Quillbarrow failed to start: parsing " + (dir / "damaged-config" / "config.toml").string() + ": "},
      {"newer-store", "sqlite3 \"$QUILLBARROW_HOME/quillbarrow.db\" 'PRAGMA user_version = 999;'",
       "Failed to setup app: Quillbarrow failed to start: opening " + (dir / "newer-store" / "quillbarrow.db").string() +
           ": database schema v999 is newer than this build supports (v" + std::to_string(core::store::kSchemaVersion) + ")\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path data = dir / c.name;
    // The setup lines write into this folder before the app starts, so it has to exist by then.
    std::filesystem::create_directories(data);
    // Standard error gets a file of its own because the reason printed there is checked too. The
    // search blocks until the window is visible, at most 60 seconds, and leaves the id empty if
    // none came. That the app still runs is noted before Return is pressed, so the end that
    // follows is the result of closing the window.
    const std::string script = "export QUILLBARROW_HOME=" + data.string() + "\n" + c.setup + R"SH(
# What is seen goes to a file: services the bus starts write to standard output as well.
exec 3> "$QUILLBARROW_HOME.seen"
"$APP" 2> "$QUILLBARROW_HOME.err" &
app=$!
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow could not start$' | head -1)
[ -n "$wid" ] && echo "window shown" >&3
# The picture is for people; the test reads nothing from it.
xdotool windowfocus --sync "$wid" && import -window root "$SHOT"
echo "still running: $(kill -0 $app 2>/dev/null && echo yes || echo no)" >&3
xdotool key --clearmodifiers Return
wait $app; echo "status $?" >&3
)SH";
    // The options repeat those of run_on_display because the script also needs SHOT, which that
    // helper has no way to pass.
    testing::ProcessOptions options;
    options.env["APP"] = (testing::bin_dir() / "quillbarrow").string();
    options.env["HOME"] = (dir / "home").string();
    options.env["SHOT"] = (shots / (std::string(c.name) + ".png")).string();
    options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
    options.timeout_seconds = 120;
    auto result = testing::run_process(testing::on_own_desktop({"bash", "-c", script}), options);
    const std::string err = testing::read_file(data.string() + ".err");
    EXPECT_EQ(testing::read_file(data.string() + ".seen"), "window shown\nstill running: yes\nstatus 1\n")
        << result.out << result.err << err;
    // Searched, not compared whole, so other lines on standard error do not matter.
    EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
    // The data folder was new, so a socket here would mean that the failed start had still got as
    // far as opening it.
    EXPECT_FALSE(std::filesystem::exists(data / "live.sock"));
  }
}

// Ctrl+W closes the main window, which goes on in the tray (a second start shows it again);
// Ctrl+Q quits as the tray's Quit does.
TEST_F(DesktopAppTest, CtrlWClosesTheWindowAndCtrlQQuits) {
  if (!has_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  // The window id is looked up again after the second start instead of being reused, as the window
  // may have been made anew. That start runs in the foreground: it has to hand over to the running
  // copy and return, or the script would stay there until the time limit. After Ctrl+W the window
  // gets up to ten seconds to vanish, 200 rounds of 0.05.
  const std::string script = "export QUILLBARROW_HOME=" + (dir / "data").string() + R"SH(
exec 3> "$QUILLBARROW_HOME.seen"
"$APP" > "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
shown() { xdotool search --onlyvisible --name '^Quillbarrow$' | head -1; }
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow$' | head -1)
for i in $(seq 1 600); do [ -S "$QUILLBARROW_HOME/live.sock" ] && break; sleep 0.05; done
xdotool windowfocus --sync "$wid"; xdotool key --clearmodifiers ctrl+w
for i in $(seq 1 200); do [ -z "$(shown)" ] && break; sleep 0.05; done
echo "after ctrl+w: $([ -n "$(shown)" ] && echo shown || echo hidden), running: $(kill -0 $app 2>/dev/null && echo yes || echo no)" >&3
"$APP"
wid=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillbarrow$' | head -1)
xdotool windowfocus --sync "$wid"; xdotool key --clearmodifiers ctrl+q
wait $app; echo "after ctrl+q: status $?" >&3
)SH";
  auto result = run_on_display(script, dir / "home");
  // "running: yes" is what tells closing from quitting; without it an app that ended on Ctrl+W
  // would look the same, with no window shown.
  EXPECT_EQ(testing::read_file(dir / "data.seen"), "after ctrl+w: hidden, running: yes\nafter ctrl+q: status 0\n")
      << result.out << result.err << testing::read_file(dir / "data.out");
}

}  // namespace
}  // namespace qb::desktop
