#include "crdt/replica.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"

namespace qb::crdt {

Document fresh_document() {
  Document doc;
  doc.set_actor(kRootActor);
  for (std::string_view name : kRootMaps) doc.put_map(kRoot, name);
  doc.commit(0);
  std::string actor(16, '\0');
  random_bytes(actor.data(), actor.size());
  doc.set_actor(actor);
  return doc;
}

Replica open_replica(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_file_if_exists(path);
  if (!bytes) return Replica{fresh_document(), path};
  Document doc = with_context(fmt::format("loading {}", path.string()),
                              [&] { return Document::load(*bytes); });
  // A new random actor for this opening (Document::load already chose one).
  return Replica{std::move(doc), path};
}

void save_replica(Replica& replica) {
  if (replica.path.empty()) return;
  const auto& path = replica.path;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  std::string bytes = replica.doc.save();

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error(errno, tmp.string());
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw os_error(e, tmp.string());
    }
    done += static_cast<size_t>(n);
  }
  // Durable before it replaces the old file, so a crash leaves one of the two complete.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    throw os_error(e, tmp.string());
  }
  ::close(fd);
  std::filesystem::rename(tmp, path);
}

ObjId map_at(Document& doc, ObjId parent, std::string_view key) {
  auto v = doc.get(parent, key);
  if (v && v->is_map()) return *v->map;
  return doc.put_map(parent, key);
}

std::optional<std::string> text_at(const Document& doc, ObjId map, std::string_view key) {
  auto v = doc.get(map, key);
  if (!v || v->is_map()) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v->scalar)) return *s;
  return std::nullopt;
}

std::optional<std::string> generate_sync_message(Replica& replica, SyncState& state) {
  return crdt::generate_sync_message(replica.doc, state);
}

void receive_sync_message(Replica& replica, SyncState& state, std::string_view message) {
  SyncMessage m;
  std::vector<Change> changes;
  with_context("decoding sync message", [&] {
    m = decode_sync_message(message);
    changes = decode_sync_changes(m);
  });
  crdt::receive_sync_message(replica.doc, state, m, std::move(changes));
}

}  // namespace qb::crdt
