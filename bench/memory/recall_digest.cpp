// The recall digest an agent receives with each prompt (task mode, graph off), in a fresh
// process each time, on ledgers of 1,000, 10,000 and 100,000 learnings with vectors from the
// built-in embedder, each with its learned event and two served or graded events, and a few
// research learnings.
// Beside it, in the same loop, the sqlite3 program on a copy of the ledger with vec0 loaded runs
// the search's two full-text queries and a vec0 nearest-neighbour query with the query's vector.
//
// The fresh process is this executable started with QB_BENCH_RECALL=<home> and only the
// benchmark BM_RecallChild selected: it builds the digest, prints the milliseconds it spent in
// main and exits. With QB_BENCH_RECALL_SPLIT=1 it times the digest's stages one by one instead.
// QB_BENCH_RECALL_MAKE=<learnings>:<home> writes a memory home, for timing with other tools.
// QB_BENCH_RECALL_DUMP=<home> prints two digests and the hits of a few searches, to the bit, for
// comparing two builds on copies of one home.
// QB_BENCH_RECALL_ADD=<home> adds one learning to the home and stores its vector, as the search's
// back-fill does, then exits (untimed: the digest after it is timed).
// Making a home embeds every learning (about a minute for 10,000 on this machine at a load of 16,
// ten times that for 100,000): with QB_BENCH_RECALL_HOMES=<folder> the homes made are kept
// there, one folder per size, and later runs use them as they are (each digest records what it
// served, as in use). A digest reads the vectors through the file beside the ledger
// (ledger.db.vectors), which the first digest on a home, or after its vectors changed other than
// by appends, makes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/embed/coarse_dots.hpp"
#include "core/embed/embedder.hpp"
#include "memory/learnlog/episode_store.hpp"
#include "memory/learnlog/event_store.hpp"
#include "memory/learnlog/research.hpp"
#include "memory/learnlog/states.hpp"
#include "memory/ledger/ledger.hpp"
#include "memory/recall/digest.hpp"
#include "memory/recall/search.hpp"
#include "memory/text/episode_text.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/crypto/ids.hpp"
#include "platform/sqlite/sqlite.hpp"
#include "support/processes.hpp"
#include "support/turns.hpp"
#include "testing/testing.hpp"

namespace {

using namespace qb::memory;
using Clock = std::chrono::steady_clock;

constexpr int kResearch = 12;
constexpr const char* kPrompt = "npm test fails on CI after upgrading node, the cache looks stale";
constexpr const char* kProject = "app";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Learnings read like an agent's notes: a tool, what went wrong and what fixed it, drawn from
// small lists, so that many are close to one another and some are close to the prompt.
std::string learning_text(int i, uint64_t& seed) {
  static const char* tools[] = {"npm", "cargo", "pytest", "docker", "git", "make", "webpack", "gradle", "go test",
                                "tsc", "eslint", "pip", "node", "jest", "cmake", "psql"};
  static const char* problems[] = {"fails on CI", "hangs after the upgrade", "reports a stale cache",
                                   "cannot find the config file", "times out on the first run",
                                   "breaks with a lockfile conflict", "prints a permission error",
                                   "uses the wrong version", "runs out of memory", "loses the environment variables"};
  static const char* fixes[] = {"clear the cache folder and run it again", "pin the version in the lockfile",
                                "set the timeout to sixty seconds", "run it from the repository root",
                                "install the dev dependencies first", "export the variables in the CI step",
                                "delete node_modules and reinstall", "use the project's wrapper script",
                                "raise the memory limit", "check out the submodules before building"};
  auto next = [&](size_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>((seed >> 33) % n);
  };
  std::string text = "When ";
  text += tools[next(std::size(tools))];
  text += ' ';
  text += problems[next(std::size(problems))];
  text += ", ";
  text += fixes[next(std::size(fixes))];
  text += " (seen in module " + std::to_string(i % 211) + ").";
  return text;
}

std::string at_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:%02d:%02d.%06dZ", 1 + i / 40000 % 11, 1 + i / 1500 % 28,
                i / 60 % 24, i % 60, (i * 7) % 60, (i * 7919) % 1000000);
  return buf;
}

// The episodes' vectors as the search's back-fill stores them (each with the episode's
// full-text row), embedded in batches and written in one transaction. The back-fill itself
// (recall::fill_vectors) commits each vector on its own and first drops the episode's older
// full-text row, if any, by a scan of the whole full-text table: on a new home of 100,000
// learnings that made the set-up take more than an hour.
void store_vectors(ledger::Ledger& l) {
  std::vector<Episode> missing = ledger::query_episodes(l, ledger::EpisodeWhere::without_vector);
  qb::sqlite::Transaction tx(l.db(), qb::sqlite::TxMode::write);
  constexpr size_t kBatch = 32;
  for (size_t start = 0; start < missing.size(); start += kBatch) {
    std::vector<std::string> texts;
    for (size_t i = start; i < std::min(missing.size(), start + kBatch); ++i)
      texts.push_back(text::why_instead_text(missing[i]));
    std::vector<std::vector<float>> vectors = qb::core::embed::embed_batch(qb::core::embed::embedder(), texts);
    for (size_t k = 0; k < texts.size(); ++k) {
      const std::string& uuid = missing[start + k].uuid;
      l.db().execute("INSERT INTO vectors (uuid, vec) VALUES (?1, ?2)",
                     {uuid, qb::sqlite::Blob(ledger::encode_vector(vectors[k]))});
      l.db().execute("INSERT INTO episodes_fts (uuid, text) VALUES (?1, ?2)", {uuid, texts[k]});
    }
  }
  tx.commit();
}

void make_home(const std::filesystem::path& home, int learnings) {
  std::filesystem::create_directories(home);
  ledger::Ledger l = ledger::open_ledger(home / "ledger.db");
  std::string device = learnlog::device_id(l);
  uint64_t seed = 7;
  {
    qb::sqlite::Transaction tx(l.db(), qb::sqlite::TxMode::write);
    for (int i = 0; i < learnings; ++i) {
      Episode e;
      e.uuid = qb::uuid_v4();  // as new_episode makes it: uuid order is not time order
      e.author = i % 7 ? "ann" : "bob";
      e.created_at = at_of(i);
      e.space = i % 3 ? Space::private_ : Space::team;
      e.kind = i % 5 ? Kind::worked : Kind::failed;
      e.project = i % 4 ? std::string(kProject) : "lib" + std::to_string(i % 9);
      e.text = learning_text(i, seed);
      if (i % 500 == 1) e.text = "User guidance: " + e.text;
      learnlog::insert_episode(l, e, false, std::nullopt);
      std::string learning = *learnlog::learning_of_ref(l, e.uuid);
      for (int k = 1; k <= 2; ++k) {
        learnlog::Body body;
        if ((i + k) % 3) body = learnlog::Served{learning, "s" + std::to_string(i % 50), "recall", std::nullopt};
        else body = learnlog::Graded{learning, i % 4 ? research::Grade::correct : research::Grade::partial, "tests passed", "s"};
        learnlog::write_event(l, at_of(learnings + i * 2 + k), learnlog::EventScope::project, std::move(body));
      }
    }
    for (int i = 0; i < kResearch; ++i) {
      research::Research r;
      r.id = "research-" + std::to_string(i);
      r.session = "s";
      r.project = std::string(kProject);
      r.question = i % 2 ? "why does npm test fail on CI after a node upgrade " + std::to_string(i)
                         : "how to configure the docker build cache " + std::to_string(i);
      r.queries = {r.question};
      r.sources = {"https://docs.example.test/" + std::to_string(i)};
      r.conclusion = "Clear the cache and pin the node version; answer " + std::to_string(i) + ".";
      r.created_at = at_of(i * 700);
      learnlog::write_event(l, r.created_at, learnlog::EventScope::project, learnlog::Learned{learnlog::Learning{r}});
    }
    tx.commit();
  }
  store_vectors(l);
  learnlog::active_research_items(l);  // stores the research vectors
}

// A memory home of `learnings` and its copy for the peer, in a temporary folder, or kept in
// QB_BENCH_RECALL_HOMES (made there when missing).
struct Home {
  std::optional<qb::testing::TempDir> temp;
  std::filesystem::path dir;
  std::filesystem::path home;
  std::filesystem::path peer_db;
  std::string query_vector_hex;
  int learnings;
  explicit Home(int count) : learnings(count) {
    const char* kept = std::getenv("QB_BENCH_RECALL_HOMES");
    dir = kept ? std::filesystem::path(kept) / std::to_string(count) : temp.emplace().path();
    home = dir / "memory";
    peer_db = dir / "peer.db";
    std::vector<float> q = qb::core::embed::embed(kPrompt);
    static const char* digits = "0123456789abcdef";
    for (uint8_t byte : qb::core::embed::vec_to_blob(q)) {
      query_vector_hex += digits[byte >> 4];
      query_vector_hex += digits[byte & 15];
    }
    const std::filesystem::path made = dir / "made";  // written last: a home cut short is made again
    if (std::filesystem::exists(made)) return;
    std::filesystem::remove_all(home);
    std::filesystem::remove(peer_db);
    make_home(home, learnings);
    std::filesystem::copy_file(home / "ledger.db", peer_db);
    if (qb::bench::run_quiet({"sqlite3", peer_db.string(), ".load " + vec0_path(),
                              "CREATE VIRTUAL TABLE vec_items USING vec0(embedding float[384])",
                              "INSERT INTO vec_items (rowid, embedding) SELECT rowid, vec FROM vectors"}) != 0)
      throw std::runtime_error("could not fill the vec0 table (is set-up done?)");
    std::ofstream(made) << learnings << '\n';
  }
  // The vec0 library set-up takes from npm, found above this executable (without ".so", as .load takes it).
  static std::string vec0_path() {
    auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    for (; dir != dir.parent_path(); dir = dir.parent_path())
      if (std::filesystem::exists(dir / "node_modules/sqlite-vec-linux-x64/vec0.so"))
        return (dir / "node_modules/sqlite-vec-linux-x64/vec0").string();
    return "vec0";
  }
};

Home& home(int learnings) {
  static std::map<int, std::unique_ptr<Home>> homes;
  std::unique_ptr<Home>& h = homes[learnings];
  if (!h) h = std::make_unique<Home>(learnings);
  return *h;
}

// ---- the child ----

settings::MemoryConfig bench_config(const std::filesystem::path& home) {
  settings::MemoryConfig config;
  config.home = home;
  config.recall_budget = std::chrono::milliseconds(1500);
  return config;  // graph off by default
}

void child_digest(const std::filesystem::path& home, Clock::time_point t0) {
  try {
    ledger::Ledger l = ledger::open_ledger(home / "ledger.db");
    auto digest = recall::recall_digest(bench_config(home), l, kProject, kPrompt, "task", {}, "bench");
    if (digest.shown.empty()) throw std::runtime_error("empty digest");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  std::printf("%.3f\n", ms_since(t0));
  std::fflush(stdout);
  std::_Exit(0);
}

// The digest's stages one after another, each timed: what the whole digest spends on each.
void child_split(const std::filesystem::path& home, int learnings, Clock::time_point t0) {
  std::ostringstream out;
  auto stage = [&](const char* name, auto&& work) {
    auto t = Clock::now();
    work();
    out << name << ' ' << ms_since(t) << '\n';
  };
  try {
    std::optional<ledger::Ledger> l;
    stage("open", [&] { l.emplace(ledger::open_ledger(home / "ledger.db")); });
    // The episodes in the order they were made.
    const std::vector<std::string> in_order = qb::sqlite::query_rows(
        l->db(), "SELECT uuid FROM episodes ORDER BY rowid", {}, [](const qb::sqlite::Stmt& st) { return st.text(0); });
    if (in_order.size() < static_cast<size_t>(learnings)) throw std::runtime_error("fewer learnings than expected");
    stage("learning_states", [&] {
      // The candidates' states (about a hundred) and the research learnings' states.
      std::vector<std::string> some;
      for (int k = 0; k < 100; ++k)
        if (auto id = learnlog::learning_of_ref(*l, in_order[static_cast<size_t>(k * 97 % learnings)])) some.push_back(*id);
      benchmark::DoNotOptimize(learnlog::learning_states_of(*l, some));
      benchmark::DoNotOptimize(learnlog::research_learning_states(*l));
    });
    ledger::VectorTable vectors;
    stage("vectors", [&] { vectors = ledger::vector_table(*l); });
    std::vector<float> q;
    stage("query_embedding", [&] { q = qb::core::embed::embed(kPrompt); });
    stage("near_duplicate_scan", [&] {
      // A hundred hits against every vector, as the search does: each bounded from the rows'
      // 8-bit form and summed in full where the bound leaves a row open, side by side.
      std::optional<qb::core::embed::CoarseRows> made;
      if (!vectors.coarse) made.emplace(vectors.rows);
      const qb::core::embed::CoarseRows& coarse = vectors.coarse ? *vectors.coarse : *made;
      std::vector<size_t> near(100);
      qb::async::WorkPool::shared().run(near.size(), [&](size_t h) {
        std::vector<size_t> open;
        coarse.rows_reaching(coarse.query(vectors.rows[h]), 0, vectors.rows.size(), 0.82, open);
        std::vector<std::span<const float>> rows;
        for (size_t row : open) rows.push_back(vectors.rows[row]);
        std::vector<float> sums(rows.size());
        qb::core::embed::dot_table({&vectors.rows[h], 1}, rows, sums.data());
        near[h] = static_cast<size_t>(std::count_if(sums.begin(), sums.end(), [](float s) { return s >= 0.82f; }));
      });
      benchmark::DoNotOptimize(near.data());
    });
    stage("writes", [&] {
      // What a digest of six learning lines records, in one commit: six served events and their uses.
      qb::sqlite::Transaction tx(l->db(), qb::sqlite::TxMode::write);
      std::vector<std::string> uuids;
      for (int k = 0; k < 6; ++k) {
        uuids.push_back(in_order[static_cast<size_t>(k)]);
        learnlog::append_learning_event(*l, learnlog::EventScope::project,
                                        learnlog::Served{*learnlog::learning_of_ref(*l, uuids.back()), "bench", "recall",
                                                         std::nullopt});
      }
      ledger::record_episode_use(*l, uuids, "recall");
      tx.commit();
    });
    stage("digest", [&] {
      benchmark::DoNotOptimize(recall::recall_digest(bench_config(home), *l, kProject, kPrompt, "task", {}, "bench"));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  out << "main " << ms_since(t0) << '\n';
  std::fputs(out.str().c_str(), stdout);
  std::fflush(stdout);
  std::_Exit(0);
}

// What a build answers on a home, for comparing two builds on copies of it: two digests in a row
// (text and shown list; the first one's served records feed the second), then every hit of a few
// searches with its score and similarity to the bit and its marks.
void child_dump(const std::filesystem::path& home) {
  try {
    ledger::Ledger l = ledger::open_ledger(home / "ledger.db");
    for (int round = 0; round < 2; ++round) {
      auto digest = recall::recall_digest(bench_config(home), l, kProject, kPrompt, "task", {}, "bench");
      std::printf("digest %d\n%s\nshown:\n", round, digest.text.c_str());
      for (const std::string& line : digest.shown) std::printf("  %s\n", line.c_str());
    }
    for (const char* query : {kPrompt, "docker hangs after the upgrade", "pin the version in the lockfile",
                              "cargo runs out of memory, raise the memory limit"}) {
      std::printf("search %s\n", query);
      for (const research::SearchHit& hit :
           recall::search_ledger(l, query, std::nullopt, std::string(kProject), 200, recall::builtin_models()))
        std::printf("  %s score %a rerank %a similarity %a%s%s\n", hit.episode.uuid.c_str(), hit.score,
                    hit.rerank_score.value_or(-1.0f), hit.similarity.value_or(-1.0f), hit.demoted ? " demoted" : "",
                    hit.stale ? (" stale " + *hit.stale).c_str() : "");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// One more learning, with its vector as the back-fill stores it.
void child_add(const std::filesystem::path& home) {
  try {
    ledger::Ledger l = ledger::open_ledger(home / "ledger.db");
    const auto now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    uint64_t seed = now;
    Episode e;
    e.uuid = qb::uuid_v4();
    e.author = "ann";
    e.created_at = at_of(static_cast<int>(now % 100000));
    e.space = Space::private_;
    e.kind = Kind::worked;
    e.project = kProject;
    e.text = learning_text(static_cast<int>(now % 211), seed);
    learnlog::insert_episode(l, e, false, std::nullopt);
    if (recall::fill_vectors(l) == 0) throw std::runtime_error("the new learning got no vector");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::_Exit(1);
  }
  std::_Exit(0);
}

void BM_RecallChild(benchmark::State& state) {
  auto t0 = Clock::now();
  if (const char* add = std::getenv("QB_BENCH_RECALL_ADD")) child_add(add);
  if (const char* dump = std::getenv("QB_BENCH_RECALL_DUMP")) child_dump(dump);
  if (const char* make = std::getenv("QB_BENCH_RECALL_MAKE")) {
    const std::string_view asked = make;
    const size_t colon = asked.find(':');
    int learnings = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(asked.data(), asked.data() + colon, learnings).ptr != asked.data() + colon || learnings <= 0) {
      std::fprintf(stderr, "QB_BENCH_RECALL_MAKE takes <learnings>:<home>, not %s\n", make);
      std::_Exit(2);
    }
    make_home(std::string(asked.substr(colon + 1)), learnings);
    std::_Exit(0);
  }
  if (const char* path = std::getenv("QB_BENCH_RECALL")) {
    const char* learnings = std::getenv("QB_BENCH_RECALL_LEARNINGS");
    if (std::getenv("QB_BENCH_RECALL_SPLIT")) child_split(path, learnings ? std::atoi(learnings) : 10000, t0);
    child_digest(path, t0);
  }
  for (auto _ : state) {
  }
}
BENCHMARK(BM_RecallChild)->Iterations(1);

// ---- the parent ----

// Runs `argv` with `env` set and returns (wall milliseconds, standard output), or -1 ms.
std::pair<double, std::string> run_timed(const Home& h, const std::vector<std::string>& argv,
                                         const std::map<std::string, std::string>& env) {
  std::filesystem::path out = h.dir / "child.out";
  auto t0 = Clock::now();
  int status = qb::bench::run_quiet(argv, env, out.string());
  double ms = ms_since(t0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return {status == 0 ? ms : -1, text};
}

std::vector<std::string> ours() {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--benchmark_filter=BM_RecallChild"};
}

std::vector<std::string> peer(const Home& h) {
  std::string terms_or = ledger::fts_query(kPrompt, " OR ");
  std::string terms_and = ledger::fts_query(kPrompt, " AND ");
  return {"sqlite3",
          h.peer_db.string(),
          ".load " + Home::vec0_path(),
          "SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH '" + terms_or + "' ORDER BY bm25(episodes_fts) LIMIT 50",
          "SELECT uuid FROM episodes_fts WHERE episodes_fts MATCH '" + terms_and +
              "' ORDER BY bm25(episodes_fts) LIMIT 50",
          "SELECT rowid, distance FROM vec_items WHERE embedding MATCH X'" + h.query_vector_hex + "' AND k = 50"};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Both sides alternated run by run; medians, spread (min and max) and the ratio of medians.
// Argument: the number of learnings.
void BM_RecallDigestBesidePeer(benchmark::State& state) {
  Home& h = home(static_cast<int>(state.range(0)));
  std::map<std::string, std::string> env = {{"QB_BENCH_RECALL", h.home.string()}};
  auto our_argv = ours();
  auto peer_argv = peer(h);
  std::vector<double> a, b, inside;
  size_t run = 0;
  for (auto _ : state) {
    double ours_ms = -1, peer_ms = -1;
    std::string out, peer_out;
    qb::bench::in_turn(run++, {[&] { std::tie(ours_ms, out) = run_timed(h, our_argv, env); },
                               [&] { std::tie(peer_ms, peer_out) = run_timed(h, peer_argv, {}); }});
    if (ours_ms < 0 || peer_ms < 0 || peer_out.empty()) {
      state.SkipWithError(ours_ms < 0 ? "digest child failed" : "sqlite3 failed");
      return;
    }
    a.push_back(ours_ms);
    b.push_back(peer_ms);
    inside.push_back(std::atof(out.c_str()));
  }
  state.counters["digest_ms"] = median(a);
  state.counters["digest_min"] = *std::min_element(a.begin(), a.end());
  state.counters["digest_max"] = *std::max_element(a.begin(), a.end());
  state.counters["in_main_ms"] = median(inside);
  state.counters["peer_ms"] = median(b);
  state.counters["peer_min"] = *std::min_element(b.begin(), b.end());
  state.counters["peer_max"] = *std::max_element(b.begin(), b.end());
  state.counters["ratio"] = median(a) / median(b);
}
BENCHMARK(BM_RecallDigestBesidePeer)
    ->ArgName("learnings")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(41)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// New learnings arrive all the time: one learning added (with its vector), then the digest
// timed in a fresh process ("after_add"), then a second digest with nothing changed in between
// ("steady"); repeated. Medians and spread (min and max) of each.
void BM_RecallDigestAfterAppend(benchmark::State& state) {
  Home& h = home(static_cast<int>(state.range(0)));
  std::map<std::string, std::string> add_env = {{"QB_BENCH_RECALL_ADD", h.home.string()}};
  std::map<std::string, std::string> env = {{"QB_BENCH_RECALL", h.home.string()}};
  auto our_argv = ours();
  std::vector<double> after_add, steady;
  for (auto _ : state) {
    if (run_timed(h, our_argv, add_env).first < 0) {
      state.SkipWithError("adding a learning failed");
      return;
    }
    double first = run_timed(h, our_argv, env).first;
    double second = run_timed(h, our_argv, env).first;
    if (first < 0 || second < 0) {
      state.SkipWithError("digest child failed");
      return;
    }
    after_add.push_back(first);
    steady.push_back(second);
  }
  state.counters["after_add_ms"] = median(after_add);
  state.counters["after_add_min"] = *std::min_element(after_add.begin(), after_add.end());
  state.counters["after_add_max"] = *std::max_element(after_add.begin(), after_add.end());
  state.counters["steady_ms"] = median(steady);
  state.counters["steady_min"] = *std::min_element(steady.begin(), steady.end());
  state.counters["steady_max"] = *std::max_element(steady.begin(), steady.end());
}
BENCHMARK(BM_RecallDigestAfterAppend)
    ->ArgName("learnings")
    ->Arg(100000)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The stages of one digest (medians over fresh processes); `start` is the wall time outside main.
void BM_RecallDigestSplit(benchmark::State& state) {
  Home& h = home(static_cast<int>(state.range(0)));
  std::map<std::string, std::string> env = {{"QB_BENCH_RECALL", h.home.string()},
                                            {"QB_BENCH_RECALL_LEARNINGS", std::to_string(h.learnings)},
                                            {"QB_BENCH_RECALL_SPLIT", "1"}};
  std::map<std::string, std::vector<double>> stages;
  for (auto _ : state) {
    auto [wall, out] = run_timed(h, ours(), env);
    if (wall < 0) {
      state.SkipWithError("split child failed");
      return;
    }
    std::istringstream in(out);
    std::string name;
    double ms;
    while (in >> name >> ms) stages[name].push_back(ms);
    stages["start"].push_back(wall - stages["main"].back());
  }
  for (auto& [name, list] : stages) state.counters[name] = median(list);
}
BENCHMARK(BM_RecallDigestSplit)
    ->ArgName("learnings")
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
