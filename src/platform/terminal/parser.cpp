#include "platform/terminal/parser.hpp"

#include <algorithm>

namespace qb::terminal {
namespace {

constexpr uint8_t kBel = 0x07, kCan = 0x18, kSub = 0x1A, kEsc = 0x1B, kDel = 0x7F;
constexpr char32_t kReplacement = 0xFFFD;
constexpr int32_t kMaxParamValue = 65535;

bool is_printable_ascii(uint8_t b) { return b >= 0x20 && b < kDel; }

}  // namespace

void Parser::feed(std::string_view bytes, Handler& handler) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = p + bytes.size();
  while (p < end) {
    if (state_ == State::Ground && utf8_wanted_ == 0 && is_printable_ascii(*p)) {
      const uint8_t* run = p;
      while (p < end && is_printable_ascii(*p)) ++p;
      handler.print_ascii(std::string_view(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)));
      continue;
    }
    uint8_t b = *p++;
    switch (state_) {
      case State::Ground:
        if (b >= 0x80) {
          on_utf8_byte(b, handler);
        } else if (utf8_wanted_ != 0) {
          // An ASCII byte cuts the sequence short: its replacement first, then the byte itself.
          flush_partial_utf8(handler);
          --p;
        } else if (b < 0x20) {
          on_control(b, handler);
        }
        break;
      case State::Escape:
        if (b < 0x20) {
          on_control(b, handler);
        } else if (b < 0x30) {
          esc_intermediate_ = static_cast<char>(b);
          state_ = State::EscapeIntermediate;
        } else if (b == '[') {
          start_csi();
        } else if (b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_') {
          string_is_osc_ = b == ']';
          state_ = State::String;
        } else if (on_escape_end(b, handler)) {
          --p;
        }
        break;
      case State::EscapeIntermediate:
        if (b < 0x20) {
          on_control(b, handler);
        } else if (b < 0x30) {
          // Further intermediates: only the first one decides what the sequence means.
        } else if (on_escape_end(b, handler)) {
          --p;
        }
        break;
      case State::Csi: on_csi_byte(b, handler); break;
      case State::CsiIgnore:
        if (b < 0x20) {
          on_control(b, handler);
        } else if (b >= 0x40 && b < kDel) {
          state_ = State::Ground;
        }
        break;
      case State::String:
        if (b == kEsc) {
          state_ = State::StringEscape;
        } else if (b == kCan || b == kSub || (b == kBel && string_is_osc_)) {
          state_ = State::Ground;
        }
        break;
      case State::StringEscape:
        // ESC \ ends the string; ESC and anything else ends it and starts a new sequence.
        state_ = State::Escape;
        esc_intermediate_ = 0;
        if (b == '\\') {
          state_ = State::Ground;
        } else {
          --p;
        }
        break;
    }
  }
}

void Parser::on_control(uint8_t byte, Handler& handler) {
  if (byte == kEsc) {
    state_ = State::Escape;
    esc_intermediate_ = 0;
  } else if (byte == kCan || byte == kSub) {
    state_ = State::Ground;
  } else {
    handler.control(byte);
  }
}

// Below DEL the sequence's final byte; above DEL no part of one: the sequence is dropped and the
// byte read again from the ground state. DEL itself is ignored.
bool Parser::on_escape_end(uint8_t byte, Handler& handler) {
  if (byte < kDel) {
    on_escape_final(byte, handler);
  } else if (byte > kDel) {
    state_ = State::Ground;
    return true;
  }
  return false;
}

void Parser::on_escape_final(uint8_t byte, Handler& handler) {
  state_ = State::Ground;
  handler.escape(esc_intermediate_, static_cast<char>(byte));
}

void Parser::start_csi() {
  state_ = State::Csi;
  csi_.marker = 0;
  csi_.intermediate = 0;
  csi_.count = 0;
  std::fill(std::begin(csi_.params), std::end(csi_.params), -1);
  csi_index_ = 0;
}

void Parser::on_csi_byte(uint8_t b, Handler& handler) {
  if (b >= '0' && b <= '9') {
    if (csi_.intermediate != 0) {
      state_ = State::CsiIgnore;
      return;
    }
    if (csi_index_ < Csi::kMaxParams) {
      int32_t& value = csi_.params[csi_index_];
      value = std::min(std::max(value, 0) * 10 + (b - '0'), kMaxParamValue);
      csi_.count = csi_index_ + 1;
    }
  } else if (b == ';' || b == ':') {
    if (csi_.intermediate != 0) {
      state_ = State::CsiIgnore;
      return;
    }
    // Sub-parameters (':') are read as parameters of their own: only SGR uses them, and it is
    // not kept. Each separator opens a parameter, left out until a digit comes.
    ++csi_index_;
    if (csi_index_ < Csi::kMaxParams) csi_.count = csi_index_ + 1;
  } else if (b >= '<' && b <= '?') {
    if (csi_.count != 0 || csi_.marker != 0 || csi_.intermediate != 0) {
      state_ = State::CsiIgnore;
    } else {
      csi_.marker = static_cast<char>(b);
    }
  } else if (b >= 0x20 && b < 0x30) {
    if (csi_.intermediate != 0) {
      state_ = State::CsiIgnore;
    } else {
      csi_.intermediate = static_cast<char>(b);
    }
  } else if (b >= 0x40 && b < kDel) {
    state_ = State::Ground;
    csi_.final = static_cast<char>(b);
    handler.csi(csi_);
  } else if (b < 0x20) {
    on_control(b, handler);
  } else if (b != kDel) {
    state_ = State::CsiIgnore;
  }
}

void Parser::on_utf8_byte(uint8_t b, Handler& handler) {
  if (utf8_wanted_ != 0) {
    if (b >= utf8_low_ && b <= utf8_high_) {
      utf8_code_ = (utf8_code_ << 6) | (b & 0x3F);
      utf8_low_ = 0x80;
      utf8_high_ = 0xBF;
      if (--utf8_wanted_ == 0) {
        // C1 controls (U+0080..U+009F) arrive here only as UTF-8 text; they are not shown.
        if (utf8_code_ >= 0xA0) handler.print(utf8_code_);
      }
      return;
    }
    flush_partial_utf8(handler);  // then `b` may start a sequence of its own
  }
  utf8_low_ = 0x80;
  utf8_high_ = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_wanted_ = 1;
    utf8_code_ = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_wanted_ = 2;
    utf8_code_ = b & 0x0F;
    if (b == 0xE0) utf8_low_ = 0xA0;   // no overlong forms
    if (b == 0xED) utf8_high_ = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_wanted_ = 3;
    utf8_code_ = b & 0x07;
    if (b == 0xF0) utf8_low_ = 0x90;   // no overlong forms
    if (b == 0xF4) utf8_high_ = 0x8F;  // nothing past U+10FFFF
  } else {
    handler.print(kReplacement);
  }
}

void Parser::flush_partial_utf8(Handler& handler) {
  if (utf8_wanted_ == 0) return;
  utf8_wanted_ = 0;
  handler.print(kReplacement);
}

}  // namespace qb::terminal
