// The device key file and the device name.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>

#include "platform/error.hpp"
#include "sync/device_key.hpp"
#include "testing/errors.hpp"
#include "testing/scoped_env.hpp"
#include "testing/testing.hpp"

namespace qb::sync {
namespace {
using qb::testing::error_chain_of;

namespace fs = std::filesystem;
using qb::testing::TempDir;

TEST(DeviceKey, FirstStartMakesAPrivateKeyThatStays) {
  TempDir dir;
  auto key = load_device_key_in(dir.path());
  fs::path file = dir.path() / "sync" / "device.key";
  std::string bytes = qb::testing::read_file(file);
  EXPECT_EQ(bytes, std::string(key.to_bytes().begin(), key.to_bytes().end()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, so just the permissions are compared: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load has to read the stored key. Making a new one would change the device's identity
  // and the bytes compared below.
  EXPECT_EQ(load_device_key_in(dir.path()).public_key(), key.public_key());
  EXPECT_EQ(qb::testing::read_file(file), bytes);
  // Nothing but the key is left in the folder (no temporary files).
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "sync")) entries += e.path().filename() == "device.key" ? 0 : 1;
  EXPECT_EQ(entries, 0u);
}

TEST(DeviceKey, AnyOtherLengthIsCorruptAndLeftAsItIs) {
  // The sizes sit on both sides of the valid 32 bytes. Size 0 matters most: an empty file counts
  // as corrupt, not as a missing key to be created.
  for (size_t size : {0, 1, 31, 33, 64}) {
    TempDir dir;
    fs::path file = dir.path() / "device.key";
    std::string content(size, '\x5a');
    qb::testing::write_file(file, content);
    EXPECT_EQ(error_chain_of([&] { load_device_key(file); }), "reading " + file.string() + ": device key is corrupt")
        << size;
    EXPECT_EQ(qb::testing::read_file(file), content) << size;
  }
}

TEST(DeviceKey, UnreadableFileIsAnErrorNotANewKey) {
  TempDir dir;
  fs::path file = dir.path() / "device.key";
  // Reading a directory fails even for root, which permission bits would not ensure.
  fs::create_directories(file);  // a folder where the key should be
  EXPECT_EQ(error_chain_of([&] { load_device_key(file); }),
            "reading " + file.string() + ": Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file));
}

// Eight processes starting at once on a folder without a key end with one identity among them.
TEST(DeviceKey, SimultaneousFirstStartsAgreeOnOneKey) {
  // The sync folder does not exist yet either, so the children also race to create it.
  TempDir dir;
  fs::path file = dir.path() / "sync" / "device.key";
  std::vector<pid_t> children;
  std::vector<int> pipes;
  for (int i = 0; i < 8; ++i) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string id;
      // A failure is sent as text in place of the id, so one failing child adds a second entry to
      // the set.
      try {
        id = load_device_key(file).public_key().to_string();
      } catch (const std::exception& e) {
        id = std::string("error: ") + e.what();
      }
      ssize_t n = ::write(fds[1], id.data(), id.size());
      ::_exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    // The write end is closed before the next fork, so no later child inherits it and the read
    // loop sees end of file once this child exits.
    children.push_back(pid);
    pipes.push_back(fds[0]);
  }
  std::set<std::string> ids;
  for (size_t i = 0; i < children.size(); ++i) {
    std::string id;
    char buf[128];
    ssize_t n;
    while ((n = ::read(pipes[i], buf, sizeof buf)) > 0) id.append(buf, static_cast<size_t>(n));
    ::close(pipes[i]);
    ::waitpid(children[i], nullptr, 0);
    ids.insert(id);
  }
  ASSERT_EQ(ids.size(), 1u) << *ids.begin();
  // Eight identical error texts would also form a set of one; comparing with the key on disk rules
  // that out.
  EXPECT_EQ(*ids.begin(), load_device_key(file).public_key().to_string());
  EXPECT_EQ(fs::file_size(file), 32u);
}

TEST(DeviceName, ComputerNameThenHostnameThenAWord) {
  qb::testing::ScopedEnv env;
  env.set("COMPUTERNAME", "  desk one  ");
  EXPECT_EQ(device_display_name(), "  desk one  ");  // as given

  env.set("COMPUTERNAME", " \t ");
  auto host = qb::testing::run_process({"hostname", "-s"});
  // For "desk\n" the last kept index is 3, giving "desk". With blank output npos + 1 wraps to 0
  // and the result is empty.
  std::string expected = host.out.substr(0, host.out.find_last_not_of(" \n") + 1);
  if (!expected.empty()) { EXPECT_EQ(device_display_name(), expected); }

  TempDir empty;
  // COMPUTERNAME is still blank here, so both sources fail. This must follow the hostname run
  // above, which needs the real PATH.
  env.set("PATH", empty.path().string());  // no hostname program
  EXPECT_EQ(device_display_name(), "device");
}

}  // namespace
}  // namespace qb::sync
