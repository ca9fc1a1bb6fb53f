// Python's tomllib as a TOML reader that is not ours: what it reads from a file, as JSON.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/testing.hpp"

namespace qb::testing {

// The file as Python's tomllib reads it, as JSON (dates as their text). A file it refuses is a
// test failure, with its message; the result is then null.
inline nlohmann::json tomllib_read(const std::filesystem::path& path) {
  // Debian's own Python when it is there: it starts faster than a version manager's shim.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto result = run_process({python, "-c",
                             "import json, sys, tomllib\n"
                             "with open(sys.argv[1], 'rb') as f: doc = tomllib.load(f)\n"
                             "print(json.dumps(doc, default=str))",
                             path.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json();
}

}  // namespace qb::testing
