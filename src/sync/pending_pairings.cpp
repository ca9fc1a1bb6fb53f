/*
 * Keeps issued tokens in memory under m_, and the session-only ids in a JSON file. A token goes
 * from issue to take, which records its claimant, and release clears that claim so the token can
 * be taken again. find does not lock: its callers hold m_ for as long as they use the pointer it
 * returns. The session-only functions take no lock themselves.
 */
#include "sync/pending_pairings.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/ids.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/json/string_list.hpp"

namespace qb::sync {

namespace {
// Lengths compared openly; the bytes without stopping at the first difference.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}
}  // namespace

std::string random_token(int start, int end) {
  if (start >= end) return {};
  std::string token;
  for (int i = start; i < end; ++i) {
    uint32_t value = 0;
    random_bytes(&value, sizeof value);
    // Shifting 32 bits right by 28 keeps the top four, a value from 0 to 15: 0xA3000000 gives 10,
    // the digit a. Sixteen divides the range evenly, so each digit is equally likely.
    token += "0123456789abcdef"[value >> 28];
  }
  return token;
}

void PendingPairings::set_clock(Clock clock) {
  std::lock_guard lock(m_);
  clock_ = std::move(clock);
}

std::string PendingPairings::issue() {
  // 32 hex digits carry 128 random bits. They are drawn before the lock, which then covers just
  // the clock and the push.
  std::string token = random_token(0, 32);
  std::lock_guard lock(m_);
  entries_.push_back(Entry{token, clock_() + kTokenLife, std::nullopt});
  return token;
}

PendingPairings::Entry* PendingPairings::find(std::string_view token) {
  for (auto& e : entries_) {
    if (same_token(e.token, token)) return &e;
  }
  return nullptr;
}

bool PendingPairings::take(std::string_view token, std::string_view claimant) {
  std::lock_guard lock(m_);
  const auto now = clock_();
  // Done before find, because erasing moves entries and would leave its pointer stale. The limit
  // itself counts as expired: a token issued at t is dropped by a take at t + 600 s.
  std::erase_if(entries_, [&](const Entry& e) { return e.expires <= now; });
  Entry* e = find(token);
  if (!e) return false;
  if (!e->claimed_by) {
    e->claimed_by = std::string(claimant);
    return true;
  }
  return *e->claimed_by == claimant;
}

void PendingPairings::release(std::string_view token, std::string_view claimant) {
  std::lock_guard lock(m_);
  Entry* e = find(token);
  if (e && e->claimed_by && *e->claimed_by == claimant) e->claimed_by.reset();
}

std::optional<std::string> PendingPairings::claimant(std::string_view token) {
  std::lock_guard lock(m_);
  Entry* e = find(token);
  return e ? e->claimed_by : std::nullopt;
}

size_t PendingPairings::size() const {
  std::lock_guard lock(m_);
  return entries_.size();
}

std::filesystem::path session_only_path(const std::filesystem::path& replica_path) {
  return replica_path.parent_path() / "session-only.json";
}

std::vector<std::string> load_session_only(const std::filesystem::path& replica_path) {
  try {
    auto text = read_file_if_exists(session_only_path(replica_path));
    if (!text) return {};
    Json json = parse_json_strict(*text);
    if (!json.is_array()) return {};
    std::vector<std::string> ids;
    for (const auto& item : json) {
      if (!item.is_string()) return {};
      ids.push_back(item.get<std::string>());
    }
    return ids;
  } catch (const std::exception&) {
    return {};
  }
}

void add_session_only(const std::filesystem::path& replica_path, const std::string& id) {
  auto ids = load_session_only(replica_path);
  // A known id is not added twice, but the file is still rewritten.
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  std::string text;
  write_string_list(text, ids);
  write_file_atomic(session_only_path(replica_path), text);
}

}  // namespace qb::sync
