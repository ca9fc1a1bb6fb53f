// What a short command built last need not be taken apart: the process exits a moment later and
// the system takes all its pages back in one sweep, where freeing a large structure piece by piece
// takes a good part of the time that building it took (half a second for the learning states of
// a million events). Only a process that says it ends with its command leaves things to the exit;
// tests, servers, workers and the desktop app free them as usual.
#pragma once

#include <memory>
#include <type_traits>

namespace qb {

// From now on this process ends when its command is done. Said once, by the command line, before
// a command that does not run on (not a server, not a worker).
void will_exit_after_command();
bool exits_after_command();

namespace detail {
// Keeps `value` reachable until the process exits, and never destroys it.
void keep_until_exit(std::shared_ptr<void> value);
}  // namespace detail

// In a process that exits after its command, takes `value` and leaves it to the exit (what the
// caller keeps is moved from, cheap to destroy); elsewhere does nothing, and the caller's value
// is destroyed where it is.
template <typename T>
  requires(!std::is_lvalue_reference_v<T>)
void leave_to_exit(T&& value) {
  if (exits_after_command()) detail::keep_until_exit(std::make_shared<std::decay_t<T>>(std::move(value)));
}

}  // namespace qb
