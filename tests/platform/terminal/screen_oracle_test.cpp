// Our screen model against libvterm: a seeded random corpus drawn from a grammar of text and
// sequences, and recordings of real programs (fixtures/, made by fixtures/record.py). Both sides
// must show the same rows and cursor; our side is fed in random pieces, so every sequence and
// character is also split.
//
// Left out of the grammar, where libvterm 0.1.4 does something we deliberately do not:
// - mode 47 (libvterm ignores it; we switch grids like xterm);
// - the cursor save slots: libvterm has one for DECSC and 1049 together, we keep one per grid
//   like xterm, so a DECSC in the alternate grid cannot move where leaving 1049 puts the
//   cursor. The grammar saves and restores only on the primary grid;
// - DECSC and DECRC in origin mode (libvterm neither saves nor restores origin mode; we do, as
//   DEC terminals do);
// - CPR in origin mode (libvterm reports the absolute row; we report it from the top margin as
//   xterm does), so a case uses one or the other;
// - a wide character at the last column without autowrap (libvterm wraps it anyway; we put it
//   in the last two columns) and a wide character in insert mode (libvterm makes room for only
//   one cell): a case that turns autowrap off or insert mode on writes no wide characters;
// - CUU, CUD, CNL and CPL with margins set (outside origin mode libvterm moves past the
//   margins; we stop at them as DEC terminals do);
// - entering the alternate grid while it is shown, or leaving the primary one: libvterm clears
//   the alternate grid on 1047 set even then. The grammar only switches, and leaves the
//   alternate grid with the mode it entered by (they restore different saved cursors).
// - CSI s and CSI u (libvterm reads CSI s as setting left and right margins, which homes the
//   cursor, and has no CSI u; we save and restore the cursor like DECSC and DECRC);
// - top and bottom margins that are not in order (libvterm homes the cursor; we ignore the
//   sequence like xterm);
// - APC, PM and SOS strings (libvterm prints their bodies; we consume them like xterm);
// - the lead bytes F5..FD, which libvterm still reads as starting sequences of up to six bytes
//   (we take each as one byte that is not UTF-8),
// - encoded C1 controls, overlong and surrogate UTF-8 forms, and a UTF-8 sequence cut short by
//   a control (libvterm differs in how many U+FFFD it shows and where);
// - REP where the repeated run could reach the last column (libvterm then leaves a wrap
//   pending one column early, and repeats nothing while a wrap is pending);
// - combining marks anywhere but right after a character away from the right edge: libvterm
//   does not join one to a U+FFFD that stands for a bad byte (it shows it alone on the next
//   row), wraps when one comes while a wrap is pending (we join it and leave the wrap pending,
//   so that a mark in the bottom-right corner does not scroll the screen), and without
//   autowrap replaces the character in the last column with the mark;
// - RIS in the alternate grid (libvterm leaves the primary grid as it was), and RIS with
//   DECSC and DECRC (libvterm keeps the saved cursor; we forget it);
// - REP in insert mode (libvterm overwrites; we insert, as for any character written);
// - 1049 in origin mode (libvterm restores an unsaved cursor inside the margins).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <vector>

#include "platform/terminal/screen.hpp"
#include "platform/terminal/vterm_oracle.hpp"
#include "testing/testing.hpp"

namespace qb::terminal {
namespace {

using testing::compare;
using testing::escaped;
using testing::VtermOracle;

std::string utf8(char32_t c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  U8_APPEND_UNSAFE(buffer, length, c);
  return std::string(buffer, static_cast<size_t>(length));
}

// One random case: a size and the bytes of a session on a terminal of that size.
class CaseGenerator {
 public:
  explicit CaseGenerator(uint32_t seed) : rng_(seed) {}

  int rows = 0, cols = 0;

  // The case as the pieces the grammar made it of.
  std::vector<std::string> make() {
    rows = pick(3, 10);
    cols = pick(4, 20);
    uses_origin_ = chance(4);
    uses_margins_ = uses_origin_ || chance(2);
    no_autowrap_ = chance(5);
    uses_insert_ = chance(4);
    alt_ = false;
    saves_ = false;
    reset_ = false;
    std::vector<std::string> out;
    int tokens = pick(5, 60);
    for (int i = 0; i < tokens; ++i) {
      std::string piece;
      token(piece);
      if (!piece.empty()) out.push_back(std::move(piece));
    }
    return out;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(int one_in) { return pick(1, one_in) == 1; }
  std::string param(int high) {
    if (chance(6)) return "";
    return std::to_string(pick(0, high));
  }
  std::string csi(const std::string& body) { return "\x1b[" + body; }

  char32_t wide_char() {
    switch (pick(0, 3)) {
      case 0: return static_cast<char32_t>(pick(0x4E00, 0x9FA5));     // CJK ideographs
      case 1: return static_cast<char32_t>(pick(0xAC00, 0xD7A3));     // Hangul syllables
      case 2: return static_cast<char32_t>(pick(0xFF01, 0xFF5E));     // fullwidth forms
      default: return static_cast<char32_t>(pick(0x1F600, 0x1F64F));  // emoji faces
    }
  }
  char32_t narrow_char() {
    switch (pick(0, 2)) {
      case 0: return static_cast<char32_t>(pick(0xC0, 0xFF));       // Latin-1 letters
      case 1: return static_cast<char32_t>(pick(0x391, 0x3A9));     // Greek capitals
      default: return static_cast<char32_t>(pick(0x2500, 0x257F));  // box drawing
    }
  }

  // Wide characters and combining marks stay out of cases that turn autowrap off or insert on.
  bool narrow_only() const { return no_autowrap_ || uses_insert_; }

  void token(std::string& out) {
    switch (pick(0, 33)) {
      case 0:
      case 1:
      case 2: {
        int n = pick(1, 2 * cols);
        for (int i = 0; i < n; ++i) out += static_cast<char>(pick(0x20, 0x7E));
        break;
      }
      case 3:
        if (narrow_only()) {
          out += utf8(narrow_char());
        } else {
          out += utf8(wide_char());
        }
        break;
      case 4: out += utf8(narrow_char()); break;
      case 5:
        // A character with combining marks, away from the right edge.
        if (!narrow_only()) {
          out += csi(std::to_string(pick(1, rows)) + ";" + std::to_string(pick(1, cols - 3)) + "H");
          out += chance(2)   ? utf8(narrow_char())
                 : chance(2) ? std::string(1, static_cast<char>(pick(0x21, 0x7E)))
                             : utf8(wide_char());
          for (int i = pick(1, 2); i > 0; --i) out += utf8(static_cast<char32_t>(pick(0x300, 0x36F)));
        }
        break;
      case 6: {
        static const char controls[] = {'\b', '\t', '\n', '\v', '\f', '\r', '\a', 0x0E, 0x0F};
        out += controls[pick(0, sizeof controls - 1)];
        break;
      }
      case 7: {
        static const char moves[] = {'C', 'D', 'G', '`', 'd', 'A', 'B', 'E', 'F'};
        int last = uses_margins_ ? 4 : 8;
        out += csi(param(std::max(rows, cols) + 2) + moves[pick(0, last)]);
        break;
      }
      case 8: out += csi(param(rows + 2) + ";" + param(cols + 2) + (chance(2) ? "H" : "f")); break;
      case 9:
        if (!alt_ && !uses_origin_ && !reset_) {
          out += chance(2) ? "\x1b"
                             "7"
                           : "\x1b"
                             "8";
          saves_ = true;
        }
        break;
      case 10: out += csi(param(3) + (chance(2) ? "J" : "K")); break;
      case 11: out += csi(param(cols + 2) + "X"); break;
      case 12: out += csi(param(cols + 2) + (chance(2) ? "@" : "P")); break;
      case 13: out += csi(param(rows + 2) + (chance(2) ? "L" : "M")); break;
      case 14: {
        if (!uses_margins_) break;
        int top = pick(1, rows - 1);
        out += csi(chance(4) ? "r" : std::to_string(top) + ";" + std::to_string(pick(top + 1, rows)) + "r");
        break;
      }
      case 15: out += csi(param(rows + 1) + (chance(2) ? "S" : "T")); break;
      case 16: {
        static const char* escapes[] = {
            "\x1b"
            "D",
            "\x1b"
            "M",
            "\x1b"
            "E",
            "\x1b"
            "H",
            "\x1b"
            "=",
            "\x1b"
            ">",
            "\x1b(B"};
        out += escapes[pick(0, 6)];
        break;
      }
      case 17: out += csi(no_autowrap_ && chance(2) ? "?7l" : "?7h"); break;
      case 18:
        if (uses_origin_) out += csi(chance(2) ? "?6h" : "?6l");
        break;
      case 19:
        if (!alt_) alt_by_1049_ = !uses_origin_ && chance(2);
        out += csi(std::string(alt_by_1049_ ? "?1049" : "?1047") + (alt_ ? "l" : "h"));
        alt_ = !alt_;
        break;
      case 20: {
        std::string sgr;
        for (int i = pick(0, 4); i > 0; --i) sgr += (sgr.empty() ? "" : ";") + std::to_string(pick(0, 107));
        if (chance(3)) sgr = "38;2;" + std::to_string(pick(0, 255)) + ";1;2";
        out += csi(sgr + "m");
        break;
      }
      case 21: {
        std::string body;
        for (int i = pick(0, 30); i > 0; --i) body += static_cast<char>(pick(0x20, 0x7E));
        if (chance(3)) body += utf8(wide_char());
        out += chance(2) ? "\x1b]0;" + body + (chance(2) ? "\a" : "\x1b\\") : "\x1bP1$q" + body + "\x1b\\";
        break;
      }
      case 22:
        if (uses_origin_) {
          out += csi(chance(2) ? "5n" : "c");
        } else {
          out += csi(chance(2) ? "6n" : (chance(2) ? "5n" : "c"));
        }
        break;
      case 23: out += csi(param(3) + (chance(2) ? "g" : (chance(2) ? "I" : "Z"))); break;
      case 24:
        if (uses_insert_) out += csi(chance(2) ? "4h" : "4l");
        break;
      case 25: {
        // A character and its repeats, within the row.
        int col = pick(1, cols - 1);
        int n = pick(1, cols - col);
        out += csi(std::to_string(pick(1, rows)) + ";" + std::to_string(col) + "H");
        out += static_cast<char>(pick(0x21, 0x7E));
        if (col + n < cols - 1 && !uses_insert_) out += csi(std::to_string(n) + "b");
        break;
      }
      case 26: {
        static const char* modes[] = {"?25l", "?25h", "?1000h", "?1006h", "?2004h", "?2004l",
                                      "?1h",  "?12l", "?1004h", "?2026h", "20l",    "?1;1000l"};
        out += csi(std::string(modes[pick(0, 11)]) + "");
        break;
      }
      case 27:
        // Bytes that are not UTF-8: a stray continuation byte, bytes never used, a sequence cut
        // short by a printable character.
        switch (pick(0, 2)) {
          case 0: out += static_cast<char>(pick(0x80, 0xBF)); break;
          case 1: out += static_cast<char>(pick(0xFE, 0xFF)); break;
          default: out += utf8(wide_char()).substr(0, 2) + "x"; break;
        }
        break;
      case 28:
        if (!alt_ && !saves_ && chance(8)) {
          out +=
              "\x1b"
              "c";
          reset_ = true;
        }
        break;
      case 29: out += csi(param(10) + ";" + param(10) + "t"); break;
      case 30: out += "\r\n"; break;
      case 31: out += csi(">c"); break;
      case 32: out += "\x1b[?1;2$p"; break;  // a request with an intermediate: consumed
      default: out += utf8(narrow_char()) + utf8(narrow_only() ? narrow_char() : wide_char()); break;
    }
  }

  std::mt19937 rng_;
  bool uses_origin_ = false;
  bool uses_margins_ = false;
  bool no_autowrap_ = false;
  bool uses_insert_ = false;
  bool alt_ = false;
  bool alt_by_1049_ = false;  // how the alternate grid was entered; it is left the same way
  bool saves_ = false;        // DECSC or DECRC written
  bool reset_ = false;        // RIS written
};

// libvterm's replies to the requests we answer (status and cursor position reports, primary
// device attributes); it also answers others we read and ignore (secondary attributes, modes).
std::string answered_replies(const std::string& replies) {
  std::string out;
  size_t at = 0;
  while (at < replies.size()) {
    size_t end = replies.find('\x1b', at + 1);
    std::string reply = replies.substr(at, end - at);
    char final = reply.back();
    if (final == 'R' || final == 'n' || reply == "\x1b[?1;2c") out += reply;
    at = end == std::string::npos ? replies.size() : end;
  }
  return out;
}

// Feeds the case to ours in random pieces (so sequences and characters are split anywhere)
// and to libvterm a token at a time, taking its replies after each: it drops replies past a
// small buffer, and a sequence cut short in one write and ended in the next loses its U+FFFD.
std::string feed_both(Screen& ours, VtermOracle& oracle, const std::vector<std::string>& tokens, std::mt19937& rng) {
  std::string bytes, oracle_replies;
  for (const std::string& token : tokens) {
    bytes += token;
    oracle.feed(token);
    oracle_replies += oracle.take_replies();
  }
  size_t i = 0;
  while (i < bytes.size()) {
    size_t n = std::uniform_int_distribution<size_t>(1, 7)(rng);
    ours.feed(std::string_view(bytes).substr(i, n));
    i += n;
  }
  return answered_replies(oracle_replies);
}

TEST(ScreenOracle, RandomCorpusMatchesLibvterm) {
  constexpr int kCases = 20000;
  int failures = 0;
  for (int seed = 1; seed <= kCases && failures < 5; ++seed) {
    CaseGenerator gen(static_cast<uint32_t>(seed));
    std::vector<std::string> tokens = gen.make();
    Screen ours(gen.rows, gen.cols);
    VtermOracle oracle(gen.rows, gen.cols);
    std::mt19937 pieces(static_cast<uint32_t>(seed));
    std::string oracle_replies = feed_both(ours, oracle, tokens, pieces);
    std::string diff = compare(ours, oracle);
    std::string replies = ours.take_replies();
    if (replies != oracle_replies) {
      diff += fmt::format("replies: ours {} libvterm {}\n", escaped(replies), escaped(oracle_replies));
    }
    if (!diff.empty()) {
      ++failures;
      std::string bytes;
      for (const std::string& token : tokens) bytes += token;
      ADD_FAILURE() << "case " << seed << " (" << gen.rows << "x" << gen.cols << "): " << escaped(bytes) << "\n"
                    << diff;
    }
  }
}

// Recordings of bash line editing, less, vim and top on a 10x40 terminal: the screens agree
// at every point along the way, not only at the end.
TEST(ScreenOracle, RecordedProgramsMatchLibvterm) {
  for (const char* name : {"bash_line_editing", "less", "vim", "top"}) {
    std::string bytes = ::qb::testing::read_file(::qb::testing::source_dir() / "tests/platform/terminal/fixtures" /
                                                 (std::string(name) + ".out"));
    ASSERT_FALSE(bytes.empty()) << name;
    Screen ours(10, 40);
    VtermOracle oracle(10, 40);
    std::string diff;
    constexpr size_t kStep = 61;
    for (size_t at = 0; at < bytes.size() && diff.empty(); at += kStep) {
      std::string_view piece = std::string_view(bytes).substr(at, kStep);
      ours.feed(piece);
      oracle.feed(piece);
      diff = compare(ours, oracle);
      if (!diff.empty()) diff = fmt::format("after {} bytes:\n{}", std::min(at + kStep, bytes.size()), diff);
    }
    EXPECT_EQ(diff, "") << name;
  }
}

// The bash recording as text: each command typed over two rows reads as one line (the echo
// arguments were typed with two spaces before "dog").
TEST(ScreenOracle, RecordedLineEditingReadsAsLines) {
  std::string bytes =
      ::qb::testing::read_file(::qb::testing::source_dir() / "tests/platform/terminal/fixtures/bash_line_editing.out");
  Screen screen(10, 40);
  screen.feed(bytes);
  EXPECT_EQ(screen.text(),
            "$ echo the quick brown fox jumps over the lazyvery  dog\n"
            "the quick brown fox jumps over the lazyvery dog\n"
            "$ printf 'a\\tb\\tc\\n'\n"
            "a       b       c\n"
            "$ exit\n"
            "exit");
}

}  // namespace
}  // namespace qb::terminal
