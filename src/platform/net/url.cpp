/*
 * Parses an absolute URL into its parts and writes them back as text, following the state machine
 * of the URL Standard. parse_url cleans the input and walks it with a pointer that states may move
 * back, collecting characters in one buffer until a delimiter shows what they were. Hosts go
 * through parse_host, which chooses between IPv6, an opaque host, IPv4 and a domain name. User
 * info, path, query and fragment are percent-encoded as they are stored, so Url::text only has to
 * join the parts. There is no base URL, so input without a scheme is refused with an Error.
 */
#include "platform/net/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "platform/error.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb {
namespace {

// The standard's state machine works on code points; every character it looks at is ASCII, so
// walking UTF-8 bytes is the same machine (bytes of other characters are only ever copied or
// percent-encoded).
constexpr int kEof = -1;

// Lets parse_url drop a redundant port: 443 is not stored for https but is for http. "file" is
// special too, yet has no default port.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// These take int so that kEof can be passed; being -1, it matches none of them.
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Valid only for characters that passed is_hex: 'F' is lowered to 'f' and gives 15.
int hex_value(int c) { return is_digit(c) ? c - '0' : lower(static_cast<char>(c)) - 'a' + 10; }

// The percent-encode sets of the standard, from the smallest up.
enum class Set { c0, fragment, query, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
  // The bytes of non-ASCII characters are all above 0x7e, so every set encodes them.
  if (c < 0x20 || c > 0x7e) return true;
  if (set == Set::c0) return false;
  bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == Set::fragment) return fragment;
  // Not built on the fragment set: a backquote is encoded in a fragment but not in a query, and
  // '#' the other way round.
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == Set::query) return query;
  if (set == Set::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == Set::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// '%' is in none of the sets, so escapes already present pass unchanged: "a b" becomes "a%20b",
// and "a%20b" stays as it is.
void append_encoded(std::string& out, unsigned char c, Set set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

std::string encoded(std::string_view text, Set set) {
  std::string out;
  for (char c : text) append_encoded(out, static_cast<unsigned char>(c), set);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is kept: "%41%4" becomes "A%4". The result is not
    // decoded again, so "%2541" gives "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// '%' is refused because a domain is checked after decoding, where one can only be a leftover.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// ---- IPv6 ----

using Ipv6 = std::array<uint16_t, 8>;

// Fills eight 16-bit pieces from the left. `piece` is the next free index; `compress` is the index
// just after the "::" gap. The gap takes one piece at once, so "::" stands for at least one zero
// piece.
Ipv6 parse_ipv6(std::string_view input) {
  auto bad = [] { return Error("invalid IPv6 address"); };
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto c = [&](size_t at) -> int { return at < input.size() ? static_cast<unsigned char>(input[at]) : kEof; };
  if (c(p) == ':') {
    if (c(p + 1) != ':') throw bad();
    p += 2;
    compress = ++piece;
  }
  while (c(p) != kEof) {
    if (piece == 8) throw bad();
    if (c(p) == ':') {
      if (compress) throw bad();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && is_hex(c(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(c(p)));
      ++p, ++length;
    }
    if (c(p) == '.') {
      if (length == 0) throw bad();
      // The digits just read as hex were really the first decimal number, so step back and read
      // them again in base 10. The IPv4 tail fills two pieces, so at most six may come before it.
      p -= length;
      if (piece > 6) throw bad();
      int numbers_seen = 0;
      while (c(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c(p) == '.' && numbers_seen < 4) ++p;
          else throw bad();
        }
        if (!is_digit(c(p))) throw bad();
        while (is_digit(c(p))) {
          int number = c(p) - '0';
          // A number may not go on after a leading zero: "0" passes, "01" fails.
          if (ipv4_piece == -1) ipv4_piece = number;
          else if (ipv4_piece == 0) throw bad();
          else ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) throw bad();
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) throw bad();
      break;
    }
    if (c(p) == ':') {
      ++p;
      // A single colon cannot end the address, so "1:" fails. "1::" passes, because the second
      // colon is still there for the gap test at the top of the loop.
      if (c(p) == kEof) throw bad();
    } else if (c(p) != kEof) {
      throw bad();
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  // Moves the pieces read after the gap to the end of the address. For "::1", compress is 1 and
  // piece is 2, so one swap exchanges address[1] with address[7]. Without a gap, all eight pieces
  // must have been given.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    throw bad();
  }
  return address;
}

std::string ipv6_text(const Ipv6& a) {
  // The first longest run of two or more zero pieces becomes "::".
  size_t best = 8, best_len = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    // Strictly greater keeps the first of equally long runs, and starting from a length of 1
    // leaves a lone zero written as "0".
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // The piece before the gap has already written its colon, so only a gap at the start needs
      // both: 1,0,0,0,0,0,0,8 is written as "1:", ":" and "8".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// ---- IPv4 ----

// One part of an IPv4 address in decimal, octal ("0" prefix) or hex ("0x"); nothing when it is not
// a number. Values past 2^32 are kept at 2^32 (they fail either way).
std::optional<uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  // "010" is octal 8 and "0x7f" is 127. "0x" with nothing after it counts as 0, while "08" is
  // refused since 8 is no octal digit.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char ch : input) {
    int c = static_cast<unsigned char>(ch);
    int digit = is_hex(c) ? hex_value(c) : 99;
    if (digit >= static_cast<int>(radix)) return std::nullopt;
    // Capping at every step also keeps the multiplication from overflowing on long input.
    value = std::min<uint64_t>(value * radix + static_cast<uint64_t>(digit), uint64_t{1} << 32);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. A last label of digits counts even when it is no
// valid number, so "1.09" goes to parse_ipv4 and fails there instead of passing as a domain. One
// trailing dot is ignored.
bool ends_in_number(std::string_view domain) {
  auto parts = split(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value();
}

std::string parse_ipv4(std::string_view input) {
  auto parts = split(input, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) throw Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) throw Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) throw Error("invalid IPv4 address");
  }
  uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) throw Error("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", ipv4 >> 24 & 255, ipv4 >> 16 & 255, ipv4 >> 8 & 255, ipv4 & 255);
}

// ---- domains ----

// UTS 46 ToASCII with the standard's choices: no hyphen checks, no STD3 rules, no DNS length
// check, non-transitional, with the Bidi and joiner checks.
std::string domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (auto label : split(domain, '.')) {
    punycode |= label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-';
  }
  std::string out;
  // Plain ASCII names need only lower-casing. A label that starts with "xn--" is encoded Unicode,
  // which ICU has to decode and check.
  if (ascii && !punycode) {
    out = domain;
    for (auto& c : out) c = lower(c);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status),
        uidna_close);
    if (U_FAILURE(status)) throw Error("invalid international domain name");
    out.resize(std::max<size_t>(domain.size() * 4 + 64, 256));
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow n is the length needed, so the second call has room. status must be cleared
    // first, since ICU functions return at once when it holds a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      status = U_ZERO_ERROR;
      out.resize(static_cast<size_t>(n));
      info = UIDNA_INFO_INITIALIZER;
      n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                 static_cast<int32_t>(out.size()), &info, &status);
    }
    // ICU reports length and hyphen findings in info.errors, not in status, so they are masked out
    // here; any other bit refuses the name.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) throw Error("invalid international domain name");
    out.resize(static_cast<size_t>(n));
  }
  // A name can map to nothing, for instance one made of soft hyphens only.
  if (out.empty()) throw Error("invalid international domain name");
  // Checked after the mapping, which can turn other characters into ASCII ones: a fullwidth slash
  // (U+FF0F) becomes '/', which would end the host when the text is read again.
  for (char c : out) {
    if (forbidden_domain(static_cast<unsigned char>(c))) throw Error("invalid domain character");
  }
  return out;
}

std::string parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') throw Error("invalid IPv6 address");
    return ipv6_text(parse_ipv6(input.substr(1, input.size() - 2)));
  }
  // The host of a non-special scheme is neither decoded, lower-cased nor read as IPv4, and it may
  // be empty.
  if (opaque) {
    for (char c : input) {
      if (forbidden_host(static_cast<unsigned char>(c))) throw Error("invalid domain character");
    }
    return encoded(input, Set::c0);
  }
  // Decoding comes before the number test, so escaped digits count as well: "%31%30.1" becomes
  // "10.1" and then 10.0.0.1.
  std::string domain = utf8_lossy(percent_decode(input));
  std::string ascii = domain_to_ascii(domain);
  if (ends_in_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// ---- paths ----

bool is_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Escaped dots arrive here as written, because the path set leaves '%' alone.
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool double_dot(std::string_view s) {
  std::string l(s);
  for (auto& c : l) c = lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  // A drive letter is the root of a file path, so ".." after "/C:" does not remove it.
  if (url.scheme == "file" && url.path.size() == 1 && is_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes, path_or_authority,
  authority, host, port, file, file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

bool Url::is_special() const { return special_scheme(scheme); }

std::string Url::text() const {
  std::string out = scheme + ":";
  // An empty host differs from no host: it still writes the "//", as file URLs need.
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (opaque_path) {
    out += path.empty() ? "" : path[0];
  } else {
    // Without a host, a path that starts with an empty segment would begin with "//" and be read
    // back as a host. The segments "" and "a" are therefore written as "/.//a".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Url parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go, and every tab and line break anywhere.
  std::string input = utf8_lossy(raw);
  size_t first = 0, last = input.size();
  while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
  input = input.substr(first, last - first);
  input.erase(std::remove_if(input.begin(), input.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }),
              input.end());

  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto relative = [] { return Error("relative URL without a base"); };

  // The pointer may step back before the start (to re-read the first character) and re-reads the
  // end of input after a state change, as the standard's loop does.
  const auto size = static_cast<long>(input.size());
  for (long p = 0;; ++p) {
    const int c = p >= 0 && p < size ? static_cast<unsigned char>(input[static_cast<size_t>(p)]) : kEof;
    const std::string_view rest =
        p >= 0 && p < size ? std::string_view(input).substr(static_cast<size_t>(p) + 1) : std::string_view();
    const bool special = url.is_special();
    // Moves on to `next` when `matches`, else hands this character on to the path.
    const auto next_or_path = [&](bool matches, State next) {
      if (matches) {
        state = next;
      } else {
        state = State::path;
        --p;
      }
    };
    switch (state) {
      case State::scheme_start:
        // Empty input arrives here as kEof and is refused as well.
        if (!is_alpha(c)) throw relative();
        buffer += lower(static_cast<char>(c));
        state = State::scheme;
        break;

      case State::scheme:
        if (c != kEof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          // "file" is special too, so it has to be tested first. The next test asks the URL again
          // because `special` was computed before the scheme was stored.
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (!rest.empty() && rest[0] == '/') {
            state = State::path_or_authority;
            // Steps over the first '/', so that the next state sees the character after it and can
            // tell an authority from a path.
            ++p;
          } else {
            url.opaque_path = true;
            // An opaque path is one string in path[0]; the opaque_path state appends to that
            // element, so it must exist.
            url.path = {""};
            state = State::opaque_path;
          }
        } else {
          throw relative();
        }
        break;

      // Any number of slashes and backslashes, even none, may follow a special scheme; this state
      // and the next skip them all.
      case State::special_authority_slashes:
        if (c == '/' && !rest.empty() && rest[0] == '/') {
          ++p;
        } else {
          --p;
        }
        state = State::special_authority_ignore_slashes;
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --p;
        }
        break;

      case State::path_or_authority: next_or_path(c == '/', State::authority); break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the user info. For "u:p@q@h" the second '@'
          // finds "q" in the buffer, makes it "%40q", and the password becomes "p%40q".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char b : buffer) {
            // Only the first ':' divides name from password; later ones are encoded as %3A.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, static_cast<unsigned char>(b),
                           Set::userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) throw Error("empty host");
          // Goes back to read the collected characters again as the host. With "ab" at offsets 7
          // and 8 and '/' at 9, p becomes 9 - 3 = 6, and the loop's ++p makes it 7.
          p -= static_cast<long>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to an IPv6 address and does not start the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) throw Error("empty host");
          url.host = parse_host(buffer, !special);
          buffer.clear();
          state = State::port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) throw Error("empty host");
          url.host = parse_host(buffer, !special);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Testing after each digit keeps `port` from overflowing however many digits follow.
              // Leading zeros do no harm: 0080 is 80. With no digits at all the port stays unset.
              if (port > 65535) throw Error("invalid port number");
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          throw Error("invalid port number");
        }
        break;

      case State::file:
        url.host = "";
        next_or_path(c == '/' || c == '\\', State::file_slash);
        break;

      case State::file_slash: next_or_path(c == '/' || c == '\\', State::file_host); break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // A drive letter may stand where the host would. The buffer must not be cleared in this
          // branch, since the path state goes on with it.
          if (is_drive_letter(buffer, false)) {
            state = State::path;  // the buffer is the path's first segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            // File URLs have no port state, so "srv:80" arrives here whole and is refused for its
            // colon.
            std::string host = parse_host(buffer, false);
            url.host = host == "localhost" ? "" : host;
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::path_start:
        if (special) {
          // A special URL gets at least one segment: at the end of input the step back lets the
          // path state see kEof and store an empty segment, written as "/". Other schemes keep an
          // empty path.
          state = State::path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;

      case State::path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special && c == '\\');
          // Segments are resolved as they end: for "/a/../b", "a" is stored, ".." removes it and
          // "b" is stored. A dot segment at the very end leaves an empty segment instead, so
          // "/a/.." becomes "/" and keeps its closing slash.
          if (double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_drive_letter(buffer, false)) {
              if (url.host && !url.host->empty()) url.host = "";
              // "C|" is stored as "C:", the only form shorten_path recognises.
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, static_cast<unsigned char>(c), Set::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != kEof) {
          append_encoded(url.path[0], static_cast<unsigned char>(c), Set::c0);
        }
        break;

      case State::query:
        // The query was set to "" on entering this state, so a lone "?" leaves an empty query,
        // which is not the same as none. A single quote becomes %27 for special schemes only.
        if (c == '#' || c == kEof) {
          *url.query += encoded(buffer, special ? Set::special_query : Set::query);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::fragment:
        if (c != kEof) append_encoded(*url.fragment, static_cast<unsigned char>(c), Set::fragment);
        break;
    }
    // A state that steps back at the end of input leaves p below size, so the loop goes round
    // again and the new state gets kEof as well. Parsing stops at the first state that takes the
    // end without stepping back.
    if (p >= size) break;
  }
  return url;
}

}  // namespace qb
