#include "platform/error.hpp"

#include <cstring>

namespace qb {

Error& Error::context(std::string outer) {
  causes_.insert(causes_.begin(), std::move(message_));
  message_ = std::move(outer);
  return *this;
}

std::string Error::chain_text() const {
  std::string text = message_;
  for (const auto& cause : causes_) text += ": " + cause;
  return text;
}

std::string chain_text(const std::exception& e) {
  if (const auto* error = dynamic_cast<const Error*>(&e)) return error->chain_text();
  return e.what();
}

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer (which may not be buf).
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum, const std::string& what) {
  Error e(os_error_text(errnum));
  if (!what.empty()) e.context(what);
  return e;
}

namespace {
// Appends `text` with every line after the first indented by `indent` spaces.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

std::string error_report(const Error& error) {
  std::string out = error.message();
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  if (causes.size() == 1) {
    out += "\n    ";
    append_indented(out, causes[0], 4);
    return out;
  }
  for (size_t i = 0; i < causes.size(); ++i) {
    out += fmt::format("\n{:>5}: ", i);
    append_indented(out, causes[i], 7);
  }
  return out;
}

}  // namespace qb
