// A library in a fresh temporary home, for the library suites.
#pragma once

#include <memory>

#include "library/library.hpp"
#include "testing/testing.hpp"

namespace qb::library::testing_lib {

struct TempLibrary {
  qb::testing::TempDir dir;
  Library lib;
  TempLibrary() : lib(open_library(dir / "home", settings())) {}
  static memory::settings::MemoryConfig settings() {
    memory::settings::MemoryConfig config;
    config.user_id = "ann";
    return config;
  }
};

}  // namespace qb::library::testing_lib
