/*
 * Turns the text of an option list into rules, then reads a command's arguments against those
 * rules. parse_option_list builds the OptionList and throws on a token it can't read, while
 * read_options doesn't throw for a bad command line but clears flags in its result. That result
 * borrows: its given options point at rules in the list, and its arguments point at fields and
 * words of the command or at values it owns. The list and the command must outlive it. The small
 * word helpers and positional_words work without an option list.
 */
#include "session/grading/command_options.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/error.hpp"

namespace qb::session::grading {

namespace {

// Empty text is not a number, and one other character is enough to fail: "-5x" goes on to be read
// as a cluster of short options.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::array<std::pair<std::string_view, OptionValue>, 8> kValues = {{{"text", OptionValue::text},
                                                                              {"script", OptionValue::script},
                                                                              {"file", OptionValue::file},
                                                                              {"out", OptionValue::out},
                                                                              {"glob", OptionValue::glob},
                                                                              {"code", OptionValue::code},
                                                                              {"dir", OptionValue::dir},
                                                                              {"list", OptionValue::list}}};
constexpr std::array<std::pair<std::string_view, OptionEffect>, 11> kEffects = {
    {{"edits", OptionEffect::edits},
     {"recursive", OptionEffect::recursive},
     {"destroys", OptionEffect::destroys},
     {"sends", OptionEffect::sends},
     {"net", OptionEffect::net},
     {"runs", OptionEffect::runs},
     {"env", OptionEffect::env},
     {"clock", OptionEffect::clock},
     {"version", OptionEffect::version},
     {"secret", OptionEffect::secret},
     {"outside", OptionEffect::outside}}};

template <typename T, size_t N>
std::optional<T> lookup(const std::array<std::pair<std::string_view, T>, N>& table, std::string_view word) {
  for (const auto& [name, value] : table)
    if (name == word) return value;
  return std::nullopt;
}

OptionRule parse_token(std::string_view token) {
  const auto bad = [&](std::string_view why) {
    return Error(fmt::format("option list: `{}` {}", token, why));
  };
  OptionRule rule;
  std::string_view rest = token;
  // The effect is cut off first because it comes last in a token; the value is then looked for in
  // what remains, and the spellings are what is left after that.
  if (const size_t bang = rest.find('!'); bang != std::string_view::npos) {
    const auto effect = lookup(kEffects, rest.substr(bang + 1));
    if (!effect) throw bad("names no effect");
    rule.effect = *effect;
    rest = rest.substr(0, bang);
  }
  std::string_view value;
  if (rest.ends_with("]")) {
    const size_t open = rest.find("[=");
    if (open == std::string_view::npos) throw bad("has a ] without [=");
    // The 3 counts "[=" and "]". For "--color[=text]", open is 7 and the size 14, so 4 characters
    // from position 9 give "text".
    value = rest.substr(open + 2, rest.size() - open - 3);
    rule.attached_only = true;
    rest = rest.substr(0, open);
  } else if (const size_t eq = rest.find('='); eq != std::string_view::npos) {
    value = rest.substr(eq + 1);
    rest = rest.substr(0, eq);
  }
  // Empty brackets, "[=]", are looked up too and throw, as no kind of value has an empty name.
  if (!value.empty() || rule.attached_only) {
    const auto kind = lookup(kValues, value);
    if (!kind) throw bad("names no kind of value");
    rule.value = *kind;
  }
  size_t at = 0;
  // With <= the loop also sees an empty spelling after a last "|": "-n|" gives "-n", then "" at
  // position 3, which throws below. After a normal last spelling, at is one past the size and the
  // loop ends.
  while (at <= rest.size()) {
    const size_t bar = std::min(rest.find('|', at), rest.size());
    const std::string_view spelling = rest.substr(at, bar - at);
    if (spelling.size() < 2 || (spelling[0] != '-' && spelling[0] != '+') || spelling == "--")
      throw bad("has a spelling that is not an option");
    rule.spellings.emplace_back(spelling);
    at = bar + 1;
  }
  return rule;
}

}  // namespace

// The pointer goes into the rules vector, so adding a rule may leave it dangling. Finish the list
// before reading options with it.
const OptionRule* OptionList::find(std::string_view spelling) const {
  for (const OptionRule& r : rules)
    if (std::find(r.spellings.begin(), r.spellings.end(), spelling) != r.spellings.end()) return &r;
  return nullptr;
}

OptionList parse_option_list(std::string_view text) {
  OptionList out;
  auto add = [&](OptionRule rule) {
    for (const std::string& s : rule.spellings)
      if (out.find(s)) throw Error(fmt::format("option list: `{}` is listed twice", s));
    out.rules.push_back(std::move(rule));
  };
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    // White space at the end of the text would otherwise yield an empty token, which parse_token
    // rejects. Empty text gives a list without rules.
    if (at >= text.size()) break;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    const std::string_view token = text.substr(at, end - at);
    at = end;
    // The setting words are tested before parse_token, which would throw on "posix" and would take
    // "-NUM" for an ordinary option.
    if (token == "-NUM") {
      out.numbers = true;
    } else if (token == "posix") {
      out.posix = true;
    } else if (token == "words") {
      out.words = true;
    } else if (token == "plain") {
      out.plain = true;
    } else if (token == "cwd") {
      out.cwd = true;
    } else if (token.starts_with("flags:")) {
      if (token.size() == 6) throw Error(fmt::format("option list: `{}` lists no letters", token));
      // "flags:la" becomes two separate rules, "-l" and "-a", each without value or effect.
      for (size_t i = 6; i < token.size(); ++i) {
        OptionRule rule;
        rule.spellings = {std::string("-") + token[i]};
        add(std::move(rule));
      }
    } else {
      add(parse_token(token));
    }
  }
  return out;
}

bool listed(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_word(const Argument& a, std::string_view text) { return a.known() && a.text() == text; }

bool any_word(const std::vector<Argument>& args, std::initializer_list<std::string_view> list) {
  return std::any_of(args.begin(), args.end(), [&](const Argument& a) { return a.known() && listed(a.text(), list); });
}

// A word can expand to several fields, and each becomes its own argument pointing back to that
// same word. The pointers lead into the command, so it must outlive the result.
std::vector<Argument> arguments_of(const ShellCommand& command, size_t from) {
  std::vector<Argument> out;
  for (size_t k = from; k < command.words.size(); ++k)
    for (const Field& f : command.words[k].fields) out.push_back(Argument{&f, &command.words[k]});
  return out;
}

// The written spelling is compared first because options without a rule, such as "-NUM", have
// nothing else to match. Through the rule, a given "-n" also answers for "--lines" when both are
// spellings of one rule.
bool ReadOptions::has(std::string_view spelling) const {
  return std::any_of(given.begin(), given.end(), [&](const GivenOption& g) {
    if (g.spelling == spelling) return true;
    return g.rule && std::find(g.rule->spellings.begin(), g.rule->spellings.end(), spelling) != g.rule->spellings.end();
  });
}

bool ReadOptions::has_effect(OptionEffect effect) const {
  return std::any_of(given.begin(), given.end(), [&](const GivenOption& g) { return g.rule && g.rule->effect == effect; });
}

// Options given without a value are passed over, such as a bare "--color" under "--color[=text]".
std::vector<Argument> ReadOptions::values(OptionValue kind) const {
  std::vector<Argument> out;
  for (const GivenOption& g : given)
    if (g.rule && g.rule->value == kind && g.value) out.push_back(*g.value);
  return out;
}

// Goes through the arguments once, left to right, sorting each into operands or given options.
// Doubt doesn't stop the reading: it clears the flags and goes on, so callers must check them
// before relying on the rest.
ReadOptions read_options(const std::vector<Argument>& args, const OptionList& list) {
  ReadOptions out;
  bool options = true;
  auto attached = [&](std::string value, const Argument& option) {
    // The value inherits known and secret from the word it was cut from. The owners are std::list
    // because Arguments hold addresses of their elements: adding to a list, or moving it, leaves
    // those addresses valid.
    out.owned.push_back(Field{std::move(value), option.known(), option.field->secret});
    ShellWord w;
    w.shown = out.owned.back().text;
    out.owned_words.push_back(std::move(w));
    return Argument{&out.owned.back(), &out.owned_words.back()};
  };
  // The value of `rule` after the option at `k`: the next argument.
  auto next_value = [&](size_t& k, GivenOption& g) {
    // An option that needs a value but ends the command clears both flags. Otherwise the next
    // argument is taken whatever it looks like, even "--" or "-v", and advancing k keeps the main
    // loop from reading it again.
    if (k + 1 >= args.size()) {
      out.understood = out.options_known = false;
      return;
    }
    g.value = args[++k];
    if (!g.value->known()) out.understood = out.options_known = false;
  };
  // Words starting with "-" become operands as well, and an unknown word leaves understood true,
  // since no word here can be an option.
  if (list.plain) {
    out.operands = args;
    return out;
  }
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      // Could be an option as much as an operand, while options are still read.
      if (options) out.understood = false;
      out.operands.push_back(a);
      continue;
    }
    const std::string& w = a.text();
    // A lone "-" is an operand. This test comes before the one for "--", so a second "--" is an
    // operand too.
    if (!options || w.size() < 2 || w[0] != '-') {
      out.operands.push_back(a);
      if (list.posix) options = false;
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    if (list.numbers && digits(std::string_view(w).substr(1))) {
      // The rule is null here although the reading stays understood, so a null rule alone doesn't
      // mark an unlisted option.
      out.given.push_back(GivenOption{nullptr, "-NUM", std::nullopt});
      continue;
    }
    // The whole word: "--all", find's "-name", or a long option with its value attached.
    const size_t eq = w.find('=');
    const bool long_form = w.starts_with("--") || list.words;
    const std::string name = long_form ? w.substr(0, eq) : w;
    // The whole word is tried before the cluster, so a listed "-name" wins over its letters.
    // Without the words setting, "-n=5" is not cut at "=": it reaches the cluster, where a
    // value-taking "-n" gets "=5".
    if (const OptionRule* rule = list.find(name)) {
      GivenOption g{rule, name, std::nullopt};
      if (eq != std::string::npos && long_form) {
        // "--all=x" on an option that takes no value is still recorded, without the "x", and
        // clears both flags.
        if (rule->value == OptionValue::none) out.understood = out.options_known = false;
        else g.value = attached(w.substr(eq + 1), a);
      } else if (rule->value != OptionValue::none && !rule->attached_only) {
        next_value(k, g);
      }
      out.given.push_back(std::move(g));
      continue;
    }
    // Nothing tells whether an unlisted option takes a value, so the next argument is read on its
    // own and may land among the operands.
    if (long_form) {
      out.given.push_back(GivenOption{nullptr, name, std::nullopt});
      out.understood = out.options_known = false;
      continue;
    }
    // A cluster of short options: "-la", "-n5", "-e pattern".
    for (size_t i = 1; i < w.size(); ++i) {
      const std::string spelling = std::string("-") + w[i];
      const OptionRule* rule = list.find(spelling);
      GivenOption g{rule, spelling, std::nullopt};
      // The letters after an unlisted one could be its value, so the cluster is dropped from
      // there; the letters before it stay recorded.
      if (!rule) {
        out.given.push_back(std::move(g));
        out.understood = out.options_known = false;
        break;
      }
      if (rule->value == OptionValue::none) {
        out.given.push_back(std::move(g));
        continue;
      }
      // With "-n" taking a value, "-ln5" records "-l" and then "-n" with "5", while "-ln 5" takes
      // the next argument. Either way the cluster ends, as what follows is the value.
      if (i + 1 < w.size()) g.value = attached(w.substr(i + 1), a);
      else if (!rule->attached_only) next_value(k, g);
      out.given.push_back(std::move(g));
      break;
    }
  }
  return out;
}

// Works on plain strings and reports no doubt: an option missing from value_options is assumed to
// take nothing. With "-p" listed and skip_first set, "run -p 80 web" gives "web"; without "-p"
// listed it gives "80 web".
std::vector<std::string> positional_words(const std::vector<std::string>& args,
                                          std::initializer_list<std::string_view> value_options, bool skip_first) {
  std::vector<std::string> out;
  bool options = true;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (options && a == "--") {
      options = false;
      continue;
    }
    if (options && a.size() >= 2 && a[0] == '-') {
      // The match is exact, so "-p80" or "--port=80" doesn't swallow the next argument. A value
      // missing at the end just ends the loop.
      if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) ++k;
      continue;
    }
    out.push_back(a);
  }
  if (skip_first && !out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace qb::session::grading
