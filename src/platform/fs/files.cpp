#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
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
  fs::path temp = folder / ("." + path.filename().string() + "." + random_hex(6) + ".tmp");
  Fd out{::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, explicit_mode ? 0600 : file_mode)};
  if (out.fd < 0) throw_io(errno, context);
  try {
    // fchmod after creation so the umask cannot narrow a mode the caller asked for, and a
    // secret file is never readable by others, not even for a moment.
    if (explicit_mode && ::fchmod(out.fd, file_mode) != 0) throw_io(errno, context);
    write_all(out.fd, contents, context);
    if (::fsync(out.fd) != 0) throw_io(errno, context);
    if (::close(out.fd) != 0) {
      out.fd = -1;
      throw_io(errno, context);
    }
    out.fd = -1;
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
