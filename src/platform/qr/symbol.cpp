#include "platform/qr/symbol.hpp"

#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "platform/error.hpp"
#include "platform/proc/shared_library.hpp"
#include "platform/qr/segments.hpp"

namespace qb::qr {
namespace {

// libqrencode, opened on first use: only the commands that show a QR code need it.
struct QrencodeApi {
  decltype(&::QRinput_new2) input_new2;
  decltype(&::QRinput_append) input_append;
  decltype(&::QRinput_free) input_free;
  decltype(&::QRcode_encodeInput) encode_input;
  decltype(&::QRcode_free) code_free;

  QrencodeApi() : library("libqrencode.so.4") {
    library.bind(input_new2, "QRinput_new2");
    library.bind(input_append, "QRinput_append");
    library.bind(input_free, "QRinput_free");
    library.bind(encode_input, "QRcode_encodeInput");
    library.bind(code_free, "QRcode_free");
  }
  SharedLibrary library;
};

const QrencodeApi& qrencode() {
  static const QrencodeApi api;
  return api;
}

QRecLevel library_level(Level level) {
  switch (level) {
    case Level::L: return QR_ECLEVEL_L;
    case Level::M: return QR_ECLEVEL_M;
    case Level::Q: return QR_ECLEVEL_Q;
    case Level::H: return QR_ECLEVEL_H;
  }
  return QR_ECLEVEL_M;
}

QRencodeMode library_mode(Mode mode) {
  switch (mode) {
    case Mode::numeric: return QR_MODE_NUM;
    case Mode::alphanumeric: return QR_MODE_AN;
    case Mode::byte: return QR_MODE_8;
  }
  return QR_MODE_8;
}

struct InputFree {
  void operator()(QRinput* input) const { qrencode().input_free(input); }
};
struct CodeFree {
  void operator()(QRcode* code) const { qrencode().code_free(code); }
};
using CodePtr = std::unique_ptr<QRcode, CodeFree>;

// `segments` of `text` in the smallest version from `min_version` up that holds them; nothing
// with errno set when the library refuses.
CodePtr encode_segments(std::string_view text, const std::vector<Segment>& segments, int min_version,
                        Level level) {
  const auto& api = qrencode();
  std::unique_ptr<QRinput, InputFree> input(api.input_new2(min_version, library_level(level)));
  if (!input) return nullptr;
  for (const auto& s : segments) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data() + s.start);
    if (api.input_append(input.get(), library_mode(s.mode), static_cast<int>(s.length), data) != 0) return nullptr;
  }
  return CodePtr(api.encode_input(input.get()));
}

}  // namespace

Symbol encode(std::string_view text, Level level) {
  // The best split depends on the width of the character counts, which changes between the
  // version groups: try each group's best split from the group's first version, smallest
  // group first. The first one that lands inside its own group is the smallest symbol, since
  // no split fits an earlier group when that group's best one does not.
  static constexpr int kGroups[][2] = {{1, 9}, {10, 26}, {27, 40}};
  for (const auto& [first, last] : kGroups) {
    errno = 0;
    const CodePtr code = encode_segments(text, shortest_segments(text, first), first, level);
    if (!code) {
      // Too long for this split; a later group's split may be shorter in the larger versions.
      if (errno == ERANGE && last != 40) continue;
      throw os_error(errno);
    }
    if (code->version > last) continue;
    Symbol symbol;
    symbol.version = code->version;
    symbol.width = code->width;
    symbol.modules.resize(static_cast<size_t>(code->width) * code->width);
    for (size_t i = 0; i < symbol.modules.size(); ++i) symbol.modules[i] = (code->data[i] & 1) != 0;
    return symbol;
  }
  throw Error("QR encoder chose no version");  // unreachable: the last group takes any version
}

}  // namespace qb::qr
