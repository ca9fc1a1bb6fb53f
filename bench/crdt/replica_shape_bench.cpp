// The document operations of a device sync on a replica-shaped document of 10,000 tasks: table
// maps of row maps as the store's export writes them (12 columns a task, two criteria of 4
// columns each, 8,000 dependencies of 2), all in one change. Load and save of the whole
// document, a sync from empty, an idle re-sync between equal documents, and a re-sync after a
// change to 10 rows, each message encoded and decoded as on the wire. Ours only: the npm
// comparison is bench_crdt.cpp's.
//
//   build/dev/bench/bench_crdt --benchmark_filter=Replica --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "crdt/replica.hpp"

namespace {

using namespace qb::crdt;

constexpr int kTasks = 10'000;
constexpr int kChanged = 10;

std::string task_id(int i) { return "t" + std::to_string(1'000'000 + i * 7919); }

// Fills the tables the way one export of a fresh store does: every row map, every column.
void fill(Document& doc) {
  ObjId tasks = map_at(doc, kRoot, "tasks");
  ObjId criteria = map_at(doc, kRoot, "criteria");
  ObjId deps = map_at(doc, kRoot, "task_deps");
  for (int i = 0; i < kTasks; ++i) {
    const std::string id = task_id(i);
    ObjId row = doc.put_map(tasks, id);
    doc.put(row, "id", id);
    doc.put(row, "goal_id", "g" + std::to_string(i / 500));
    doc.put(row, "parent_id", i % 10 ? Scalar(task_id(i - i % 10)) : Scalar());
    doc.put(row, "title", "Task number " + std::to_string(i % 500) + " of goal " + std::to_string(i / 500));
    doc.put(row, "description", "Do the part " + std::to_string(i % 500) + " carefully and check it twice.");
    doc.put(row, "status", std::string("todo"));
    doc.put(row, "position", int64_t{i % 500});
    doc.put(row, "estimate_minutes", int64_t{15});
    doc.put(row, "created_at", std::string("2026-12-17T07:00:00.123456+00:00"));
    doc.put(row, "updated_at", std::string("2026-12-17T07:00:00.123456+00:00"));
    doc.put(row, "completed_at", Scalar());
    doc.put(row, "started_at", Scalar());
    for (int c = 0; c < 2; ++c) {
      ObjId crit = doc.put_map(criteria, id + "/" + std::to_string(c));
      doc.put(crit, "task_id", id);
      doc.put(crit, "position", int64_t{c});
      doc.put(crit, "text", std::string(c ? "it is tested" : "it works"));
      doc.put(crit, "met", Scalar());
    }
    if (i % 10 > 1) {
      ObjId dep = doc.put_map(deps, id + "/" + task_id(i - 1));
      doc.put(dep, "task_id", id);
      doc.put(dep, "depends_on", task_id(i - 1));
    }
  }
  doc.commit(1'700'000'000);
}

struct Fixture {
  std::string saved;  // the filled document
  DocumentSummary summary;
  Fixture() {
    Document doc = fresh_document();
    fill(doc);
    saved = doc.save();
    static constexpr std::string_view kShown[] = {"devices"};
    summary = *doc.summarize(kShown);
  }
  // The document as an opening of its saved file finds it: nothing read but its summary.
  Document opened() const { return Document::open(saved, summary); }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// Runs the exchange to its end, every message through its bytes; returns the messages sent.
int sync_docs(Document& a, Document& b) {
  SyncState sa, sb;
  int sent = 0;
  for (int round = 0; round < 100; ++round) {
    auto ma = generate_sync_message(a, sa);
    if (ma) receive_sync_message(b, sb, decode_sync_message(*ma)), ++sent;
    auto mb = generate_sync_message(b, sb);
    if (mb) receive_sync_message(a, sa, decode_sync_message(*mb)), ++sent;
    if (!ma && !mb) break;
  }
  if (a.heads() != b.heads()) throw std::runtime_error("sync did not converge");
  return sent;
}

void change_rows(Document& doc, int round) {
  ObjId tasks = *doc.get(kRoot, "tasks")->map;
  for (int i = 0; i < kChanged; ++i)
    doc.put(*doc.get(tasks, task_id(i))->map, "title", "changed in round " + std::to_string(round));
  doc.commit();
}

void BM_ReplicaLoad(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(Document::load(f.saved));
  state.counters["kib"] = static_cast<double>(f.saved.size()) / 1024;
}
BENCHMARK(BM_ReplicaLoad)->Unit(benchmark::kMillisecond);

void BM_ReplicaSave(benchmark::State& state) {
  Document doc = Document::load(fixture().saved);
  for (auto _ : state) benchmark::DoNotOptimize(doc.save());
}
BENCHMARK(BM_ReplicaSave)->Unit(benchmark::kMillisecond);

void BM_ReplicaSyncFromEmpty(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    Document a = Document::load(f.saved);
    Document b = fresh_document();
    state.ResumeTiming();
    sync_docs(a, b);
  }
}
BENCHMARK(BM_ReplicaSyncFromEmpty)->Unit(benchmark::kMillisecond);

void BM_ReplicaSyncIdle(benchmark::State& state) {
  const auto& f = fixture();
  Document a = Document::load(f.saved);
  Document b = Document::load(f.saved);
  int sent = 0;
  for (auto _ : state) sent = sync_docs(a, b);
  state.counters["messages"] = sent;
}
BENCHMARK(BM_ReplicaSyncIdle)->Unit(benchmark::kMillisecond);

void BM_ReplicaSyncTenChanged(benchmark::State& state) {
  const auto& f = fixture();
  Document a = Document::load(f.saved);
  Document b = Document::load(f.saved);
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change_rows(a, ++round);
    state.ResumeTiming();
    sync_docs(a, b);
  }
}
BENCHMARK(BM_ReplicaSyncTenChanged)->Unit(benchmark::kMillisecond);

// A re-sync after 10 changed rows between two devices that open their saved files: one edits the
// rows of its opened document, the other takes the change into its own.
void BM_ReplicaOpenedTenChanged(benchmark::State& state) {
  const auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    Document a = f.opened();
    Document b = f.opened();
    change_rows(a, ++round);
    sync_docs(a, b);
    if (a.loaded() || b.loaded()) throw std::runtime_error("the change loaded every op");
    state.PauseTiming();
    { Document gone = std::move(a), also = std::move(b); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplicaOpenedTenChanged)->Unit(benchmark::kMillisecond);

}  // namespace
