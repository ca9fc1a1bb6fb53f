/*
 * Brings outside content into a session folder, either decoded from text or copied from disk. Both
 * entry points first resolve the destination under the session root, refuse anything in .git and
 * then take the final path from place_incoming, so a conflict is known before anything is written.
 * An upload goes out in one call, while an import goes through copy_tree, which recurses into
 * folders and streams each regular file in 64 KiB pieces. A conflict skips only its own source,
 * but an exception ends the whole import.
 */
#include "session/workspace/incoming.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/unicode.hpp"
#include "session/workspace/dir_listing.hpp"
#include "session/workspace/file_ops.hpp"
#include "session/workspace/folder_rules.hpp"
#include "session/workspace/regular_file.hpp"

namespace qb::session::workspace {

namespace fs = std::filesystem;

namespace {

// The system's text is the cause and the copy message its context. It names the source even when
// opening or writing the destination failed.
[[noreturn]] void fail_copy(const fs::path& source, int errnum) {
  Error error(os_error_text(errnum));
  error.context(fmt::format("can't copy {}", source.string()));
  throw error;
}

// One regular file's content, over whatever is at `destination`.
void copy_regular_file(const fs::path& source, const fs::path& destination) {
  // open_regular_file also returns nothing for a file that opened but is not regular, which sets
  // no errno. The zero tells that case apart, and it is reported as EINVAL.
  errno = 0;
  std::optional<RegularFile> in = open_regular_file(source);
  if (!in) fail_copy(source, errno ? errno : EINVAL);
  // A link at the destination is replaced itself, never written through (it may lead out of the
  // session's folder).
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  // The mode counts only when open creates the file, and the umask still applies; a file that is
  // overwritten keeps its own permissions.
  const mode_t mode = in->st.st_mode & 07777;
  UniqueFd out(::open(destination.c_str(), flags, mode));
  // With O_NOFOLLOW a link at the last name makes open fail with ELOOP. unlink takes away the link
  // alone and the second open creates a plain file; if unlink fails, its error is the one
  // reported.
  if (!out && errno == ELOOP && ::unlink(destination.c_str()) == 0) out = UniqueFd(::open(destination.c_str(), flags, mode));
  if (!out) fail_copy(source, errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = read_some(in->fd.get(), buffer);
    if (n < 0) fail_copy(source, errno);
    if (n == 0) break;
    try {
      write_all(out.get(), std::string_view(buffer, static_cast<size_t>(n)), destination.string());
    } catch (const Error&) {
      fail_copy(source, errno);
    }
  }
}

// The entry's final name as the platform has it, trailing separators and "." left aside; nothing
// for a root or a path that ends in "..".
std::optional<fs::path> final_name(fs::path path) {
  while (path.has_relative_path() && (path.filename().empty() || path.filename() == ".")) path = path.parent_path();
  // "a/b/" and "a/b/." have both been cut to "a/b" by now and give "b"; "/" and "." end with no
  // name.
  if (path.filename().empty() || path.filename() == "..") return std::nullopt;
  return path.filename();
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const PlacedFile& placed) {
  out = nlohmann::ordered_json::object();
  out["path"] = placed.path ? nlohmann::ordered_json(*placed.path) : nlohmann::ordered_json(nullptr);
  out["conflict"] = placed.conflict;
}

// A free target is returned whatever the choice, so on_conflict matters only when something is
// already there.
std::optional<fs::path> place_incoming(const fs::path& target, const std::optional<std::string>& on_conflict) {
  if (!entry_at(target)) return target;
  const std::string choice = on_conflict.value_or("ask");
  if (choice == "replace") {
    // is_directory follows links, so a link to a folder is refused like the folder itself.
    std::error_code ec;
    if (fs::is_directory(target, ec)) fail("a folder named {} is there", target.filename().string());
    return target;
  }
  if (choice == "keep_both") {
    std::string stem = utf8_lossy(target.stem().string());
    std::string extension = target.has_extension() ? utf8_lossy(target.extension().string()) : "";
    // Numbering starts at 2: "notes.txt" gives "notes 2.txt", then "notes 3.txt". Only the last
    // extension is split off, so "a.tar.gz" gives "a.tar 2.gz".
    for (uint64_t n = 2;; ++n) {
      fs::path candidate = target.parent_path() / fmt::format("{} {}{}", stem, n, extension);
      if (!entry_at(candidate)) return candidate;
    }
  }
  // "ask" ends here, as does any word not handled above.
  return std::nullopt;
}

void copy_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  // This follows links, so a source that is itself a link to a folder is copied as that folder. If
  // the look fails, the path falls through to the file copy, which reports the error.
  if (fs::is_directory(source, ec)) {
    fs::create_directories(destination, ec);
    if (ec) throw os_error(ec.value());
    fs::directory_iterator it(source, ec);
    if (ec) throw os_error(ec.value());
    for (const fs::directory_entry& entry : it) {
      struct stat own {};
      // lstat looks at the entry itself. Skipping links here also keeps a link back to a parent
      // folder from making the recursion endless.
      if (::lstat(entry.path().c_str(), &own) != 0) fail_copy(entry.path(), errno);
      // Links are not followed; FIFOs, devices and sockets are never opened.
      if (!S_ISDIR(own.st_mode) && !S_ISREG(own.st_mode)) continue;
      copy_tree(entry.path(), destination / entry.path().filename());
    }
    return;
  }
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw os_error(ec.value());
  }
  copy_regular_file(source, destination);
}

PlacedFile file_upload(const std::string& folder, const std::string& path, const std::string& data,
                       const std::optional<std::string>& on_conflict) {
  fs::path root = session_root(folder);
  fs::path target = resolve_in_folder(root, path);
  if (inside_git_dir(root, target)) fail("files inside .git can't be changed here");
  // Base64 takes 4 characters for each started group of 3 bytes: 10485760 bytes make 3495254
  // groups, hence 13981016 characters. The text is measured before trimming, so white space around
  // it counts.
  if (data.size() > kMaxUploadText) fail("too large to upload ({} MB at most)", 10);
  std::optional<std::string> bytes = base64_decode(trim_white_space(data));
  if (!bytes) {
    Error error("not valid base64");
    error.context("the upload is damaged");
    throw error;
  }
  // Asked only after decoding, so damaged data is reported as such even when the name is taken
  // too.
  std::optional<fs::path> placed = place_incoming(target, on_conflict);
  if (!placed) return PlacedFile{std::nullopt, true};
  write_file_atomically(*placed, *bytes);
  return PlacedFile{placed->string(), false};
}

std::vector<PlacedFile> file_import(const std::string& folder, const std::string& dir,
                                    const std::vector<std::string>& sources,
                                    const std::optional<std::string>& on_conflict) {
  fs::path root = session_root(folder);
  fs::path receiving = trim_white_space(dir).empty() ? root : resolve_in_folder(root, dir);
  if (inside_git_dir(root, receiving)) fail("files inside .git can't be changed here");
  std::vector<PlacedFile> done;
  for (const std::string& text : sources) {
    // The name comes from the path as given, not the resolved one: a link "latest" to "v3" arrives
    // as "latest".
    std::optional<fs::path> name = final_name(text);
    if (!name) continue;
    std::error_code ec;
    fs::path source = fs::canonical(text, ec);
    if (ec) fail("{} isn't there", text);
    // Otherwise the walk could meet the copy it is making and nest it again, as with "docs" copied
    // into "docs/sub".
    if (path_inside(receiving, source)) fail("a folder can't be copied into itself");
    std::optional<fs::path> placed = place_incoming(receiving / *name, on_conflict);
    if (!placed) {
      done.push_back(PlacedFile{std::nullopt, true});
      continue;
    }
    // Comes before the copy because one that throws halfway has already changed the folder.
    clear_git_status_cache();
    copy_tree(source, *placed);
    done.push_back(PlacedFile{placed->string(), false});
  }
  return done;
}

}  // namespace qb::session::workspace
