/*
 * Exercises the storage under a library's home folder: blob files named by their SHA-256, packs
 * that hold several contents in one file, and the SQLite catalogue of collections, files and
 * chunks. Tests write through the library's functions, then read back through them, the file
 * system or the sqlite3 program. Several tests damage a file or change a row from outside and
 * check what the next read gives. Each test opens its own temporary library, so no state passes
 * from one to another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/library_fixture.hpp"
#include "platform/crypto/hash.hpp"
#include "testing/errors.hpp"

namespace qb::library {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing_lib::TempLibrary;

// Runs the sqlite3 program as a separate process, so it sees only what the library has committed,
// and its own writes come from another connection. Output has columns split by "|" and a newline
// after each row. A failed run is reported but does not stop the test.
std::string sqlite_cli(const fs::path& db, const std::string& sql) {
  auto r = testing::run_process({"sqlite3", db.string(), sql});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Everything but the id and the files is fixed, so two manifests made here differ only in what the
// caller passes or changes afterwards.
Manifest store_manifest(std::string id, std::vector<FileEntry> files) {
  Manifest m;
  m.collection = std::move(id);
  m.title = "T";
  m.author = "ann";
  m.created_at = "2026-01-01T00:00:00.000Z";
  m.model = "minilm-l6";
  m.files = std::move(files);
  return m;
}

TEST(LibraryStore, OpeningCreatesTheHomeBlobFolderAndSchemaOnceAndRefusesAForeignFile) {
  TempLibrary t;
  const fs::path db = t.dir / "home" / "library.db";
  EXPECT_TRUE(fs::is_directory(t.dir / "home" / "blobs"));
  // The filters drop the tables that FTS5 keeps for itself behind chunks_fts and SQLite's own
  // internal entries. What is left is the library's own schema.
  EXPECT_EQ(sqlite_cli(db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'chunks_fts_%' "
                           "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            "chunks\nchunks_fts\ncollections\nfiles\nfiles_sha\nindexed\npacked_blobs\nseen_versions\nuploaded\n");
  // WAL mode is stored in the database file, which is why another process can read it back.
  EXPECT_EQ(sqlite_cli(db, "PRAGMA journal_mode"), "wal\n");
  // A second open over the same file changes nothing and works.
  Library again = open_library(t.dir / "home", TempLibrary::settings());
  EXPECT_EQ(chunk_count(again), 0);

  // 4096 bytes of "x" lack the SQLite header, so this is no database. Just the fact of an error is
  // checked, not its text.
  testing::write_file(t.dir / "bad" / "library.db", std::string(4096, 'x'));
  EXPECT_NE(error_of([&] { open_library(t.dir / "bad", TempLibrary::settings()); }), testing::kNoError);
}

TEST(LibraryStore, BlobsAreCheckedOnWriteAndReadAndDamageIsRepaired) {
  TempLibrary t;
  const std::string content = "hello blob";
  const std::string name = sha256_hex(content);
  // A blob's folder is named by the first two characters of its hash, here "aa". That no such
  // folder exists afterwards shows that a refused write leaves nothing behind.
  EXPECT_EQ(error_of([&] { write_blob(t.lib, std::string(64, 'a'), content); }), "content does not match its hash");
  EXPECT_FALSE(fs::exists(t.dir / "home" / "blobs" / "aa"));

  write_blob(t.lib, name, content);
  const fs::path path = blob_path(t.lib, name);
  EXPECT_EQ(path, t.dir / "home" / "blobs" / name.substr(0, 2) / name);
  EXPECT_EQ(library_remote_helper(t.lib, name), content);
  // Only the blob: no temporary file left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  // The file keeps its name but no longer matches it. Reading must give nothing rather than wrong
  // bytes, and write_blob must not take the existing file as proof that the content is stored.
  testing::write_file(path, "damaged");
  EXPECT_EQ(library_remote_helper(t.lib, name), std::nullopt);
  write_blob(t.lib, name, content);
  EXPECT_EQ(library_remote_helper(t.lib, name), content);

  EXPECT_EQ(library_remote_helper(t.lib, sha256_hex("missing")), std::nullopt);
  // Empty content is a valid blob: it reads back as an empty string, which differs from the
  // nullopt given for a missing one.
  write_blob(t.lib, sha256_hex(""), "");
  EXPECT_EQ(library_remote_helper(t.lib, sha256_hex("")), "");
}

// Contents fetched together lie in one pack, found by their recorded places and checked as
// loose blobs are: a loose blob of the same content is read first, and damage to the pack, or
// a recorded place that is not a pack's, reads as absence.
TEST(LibraryStore, PackedBlobsAreReadBesideLooseOnesAndDamageShowsAsAbsence) {
  // The empty content in the middle takes no bytes, so the three start at offsets 0, 13 and 13 and
  // the whole pack is 26 bytes long.
  const std::vector<std::string> contents = {"first packed\n", "", "third packed\n"};
  // The error_code forms keep a missing packs folder from throwing. It then gives an empty list,
  // which the tests of unrecorded and empty packs rely on.
  const auto packs_of = [](const TempLibrary& t) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(t.dir / "home" / "blobs" / "packs", ec), end; !ec && it != end; it.increment(ec))
      found.push_back(it->path());
    return found;
  };
  // Puts all contents into one pack and returns its path. The order matters: add gathers the
  // bytes, and record gives the pack its name and makes its contents findable. An empty path comes
  // back if no pack was made, so a failed check does not lead to front() on an empty vector.
  const auto packed = [&](TempLibrary& t) {
    BlobPack pack(t.lib);
    for (const std::string& c : contents) EXPECT_TRUE(pack.add(sha256_hex(c), c));
    pack.record(t.lib);
    const std::vector<fs::path> packs = packs_of(t);
    EXPECT_EQ(packs.size(), 1u);
    return packs.empty() ? fs::path() : packs.front();
  };

  {
    TempLibrary t;
    const fs::path pack = packed(t);
    // A pack is the plain contents end to end, with no header or separators. An offset is
    // therefore the sum of the sizes before it.
    EXPECT_EQ(testing::read_file(pack), contents[0] + contents[1] + contents[2]);
    for (const std::string& c : contents) {
      EXPECT_EQ(library_remote_helper(t.lib, sha256_hex(c)), c);
      EXPECT_FALSE(fs::exists(blob_path(t.lib, sha256_hex(c))));  // no loose blob made
    }
    const std::optional<BlobPlace> place = blob_place(t.lib, sha256_hex(contents[2]));
    ASSERT_TRUE(place.has_value());
    EXPECT_EQ(place->file, pack);
    EXPECT_EQ(place->offset, contents[0].size());
    EXPECT_EQ(place->size, contents[2].size());
    std::string out;
    // The last argument is the largest size accepted: 12 refuses this content of 13 bytes, and 13
    // lets it through.
    EXPECT_FALSE(read_blob_place(*place, out, contents[2].size() - 1));  // larger than asked for: unread
    EXPECT_TRUE(read_blob_place(*place, out, contents[2].size()));
    EXPECT_EQ(out, contents[2]);
    // A loose blob of a packed content is the one read.
    write_blob(t.lib, sha256_hex(contents[0]), contents[0]);
    EXPECT_EQ(blob_place(t.lib, sha256_hex(contents[0]))->file, blob_path(t.lib, sha256_hex(contents[0])));
    // A second open finds them too.
    Library again = open_library(t.dir / "home", TempLibrary::settings());
    EXPECT_EQ(library_remote_helper(again, sha256_hex(contents[2])), contents[2]);
  }
  {
    // Until it is recorded a pack has no name, and a pack of nothing makes no file.
    TempLibrary t;
    // This pack is still open while the folder is listed, so its bytes must not show up there
    // under any name before record is called.
    BlobPack given_up(t.lib);
    EXPECT_TRUE(given_up.add(sha256_hex(contents[0]), contents[0]));
    EXPECT_TRUE(packs_of(t).empty());
    BlobPack empty(t.lib);
    empty.record(t.lib);
    EXPECT_TRUE(packs_of(t).empty());
    EXPECT_EQ(library_remote_helper(t.lib, sha256_hex(contents[0])), std::nullopt);
  }

  // Each case is a label for failure messages and a step that spoils the pack, or its recorded
  // place, after packing is complete.
  struct Damage {
    std::string what;
    std::function<void(TempLibrary&, const fs::path&)> make;
  };
  // The third content lies at bytes 13 to 26. Forty "x" still cover that range, so only the hash
  // can tell that the bytes are wrong. Cutting the file to 20 bytes takes the last 6 of them away.
  const std::vector<Damage> damages = {
      {"bytes changed", [](TempLibrary&, const fs::path& p) { testing::write_file(p, std::string(40, 'x')); }},
      {"cut short", [](TempLibrary&, const fs::path& p) { fs::resize_file(p, 20); }},
      {"removed", [](TempLibrary&, const fs::path& p) { fs::remove(p); }},
      {"place outside the packs",
       [&](TempLibrary& t, const fs::path&) {
         testing::write_file(t.dir / "home" / "stray", contents[2]);
         // The pack itself stays whole here. Absence is still expected, so the place recorded last
         // has to replace the sound one from packing.
         record_packed_blobs(t.lib, "../stray", {{sha256_hex(contents[2]), 0, contents[2].size()}});
       }},
  };
  // A fresh library for each case is needed because the repair at the end leaves a loose blob,
  // which is read before any pack and would hide the next damage.
  for (const Damage& d : damages) {
    TempLibrary t;
    const fs::path pack = packed(t);
    d.make(t, pack);
    EXPECT_EQ(library_remote_helper(t.lib, sha256_hex(contents[2])), std::nullopt) << d.what;
    // Stored again, the content is whole once more.
    write_blob(t.lib, sha256_hex(contents[2]), contents[2]);
    EXPECT_EQ(library_remote_helper(t.lib, sha256_hex(contents[2])), contents[2]) << d.what;
  }
}

// Fetched contents are written before any look for the blob: the outcome is write_blob's, with a
// sound blob kept as the very file it was.
TEST(LibraryStore, CheckedBlobsKeepASoundBlobAndRepairADamagedOne) {
  TempLibrary t;
  const std::string content = "fetched blob";
  const std::string name = sha256_hex(content);
  const fs::path path = blob_path(t.lib, name);
  // Any other count means a temporary file was left beside the blob. Call it only once the blob's
  // folder exists, since this directory_iterator throws on a missing folder.
  const auto only_the_blob = [&] {
    return std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()) == 1;
  };
  write_checked_blob(t.lib, name, content);  // its folder made on the way
  EXPECT_EQ(library_remote_helper(t.lib, name), content);
  EXPECT_TRUE(only_the_blob());

  // The inode number identifies the file itself. Renaming a new file over the old one would give
  // the same path and content but another inode, so equal numbers show that the sound blob was
  // left alone.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  write_checked_blob(t.lib, name, content);
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced
  EXPECT_TRUE(only_the_blob());

  testing::write_file(path, "damaged");
  write_checked_blob(t.lib, name, content);
  EXPECT_EQ(library_remote_helper(t.lib, name), content);
  EXPECT_TRUE(only_the_blob());
}

TEST(LibraryStore, UpsertKeepsAbsentSourceAndKeyAndLeavesExactlyTheManifestFiles) {
  TempLibrary t;
  // No blob exists for these hashes: the catalogue takes a manifest without looking for its
  // contents.
  const std::string h1(64, '1'), h2(64, '2');
  upsert_collection(t.lib, store_manifest("docs", {{"a.md", h1, 3, false}, {"b.md", h2, 4, false}}), "/src/docs",
                    true, "k1");
  // The second manifest drops a.md and names b.md twice, and the later entry wins in the files
  // table. The absent source and key leave "/src/docs" and "k1" in place, while pending is
  // overwritten with false.
  upsert_collection(t.lib, store_manifest("docs", {{"b.md", h1, 5, false}, {"b.md", h2, 6, false}}), std::nullopt,
                    false, std::nullopt);
  const fs::path db = t.dir / "home" / "library.db";
  EXPECT_EQ(sqlite_cli(db, "SELECT source, pending, version_key FROM collections"), "/src/docs|0|k1\n");
  EXPECT_EQ(sqlite_cli(db, "SELECT path, sha256, size FROM files"), "b.md|" + h2 + "|6\n");

  auto summaries = collection_summaries(t.lib);
  ASSERT_EQ(summaries.size(), 1u);
  // Summaries count the manifest's entries, not the rows of the files table: 5 + 6 bytes in 2
  // files, although the table holds one row for b.md.
  EXPECT_EQ(summaries[0].bytes, 11u);
  EXPECT_EQ(summaries[0].files, 2u);
  EXPECT_FALSE(summaries[0].pending);

  Manifest gone = store_manifest("docs", {});
  gone.deleted = true;
  // A deleted collection keeps its row. collection_manifest and the summaries hide it, but
  // stored_manifest still finds it, and as it is pending the removal can still be pushed.
  upsert_collection(t.lib, gone, std::nullopt, true, std::nullopt);
  EXPECT_EQ(collection_manifest(t.lib, "docs"), std::nullopt);
  EXPECT_TRUE(stored_manifest(t.lib, "docs").has_value());
  EXPECT_TRUE(collection_summaries(t.lib).empty());
  EXPECT_EQ(pending_manifests(t.lib).size(), 1u);
  EXPECT_EQ(sqlite_cli(db, "SELECT COUNT(*) FROM files"), "0\n");

  // One row that does not parse fails every list.
  sqlite_cli(db, "INSERT INTO collections (id, manifest) VALUES ('zz', 'not json')");
  EXPECT_NE(error_of([&] { all_manifests(t.lib); }), testing::kNoError);
  EXPECT_NE(error_of([&] { collection_summaries(t.lib); }), testing::kNoError);
}

TEST(LibraryStore, RememberedTeamsAreReadAgainOnceAnotherConnectionWrites) {
  TempLibrary t;
  Manifest m = store_manifest("docs", {});
  m.team = "crew";
  upsert_collection(t.lib, m, std::nullopt, false, std::nullopt);
  // The caller owns this memory of teams and passes it to each lookup. Both the known team of
  // "docs" and the absence of "other" must be dropped once someone else writes to the database.
  CollectionTeams known;
  EXPECT_EQ(collection_team(t.lib, "docs", known), "crew");
  EXPECT_EQ(collection_team(t.lib, "other", known), std::nullopt);
  // Another process moves the collection to another team and adds the other one.
  const fs::path db = t.dir / "home" / "library.db";
  // Changing the manifest text through the sqlite3 program bypasses the library completely, so the
  // new team can only be noticed from the database.
  sqlite_cli(db, "UPDATE collections SET manifest = json_set(manifest, '$.team', 'guild') WHERE id = 'docs'");
  sqlite_cli(db, "INSERT INTO collections (id, manifest) VALUES ('other', json_object('team', 'crew'))");
  EXPECT_EQ(collection_team(t.lib, "docs", known), "guild");
  EXPECT_EQ(collection_team(t.lib, "other", known), "crew");
  // As does another connection of this process.
  {
    // The collection stays and only its team is taken away, so the lookup gives nullopt just as it
    // does for an unknown collection.
    Library second = open_library(t.dir / "home", TempLibrary::settings());
    m.team.reset();
    upsert_collection(second, m, std::nullopt, false, std::nullopt);
  }
  EXPECT_EQ(collection_team(t.lib, "docs", known), std::nullopt);
}

TEST(LibraryStore, ChunksAreStoredOnceWithTheirFullTextRows) {
  TempLibrary t;
  const std::string h(64, 'c');
  mark_not_indexed(t.lib, h);
  // The mark made first wins: chunks for a content marked as not indexed are dropped, and its
  // state does not change.
  store_chunks(t.lib, h, {Chunk{0, 1, 2, "ignored", {1.0f}}});
  EXPECT_EQ(index_state(t.lib, h), IndexState::NotIndexed);
  EXPECT_TRUE(chunks_of(t.lib, h).empty());

  const std::string g(64, 'd');
  EXPECT_EQ(index_state(t.lib, g), IndexState::Absent);
  // Two chunks with one number: the second is ignored and gets no full-text row of its own.
  store_chunks(t.lib, g, {Chunk{1, 35, 41, "second window", {0.5f, -0.25f}},
                          Chunk{0, 1, 40, "first window", {1.0f}}, Chunk{0, 1, 40, "duplicate", {2.0f}}});
  EXPECT_EQ(index_state(t.lib, g), IndexState::Indexed);
  auto chunks = chunks_of(t.lib, g);
  ASSERT_EQ(chunks.size(), 2u);
  // chunks_of returns chunks by number, not in the order they were stored, and of the two numbered
  // 0 the first one given is kept.
  EXPECT_EQ(chunks[0], (Chunk{0, 1, 40, "first window", {1.0f}}));
  EXPECT_EQ(chunks[1], (Chunk{1, 35, 41, "second window", {0.5f, -0.25f}}));
  const fs::path db = t.dir / "home" / "library.db";
  // Row ids follow the order of storing, so "second window" has 1. The ignored duplicate would
  // have shown up as a third row.
  EXPECT_EQ(sqlite_cli(db, "SELECT rowid, text FROM chunks_fts ORDER BY rowid"), "1|second window\n2|first window\n");
  // FTS5's integrity-check command fails with an error if the full-text index disagrees with its
  // content, so reaching "ok" means that both agree.
  EXPECT_EQ(sqlite_cli(db, "INSERT INTO chunks_fts(chunks_fts) VALUES('integrity-check'); SELECT 'ok'"), "ok\n");

  // Counted only while a file holds the content.
  EXPECT_EQ(chunk_count(t.lib), 0);
  upsert_collection(t.lib, store_manifest("x", {{"f", g, 1, true}}), std::nullopt, true, std::nullopt);
  EXPECT_EQ(chunk_count(t.lib), 2);
  EXPECT_EQ(file_entry(t.lib, "x", "f"), (FileEntry{"f", g, 1, true}));

  // One call does two things: it records the version as seen and clears the pending flag that the
  // upsert above had set.
  mark_collection_synced(t.lib, "x", "v1");
  EXPECT_TRUE(is_version_seen(t.lib, "v1"));
  EXPECT_FALSE(pending_manifests(t.lib).size());
  EXPECT_FALSE(is_uploaded(t.lib, "k"));
  mark_uploaded(t.lib, "k");
  EXPECT_TRUE(is_uploaded(t.lib, "k"));
}

}  // namespace
}  // namespace qb::library
