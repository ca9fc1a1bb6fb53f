// The parse result: its slots, filled by the parser, and the typed readers that take values out.
#include "cli/arg_parser.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace qb::cli {

namespace {

template <typename T, typename F>
std::optional<T> take_one(Matches::Slot& s, F&& get) {
  if (s.values.empty()) return std::nullopt;
  T out = get(s.values.front());
  s.values.clear();
  return out;
}

}  // namespace

void definition_mismatch(std::string_view id, std::string_view reason) {
  std::string text = "Mismatch between definition and access of `" + std::string(id) + "`. " + std::string(reason) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::abort();
}

Matches::Slot* Matches::slot(std::string_view id) {
  for (Slot& s : slots_)
    if (s.id == id) return &s;
  return nullptr;
}

void Matches::add_slot(const Arg& arg) {
  ValueKind kind = arg.kind == ValueKind::word && arg.words_as_text ? ValueKind::text : arg.kind;
  if (!slot(arg.id)) slots_.push_back(Slot{std::string(arg.id), kind, false, {}});
}

void Matches::set_subcommand(std::string name, Matches sub) {
  sub_name_ = std::move(name);
  sub_ = std::make_unique<Matches>(std::move(sub));
}

Matches::Slot& Matches::checked(std::string_view id, ValueKind kind) {
  Slot* s = slot(id);
  if (!s) definition_mismatch(id, "The argument is not defined for this command");
  if (s->kind != kind)
    definition_mismatch(id, fmt::format("Could not read a {} value as {}", word(s->kind), word(kind)));
  return *s;
}

std::optional<std::string> Matches::take_text(std::string_view id) {
  return take_one<std::string>(checked(id, ValueKind::text), [](Value& v) { return std::move(v.text); });
}
std::optional<std::filesystem::path> Matches::take_path(std::string_view id) {
  return take_one<std::filesystem::path>(checked(id, ValueKind::path),
                                         [](Value& v) { return std::filesystem::path(std::move(v.text)); });
}
std::optional<uint64_t> Matches::take_u64(std::string_view id) {
  return take_one<uint64_t>(checked(id, ValueKind::u64), [](Value& v) { return v.number; });
}
std::optional<uint16_t> Matches::take_port(std::string_view id) {
  return take_one<uint16_t>(checked(id, ValueKind::port), [](Value& v) { return static_cast<uint16_t>(v.number); });
}
std::optional<std::string> Matches::take_word(std::string_view id) {
  return take_one<std::string>(checked(id, ValueKind::word), [](Value& v) { return std::move(v.text); });
}
std::optional<bool> Matches::take_flag(std::string_view id) {
  return take_one<bool>(checked(id, ValueKind::flag), [](Value& v) { return v.number != 0; });
}
std::vector<std::string> Matches::take_texts(std::string_view id) {
  std::vector<std::string> out;
  for (Value& v : checked(id, ValueKind::text).values) out.push_back(std::move(v.text));
  slot(id)->values.clear();
  return out;
}
std::vector<std::filesystem::path> Matches::take_paths(std::string_view id) {
  std::vector<std::filesystem::path> out;
  for (Value& v : checked(id, ValueKind::path).values) out.emplace_back(std::move(v.text));
  slot(id)->values.clear();
  return out;
}

std::optional<std::pair<std::string, Matches>> Matches::take_subcommand() {
  if (!sub_) return std::nullopt;
  std::pair<std::string, Matches> out(std::move(sub_name_), std::move(*sub_));
  sub_.reset();
  return out;
}

}  // namespace qb::cli
