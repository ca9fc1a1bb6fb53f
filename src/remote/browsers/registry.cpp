/*
 * Keeps the table of attached browsers and matches results to the calls waiting for them.
 * Attaching hands out a numbered channel, and that number later decides whether a detach still
 * applies. A call leaves the pending table when its result is delivered, when its browser is
 * detached, or when the caller gives up and erases it. select_browser takes no lock itself, as its
 * caller already holds it.
 */
#include "remote/browsers/registry.hpp"

#include <algorithm>
#include <vector>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::remote::browsers {

namespace {

inline constexpr size_t kNameChars = 80;

bool equal_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only A to Z are folded, so the bytes of a multi-byte UTF-8 character have to match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

BrowserRegistry::Attachment BrowserRegistry::attach_browser(const std::string& id, std::string_view name, Json info) {
  auto channel = std::make_shared<CallChannel>();
  const uint64_t number = draw();
  std::optional<ConnectedBrowser> replaced;
  {
    std::lock_guard lock(m_);
    ConnectedBrowser entry{id, first_chars(trim_white_space(name), kNameChars), std::move(info), channel, number};
    // An id already present keeps its old entry here, so it can be moved out before the new one
    // overwrites it.
    auto [it, inserted] = browsers_.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = std::move(entry);
  }
  // The replaced attachment's forwarder ends when it finds its channel closed.
  if (replaced) replaced->channel->close();
  return {number, channel};
}

void BrowserRegistry::detach_browser(const std::string& id, uint64_t number) {
  std::lock_guard lock(m_);
  auto it = browsers_.find(id);
  // A late detach must not remove a newer attachment: if number 4 was replaced by 7, detaching 4
  // stops here.
  if (it == browsers_.end() || it->second.attachment != number) return;
  it->second.channel->close();
  browsers_.erase(it);
  for (auto call = pending_.begin(); call != pending_.end();) {
    // Calls are matched by id, not by attachment number, so those sent through a replaced
    // attachment end here too.
    if (call->second.browser == id) {
      call->second.completion->complete(CallOutcome::failure("the browser disconnected"));
      call = pending_.erase(call);
    } else {
      ++call;
    }
  }
}

Json BrowserRegistry::list_browsers() const {
  std::vector<Json> views;
  {
    std::lock_guard lock(m_);
    for (const auto& [id, b] : browsers_) {
      Json view = b.info.is_object() ? b.info : Json::object();
      // Written after the copy of `info`, so these two win over keys of the same name in it.
      view["id"] = b.id;
      view["name"] = b.name;
      views.push_back(std::move(view));
    }
  }
  // The map yields ids in order and the sort is stable, so browsers with equal names stay ordered
  // by id.
  std::stable_sort(views.begin(), views.end(), [](const Json& a, const Json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return Json(std::move(views));
}

void BrowserRegistry::deliver_browser_result(uint64_t call, const std::string& from, CallOutcome outcome) {
  std::lock_guard lock(m_);
  auto it = pending_.find(call);
  // A result from a different browser is refused and the call goes on waiting.
  if (it == pending_.end() || it->second.browser != from) fail("no such action waiting");
  it->second.completion->complete(std::move(outcome));
  pending_.erase(it);
}

std::string select_browser(const std::map<std::string, ConnectedBrowser>& browsers,
                           const std::optional<std::string>& wanted) {
  const std::string_view w = wanted ? trim_white_space(*wanted) : std::string_view();
  if (!w.empty()) {
    // An exact id wins over names, even when another browser bears that text as its name.
    if (browsers.count(std::string(w))) return std::string(w);
    std::vector<const ConnectedBrowser*> named;
    for (const auto& [id, b] : browsers)
      if (equal_ascii_case(b.name, w)) named.push_back(&b);
    if (named.size() == 1) return named.front()->id;
    if (named.empty()) fail("no connected browser is called `{}`", w);
    fail("several browsers are called `{}`; use its id", w);
  }
  if (browsers.size() == 1) return browsers.begin()->first;
  if (browsers.empty())
    fail("no browser is connected. Install the Quillbarrow extension in the browser, and pair it with the code "
         "from Quillbarrow → Settings → Phone");
  fail("{} browsers are connected; say which with `browser` (see `list`)", browsers.size());
}

}  // namespace qb::remote::browsers
