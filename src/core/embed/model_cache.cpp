#include "core/embed/model_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/data_dir.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/proc/populated_memory.hpp"

namespace qb::core::embed {

namespace {

namespace fs = std::filesystem;

// The file: one page of header, the arena (page-aligned, as an anonymous arena would be), then
// the tokenizer tables. Numbers are in this machine's order; `order` tells another machine's
// file apart.
constexpr char kMagic[8] = {'Q', 'B', 'M', 'O', 'D', 'E', 'L', '\n'};
// Version 2 keeps 16-bit dense weights as they are stored; a version 1 file (every weight widened)
// is rebuilt.
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kOrder = 0x01020304;
constexpr std::size_t kHeaderBytes = 4096;
constexpr std::size_t kDigestMax = 64;

struct Header {
  char magic[8];
  std::uint32_t version;
  std::uint32_t order;
  std::uint64_t arena_bytes;
  std::uint64_t tables_bytes;
  std::uint64_t body_sum;
  std::uint32_t digest_length;
  char digest[kDigestMax];
  std::uint64_t header_sum;  // of every byte above
};
static_assert(sizeof(Header) <= kHeaderBytes);

// A checksum that catches damage, not tampering: Fletcher's two running sums over 64-bit words,
// four lanes wide (any one changed word changes the first sum), then mixed. Blocks of 1 MiB are
// summed on the work pool and their sums chained in order.
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ull;

std::uint64_t lane_mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kMul;
  return (h << 29) | (h >> 35);
}

typedef std::uint64_t Words __attribute__((vector_size(32)));

__attribute__((always_inline)) inline std::uint64_t block_sum_with(const unsigned char* p, std::size_t n) {
  Words s1 = {}, s2 = {};
  std::size_t at = 0;
  for (; at + sizeof(Words) <= n; at += sizeof(Words)) {
    Words w;
    std::memcpy(&w, p + at, sizeof w);
    s1 += w;
    s2 += s1;
  }
  std::uint64_t h = n;
  for (int i = 0; i < 4; ++i) h = lane_mix(lane_mix(h, s1[i]), s2[i]);
  for (; at < n; ++at) h = lane_mix(h, p[at]);
  return h ^ (h >> 31);
}

__attribute__((target("avx2"))) std::uint64_t block_sum_avx2(const unsigned char* p, std::size_t n) {
  return block_sum_with(p, n);
}

const bool kSumAvx2 = __builtin_cpu_supports("avx2");

std::uint64_t block_sum(const unsigned char* p, std::size_t n) {
  return kSumAvx2 ? block_sum_avx2(p, n) : block_sum_with(p, n);
}

std::uint64_t checksum(const unsigned char* p, std::size_t n) {
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  std::vector<std::uint64_t> sums(blocks);
  auto one = [&](std::size_t b) { sums[b] = block_sum(p + b * kBlock, std::min(kBlock, n - b * kBlock)); };
  if (blocks > 1) async::WorkPool::shared().run(blocks, one);
  else if (blocks == 1) one(0);
  std::uint64_t h = n;
  for (std::uint64_t s : sums) h = lane_mix(h, s);
  return h;
}

std::uint64_t header_sum(const Header& h) {
  return block_sum(reinterpret_cast<const unsigned char*>(&h), offsetof(Header, header_sum));
}

// The identity of the file whose body was last summed and found whole, kept beside it in
// "{file}.stamp": a later process that opens the very same file (same device, inode, size,
// change and modification times, and the header's body sum) trusts that sum instead of reading
// every byte again. Any write to the file, a copy, a restore or a replacement changes the change
// time or the inode, and then the body is summed again. A stamp that cannot be read or written
// only costs that sum.
std::string file_identity(const struct stat& st, std::uint64_t body_sum) {
  return std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + ' ' + std::to_string(st.st_size) + ' ' +
         std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ' ' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec) + ' ' +
         std::to_string(body_sum) + '\n';
}

fs::path stamp_path(const fs::path& cache) { return fs::path(cache) += ".stamp"; }

bool stamp_holds(const fs::path& cache, const std::string& identity) {
  try {
    std::optional<std::string> stamp = read_file_if_exists(stamp_path(cache));
    return stamp && *stamp == identity;
  } catch (const std::exception&) {
    return false;
  }
}

void write_stamp(const fs::path& cache, const std::string& identity) {
  try {
    write_file_atomic(stamp_path(cache), identity);
  } catch (const std::exception&) {
    // Without its stamp the next read checks the cache's sum again, nothing worse.
  }
}

struct CacheFile {
  std::shared_ptr<const void> map;
  std::span<const std::byte> arena;
  std::string_view tables;
};

// The cache file when it is whole and made from the files of `digest`; nothing otherwise.
// Its body is summed only when the stamp beside it does not name this very file.
std::optional<CacheFile> read_cache(const fs::path& path, std::string_view digest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < kHeaderBytes)
    return std::nullopt;
  const auto size = static_cast<std::size_t>(st.st_size);
  std::shared_ptr<const void> map = map_file(fd.get(), size);
  if (!map) return std::nullopt;
  // Every page is read below and by the encoder: a few calls map them all instead of a fault each.
  populate_for_reading(map.get(), size);
  const auto* bytes = static_cast<const unsigned char*>(map.get());
  Header h;
  std::memcpy(&h, bytes, sizeof h);
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.version != kVersion || h.order != kOrder ||
      h.header_sum != header_sum(h) || h.digest_length != digest.size() ||
      std::string_view(h.digest, h.digest_length) != digest || h.arena_bytes > size - kHeaderBytes ||
      h.tables_bytes != size - kHeaderBytes - h.arena_bytes)
    return std::nullopt;
  const std::string identity = file_identity(st, h.body_sum);
  if (!stamp_holds(path, identity)) {
    if (checksum(bytes + kHeaderBytes, size - kHeaderBytes) != h.body_sum) return std::nullopt;
    write_stamp(path, identity);
  }
  CacheFile f;
  f.arena = {reinterpret_cast<const std::byte*>(bytes + kHeaderBytes), h.arena_bytes};
  f.tables = {reinterpret_cast<const char*>(bytes + kHeaderBytes + h.arena_bytes), h.tables_bytes};
  f.map = std::move(map);
  return f;
}

void write_cache(const fs::path& path, std::string_view digest, std::span<const std::byte> arena,
                 std::string_view tables) {
  if (digest.size() > kDigestMax) return;
  create_folders(path.parent_path());
  const std::size_t arena_bytes = arena.size_bytes();
  std::string file(kHeaderBytes + arena_bytes + tables.size(), '\0');
  auto* body = reinterpret_cast<unsigned char*>(file.data()) + kHeaderBytes;
  std::memcpy(body, arena.data(), arena_bytes);
  std::memcpy(body + arena_bytes, tables.data(), tables.size());
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.order = kOrder;
  h.arena_bytes = arena_bytes;
  h.tables_bytes = tables.size();
  h.body_sum = checksum(body, arena_bytes + tables.size());
  h.digest_length = static_cast<std::uint32_t>(digest.size());
  std::memcpy(h.digest, digest.data(), digest.size());
  h.header_sum = header_sum(h);
  std::memcpy(file.data(), &h, sizeof h);
  write_file_atomic(path, file);
}

}  // namespace

ConvertedModel convert_model(std::string_view config_json, std::span<const std::uint8_t> weights,
                             std::string_view tokenizer_json, bool with_head, bool in_place) {
  // Leaving the scope without a wait drops the tokenizer's outcome, so a weights error wins.
  std::optional<Tokenizer> parsed;
  async::TaskGroup parsing;
  parsing.spawn([&] { parsed.emplace(Tokenizer::from_json(tokenizer_json)); });
  std::shared_ptr<const BertModel> model = BertModel::load(config_json, weights, with_head, in_place);
  parsing.wait();
  return {std::move(model), std::move(*parsed)};
}

ConvertedModel load_through_cache(const ModelFiles& files, bool with_head, const std::optional<fs::path>& cache) {
  const bool cached = cache && !files.digest.empty();
  if (cached) {
    // Opening and setting up OpenBLAS (the model's load does it) takes as long as reading the
    // cache and the tokenizer's tables: it is started beside them. A failure here is met
    // again, and reported, by the load.
    async::TaskGroup blas;
    blas.spawn([] {
      try {
        blas_setup();
      } catch (...) {
        // Met again, and reported, by the model's load (above).
      }
    });
    if (std::optional<CacheFile> file = read_cache(*cache, files.digest)) {
      try {
        Tokenizer tokenizer = Tokenizer::from_tables(file->tables);
        ConvertedArena arena{file->arena, file->map};
        return {BertModel::load(files.config, files.weights, with_head, true, &arena), std::move(tokenizer)};
      } catch (const Error&) {
        // A cache that does not fit these files is rebuilt below; errors of the files
        // themselves come again from the conversion.
      }
    }
  }
  ConvertedModel m = convert_model(files.config, files.weights, files.tokenizer, with_head, true);
  if (cached) {
    try {
      write_cache(*cache, files.digest, m.model->arena(), m.tokenizer.tables());
    } catch (const std::exception&) {
      // A read-only or full disk costs the next process a conversion, nothing more.
    }
  }
  return m;
}

std::optional<fs::path> model_cache_path(std::string_view name) {
  fs::path base;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else if (auto home = home_dir()) {
    base = *home / ".cache";
  } else {
    return std::nullopt;
  }
  return base / "quillbarrow" / "models" / (std::string(name) + ".model");
}

}  // namespace qb::core::embed
