/*
 * Hands out queued entries first in, first out and records each request it is given. One mutex
 * guards both lists; push_text and push_error leave the locking to push, since the mutex is not
 * recursive.
 */
#include "core/llm/reply_queue.hpp"

#include "core/llm/reply.hpp"
#include "platform/error.hpp"

namespace qb::core::llm {

void ReplyQueue::push(Entry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

void ReplyQueue::push_text(std::string text) {
  Entry entry;
  entry.text = std::move(text);
  push(std::move(entry));
}

void ReplyQueue::push_error(std::string message) {
  Entry entry;
  entry.error = std::move(message);
  push(std::move(entry));
}

size_t ReplyQueue::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<LlmRequest> ReplyQueue::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

LlmReply ReplyQueue::answer(const LlmRequest& request) {
  Entry entry;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the queue is looked at, so a call that then fails is listed in requests()
    // too.
    requests_.push_back(request);
    if (entries_.empty()) fail("reply queue is empty");
    entry = std::move(entries_.front());
    entries_.pop_front();
  }
  // Reached after the lock is released; the entry is already consumed, even when it fails.
  if (entry.error) throw Error(*entry.error);
  return LlmReply{parse_reply(entry.text), entry.model, entry.input_tokens, entry.output_tokens};
}

}  // namespace qb::core::llm
