// The byte-level parser of the terminal stream: UTF-8 text, C0 controls, and ESC, CSI and
// string sequences (OSC, DCS, SOS, PM, APC), resumable at any byte so that a sequence or a
// character may be split across feeds. It keeps no text and does no I/O: it turns bytes into
// calls on a Handler. String bodies are consumed without being kept, so no input can make it
// grow; CSI parameters past the sixteenth and values past 65535 are dropped or clamped.
#pragma once

#include <cstdint>
#include <string_view>

namespace qb::terminal {

// A complete control sequence: ESC [ {marker} {params} {intermediate} {final}.
struct Csi {
  static constexpr int kMaxParams = 16;
  char marker = 0;                  // '?', '>', '<', '=' or 0
  char intermediate = 0;            // one of 0x20..0x2F, or 0
  char final = 0;                   // 0x40..0x7E
  int count = 0;                    // parameters seen (an empty sequence has none)
  int32_t params[kMaxParams] = {};  // -1 where a parameter was left out

  // Parameter i, or `fallback` when it was left out.
  int arg(int i, int fallback) const { return i < count && params[i] >= 0 ? params[i] : fallback; }
  // Parameter i as a count: 1 when it was left out or is 0.
  int count_arg(int i) const { return arg(i, 0) == 0 ? 1 : arg(i, 0); }
};

// Receives what the parser finds, in stream order.
class Handler {
 public:
  virtual ~Handler() = default;
  // A run of printable ASCII (0x20..0x7E), never empty.
  virtual void print_ascii(std::string_view run) = 0;
  // One decoded character at or above U+00A0 (U+FFFD for bytes that are not UTF-8).
  virtual void print(char32_t c) = 0;
  // A C0 control other than ESC, CAN and SUB (which the parser handles itself).
  virtual void control(uint8_t byte) = 0;
  // ESC {intermediate} {final}; `intermediate` is 0 when there was none.
  virtual void escape(char intermediate, char final) = 0;
  virtual void csi(const Csi& sequence) = 0;
};

class Parser {
 public:
  // Parses `bytes`, continuing whatever sequence the previous call left open.
  void feed(std::string_view bytes, Handler& handler);

 private:
  enum class State : uint8_t { Ground, Escape, EscapeIntermediate, Csi, CsiIgnore, String, StringEscape };
  void on_control(uint8_t byte, Handler& handler);
  void on_escape_final(uint8_t byte, Handler& handler);
  // A byte past an escape sequence's intermediates; true when it must be read again.
  bool on_escape_end(uint8_t byte, Handler& handler);
  void on_csi_byte(uint8_t byte, Handler& handler);
  void on_utf8_byte(uint8_t byte, Handler& handler);
  void flush_partial_utf8(Handler& handler);
  void start_csi();

  State state_ = State::Ground;
  bool string_is_osc_ = false;  // BEL ends an OSC string
  char esc_intermediate_ = 0;
  Csi csi_;
  int csi_index_ = 0;  // the parameter being read; past kMaxParams it is dropped
  // A UTF-8 sequence in progress: the code point so far, bytes still wanted, and the range the
  // next byte must fall in (it narrows after E0, ED, F0 and F4).
  char32_t utf8_code_ = 0;
  int utf8_wanted_ = 0;
  uint8_t utf8_low_ = 0x80, utf8_high_ = 0xBF;
};

}  // namespace qb::terminal
