#include "crdt/replica.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "crdt/replica_index.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/time.hpp"

namespace qb::crdt {

namespace {

// The maps an index shows besides the root: what is read of a replica without its rows.
constexpr std::string_view kShown[] = {"devices"};
// An index larger than this is no index of ours.
constexpr uint64_t kIndexLimit = uint64_t{64} << 20;

// The length of the document chunk `bytes` starts with; 0 when they start otherwise.
uint64_t base_of(std::string_view bytes) {
  auto chunk = leading_document_chunk(bytes);
  return chunk ? chunk->size : 0;
}

std::optional<ReplicaIndex> read_index(const std::filesystem::path& path) {
  try {
    std::string bytes;
    if (!std::filesystem::exists(replica_index_path(path))) return std::nullopt;
    if (!read_file_up_to(replica_index_path(path), bytes, kIndexLimit)) return std::nullopt;
    return decode_replica_index(bytes);
  } catch (const std::exception&) {
    return std::nullopt;  // an index that cannot be read is no index
  }
}

// Appends `tail` at `at`, where the part of the file the replica knows ends, cutting off first
// whatever a failed append left after it; flushed before it returns.
void append_at(const std::filesystem::path& path, uint64_t at, std::string_view tail) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno, path.string());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, path.string());
  if (static_cast<uint64_t>(st.st_size) != at && ::ftruncate(fd.get(), static_cast<off_t>(at)) != 0)
    throw os_error(errno, path.string());
  if (::lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) < 0) throw os_error(errno, path.string());
  write_all(fd.get(), tail, path.string());
  if (::fdatasync(fd.get()) != 0) throw os_error(errno, path.string());
}

// Records which file the replica describes.
void note_file(Replica& replica) {
  struct stat st {};
  if (::stat(replica.path.c_str(), &st) == 0) {
    replica.file_dev = st.st_dev;
    replica.file_ino = st.st_ino;
  }
}

// Whether the file at the path is still the one the replica describes, whole.
bool same_file(const Replica& replica) {
  struct stat st {};
  return ::stat(replica.path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == replica.file_dev &&
         static_cast<uint64_t>(st.st_ino) == replica.file_ino &&
         static_cast<uint64_t>(st.st_size) >= replica.saved_bytes;
}

// Names `bytes`, the file's content now, in the index. Best effort: an index that could not be
// written only costs the next opening a full load.
void write_index(Replica& replica, std::string_view bytes) {
  auto summary = replica.doc.summarize(kShown);
  if (!summary) return;
  ReplicaIndex index{bytes.size(), sha256(bytes), replica.base_bytes, std::move(*summary)};
  try {
    // Flushed as the file it describes is: after a power cut, the index names the file as it was,
    // or the part of it before an append that did not finish.
    write_file_atomic(replica_index_path(replica.path), encode_replica_index(index));
    replica.indexed = true;
  } catch (const std::exception&) {
    replica.indexed = false;
  }
}

// The file's size now, or -1 when it cannot be looked at.
int64_t size_now(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// One reading of the file and its index; nothing when the file does not exist.
std::optional<Replica> open_once(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_file_if_exists(path);
  if (!bytes) return std::nullopt;
  Replica replica{Document{}, path};
  note_file(replica);
  const std::optional<ReplicaIndex> index = read_index(path);
  auto open_indexed = [&](uint64_t length) {
    bytes->resize(length);
    replica.saved_bytes = length;
    replica.saved_changes = index->summary.hashes.size();
    replica.base_bytes = index->base_bytes;
    replica.indexed = true;
    replica.doc = Document::open(std::move(*bytes), index->summary);
    return std::move(replica);
  };
  if (index && index->file_bytes == bytes->size() && sha256(*bytes) == index->file_hash) return open_indexed(bytes->size());
  try {
    // A new random actor for this opening (Document::load already chose one).
    replica.doc = with_context(fmt::format("loading {}", path.string()), [&] { return Document::load(*bytes); });
  } catch (const Error& e) {
    // An append cut off by a crash: the file up to where the index names it is the document
    // before that append.
    if (index && index->file_bytes < bytes->size() &&
        sha256(std::string_view(*bytes).substr(0, index->file_bytes)) == index->file_hash)
      return open_indexed(index->file_bytes);
    throw DamagedReplica(e);
  }
  // Queued changes sit in the file's middle: the next save writes the whole document.
  replica.saved_bytes = replica.doc.queued() == 0 ? bytes->size() : 0;
  replica.saved_changes = replica.doc.change_count();
  replica.base_bytes = base_of(*bytes);
  return replica;
}

}  // namespace

std::filesystem::path replica_index_path(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  p.replace_extension("index");
  return p;
}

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

std::string weightless_actor(std::string_view identity) {
  const Sha256 digest = sha256(identity);
  std::string actor(8, '\0');
  actor.append(reinterpret_cast<const char*>(digest.data()), 8);
  return actor;
}

void apply_beside_first_change(Document& doc, std::string_view identity, const std::function<void(Document&)>& edit) {
  Document beside = fresh_document();
  beside.set_actor(weightless_actor(identity));
  edit(beside);
  if (!beside.commit(0)) return;
  doc.apply_chunks(beside.change_bytes(beside.change_count() - 1));
}

Salvaged salvage_replica(const std::filesystem::path& path) {
  const std::string bytes = with_context(fmt::format("reading {}", path.string()), [&] { return read_file(path); });
  Salvaged out{Replica{fresh_document(), path}, path, std::nullopt};
  out.kept += fmt::format(".damaged-{}", unix_seconds(now()));
  // Whole or not at all, as any file of ours: a copy cut short by a kill would pass for the file.
  write_file_atomic(out.kept, bytes);
  // Every beginning shorter than one that loads loads too: the longest is found by halving.
  const std::vector<size_t> ends = chunk_ends(bytes);
  size_t loads = 0, fails = ends.size() + 1;  // counts of whole chunks
  std::optional<Document> longest;
  while (fails - loads > 1) {
    const size_t mid = (loads + fails) / 2;
    try {
      longest = Document::load(std::string_view(bytes).substr(0, ends[mid - 1]));
      loads = mid;
    } catch (const Error&) {
      fails = mid;
    }
  }
  if (longest) {
    // The first change every device starts from makes the root maps the same objects everywhere:
    // whatever was read, it holds that one.
    longest->apply_chunks(out.replica.doc.change_bytes(0));
    out.replica.doc = std::move(*longest);
  }
  if (auto index = read_index(path)) out.shown = Document::open("", std::move(index->summary));
  return out;
}

Salvaged salvage_missing_replica(const std::filesystem::path& path) {
  Salvaged out{Replica{fresh_document(), path}, {}, std::nullopt};
  if (auto index = read_index(path)) out.shown = Document::open("", std::move(index->summary));
  return out;
}

bool replica_index_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(replica_index_path(path), ec);
}

Replica open_replica(const std::filesystem::path& path) {
  // A reader without the sync lock may catch an append half written, with an index that names
  // the file after it: such a file, once grown, is read again.
  for (int attempt = 0;; ++attempt) {
    const int64_t before = size_now(path);
    try {
      std::optional<Replica> replica = open_once(path);
      if (!replica) return Replica{fresh_document(), path};
      return std::move(*replica);
    } catch (const Error&) {
      if (attempt == 4 || size_now(path) == before) throw;
    }
  }
}

namespace {

// How a save brings the file up to date: only its index, by appending the changes it lacks, or
// by writing the whole document.
enum class SavePlan { index_only, append, whole };

SavePlan plan_save(Replica& replica) {
  Document& doc = replica.doc;
  doc.commit();
  const size_t changes = doc.change_count();
  const bool known = replica.saved_bytes > 0 && doc.queued() == 0 && changes >= replica.saved_changes && same_file(replica);
  if (!known) return SavePlan::whole;
  if (changes == replica.saved_changes) return SavePlan::index_only;
  size_t tail = 0;
  for (size_t i = replica.saved_changes; i < changes; ++i) tail += doc.change_bytes(i).size();
  // Appended chunks load change by change; past the size of the document chunk they follow,
  // one document chunk again is the smaller and faster file.
  return replica.saved_bytes - replica.base_bytes + tail <= replica.base_bytes ? SavePlan::append : SavePlan::whole;
}

}  // namespace

bool saves_whole(Replica& replica) { return !replica.path.empty() && plan_save(replica) == SavePlan::whole; }

void save_replica(Replica& replica, std::optional<EncodedDocument> encoded) {
  if (replica.path.empty()) return;
  Document& doc = replica.doc;
  const auto& path = replica.path;
  const SavePlan plan = plan_save(replica);
  const size_t changes = doc.change_count();
  if (plan == SavePlan::index_only) {
    // The file holds the document already; only an index may be missing.
    if (!replica.indexed) write_index(replica, read_file(path).substr(0, replica.saved_bytes));
    return;
  }
  if (plan == SavePlan::append) {
    std::string tail;
    for (size_t i = replica.saved_changes; i < changes; ++i) tail.append(doc.change_bytes(i));
    append_at(path, replica.saved_bytes, tail);
    replica.saved_bytes += tail.size();
    replica.saved_changes = changes;
    write_index(replica, read_file(path).substr(0, replica.saved_bytes));
    return;
  }
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::string bytes = encoded && encoded->version == doc.version() ? std::move(encoded->bytes) : doc.save();
  write_file_atomic(path, bytes);
  replica.saved_bytes = doc.queued() == 0 ? bytes.size() : 0;
  replica.saved_changes = changes;
  replica.base_bytes = base_of(bytes);
  note_file(replica);
  write_index(replica, bytes);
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
