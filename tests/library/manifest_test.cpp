/*
 * Pins the manifest's JSON text, the errors for malformed input, the bytes that are signed, the
 * checks on ids, hashes and paths, and the rule for which of two versions is newer. Tests with
 * valid data start from `manifest_sample`, change a copy and pass it to the function under test.
 * Reading and checking are separate steps: `read_manifest_text` accepts a file hash such as `h`,
 * which `check_manifest` would refuse.
 */
#include "library/manifest.hpp"

#include <gtest/gtest.h>

#include "p2p/signature_text.hpp"
#include <functional>

#include "testing/errors.hpp"

namespace qb::library {
namespace {

using testing::error_of;

// Sixty-four lower-case hex digits, the form that `check_manifest` accepts.
const std::string kHashA(64, 'a');

// The first size is the largest 64-bit value, which would lose digits if it passed through a
// double, and the second path holds non-ASCII bytes. The last three members, `team`, `by` and
// `sig`, start absent.
Manifest manifest_sample() {
  return Manifest{1,     "notes", "Notes \"Q\"", "ann", "2025-03-01T09:30:00.123Z", "minilm-l6", false,
                  {{"a/read me.md", kHashA, 18446744073709551615u, true}, {"b\xc3\xa9", kHashA, 0, false}},
                  std::nullopt, std::nullopt, std::nullopt};
}

TEST(LibraryManifest, WrittenAndReadBackExactly) {
  Manifest m = manifest_sample();
  const std::string text = manifest_text(m);
  // The key order is fixed, absent optional members are left out rather than written as null, and
  // non-ASCII bytes stay unescaped.
  EXPECT_EQ(text, R"({"version":1,"collection":"notes","title":"Notes \"Q\"","author":"ann",)"
                  R"("created_at":"2025-03-01T09:30:00.123Z","model":"minilm-l6","deleted":false,"files":[)"
                  R"({"path":"a/read me.md","sha256":")" + kHashA + R"(","size":18446744073709551615,"indexed":true},)"
                  "{\"path\":\"b\xc3\xa9\",\"sha256\":\"" + kHashA + R"(","size":0,"indexed":false}]})");
  EXPECT_EQ(read_manifest_text(text), m);
  m.team = "t";
  m.by = "b";
  m.sig = "s";
  EXPECT_EQ(read_manifest_text(manifest_text(m)), m);
  EXPECT_EQ(manifest_text(read_manifest_text(manifest_text(m))), manifest_text(m));
  // Other keys skipped; "deleted" missing is false; null optional members are absent; arrays.
  EXPECT_EQ(read_manifest_text(R"({"tags":[1],"files":[["p",")" + kHashA + R"(",1,true]],"model":"m",)"
                               R"("created_at":"c","author":"a","title":"t","collection":"c","version":4294967295,)"
                               R"("team":null})"),
            (Manifest{4294967295u, "c", "t", "a", "c", "m", false, {{"p", kHashA, 1, true}}, {}, {}, {}}));
  // A manifest may also be an array in member order. This one has ten of the eleven elements: null
  // leaves `team` absent, and the missing last one leaves `sig` absent.
  EXPECT_EQ(read_manifest_text(R"([1,"c","t","a","c","m",true,[],null,"b"])"),
            (Manifest{1, "c", "t", "a", "c", "m", true, {}, std::nullopt, "b", std::nullopt}));
}

TEST(LibraryManifest, BadManifestsAndEntriesAreRefused) {
  // Holds what a manifest needs except `files`, in 84 characters, so a case can go wrong in the
  // part it appends.
  const std::string head = R"({"version":1,"collection":"c","title":"t","author":"a","created_at":"c","model":"m",)";
  struct Case {
    std::string json;
    std::string error;
  };
  // The column is that of the last character read when the error is found. After the 84 of `head`,
  // `"deleted":null` takes 14 more, giving column 98. Missing fields are noticed only at the
  // closing brace, while a bad value stops the reading at once, so `{"version":-1}` reports the
  // number and not the absent members. When both `version` and `files` are missing, `version` is
  // named.
  const std::vector<Case> cases = {
      {R"({"version":1,"collection":"c","title":"t","author":"a","created_at":"c","files":[]})",
       "missing field `model` at line 1 column 83"},
      {R"({"collection":"c","title":"t","author":"a","created_at":"c","model":"m"})",
       "missing field `version` at line 1 column 72"},
      {R"({"version":1,"collection":"c","Title":"t","author":"a","created_at":"c","model":"m","files":[]})",
       "missing field `title` at line 1 column 95"},
      {head + R"("deleted":null,"files":[]})", "invalid type: null, expected a boolean at line 1 column 98"},
      {head + R"("files":[],"sig":null,"sig":"s"})", "duplicate field `sig` at line 1 column 112"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"([1,"c","t","a","c","m",false])", "invalid length 7, expected struct Manifest with 11 elements at line 1 "
                                           "column 29"},
      {R"([1,"c","t","a","c","m",false,[],null,null,null,null])",
       "trailing characters at line 1 column 47"},
      {"7", "invalid type: integer `7`, expected struct Manifest at line 1 column 1"},
      {head + R"("files":[{"path":"p","sha256":"h","size":1}]})", "missing field `indexed` at line 1 column 127"},
      {head + R"("files":[{"sha256":"h","indexed":true}]})", "missing field `path` at line 1 column 122"},
      {head + R"("files":[{"path":"p","sha256":"h","size":1,"size":1,"indexed":true}]})",
       "duplicate field `size` at line 1 column 134"},
      {head + R"("files":[{"path":"p","sha256":"h","size":-1,"indexed":true}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 127"},
      {head + R"("files":[{"path":"p","sha256":"h","size":"1","indexed":true}]})",
       "invalid type: string \"1\", expected u64 at line 1 column 128"},
      {head + R"("files":[{"path":"p","sha256":"h","size":1,"indexed":1}]})",
       "invalid type: integer `1`, expected a boolean at line 1 column 138"},
      {head + R"("files":[["p","h",1]]})", "invalid length 3, expected struct FileEntry with 4 elements at line 1 "
                                           "column 104"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { read_manifest_text(c.json); }), c.error) << c.json;
}

TEST(LibraryManifest, SignedBytesAndSignatures) {
  Manifest m = manifest_sample();
  // Keeps only the first entry, so that the expected text below stays short.
  m.files.resize(1);
  // A new key is made on each run, so the signer's text has to be spliced into the expected bytes.
  const p2p::SecretKey key = p2p::SecretKey::generate();
  m.team = "team-1";
  m.by = key.public_key().to_string();
  // The signed text is an array that opens with a tag and leaves out `version`, `author` and
  // `sig`. Changing its order or spacing would invalidate signatures made earlier.
  EXPECT_EQ(manifest_bytes_to_sign(m),
            R"(["wendlemoor-collection-v1","notes","Notes \"Q\"","2025-03-01T09:30:00.123Z","minilm-l6",false,)"
            R"([{"path":"a/read me.md","sha256":")" + kHashA + R"(","size":18446744073709551615,"indexed":true}],)"
            R"("team-1",")" + *m.by + R"("])");
  m.sig = p2p::signature_text(key, manifest_bytes_to_sign(m));
  EXPECT_TRUE(verify_manifest(m));
  Manifest old_tag = m;
  // Signatures made under the old tag must still verify, while the unknown tag below fails
  // although key and content are the same.
  old_tag.sig = p2p::signature_text(key, manifest_signed_bytes(m, kOldManifestTag));
  EXPECT_TRUE(verify_manifest(old_tag));
  Manifest other_tag = m;
  other_tag.sig = p2p::signature_text(key, manifest_signed_bytes(m, "other-collection-v1"));
  EXPECT_FALSE(verify_manifest(other_tag));
  // version, author and sig are outside what is signed; the rest is inside.
  Manifest changed = m;
  // These two can be altered without the signature noticing, so a valid signature says nothing
  // about them.
  changed.version = 2;
  changed.author = "someone";
  EXPECT_TRUE(verify_manifest(changed));
  for (auto change : std::vector<std::function<void(Manifest&)>>{
           [](Manifest& x) { x.files[0].indexed = false; }, [](Manifest& x) { x.deleted = true; },
           [](Manifest& x) { x.team.reset(); }, [](Manifest& x) { x.sig = *x.sig + "="; },
           [](Manifest& x) { x.by = p2p::SecretKey::generate().public_key().to_string(); }}) {
    // Each change is made to a fresh copy of the signed manifest, so a failed check can be put
    // down to that change alone.
    Manifest altered = m;
    change(altered);
    EXPECT_FALSE(verify_manifest(altered));
  }
}

TEST(LibraryManifest, ChecksIdsHashesAndPaths) {
  // Returns the refusal's text, or `testing::kNoError` when the manifest passes.
  auto check = [](std::string id, std::vector<FileEntry> files) {
    Manifest m = manifest_sample();
    m.collection = std::move(id);
    m.files = std::move(files);
    return error_of([&] { check_manifest(m); });
  };
  for (const char* id : {"Notes", "-notes", "notes-", "no tes", " notes", ""})
    EXPECT_EQ(check(id, {}), "bad collection id") << id;
  // Doubled hyphens must pass, because `add_folder` makes such an id from `a  b`.
  for (const char* id : {"my_notes-2", "a--b"}) EXPECT_EQ(check(id, {}), testing::kNoError) << id;
  EXPECT_EQ(check("c", {{"p", std::string(63, 'a'), 1, true}}), "bad file hash for p");
  // The length is right here; the capital letter alone is refused.
  EXPECT_EQ(check("c", {{"p", "A" + std::string(63, 'a'), 1, true}}), "bad file hash for p");
  // The first entry's path is reported although the second has a bad hash, so entries are judged
  // in order.
  EXPECT_EQ(check("c", {{"a/../b", kHashA, 1, true}, {"q", "bad", 1, true}}), "unsafe path a/../b");
  for (const char* path : {"a/../b", "./a", "a//b", "a/", "/a", "a\\b", ""}) EXPECT_FALSE(is_safe_path(path)) << path;
  // The length is spelled out to keep the NUL in the string; without it only `a` would be tested,
  // an acceptable path.
  EXPECT_FALSE(is_safe_path(std::string("a\0b", 3)));
  // Only a part that is exactly `.` or `..` is refused, so `...` and names with a leading dot
  // pass.
  for (const char* path : {"a/.b/c", "...", "notes/read me.md", ".git/x"}) EXPECT_TRUE(is_safe_path(path)) << path;
}

TEST(LibraryManifest, NewerByTimeThenSigner) {
  Manifest a = manifest_sample(), b = manifest_sample();
  // One millisecond later than the sample, which outweighs the signer that only `b` has.
  a.created_at = "2025-03-01T09:30:00.124Z";
  b.by = "zz";
  EXPECT_TRUE(manifest_is_newer(a, b));
  EXPECT_FALSE(manifest_is_newer(b, a));
  a.created_at = b.created_at;
  EXPECT_FALSE(manifest_is_newer(a, b));  // no signer never wins a tie
  EXPECT_TRUE(manifest_is_newer(b, a));
  a.by = "zz";
  // With equal time and signer neither is newer, so two copies of one version do not keep
  // replacing each other.
  EXPECT_FALSE(manifest_is_newer(a, b));
  EXPECT_FALSE(manifest_is_newer(b, a));
  // Signers are compared as text, where the longer `zzz` comes after its prefix `zz`.
  a.by = "zzz";
  EXPECT_TRUE(manifest_is_newer(a, b));
}

}  // namespace
}  // namespace qb::library
