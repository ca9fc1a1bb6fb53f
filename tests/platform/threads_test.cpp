// Who makes threads, read off the objects the build compiled: each object's uses of the calls
// that start a thread (std::thread's start, which std::jthread and std::async go through too,
// pthread_create, thrd_create), hand one to the process's group (ThreadGroup::background()) or
// detach one, each placed at the line of the tree that leads to it (a unity batch's object holds
// many files). However the code is written (a macro, an alias, a template of a header), the
// object holds the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/build_record.hpp"
#include "platform/layering.hpp"
#include "testing/testing.hpp"

namespace qb {
namespace {

namespace fs = std::filesystem;
namespace build = testing::build;

// Only these make threads of their own or hand them to the process's group that nobody waits
// for: the async base, and the owners named here with what they start and who joins it. The rest
// of the program runs its threads on the async pools or on a ThreadGroup that it owns and that
// joins them. A path ending in '/' names a folder, otherwise a file stem.
struct ThreadOwner {
  std::string_view path;
  std::string_view owns;
};
constexpr ThreadOwner kThreadOwners[] = {
    {"src/platform/async/", "the pools, the thread groups and the process's group"},
    {"src/desktop/app/app", "the builder of the shell's context (8 MiB of stack), joined at once"},
    {"src/library/read_out", "the committer, joined by the reader that started it; the descriptor table's "
                             "growth and the early checkpoint, joined before the pull returns"},
    {"src/session/live/login_shell", "the search-path probes, joined before the answer"},
    {"src/session/agents/history", "the readers of the history files, joined before the answer"},
    {"src/cli/commands/test_progress", "the progress clock, joined by the progress line"},
    {"src/core/webtest/microbrowser", "the recording's task (std::jthread), joined when it stops"},
    {"src/core/webtest/link_recording", "the recording's task (std::jthread), joined when it stops"},
    {"src/memory/learnlog/event_store", "the writers of a bulk import, joined before it returns"},
    {"src/memory/llm/claude_cli", "the writer of the model's input, joined before the answer"},
    {"src/platform/fs/files", "the flushers of a batch's files, joined before the flush returns"},
    {"src/platform/sqlite/write_queue", "the blocking wait for a writer's turn, cancelled past the "
                                        "limit and joined before the turn is given"},
    // The process's group, for threads that may never end and are one per process or bounded.
    {"src/browser_link/tunnel_host", "the reader of standard input (background): one per process, "
                                     "blocked until the browser closes the pipe"},
    {"src/platform/crypto/openssl_choice", "the library's loader (background): once per process"},
    {"src/core/webtest/driver", "the reader of chromedriver's output (background): one per driver, "
                                "ending when the driver's output closes"},
    {"src/core/webtest/browser_launch", "the watcher of termination signals (background): one per "
                                        "process, which ends the process once a signal comes"},
    {"src/memory/recall/graph_facts", "the graph queries (background): a bounded number, the late "
                                      "answers dropped"},
};

// The calls an object may hold only in an owner's code, or in nobody's.
struct ThreadCall {
  std::string_view name;  // demangled, up to its parameters
  std::string_view what;
  bool owners_may;
};
constexpr ThreadCall kThreadCalls[] = {
    {"std::thread::_M_start_thread(", "starts a thread (std::thread, std::jthread or std::async)", true},
    {"pthread_create", "starts a thread (pthread_create)", true},
    {"thrd_create", "starts a thread (thrd_create)", true},
    {"qb::async::ThreadGroup::background()", "hands a thread to the process's group", true},
    {"std::thread::detach()", "detaches a thread", false},
    {"pthread_detach", "detaches a thread", false},
    {"thrd_detach", "detaches a thread", false},
};

const ThreadCall* thread_call(const std::string& symbol) {
  for (const ThreadCall& c : kThreadCalls)
    if (symbol == c.name || (c.name.back() == '(' && symbol.starts_with(c.name))) return &c;
  return nullptr;
}

// Threads a library starts and joins itself: Asio's resolver runs its lookups on a thread of its
// private scheduler, which the io_context that owns the resolver joins. Their starts sit in the
// library's own functions, reached from no line of ours that starts a thread.
constexpr std::string_view kLibrariesWithThreads[] = {"boost::asio::detail::"};

bool library_code(const std::string& function) {
  const std::string_view name = std::string_view(function).substr(0, function.find('('));
  return std::any_of(std::begin(kLibrariesWithThreads), std::end(kLibrariesWithThreads),
                     [&](std::string_view lib) { return name.starts_with(lib) || name.find(" " + std::string(lib)) != std::string_view::npos; });
}

template <size_t N>
bool owned(const std::string& file, const ThreadOwner (&owners)[N]) {
  return std::any_of(std::begin(owners), std::end(owners), [&](const ThreadOwner& o) {
    return o.path.back() == '/' ? file.starts_with(o.path) : fs::path(file).replace_extension().generic_string() == o.path;
  });
}

// "file:line: what (function)" for each call of `object` that its place may not hold.
template <size_t N>
std::vector<std::string> thread_faults(const fs::path& object, const fs::path& tree, const fs::path& build_dir,
                                       const ThreadOwner (&owners)[N]) {
  std::vector<std::string> found;
  const auto wanted = [](const std::string& symbol) { return thread_call(symbol) != nullptr; };
  for (const build::SymbolUse& use : build::symbol_uses(object, tree, build_dir, wanted, library_code)) {
    const ThreadCall& call = *thread_call(use.symbol);
    if (use.file.empty()) {
      if (!library_code(use.function))
        found.push_back(build::inside(object, build_dir) + ": " + std::string(call.what) + " in " + use.function +
                        ", which no line of the tree leads to");
      continue;
    }
    if (call.owners_may && owned(use.file, owners)) continue;
    found.push_back(use.file + ":" + std::to_string(use.line) + ": " + std::string(call.what) +
                    (call.owners_may ? " outside the named owners" : ""));
  }
  std::sort(found.begin(), found.end());
  return found;
}

TEST(Threads, OnlyTheNamedOwnersMakeThreads) {
  const fs::path tree = testing::source_dir(), build_dir = build::build_dir();
  std::vector<fs::path> objects;
  for (const build::CompileUnit& unit : build::compile_units(build_dir))
    if (std::all_of(unit.sources.begin(), unit.sources.end(), [&](const fs::path& s) { return build::inside(s, tree).starts_with("src/"); }) &&
        !unit.sources.empty())
      objects.push_back(unit.object);
  ASSERT_GT(objects.size(), 20u) << "the modules' compiles were not found in compile_commands.json";
  const auto built_end = std::partition(objects.begin(), objects.end(), [](const fs::path& o) { return fs::exists(o); });
  EXPECT_EQ(built_end, objects.end()) << objects.end() - built_end << " objects of the program are not built, "
                                      << *built_end << " among them: build the program first";
  objects.erase(built_end, objects.end());
  std::mutex lock;
  std::vector<std::string> faults;
  build::run_parallel(objects.size(), [&](size_t k) {
    std::vector<std::string> found = thread_faults(objects[k], tree, build_dir, kThreadOwners);
    std::lock_guard held(lock);
    faults.insert(faults.end(), found.begin(), found.end());
  });
  std::sort(faults.begin(), faults.end());
  for (const std::string& f : faults) ADD_FAILURE() << f;
  // Every owner names a file or folder there is.
  for (const ThreadOwner& owner : kThreadOwners) {
    const fs::path at = tree / owner.path;
    EXPECT_TRUE(owner.path.back() == '/' ? fs::is_directory(at)
                                         : fs::exists(fs::path(at) += ".cpp") || fs::exists(fs::path(at) += ".hpp"))
        << owner.path << " (" << owner.owns << ")";
  }
}

// A fixture module compiled as the build compiles one (a unity batch, -O2 with line tables, file
// names relative to the tree), with a thread made in each way there is.
TEST(Threads, EveryWayOfMakingAThreadIsFound) {
  testing::TempDir dir;
  const fs::path tree = dir.path(), build_dir = tree / "build" / "dev";
  const std::vector<std::pair<std::string, std::string>> files = {
      {"src/core/owner.cpp", "#include <thread>\nvoid owned() { std::thread t([] {}); t.join(); }\n"},
      {"src/core/by_async.cpp",
       "#include <future>\nint answer() { return 42; }\n"
       "int by_async() {\n  auto f = std::async(std::launch::async, answer);\n  return f.get();\n}\n"},
      {"src/core/by_pthread.cpp",
       "#include <pthread.h>\nstatic void* run(void*) { return nullptr; }\n"
       "void by_pthread() {\n  pthread_t t;\n  pthread_create(&t, nullptr, run, nullptr);\n  pthread_join(t, nullptr);\n}\n"},
      {"src/core/by_jthread.cpp", "#include <thread>\nvoid by_jthread() {\n  std::jthread t([] {});\n}\n"},
      {"src/core/by_macro.cpp",
       "#include <thread>\n#define QB_RUN(f) std::thread(f).join()\nnamespace { namespace s = std; }\n"
       "void by_macro() {\n  QB_RUN([] {});\n  s::thread([] {}).join();\n}\n"},
      {"src/core/detached.cpp", "#include <thread>\nvoid detached() {\n  std::thread([] {}).detach();\n}\n"},
      {"src/core/spawner.hpp", "#pragma once\n#include <thread>\ntemplate <class F> void spawn_now(F f) {\n  std::thread(f).join();\n}\n"},
      {"src/core/uses_spawner.cpp", "#include \"core/spawner.hpp\"\nvoid uses_spawner() { spawn_now([] {}); }\n"},
      {"src/core/by_background.cpp",
       "#include <functional>\nnamespace qb::async {\nstruct ThreadGroup {\n  static ThreadGroup& background();\n"
       "  void spawn(std::function<void()> body);\n};\n}  // namespace qb::async\n"
       "void by_background() {\n  qb::async::ThreadGroup::background().spawn([] {});\n}\n"},
      {"src/core/fine.cpp",
       "#include <thread>\nunsigned fine() {\n  auto id = std::this_thread::get_id();\n"
       "  return std::thread::hardware_concurrency() + (id == std::thread::id());\n}\n"},
  };
  const build::CompileUnit unit = build::fixture_batch(tree, files, build_dir / "src/core/CMakeFiles/qb_core.dir/Unity/unity_0_cxx.cxx", {});
  testing::ProcessOptions in_build;
  in_build.cwd = build_dir;
  const testing::ProcessResult compiled = testing::run_process(
      {"c++", "-std=c++20", "-O2", "-g1", "-pthread", "-I" + (tree / "src").string(), "-ffile-prefix-map=" + tree.string() + "=.",
       "-c", unit.input.string(), "-o", unit.object.string()},
      in_build);
  ASSERT_EQ(compiled.status, 0) << compiled.err;
  constexpr ThreadOwner owners[] = {{"src/core/owner", "the fixture's own thread"}};
  EXPECT_EQ(thread_faults(unit.object, tree, build_dir, owners),
            (std::vector<std::string>{
                "src/core/by_async.cpp:4: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
                "src/core/by_background.cpp:9: hands a thread to the process's group outside the named owners",
                "src/core/by_jthread.cpp:3: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
                "src/core/by_macro.cpp:5: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
                "src/core/by_macro.cpp:6: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
                "src/core/by_pthread.cpp:5: starts a thread (pthread_create) outside the named owners",
                "src/core/detached.cpp:3: detaches a thread",
                "src/core/detached.cpp:3: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
                "src/core/spawner.hpp:4: starts a thread (std::thread, std::jthread or std::async) outside the named owners",
            }));
}

}  // namespace
}  // namespace qb
