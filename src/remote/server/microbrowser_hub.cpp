/*
 * Keeps the list of microbrowser events that a newly connected phone replays and passes each new
 * event on to live subscribers. record does both under one lock, and snapshot copies the list
 * under the same lock.
 */
#include "remote/server/microbrowser_hub.hpp"

#include <algorithm>

namespace qb::remote::server {

namespace {

const Json kNull = nullptr;

// The result refers into `event` or to kNull, so it must not outlive the event. Frames without a
// run_id share the null run and replace each other.
const Json& run_of(const Json& event) {
  if (!event.is_object()) return kNull;
  auto it = event.find("run_id");
  return it == event.end() ? kNull : *it;
}

bool is_frame(const Json& event) {
  if (!event.is_object()) return false;
  auto it = event.find("type");
  return it != event.end() && it->is_string() && it->get_ref<const std::string&>() == "frame";
}

// JSON equality where an integer never equals a floating-point number.
bool same_json(const Json& a, const Json& b) {
  // 1 and 1.0 differ here, while a signed and an unsigned 1 go on to the plain comparison and are
  // equal.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
  } else if (a.type() != b.type()) {
    return false;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

}  // namespace

void MicrobrowserHub::record(const Json& event) {
  std::lock_guard lock(m_);
  std::string type;
  if (event.is_object())
    if (auto it = event.find("type"); it != event.end() && it->is_string()) type = it->get<std::string>();
  // "saved" clears nothing yet: the finished run can still be replayed until the next run_start. A
  // run_start without a "saved" before it is appended to what is there.
  if (type == "saved") clear_on_run_start_ = true;
  if (type == "frame") {
    const Json& run = run_of(event);
    std::erase_if(recorded_, [&](const Json& held) { return is_frame(held) && same_json(run_of(held), run); });
  }
  if (type == "run_start" && clear_on_run_start_) {
    recorded_.clear();
    clear_on_run_start_ = false;
  }
  recorded_.push_back(event);
  broadcast_.send(event);
}

std::vector<Json> MicrobrowserHub::snapshot() const {
  std::lock_guard lock(m_);
  return recorded_;
}

}  // namespace qb::remote::server
