// The file of vectors beside ledger.db: made at a read from SQLite, read in place while the table
// stays as it was, merged with the rows appended since while it holds the rest of the table as it
// is, and never used once the table changed otherwise or when the file does not hold together.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <span>
#include <string>

#include "core/embed/coarse_dots.hpp"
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

// The 8-bit form compared bit for bit with the one made from the same rows at once.
void expect_form_of_its_rows(const ledger::VectorTable& table, const std::string& what) {
  ASSERT_TRUE(table.coarse) << what;
  const core::embed::CoarseRows made(table.rows);
  const auto a = table.coarse->parts(), b = made.parts();
  EXPECT_EQ(a.length, b.length) << what;
  EXPECT_EQ(a.stride, b.stride) << what;
  EXPECT_TRUE(std::ranges::equal(a.codes, b.codes)) << what;
  auto same = [](std::span<const double> x, std::span<const double> y) {
    return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size_bytes()) == 0;
  };
  EXPECT_TRUE(same(a.scale, b.scale) && same(a.norm, b.norm) && same(a.error, b.error)) << what;
}

std::string hex_of(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class AppendedVectorFile : public VectorFile {
 protected:
  static constexpr int kRows = 64;
  // Rows at rowids 10, 20, ... with uuids "r100", "r102", ...: room between them for rows
  // appended and for rows put below the last rowid.
  void SetUp() override {
    for (int i = 0; i < kRows; ++i)
      ledger_.db().execute("INSERT INTO vectors (rowid, uuid, vec) VALUES (?1, ?2, ?3)",
                           {int64_t{10} * (i + 1), "r" + std::to_string(100 + 2 * i),
                            sqlite::Blob(ledger::encode_vector(filled(384, static_cast<float>(i))))});
    ledger::vector_table(ledger_);
  }
  void shell(const std::string& sql) {
    auto run = qb::testing::run_process({"sqlite3", (dir_ / "ledger.db").string(), sql});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  std::string vector_hex(float first) {
    const auto blob = ledger::encode_vector(filled(384, first));
    return hex_of(std::string(blob.begin(), blob.end()));
  }
};

TEST_F(AppendedVectorFile, AnAppendIsMergedInAndTheFileMadeAgainOnlyOnceTheAppendsAreMany) {
  // Appended in the middle of the uuid order and at both ends, by this program and by another.
  const std::vector<std::function<void()>> appends = {
      [&] { put("r101", filled(384, 0.5f)); },
      [&] { shell("INSERT INTO vectors (uuid, vec) VALUES ('r000', X'" + vector_hex(-1) + "')"); },
      [&] { put("r999", filled(384, 99)); },
  };
  for (size_t k = 0; k < appends.size(); ++k) {
    const FileId before = id();
    appends[k]();
    ledger::VectorTable read = ledger::vector_table(ledger_);
    EXPECT_EQ(bits_of(rows_of(read)), bits_of(stored())) << k;
    expect_form_of_its_rows(read, std::to_string(k));
    // Two appends are not yet more than a 32nd of 64 rows; the third is.
    const bool made_again = (k + 1) * 32 > kRows;
    EXPECT_EQ(id() != before, made_again) << k;
    // Read again: the same table, from the file as it now is.
    const FileId after = id();
    ledger::VectorTable again = ledger::vector_table(ledger_);
    EXPECT_EQ(bits_of(rows_of(again)), bits_of(stored())) << k;
    expect_form_of_its_rows(again, std::to_string(k));
    EXPECT_EQ(id(), after) << k;
  }
  // The file made again holds the appended rows itself.
  std::optional<ledger::VectorCache> kept = ledger::read_vector_cache(file(), *ledger::vectors_version(ledger_));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->source.appended, ledger::vectors_appended(ledger_));
  EXPECT_EQ(bits_of(rows_of(kept->table)), bits_of(stored()));
}

TEST_F(AppendedVectorFile, AnyOtherChangeOfTheRowsTheFileHoldsMakesItAgainFromTheTable) {
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"a row updated",
       [&] {
         ledger_.db().execute("UPDATE vectors SET vec = ?1 WHERE uuid = 'r110'",
                              {sqlite::Blob(ledger::encode_vector(filled(384, 7)))});
       }},
      {"a row deleted", [&] { ledger_.db().execute("DELETE FROM vectors WHERE uuid = 'r112'"); }},
      {"a row replaced (a new rowid, no delete trigger)", [&] { put("r114", filled(384, 8)); }},
      {"a row put below the last rowid",
       [&] {
         ledger_.db().execute("INSERT INTO vectors (rowid, uuid, vec) VALUES (15, 'r103', ?1)",
                              {sqlite::Blob(ledger::encode_vector(filled(384, 9)))});
       }},
      {"a row replaced by its rowid",
       [&] {
         ledger_.db().execute("INSERT OR REPLACE INTO vectors (rowid, uuid, vec) VALUES (40, 'r105', ?1)",
                              {sqlite::Blob(ledger::encode_vector(filled(384, 10)))});
       }},
      {"a row deleted by another program", [&] { shell("DELETE FROM vectors WHERE uuid = 'r120'"); }},
      {"a row updated by another program",
       [&] { shell("UPDATE vectors SET vec = X'" + vector_hex(11) + "' WHERE uuid = 'r122'"); }},
  };
  for (const auto& [what, change] : changes) {
    const std::string mark = *ledger::vectors_version(ledger_);
    const FileId before = id();
    change();
    EXPECT_NE(*ledger::vectors_version(ledger_), mark) << what;
    ledger::VectorTable read = ledger::vector_table(ledger_);
    EXPECT_EQ(bits_of(rows_of(read)), bits_of(stored())) << what;
    expect_form_of_its_rows(read, what);
    EXPECT_NE(id(), before) << what;
  }
}

TEST_F(AppendedVectorFile, AppendsThatDoNotAddUpAreReadFromTheTable) {
  // The count of appends says one, the table has none above the file's last rowid (as after a
  // VACUUM renumbered the rows): the file cannot tell which of its rows are still there.
  ledger_.db().execute(
      "INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_appended', "
      "coalesce((SELECT CAST(v AS INTEGER) FROM meta WHERE k = 'vectors_appended'), 0) + 1)");
  const FileId before = id();
  EXPECT_EQ(bits_of(rows_of(ledger::vector_table(ledger_))), bits_of(stored()));
  EXPECT_NE(id(), before);
}

TEST_F(VectorFile, TheEarlierTriggerThatRenewedTheMarkAtEveryInsertGoesAtTheNextOpen) {
  ledger_.db().exec(
      "CREATE TRIGGER vectors_inserted AFTER INSERT ON vectors BEGIN "
      "INSERT OR REPLACE INTO meta (k, v) VALUES ('vectors_version', lower(hex(randomblob(16)))); END;");
  ledger::Ledger reopened = ledger::open_ledger(dir_ / "ledger.db");
  EXPECT_FALSE(sqlite::query_optional(reopened.db(), "SELECT 1 FROM sqlite_master WHERE name = 'vectors_inserted'", {},
                                      sqlite::first_int64));
  const std::string mark = *ledger::vectors_version(reopened);
  reopened.db().execute("INSERT INTO vectors (uuid, vec) VALUES ('z', ?1)",
                        {sqlite::Blob(ledger::encode_vector(filled(384, 1)))});
  EXPECT_EQ(*ledger::vectors_version(reopened), mark);
  EXPECT_EQ(ledger::vectors_appended(reopened), 1u);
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
