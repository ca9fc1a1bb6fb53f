// The built `qb` started as the extension's native-messaging host, with pipes on its standard
// input and output, read and written as Chrome would: whole native messages and nothing else.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"
#include "platform/proc/child_process.hpp"
#include "testing/testing.hpp"

namespace qb::browser_link::testing_host {

inline std::string frame_of(const Json& value) {
  std::string body = value.dump();
  auto n = static_cast<uint32_t>(body.size());
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  return out + body;
}

// A status report as the host writes it.
inline Json status_of(const std::string& state, const std::string& host, std::optional<std::string> error = std::nullopt) {
  Json out = {{"type", "status"}, {"state", state}, {"host", host}};
  if (error) out["error"] = *error;
  return out;
}

// Whether `fd` has something to read (or has ended) within `limit`.
inline bool readable_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Exactly `n` bytes, or fewer at the end of the input.
inline std::string read_exactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

class HostProcess {
 public:
  // Runs `prefix` + {qb, origin} with the environment changed by `env`.
  HostProcess(const std::vector<std::string>& prefix, const std::string& origin, EnvChanges env = {}) {
    SpawnOptions options;
    options.argv = prefix;
    options.argv.push_back(qb::testing::qb_path().string());
    options.argv.push_back(origin);
    options.env = std::move(env);
    options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
    child_.emplace(ChildProcess::spawn(options));
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    err_ = child_->take_stderr();
  }
  ~HostProcess() {
    if (child_ && !child_->status()) {
      child_->kill();
      child_->wait();
    }
  }

  pid_t pid() const { return child_->pid(); }
  void send_raw(const std::string& bytes) { write_all(in_.get(), bytes, "writing to the host"); }
  void send(const Json& message) { send_raw(frame_of(message)); }
  void close_input() { in_.reset(); }

  // The next whole message within `limit`; nothing when none came or the output ended. A cut
  // message fails the test.
  std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!readable_within(out_.get(), limit)) return std::nullopt;
    std::string head = read_exactly(out_.get(), 4);
    if (head.empty()) return std::nullopt;
    EXPECT_EQ(head.size(), 4u) << "a cut length field on standard output";
    if (head.size() < 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    uint32_t n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    std::string body = read_exactly(out_.get(), n);
    EXPECT_EQ(body.size(), n) << "a cut message on standard output";
    std::string whole = head + body;
    Json value = Json::parse(body);
    // Compact JSON with sorted keys, exactly as it would be written again.
    EXPECT_EQ(whole, frame_of(value));
    return value;
  }

  // Messages until one with `state` arrives (or `limit` passes); all of them, that one last.
  std::vector<Json> until_state(const std::string& state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<Json> seen;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      auto m = next(left);
      if (!m) break;
      seen.push_back(*m);
      if ((*m)["state"] == state) break;
    }
    return seen;
  }

  struct End {
    int status = -1;
    std::string rest;  // standard output after the last message read
    std::string err;
  };
  // Closes the input (when still open), waits for the exit and collects what is left.
  End finish() {
    in_.reset();
    End end;
    end.rest = read_exactly(out_.get(), 1 << 24);
    end.err = read_exactly(err_.get(), 1 << 24);
    ExitStatus status = child_->wait();
    end.status = status.code ? *status.code : 128 + status.signal.value_or(0);
    return end;
  }

 private:
  std::optional<ChildProcess> child_;
  UniqueFd in_, out_, err_;
};

}  // namespace qb::browser_link::testing_host
