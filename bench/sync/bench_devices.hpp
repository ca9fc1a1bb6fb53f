// Data folders for the sync benchmarks: relays off, a fixed port, the schema made as `qb` makes
// it; and the waits and clocks around the processes they run.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "core/store/store.hpp"
#include "sync/device_key.hpp"
#include "testing/testing.hpp"

namespace qb::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::string>;

// A port on 127.0.0.1 that is free right now, for `type` (SOCK_STREAM or SOCK_DGRAM).
inline uint16_t free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the file at `path` holds `text`; false after 60 s.
inline bool wait_for_text(const fs::path& path, const std::string& text) {
  auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    if (read_text(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One data folder with relays off and a fixed port, as `qb` makes it.
struct Device {
  fs::path home;
  std::string name;
  std::string id;
  uint16_t port = 0;

  Device(fs::path home_, std::string name_) : home(std::move(home_)), name(std::move(name_)) {
    port = free_port(SOCK_DGRAM);
    qb::testing::write_file(home / "config.toml", "[sync]\ndevice_name = \"" + name + "\"\nrelay = false\n");
    qb::testing::write_file(home / "sync" / "port", std::to_string(port));
    id = qb::sync::load_device_key_in(home).public_key().to_string();
    core::store::Store::open(db());
  }
  fs::path db() const { return home / "quillbarrow.db"; }
  fs::path replica() const { return home / "sync" / "replica.automerge"; }
  Env env(const fs::path& at) const { return {{"QUILLBARROW_HOME", at.string()}, {"HOME", (at / "user").string()}}; }
  std::string addr_json() const {
    return "{\"id\":\"" + id + "\",\"addrs\":[{\"Ip\":\"127.0.0.1:" + std::to_string(port) + "\"}]}";
  }
};

}  // namespace qb::bench
