// The built program keeps its window's place across runs, under a virtual display.
#include <gtest/gtest.h>

#include "testing/testing.hpp"

namespace qb::desktop {
namespace {

// The name is pasted into the shell text unquoted, so it must be a plain program name; `command
// -v` exits 0 only when the shell can resolve it.
bool window_state_app_has(const std::string& name) {
  return testing::run_process({"sh", "-c", "command -v " + name}).status == 0;
}

// One script runs the program twice on the same display and home folder. The first run is killed
// only after the state file shows the new width or the wait runs out.
TEST(WindowStateAppTest, TheMainWindowComesBackWhereItWasLeft) {
  for (const char* program : {"Xvfb", "dbus-run-session", "xdotool"})
    if (!window_state_app_has(program)) GTEST_SKIP() << program << " is not installed";
  testing::TempDir dir;
  testing::write_file(dir / "data" / "config.toml", "[sync]\nrelay = false\n");
  std::filesystem::create_directories(dir / "home");
  // The raw string opens with a line break, which ends the export line.
  std::string script = "export QUILLBARROW_HOME=" + (dir / "data").string() + R"SH(
state="$HOME/.config/com.quillbarrow.desktop/.window-state.json"
shown() {
  for i in $(seq 1 300); do
    wid=$(xdotool search --onlyvisible --name '^Quillbarrow$' 2>/dev/null | head -1)
    [ -n "$wid" ] && return 0; sleep 0.1
  done
  return 1
}
"$APP" > "$QUILLBARROW_HOME.out" 2>&1 &
app=$!
shown || { echo "no window"; cat "$QUILLBARROW_HOME.out"; }
xdotool windowsize $wid 900 640
xdotool windowmove $wid 70 50
for i in $(seq 1 100); do grep -q '"width": 900' "$state" 2>/dev/null && break; sleep 0.1; done
python3 -c 'import json,sys; m=json.load(open(sys.argv[1]))["main"]; print("saved", m["x"], m["y"], m["width"], m["height"], m["maximized"], m["fullscreen"])' "$state"
kill $app; wait $app
"$APP" > "$QUILLBARROW_HOME.out2" 2>&1 &
app=$!
shown || { echo "no window again"; cat "$QUILLBARROW_HOME.out2"; }
# The window is placed as it is mapped or just after: its place is read until it is the saved one.
want="Position 70,50
Geometry 900x640"
for i in $(seq 1 100); do
  place=$(xdotool getwindowgeometry $wid | sed -n 's/^ *\(Position\|Geometry\): \([0-9x,]*\).*/\1 \2/p')
  [ "$place" = "$want" ] && break; sleep 0.1
done
echo "$place"
kill $app; wait $app
)SH";
  testing::ProcessOptions options;
  options.env["APP"] = (testing::bin_dir() / "quillbarrow").string();
  options.env["HOME"] = (dir / "home").string();
  // The script looks for the state file under $HOME/.config, and an inherited value could send it
  // elsewhere.
  options.env["XDG_CONFIG_HOME"] = std::nullopt;
  options.env["WEBKIT_DISABLE_DMABUF_RENDERER"] = "1";
  // The script's polling can sleep 30 + 10 + 30 + 10 = 80 seconds in all, so its own messages come
  // out before this limit.
  options.timeout_seconds = 120;
  auto result = testing::run_process(testing::on_own_desktop({"bash", "-c", script}), options);
  // Python prints JSON's false as False.
  EXPECT_NE(result.out.find("saved 70 50 900 640 False False\n"), std::string::npos) << result.out << result.err;
  // The script echoes the last place it read even without a match, so a failure shows where the
  // window ended up.
  EXPECT_NE(result.out.find("Position 70,50\nGeometry 900x640\n"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace qb::desktop
