// The library through the team memory worker (tests/fakes/fake_worker.mjs): pushing pending
// collections with their blobs and indexes, pulling teammates' newest versions, and fetching a
// file's content from the worker.
#include "library/worker_sync.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "library/blobs.hpp"
#include "library/catalogue.hpp"
#include "library/fetch.hpp"
#include "library/indexing.hpp"
#include "library/library_fixture.hpp"
#include "library/search.hpp"
#include "memory/node_fake.hpp"
#include "memory/teamsync/worker_client.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/net/http_client.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::library {
namespace {

namespace fs = std::filesystem;
using qb::testing::error_of;
using nlohmann::json;

// One fake worker with two members of team t1, and a library per member.
class WorkerSyncTest : public ::testing::Test {
 protected:
  // The config must be on disk before the fake starts, because the fake is given its path. The log
  // path in it is the file that log_of reads.
  void SetUp() override {
    json config = {{"members",
                    {{"tok-a", {{"user", "ann"}, {"team", "t1"}, {"role", "admin"}}},
                     {"tok-b", {{"user", "bob"}, {"team", "t1"}, {"role", "member"}}}}},
                   {"log", (dir_ / "log.jsonl").string()}};
    qb::testing::write_file(dir_ / "worker.json", config.dump());
    fake_ = std::make_unique<memory::test::NodeFake>("fake_worker.mjs",
                                                     std::vector<std::string>{(dir_ / "worker.json").string()});
  }
  // Both members use the same worker and the same team but separate folders under dir_, so
  // whatever one library learns from the other has to pass through the worker.
  memory::settings::MemoryConfig settings_for(const std::string& user, const std::string& token,
                                              bool with_team = true) {
    memory::settings::SettingsMap map = {{"QB_MEMORY_WORKER_URL", fake_->url("/")},
                                         {"QB_MEMORY_TOKEN", token},
                                         {"QB_USER_ID", user},
                                         {"QB_MEMORY_NET_TIMEOUT_SECS", "8"}};
    if (with_team) map["QB_TEAM_ID"] = "t1";
    return memory::settings::config_from_env(dir_ / user, dir_ / user / ".env", map);
  }
  Library library_for(const std::string& user, const std::string& token) {
    return open_library(dir_ / user / "library", settings_for(user, token));
  }
  // Writes the files below src and returns the folder to hand to add_folder. A second call with
  // the same name adds or overwrites files and leaves the others in place.
  fs::path folder(const std::string& name, const std::map<std::string, std::string>& files) {
    const fs::path root = dir_ / "src" / name;
    for (const auto& [path, text] : files) qb::testing::write_file(root / path, text);
    return root;
  }
  // Reads the whole log afresh on each call, so the result grows during a test. Callers that want
  // to know what one step asked compare the counts from before and after it.
  std::vector<json> log_of(const std::string& path) {
    std::vector<json> out;
    std::istringstream in(qb::testing::read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      json entry = json::parse(line);
      if (entry["path"] == path) out.push_back(entry);
    }
    return out;
  }
  // An existence check reaches the worker as a request to /v1/get whose body names the method
  // HEAD. The log holds that body as a string, so it is parsed a second time here.
  size_t head_checks() {
    size_t n = 0;
    for (auto& entry : log_of("/v1/get"))
      if (json::parse(entry["body"].get<std::string>()).value("method", "") == "HEAD") ++n;
    return n;
  }
  // Gives the fake prepared replies for named operations such as storage:LIST. Call it before the
  // request that should receive them.
  void script(const json& replies) {
    HttpClient http;
    http.post(fake_->url("/control/script"), {{"Content-Type", "application/json"}}, replies.dump());
  }

  // Members are destroyed in reverse order, so the fake goes before the folder that holds its
  // config and log.
  qb::testing::TempDir dir_;
  std::unique_ptr<memory::test::NodeFake> fake_;
  const testing_lib::AnyoneMayChange anyone_;
};

const std::string kNotes = "alpha notes about the tide tables\nsecond line\n";
const std::string kGuide = "the harbour guide explains mooring and knots\n";

TEST_F(WorkerSyncTest, NothingPendingPushesNothingWithoutLookingAtSettings) {
  // Only the user is set, with no team or worker address. A push with nothing pending must return
  // an empty report before it needs either.
  memory::settings::MemoryConfig bare;
  bare.user_id = "ann";
  Library lib = open_library(dir_ / "bare", bare);
  const PushReport r = push_library(lib);
  EXPECT_TRUE(r.collections.empty() && r.queued.empty());
  EXPECT_EQ(r.blobs_uploaded + r.indexes_uploaded + r.bytes_uploaded, 0u);
  // Pulling needs the team at once, while pushing gets as far as that check only when a collection
  // is pending, as it is after the add_folder below.
  EXPECT_EQ(error_of([&] { pull_library(lib, anyone_); }), "QB_TEAM_ID is not set");
  add_folder(lib, folder("bare", {{"a.txt", kNotes}}).string(), "bare", std::nullopt, std::nullopt);
  EXPECT_EQ(error_of([&] { push_library(lib); }), "QB_TEAM_ID is not set");
}

TEST_F(WorkerSyncTest, PushedCollectionIsPulledByATeammateWithItsIndexesAndFilesFetchedOnRead) {
  Library a = library_for("ann", "tok-a");
  add_folder(a, folder("docs", {{"notes.txt", kNotes}, {"copy/notes.txt", kNotes}, {"guide.md", kGuide}}).string(),
             "docs", std::string("Docs"), std::nullopt);

  const PushReport pushed = push_library(a);
  EXPECT_EQ(pushed.collections, std::vector<std::string>{"docs"});
  EXPECT_EQ(pushed.blobs_uploaded, 2u);  // two files share one content
  EXPECT_EQ(pushed.indexes_uploaded, 2u);
  EXPECT_EQ(pushed.blobs_already_there, 0u);
  EXPECT_TRUE(pushed.queued.empty());
  // The shared content counts once in this sum. The total has to be larger because the indexes go
  // up as well.
  EXPECT_GT(pushed.bytes_uploaded, kNotes.size() + kGuide.size());
  EXPECT_EQ(push_report_json(pushed)["collections"], json::array({"docs"}));
  EXPECT_TRUE(pending_manifests(a).empty());

  // Nothing pending: nothing asked, nothing sent.
  const size_t heads = head_checks();
  const PushReport again = push_library(a);
  EXPECT_TRUE(again.collections.empty());
  EXPECT_EQ(again.bytes_uploaded, 0u);
  EXPECT_EQ(head_checks(), heads);

  // The device's own version does not come back.
  const LibrarySyncReport own = pull_library(a, anyone_);
  // The count covers every library object in the worker's listing, not just collection versions.
  EXPECT_EQ(own.versions_seen, 5u);  // 2 blobs, 2 indexes, 1 version
  EXPECT_TRUE(own.collections_updated.empty());

  Library b = library_for("bob", "tok-b");
  const LibrarySyncReport pulled = pull_library(b, anyone_);
  EXPECT_EQ(pulled.collections_updated, std::vector<std::string>{"docs"});
  EXPECT_EQ(pulled.indexes_downloaded, 2u);
  // The streamed message is evaluated only if the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(pulled.errors.empty()) << pulled.errors.front();
  EXPECT_EQ(collection_manifest(b, "docs"), collection_manifest(a, "docs"));
  // A source is a folder on the device that added the collection, so a pulled collection has none.
  EXPECT_FALSE(collection_source(b, "docs"));
  // Search works from the pulled indexes; no blob came down yet.
  EXPECT_EQ(search_library(b, "mooring knots", 1, std::nullopt).at(0).path, "guide.md");
  EXPECT_FALSE(fs::exists(blob_path(b, sha256_hex(kGuide))));
  // The download happens here, on the first read, and the blob is kept: the file that was missing
  // above exists afterwards.
  EXPECT_EQ(fetch_blob(b, sha256_hex(kGuide)), kGuide);
  EXPECT_TRUE(fs::exists(blob_path(b, sha256_hex(kGuide))));
  EXPECT_TRUE(pull_library(b, anyone_).collections_updated.empty());

  // The same contents in a collection of bob's: the worker holds them already, they are
  // recorded once and never asked about again.
  add_folder(b, folder("mine", {{"n.txt", kNotes}}).string(), "mine", std::nullopt, std::nullopt);
  const PushReport mine = push_library(b);
  EXPECT_EQ(mine.blobs_already_there, 1u);
  EXPECT_EQ(mine.blobs_uploaded, 0u);
  // Removing leaves a pending version that says so, and the push sends it. It needs no existence
  // check, hence the unchanged count. The later pull reports "mine" as removed to ann, although
  // her library never held it.
  remove_collection(b, "mine");
  const size_t before = head_checks();
  EXPECT_EQ(push_library(b).collections, std::vector<std::string>{"mine"});
  EXPECT_EQ(head_checks(), before);

  // Removal reaches ann.
  EXPECT_EQ(pull_library(a, anyone_).collections_removed, std::vector<std::string>{"mine"});
}

TEST_F(WorkerSyncTest, ACollectionWhoseBlobIsGoneIsQueuedAndTheOthersStillGoUp) {
  Library a = library_for("ann", "tok-a");
  add_folder(a, folder("gone", {{"x.txt", kNotes}}).string(), "gone", std::nullopt, std::nullopt);
  add_folder(a, folder("kept", {{"y.txt", kGuide}}).string(), "kept", std::nullopt, std::nullopt);
  // The manifest still lists the file and is still pending, but its bytes are gone, so the push
  // has nothing to send for it.
  fs::remove(blob_path(a, sha256_hex(kNotes)));
  const PushReport r = push_library(a);
  EXPECT_EQ(r.collections, std::vector<std::string>{"kept"});
  // The push does not throw: it reports the collection's name and the reason, then goes on. The
  // collection stays pending, so a later push takes it up again.
  EXPECT_EQ(r.queued, std::vector<std::string>{"gone: file " + sha256_hex(kNotes) +
                                               " is no longer cached; add the folder again"});
  ASSERT_EQ(pending_manifests(a).size(), 1u);
  EXPECT_EQ(pending_manifests(a)[0].collection, "gone");
}

TEST_F(WorkerSyncTest, PullPicksTheNewestVersionAndRefusesBadOnes) {
  Library b = library_for("bob", "tok-b");
  const auto client = memory::teamsync::worker_settings(settings_for("ann", "tok-a"));
  // Writes a version straight to the worker with ann's token, without a library of hers, so
  // manifests that add_folder would not make can be tested. It returns the key the worker stored
  // it under, which the listing below needs.
  auto put_version = [&](const Manifest& m, const std::string& name) {
    const std::string text = manifest_text(m);
    return memory::teamsync::worker_put(
        client, json{{"kind", "collection"}, {"collection", m.collection}, {"name", name}, {"size", text.size()}},
        text);
  };
  Manifest m;
  m.collection = "tide";
  m.title = "Tide";
  m.author = "ann";
  m.created_at = "2026-03-01T00:00:00.000Z";
  m.model = "minilm-l6";
  m.files = {{"t.txt", sha256_hex(kNotes), kNotes.size(), false}};
  // Only the title and the time differ, so the title read back later tells which version was
  // taken.
  Manifest newer = m;
  newer.title = "Tide, later";
  newer.created_at = "2026-03-02T00:00:00.000Z";
  const std::string first = put_version(m, "a.json");
  const std::string second = put_version(newer, "b.json");
  // This manifest carries a signer and a signature, which makes the pull verify them. The "tide"
  // versions carry neither and are accepted.
  Manifest forged = m;
  forged.collection = "forged";
  forged.by = std::string(64, 'a');
  forged.sig = "AAAA";
  const std::string forged_key = put_version(forged, "f.json");
  Manifest bad = m;
  bad.collection = "bad";
  // A path that climbs out of its folder with ".." must stop the whole manifest, not just this one
  // file.
  bad.files[0].path = "../escape";
  const std::string bad_key = put_version(bad, "x.json");
  memory::teamsync::worker_put_object(client, "episodes", "e.jsonl", "{}\n");  // outside the library

  // Equal last-modified texts: the greater key wins, whatever its age.
  auto entry = [](const std::string& key) {
    return "<Contents><Key>" + key + "</Key><LastModified>2026-01-01T00:00:05.000Z</LastModified></Contents>";
  };
  // Five entries: two versions of "tide", the two to be refused, and a key that is no proper
  // library object. The last one counts as seen but brings neither an error nor a collection.
  const std::string listing = "<ListBucketResult><IsTruncated>false</IsTruncated>" + entry(first) + entry(second) +
                              entry(forged_key) + entry(bad_key) + entry("team/t1/library/stray") +
                              "</ListBucketResult>";
  script({{"storage:LIST", {{{"status", 200}, {"body", listing}}}}});
  LibrarySyncReport r = pull_library(b, anyone_);
  EXPECT_EQ(r.versions_seen, 5u);
  EXPECT_EQ(r.collections_updated, std::vector<std::string>{"tide"});
  EXPECT_EQ(collection_manifest(b, "tide")->title, "Tide, later");
  // The errors come with "bad" before "forged", although the listing has them the other way round.
  // One refused collection does not keep the others from being taken.
  EXPECT_EQ(r.errors, (std::vector<std::string>{bad_key + ": unsafe path ../escape",
                                                forged_key + ": the collection's signature does not verify"}));
  // stored_manifest also finds deleted collections, so this shows that no row at all was written.
  EXPECT_FALSE(stored_manifest(b, "forged"));
  EXPECT_FALSE(stored_manifest(b, "bad"));

  // An older version listed as newest does not roll the collection back.
  script({{"storage:LIST",
           {{{"status", 200},
             {"body", "<ListBucketResult><IsTruncated>false</IsTruncated>" + entry(first) + "</ListBucketResult>"}}}}});
  // The listing now offers just the version of March 1, while the library holds the one of March
  // 2.
  r = pull_library(b, anyone_);
  EXPECT_TRUE(r.collections_updated.empty());
  EXPECT_EQ(collection_manifest(b, "tide")->title, "Tide, later");

  // A collection changed here and not pushed yet keeps its local state.
  Manifest newest = newer;
  newest.title = "Tide, newest";
  newest.created_at = "2026-03-03T00:00:00.000Z";
  put_version(newest, "c.json");
  add_folder(b, folder("tide", {{"t.txt", kGuide}}).string(), "tide", std::string("Mine"), std::nullopt);
  // The prepared listings are used up, so this pull sees what the worker really holds, with "Tide,
  // newest" and both refused versions in it.
  r = pull_library(b, anyone_);
  EXPECT_TRUE(r.collections_updated.empty());
  EXPECT_EQ(r.errors.size(), 2u);  // the refused versions stay unseen and are tried again
  EXPECT_EQ(collection_manifest(b, "tide")->title, "Mine");
}

TEST_F(WorkerSyncTest, FetchBlobChecksTheDigestAndWhatTheWorkerSends) {
  Library b = library_for("bob", "tok-b");
  // One character short, upper case and empty are refused with the same message: a digest must
  // have its full 64 characters, in lower case.
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'), std::string("")})
    EXPECT_EQ(error_of([&] { fetch_blob(b, bad); }), "bad hash") << bad;
  EXPECT_NE(error_of([&] { fetch_blob(b, sha256_hex("nothing")); }), "");  // the worker's own error

  // Bytes stored under another content's digest are refused and not kept.
  const auto client = memory::teamsync::worker_settings(settings_for("ann", "tok-a"));
  // The stated size fits the 5 bytes of "wrong", so the size gives nothing away and only hashing
  // the download shows the mismatch.
  memory::teamsync::worker_put(client, json{{"kind", "blob"}, {"name", sha256_hex(kNotes)}, {"size", 5}}, "wrong");
  EXPECT_EQ(error_of([&] { fetch_blob(b, sha256_hex(kNotes)); }),
            "downloaded file does not match its hash; not using it");
  EXPECT_FALSE(fs::exists(blob_path(b, sha256_hex(kNotes))));
}

}  // namespace
}  // namespace qb::library
