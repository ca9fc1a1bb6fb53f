// A real folder that nothing can write in for a while, root included: a read-only bind mount of
// the folder over itself in a mount namespace of this test process alone (seen by the programs
// it starts, gone when it ends), or, for another user, the folder's mode.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qb::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      held_ = ::chmod(folder_.c_str(), 0555) == 0;
      if (!held_) why_ = std::strerror(errno);
      return;
    }
    // Made once per process: mounts made here never reach the rest of the machine.
    static const std::string own_namespace = [] {
      if (::unshare(CLONE_NEWNS) != 0) return std::string(std::strerror(errno));
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string(std::strerror(errno));
      return std::string();
    }();
    if (!own_namespace.empty()) {
      why_ = "no private mount namespace here: " + own_namespace;
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::strerror(errno);
      return;
    }
    held_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_ = std::strerror(errno);
      release();
    }
  }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  ~ReadOnlyFolder() { release(); }

  // Whether the folder is read-only now; `why` tells what stopped it when not.
  bool held() const { return held_; }
  const std::string& why() const { return why_; }
  // The error a write in the folder meets.
  static int write_error() { return ::geteuid() == 0 ? EROFS : EACCES; }

  // Writable again.
  void release() {
    if (!held_) return;
    held_ = false;
    if (::geteuid() != 0) {
      ::chmod(folder_.c_str(), 0755);
    } else {
      ::umount2(folder_.c_str(), MNT_DETACH);
    }
  }

 private:
  std::filesystem::path folder_;
  bool held_ = false;
  std::string why_;
};

}  // namespace qb::testing
