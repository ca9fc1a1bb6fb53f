/*
 * Reads or makes the device key, and finds a name to show for this computer. load_device_key tries
 * the file first; a missing one leads to a new key, which publish_key puts in place. When another
 * process wins that race, the loop goes back and reads the winner's file through the same length
 * check. Failures to read or write the key leave as exceptions, whereas the name lookup falls back
 * to a fixed word.
 */
#include "sync/device_key.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/proc/child_process.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::sync {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;

// The file's bytes (up to one more than a key holds), or nothing when it does not exist.
std::optional<std::string> read_key_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    Error e = os_error(errno);
    e.context(fmt::format("reading {}", path.string()));
    throw e;
  }
  // The spare byte exposes a file that is too long: 40 bytes on disk give got = 33, which key_of
  // refuses, where a 32-byte buffer would pass the first 32 off as a key.
  std::string bytes(kKeySize + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = read_some(fd.get(), std::span<char>(bytes).subspan(got));
    if (n < 0) {
      Error e = os_error(errno);
      e.context(fmt::format("reading {}", path.string()));
      throw e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the zero padding, so that a 10-byte file reaches the length check as 10 bytes.
  bytes.resize(got);
  return bytes;
}

// Takes the bytes by mutable reference because it wipes the caller's buffer once the key is built.
p2p::SecretKey key_of(std::string& bytes, const fs::path& path) {
  if (bytes.size() != kKeySize) throw Error("device key is corrupt").context(fmt::format("reading {}", path.string()));
  auto key = p2p::SecretKey::from_bytes(std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(bytes.data()), 32));
  sodium_memzero(bytes.data(), bytes.size());
  return key;
}

// Writes `key` to a private temporary file beside `path` and links it to `path`. False when
// another process linked its key first.
bool publish_key(const p2p::SecretKey& key, const fs::path& path) {
  // Kept in the same folder because a hard link cannot cross file systems.
  std::string tmp = (path.parent_path() / (path.filename().string() + ".XXXXXX")).string();
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) throw os_error(errno, path.string());
  // Must be set up after mkostemp, which fills in the X's of `tmp` in place. It also runs on
  // success: the key then stays reachable through its second name, `path`.
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{tmp};
  const auto& seed = key.to_bytes();
  write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), path.string());
  // The bytes are flushed before the link, so `path` does not appear ahead of its content.
  if (::fsync(fd.get()) != 0) throw os_error(errno, path.string());
  fd.reset();
  // link fails with EEXIST when `path` is taken; a rename would replace the other process's key.
  if (::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw os_error(errno, path.string());
  }
  sync_folder(path.parent_path());
  return true;
}

}  // namespace

p2p::SecretKey load_device_key(const fs::path& path) {
  for (;;) {
    if (auto bytes = read_key_file(path)) return key_of(*bytes, path);
    std::error_code ec;
    core::create_folders(path.parent_path(), ec);
    if (ec) throw os_error(ec.value(), path.parent_path().string());
    p2p::SecretKey key = p2p::SecretKey::generate();
    if (publish_key(key, path)) return key;
    // Another start made the key first: use that one.
  }
}

p2p::SecretKey load_device_key_in(const fs::path& data_dir) { return load_device_key(data_dir / "sync" / "device.key"); }

std::string device_display_name() {
  if (const char* env = std::getenv("COMPUTERNAME")) {
    std::string value = env;
    if (is_utf8(value) && !trim_white_space(value).empty()) return value;
  }
  try {
    SpawnOptions options;
    options.argv = {"hostname", "-s"};
    options.pipe_stdout = true;
    ChildProcess child = ChildProcess::spawn(options);
    UniqueFd out = child.take_stdout();
    std::string text;
    read_all(out.get(), text, 4096);  // a read that fails ends the text there
    // Closed before the wait: a child with more to write would otherwise block on a full pipe
    // while this side waits for it to exit.
    out.reset();
    child.wait();
    if (is_utf8(text)) {
      std::string name(trim_white_space(text));
      if (!name.empty()) return name;
    }
  } catch (const std::exception&) {
    // No hostname program: the fallback name.
  }
  return "device";
}

}  // namespace qb::sync
