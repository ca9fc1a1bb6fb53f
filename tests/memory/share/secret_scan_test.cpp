#include "memory/share/secret_scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qb::memory::share {
namespace {

std::string secret_rep(char c, size_t n) { return std::string(n, c); }

struct SecretCase {
  std::string name;
  std::string text;
  std::optional<std::string_view> label;
};

std::vector<SecretCase> secret_cases() {
  const std::string r30 = "aB3" + secret_rep('x', 27);  // 30 token characters
  const std::string jwt_tail = secret_rep('s', 16);
  return {
      {"empty", "", std::nullopt},
      {"plain prose", "Run make test, then push to origin main.", std::nullopt},
      // GitHub classic and fine-grained
      {"github classic 30", "token ghp_" + r30 + " here", "GitHub token"},
      {"github oauth kind", "gho_" + r30, "GitHub token"},
      {"github user kind", "ghu_" + r30, "GitHub token"},
      {"github server kind", "ghs_" + r30, "GitHub token"},
      {"github classic 29", "ghp_" + r30.substr(1), std::nullopt},
      {"github plus inside", "ghp_" + r30.substr(0, 10) + "+" + r30.substr(10), std::nullopt},
      {"github in parentheses", "(ghp_" + r30 + ")", "GitHub token"},
      {"github closing a sentence", "The token was ghp_" + r30 + ".", "GitHub token"},
      {"github refresh kind is not classic", "ghr_" + r30, std::nullopt},
      {"github fine-grained", "github_pat_" + r30, "GitHub token"},
      {"github fine-grained 29", "github_pat_" + r30.substr(1), std::nullopt},
      // Anthropic before the bare secret-key rule
      {"anthropic 20", "sk-ant-" + secret_rep('a', 20), "Anthropic key"},
      {"anthropic long is still anthropic", "sk-ant-" + secret_rep('a', 40), "Anthropic key"},
      {"anthropic 19", "sk-ant-" + secret_rep('a', 19), std::nullopt},
      {"openai bare 32", "sk-" + secret_rep('a', 32), "OpenAI key"},
      {"openai bare 31", "sk-" + secret_rep('a', 31), std::nullopt},
      {"openai project 20", "sk-proj-" + secret_rep('a', 20), "OpenAI key"},
      {"openai project 19", "sk-proj-" + secret_rep('a', 19), std::nullopt},
      // Slack kinds b, p, a, r
      {"slack bot", "xoxb-" + secret_rep('1', 20), "Slack token"},
      {"slack user", "xoxp-" + secret_rep('1', 20), "Slack token"},
      {"slack app", "xoxa-" + secret_rep('1', 20), "Slack token"},
      {"slack refresh", "xoxr-" + secret_rep('1', 20), "Slack token"},
      {"slack other kind", "xoxz-" + secret_rep('1', 20), std::nullopt},
      {"slack 19", "xoxb-" + secret_rep('1', 19), std::nullopt},
      {"gitlab 20", "glpat-" + secret_rep('Z', 20), "GitLab token"},
      {"gitlab 19", "glpat-" + secret_rep('Z', 19), std::nullopt},
      {"google 30", "key=AIza" + r30, "Google API key"},
      {"google 29", "AIza" + r30.substr(1), std::nullopt},
      // AWS key ids: exactly 20 upper-case letters and digits
      {"aws long-term", "AKIA" + secret_rep('Q', 12) + "1234", "AWS access key"},
      {"aws temporary", "ASIA" + secret_rep('Q', 16), "AWS access key"},
      {"aws one small letter", "AKIA" + secret_rep('Q', 15) + "q", std::nullopt},
      {"aws 21 long", "AKIA" + secret_rep('Q', 17), std::nullopt},
      {"npm 30", "npm_" + r30, "package registry token"},
      {"npm 29", "npm_" + r30.substr(1), std::nullopt},
      {"pypi 40", "pypi-" + secret_rep('A', 40), "package registry token"},
      {"pypi 39", "pypi-" + secret_rep('A', 39), std::nullopt},
      // JWT pieces
      {"jwt", "Bearer-less eyJhbGciOi.eyJzdWIiOi." + jwt_tail, "JWT"},
      {"jwt second piece not json", "eyJhbGciOi.abcdef." + jwt_tail, std::nullopt},
      {"jwt third piece 15", "eyJhbGciOi.eyJzdWIiOi." + secret_rep('s', 15), std::nullopt},
      {"jwt four pieces", "eyJa.eyJb." + jwt_tail + ".x", std::nullopt},
      {"jwt opening brace alone", "eyI.eyI." + jwt_tail, std::nullopt},
      // Unicode White_Space splits tokens: the pieces then miss the 30 characters
      {"split by next line", "ghp_" + r30.substr(0, 15) + "\xC2\x85" + r30.substr(15), std::nullopt},
      {"split by no-break space", "ghp_" + r30.substr(0, 15) + "\xC2\xA0" + r30.substr(15), std::nullopt},
      {"split by ideographic space", "ghp_" + r30.substr(0, 15) + "\xE3\x80\x80" + r30.substr(15), std::nullopt},
      {"found after next line", "x\xC2\x85ghp_" + r30 + "\xE3\x80\x80y", "GitHub token"},
      {"found after no-break space", "token:\xC2\xA0ghp_" + r30, "GitHub token"},
      {"backquote splits", "`ghp_" + r30 + "`", "GitHub token"},
      {"colon does not split", "x:ghp_" + r30, std::nullopt},
      // Private key blocks
      {"pem on two lines", "-----BEGIN RSA\nkey: PRIVATE KEY-----", "private key"},
      {"pem in reverse order", "PRIVATE KEY then -----BEGIN", "private key"},
      {"pem small letters", "-----begin rsa private key-----", std::nullopt},
      {"pem only begin", "-----BEGIN CERTIFICATE-----", std::nullopt},
      // Authorization headers
      {"bearer header", "curl -H 'Authorization: Bearer abcdefgh1234'", "authorization header"},
      {"mixed case header", "AUTHORIZATION: bEaReR abcdefghijkl", "authorization header"},
      {"token header", "authorization: token abcdefghijkl", "authorization header"},
      {"basic header", "Authorization: Basic dXNlcjpwYXNzd29yZA==", "authorization header"},
      {"api key header", "X-Api-Key: 0123456789ab", "authorization header"},
      {"header 11 long", "Authorization: Bearer abcdefgh123", std::nullopt},
      {"header env reference", "Authorization: Bearer $GITHUB_TOKEN_VALUE", std::nullopt},
      {"header stops at quote", "\"Authorization: Bearer abcdefgh\"123456", std::nullopt},
      {"only the first header of a kind",
       "Authorization: Bearer <your-token-here> and Authorization: Bearer abcdefghijkl", std::nullopt},
      {"second kind still judged",
       "Authorization: Bearer $TOKEN_VALUE_X, X-API-Key: abcdefghijkl", "authorization header"},
      // Assignments
      {"env line", "DB_PASSWORD=hunter22abc", "credential"},
      {"spaces and quotes", "password = \"abc12345\"", "credential"},
      {"yaml pair", "api_key: 'k3y-value'", "credential"},
      {"json pair", "{\"client_secret\": \"s3cr3tvalue\"}", "credential"},
      {"url parameter", "https://h/x?access_token=abc123def&next=1", "credential"},
      {"auth suffix", "basic_auth=user1pass", "credential"},
      {"letters only", "password = \"abcdefgh\"", std::nullopt},
      {"digits only", "password = \"12345678\"", std::nullopt},
      {"seven long", "password=abc1234", std::nullopt},
      {"slot placeholder", "password=<secret123>", std::nullopt},
      {"masked placeholder", "password=xxxxxxxx", std::nullopt},
      {"example placeholder", "password=example123", std::nullopt},
      {"your placeholder", "api_key=YOUR_KEY_1", std::nullopt},
      {"template placeholder", "token={{vault1234}}", std::nullopt},
      {"env reference", "token=$API_TOKEN_2", std::nullopt},
      {"plural tokens", "max_tokens: 4096abcd", std::nullopt},
      {"three-letter key", "pwd=abc12345", std::nullopt},
      {"key of three letters ending in auth", "uth=abc12345", std::nullopt},
      {"value stops at semicolon", "password=abc1;2345678", std::nullopt},
      {"later separator found", "ratio: 3, secret: abc12345xyz", "credential"},
      // Pass order
      {"token pass wins", "password=abc12345 xoxb-" + secret_rep('1', 20), "Slack token"},
      {"key block before header", "Authorization: Bearer abcdefghijkl -----BEGIN PRIVATE KEY", "private key"},
  };
}

TEST(SecretScan, EveryLabelAndItsNearMisses) {
  for (const SecretCase& c : secret_cases()) {
    std::optional<std::string_view> got = scan_secrets(c.text);
    EXPECT_EQ(got, c.label) << c.name << ": " << c.text;
  }
}

TEST(SecretScan, TokensSplitAtWhiteSpaceAndSeparatorsOnly) {
  EXPECT_EQ(scan_tokens("a=b\xC2\x85(c.d/e:f)\xE3\x80\x80g`h"),
            (std::vector<std::string_view>{"a", "b", "c.d/e:f", "g", "h"}));
  EXPECT_EQ(trim_token("..-ab_c:!"), "-ab_c");
  EXPECT_EQ(trim_token("?!"), "");
}

TEST(SecretScan, HugeTextIsScannedInOnePass) {
  std::string text(1 << 20, 'a');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = i % 2 ? '=' : ':';
  EXPECT_EQ(scan_secrets(text), std::nullopt);
  text += " password=abc12345";
  EXPECT_EQ(scan_secrets(text), "credential");
}

}  // namespace
}  // namespace qb::memory::share
