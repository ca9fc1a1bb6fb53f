#include "memory/knowledge/growth.hpp"

#include <fmt/format.h>

namespace qb::memory::knowledge {

std::vector<Json> top_learnings(const std::vector<const Episode*>& ranked,
                                const std::unordered_map<std::string, uint64_t>& uses, size_t limit) {
  std::vector<Json> out;
  for (const Episode* e : ranked) {
    if (out.size() >= limit) break;
    auto it = uses.find(e->uuid);
    if (it == uses.end() || it->second == 0) continue;
    Json item = Json::object();
    item["text"] = e->text;
    item["kind"] = std::string(word(e->kind));
    item["uses"] = it->second;
    out.push_back(std::move(item));
  }
  return out;
}

std::chrono::sys_days week_of(Time t) {
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::weekday wd{day};
  return day - (wd - std::chrono::Monday);
}

std::vector<Json> weekly_growth(std::chrono::sys_days first_week, const std::vector<Time>& times, uint64_t before,
                                int from, int to) {
  std::vector<Json> out;
  uint64_t total = before;
  for (int i = from; i <= to; ++i) {
    std::chrono::sys_days monday = first_week + std::chrono::days(7 * i);
    uint64_t added = 0;
    for (Time t : times) added += week_of(t) == monday ? 1 : 0;
    total += added;
    Json item = Json::object();
    item["week"] = date_text(monday);
    item["added"] = added;
    item["total"] = total;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace qb::memory::knowledge
