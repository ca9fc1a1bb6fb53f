// What a teammate is told when this device refuses or fails its request. The protocol's
// refusals are made of its own words and of what the asker sent, and travel whole. Any other
// failure of answering (a file or database of this device, whose text names local paths) is
// this device's own business: the asker learns only that it could not answer. Every error that
// goes to a peer is formed here.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace qb::team {

// A refusal meant for the asker, as it stands: throw one only with texts of the protocol and
// of what the asker sent, never with a local path or file.
class Refusal : public Error {
 public:
  explicit Refusal(std::string message) : Error(std::move(message)) {}
  explicit Refusal(Error e) : Error(std::move(e)) {}
};

// What the asker is told of any other failure.
inline constexpr std::string_view kCouldNotAnswer = "this device could not answer (a failure on its side)";

// The text a reply carries for `e`: a Refusal's message with its causes, else kCouldNotAnswer.
std::string refusal_text(const std::exception& e);

}  // namespace qb::team
