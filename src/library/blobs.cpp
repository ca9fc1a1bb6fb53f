#include "library/blobs.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::library {

namespace fs = std::filesystem;

namespace {

// Whether the file at `path` has the digest `name`; a missing or unreadable one has not.
bool holds_digest(const fs::path& path, std::string_view name) {
  try {
    return sha256_hex(read_file(path)) == name;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

fs::path blob_path(const Library& lib, std::string_view name) {
  return lib.home / "blobs" / std::string(name.substr(0, 2)) / std::string(name);
}

namespace {

// Stores checked content as blob `name`, an existing blob with that content kept as it is. With
// `look_first` the blob is looked for before anything is written; without, the content is written
// and its naming (a link or a rename), which replaces nothing, finds an existing blob: one system
// call less for a blob that is most likely missing.
void store_blob(const Library& lib, std::string_view name, std::string_view content, bool look_first) {
  const fs::path path = blob_path(lib, name);
  std::error_code ec;
  if (look_first && fs::exists(path, ec) && holds_digest(path, name)) return;
  if (!path.has_parent_path()) throw Error("blob dir");
  // The blob folder is there (the library made it): at most the subfolder is missing, made with
  // the first blob in it.
  const auto make_subfolder = [&] {
    if (::mkdir(path.parent_path().c_str(), 0777) != 0 && errno != EEXIST) fs::create_directories(path.parent_path());
  };
  if (!look_first) {
    // Written without a name and then linked as the blob, which makes it whole at once and never
    // replaces a blob there: a file less to make and rename than through a temporary name.
    UniqueFd unnamed = open_unnamed(path.parent_path(), 0644);
    if (!unnamed && errno == ENOENT) {
      make_subfolder();
      unnamed = open_unnamed(path.parent_path(), 0644);
    }
    if (unnamed) {
      write_all(unnamed.get(), content, "writing " + path.string());
      if (link_unnamed(unnamed.get(), path) || holds_digest(path, name)) return;
      // A damaged blob is replaced through a temporary file below.
    } else if (!unnamed_unsupported(errno)) {
      throw Error(os_error_text(errno)).context(fmt::format("writing {}", path.string()));
    }
  }
  // A name of its own per writer, created exclusively: two writers of the same blob never share a
  // file.
  fs::path tmp;
  const auto open_tmp = [&] {
    tmp = path;
    tmp += "." + unique_hex(8) + ".tmp";
    return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  };
  int fd = open_tmp();
  if (fd < 0 && errno == ENOENT) {
    make_subfolder();
    fd = open_tmp();
  }
  for (int attempt = 0; fd < 0 && errno == EEXIST && attempt < 9; ++attempt) fd = open_tmp();
  if (fd < 0) throw Error(os_error_text(errno)).context(fmt::format("writing {}", tmp.string()));
  try {
    write_all(fd, content, "writing " + tmp.string());
  } catch (...) {
    ::close(fd);
    fs::remove(tmp, ec);
    throw;
  }
  ::close(fd);
  if (!look_first) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return;
    const int err = errno;
    // A file system that cannot rename without replacing (EINVAL) is asked first, as with look_first.
    const bool found = err == EEXIST || ((err == EINVAL || err == ENOSYS) && fs::exists(path, ec));
    if (found && holds_digest(path, name)) {
      fs::remove(tmp, ec);
      return;
    }
    if (!found && err != EINVAL && err != ENOSYS) {
      fs::remove(tmp, ec);
      throw Error(std::error_code(err, std::generic_category()).message())
          .context(fmt::format("renaming {}", tmp.string()));
    }
    // A damaged blob is replaced.
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    throw Error(ec.message()).context(fmt::format("renaming {}", tmp.string()));
  }
}

}  // namespace

void write_blob(const Library& lib, std::string_view name, std::string_view content) {
  if (sha256_hex(content) != name) throw Error("content does not match its hash");
  store_blob(lib, name, content, true);
}

void write_checked_blob(const Library& lib, std::string_view name, std::string_view content) {
  store_blob(lib, name, content, false);
}

std::set<std::string> blob_subfolders(const Library& lib) {
  std::set<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(lib.home / "blobs", ec), end; !ec && it != end; it.increment(ec))
    found.insert(it->path().filename().string());
  return found;
}

std::optional<std::string> library_remote_helper(const Library& lib, std::string_view name) {
  if (name.size() < 2) return std::nullopt;
  try {
    // A missing blob is the common case when pulling from teammates: no error is made for it.
    std::optional<std::string> bytes = read_file_if_exists(blob_path(lib, name));
    if (!bytes || sha256_hex(*bytes) != name) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qb::library
