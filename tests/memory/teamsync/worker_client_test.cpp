// The memory worker client against the fake worker service (tests/fakes/fake_worker.mjs): the
// Worker URL check, the routes and their bearer token, signed storage URLs that never see the
// token, the retry rule, chunked downloads, paged listings and the ListObjects reader.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "memory/memory_test_support.hpp"
#include "memory/node_fake.hpp"
#include "memory/teamsync/worker_client.hpp"

namespace qb::memory::test {
namespace {

using namespace qb::memory::teamsync;
using nlohmann::json;

// A fake worker with two teams and a request log.
class WorkerFixture : public ::testing::Test {
 protected:
  void start(json extra = json::object()) {
    json config = {{"members",
                    {{"tok-a", {{"user", "ann"}, {"team", "t1"}, {"role", "admin"}}},
                     {"tok-b", {{"user", "bob"}, {"team", "t1"}, {"role", "member"}}},
                     {"tok-x", {{"user", "xan"}, {"team", "t2"}, {"role", "member"}}}}},
                   {"log", (dir_ / "log.jsonl").string()}};
    config.update(extra);
    qb::testing::write_file(dir_ / "worker.json", config.dump());
    fake_ = std::make_unique<NodeFake>("fake_worker.mjs", std::vector<std::string>{(dir_ / "worker.json").string()});
  }
  settings::MemoryConfig config_for(const std::string& token, const std::string& timeout = "8") {
    settings::SettingsMap map = {{"QB_MEMORY_WORKER_URL", fake_->url("/")},
                                 {"QB_MEMORY_TOKEN", token},
                                 {"QB_MEMORY_NET_TIMEOUT_SECS", timeout}};
    return settings::config_from_env(dir_.path(), dir_ / ".env", map);
  }
  WorkerClient client(const std::string& token = "tok-a") { return worker_settings(config_for(token)); }
  void script(const json& replies) {
    HttpClient http;
    http.post(fake_->url("/control/script"), {{"Content-Type", "application/json"}}, replies.dump());
  }
  std::vector<json> log() {
    std::vector<json> out;
    std::istringstream in(qb::testing::read_file(dir_ / "log.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  std::vector<json> log_of(const std::string& path) {
    std::vector<json> out;
    for (auto& entry : log())
      if (entry["path"] == path) out.push_back(entry);
    return out;
  }

  qb::testing::TempDir dir_;
  std::unique_ptr<NodeFake> fake_;
};

TEST(WorkerUrlCheck, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://memory.example.com", true},   {"https://memory.example.com:8443/base", true},
      {"http://localhost:8787", true},        {"http://127.0.0.1", true},
      {"HTTP://LOCALHOST:1", true},           {"http://localhost.evil.net", false},
      {"http://127.0.0.1.evil.net:80", false}, {"http://example.com", false},
      {"http://[::1]:8787", false},           {"ftp://localhost", false},
      {"localhost:8787", false},              {"not a url", false},
  };
  for (const auto& c : cases) {
    if (c.ok) EXPECT_NO_THROW(check_worker_url(c.url)) << c.url;
    else EXPECT_EQ(error_of([&] { check_worker_url(c.url); }), "the Worker URL must use https") << c.url;
  }
}

TEST(WorkerUrlCheck, SettingsRefuseBeforeAnyRequest) {
  qb::testing::TempDir dir;
  auto config = [&](settings::SettingsMap map) { return settings::config_from_env(dir.path(), dir / ".env", map); };
  EXPECT_EQ(error_of([&] { worker_settings(config({{"QB_MEMORY_TOKEN", "t"}})); }),
            "QB_MEMORY_WORKER_URL is not set");
  EXPECT_EQ(error_of([&] { worker_settings(config({{"QB_MEMORY_WORKER_URL", "https://w.example"}})); }),
            "QB_MEMORY_TOKEN is not set");
  EXPECT_EQ(error_of([&] {
              worker_settings(config({{"QB_MEMORY_WORKER_URL", "http://localhost.evil.net"}, {"QB_MEMORY_TOKEN", "t"}}));
            }),
            "the Worker URL must use https");
}

TEST_F(WorkerFixture, UploadDownloadAndTheTokenStaysWithTheWorker) {
  start();
  auto c = client();
  EXPECT_EQ(worker_whoami(c)["user"], "ann");
  const std::string key = worker_put_object(c, "episodes", "2026-01-01-x.jsonl", "line one\n");
  EXPECT_EQ(key, "team/t1/episodes/ann/2026-01-01-x.jsonl");
  // The same name again: storage answers 412, which counts as done.
  EXPECT_EQ(worker_put_object(c, "episodes", "2026-01-01-x.jsonl", "other\n"), key);

  auto downloads = worker_get_text(client("tok-b"), {key, "team/t1/episodes/ann/missing.jsonl", "team/t2/x.jsonl"});
  ASSERT_EQ(downloads.size(), 3u);
  EXPECT_EQ(std::get<std::string>(downloads[0].body), "line one\n");
  EXPECT_EQ(std::get<Error>(downloads[1].body).message(),
            "download: HTTP 404 Not Found: <Error><Code>NoSuchKey</Code></Error>");
  EXPECT_EQ(std::get<Error>(downloads[2].body).message(), "worker refused team/t2/x.jsonl");

  EXPECT_EQ(worker_head(c, {key, "team/t1/episodes/ann/missing.jsonl"}), std::set<std::string>{key});

  int storage_requests = 0;
  for (auto& entry : log()) {
    const bool to_worker = entry["path"].get<std::string>().starts_with("/v1/");
    EXPECT_EQ(entry["headers"].contains("authorization"), to_worker) << entry.dump();
    if (to_worker) {
      EXPECT_EQ(entry["headers"]["authorization"].get<std::string>().substr(0, 7), "Bearer ");
      EXPECT_EQ(entry["headers"]["user-agent"], "quillbarrow-memory/0.1.0");
    } else {
      ++storage_requests;
    }
  }
  EXPECT_GT(storage_requests, 4);
  // The upload carries the headers the worker asked for, except its Content-Length.
  auto puts = log_of("/s3/" + key);
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_EQ(puts[0]["headers"]["if-none-match"], "*");
  EXPECT_EQ(puts[0]["headers"]["content-length"], "9");
}

TEST_F(WorkerFixture, RetryRule) {
  start();
  auto c = client();
  // A refusal is final at once.
  script({{"/v1/put", {{{"status", 403}, {"body", "not yours"}}}}});
  EXPECT_EQ(error_of([&] { worker_put_object(c, "episodes", "a.jsonl", "x"); }),
            "worker /v1/put: HTTP 403 Forbidden: not yours");
  EXPECT_EQ(log_of("/v1/put").size(), 1u);

  // A 500 or a 429 is tried once more after the pause.
  script({{"/v1/put", {{{"status", 500}, {"body", "oops"}}, {{"status", 429}, {"body", "slow down"}}}}});
  auto start_time = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { worker_put_object(c, "episodes", "a.jsonl", "x"); }),
            "worker /v1/put failed twice: worker /v1/put: HTTP 429 Too Many Requests: slow down "
            "(first: worker /v1/put: HTTP 500 Internal Server Error: oops)");
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(740));
  script({{"/v1/put", {{{"status", 500}, {"body", "oops"}}}}});
  EXPECT_EQ(worker_put_object(c, "episodes", "a.jsonl", "x"), "team/t1/episodes/ann/a.jsonl");

  // Replies that are not JSON, and a list reply without its URL.
  script({{"/v1/whoami", {{{"status", 200}, {"body", "hello"}}, {{"status", 200}, {"body", "hello"}}}}});
  EXPECT_TRUE(error_of([&] { worker_whoami(c); }).starts_with("worker /v1/whoami failed twice: "));
  script({{"/v1/list", {{{"status", 200}, {"json", {{"nothing", 1}}}}}}});
  EXPECT_EQ(error_of([&] { worker_list(c, std::nullopt); }), "worker gave no list url");
  // An endless reply is cut at the worker reply limit.
  const std::string huge(9 << 20, 'x');
  script({{"/v1/whoami", {{{"status", 200}, {"body", huge}}, {{"status", 200}, {"body", huge}}}}});
  EXPECT_EQ(error_of([&] { worker_whoami(c); }),
            "worker /v1/whoami failed twice: the response body is larger than 8388608 bytes (first: the response body "
            "is larger than 8388608 bytes)");
  // A PutUrl without its url fails before storage is touched.
  script({{"/v1/put", {{{"status", 200}, {"json", {{"key", "k"}}}}}}});
  EXPECT_EQ(error_of([&] { worker_put_object(c, "episodes", "b.jsonl", "x"); }), "missing field `url` at line 1 column 11");
  EXPECT_TRUE(log_of("/s3/team/t1/episodes/ann/b.jsonl").empty());
}

TEST_F(WorkerFixture, ChunkedDownloadsAndPagedListing) {
  start({{"page_size", 7}});
  auto c = client();
  std::vector<std::string> keys;
  for (int i = 0; i < 120; ++i) {
    std::string name = fmt::format("{:03}.jsonl", i);
    if (i < 20) worker_put_object(c, "episodes", name, name);
    keys.push_back("team/t1/episodes/ann/" + name);
  }
  // Only the first 20 exist; the rest come back as their own 404 errors, in key order.
  auto present = worker_head(c, keys);
  EXPECT_EQ(present.size(), 20u);
  auto gets = log_of("/v1/get");
  ASSERT_EQ(gets.size(), 3u);
  EXPECT_EQ(json::parse(gets[0]["body"].get<std::string>())["keys"].size(), 50u);
  EXPECT_EQ(json::parse(gets[2]["body"].get<std::string>())["keys"].size(), 20u);

  auto listed = worker_list(c, std::nullopt);
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed[0].key, "team/t1/episodes/ann/000.jsonl");
  EXPECT_EQ(listed[19].key, "team/t1/episodes/ann/019.jsonl");
  EXPECT_FALSE(listed[0].last_modified.empty());
  EXPECT_EQ(log_of("/v1/list").size(), 3u);  // pages of 7, 7 and 6
  EXPECT_TRUE(worker_list(client("tok-x"), std::nullopt).empty());
}

TEST_F(WorkerFixture, MemberIdIsOnePathSegment) {
  start();
  auto c = client();
  worker_add_member(c, "../v1/put?x=1 y", false);
  EXPECT_EQ(worker_remove_member(c, "../v1/put?x=1 y")["removed"], "../v1/put?x=1 y");
  EXPECT_EQ(log_of("/v1/team/members/..%2Fv1%2Fput%3Fx%3D1%20y").size(), 1u);
  json added = worker_add_member(c, "cy", true);
  EXPECT_EQ(added["user"], "cy");
  EXPECT_EQ(added["role"], "admin");
}

TEST_F(WorkerFixture, StalledStorageEndsByTheStallLimit) {
  start();
  auto config = config_for("tok-a", "1");
  auto c = worker_settings(config);
  const std::string key = worker_put_object(c, "episodes", "s.jsonl", "abc");
  script({{"storage:GET", {{{"stall_ms", 4000}}, {{"stall_ms", 4000}}}}});
  auto start_time = std::chrono::steady_clock::now();
  auto downloads = worker_download(c, {key});
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(std::get<Error>(downloads[0].body).message().starts_with("download failed twice: storage unreachable"));
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::milliseconds(3900));
}

TEST(WorkerListPage, ReadsContentsAndContinuation) {
  auto page = read_list_page(
      "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a&amp;lt;b</Key>"
      "<LastModified>2026-01-01T00:00:00.000Z</LastModified></Contents><Contents><Key>no-time</Key></Contents>"
      "<Contents><LastModified>x</LastModified></Contents><Contents><Key></Key><LastModified>y</LastModified>"
      "</Contents><NextContinuationToken>t&amp;1</NextContinuationToken>"
      "</ListBucketResult>");
  ASSERT_EQ(page.objects.size(), 2u);
  EXPECT_EQ(page.objects[0].key, "a&lt;b");
  EXPECT_EQ(page.objects[0].last_modified, "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(page.objects[1].key, "no-time");
  EXPECT_EQ(page.objects[1].last_modified, "");
  EXPECT_EQ(page.next_token, "t&1");
  for (std::string flag : {"True", " true", "1", "true "}) {
    EXPECT_FALSE(read_list_page("<IsTruncated>" + flag + "</IsTruncated><NextContinuationToken>t</NextContinuationToken>")
                     .next_token)
        << flag;
  }
  // Malformed pages give what they hold and never fail.
  EXPECT_TRUE(read_list_page("<Contents><Key>unclosed").objects.empty());
  EXPECT_EQ(read_list_page("<Contents><Key>k</Key>").objects.size(), 1u);
  EXPECT_TRUE(read_list_page("garbage <<>>").objects.empty());
}

}  // namespace
}  // namespace qb::memory::test
