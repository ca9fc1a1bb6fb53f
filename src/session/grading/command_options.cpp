#include "session/grading/command_options.hpp"

#include <algorithm>

namespace qb::session::grading {

namespace {

bool listed(std::string_view word, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A value given inside an option word, as an argument of its own.
Argument attached(ReadOptions& out, std::string value, const Argument& option) {
  out.owned.push_back(Field{value, option.known(), option.field->secret});
  ShellWord w;
  w.shown = std::move(value);
  out.owned_words.push_back(std::move(w));
  return Argument{&out.owned.back(), &out.owned_words.back()};
}

}  // namespace

std::vector<Argument> arguments_of(const ShellCommand& command, size_t from) {
  std::vector<Argument> out;
  for (size_t k = from; k < command.words.size(); ++k)
    for (const Field& f : command.words[k].fields) out.push_back(Argument{&f, &command.words[k]});
  return out;
}

bool ReadOptions::has(std::string_view option) const {
  return std::find(given.begin(), given.end(), option) != given.end();
}

ReadOptions read_options(const std::vector<Argument>& args, const OptionSpec& spec) {
  ReadOptions out;
  bool options = true;
  for (size_t k = 0; k < args.size(); ++k) {
    const Argument& a = args[k];
    if (!a.known()) {
      // Could be an option as much as an operand.
      out.understood = false;
      out.operands.push_back(a);
      continue;
    }
    const std::string& w = a.text();
    if (!options || w.size() < 2 || w[0] != '-') {
      out.operands.push_back(a);
      if (!spec.options_after_operands) options = false;
      continue;
    }
    if (w == "--") {
      options = false;
      continue;
    }
    auto value_at = [&](size_t next, std::vector<Argument>* into) {
      if (next >= args.size()) {
        out.understood = false;
        return next;
      }
      if (!args[next].known()) out.understood = false;
      if (into) into->push_back(args[next]);
      return next;
    };
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      const std::string name = w.substr(0, eq);
      out.given.push_back(name);
      const bool valued = listed(name, spec.long_valued), reads = listed(name, spec.long_reads),
                 writes = listed(name, spec.long_writes);
      if (listed(name, spec.long_flags) && eq == std::string::npos) continue;
      if (!valued && !reads && !writes) {
        out.understood = false;
        continue;
      }
      std::vector<Argument>* into = reads ? &out.reads : writes ? &out.writes : nullptr;
      if (eq != std::string::npos) {
        // The value is the rest of this argument: a field of its own is made for it.
        if (into) into->push_back(attached(out, w.substr(eq + 1), a));
        continue;
      }
      k = value_at(k + 1, into);
      continue;
    }
    if (spec.number_options && digits(std::string_view(w).substr(1))) {
      out.given.push_back(w);
      continue;
    }
    // A cluster of short options: "-la", "-n5", "-e pattern".
    for (size_t i = 1; i < w.size(); ++i) {
      const char c = w[i];
      out.given.push_back(std::string("-") + c);
      if (spec.flags.find(c) != std::string_view::npos) continue;
      const bool valued = spec.valued.find(c) != std::string_view::npos, reads = spec.reads.find(c) != std::string_view::npos,
                 writes = spec.writes.find(c) != std::string_view::npos;
      if (!valued && !reads && !writes) {
        out.understood = false;
        break;
      }
      std::vector<Argument>* into = reads ? &out.reads : writes ? &out.writes : nullptr;
      if (i + 1 < w.size()) {
        if (into) into->push_back(attached(out, w.substr(i + 1), a));
      } else {
        k = value_at(k + 1, into);
      }
      break;
    }
  }
  return out;
}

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
      if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) ++k;
      continue;
    }
    out.push_back(a);
  }
  if (skip_first && !out.empty()) out.erase(out.begin());
  return out;
}

}  // namespace qb::session::grading
