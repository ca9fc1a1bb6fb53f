/*
 * Turns the pieces of one shell word into the fields the command would get, in bash's order:
 * braces, tilde, splitting at white space, globs. Each byte carries a Tag saying how it was
 * written, and the steps go by the tags, so quoted characters stay plain text. When a step depends
 * on something grading cannot know, expand_word drops the fields gathered so far and returns the
 * whole word as one field with known = false. ShellState supplies variables and the current
 * folder, and its shared Globs keep results and the reading budget from one word to the next.
 */
#include "session/grading/shell_words.hpp"

#include <pwd.h>

#include <algorithm>

#include <cstdlib>

#include "session/grading/environment_names.hpp"
#include "session/grading/path_glob.hpp"

namespace qb::session::grading {

namespace {

// How one character of a word was written.
enum class Tag : char { active, inert, split, expanded_quoted };

// The two members run in parallel: tags[i] belongs to byte text[i]. Code that appends to one must
// append as much to the other, as add() does.
struct Tagged {
  std::string text;
  std::vector<Tag> tags;
  void add(std::string_view s, Tag t) {
    text += s;
    tags.insert(tags.end(), s.size(), t);
  }
};

constexpr size_t kMaxBraceWords = 1024;
// Bounds the recursion of brace_expand, which goes one level deeper for each group in a word.
constexpr size_t kMaxBraceGroups = 64;

// The positions of a brace expansion's parts: the "{", each top-level ",", the "}".
bool find_braces(const Tagged& w, size_t from, size_t& open, std::vector<size_t>& commas, size_t& close) {
  // A "{" without a matching "}", or with neither a top-level comma nor ".." inside, is plain
  // text, and the search goes on at the next one. In "{a}{b,c}" the first group is passed over and
  // the second is returned.
  for (open = from; open < w.text.size(); ++open) {
    if (w.text[open] != '{' || w.tags[open] != Tag::active) continue;
    int depth = 0;
    commas.clear();
    for (size_t i = open + 1; i < w.text.size(); ++i) {
      if (w.tags[i] != Tag::active) continue;
      if (w.text[i] == '{') ++depth;
      else if (w.text[i] == '}' && depth > 0) --depth;
      else if (w.text[i] == '}') {
        close = i;
        // A comma decides first, so "{a,b..c}" is a list of "a" and "b..c", not a sequence.
        if (!commas.empty()) return true;
        // A sequence {a..b}.
        const std::string inner = w.text.substr(open + 1, close - open - 1);
        if (inner.find("..") != std::string::npos) return true;
        break;
      } else if (w.text[i] == ',' && depth == 0) {
        commas.push_back(i);
      }
    }
  }
  return false;
}

Tagged slice(const Tagged& w, size_t from, size_t to) {
  Tagged out;
  out.text = w.text.substr(from, to - from);
  out.tags.assign(w.tags.begin() + static_cast<long>(from), w.tags.begin() + static_cast<long>(to));
  return out;
}

// {1..5}, {a..e}, {01..10}, {1..9..2}: the words of a sequence, or nothing when it is not one.
std::optional<std::vector<std::string>> sequence(const std::string& inner) {
  std::vector<std::string> parts;
  size_t at = 0;
  // Cuts at each "..": "1..9..2" gives "1", "9" and "2", where the third part is the step.
  while (true) {
    const size_t dots = inner.find("..", at);
    parts.push_back(inner.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
    if (dots == std::string::npos) break;
    at = dots + 2;
  }
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  // The whole text must be a number: strtol stops at the "x" of "1x", so *end is not the
  // terminator and the test fails.
  auto number = [](const std::string& s, long& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtol(s.c_str(), &end, 10);
    return *end == '\0';
  };
  long a = 0, b = 0, step = 1;
  if (parts.size() == 3 && !number(parts[2], step)) return std::nullopt;
  // A zero step would never reach the end. The sign is dropped below because the end points alone
  // give the direction.
  if (step == 0) step = 1;
  step = std::labs(step);
  std::vector<std::string> out;
  if (number(parts[0], a) && number(parts[1], b)) {
    // Counts up or down depending on which end is larger: "1..9..2" gives 1, 3, 5, 7, 9 and "3..1"
    // gives 3, 2, 1.
    for (long v = a; a <= b ? v <= b : v >= b; v += a <= b ? step : -step) {
      out.push_back(std::to_string(v));
      if (out.size() > kMaxBraceWords) return std::nullopt;
    }
    return out;
  }
  // Reached only when the ends are not both numbers, so "1..5" has already been handled as digits
  // above.
  if (parts[0].size() == 1 && parts[1].size() == 1) {
    const char x = parts[0][0], y = parts[1][0];
    for (int v = x; x <= y ? v <= y : v >= y; v += x <= y ? step : -step) out.emplace_back(1, static_cast<char>(v));
    return out;
  }
  return std::nullopt;
}

// Brace expansion; false when it would give more than kMaxBraceWords words.
bool brace_expand(const Tagged& w, std::vector<Tagged>& out, size_t from = 0) {
  // Expands the first group, then calls itself on each result until no group is left; only then is
  // a word added to out. "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}", then ac, ad, bc, bd.
  size_t open = 0, close = 0;
  std::vector<size_t> commas;
  if (!find_braces(w, from, open, commas, close)) {
    out.push_back(w);
    return out.size() <= kMaxBraceWords;
  }
  const Tagged before = slice(w, 0, open), after = slice(w, close + 1, w.text.size());
  std::vector<Tagged> alternatives;
  if (commas.empty()) {
    const auto words = sequence(w.text.substr(open + 1, close - open - 1));
    // Not a sequence after all, as in "{a..}": this "{" stays as written and the search resumes
    // just behind it, where a real group may still follow.
    if (!words) return brace_expand(w, out, open + 1);
    for (const std::string& s : *words) {
      Tagged t;
      t.add(s, Tag::active);
      alternatives.push_back(std::move(t));
    }
  } else {
    size_t at = open + 1;
    // The closing brace serves as the last separator, so the loop also cuts the part after the
    // final comma. In "{a,}" that part is empty and still counts as an alternative.
    commas.push_back(close);
    for (size_t c : commas) {
      alternatives.push_back(slice(w, at, c));
      at = c + 1;
    }
  }
  for (const Tagged& alt : alternatives) {
    Tagged joined = before;
    joined.text += alt.text;
    joined.tags.insert(joined.tags.end(), alt.tags.begin(), alt.tags.end());
    joined.text += after.text;
    joined.tags.insert(joined.tags.end(), after.tags.begin(), after.tags.end());
    // Resumes where the alternative begins: groups nested in it and groups after it are still
    // found, while the part before it, already searched, is not looked at again.
    if (!brace_expand(joined, out, before.text.size())) return false;
  }
  return true;
}

// The home folder of `user`, or nothing.
std::optional<std::string> home_of(const std::string& user) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
  // pw_dir points into the local buffer, so it has to be copied into a string before the function
  // returns. A failed lookup and an unknown user both end in nothing above.
  return std::string(found->pw_dir);
}

// "~", "~user", "~+" at `at` (up to the next active "/" or ":"), replaced by the folder; false
// when it names a folder grading cannot know.
bool expand_tilde(Tagged& w, size_t at, const ShellState& state, bool stop_at_colon) {
  // True with the word unchanged means there is no tilde to expand here; false makes the caller
  // treat the whole word as unknown. A quoted "~" has another tag and stays.
  if (at >= w.text.size() || w.text[at] != '~' || w.tags[at] != Tag::active) return true;
  size_t end = at + 1;
  while (end < w.text.size() && w.tags[end] == Tag::active && w.text[end] != '/' &&
         !(stop_at_colon && w.text[end] == ':'))
    ++end;
  if (end < w.text.size() && w.tags[end] != Tag::active) return true;  // ~"x": not a tilde prefix
  const std::string name = w.text.substr(at + 1, end - at - 1);
  std::optional<std::string> folder;
  if (name.empty()) {
    const ShellVariable home = state.variable("HOME");
    if (!home.known) return false;
    folder = home.value;
  } else if (name == "+") {
    if (state.cwd.empty()) return false;
    folder = state.cwd;
  } else if (name == "-") {
    const ShellVariable old = state.variable("OLDPWD");
    if (!old.known || old.value.empty()) return false;
    folder = old.value;
  } else if (name.find_first_of("+-0123456789") == 0) {
    return false;  // the directory stack
  } else {
    folder = home_of(name);
    if (!folder) return true;  // no such user: bash keeps the word
  }
  Tagged replaced = slice(w, 0, at);
  // The folder gets the tag of a quoted value, so a space or "*" in its name is neither split nor
  // globbed. With HOME as /home/me, "~/src" becomes "/home/me/src", and "/src" keeps its own tags.
  replaced.add(*folder, Tag::expanded_quoted);
  const Tagged rest = slice(w, end, w.text.size());
  replaced.text += rest.text;
  replaced.tags.insert(replaced.tags.end(), rest.tags.begin(), rest.tags.end());
  w = std::move(replaced);
  return true;
}

// The characters of the default IFS. A line that changes IFS clears splitting_known instead, and
// expand_word then does not split at all.
bool is_ifs(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The glob pattern of a field: plain characters escaped.
std::string glob_pattern(const Tagged& w) {
  std::string out;
  for (size_t i = 0; i < w.text.size(); ++i) {
    // Text from an unquoted variable can still glob, so split counts like active here. Everything
    // else is escaped: a"*"* becomes a\**, where only the last star matches freely.
    const bool active = w.tags[i] == Tag::active || w.tags[i] == Tag::split;
    const char c = w.text[i];
    if (!active || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

ShellVariable ShellState::variable(std::string_view name) const {
  if (auto it = assigned.find(name); it != assigned.end()) return it->second;
  // Nothing can be ruled out about such a variable, so it counts as secret too.
  if (everything_unknown) return ShellVariable{"", false, true};
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string n(name);
  const char* value = std::getenv(n.c_str());
  // Unset here, it may still be set in the agent's own shell: not known, and secret when its
  // name is one secrets are kept under.
  if (!value) return ShellVariable{"", false, secret_shaped(name)};
  // The line may have changed folder with cd, which this process's own PWD does not show.
  if (name == "PWD" && !cwd.empty()) return ShellVariable{cwd};
  return ShellVariable{value, true, *value != '\0' && variable_may_hold_secret(name)};
}

void ShellState::assign(const std::string& name, ShellVariable value) {
  // Once cleared it stays cleared in this state: any later word with an unquoted expansion comes
  // back unknown, because its field borders can't be told.
  if (name == "IFS") splitting_known = false;
  assigned[name] = std::move(value);
}

std::vector<Field> expand_word(const std::vector<WordPiece>& pieces, const ShellState& state, Expansion how) {
  const bool tilde_after_colons = how == Expansion::assignment;
  bool secret = false, pipe = false, quoted_part = false, unquoted_expansion = false;
  // Secrecy belongs to the word as a whole: one secret piece marks every field made from it, even
  // a field holding none of that piece's text.
  for (const WordPiece& p : pieces) {
    secret = secret || p.secret;
    pipe = pipe || p.pipe;
    quoted_part = quoted_part || p.quoted;
    unquoted_expansion = unquoted_expansion || (p.expanded && !p.quoted);
  }
  // Most words are plain text: one field, nothing to expand.
  const bool plain = std::all_of(pieces.begin(), pieces.end(), [](const WordPiece& p) {
    return p.known && !p.pipe && (p.quoted || (!p.expanded && p.text.find_first_of("{*?[~") == std::string::npos));
  });
  // A word with no pieces passes the test too, and like "" it gives one empty field rather than
  // none.
  if (plain) {
    std::vector<Field> out(1);
    for (const WordPiece& p : pieces) out[0].text += p.text;
    out[0].secret = secret;
    return out;
  }
  Tagged word;
  for (const WordPiece& p : pieces) {
    // One unknown piece makes the whole word unknown, since it could split or glob into any number
    // of fields. The text of the other pieces is kept for the caller.
    if (!p.known) {
      Field f;
      for (const WordPiece& q : pieces) f.text += q.text;
      f.known = false;
      f.secret = secret;
      return {f};
    }
    // From here the tag alone decides: active text may hold braces, a tilde and globs, split text
    // is divided and globbed, and inert and expanded_quoted text is taken literally.
    word.add(p.text, p.expanded ? (p.quoted ? Tag::expanded_quoted : Tag::split) : (p.quoted ? Tag::inert : Tag::active));
  }
  if (pipe) return {Field{word.text, true, secret, true}};
  if (how != Expansion::word) {
    // One field: no braces, splitting or globs.
    if (!expand_tilde(word, 0, state, tilde_after_colons)) return {Field{word.text, false, secret}};
    if (tilde_after_colons) {
      // The word grows while the loop runs, so its size is read again each time. An inserted
      // folder is not tagged active, so a ":" in it starts nothing: "~/a:~/b" becomes
      // "/home/me/a:/home/me/b".
      for (size_t i = 0; i < word.text.size(); ++i)
        if (word.text[i] == ':' && word.tags[i] == Tag::active && !expand_tilde(word, i + 1, state, true))
          return {Field{word.text, false, secret}};
    }
    return {Field{word.text, true, secret}};
  }
  std::vector<Tagged> braced;
  // Counts every "{", quoted ones too, before any expansion starts.
  const size_t groups = std::count(word.text.begin(), word.text.end(), '{');
  if (groups > kMaxBraceGroups || !brace_expand(word, braced)) return {Field{word.text, false, secret}};
  std::vector<Field> out;
  // The tilde is handled once per brace word, because braces can produce it: "{~/a,~/b}" holds
  // two.
  for (Tagged& w : braced) {
    if (!expand_tilde(w, 0, state, false)) return {Field{word.text, false, secret}};
    // Splitting at white space inside unquoted values.
    std::vector<Tagged> fields;
    if (unquoted_expansion && !state.splitting_known) return {Field{word.text, false, secret}};
    Tagged current;
    // A quoted part keeps a field alive even when it is empty, so ""$x with an empty x gives one
    // empty field, while an empty $x alone gives none.
    bool has = quoted_part;
    for (size_t i = 0; i < w.text.size(); ++i) {
      // With x="a b", p$x gives "pa" and "b". Clearing has afterwards keeps a run of several
      // blanks from producing empty fields.
      if (w.tags[i] == Tag::split && is_ifs(w.text[i])) {
        if (has || !current.text.empty()) fields.push_back(std::move(current));
        current = Tagged{};
        has = false;
        continue;
      }
      current.text += w.text[i];
      current.tags.push_back(w.tags[i]);
      has = true;
    }
    if (has || !current.text.empty()) fields.push_back(std::move(current));
    for (const Tagged& f : fields) {
      const std::string pattern = glob_pattern(f);
      if (!has_glob(pattern)) {
        // Takes the field's own text, not the pattern, which holds added backslashes.
        out.push_back(Field{f.text, true, secret});
        continue;
      }
      if (!state.globs_known) return {Field{word.text, false, secret}};
      // The folder is part of the key because the same pattern finds other files after a cd.
      auto key = std::make_pair(state.cwd, pattern);
      auto cached = state.globs->expanded.find(key);
      if (cached == state.globs->expanded.end()) {
        size_t& left = state.globs->entries_left;
        auto found = expand_glob(pattern, state.cwd, left);
        // std::min keeps the unsigned count from wrapping: 5 left and 8 matches leave 0. A glob
        // that could not be expanded uses up the budget, and its empty result is cached as well,
        // so it is not tried again.
        left = found ? left - std::min(left, found->size()) : 0;
        cached = state.globs->expanded.emplace(std::move(key), std::move(found)).first;
      }
      const std::optional<std::vector<std::string>>& matches = cached->second;
      if (!matches) return {Field{word.text, false, secret}};
      out.reserve(out.size() + matches->size());
      for (const std::string& m : *matches) out.push_back(Field{m, true, secret});
    }
  }
  return out;
}

}  // namespace qb::session::grading
