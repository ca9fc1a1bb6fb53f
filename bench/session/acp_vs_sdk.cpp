// Protocol agents against the official SDK's client (Node 20), same run, sides alternating run by
// run, both driving the same fake agent over pipes:
//  - handshake: from starting the agent to the answer of "session/new" (ours: a chat tab created
//    through the registry until its `ready` status event);
//  - turn: one prompt in which the agent streams 1,000 tool calls, each with its result and 20
//    text chunks before it, up to the end of the turn (ours: until the `done` chat event, every
//    update merged into the tab's chat items and raised as events; theirs: every update
//    collected by the SDK client's handler).
// Node's start-up and module loading are not counted. Figures: medians with the min-max spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_agent.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/child_process.hpp"
#include "session/live/login_shell.hpp"
#include "session/runtime/input.hpp"
#include "session/runtime/interrupt_close.hpp"
#include "session/runtime/lifecycle.hpp"
#include "session/runtime/loader.hpp"
#include "session/runtime/questions.hpp"
#include "support/processes.hpp"
#include "testing/testing.hpp"

namespace {
namespace fs = std::filesystem;
namespace rt = qb::session::runtime;
namespace live = qb::session::live;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 7;
constexpr int kToolCalls = 1000;
constexpr int kChunks = 20;

std::string scenario() {
  std::string s =
      "[acp]\n"
      "expect initialize\n"
      "reply {\"agentCapabilities\":{\"loadSession\":false},\"protocolVersion\":1}\n"
      "expect session/new\n"
      "reply {\"sessionId\":\"bench-1\"}\n"
      "expect session/prompt\n"
      "repeat " + std::to_string(kToolCalls) + "\n";
  for (int c = 0; c < kChunks; ++c) {
    s += "update {\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"step {i} part " +
         std::to_string(c) + " \"}}\n";
  }
  s += "update {\"sessionUpdate\":\"tool_call\",\"toolCallId\":\"call-{i}\",\"title\":\"Run {i}\",\"kind\":\"execute\","
       "\"status\":\"pending\",\"rawInput\":{\"command\":\"echo {i}\"}}\n"
       "update {\"sessionUpdate\":\"tool_call_update\",\"toolCallId\":\"call-{i}\",\"status\":\"completed\","
       "\"content\":[{\"type\":\"content\",\"content\":{\"type\":\"text\",\"text\":\"{i}\"}}]}\n"
       "end\n"
       "reply {\"stopReason\":\"end_turn\"}\n";
  return s;
}

// Waits for the tab's `ready` status and its `done` item.
struct Watch {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false, done = false;
  size_t events = 0;
  live::EventSink sink() {
    return [this](const qb::session::SessionEvent& event) {
      std::lock_guard lock(mutex);
      ++events;
      if (auto* s = std::get_if<qb::session::event::StatusChanged>(&event); s && s->status == qb::session::Status::ready) {
        ready = true;
      }
      if (auto* c = std::get_if<qb::session::event::Chat>(&event);
          c && std::holds_alternative<qb::session::ChatItem::Done>(c->item.kind)) {
        done = true;
      }
      cv.notify_all();
    };
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_AcpHandshakeAndTurn(benchmark::State& state) {
  qb::testing::FakeAgent fake(scenario(), "opencode");
  for (const auto& [name, value] : fake.env()) ::setenv(name.c_str(), value->c_str(), 1);
  ::unsetenv("FAKE_AGENT_LOG");  // the log would time the fake's disk writes
  ::setenv("QB_NODE_MODULES", qb::testing::node_modules().c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  (void)live::login_path();
  qb::testing::TempDir temp;
  fs::create_directories(temp / "data");
  fs::create_directories(temp / "work");
  const std::string client = (qb::testing::source_dir() / "bench" / "session" / "acp_sdk_client.mjs").string();
  const fs::path figures = temp / "sdk.json";

  Watch watch;
  live::SessionManager manager = rt::load_sessions(temp / "data", watch.sink());
  rt::trust_folder(manager, temp / "work");
  {
    auto lock = live::lock_registry(manager);
    manager->registry.settings.mode = qb::session::Mode::chat;
    manager->registry.settings.engines = {
        qb::session::model::Engine{"bench", "Bench", {fake.program().string(), "acp"}, {}, std::nullopt}};
  }

  std::vector<double> our_handshake, our_turn, sdk_handshake, sdk_turn;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      {
        {
          std::lock_guard lock(watch.mutex);
          watch.ready = watch.done = false;
        }
        rt::CreateArgs args;
        args.folder = (temp / "work").string();
        args.agent = true;
        args.engine = "bench";
        const auto t0 = Clock::now();
        qb::session::SessionInfo info = rt::create_session(manager, args);
        {
          std::unique_lock lock(watch.mutex);
          watch.cv.wait(lock, [&] { return watch.ready; });
        }
        const auto t1 = Clock::now();
        rt::send_prompt(manager, info.id, "go");
        {
          std::unique_lock lock(watch.mutex);
          watch.cv.wait(lock, [&] { return watch.done; });
        }
        const auto t2 = Clock::now();
        our_handshake.push_back(ms(t1 - t0));
        our_turn.push_back(ms(t2 - t1));
        rt::close_session(manager, info.id);
      }
      {
        fs::remove(figures);
        if (qb::bench::run_quiet({"node", client, fake.program().string(), "acp"}, {}, figures.string()) != 0) {
          state.SkipWithError("the SDK client failed");
          return;
        }
        const qb::Json result = qb::Json::parse(qb::testing::read_file(figures));
        if (result.value("updates", 0) != kToolCalls * (kChunks + 2)) {
          state.SkipWithError("the SDK client missed updates");
          return;
        }
        sdk_handshake.push_back(result["handshake_ms"].get<double>());
        sdk_turn.push_back(result["turn_ms"].get<double>());
      }
    }
  }
  live::shutdown_sessions(manager);
  auto report = [&](const std::string& name, const std::vector<double>& v) {
    state.counters[name + "_ms"] = median(v);
    state.counters[name + "_ms_min"] = *std::min_element(v.begin(), v.end());
    state.counters[name + "_ms_max"] = *std::max_element(v.begin(), v.end());
  };
  report("ours_handshake", our_handshake);
  report("sdk_handshake", sdk_handshake);
  report("ours_turn", our_turn);
  report("sdk_turn", sdk_turn);
  state.counters["handshake_ratio"] = median(our_handshake) / median(sdk_handshake);
  state.counters["turn_ratio"] = median(our_turn) / median(sdk_turn);
}

}  // namespace

BENCHMARK(BM_AcpHandshakeAndTurn)->Iterations(1)->Unit(benchmark::kSecond);
