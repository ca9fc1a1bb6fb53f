#include "platform/fs/trash.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/time.hpp"

namespace qb {
namespace fs = std::filesystem;

namespace {

std::string env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path home_folder() {
  std::string home = env_text("HOME");
  if (home.empty())
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  if (home.empty()) fail("no home folder (HOME is not set)");
  return home;
}

// The path text with every byte other than letters, digits, "-._~" and "/" as %XX.
std::string percent_encode(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The Trash name for the `n`th try: "a.tar.gz", then "a.2.tar.gz", "a.3.tar.gz" ...
std::string trash_name(const std::string& name, int n) {
  if (n == 1) return name;
  size_t dot = name.find('.');
  if (dot == std::string::npos) return name + "." + std::to_string(n);
  return name.substr(0, dot) + "." + std::to_string(n) + name.substr(dot);
}

// Makes `folder` and any missing folder above it, each 0700.
void make_private_folders(const fs::path& folder) {
  std::string partial;
  for (const auto& part : folder) {
    partial = (fs::path(partial) / part).string();
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno, "creating " + partial);
  }
}

// Decodes the octal escapes (\040 for a space) of a path in /proc/self/mountinfo.
std::string unescape_mount_path(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Whether `top` is a mount that the desktop keeps out of view, and so shows no Trash of: a kernel
// or memory file system, or an operating-system folder. A folder that is no mount point at all
// counts as one too.
bool is_system_mount(const std::string& top) {
  static constexpr std::array kSystemTypes = {
      "adfs", "afs", "auto", "autofs", "autofs4", "cgroup", "cgroup2", "configfs", "cxfs", "debugfs", "devfs",
      "devpts", "devtmpfs", "ecryptfs", "fdescfs", "fusectl", "gfs", "gfs2", "gpfs", "hugetlbfs", "kernfs",
      "linprocfs", "linsysfs", "lustre", "lustre_lite", "mfs", "mqueue", "ncpfs", "nfsd", "nullfs", "ocfs2",
      "overlay", "proc", "procfs", "pstore", "ptyfs", "rootfs", "rpc_pipefs", "securityfs", "selinuxfs", "sysfs",
      "tmpfs", "usbfs"};
  static constexpr std::array kSystemPaths = {
      "/", "/bin", "/boot", "/dev", "/etc", "/home", "/lib", "/lib64", "/libexec", "/live/cow", "/live/image",
      "/media", "/mnt", "/net", "/opt", "/proc", "/rescue", "/root", "/run", "/sbin", "/srv", "/sys", "/tmp",
      "/usr", "/usr/local", "/usr/src", "/var", "/var/crash", "/var/local", "/var/log", "/var/mail", "/var/run",
      "/var/tmp"};
  static constexpr std::array kSystemSources = {"none", "sunrpc", "devpts", "nfsd"};
  auto listed = [](const auto& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  };
  if (listed(kSystemPaths, top)) return true;
  for (std::string_view prefix : {"/dev/", "/proc/", "/sys/"})
    if (top.compare(0, prefix.size(), prefix) == 0) return true;

  std::optional<std::string> table;
  try {
    table = read_file_if_exists("/proc/self/mountinfo");
  } catch (const Error&) {
    // Without the mount table nothing shows it to be a user's mount: refused like a system one.
  }
  if (!table) return true;
  // Fields: id parent major:minor root mount-point options [optional...] - type source super-options.
  // The last line for a mount point is the mount on top.
  bool found = false, system = true;
  std::string_view rest = *table;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    std::vector<std::string_view> fields;
    for (size_t pos = 0; pos < line.size();) {
      size_t space = line.find(' ', pos);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(pos, space - pos));
      pos = space + 1;
    }
    auto dash = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3) continue;
    if (unescape_mount_path(fields[4]) != top) continue;
    found = true;
    system = listed(kSystemTypes, dash[1]) || listed(kSystemSources, dash[2]);
  }
  return !found || system;
}

// The top folder of the file system holding `folder` (a resolved path): the highest folder
// above it on the same device.
std::string mount_top(std::string folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) != 0) throw os_error(errno, "reading " + folder);
  const dev_t device = st.st_dev;
  while (folder != "/") {
    std::string parent = fs::path(folder).parent_path().string();
    if (::stat(parent.c_str(), &st) != 0) throw os_error(errno, "reading " + parent);
    if (st.st_dev != device) break;
    folder = parent;
  }
  return folder;
}

// Whether `dir` exists as a folder owned by `uid` (not a link), or could be made so.
bool usable_trash_folder(const std::string& dir, uid_t uid) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && st.st_uid == uid;
  return ::mkdir(dir.c_str(), 0700) == 0;
}

struct TrashPlace {
  fs::path folder;           // holds files/ and info/
  std::string original;      // the Path= value before encoding
};

// Where the item at `abs` (absolute, lexically clean, its own status in `st`) goes.
TrashPlace trash_place(const fs::path& abs, const struct stat& st) {
  fs::path home = home_folder();
  struct stat home_st;
  if (::stat(home.c_str(), &home_st) != 0) throw os_error(errno, "reading " + home.string());
  if (st.st_dev == home_st.st_dev) {
    std::string data = env_text("XDG_DATA_HOME");
    fs::path data_home = data.empty() ? home / ".local" / "share" : fs::path(data);
    fs::path folder = data_home / "Trash";
    make_private_folders(folder);
    return {folder, abs.string()};
  }

  char* resolved = ::realpath(abs.parent_path().c_str(), nullptr);
  if (!resolved) throw os_error(errno, "reading " + abs.parent_path().string());
  std::string parent = resolved;
  std::free(resolved);
  std::string top = mount_top(parent);
  if (is_system_mount(top)) fail("{} is a system mount, which has no Trash", top);
  // Path= is relative to the top folder, with the links above the item resolved.
  std::string inside = (fs::path(parent) / abs.filename()).string();
  std::string original = inside.substr(top == "/" ? 1 : top.size() + 1);

  const uid_t uid = ::geteuid();
  const std::string uid_text = std::to_string(uid);
  // The shared form, $top/.Trash/$uid, only where an administrator prepared $top/.Trash: a real
  // folder with the sticky bit, so that users cannot remove each other's Trash.
  fs::path shared = fs::path(top) / ".Trash";
  struct stat shared_st;
  if (::lstat(shared.c_str(), &shared_st) == 0 && S_ISDIR(shared_st.st_mode) && (shared_st.st_mode & S_ISVTX) &&
      usable_trash_folder((shared / uid_text).string(), uid))
    return {shared / uid_text, original};
  fs::path own = fs::path(top) / (".Trash-" + uid_text);
  if (!usable_trash_folder(own.string(), uid)) fail("no usable Trash folder at {}", own.string());
  return {own, original};
}

void trash_one(const fs::path& given) {
  fs::path abs = fs::absolute(given).lexically_normal();
  if (!abs.has_filename()) abs = abs.parent_path();  // "dir/" names the folder
  if (abs == abs.root_path()) fail("the root folder can't go to the Trash");
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) throw os_error(errno);

  TrashPlace place = trash_place(abs, st);
  const fs::path files = place.folder / "files", info = place.folder / "info";
  for (const fs::path& dir : {info, files})
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno, "creating " + dir.string());

  const std::string record = "[Trash Info]\nPath=" + percent_encode(place.original) +
                             "\nDeletionDate=" + local_time_text(now(), {}, TimeDigits::seconds) + "\n";
  const std::string name = abs.filename().string();
  for (int n = 1;; ++n) {
    const std::string candidate = trash_name(name, n);
    const fs::path info_file = info / (candidate + ".trashinfo");
    const fs::path target = files / candidate;
    // The record claims the name: made exclusively, so two deletions never take the same one.
    UniqueFd fd{::open(info_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
    if (!fd && errno == EEXIST) continue;
    if (!fd) throw os_error(errno, "creating " + info_file.string());
    try {
      write_all(fd.get(), record, "writing " + info_file.string());
      if (::fsync(fd.get()) != 0) throw os_error(errno, "writing " + info_file.string());
    } catch (...) {
      fd.reset();
      ::unlink(info_file.c_str());
      throw;
    }
    fd.reset();
    // Never over something already in files/ (left there without its record): that name is
    // taken too.
    int moved = ::renameat2(AT_FDCWD, abs.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    int err = moved == 0 ? 0 : errno;
    if (err == EINVAL) {  // a file system without RENAME_NOREPLACE
      struct stat taken;
      if (::lstat(target.c_str(), &taken) == 0) err = EEXIST;
      else err = ::rename(abs.c_str(), target.c_str()) == 0 ? 0 : errno;
    }
    if (err == 0) return;
    ::unlink(info_file.c_str());
    if (err == EEXIST) continue;
    if (err == EXDEV) fail("{} is on another file system than the Trash at {}", abs.string(), place.folder.string());
    throw os_error(err, "moving it to " + target.string());
  }
}

}  // namespace

void move_to_trash(const std::vector<fs::path>& paths) {
  for (const fs::path& path : paths) with_context("trashing " + path.string(), [&] { trash_one(path); });
}

}  // namespace qb
