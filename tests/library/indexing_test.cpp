/*
 * Checks how text is cut into chunks, which files of a folder enter a collection, and what is
 * stored, indexed and left behind on removal. Most tests open a `TempLibrary`, whose user is
 * `ann`, write files beside its home, call `add_folder` and then read the manifest back. The
 * library keeps its state between calls, so the order inside a test counts: a second add builds on
 * the first, and a removal leaves a tombstone that later calls see.
 */
#include "library/indexing.hpp"

#include <gtest/gtest.h>

#include "library/blobs.hpp"
#include "library/library_fixture.hpp"
#include "platform/crypto/hash.hpp"
#include "testing/errors.hpp"

namespace qb::library {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing_lib::TempLibrary;

std::string numbered_lines(size_t n) {
  std::string text;
  for (size_t i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

std::vector<std::string> manifest_paths(Library& lib, const std::string& id) {
  std::vector<std::string> out;
  // The result is dereferenced unchecked, so the collection must exist and not be removed. The
  // local variable also keeps the manifest alive while the loop walks its files.
  const auto manifest = collection_manifest(lib, id);
  for (const auto& f : manifest->files) out.push_back(f.path);
  return out;
}

TEST(LibraryIndexing, ChunkWindowsOverlapSkipBlankWindowsAndCutAtCharacters) {
  struct Case {
    std::string text;
    std::vector<std::pair<uint64_t, uint64_t>> lines;
  };
  std::string blank_then_text(40, '\n');
  blank_then_text += "x\n";
  // A window holds 40 lines and the next starts 34 further on, so neighbours share six. For 75
  // lines that gives 1-40, 35-74 and 69-75. With 40 lines the first window already reaches the end
  // and no second one follows.
  const std::vector<Case> cases = {
      {"", {}},
      {numbered_lines(40), {{1, 40}}},
      {numbered_lines(41), {{1, 40}, {35, 41}}},
      {numbered_lines(75), {{1, 40}, {35, 74}, {69, 75}}},
      {blank_then_text, {{35, 41}}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_text(c.text);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (size_t i = 0; i < chunks.size(); ++i) {
      // Numbers count the chunks kept, not the windows tried: when the blank window 1-40 is
      // skipped, the chunk at 35-41 is still number 0.
      EXPECT_EQ(chunks[i].n, i);
      got.emplace_back(chunks[i].start_line, chunks[i].end_line);
    }
    EXPECT_EQ(got, c.lines) << c.text.size();
  }
  // Line ends are normalised to a bare newline, and the last one is dropped from the chunk.
  EXPECT_EQ(chunk_text("a\r\nb\r\n")[0].text, "a\nb");
  // 1,999 bytes then a two-byte character: cut before it.
  auto cut = chunk_text(std::string(1999, 'x') + "\xc3\xa9" + std::string(1000, 'y'));
  // A cut at 2,000 bytes would split the character and leave invalid UTF-8 at the end of the
  // chunk.
  EXPECT_EQ(cut[0].text, std::string(1999, 'x'));
}

TEST(LibraryIndexing, WalkAgreesWithGitCheckIgnore) {
  TempLibrary t;
  const fs::path above = t.dir / "above";
  const fs::path src = above / "docs";
  // This rule lies above the folder that is added, so the walk has to look at parent folders to
  // drop `drop.log`. The `!keep.log` further down must win over it, as the deeper file has the
  // last word.
  testing::write_file(above / ".gitignore", "*.log\n");
  // `check-ignore` needs a repository, and making `above` its root puts both ignore files within
  // git's view.
  ASSERT_EQ(testing::run_process({"git", "init", "-q", above.string()}).status, 0);
  testing::write_file(src / ".gitignore", "build/\n!keep.log\n");
  testing::write_file(src / ".ignore", "secret.txt\n");
  testing::write_file(src / "keep.log", "kept by negation\n");
  testing::write_file(src / "drop.log", "dropped\n");
  testing::write_file(src / "build" / "out.txt", "built\n");
  testing::write_file(src / "secret.txt", "nope\n");
  testing::write_file(src / "sub" / ".hidden", "hidden files count\n");
  testing::write_file(src / "sub" / "readme.md", "# Read me\n");
  // The link leads to a file that is taken, but `link.md` itself is absent from the expected
  // paths: links are not followed.
  fs::create_symlink(src / "sub" / "readme.md", src / "link.md");

  auto report = add_folder(t.lib, src.string(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(report.collection, "docs");
  const std::vector<std::string> got = manifest_paths(t.lib, "docs");
  EXPECT_EQ(got, (std::vector<std::string>{".gitignore", ".ignore", "keep.log", "sub/.hidden", "sub/readme.md"}));

  // git's own answer for the files it could see (".ignore" rules are ours alone).
  for (const std::string& p : {"keep.log", "drop.log", "build/out.txt", "sub/readme.md", "sub/.hidden"}) {
    // With `--no-index` git judges by the rules alone, and exit status 0 means that the path is
    // ignored.
    auto r = testing::run_process({"git", "-C", above.string(), "check-ignore", "--no-index", "-q", "docs/" + p});
    const bool git_ignores = r.status == 0;
    const bool we_took = std::find(got.begin(), got.end(), p) != got.end();
    // The two flags must differ: a path is either ignored by git or taken by the walk.
    EXPECT_NE(git_ignores, we_took) << p;
  }
}

TEST(LibraryIndexing, AddStoresBlobsIndexesNewTextOnceAndSkipsWhatItMust) {
  TempLibrary t;
  const fs::path src = t.dir / "My Docs";
  testing::write_file(src / "a.md", numbered_lines(41));
  testing::write_file(src / "same.md", numbered_lines(41));
  testing::write_file(src / "empty.txt", "");
  // The NUL is the last of the first 8192 bytes, which makes the file binary. In `late-nul.txt` it
  // comes one byte later, and the file counts as text.
  std::string binary(8192, 'x');
  binary[8191] = '\0';
  testing::write_file(src / "bin.dat", binary);
  std::string text_after_probe(8193, 'x');
  text_after_probe[8192] = '\0';
  testing::write_file(src / "late-nul.txt", text_after_probe);
  // One byte over 1 MiB is still stored but not indexed, whereas one byte over `kMaxFileBytes`
  // keeps a file out of the collection altogether. Hence six files out of the seven written.
  testing::write_file(src / "big.txt", std::string((1u << 20) + 1, 'b'));
  testing::write_file(src / "huge.bin", std::string(kMaxFileBytes + 1, 'h'));

  auto report = add_folder(t.lib, src.string(), std::nullopt, std::nullopt, "team-1");
  EXPECT_EQ(report.collection, "my-docs");
  EXPECT_EQ(report.files, 6u);
  EXPECT_EQ(report.newly_indexed, 2u);  // a.md (same.md shares it) and late-nul.txt
  // The 41 lines of `a.md` make two windows and the single line of `late-nul.txt` makes one.
  EXPECT_EQ(report.chunks, 3u);
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"huge.bin: larger than 25 MB"}));

  const Manifest m = *collection_manifest(t.lib, "my-docs");
  EXPECT_EQ(m.title, "My Docs");
  EXPECT_EQ(m.author, "ann");
  EXPECT_EQ(m.team, "team-1");
  // The fixed width, as in `2025-03-01T09:30:00.123Z`, lets times be compared as plain text, which
  // the check on `m2` below does.
  EXPECT_EQ(m.created_at.size(), 24u);
  EXPECT_EQ(m.created_at.back(), 'Z');
  std::map<std::string, bool> indexed;
  for (const auto& f : m.files) {
    indexed[f.path] = f.indexed;
    // The blob must be present even for a file that is not indexed.
    EXPECT_TRUE(library_remote_helper(t.lib, f.sha256).has_value()) << f.path;
  }
  EXPECT_EQ(indexed, (std::map<std::string, bool>{{"a.md", true}, {"same.md", true}, {"empty.txt", false},
                                                  {"bin.dat", false}, {"late-nul.txt", true}, {"big.txt", false}}));
  EXPECT_EQ(index_state(t.lib, sha256_hex("")), IndexState::NotIndexed);

  // Again, unchanged: nothing new embedded; title and team stay; a new version time.
  auto again = add_folder(t.lib, src.string(), std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(again.newly_indexed, 0u);
  EXPECT_EQ(again.chunks, 0u);
  const Manifest m2 = *collection_manifest(t.lib, "my-docs");
  EXPECT_EQ(m2.title, "My Docs");
  EXPECT_EQ(m2.team, "team-1");
  // Not strictly greater, since both adds may fall within the same millisecond.
  EXPECT_GE(m2.created_at, m.created_at);

  EXPECT_EQ(remove_collection(t.lib, "my-docs").stays_with, std::nullopt);
  EXPECT_EQ(collection_manifest(t.lib, "my-docs"), std::nullopt);
  // `collection_manifest` hides a removed collection, but the stored tombstone remains and is
  // pending, so that the removal can be passed on.
  const Manifest removed = *stored_manifest(t.lib, "my-docs");
  EXPECT_TRUE(removed.deleted);
  EXPECT_EQ(removed.author, "ann");
  EXPECT_FALSE(removed_here_only(removed));
  EXPECT_EQ(pending_manifests(t.lib), std::vector<Manifest>{removed});
  EXPECT_EQ(error_of([&] { remove_collection(t.lib, "my-docs"); }), "no collection my-docs");
}

// Another's collection, stored as taken from a teammate (no folder of it here), is removed here
// only: its tombstone is that version with no files and no signature, by its author, and waits
// for no upload.
TEST(LibraryIndexing, AnothersCollectionIsRemovedHereOnly) {
  TempLibrary t;
  Manifest theirs;
  theirs.collection = "bobs-docs";
  theirs.title = "Bob's docs";
  theirs.author = "Bob";
  theirs.created_at = "2026-01-02T03:04:05.678Z";
  theirs.model = "m";
  theirs.files = {FileEntry{"a.md", std::string(64, 'a'), 3, true}};
  theirs.team = "team-1";
  theirs.by = "b0b";
  theirs.sig = "signed";
  upsert_collection(t.lib, theirs, std::nullopt, false, "p2p:bobs-docs");
  EXPECT_EQ(remove_collection(t.lib, "bobs-docs").stays_with, "Bob");
  EXPECT_EQ(collection_manifest(t.lib, "bobs-docs"), std::nullopt);
  Manifest tombstone = theirs;
  tombstone.deleted = true;
  tombstone.files.clear();
  tombstone.sig.reset();
  EXPECT_EQ(stored_manifest(t.lib, "bobs-docs"), tombstone);
  EXPECT_TRUE(removed_here_only(tombstone));
  EXPECT_EQ(pending_manifests(t.lib), std::vector<Manifest>{});
  // The tombstone keeps the time and signer of the version it replaces. That makes a tie, so
  // meeting the same version again does not bring the collection back.
  EXPECT_FALSE(manifest_is_newer(theirs, tombstone));
  EXPECT_EQ(error_of([&] { remove_collection(t.lib, "bobs-docs"); }), "no collection bobs-docs");
}

TEST(LibraryIndexing, SingleFilesIdsAndFailures) {
  TempLibrary t;
  testing::write_file(t.dir / "notes.md", "hello\n");
  auto report = add_folder(t.lib, (t.dir / "notes.md").string(), std::nullopt, std::nullopt, std::nullopt);
  // For a single file the id is made from the whole name with the dot turned into a hyphen, while
  // path and title keep the name as it is.
  EXPECT_EQ(report.collection, "notes-md");
  EXPECT_EQ(manifest_paths(t.lib, "notes-md"), std::vector<std::string>{"notes.md"});
  EXPECT_EQ(collection_manifest(t.lib, "notes-md")->title, "notes.md");

  // Each space becomes a hyphen of its own; runs are not collapsed.
  EXPECT_EQ(add_folder(t.lib, (t.dir / "notes.md").string(), "a  b", "T", std::nullopt).collection, "a--b");
  EXPECT_EQ(error_of([&] { add_folder(t.lib, (t.dir / "notes.md").string(), "\xd0\xb4\xd0\xb0", {}, {}); }),
            "give the collection an id (letters, digits, - or _)");
  EXPECT_EQ(error_of([&] { add_folder(t.lib, (t.dir / "missing").string(), {}, {}, {}); }),
            (t.dir / "missing").string() + " not found");

  const fs::path only_ignored = t.dir / "only";
  // The `*` also matches `.gitignore` itself, so nothing remains to add, and that is an error
  // rather than an empty collection.
  testing::write_file(only_ignored / ".gitignore", "*\n");
  testing::write_file(only_ignored / "x.txt", "x\n");
  testing::write_file(only_ignored / ".git" / "HEAD", "ref\n");
  EXPECT_EQ(error_of([&] { add_folder(t.lib, only_ignored.string(), {}, {}, {}); }),
            "nothing to add in " + only_ignored.string());
}

}  // namespace
}  // namespace qb::library
