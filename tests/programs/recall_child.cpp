// Prints one recall digest for the memory home given as its argument while the graph query is
// still running, then returns from main: the recall tests run it to show that the budget holds
// and the process ends cleanly with the query's thread left behind. The query never answers, so
// a process that waited for it at exit would never end.
#include <chrono>
#include <cstdio>
#include <future>

#include "memory/ledger/ledger.hpp"
#include "memory/recall/digest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using namespace qb::memory;
  settings::MemoryConfig config;
  config.home = argv[1];
  config.features_off = 0;
  config.recall_budget = std::chrono::milliseconds(5);
  auto ledger = ledger::open_ledger(config.home / "ledger.db");
  recall::RecallSources sources;
  sources.facts = [](const settings::MemoryConfig&, const std::string&) {
    std::promise<void> never;
    never.get_future().wait();
    return std::vector<std::string>{"late"};
  };
  auto digest = recall::recall_digest_for(config, ledger, "app", "app", "session", {}, sources);
  std::fputs(digest.text.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}
