// The desktop's paired-device watch over its real pieces: the endpoint's device list in a real
// data folder, the session runtime's keep-awake flag and settings, and the shell's autostart
// entry under a temporary config home.
#include "desktop/app/paired_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "core/replica/devices.hpp"
#include "crdt/replica.hpp"
#include "desktop/app/peer_endpoint.hpp"
#include "desktop/recording_shell.hpp"
#include "desktop/shell/desktop_files.hpp"
#include "p2p/identity.hpp"
#include "platform/time.hpp"
#include "session/api/lifecycle_commands.hpp"
#include "session/runtime/loader.hpp"
#include "testing/poll.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::desktop::app {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// One desktop app's data folder, sessions and peer endpoint, with its own home and config home.
class WatchedDesktop {
 public:
  WatchedDesktop() : context(std::make_shared<fakes::RecordingShell>(), {"quillbarrow"}) {
    env.set("QUILLBARROW_HOME", data.string())
        .set("HOME", (dir / "home").string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("SHELL", "/bin/sh");
    fs::create_directories(dir / "home");
    fs::create_directories(data / "sync");
    testing::write_file(data / "config.toml", "[sync]\nrelay = false\ndevice_name = \"desk\"\n");
    context.state = AppState::open();
    context.manager.emplace(session::runtime::load_sessions(data, [](const session::SessionEvent&) {}));
  }
  ~WatchedDesktop() {
    // Closed on the endpoint's own strand, where its connections are driven on any runtime thread.
    if (auto endpoint = context.state->sync_node->get())
      asio::co_spawn(endpoint->inner().io, endpoint->shutdown(), asio::use_future).get();
    context.runtime->shutdown();
    session::live::shutdown_sessions(*context.manager);
  }

  std::shared_ptr<sync::SyncEndpoint> start() {
    start_peer_endpoint(context);
    return context.state->sync_node->get();
  }
  fs::path replica_file() const { return data / "sync" / "replica.automerge"; }
  // Adds another device to the device list; returns its id.
  std::string pair_device() {
    std::string id = p2p::SecretKey::generate().public_key().to_string();
    crdt::Replica replica = crdt::open_replica(replica_file());
    core::replica::add_device(replica, id, "phone", now());
    crdt::save_replica(replica);
    return id;
  }
  void revoke_device(const std::string& id) {
    crdt::Replica replica = crdt::open_replica(replica_file());
    core::replica::revoke_device(replica, id, now());
    crdt::save_replica(replica);
  }
  // Through the settings command, as the settings page saves them.
  void set_open_at_login(bool on) {
    auto settings = session::api::settings_snapshot(*context.manager);
    settings.open_at_login = on;
    session::api::apply_settings(*context.manager, settings);
  }
  bool busy() const { return (*context.manager)->busy_flag.load(); }

  testing::TempDir dir;
  fs::path data = dir / "data";
  testing::ScopedEnv env;
  DesktopContext context;
};

// Polls `done` for up to 20 s (the passes run on the app's runtime beside the test).
template <typename Done>
bool eventually(Done done) {
  return testing::poll_until(done, 20s);
}

// The shell's entry as a watch drives it, counting the passes that looked at it (each pass looks
// once, after it set the busy flag) and the enables that failed.
class CountedStartAtLogin : public sync::StartAtLogin {
 public:
  CountedStartAtLogin(std::string name, std::filesystem::path executable) : entry_(std::move(name), std::move(executable)) {}
  bool is_enabled() override {
    ++looks;
    return entry_.is_enabled();
  }
  void enable() override {
    try {
      entry_.enable();
    } catch (...) {
      ++failed_enables;
      throw;
    }
  }
  void disable() override { entry_.disable(); }

  std::atomic<int> looks{0};
  std::atomic<int> failed_enables{0};

 private:
  ShellStartAtLogin entry_;
};

fs::path own_executable() { return fs::read_symlink("/proc/self/exe"); }

// The endpoint's start runs the first pass at once: the app's own autostart entry and the
// session runtime's flag follow the device list and the session setting.
TEST(PairedWatch, EndpointStartBringsKeepAwakeAndLoginStartInLine) {
  struct Case {
    const char* name;
    bool paired;
    bool open_at_login;
    bool entry_before;  // an entry made by hand before the start
    bool entry_after;
    bool busy_after;
  };
  const Case cases[] = {
      {"paired, wanted at login", true, true, false, true, true},
      {"paired, setting off", true, false, true, false, true},
      {"nobody paired", false, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchedDesktop desktop;
    const fs::path entry = desktop.dir / "config" / "autostart" / "Quillbarrow.desktop";
    if (c.paired) desktop.pair_device();
    if (!c.open_at_login) desktop.set_open_at_login(false);
    if (c.entry_before) testing::write_file(entry, "[Desktop Entry]\nExec=somebody-else\n");
    // Set the other way, so that the pass is seen to have run.
    session::live::set_busy_flag(*desktop.context.manager, !c.busy_after);

    ASSERT_TRUE(desktop.start());
    EXPECT_TRUE(eventually([&] { return desktop.busy() == c.busy_after && fs::exists(entry) == c.entry_after; }));
    EXPECT_EQ(session::live::keep_awake_wanted(*desktop.context.manager), c.busy_after);
    if (c.entry_after) {
      EXPECT_EQ(testing::read_file(entry), "[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Version=1.0\n"
                                           "Name=Quillbarrow\n"
                                           "Exec=" + own_executable().string() + " --background\n"
                                           "StartupNotify=false\n"
                                           "Terminal=false\n");
    }
  }
}

TEST(PairedWatch, EndpointThatCannotStartWatchesNothing) {
  WatchedDesktop desktop;
  desktop.pair_device();
  testing::write_file(desktop.data / "config.toml", "[sync\n");  // cannot be parsed
  // The start fails before it makes the endpoint, whose device list a watch would read: nothing
  // can run later, so what the failed start left is all there will be.
  EXPECT_FALSE(desktop.start());
  EXPECT_FALSE(desktop.context.state->sync_node->get());
  EXPECT_FALSE(desktop.busy());
  EXPECT_FALSE(fs::exists(desktop.dir / "config" / "autostart"));
}

// With a short interval: pairing, the setting and revoking take effect at the next pass, and an
// entry enabled by hand while nobody is paired is removed again.
TEST(PairedWatch, LaterChangesTakeEffectAtTheNextPass) {
  WatchedDesktop desktop;
  auto endpoint = desktop.start();
  ASSERT_TRUE(endpoint);
  // An entry of its own, apart from the one the app's 10-second watch keeps.
  auto login = std::make_shared<CountedStartAtLogin>("Quillbarrow Watch", "/opt/quill barrow/quillbarrow");
  const fs::path entry = shell::autostart_file("Quillbarrow Watch");
  start_paired_device_watch(desktop.context, endpoint->shared_inner(), login, 20ms);

  ASSERT_TRUE(eventually([&] { return login->looks >= 2; }));  // the first pass has ended
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(desktop.busy());

  std::string phone = desktop.pair_device();
  ASSERT_TRUE(eventually([&] { return fs::exists(entry) && desktop.busy(); }));
  EXPECT_EQ(testing::read_file(entry), shell::autostart_entry("Quillbarrow Watch", "/opt/quill barrow/quillbarrow"));

  desktop.set_open_at_login(false);
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }));
  EXPECT_TRUE(desktop.busy());
  desktop.set_open_at_login(true);
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));

  desktop.revoke_device(phone);
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry) && !desktop.busy(); }));
  testing::write_file(entry, "[Desktop Entry]\n");
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry); }));

  // An autostart folder that cannot be made leaves the entry off, and the watch goes on. (The
  // folder is blocked while nobody is paired: a paired watch would be making it meanwhile.)
  fs::remove_all(entry.parent_path());
  testing::write_file(entry.parent_path(), "not a folder");
  desktop.pair_device();
  EXPECT_TRUE(eventually([&] { return desktop.busy(); }));
  EXPECT_TRUE(eventually([&] { return login->failed_enables >= 1; }));
  fs::remove(entry.parent_path());
  EXPECT_TRUE(eventually([&] { return fs::exists(entry); }));

  // A replica that does not load is made again with the devices its index showed: still paired.
  // A device list that cannot be read at all counts as nobody paired.
  testing::write_file(desktop.replica_file(), "damaged");
  EXPECT_TRUE(eventually([&] {
    try {
      crdt::open_replica(desktop.replica_file());
      return true;
    } catch (const crdt::DamagedReplica&) {
      return false;
    }
  }));
  EXPECT_TRUE(fs::exists(entry));
  EXPECT_TRUE(desktop.busy());
  fs::remove(desktop.replica_file());
  fs::create_directory(desktop.replica_file());
  EXPECT_TRUE(eventually([&] { return !fs::exists(entry) && !desktop.busy(); }));
}

}  // namespace
}  // namespace qb::desktop::app
