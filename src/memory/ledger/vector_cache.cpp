#include "memory/ledger/vector_cache.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "memory/home_files.hpp"
#include "platform/fs/fd.hpp"
#include "platform/fs/files.hpp"
#include "platform/proc/populated_memory.hpp"

namespace qb::memory::ledger {

namespace {

// The file: the header; then for each row the end of its uuid among the uuid bytes and the end
// of its floats among the floats (64-bit each, row after row, in the table's order); the floats;
// the rows' 8-bit form (core/embed/coarse_dots.hpp): each row's scale, norm and error (doubles,
// all scales, then all norms, then all errors), then each row's codes; then the uuid bytes. Each
// part but the last starts at a multiple of 64 bytes. Numbers are in this machine's order;
// `order` tells another machine's file apart.
constexpr char kVectorFileMagic[8] = {'Q', 'B', 'V', 'E', 'C', 'S', '1', '\n'};
constexpr std::uint32_t kVectorFileFormat = 3;
constexpr std::uint32_t kVectorFileOrder = 0x01020304;
constexpr std::size_t kVectorFileVersionMax = 64;

struct VectorFileHeader {
  char magic[8];
  std::uint32_t format;
  std::uint32_t order;
  std::uint64_t count;
  std::uint64_t floats;
  std::uint64_t uuid_bytes;
  std::uint64_t coarse_length;
  std::uint64_t coarse_stride;
  std::uint64_t appended;
  std::int64_t last_rowid;
  std::uint32_t version_length;
  char version[kVectorFileVersionMax];
};
constexpr std::size_t kVectorFileHeaderBytes = 192;
static_assert(sizeof(VectorFileHeader) <= kVectorFileHeaderBytes);

constexpr std::uint64_t vector_file_aligned(std::uint64_t at) { return (at + 63) / 64 * 64; }

// Where each part starts, and the file's size, for a header whose counts are each within the
// file (so that none of the sums overflows).
struct VectorFileLayout {
  std::uint64_t floats, coarse, codes, uuids, size;
};
VectorFileLayout vector_file_layout(const VectorFileHeader& h) {
  VectorFileLayout at;
  at.floats = vector_file_aligned(kVectorFileHeaderBytes + 16 * h.count);
  at.coarse = vector_file_aligned(at.floats + 4 * h.floats);
  at.codes = vector_file_aligned(at.coarse + 24 * h.count);
  at.uuids = at.codes + h.count * h.coarse_stride;
  at.size = at.uuids + h.uuid_bytes;
  return at;
}

}  // namespace

std::optional<std::string> vectors_version(Ledger& ledger) {
  return sqlite::query_optional(ledger.db(), "SELECT v FROM meta WHERE k = 'vectors_version'", {}, sqlite::first_text);
}

std::uint64_t vectors_appended(Ledger& ledger) {
  return static_cast<std::uint64_t>(
      sqlite::query_optional(ledger.db(), "SELECT CAST(v AS INTEGER) FROM meta WHERE k = 'vectors_appended'", {},
                             sqlite::first_int64)
          .value_or(0));
}

std::optional<std::filesystem::path> vector_cache_path(Ledger& ledger) {
  const char* file = sqlite3_db_filename(ledger.db().handle(), "main");
  if (!file || !*file) return std::nullopt;
  return std::filesystem::path(std::string(file) + ".vectors");
}

std::optional<VectorCache> read_vector_cache(const std::filesystem::path& path, std::string_view version) {
  UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kVectorFileHeaderBytes) return std::nullopt;
  std::shared_ptr<const void> map = map_file(fd.get(), size);
  if (!map) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(map.get());
  VectorFileHeader h;
  std::memcpy(&h, bytes, sizeof h);
  if (std::memcmp(h.magic, kVectorFileMagic, sizeof kVectorFileMagic) != 0 || h.format != kVectorFileFormat ||
      h.order != kVectorFileOrder || h.version_length > kVectorFileVersionMax ||
      std::string_view(h.version, h.version_length) != version)
    return std::nullopt;
  // Each part within the file before its size is worked out, so that no sum below overflows.
  if (h.count > size / 16 || h.floats > size / 4 || h.uuid_bytes > size || h.coarse_stride > size ||
      (h.count && h.coarse_stride > size / h.count) || h.coarse_length > h.coarse_stride)
    return std::nullopt;
  const VectorFileLayout at = vector_file_layout(h);
  if (at.size != size) return std::nullopt;
  const std::uint64_t first_float = at.floats, first_uuid = at.uuids;

  VectorTable table;
  table.uuids.reserve(h.count);
  table.rows.reserve(h.count);
  const auto* floats = reinterpret_cast<const float*>(bytes + first_float);
  const auto* uuid_bytes = reinterpret_cast<const char*>(bytes + first_uuid);
  std::uint64_t uuid_from = 0, row_from = 0;
  for (std::uint64_t i = 0; i < h.count; ++i) {
    std::uint64_t uuid_end, row_end;
    std::memcpy(&uuid_end, bytes + kVectorFileHeaderBytes + 16 * i, 8);
    std::memcpy(&row_end, bytes + kVectorFileHeaderBytes + 16 * i + 8, 8);
    if (uuid_end < uuid_from || uuid_end > h.uuid_bytes || row_end < row_from || row_end > h.floats)
      return std::nullopt;
    std::string_view uuid(uuid_bytes + uuid_from, uuid_end - uuid_from);
    // The table is in ascending uuid order, which its look-ups rely on.
    if (!table.uuids.empty() && uuid < std::string_view(table.uuids.back())) return std::nullopt;
    table.uuids.emplace_back(uuid);
    table.rows.emplace_back(floats + row_from, row_end - row_from);
    uuid_from = uuid_end;
    row_from = row_end;
  }
  if (uuid_from != h.uuid_bytes || row_from != h.floats) return std::nullopt;
  const auto* coarse = reinterpret_cast<const double*>(bytes + at.coarse);
  core::embed::CoarseRows::Parts parts;
  parts.length = h.coarse_length;
  parts.stride = h.coarse_stride;
  parts.codes = {reinterpret_cast<const std::int8_t*>(bytes + at.codes), h.count * h.coarse_stride};
  parts.scale = {coarse, h.count};
  parts.norm = {coarse + h.count, h.count};
  parts.error = {coarse + 2 * h.count, h.count};
  std::optional<core::embed::CoarseRows> form = core::embed::CoarseRows::in_place(parts, map);
  if (!form || form->size() != table.rows.size()) return std::nullopt;
  // The 8-bit form is read whole by the search's first pass: one call maps it all. The floats
  // are read only where its bounds leave a row open, a page here and there.
  if (at.uuids > at.coarse) populate_for_reading(bytes + at.coarse, at.uuids - at.coarse);
  table.coarse = std::make_shared<const core::embed::CoarseRows>(std::move(*form));
  table.floats = std::move(map);
  return VectorCache{std::move(table), VectorFileSource{std::string(version), h.appended, h.last_rowid}};
}

void write_vector_cache(const std::filesystem::path& path, const VectorFileSource& source, const VectorTable& table) {
  const std::string_view version = source.version;
  if (version.size() > kVectorFileVersionMax) return;  // a mark of some other form: the file could never match it
  std::optional<core::embed::CoarseRows> made;
  if (!table.coarse) made.emplace(table.rows);
  const core::embed::CoarseRows::Parts parts = (table.coarse ? *table.coarse : *made).parts();
  VectorFileHeader h;
  std::memset(&h, 0, sizeof h);  // padding too: the same table makes the same file
  std::memcpy(h.magic, kVectorFileMagic, sizeof kVectorFileMagic);
  h.format = kVectorFileFormat;
  h.order = kVectorFileOrder;
  h.count = table.uuids.size();
  for (const auto& row : table.rows) h.floats += row.size();
  for (const auto& uuid : table.uuids) h.uuid_bytes += uuid.size();
  h.coarse_length = parts.length;
  h.coarse_stride = parts.stride;
  h.appended = source.appended;
  h.last_rowid = source.last_rowid;
  h.version_length = static_cast<std::uint32_t>(version.size());
  std::memcpy(h.version, version.data(), version.size());

  const VectorFileLayout at = vector_file_layout(h);
  std::string contents(at.size, '\0');
  char* out = contents.data();
  std::memcpy(out, &h, sizeof h);
  std::uint64_t uuid_end = 0, row_end = 0;
  for (std::size_t i = 0; i < table.uuids.size(); ++i) {
    std::memcpy(out + at.uuids + uuid_end, table.uuids[i].data(), table.uuids[i].size());
    if (!table.rows[i].empty())
      std::memcpy(out + at.floats + row_end * 4, table.rows[i].data(), table.rows[i].size() * 4);
    uuid_end += table.uuids[i].size();
    row_end += table.rows[i].size();
    std::memcpy(out + kVectorFileHeaderBytes + 16 * i, &uuid_end, 8);
    std::memcpy(out + kVectorFileHeaderBytes + 16 * i + 8, &row_end, 8);
  }
  std::memcpy(out + at.coarse, parts.scale.data(), parts.scale.size_bytes());
  std::memcpy(out + at.coarse + 8 * h.count, parts.norm.data(), parts.norm.size_bytes());
  std::memcpy(out + at.coarse + 16 * h.count, parts.error.data(), parts.error.size_bytes());
  if (!parts.codes.empty()) std::memcpy(out + at.codes, parts.codes.data(), parts.codes.size_bytes());
  write_file_atomic_unflushed(path, contents, kHomeFileMode);
}

std::optional<VectorTable> with_added_rows(const VectorTable& table,
                                           std::vector<std::pair<std::string, std::vector<float>>> added) {
  if (!table.coarse || table.uuids.empty()) return std::nullopt;
  std::sort(added.begin(), added.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::span<const float>> added_rows;
  for (size_t i = 0; i < added.size(); ++i) {
    if (i && added[i].first == added[i - 1].first) return std::nullopt;
    if (table.find(added[i].first)) return std::nullopt;
    added_rows.emplace_back(added[i].second);
  }
  const core::embed::CoarseRows::Parts old_parts = table.coarse->parts();
  // The form of a row depends on the row and the length of the first row only: an added row's
  // form, made on its own, is the one a read of every row gives it, when that length is the same.
  if (!added_rows.empty() && added_rows.front().size() != table.rows.front().size()) return std::nullopt;
  const core::embed::CoarseRows added_form(added_rows);
  const core::embed::CoarseRows::Parts new_parts = added_form.parts();
  if (!added_rows.empty() && (new_parts.length != old_parts.length || new_parts.stride != old_parts.stride))
    return std::nullopt;
  const size_t stride = old_parts.stride, count = table.uuids.size() + added.size();

  // What the merged table reads from: the table's own memory and the added rows' floats, and
  // the merged 8-bit form.
  struct Kept {
    std::shared_ptr<const void> floats;
    std::vector<std::vector<float>> added;
    std::vector<std::int8_t> codes;
    std::vector<double> scale, norm, error;
  };
  auto kept = std::make_shared<Kept>();
  kept->floats = table.floats;
  kept->added.reserve(added.size());
  kept->codes.resize(count * stride);
  kept->scale.reserve(count);
  kept->norm.reserve(count);
  kept->error.reserve(count);
  VectorTable merged;
  merged.uuids.reserve(count);
  merged.rows.reserve(count);
  auto take = [&](const core::embed::CoarseRows::Parts& parts, size_t r) {
    if (stride) std::memcpy(kept->codes.data() + merged.rows.size() * stride, parts.codes.data() + r * stride, stride);
    kept->scale.push_back(parts.scale[r]);
    kept->norm.push_back(parts.norm[r]);
    kept->error.push_back(parts.error[r]);
  };
  size_t i = 0, k = 0;
  while (i < table.uuids.size() || k < added.size()) {
    if (k == added.size() || (i < table.uuids.size() && table.uuids[i] < added[k].first)) {
      take(old_parts, i);
      merged.uuids.push_back(table.uuids[i]);
      merged.rows.push_back(table.rows[i]);
      ++i;
    } else {
      take(new_parts, k);
      merged.uuids.push_back(std::move(added[k].first));
      kept->added.push_back(std::move(added[k].second));  // the floats stay where they are: rows[] points at them
      merged.rows.emplace_back(kept->added.back());
      ++k;
    }
  }
  core::embed::CoarseRows::Parts parts;
  parts.length = old_parts.length;
  parts.stride = stride;
  parts.codes = kept->codes;
  parts.scale = kept->scale;
  parts.norm = kept->norm;
  parts.error = kept->error;
  std::optional<core::embed::CoarseRows> form = core::embed::CoarseRows::in_place(parts, kept);
  if (!form) return std::nullopt;
  merged.coarse = std::make_shared<const core::embed::CoarseRows>(std::move(*form));
  merged.floats = std::move(kept);
  return merged;
}

}  // namespace qb::memory::ledger
