#include "platform/fs/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

// A file descriptor closed on destruction.
struct Fd {
  explicit Fd(int fd) : fd(fd) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
};

[[noreturn]] void throw_io(int errnum, const std::string& context) { throw os_error(errnum, context); }

void write_all(int fd, std::string_view data, const std::string& context) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, context);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Whether `entry` names a temporary file of `name`, as write_file_atomic makes them:
// ".{name}.{12 hex digits}.tmp".
bool is_temporary_of(std::string_view entry, std::string_view name) {
  constexpr size_t kDigits = 12;
  constexpr std::string_view kSuffix = ".tmp";
  if (entry.size() != 1 + name.size() + 1 + kDigits + kSuffix.size()) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  if (entry.substr(entry.size() - kSuffix.size()) != kSuffix) return false;
  std::string_view digits = entry.substr(2 + name.size(), kDigits);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether `path` still names the file open as `fd`.
bool still_named(int fd, const fs::path& path) {
  struct stat open_st, named_st;
  return ::fstat(fd, &open_st) == 0 && ::lstat(path.c_str(), &named_st) == 0 && open_st.st_dev == named_st.st_dev &&
         open_st.st_ino == named_st.st_ino;
}

// Removes the temporary files of `name` in `folder` that no writer holds. A writer holds a flock
// on its temporary file from before it can be seen to after the rename, so one whose lock can be
// taken was left by a writer that died (killed, or the machine went down). Best effort: a file
// that cannot be removed now is tried again on a later write.
void remove_stale_temporaries(const fs::path& folder, const std::string& name) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_temporary_of(entry->d_name, name)) continue;
    fs::path path = folder / entry->d_name;
    Fd held{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    struct stat st;
    if (held.fd < 0 || ::fstat(held.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0) continue;  // a live writer's
    if (still_named(held.fd, path)) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

// Creates a new temporary file for `path` and returns it open and flock-ed, the lock taken
// before anyone could find the file unlocked.
Fd create_temporary(const fs::path& folder, const std::string& name, mode_t mode, fs::path& temp,
                    const std::string& context) {
  for (int attempt = 0;; ++attempt) {
    temp = folder / ("." + name + "." + random_hex(6) + ".tmp");
    Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode)};
    if (out.fd < 0) throw_io(errno, context);
    // Waits only for another writer's clean-up, which holds the lock just to remove the file.
    while (::flock(out.fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        int err = errno;
        ::unlink(temp.c_str());
        throw_io(err, context);
      }
    }
    // A clean-up that found the file in the moment before the lock has removed it: take another.
    if (still_named(out.fd, temp)) return out;
    if (attempt == 9) throw_io(EAGAIN, context);
  }
}

}  // namespace

void write_file_atomic(const fs::path& path, std::string_view contents, std::optional<fs::perms> mode) {
  const std::string context = "writing " + path.string();
  mode_t file_mode = 0666;  // umask applies, as for any new file
  bool explicit_mode = false;
  if (mode) {
    file_mode = static_cast<mode_t>(*mode);
    explicit_mode = true;
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      file_mode = st.st_mode & 07777;
      explicit_mode = true;
    }
  }
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  remove_stale_temporaries(folder, name);
  fs::path temp;
  Fd out = create_temporary(folder, name, explicit_mode ? 0600 : file_mode, temp, context);
  try {
    // fchmod after creation so the umask cannot narrow a mode the caller asked for, and a
    // secret file is never readable by others, not even for a moment.
    if (explicit_mode && ::fchmod(out.fd, file_mode) != 0) throw_io(errno, context);
    write_all(out.fd, contents, context);
    if (::fsync(out.fd) != 0) throw_io(errno, context);
    // Renamed while still open, so the lock keeps other writers' clean-up off it until here.
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_io(errno, context);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  Fd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd >= 0) ::fsync(dir.fd);  // best effort: the rename itself has happened
}

std::optional<std::string> read_file_if_exists(const fs::path& path) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_io(errno, "reading " + path.string());
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_io(errno, "reading " + path.string());
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

std::string read_file(const fs::path& path) {
  auto data = read_file_if_exists(path);
  if (!data) throw_io(ENOENT, "reading " + path.string());
  return *data;
}

std::optional<LockFile> LockFile::try_lock(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw Error(os_error_text(err));
  }
  return LockFile(fd);
}

LockFile LockFile::lock(const fs::path& path, std::chrono::milliseconds interval, std::chrono::milliseconds limit,
                        const std::string& busy_message) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto lock = try_lock(path)) return std::move(*lock);
    if (std::chrono::steady_clock::now() >= deadline) throw Error(busy_message);
    std::this_thread::sleep_for(interval);
  }
}

LockFile::LockFile(LockFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qb
