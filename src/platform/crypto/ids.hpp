// Random identifiers from the operating system's secure random source.
#pragma once

#include <cstddef>
#include <string>

namespace qb {

// The 31-letter id alphabet: digits 2-9 and a-z without i, l and o.
inline constexpr std::string_view kIdAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";

// 6 characters of kIdAlphabet, drawn uniformly. Callers that store ids check for clashes.
std::string new_id();
// `bytes` random bytes as lower-case hex (2 * bytes digits).
std::string random_hex(size_t bytes);
// `bytes` (at most 8) bytes as lower-case hex, different on each call: a random start drawn once
// per process, then counted on. For names of temporary files, made by the thousand, where a draw
// from the random source each would cost a system call each; a clash with another process's name
// is as unlikely as with random_hex, and the caller creates the file exclusively all the same.
std::string unique_hex(size_t bytes);
// A random UUID (version 4) in its lower-case 36-character text form.
std::string uuid_v4();
// Fills `out` with `size` random bytes.
void random_bytes(void* out, size_t size);

}  // namespace qb
