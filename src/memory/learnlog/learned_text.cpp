/*
 * Packs a learned event into one heap buffer, with `id`, `at` and `by` as views into it, and puts
 * off building the learning. The constructor given an event stores the learning at once; the one
 * given the stored text leaves `learning_` null until `learning()` parses that text. Copies get a
 * buffer of their own and shift the views to it, while moves and assignments go through `swap`.
 * `learning_` is the only member that changes under const calls, hence atomic.
 */
#include "memory/learnlog/learned_text.hpp"

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <utility>

#include "platform/error.hpp"

namespace qb::memory::learnlog {

std::ostream& operator<<(std::ostream& out, const IdText& id) { return out << id.view(); }

namespace {

const Learning& learning_of(const Event& event) {
  if (const auto* body = std::get_if<Learned>(&event.body)) return body->learning;
  throw Error("a state is built from its learned event");
}

// Sizes are kept in 32 bits: an event's text is far below 4 GiB (a row of the log is one event).
uint32_t size32(size_t size) {
  if (size > UINT32_MAX) throw Error("a learned event's text is too long to keep");
  return static_cast<uint32_t>(size);
}

}  // namespace

// `text_size_` stays 0 here, which tells `learning()` there is no text to parse. With id "ab", at
// "t1" and by "me" the buffer is "abt1me", the views starting at 0, 2 and 4.
LearnedText::LearnedText(const Event& event) : scope(event.scope) {
  const Learning& learning = learning_of(event);
  research_ = std::holds_alternative<research::Research>(learning.record);
  texts_size_ = size32(event.id.size() + event.at.size() + event.by.size());
  texts_ = std::make_unique_for_overwrite<char[]>(texts_size_);
  char* to = texts_.get();
  auto keep = [&to](std::string_view text) {
    if (!text.empty()) std::memcpy(to, text.data(), text.size());
    to += text.size();
    return std::string_view(to - text.size(), text.size());
  };
  id = keep(event.id);
  at = keep(event.at);
  by = keep(event.by);
  // Stored last: a throw after it would leak the learning, as the destructor does not run for a
  // half-built object.
  learning_.store(new Learning(learning), std::memory_order_release);
}

LearnedText::LearnedText(const Event& event, std::string_view text) : scope(event.scope) {
  research_ = std::holds_alternative<research::Research>(learning_of(event).record);
  // The id, time and author are viewed in the text where their bytes appear in it (in the
  // written form they do, unescaped); any other is copied after it. Each is looked for once.
  const std::array<std::string_view, 3> values{event.id, event.at, event.by};
  std::array<size_t, 3> found{};
  size_t extra = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    // The first match may lie in another field; that does no harm, since only the bytes count. An
    // empty value gets 0, so it adds nothing to `extra` and its view stays empty.
    found[k] = values[k].empty() ? 0 : text.find(values[k]);
    if (found[k] == std::string_view::npos) extra += values[k].size();
  }
  text_size_ = size32(text.size());
  // For a 500-byte text lacking only a 12-byte author, `text_size_` is 500, `texts_size_` 512, and
  // the author is viewed at offset 500.
  texts_size_ = size32(text.size() + extra);
  texts_ = std::make_unique_for_overwrite<char[]>(texts_size_);
  if (!text.empty()) std::memcpy(texts_.get(), text.data(), text.size());
  char* to = texts_.get() + text.size();
  std::array<std::string_view, 3> views;
  for (size_t k = 0; k < values.size(); ++k) {
    if (values[k].empty()) continue;
    if (found[k] != std::string_view::npos) {
      views[k] = {texts_.get() + found[k], values[k].size()};
      continue;
    }
    std::memcpy(to, values[k].data(), values[k].size());
    views[k] = {to, values[k].size()};
    to += values[k].size();
  }
  id = views[0];
  at = views[1];
  by = views[2];
}

LearnedText::LearnedText(const LearnedText& other) { copy_texts(other); }

// Leaves `other` as if default-made: empty views and an empty episode as its learning.
LearnedText::LearnedText(LearnedText&& other) noexcept { swap(other); }

LearnedText& LearnedText::operator=(const LearnedText& other) {
  if (this != &other) {
    // The copy is made before anything changes, so a failed allocation leaves this object as it
    // was.
    LearnedText copy(other);
    swap(copy);
  }
  return *this;
}

LearnedText& LearnedText::operator=(LearnedText&& other) noexcept {
  if (this != &other) {
    // Takes the old contents, so they are freed here and `other` ends up empty instead of holding
    // them.
    LearnedText gone(std::move(*this));
    swap(other);
  }
  return *this;
}

LearnedText::~LearnedText() { delete learning_.load(std::memory_order_acquire); }

// The pointer exchange is several atomic steps, not one, so no other thread may use either object
// meanwhile.
void LearnedText::swap(LearnedText& other) noexcept {
  std::swap(id, other.id);
  std::swap(at, other.at);
  std::swap(by, other.by);
  std::swap(scope, other.scope);
  std::swap(texts_, other.texts_);
  std::swap(texts_size_, other.texts_size_);
  std::swap(text_size_, other.text_size_);
  std::swap(research_, other.research_);
  const Learning* mine = learning_.load(std::memory_order_acquire);
  learning_.store(other.learning_.load(std::memory_order_acquire), std::memory_order_release);
  other.learning_.store(mine, std::memory_order_release);
}

void LearnedText::copy_texts(const LearnedText& other) {
  scope = other.scope;
  research_ = other.research_;
  texts_size_ = other.texts_size_;
  text_size_ = other.text_size_;
  if (other.texts_) {
    texts_ = std::make_unique_for_overwrite<char[]>(texts_size_);
    if (texts_size_) std::memcpy(texts_.get(), other.texts_.get(), texts_size_);
  }
  // Needs the new buffer in place, as `rebased` computes addresses from `texts_`.
  id = rebased(other.id, other);
  at = rebased(other.at, other);
  by = rebased(other.by, other);
  // A learning that was given (no text to read it from) is copied; one read from a text is too,
  // rather than read again.
  if (const Learning* learning = other.learning_.load(std::memory_order_acquire))
    learning_.store(new Learning(*learning), std::memory_order_release);
}

std::string_view LearnedText::rebased(std::string_view view, const LearnedText& from) const {
  const char* first = from.texts_.get();
  // `std::less_equal` orders unrelated pointers too, where a plain `<=` promises nothing.
  std::less_equal<const char*> le;
  if (!first || view.empty() || !le(first, view.data()) || !le(view.data() + view.size(), first + from.texts_size_))
    return view;
  return {texts_.get() + (view.data() - first), view.size()};
}

const Learning& LearnedText::learning() const {
  // The acquire pairs with the release of the storing thread, so a non-null pointer means a fully
  // built learning.
  if (const Learning* known = learning_.load(std::memory_order_acquire)) return *known;
  std::unique_ptr<Learning> read;
  if (text_size_ == 0) {
    read = std::make_unique<Learning>();
  } else {
    // If parsing throws, nothing has been stored and the next call tries again.
    Event event = event_from_json({texts_.get(), text_size_});
    auto* body = std::get_if<Learned>(&event.body);
    if (!body) throw Error("a state is built from its learned event");
    read = std::make_unique<Learning>(std::move(body->learning));
  }
  // Two threads may read it at once: the first to store it wins, the other's goes.
  const Learning* expected = nullptr;
  // The strong form fails only when a learning is already there, so `expected` is non-null
  // afterwards.
  if (learning_.compare_exchange_strong(expected, read.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return *read.release();
  return *expected;
}

bool LearnedText::operator==(const LearnedText& other) const {
  if (id != other.id || at != other.at || by != other.by || scope != other.scope) return false;
  // The same stored text reads as the same learning.
  if (text_size_ && text_size_ == other.text_size_ && std::memcmp(texts_.get(), other.texts_.get(), text_size_) == 0)
    return true;
  // May parse both sides, and so may throw.
  return learning() == other.learning();
}

bool LearnedText::operator==(const Event& event) const {
  if (id != event.id || at != event.at || by != event.by || scope != event.scope) return false;
  const auto* body = std::get_if<Learned>(&event.body);
  return body && body->learning == learning();
}

}  // namespace qb::memory::learnlog
