// One-time pairing tokens: the codes this process has issued, each valid for 600 s on the
// monotonic clock and claimed by the first device that presents it (which may present it again,
// say after a lost reply); and the session-only list, the paired devices that syncs with every
// device leave out. Tokens live only in memory: a code dies with the process that issued it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::sync {

inline constexpr std::chrono::seconds kTokenLife{600};

// `end - start` lower-case hex digits from libsodium's CSPRNG; empty when start >= end.
std::string random_token(int start, int end);

class PendingPairings {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  PendingPairings() = default;
  // Replaces the monotonic clock (for tests that move time on).
  void set_clock(Clock clock);

  // A new 32-digit token, valid until now + 600 s, unclaimed. Never fails; never removes entries.
  std::string issue();
  // True when `token` is issued, unexpired and unclaimed (it becomes claimed by `claimant`) or
  // already claimed by `claimant`. Drops every expired entry first. Token bytes are compared in
  // time independent of their content.
  bool take(std::string_view token, std::string_view claimant);
  // Undoes `claimant`'s claim of `token`; anything else is left as it is.
  void release(std::string_view token, std::string_view claimant);
  // Who claimed `token`, if anyone.
  std::optional<std::string> claimant(std::string_view token);
  // How many entries are held (expired ones included until the next take).
  size_t size() const;

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expires;
    std::optional<std::string> claimed_by;
  };
  Entry* find(std::string_view token);

  Clock clock_ = std::chrono::steady_clock::now;
  mutable std::mutex m_;
  std::vector<Entry> entries_;
};

// session-only.json beside the replica file.
std::filesystem::path session_only_path(const std::filesystem::path& replica_path);
// Its ids; empty when it is missing or not a JSON array of strings. Never fails.
std::vector<std::string> load_session_only(const std::filesystem::path& replica_path);
// Adds `id` (once) and rewrites the file atomically, so a crash never leaves a torn list behind.
// Throws the writer's error.
void add_session_only(const std::filesystem::path& replica_path, const std::string& id);

}  // namespace qb::sync
