// The file of vectors beside ledger.db: made at a read from SQLite, read in place while the table
// stays as it was, and never used once the table changed or when the file does not hold together.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "memory/home_files.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/ledger/vector_cache.hpp"
#include "memory/memory_test_support.hpp"
#include "platform/fs/files.hpp"

namespace qb::memory::test {
namespace {

using VectorRows = std::vector<std::pair<std::string, std::vector<float>>>;

VectorRows rows_of(const ledger::VectorTable& table) {
  VectorRows out;
  for (size_t i = 0; i < table.uuids.size(); ++i)
    out.emplace_back(table.uuids[i], std::vector<float>(table.rows[i].begin(), table.rows[i].end()));
  return out;
}

// Compared bit for bit: a NaN is the same NaN.
std::vector<std::pair<std::string, std::vector<uint32_t>>> bits_of(const VectorRows& rows) {
  std::vector<std::pair<std::string, std::vector<uint32_t>>> out;
  for (const auto& [uuid, v] : rows) {
    std::vector<uint32_t> bits(v.size());
    std::memcpy(bits.data(), v.data(), v.size() * 4);
    out.emplace_back(uuid, std::move(bits));
  }
  return out;
}

std::vector<float> filled(size_t n, float first) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = first + 0.25f * static_cast<float>(i);
  return v;
}

struct FileId {
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

class VectorFile : public LedgerTest {
 protected:
  std::filesystem::path file() const { return dir_ / "ledger.db.vectors"; }
  void put(const std::string& uuid, const std::vector<float>& v) {
    ledger_.db().execute("INSERT OR REPLACE INTO vectors (uuid, vec) VALUES (?1, ?2)",
                         {uuid, sqlite::Blob(ledger::encode_vector(v))});
  }
  // The table as SQLite has it, in uuid order.
  VectorRows stored() {
    VectorRows rows = ledger::all_vectors(ledger_);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return rows;
  }
  FileId id() const {
    struct stat st {};
    if (::stat(file().c_str(), &st) != 0) return {};
    return {st.st_ino};
  }
  void fill() {
    std::vector<float> odd = filled(384, -3);
    odd[5] = std::numeric_limits<float>::quiet_NaN();
    put("c", filled(384, 1));
    put("a", odd);
    put("b", filled(5, 100));  // a row of another length
  }
};

TEST_F(VectorFile, MadeAtTheFirstReadAndReadInPlaceUntilTheTableChanges) {
  fill();
  EXPECT_FALSE(std::filesystem::exists(file()));
  ledger::VectorTable first = ledger::vector_table(ledger_);
  EXPECT_EQ(bits_of(rows_of(first)), bits_of(stored()));
  ASSERT_TRUE(std::filesystem::exists(file()));
  EXPECT_EQ(std::filesystem::status(file()).permissions(), kHomeFileMode);
  ASSERT_TRUE(first.coarse);
  EXPECT_EQ(first.coarse->size(), 3u);

  // Read again: the file, as it is (a read from SQLite writes a new one).
  const FileId made = id();
  ledger::VectorTable again = ledger::vector_table(ledger_);
  EXPECT_EQ(id(), made);
  EXPECT_EQ(bits_of(rows_of(again)), bits_of(stored()));
  ASSERT_TRUE(again.coarse);
  EXPECT_EQ(again.coarse->size(), 3u);
  EXPECT_EQ(again.find("b"), std::optional<size_t>(1));

  // Every kind of change, whoever makes it, is read from SQLite and makes the file again.
  const std::vector<std::function<void()>> changes = {
      [&] { put("d", filled(384, 7)); },
      [&] { put("a", filled(384, 8)); },  // replaced
      [&] {
        ledger_.db().execute("UPDATE vectors SET vec = ?1 WHERE uuid = 'c'",
                             {sqlite::Blob(ledger::encode_vector(filled(384, 9)))});
      },
      [&] { ledger_.db().execute("DELETE FROM vectors WHERE uuid = 'b'"); },
      [&] {
        Episode e;
        e.uuid = "e";
        e.author = "ann";
        e.created_at = "2025-01-01T00:00:00Z";
        e.text = "learning e";
        ledger::store_vector(ledger_, e, filled(384, 10));
      },
      [&] {
        // Another program, on a connection of its own.
        auto shell = qb::testing::run_process(
            {"sqlite3", (dir_ / "ledger.db").string(), "DELETE FROM vectors WHERE uuid = 'd'"});
        EXPECT_EQ(shell.status, 0) << shell.err;
      },
      [&] { ledger_.db().execute("DELETE FROM vectors"); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const FileId before = id();
    changes[i]();
    ledger::VectorTable read = ledger::vector_table(ledger_);
    EXPECT_EQ(bits_of(rows_of(read)), bits_of(stored())) << i;
    EXPECT_NE(id(), before) << i;
    const FileId after = id();
    EXPECT_EQ(bits_of(rows_of(ledger::vector_table(ledger_))), bits_of(stored())) << i;
    EXPECT_EQ(id(), after) << i;
  }
}

TEST_F(VectorFile, AFileThatDoesNotHoldTogetherOrIsOfAnotherTableIsNotUsed) {
  fill();
  ledger::vector_table(ledger_);
  const std::string good = read_file(file());
  const std::string mark = *ledger::vectors_version(ledger_);

  // A file of another ledger, with the same layout and other vectors.
  qb::testing::TempDir other_dir;
  ledger::Ledger other = ledger::open_ledger(other_dir / "ledger.db");
  other.db().execute("INSERT INTO vectors (uuid, vec) VALUES ('a', ?1)",
                     {sqlite::Blob(ledger::encode_vector(filled(384, 50)))});
  ledger::vector_table(other);
  const std::string foreign = read_file(other_dir / "ledger.db.vectors");

  auto patched = [&](size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"cut short", good.substr(0, good.size() - 1)},
      {"longer", good + "x"},
      {"another magic", patched(0, "QBVECS0")},
      {"a uuid's end past the uuid bytes", patched(192, std::string(8, '\xff'))},
      {"a row's end before the one before it", patched(192 + 16 + 8, std::string(8, '\0'))},
      {"another table's file", foreign},
  };
  for (const auto& [what, contents] : cases) {
    write_file_atomic(file(), contents);
    EXPECT_FALSE(ledger::read_vector_cache(file(), mark)) << what;
    EXPECT_EQ(bits_of(rows_of(ledger::vector_table(ledger_))), bits_of(stored())) << what;
    // Made again from the table.
    EXPECT_EQ(read_file(file()), good) << what;
  }

  // The mark is the file's name for the table: another one does not match.
  EXPECT_TRUE(ledger::read_vector_cache(file(), mark));
  EXPECT_FALSE(ledger::read_vector_cache(file(), mark + "0"));
  EXPECT_FALSE(ledger::read_vector_cache(dir_ / "missing.vectors", mark));
}

TEST_F(VectorFile, ALedgerWithoutAMarkGetsOneAtItsNextOpen) {
  fill();
  ledger_.db().execute("DELETE FROM meta WHERE k = 'vectors_version'");
  EXPECT_FALSE(ledger::vectors_version(ledger_));
  // Without a mark nothing can tell whether a file is of this table: none is used or made.
  EXPECT_EQ(bits_of(rows_of(ledger::vector_table(ledger_))), bits_of(stored()));
  EXPECT_FALSE(std::filesystem::exists(file()));

  ledger::Ledger reopened = ledger::open_ledger(dir_ / "ledger.db");
  std::optional<std::string> mark = ledger::vectors_version(reopened);
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->size(), 32u);
  ledger::vector_table(reopened);
  EXPECT_TRUE(std::filesystem::exists(file()));
  // A later open keeps it.
  EXPECT_EQ(ledger::vectors_version(*std::make_unique<ledger::Ledger>(ledger::open_ledger(dir_ / "ledger.db"))), mark);
}

}  // namespace
}  // namespace qb::memory::test
