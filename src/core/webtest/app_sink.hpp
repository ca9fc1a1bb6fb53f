// The test processes' line to the running desktop app: its control socket live.sock in the data
// folder, to which they send one compact JSON value a line (the request to open its browser and
// the live events of a run). The app is never waited on: a send that does not get through in
// time gives the socket up, and later sends are dropped.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/fs/fd.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest {

// How long one message may take to go out before the app counts as stalled.
inline constexpr std::chrono::milliseconds kAppSendLimit{2000};

std::filesystem::path app_socket_path();
// A connection to live.sock; throws the system's error when the app is not there.
UniqueFd connect_app_socket();

class AppSink {
 public:
  explicit AppSink(UniqueFd socket, std::chrono::milliseconds send_limit = kAppSendLimit);
  // Writes the value and "\n" as one uninterrupted line. Errors are dropped; a line that does not
  // go out within the send limit closes the socket, and every later send is dropped.
  void operator()(const Json& value) const;
  bool dropped() const;

 private:
  struct State {
    std::mutex lock;
    UniqueFd socket;
    bool dropped = false;
  };
  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

// The sink to the app, or nothing when live.sock cannot be reached.
std::optional<AppSink> connect_app_sink();

}  // namespace qb::core::webtest
