// A learning state's learned event kept small: its id, time, author and scope as texts, and the
// learning itself (an episode or a research record: hundreds of bytes in memory, most of them
// empty members) read from the event's stored text when first asked for. A replay of a long log
// holds one per learning, and most callers read only a few learnings' records.
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "memory/learnlog/event.hpp"

namespace qb::memory::learnlog {

// A learning's id as a view (of the text its state keeps), read as a string wherever one is
// wanted.
class IdText {
 public:
  IdText() = default;
  explicit IdText(std::string_view text) : text_(text) {}
  operator std::string_view() const { return text_; }
  operator std::string() const { return std::string(text_); }
  std::string_view view() const { return text_; }
  bool empty() const { return text_.empty(); }
  size_t size() const { return text_.size(); }
  const char* data() const { return text_.data(); }

  friend bool operator==(const IdText& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const IdText& a, const IdText& b) { return a.text_ == b.text_; }
  friend auto operator<=>(const IdText& a, std::string_view b) { return a.text_ <=> b; }
  friend auto operator<=>(const IdText& a, const IdText& b) { return a.text_ <=> b.text_; }
  friend std::ostream& operator<<(std::ostream& out, const IdText& id);

 private:
  std::string_view text_;
};

// A learned event: `id`, `at` and `by` view texts this object holds (they stay where they are
// when it moves); the learning is read once, on first use, from any thread.
class LearnedText {
 public:
  std::string_view id, at, by;
  EventScope scope = EventScope::private_;

  LearnedText() = default;
  // The learned event `event` (a learned body), its learning copied.
  explicit LearnedText(const Event& event);
  // The learned event `event` as read from `text`, which is kept and read again for the
  // learning when it is wanted (event_from_json(text) gave `event`).
  LearnedText(const Event& event, std::string_view text);
  LearnedText(const LearnedText& other);
  LearnedText(LearnedText&& other) noexcept;
  LearnedText& operator=(const LearnedText& other);
  LearnedText& operator=(LearnedText&& other) noexcept;
  ~LearnedText();

  // The learned payload: an episode or a research record (an empty episode when default-made).
  const Learning& learning() const;
  bool is_research() const { return research_; }

  bool operator==(const LearnedText& other) const;
  bool operator==(const Event& event) const;

 private:
  void swap(LearnedText& other) noexcept;
  void copy_texts(const LearnedText& other);
  // `view` moved from `from`'s texts to the same place in this one's (a copy of `from`); a view of
  // anything else as it is.
  std::string_view rebased(std::string_view view, const LearnedText& from) const;

  // The texts the views point into: the stored event's text first (`text_size_` bytes, none when
  // the learning was given), then whichever of the id, time and author it does not hold.
  std::unique_ptr<char[]> texts_;
  uint32_t texts_size_ = 0;
  uint32_t text_size_ = 0;
  bool research_ = false;
  // Owned; set once, when first read (or at the start when the learning was given).
  mutable std::atomic<const Learning*> learning_{nullptr};
};

}  // namespace qb::memory::learnlog
