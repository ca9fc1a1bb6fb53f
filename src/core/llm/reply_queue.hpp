// A backend of canned answers for tests of the code that plans, reflects or writes tests: each
// call takes the next queued answer (raw answer text, cleaned like a real model's, or a failure)
// in order, so a test can run the whole completion path without a model.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/llm/records.hpp"

namespace qb::core::llm {

class ReplyQueue {
 public:
  struct Entry {
    std::string text;  // raw answer text; goes through parse_reply
    std::string model = "canned";
    std::optional<uint64_t> input_tokens;
    std::optional<uint64_t> output_tokens;
    std::optional<std::string> error;  // when set, the call fails with this message
  };

  void push(Entry entry);
  // Queues a raw answer text.
  void push_text(std::string text);
  // Queues a failure with `message`.
  void push_error(std::string message);
  size_t pending() const;
  // The requests answered so far, oldest first.
  std::vector<LlmRequest> requests() const;

  // Takes the next entry: its parsed answer, or its failure; "reply queue is empty" when there
  // is none.
  LlmReply answer(const LlmRequest& request);

 private:
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::vector<LlmRequest> requests_;
};

}  // namespace qb::core::llm
