// The one error type of the program: a message with a chain of causes, outermost first,
// and the report the command line prints for it. Errors travel as exceptions and gain
// context where a caller names what it was doing ("reading {}").
#pragma once

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace qb {

class Error : public std::exception {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // The outermost message.
  const std::string& message() const { return message_; }
  // The underlying causes, outermost first (the one directly under message() comes first).
  const std::vector<std::string>& causes() const { return causes_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Wraps this error under `outer`: `outer` becomes the message, the old message the first cause.
  Error& context(std::string outer);
  // Message and causes joined by ": ", as one line (for notices that carry a whole chain).
  std::string chain_text() const;

 private:
  std::string message_;
  std::vector<std::string> causes_;
};

// The text of any exception as one line: an Error's chain_text(), else what().
std::string chain_text(const std::exception& e);

// Throws an Error with the formatted message.
template <typename... Args>
[[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
  throw Error(fmt::format(format, std::forward<Args>(args)...));
}

// Runs `body`; an Error (or other std::exception) escaping it gains `outer` as context.
template <typename F>
auto with_context(const std::string& outer, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (Error& e) {
    e.context(outer);
    throw;
  } catch (const std::exception& e) {
    Error wrapped(e.what());
    wrapped.context(outer);
    throw wrapped;
  }
}

// The system's text for an errno value, in the form "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// An Error for the current errno: "{what}: {os_error_text}" is not built; the OS text is the message
// and `what`, when given, its context.
Error os_error(int errnum, const std::string& what = "");

// The report printed after "Error: ": the message; with causes, a blank line, "Caused by:" and one
// line per cause (four spaces for a single cause, numbered from 0 in five columns for several);
// continuation lines of a cause are indented to match.
std::string error_report(const Error& error);

}  // namespace qb
