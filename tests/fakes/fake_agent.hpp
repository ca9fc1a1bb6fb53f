// Sets up tests/fakes/fake_agent for one test: a bin folder in which the fake is linked under an
// agent's program name ("claude"), its scenario file, and the log it writes (see the header of
// fake_agent.cpp for both formats). The agent is started by the code under test, with env().
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/poll.hpp"
#include "testing/testing.hpp"

namespace qb::testing {

class FakeAgent {
 public:
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  explicit FakeAgent(const std::string& scenario, const std::string& name = "claude") {
    std::filesystem::path built = bin_dir() / "tests" / "fake_agent";
    if (!std::filesystem::exists(built)) throw std::runtime_error("fake_agent is not built: " + built.string());
    std::filesystem::create_directories(dir_ / "bin");
    program_ = dir_ / "bin" / name;
    std::filesystem::create_symlink(built, program_);  // argv[0] keeps the link's name
    set_scenario(scenario);
  }

  const std::filesystem::path& program() const { return program_; }
  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path log_path() const { return dir_ / "log.jsonl"; }
  void set_scenario(const std::string& scenario) { write_file(dir_ / "scenario.txt", scenario); }

  // The variables the fake needs: its scenario and its log.
  Env env() const {
    return {{"FAKE_AGENT_SCENARIO", (dir_ / "scenario.txt").string()}, {"FAKE_AGENT_LOG", log_path().string()}};
  }

  // The events logged so far, oldest first (a line being written is left out).
  std::vector<nlohmann::json> log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      if (!event.is_discarded()) out.push_back(std::move(event));
    }
    return out;
  }
  // The events named `name` ("menu", "input", ...).
  std::vector<nlohmann::json> events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& event : log()) {
      if (event.value("event", "") == name) out.push_back(std::move(event));
    }
    return out;
  }
  // Waits until `count` events named `name` are logged; false after `limit`.
  bool wait_for(const std::string& name, size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const {
    return poll_until([&] { return events(name).size() >= count; }, limit, std::chrono::milliseconds(5));
  }

 private:
  TempDir dir_;
  std::filesystem::path program_;
};

}  // namespace qb::testing
