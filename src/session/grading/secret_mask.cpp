/*
 * Replaces credentials in command text in two strengths: keyed marks that keep different secrets
 * apart, and a bare mask. hidden_word and hide_credential_text put hidden_value's mark, an HMAC
 * under one process-wide key, where they find a credential; mask_secrets writes the bare mask and
 * leaves such marks standing, and unmarked shortens them to it. hidden_word, hidden_urls and
 * mask_secrets ask hidden_at first, so a mark they meet is not hashed again. The key is shared
 * behind a mutex, and set_hiding_key must run before any mark that is to match one made under that
 * key.
 */
#include "session/grading/secret_mask.hpp"

#include <algorithm>
#include <initializer_list>
#include <mutex>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/ids.hpp"
#include "session/grading/environment_names.hpp"

namespace qb::session::grading {

namespace {

bool listed_in(std::string_view word, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list)
    if (w == word) return true;
  return false;
}

// Quotes end a value too, so the closing quote in "TOKEN=abc" stays outside the mask.
bool ends_value(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\''; }

// The URL that starts at `start` (its scheme's "://" at `sep`) up to `end`, masked.
std::string masked_url(std::string_view url, size_t sep) {
  std::string out(url.substr(0, sep + 3));
  std::string_view rest = url.substr(sep + 3);
  // A mark has a '#' of its own, which would pass for the start of a fragment, so the search
  // begins past a mark that opens the authority.
  const size_t authority_end = rest.find_first_of("/?#", hidden_at(rest, 0) ? kHiddenSize : 0);
  std::string_view authority = rest.substr(0, authority_end);
  // The last '@' splits user-info from host, so an '@' inside a password leaves no part of it in
  // view.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out += hidden_at(authority, 0) ? authority.substr(0, kHiddenSize) : kMasked;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  if (authority_end == std::string_view::npos) return out;
  std::string_view tail = rest.substr(authority_end);
  const size_t q = tail.find('?');
  if (q == std::string_view::npos) return out + std::string(tail);
  // Again the mark's own '#', here at q + 4, must not be taken for the fragment.
  const size_t hash = tail.find('#', hidden_at(tail, q + 1) ? q + 1 + kHiddenSize : q);
  out += tail.substr(0, q + 1);
  out += hidden_at(tail, q + 1) ? tail.substr(q + 1, kHiddenSize) : kMasked;
  if (hash != std::string_view::npos) out += tail.substr(hash);
  return out;
}

// Guards the string hiding_key returns. hiding_key takes no lock itself, so its callers hold this
// mutex for as long as they use the reference.
std::mutex key_mutex;
std::string& hiding_key() {
  static std::string key = random_hex(32);
  return key;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Changes ASCII letters only; the bytes of other UTF-8 characters pass through as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An option's name that says its value is a credential: "--password", "--api-key", "--token".
bool credential_name(std::string_view name) {
  // Names are compared with underscores, so "oauth2-bearer" matches the list's "oauth2_bearer".
  // secret_shaped gets the name in its own case.
  std::string n(name);
  for (char& c : n)
    if (c == '-') c = '_';
  return secret_shaped(n) || listed_in(lower(n), {"pass", "auth", "oauth2_bearer", "proxy_user"});
}

// A header whose value is a credential.
bool credential_header(std::string_view name) {
  const std::string n = lower(name);
  if (listed_in(n, {"authorization", "proxy-authorization", "cookie", "set-cookie"})) return true;
  // A part counts anywhere in the name: "X-Api-Key" is a credential through "api-key".
  for (std::string_view part : {"token", "secret", "api-key", "apikey", "auth", "password", "session"})
    if (n.find(part) != std::string::npos) return true;
  return false;
}

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

// The URLs in `word` with their user-info and query hidden.
std::string hidden_urls(std::string_view word) {
  std::string out;
  size_t i = 0;
  while (i < word.size()) {
    const size_t sep = word.find("://", i);
    // Without a scheme character before it, "://" starts no URL; the text through it is copied and
    // the search goes on behind it.
    if (sep == std::string_view::npos || sep == 0 || !scheme_char(word[sep - 1])) {
      out += word.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep + 3 - i);
      if (sep == std::string_view::npos) break;
      i = sep + 3;
      continue;
    }
    out += word.substr(i, sep + 3 - i);
    size_t end = sep + 3;
    while (end < word.size() && !ends_value(word[end])) ++end;
    std::string_view rest = word.substr(sep + 3, end - sep - 3);
    const size_t authority_end = rest.find_first_of("/?#", hidden_at(rest, 0) ? kHiddenSize : 0);
    std::string_view authority = rest.substr(0, authority_end);
    // User-info that is a mark already stays, since hashing it again would give the same secret a
    // different signature on each pass.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos && !hidden_at(authority, 0)) {
      out += hidden_value(authority.substr(0, at));
      out += authority.substr(at);
    } else {
      out += authority;
    }
    if (authority_end != std::string_view::npos) {
      std::string_view tail = rest.substr(authority_end);
      const size_t q = tail.find('?');
      if (q == std::string_view::npos || hidden_at(tail, q + 1)) {
        out += tail;
      } else {
        const size_t hash = tail.find('#', q);
        out += tail.substr(0, q + 1);
        out += hidden_value(tail.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos : hash - q - 1));
        if (hash != std::string_view::npos) out += tail.substr(hash);
      }
    }
    i = end;
  }
  return out;
}

}  // namespace

void set_hiding_key(std::string key) {
  std::lock_guard lock(key_mutex);
  hiding_key() = std::move(key);
}

std::string hidden_value(std::string_view value) {
  Sha256 mac;
  {
    // The lock covers the HMAC as well, because set_hiding_key may assign to the same string
    // meanwhile.
    std::lock_guard lock(key_mutex);
    mac = hmac_sha256(hiding_key(), value);
  }
  // Eight bytes give the 16 digits kHiddenSize counts on: 3 + 1 + 16 = 20. Change this length
  // without kHiddenSize and hidden_at no longer fits the marks.
  return std::string(kMasked) + "#" + to_hex(std::string_view(reinterpret_cast<const char*>(mac.data()), 8));
}

bool hidden_at(std::string_view text, size_t at) {
  // The size test comes first, so a text that ends right after its '?' or '=' gives false and
  // nothing past the end is read.
  if (text.size() < at + kHiddenSize || text.compare(at, 4, "***#") != 0) return false;
  for (size_t k = at + 4; k < at + kHiddenSize; ++k)
    if (!hex_digit(text[k])) return false;
  return true;
}

std::string unmarked(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '*' && hidden_at(text, i)) {
      out += kMasked;
      i += kHiddenSize;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool takes_credential(std::string_view command, std::string_view option) {
  // An option with "=" carries its value in the same word, so the next word is not its credential.
  // hidden_word therefore passes only the part before the "=".
  if (option.find('=') != std::string_view::npos) return false;
  if (option.starts_with("--") && option.size() > 2 && credential_name(option.substr(2))) return true;
  if (listed_in(command, {"curl"}))
    return listed_in(option, {"-u", "--user", "-U", "--proxy-user", "--tlsuser", "--proxy-tlsuser"});
  if (listed_in(command, {"wget"})) return listed_in(option, {"--user", "--http-user", "--ftp-user", "--proxy-user"});
  if (command == "sshpass") return option == "-p";
  return false;
}

std::optional<std::string> hidden_word(std::string_view command, std::string_view word) {
  std::string out(word);
  bool hid = false;
  // A header: "Name: value".
  if (const size_t colon = out.find(':'); colon != std::string::npos && colon > 0 && !out.starts_with("-")) {
    // Reads the header's name backwards from the first colon; whatever stands before the name is
    // kept.
    size_t start = colon;
    while (start > 0 && (name_char(out[start - 1]) || out[start - 1] == '-')) --start;
    const std::string_view name = std::string_view(out).substr(start, colon - start);
    size_t value = colon + 1;
    while (value < out.size() && out[value] == ' ') ++value;
    // The value runs to the end of the word, so "Authorization: Bearer abc" loses both "Bearer"
    // and "abc". The "://" test leaves a URL with a credential-like scheme to the URL step. name
    // is a view into out and must not be used once out is assigned.
    if (!name.empty() && credential_header(name) && value < out.size() && !hidden_at(out, value) &&
        out.compare(colon, 3, "://") != 0) {
      out = out.substr(0, value) + hidden_value(std::string_view(out).substr(value));
      hid = true;
    }
  }
  // NAME=value with a secret-shaped name, or --credential=value.
  if (const size_t eq = out.find('='); eq != std::string::npos && eq > 0 && !hidden_at(out, eq + 1)) {
    std::string_view name = std::string_view(out).substr(0, eq);
    // For "--pass=x" the name is "--pass", which counts for any command.
    const bool option = name.starts_with("--") && name.size() > 2 && takes_credential(command, name);
    const bool variable = std::all_of(name.begin(), name.end(), name_char) && secret_shaped(name);
    if (option || variable) {
      out = out.substr(0, eq + 1) + hidden_value(std::string_view(out).substr(eq + 1));
      hid = true;
    }
  }
  // The database clients' password joined to its option: "-phunter2".
  if (listed_in(command, {"mysql", "mysqldump", "mysqladmin", "mariadb", "mariadb-dump"}) && out.size() > 2 &&
      out.starts_with("-p") && !hidden_at(out, 2)) {
    // A bare "-p" holds no password (the client asks for one), hence the size test above.
    out = "-p" + hidden_value(std::string_view(out).substr(2));
    hid = true;
  }
  if (out.find("://") != std::string::npos) {
    std::string urls = hidden_urls(out);
    // hidden_urls returns an equal string when it hid nothing, so a plain URL is no hit.
    hid = hid || urls != out;
    out = std::move(urls);
  }
  if (!hid) return std::nullopt;
  return out;
}

std::string hide_credential_text(std::string_view text) {
  // Words split at white space outside quotes, quotes kept as written; a word hidden loses its
  // quotes.
  std::string out;
  // The base name of the program in the current command, empty until its word has been read.
  std::string command;
  bool credential_next = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == ';' || text[i] == '|' || text[i] == '&') {
      // A newline, ";", "|" or "&" ends the command, so the next word can name a new program; a
      // blank only ends the word.
      if (text[i] != ' ' && text[i] != '\t') command.clear();
      out += text[i++];
      continue;
    }
    std::string plain;
    const size_t start = i;
    // The quote character now open, or 0. While it is open, blanks and separators belong to the
    // word; one never closed takes the rest of the text.
    char quote = 0;
    while (i < text.size() && (quote || !(text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == ';' ||
                                          text[i] == '|' || text[i] == '&'))) {
      if (quote) {
        if (text[i] == quote) quote = 0;
        else plain += text[i];
      } else if (text[i] == '\'' || text[i] == '"') {
        quote = text[i];
      } else {
        plain += text[i];
      }
      ++i;
    }
    const std::string_view written = text.substr(start, i - start);
    if (credential_next) {
      // The word after such an option is hidden whole: in "curl -u bob:pw" the mark stands for
      // "bob:pw".
      out += hidden_value(plain);
      credential_next = false;
    } else if (std::optional<std::string> h = hidden_word(command, plain)) {
      out += *h;
    } else {
      out += written;
    }
    // An assignment before the program leaves command empty: in "A=1 /usr/bin/curl -u x" the
    // command becomes "curl", and only then can "-u" announce a credential.
    if (command.empty() && plain.find('=') == std::string::npos) {
      const size_t slash = plain.rfind('/');
      command = slash == std::string::npos ? plain : plain.substr(slash + 1);
    } else if (!command.empty()) {
      credential_next = takes_credential(command, plain);
    }
  }
  return out;
}

std::string mask_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // A URL: a scheme right before "://", up to the next white space or quote.
    if (text.compare(i, 3, "://") == 0) {
      // The scheme's letters were copied to out before "://" came up, so they are found there, cut
      // off and joined to the rest of the URL.
      size_t scheme = out.size();
      while (scheme > 0 && scheme_char(out[scheme - 1])) --scheme;
      if (scheme < out.size()) {
        size_t end = i;
        while (end < text.size() && !ends_value(text[end])) ++end;
        std::string url = out.substr(scheme) + std::string(text.substr(i, end - i));
        out.resize(scheme);
        // The size less the part taken from text is the scheme's length, 5 for "https", which is
        // where "://" stands.
        out += masked_url(url, url.size() - (end - i));
        i = end;
        continue;
      }
    }
    if (text[i] == '*' && hidden_at(text, i)) {
      out += text.substr(i, kHiddenSize);
      i += kHiddenSize;
      continue;
    }
    if (text[i] == '=') {
      out += '=';
      size_t end = i + 1;
      while (end < text.size() && !ends_value(text[end])) ++end;
      // "==" is a comparison, not an assignment.
      if (hidden_at(text, i + 1)) {
        out += text.substr(i + 1, end - i - 1);
      } else if (end > i + 1 && text[i + 1] != '=') {
        out += kMasked;
      } else {
        out += text.substr(i + 1, end - i - 1);
      }
      // The value is passed over as a whole, so a second "=" in it is not looked at: "x=a=b"
      // becomes "x=***".
      i = end;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string value_digest(std::string_view value) { return "#" + sha256_hex(value).substr(0, 16); }

std::string bounded_text(std::string_view text, size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  const std::string digest = " \u2026" + value_digest(text);
  // The tail takes 21 bytes in UTF-8 (a blank, 3 for the ellipsis, 17 for the digest), so a limit
  // of 100 starts with keep at 79. text[keep] is the first byte dropped; while it continues a
  // character, the cut moves back.
  size_t keep = bytes > digest.size() ? bytes - digest.size() : 0;
  // Whole characters: never cut inside a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return std::string(text.substr(0, keep)) + digest;
}

}  // namespace qb::session::grading
