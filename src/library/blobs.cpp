#include "library/blobs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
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

fs::path packs_folder(const Library& lib) { return lib.home / "blobs" / "packs"; }

// A pack's name as BlobPack makes it: 16 lower-case hex digits and ".pack". A recorded name of
// another form is not joined to the folder.
constexpr std::string_view kPackSuffix = ".pack";
constexpr size_t kPackDigits = 16;
bool is_pack_name(std::string_view name) {
  if (name.size() != kPackDigits + kPackSuffix.size() || !name.ends_with(kPackSuffix)) return false;
  for (char c : name.substr(0, kPackDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A file without a name in `folder`, which is made first when it is missing: the library made
// the blob folder, so at most the folder below it is not there yet. Empty, with errno set, as
// open_unnamed leaves it.
UniqueFd open_unnamed_making(const fs::path& folder) {
  UniqueFd fd = open_unnamed(folder, 0644);
  if (!fd && errno == ENOENT) {
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) fs::create_directories(folder);
    fd = open_unnamed(folder, 0644);
  }
  return fd;
}

// The place recorded for packed blob `name`, if any.
std::optional<BlobPlace> packed_place(Library& lib, std::string_view name) {
  std::optional<PackedPlace> packed = packed_blob(lib, name);
  if (!packed || !is_pack_name(packed->pack)) return std::nullopt;
  return BlobPlace{packs_folder(lib) / packed->pack, packed->offset, packed->size};
}

}  // namespace

std::optional<BlobPlace> blob_place(Library& lib, std::string_view name) {
  fs::path loose = blob_path(lib, name);
  struct stat st {};
  if (::stat(loose.c_str(), &st) == 0) return BlobPlace{std::move(loose), 0, std::nullopt};
  return packed_place(lib, name);
}

bool read_blob_place(const BlobPlace& place, std::string& out, uint64_t up_to) {
  if (!place.size) return read_file_up_to(place.file, out, up_to);
  if (*place.size > up_to) return false;
  out = RegularFile::open(place.file).read_at(place.offset, static_cast<size_t>(*place.size));
  if (out.size() != *place.size) throw Error("pack too short").context("reading " + place.file.string());
  return true;
}

BlobPack::BlobPack(const Library& lib) : folder_(packs_folder(lib)) {}

bool BlobPack::add(const std::string& name, std::string_view content) {
  if (unsupported_) return false;
  if (!fd_) {
    fd_ = open_unnamed_making(folder_);
    if (!fd_) {
      if (!unnamed_unsupported(errno)) throw Error(os_error_text(errno)).context("writing " + folder_.string());
      unsupported_ = true;
      return false;
    }
  }
  write_all(fd_.get(), content, "writing " + folder_.string());
  added_.push_back({name, end_, content.size()});
  end_ += content.size();
  return true;
}

void BlobPack::record(Library& lib) {
  if (added_.empty()) return;
  // A name another pack has already is drawn again; unique_hex counts on from a random start.
  std::string name;
  for (;;) {
    name = unique_hex(kPackDigits / 2) + std::string(kPackSuffix);
    if (link_unnamed(fd_.get(), folder_ / name)) break;
  }
  fd_.reset();
  record_packed_blobs(lib, name, added_);
  added_.clear();
}

namespace {

// Stores checked content as blob `name`, an existing blob with that content kept as it is. With
// `look_first` the blob is looked for before anything is written; without, the content is written
// and its naming, which replaces nothing, finds an existing blob: one system call less for a blob
// that is most likely missing.
void store_blob(const Library& lib, std::string_view name, std::string_view content, bool look_first) {
  const fs::path path = blob_path(lib, name);
  std::error_code ec;
  if (look_first && fs::exists(path, ec) && holds_digest(path, name)) return;
  if (!path.has_parent_path()) throw Error("blob dir");
  // Written without a name and then linked as the blob, which makes it whole at once, never
  // replaces a blob there and leaves nothing behind when the writer dies. The subfolder is made
  // with the first blob in it.
  UniqueFd unnamed = open_unnamed_making(path.parent_path());
  if (unnamed) {
    write_all(unnamed.get(), content, "writing " + path.string());
    if (link_unnamed(unnamed.get(), path) || holds_digest(path, name)) return;
  } else if (!unnamed_unsupported(errno)) {
    throw Error(os_error_text(errno)).context(fmt::format("writing {}", path.string()));
  } else if (!look_first && holds_digest(path, name)) {
    return;
  }
  // A damaged blob is replaced, and where files without a name cannot be made the blob is written
  // as any file is replaced.
  write_file_atomic_unflushed(path, content);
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

std::optional<std::string> library_remote_helper(Library& lib, std::string_view name,
                                                 const std::set<std::string>* loose_subfolders) {
  if (name.size() < 2) return std::nullopt;
  try {
    // A missing blob is the common case when pulling from teammates: no error is made for it.
    std::optional<std::string> bytes;
    if (!loose_subfolders || loose_subfolders->contains(std::string(name.substr(0, 2))))
      bytes = read_file_if_exists(blob_path(lib, name));
    if (!bytes) {
      const std::optional<BlobPlace> packed = packed_place(lib, name);
      if (!packed) return std::nullopt;
      bytes.emplace();
      read_blob_place(*packed, *bytes, std::numeric_limits<uint64_t>::max());
    }
    if (sha256_hex(*bytes) != name) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qb::library
