/*
 * Converts a procedure to ordered JSON and back, and judges from a shell line whether the command
 * that ends it is a check. The judging is a chain: is_check_command has last_command cut the line
 * down, has command_words split what is left, then matches the program and its next words against
 * fixed lists. All of it works on the text alone and keeps no state between calls.
 */
#include "memory/procedure.hpp"

#include <algorithm>
#include <array>

#include "memory/letters.hpp"
#include "platform/json/json.hpp"

namespace qb::memory {

OrderedJson procedure_to_json(const Procedure& p) {
  OrderedJson out = OrderedJson::object();
  out["request"] = p.request;
  out["failed"] = p.failed;
  out["error"] = p.error;
  out["steps"] = p.steps;
  // Without a verify command the key is left out, not written as null; the reader takes this field
  // as optional to match.
  if (p.verify) out["verify"] = *p.verify;
  return out;
}

Procedure procedure_from_value(const JsonDocument& doc, const Json& value) {
  JsonRecord r(doc, value, "struct Procedure", {"request", "failed", "error", "steps", "verify"});
  Procedure p;
  p.request = r.string("request");
  p.failed = r.string("failed");
  p.error = r.string("error");
  p.steps = r.string_list("steps");
  p.verify = r.opt_string("verify");
  return p;
}

std::string last_command(std::string_view line) {
  // Each pass keeps only what follows the last hit of its separator, so the order of the three
  // does not matter. `cd app && npm test | tee log` leaves ` npm test | tee log` here, and `npm
  // test` after the pipe cut and the trim.
  for (std::string_view sep : {"&&", ";", "||"}) {
    size_t at = line.rfind(sep);
    if (at != std::string_view::npos) line = line.substr(at + sep.size());
  }
  // Must come after the loop: a `||` still in the line would be taken for a pipe at its first bar.
  size_t pipe = line.find('|');
  if (pipe != std::string_view::npos) line = line.substr(0, pipe);
  return std::string(trim_white_space(line));
}

std::vector<std::string> command_words(std::string_view command) {
  auto words = runs_of(command, [](char32_t c) { return !is_white_space(c); });
  auto is_assignment = [](std::string_view w) {
    size_t eq = w.find('=');
    if (eq == std::string_view::npos || w.starts_with('-')) return false;
    return std::all_of(w.begin(), w.begin() + static_cast<ptrdiff_t>(eq), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  // Only leading assignments go: `CI=1 make CC=gcc` gives `make` and `CC=gcc`. A command made of
  // assignments alone gives an empty list, which callers must expect.
  size_t i = 0;
  while (i < words.size() && is_assignment(words[i])) ++i;
  return std::vector<std::string>(words.begin() + static_cast<ptrdiff_t>(i), words.end());
}

bool is_check_command(std::string_view line) {
  auto words = command_words(last_command(line));
  if (words.empty()) return false;
  std::string_view program = words[0];
  // A program given by path is matched by its last part: `./node_modules/.bin/jest` counts as
  // `jest`.
  if (size_t slash = program.rfind('/'); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  auto word = [&](size_t i) -> std::optional<std::string_view> {
    if (i < words.size()) return std::string_view(words[i]);
    return std::nullopt;
  };
  auto second_in = [&](std::initializer_list<std::string_view> allowed) {
    auto w = word(1);
    return w && std::find(allowed.begin(), allowed.end(), *w) != allowed.end();
  };
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), program) != names.end();
  };
  // These count by name alone, whatever arguments follow; the programs further down also need a
  // matching subcommand.
  if (is({"tox", "nox", "tsc", "mvn", "mvnw", "make", "gmake", "just", "jest", "ninja", "ctest", "rspec", "pytest",
          "vitest", "gradle", "gradlew", "phpunit", "xcodebuild"}))
    return true;
  if (is({"npm", "pnpm", "yarn", "bun"})) {
    if (second_in({"t", "ci", "test", "lint", "build", "check", "typecheck"})) return true;
    auto third = word(2);
    if (word(1) == std::optional<std::string_view>("run") && third) {
      // Script names match by prefix, so `npm run test:unit` counts, while the word right after
      // the program has to match whole.
      for (std::string_view p : {"test", "build", "lint", "typecheck", "check", "e2e"})
        if (third->starts_with(p)) return true;
    }
    return false;
  }
  if (is({"cargo"})) return second_in({"test", "build", "check", "bench", "clippy", "nextest"});
  if (is({"go"})) return second_in({"test", "build", "vet"});
  if (is({"deno"})) return second_in({"test", "check"});
  if (is({"mix"})) return second_in({"test", "compile"});
  if (is({"swift", "bazel", "bazelisk", "dotnet"})) return second_in({"test", "build"});
  if (is({"python", "python3"})) {
    auto third = word(2);
    return word(1) == std::optional<std::string_view>("-m") && third && (*third == "pytest" || *third == "unittest");
  }
  return false;
}

}  // namespace qb::memory
