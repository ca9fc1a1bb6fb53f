// config.toml as each command loads it, from a data folder of the target's own. A file that
// loads must stay loadable, with the same settings, after the relay settings writer (the one
// place that rewrites it) has put the same relays back.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/config.hpp"
#include "fuzz_target.hpp"
#include "platform/error.hpp"

namespace {

namespace fs = std::filesystem;

// A fresh folder for the life of the process, set as QUILLBARROW_HOME (in /dev/shm when there
// is one: the writer syncs the file on every run).
struct DataFolder {
  fs::path path;
  DataFolder() {
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "qb-fuzz-config-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    setenv("QUILLBARROW_HOME", pattern.c_str(), 1);
    path = pattern;
  }
  ~DataFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Everything the writer must leave alone, for comparison.
nlohmann::json kept(const qb::core::Config& c) {
  return {static_cast<int>(c.llm.mode), c.llm.ollama_host,      c.llm.local_model,  c.llm.claude_model,
          c.llm.claude_fast_model,      c.test.webdriver_url.value_or("-"),         c.test.browser,
          c.test.capabilities.value_or(nullptr), c.test.timeout_secs, c.test.remote_timeout_secs.value_or(0),
          c.sync.device_name.value_or("-")};
}

}  // namespace

QB_FUZZ_TARGET(config_toml) {
  static const DataFolder folder;
  const fs::path file = folder.path / "config.toml";
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(input.data(), static_cast<std::streamsize>(input.size()));
  qb::core::Config config;
  try {
    config = qb::core::Config::load();
  } catch (const qb::Error&) {
    return;
  }
  try {
    qb::core::save_relay_settings(config.sync.relay_urls, config.sync.relay_token, config.sync.relay_ca_file);
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the relay settings writer refuses a file that loads: " + e.chain_text());
  }
  try {
    qb::fuzz::expect(kept(qb::core::Config::load()) == kept(config), "rewriting changed the settings");
  } catch (const qb::Error& e) {
    qb::fuzz::expect(false, "the rewritten file does not load: " + e.chain_text());
  }
}
