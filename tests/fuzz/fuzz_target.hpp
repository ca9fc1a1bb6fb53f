// A fuzz target: one function over any bytes that must never crash, hang or let anything escape
// but the refusal of bad input (qb::Error). Built two ways from the same source: under libFuzzer
// (QB_LIBFUZZER, by scripts/fuzz) the function is the fuzzer's entry; in the ordinary build it is
// registered by name, and the replay test runs every saved input of tests/fuzz/corpus/<name>/
// through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qb::fuzz {

using Target = void (*)(std::string_view input);

// Adds `target` under `name` to the replay test's list; returns true. (Replay build only.)
bool register_target(std::string_view name, Target target);

// A property the target checks on what was accepted; a failure is a finding, reported as an
// exception that is not a qb::Error (libFuzzer stops on it, the replay test fails with `what`).
inline void expect(bool ok, const std::string& what) {
  if (!ok) throw std::logic_error(what);
}

}  // namespace qb::fuzz

#ifdef QB_LIBFUZZER
#define QB_FUZZ_TARGET(name)                                                          \
  static void qb_fuzz_##name(std::string_view input);                                 \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {           \
    qb_fuzz_##name(std::string_view(reinterpret_cast<const char*>(data), size));      \
    return 0;                                                                         \
  }                                                                                   \
  static void qb_fuzz_##name(std::string_view input)
#else
#define QB_FUZZ_TARGET(name)                                                          \
  static void qb_fuzz_##name(std::string_view input);                                 \
  [[maybe_unused]] static const bool qb_fuzz_registered_##name =                      \
      ::qb::fuzz::register_target(#name, qb_fuzz_##name);                             \
  static void qb_fuzz_##name(std::string_view input)
#endif
