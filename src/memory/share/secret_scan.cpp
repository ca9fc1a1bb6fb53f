#include "memory/share/secret_scan.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "platform/text/unicode.hpp"

namespace qb::memory::share {
namespace {

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool all_token_chars(std::string_view s) { return std::all_of(s.begin(), s.end(), is_token_char); }
bool has_ascii_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool has_ascii_letter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The length of the white-space character at `i`, or 0 when there is none there.
size_t white_space_at(std::string_view text, size_t i) {
  unsigned char b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  size_t next = i;
  char32_t c = next_char(text, next);
  return is_white_space(c) ? next - i : 0;
}

// `text` from `start` up to the first white space or one of `stops`.
std::string_view value_until(std::string_view text, size_t start, std::string_view stops) {
  size_t i = start;
  while (i < text.size()) {
    if (stops.find(text[i]) != std::string_view::npos || white_space_at(text, i) > 0) break;
    size_t next = i;
    next_char(text, next);
    i = next;
  }
  return text.substr(start, i - start);
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct TokenRule {
  std::array<std::string_view, 4> prefixes;
  size_t min_rest;
  std::string_view label;
};

// Vendor prefixes as published for each kind of token; the first rule that holds wins, so the
// Anthropic prefix comes before the bare secret-key one. AWS key ids are judged between the two lists.
constexpr std::array<TokenRule, 8> kVendorRules{{
    {{"ghp_", "gho_", "ghu_", "ghs_"}, 30, "GitHub token"},
    {{"github_pat_"}, 30, "GitHub token"},
    {{"sk-ant-"}, 20, "Anthropic key"},
    {{"sk-"}, 32, "OpenAI key"},
    {{"sk-proj-"}, 20, "OpenAI key"},
    {{"xoxb-", "xoxp-", "xoxa-", "xoxr-"}, 20, "Slack token"},
    {{"glpat-"}, 20, "GitLab token"},
    {{"AIza"}, 30, "Google API key"},
}};
constexpr std::array<TokenRule, 2> kRegistryRules{{
    {{"npm_"}, 30, "package registry token"},
    {{"pypi-"}, 40, "package registry token"},
}};

bool is_aws_key_id(std::string_view t) {
  if (t.size() != 20 || !(t.starts_with("AKIA") || t.starts_with("ASIA"))) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Three pieces split at full stops; the first two open a JSON object in Base64 ("eyJ").
bool is_jwt(std::string_view t) {
  size_t first = t.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = t.find('.', first + 1);
  if (second == std::string_view::npos || t.find('.', second + 1) != std::string_view::npos) return false;
  return t.substr(0, first).starts_with("eyJ") && t.substr(first + 1, second - first - 1).starts_with("eyJ") &&
         t.size() - second - 1 >= 16;
}

template <size_t N>
std::optional<std::string_view> prefix_rule_label(const std::array<TokenRule, N>& rules, std::string_view t) {
  for (const TokenRule& rule : rules)
    for (std::string_view prefix : rule.prefixes) {
      if (prefix.empty() || !t.starts_with(prefix)) continue;
      std::string_view rest = t.substr(prefix.size());
      if (rest.size() >= rule.min_rest && all_token_chars(rest)) return rule.label;
    }
  return std::nullopt;
}

std::optional<std::string_view> token_label(std::string_view t) {
  if (t.empty()) return std::nullopt;
  if (auto label = prefix_rule_label(kVendorRules, t)) return label;
  if (is_aws_key_id(t)) return "AWS access key";
  if (auto label = prefix_rule_label(kRegistryRules, t)) return label;
  if (is_jwt(t)) return "JWT";
  return std::nullopt;
}

std::optional<std::string_view> scan_token_pass(std::string_view text) {
  for (std::string_view token : scan_tokens(text))
    if (auto label = token_label(trim_token(token))) return label;
  return std::nullopt;
}

std::optional<std::string_view> scan_key_block(std::string_view text) {
  if (text.find("-----BEGIN") != std::string_view::npos && text.find("PRIVATE KEY") != std::string_view::npos)
    return "private key";
  return std::nullopt;
}

// Only the first line of each header kind is judged.
std::optional<std::string_view> scan_headers(std::string_view text, std::string_view lowered) {
  for (std::string_view prefix :
       {"authorization: bearer ", "authorization: token ", "authorization: basic ", "x-api-key: "}) {
    size_t at = lowered.find(prefix);
    if (at == std::string_view::npos) continue;
    std::string_view value = value_until(text, at + prefix.size(), "\"'");
    if (value.size() >= 12 && !is_placeholder(value)) return "authorization header";
  }
  return std::nullopt;
}

// The run of token characters that ends just before `end`, after skipping back over blanks and
// quotes.
std::string_view key_before(std::string_view lowered, size_t end) {
  while (end > 0 && (lowered[end - 1] == ' ' || lowered[end - 1] == '"' || lowered[end - 1] == '\'')) --end;
  size_t start = end;
  while (start > 0 && is_token_char(lowered[start - 1])) --start;
  return lowered.substr(start, end - start);
}

bool is_secret_key(std::string_view key) {
  for (std::string_view end : {"password", "passwd", "secret", "token", "api_key", "apikey", "api-key",
                               "access_key", "private_key", "auth"})
    if (key.ends_with(end)) return true;
  return false;
}

std::optional<std::string_view> scan_assignments(std::string_view text, std::string_view lowered) {
  for (size_t p = 0; p < lowered.size(); ++p) {
    if (lowered[p] != '=' && lowered[p] != ':') continue;
    std::string_view key = key_before(lowered, p);
    if (key.size() < 4 || !is_secret_key(key)) continue;
    size_t start = p + 1;
    while (start < text.size() && (text[start] == ' ' || text[start] == '"' || text[start] == '\'')) ++start;
    std::string_view value = value_until(text, start, "\"',;&");
    if (value.size() >= 8 && !is_placeholder(value) && has_ascii_digit(value) && has_ascii_letter(value))
      return "credential";
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string_view> scan_tokens(std::string_view text) {
  constexpr std::string_view kSeparators = "\"'`,;()<>[]{}=";
  std::vector<std::string_view> out;
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t width = kSeparators.find(text[i]) != std::string_view::npos ? 1 : white_space_at(text, i);
    if (width == 0) {
      size_t next = i;
      next_char(text, next);
      i = next;
      continue;
    }
    if (i > start) out.push_back(text.substr(start, i - start));
    i += width;
    start = i;
  }
  if (i > start) out.push_back(text.substr(start, i - start));
  return out;
}

std::string_view trim_token(std::string_view token) {
  while (!token.empty() && !is_token_char(token.front())) token.remove_prefix(1);
  while (!token.empty() && !is_token_char(token.back())) token.remove_suffix(1);
  return token;
}

bool is_placeholder(std::string_view value) {
  if (value.starts_with('$') || value.starts_with('<') || value.starts_with("{{")) return true;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == '.' || c == 'x' || c == 'X'; }))
    return true;
  std::string lowered = ascii_lowered(value);
  return lowered.find("your") != std::string::npos || lowered.find("example") != std::string::npos;
}

std::optional<std::string_view> scan_secrets(std::string_view text) {
  if (auto label = scan_token_pass(text)) return label;
  if (auto label = scan_key_block(text)) return label;
  std::string lowered = ascii_lowered(text);
  if (auto label = scan_headers(text, lowered)) return label;
  return scan_assignments(text, lowered);
}

}  // namespace qb::memory::share
