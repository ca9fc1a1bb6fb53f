/*
 * Shortens, rate-limits and publishes notifications about agent sessions. An agent's request runs
 * through notify_session on the caller's thread, while a status event is queued by
 * on_session_event and drained by tell_waiting on a thread of teller_. Both paths meet in
 * show_session_notification, which applies the repeat rules before anything goes out. The session
 * handle, the last notification per session and the waiting queue each have their own mutex, and
 * no two of these are held together.
 */
#include "desktop/notifier.hpp"

#include <cstdio>

#include "platform/async/thread_group.hpp"
#include "platform/error.hpp"
#include "platform/text/columns.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"
#include "session/api/chat_log.hpp"
#include "session/runtime/input.hpp"

namespace qb::desktop {

namespace {

constexpr size_t kBodyLimit = 240;
constexpr long long kSameTextSeconds = 120;
// Compared with whole elapsed seconds, rounded down: 4.9 s counts as 4 and is held back, 5.0 s
// passes.
constexpr long long kAskedSeconds = 4;

}  // namespace

std::string notification_body(std::string_view message) {
  std::string body;
  for (auto word : runs_of(message, [](char32_t c) { return !is_white_space(c); })) {
    if (!body.empty()) body += ' ';
    body += word;
  }
  if (char_count(body) > kBodyLimit) body = first_chars(body, kBodyLimit - 1) + "\u2026";
  return body;
}

std::string waiting_message(const session::SessionInfo& session, const std::vector<session::ChatItem>& transcript) {
  if (session.prompt) {
    if (session.prompt->detail.empty()) return session.prompt->question;
    return session.prompt->question + " " + session.prompt->detail.front();
  }
  // Newest first, so the latest permission still without a decision is the one named.
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    const auto* permission = std::get_if<session::ChatItem::Permission>(&it->kind);
    if (!permission || permission->decision) continue;
    // The question itself stands in for the permission text. Input of another shape falls through
    // to the general wording, giving "Allow AskUserQuestion?" when there is no description.
    if (permission->tool_name == "AskUserQuestion") {
      const Json& input = permission->input;
      if (input.is_object() && input.contains("questions") && input["questions"].is_array() &&
          !input["questions"].empty()) {
        const Json& first = input["questions"][0];
        if (first.is_object() && first.contains("question") && first["question"].is_string())
          return first["question"].get<std::string>();
      }
    }
    if (permission->description) return "Allow " + permission->tool_name + ": " + *permission->description + "?";
    return "Allow " + permission->tool_name + "?";
  }
  return "Claude is waiting for your answer.";
}

Notifier::Notifier(std::shared_ptr<ShellServices> shell, remote::server::SessionEvents events, WallClock clock)
    : shell_(std::move(shell)), events_(std::move(events)), clock_(std::move(clock)) {}

void Notifier::set_sessions(session::live::SessionManager sessions) {
  std::lock_guard lock(sessions_mutex_);
  if (!sessions_) sessions_.emplace(std::move(sessions));
}

std::optional<session::SessionInfo> Notifier::find_live_session(const std::string& id) const {
  std::optional<session::live::SessionManager> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    sessions = sessions_;
  }
  if (!sessions) return std::nullopt;
  for (auto& info : session::runtime::list_sessions(*sessions))
    if (info.id == id) return info;
  return std::nullopt;
}

std::optional<std::string> Notifier::notify_session(const std::string& id, const std::optional<std::string>& title,
                                                    const std::string& message) {
  auto session = find_live_session(id);
  if (!session) return "no Quillbarrow session " + id + " is running here";
  std::string text(trim_white_space(message));
  if (text.empty()) return std::string("empty message");
  std::string shown_title = title ? std::string(trim_white_space(*title)) : std::string();
  if (shown_title.empty()) shown_title = session->title;
  if (!show_session_notification(*session, shown_title, text, "asked"))
    return std::string("the same notification was just sent");
  return std::nullopt;
}

bool Notifier::show_session_notification(const session::SessionInfo& session, const std::string& title,
                                         const std::string& message, const std::string& reason) {
  std::string body = notification_body(message);
  {
    // One lock spans the check and the record, so two threads with the same text cannot both pass;
    // it is released before the shell is called.
    std::lock_guard lock(last_mutex_);
    auto now = clock_();
    auto entry = last_.find(session.id);
    if (entry != last_.end()) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry->second.first).count();
      // A wall clock set back gives a negative time; as 0 it counts as just sent, so the same text
      // stays held back.
      if (elapsed < 0) elapsed = 0;
      // The shortened bodies are compared, so two overlong messages alike in their first 239
      // characters count as the same, whatever their titles.
      if (elapsed < kSameTextSeconds && entry->second.second == body) return false;
      if (reason == "asked" && elapsed <= kAskedSeconds) return false;
    }
    // Written only for a notification that passes: one held back at 100 s does not restart the 120
    // s. The reason is not kept, so an "asked" request is also refused just after a "waiting"
    // notification.
    last_[session.id] = {now, body};
  }
  bool at_mac = false;
  try {
    at_mac = shell_->main_window_focused();
  } catch (const std::exception&) {
    // No window to ask: counted as not in front, so the notification shows.
  }
  session::SessionEvent event = session::event::Notify{session.id, title, body, reason, at_mac};
  try {
    shell_->emit("session", session::serialize_session_event(event));
  } catch (const std::exception&) {
    // The windows may be gone; the paired devices still get the event.
  }
  events_.send(event);
  // The event has gone out already, so this counts as published even without a desktop
  // notification.
  if (at_mac && reason != "asked") return true;
  shell_->show_notification(title, body);
  return true;
}

void Notifier::notify_waiting(const std::string& id) {
  auto session = find_live_session(id);
  if (!session) return;
  std::vector<session::ChatItem> transcript;
  // waiting_message answers from the prompt alone when there is one, so the transcript is fetched
  // only without it.
  if (!session->prompt) {
    std::optional<session::live::SessionManager> sessions;
    {
      std::lock_guard lock(sessions_mutex_);
      sessions = sessions_;
    }
    try {
      if (sessions) transcript = session::api::session_transcript(*sessions, id);
    } catch (const std::exception&) {
      // Without the transcript the message says less, but the person is still told.
    }
  }
  show_session_notification(*session, session->title + " needs you", waiting_message(*session, transcript), "waiting");
}

void Notifier::on_session_event(const session::SessionEvent& event) {
  const auto* status = std::get_if<session::event::StatusChanged>(&event);
  if (!status || status->status != session::Status::waiting) return;
  std::lock_guard lock(waiting_mutex_);
  waiting_.push_back(status->id);
  if (telling_) return;
  try {
    // The teller holds the notifier while it runs; when it drops the last hold, the group hands
    // its own join to a thread that can wait for it.
    teller_.spawn([self = shared_from_this()] { self->tell_waiting(); });
    // The lock is held since before the spawn, so the new thread cannot empty the queue and clear
    // telling_ before it is set here; otherwise it would stay true with no thread left to tell.
    telling_ = true;
  } catch (const Error&) {
    waiting_.pop_back();
    std::fprintf(stderr, "failed to spawn thread\n");
  }
}

void Notifier::tell_waiting() {
  for (;;) {
    std::string id;
    {
      std::lock_guard lock(waiting_mutex_);
      // Emptiness is tested and telling_ cleared under one lock: an id pushed before is still seen
      // here, and one pushed after finds telling_ false and starts a new thread.
      if (waiting_.empty()) {
        telling_ = false;
        return;
      }
      id = std::move(waiting_.front());
      waiting_.pop_front();
    }
    try {
      notify_waiting(id);
    } catch (const std::exception& e) {
      // Reported as a failed thread was when each notification had its own; the rest still go.
      std::fprintf(stderr, "thread failed: %s\n", e.what());
    }
  }
}

}  // namespace qb::desktop
