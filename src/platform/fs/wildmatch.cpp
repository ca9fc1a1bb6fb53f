#include "platform/fs/wildmatch.hpp"

#include <algorithm>

namespace qb {

namespace {

// The POSIX classes git knows, over ASCII only (bytes from 0x80 are in none).
bool add_class(std::string_view name, std::bitset<256>& set) {
  auto add_if = [&](auto test) {
    for (int c = 0; c < 128; ++c)
      if (test(c)) set.set(static_cast<size_t>(c));
  };
  auto upper = [](int c) { return c >= 'A' && c <= 'Z'; };
  auto lower = [](int c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](int c) { return c >= '0' && c <= '9'; };
  auto alpha = [&](int c) { return upper(c) || lower(c); };
  auto alnum = [&](int c) { return alpha(c) || digit(c); };
  auto graph = [](int c) { return c > 0x20 && c < 0x7f; };
  if (name == "alnum") add_if(alnum);
  else if (name == "alpha") add_if(alpha);
  else if (name == "blank") add_if([](int c) { return c == ' ' || c == '\t'; });
  else if (name == "cntrl") add_if([](int c) { return c < 0x20 || c == 0x7f; });
  else if (name == "digit") add_if(digit);
  else if (name == "graph") add_if(graph);
  else if (name == "lower") add_if(lower);
  else if (name == "print") add_if([](int c) { return c >= 0x20 && c < 0x7f; });
  else if (name == "punct") add_if([&](int c) { return graph(c) && !alnum(c); });
  // Git's own ctype: no vertical tab or form feed.
  else if (name == "space") add_if([](int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  else if (name == "upper") add_if(upper);
  else if (name == "xdigit") add_if([&](int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
  else return false;
  return true;
}

// Reads the set that opens at pattern[i] ('['). Returns the index after its closing ']', or
// npos when git could never match it (no closing ']', an escape or class left open, an unknown
// class). A ']' right after the opening (or after '!'/'^') is a member; '-' between two
// members is a range; after a range or class a '-' is a member again.
size_t parse_set(std::string_view pattern, size_t i, std::bitset<256>& set) {
  const size_t n = pattern.size();
  size_t j = i + 1;
  bool negated = false;
  if (j < n && (pattern[j] == '!' || pattern[j] == '^')) {
    negated = true;
    ++j;
  }
  int prev = -1;  // the last single member, which may start a range
  for (bool first = true;; first = false) {
    if (j >= n) return std::string_view::npos;
    auto c = static_cast<unsigned char>(pattern[j]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++j >= n) return std::string_view::npos;
      c = static_cast<unsigned char>(pattern[j]);
      set.set(c);
      prev = c;
      ++j;
    } else if (c == '-' && prev >= 0 && j + 1 < n && pattern[j + 1] != ']') {
      auto hi = static_cast<unsigned char>(pattern[++j]);
      if (hi == '\\') {
        if (++j >= n) return std::string_view::npos;
        hi = static_cast<unsigned char>(pattern[j]);
      }
      for (int b = prev; b <= hi; ++b) set.set(static_cast<size_t>(b));
      prev = -1;
      ++j;
    } else if (c == '[' && j + 1 < n && pattern[j + 1] == ':') {
      size_t start = j + 2, end = start;
      while (end < n && pattern[end] != ']') ++end;
      if (end >= n) return std::string_view::npos;
      if (end == start || pattern[end - 1] != ':') {
        // No ":]": the '[' is an ordinary member and the scan goes on after it.
        set.set('[');
        prev = '[';
        ++j;
        continue;
      }
      if (!add_class(pattern.substr(start, end - 1 - start), set)) return std::string_view::npos;
      prev = -1;
      j = end + 1;
    } else {
      set.set(c);
      prev = c;
      ++j;
    }
  }
  if (negated) set.flip();
  return j + 1;
}

}  // namespace

WildPattern::WildPattern(std::string_view pattern, WildMode mode) : mode_(mode) {
  const size_t n = pattern.size();
  auto literal = [&](unsigned char c) { steps_.push_back({Kind::literal, c}); };
  for (size_t i = 0; i < n;) {
    auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      if (i + 1 >= n) {
        never_ = true;
        return;
      }
      literal(static_cast<unsigned char>(pattern[i + 1]));
      i += 2;
    } else if (c == '?') {
      steps_.push_back({Kind::one});
      ++i;
    } else if (c == '[') {
      std::bitset<256> set;
      size_t after = parse_set(pattern, i, set);
      if (after == std::string_view::npos) {
        never_ = true;
        return;
      }
      if (mode == WildMode::path) set.reset('/');
      sets_.push_back(set);
      steps_.push_back({Kind::set, 0, static_cast<uint32_t>(sets_.size() - 1)});
      i = after;
    } else if (c == '*') {
      size_t start = i;
      while (i < n && pattern[i] == '*') ++i;
      if (mode == WildMode::name) {
        steps_.push_back({Kind::star_any});
        continue;
      }
      // `**` crosses folders only as a whole component: at the start or after '/', and at the
      // end or before '/' (an escaped one too). Elsewhere it is a plain `*`.
      bool whole = i - start >= 2 && (start == 0 || pattern[start - 1] == '/') &&
                   (i == n || pattern[i] == '/' || (pattern[i] == '\\' && i + 1 < n && pattern[i + 1] == '/'));
      if (!whole) {
        steps_.push_back({Kind::star});
        continue;
      }
      // "**/" also matches no folder at all: it may skip the '/' that follows.
      steps_.push_back({Kind::star_any, 0, 0, i < n && pattern[i] == '/'});
    } else {
      literal(c);
      ++i;
    }
  }
  size_t lead = 0;
  while (lead < steps_.size() && steps_[lead].kind == Kind::literal) prefix_ += static_cast<char>(steps_[lead++].byte);
  is_literal_ = lead == steps_.size();
  // The common "*.ext" form: one star, then only literal bytes.
  if (lead == 0 && steps_.size() > 1 && (steps_[0].kind == Kind::star || steps_[0].kind == Kind::star_any) &&
      !steps_[0].skips_next &&
      std::all_of(steps_.begin() + 1, steps_.end(), [](const Step& s) { return s.kind == Kind::literal; })) {
    for (auto it = steps_.begin() + 1; it != steps_.end(); ++it) suffix_ += static_cast<char>(it->byte);
    star_crosses_ = steps_[0].kind == Kind::star_any || mode_ == WildMode::name;
    is_star_suffix_ = true;
  }
}

bool WildPattern::step_accepts(const Step& step, unsigned char c) const {
  switch (step.kind) {
    case Kind::literal: return c == step.byte;
    case Kind::one:
    case Kind::star: return mode_ == WildMode::name || c != '/';
    case Kind::set: return sets_[step.set][c];
    case Kind::star_any: return true;
  }
  return false;
}

bool WildPattern::matches(std::string_view text) const {
  if (never_) return false;
  if (is_literal_) return text == prefix_;
  if (is_star_suffix_) {
    if (text.size() < suffix_.size() || text.substr(text.size() - suffix_.size()) != suffix_) return false;
    return star_crosses_ || text.substr(0, text.size() - suffix_.size()).find('/') == std::string_view::npos;
  }
  if (text.substr(0, prefix_.size()) != prefix_) return false;
  // A set of live positions in the pattern, advanced one text byte at a time (a Thompson
  // simulation): no backtracking, so no pattern can take more than steps x bytes.
  const size_t count = steps_.size();
  std::vector<char> live(count + 1), next(count + 1);
  auto close = [&](std::vector<char>& states) {
    // Stars may match nothing: a live star makes the step after it live (and "**/" the one
    // after its '/'). Every such move goes forward, so one ascending pass settles them all.
    for (size_t k = 0; k < count; ++k) {
      if (!states[k]) continue;
      const Step& step = steps_[k];
      if (step.kind == Kind::star || step.kind == Kind::star_any) {
        states[k + 1] = 1;
        if (step.skips_next) states[k + 2] = 1;
      }
    }
  };
  live[prefix_.size()] = 1;
  close(live);
  for (size_t t = prefix_.size(); t < text.size(); ++t) {
    auto c = static_cast<unsigned char>(text[t]);
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t k = 0; k < count; ++k) {
      if (!live[k] || !step_accepts(steps_[k], c)) continue;
      bool stays = steps_[k].kind == Kind::star || steps_[k].kind == Kind::star_any;
      next[stays ? k : k + 1] = 1;
      any = true;
    }
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  return live[count] != 0;
}

bool wildmatch(std::string_view pattern, std::string_view text, WildMode mode) {
  return WildPattern(pattern, mode).matches(text);
}

}  // namespace qb
