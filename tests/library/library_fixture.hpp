// A library in a fresh temporary home, and the rights of a library without teams, for the
// library suites.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "library/collection_rights.hpp"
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

// For the suites that are not about who may change a collection: every version may.
struct AnyoneMayChange final : CollectionRights {
  std::optional<std::string> refusal(Library&, const std::optional<Manifest>&, const Manifest&) const override {
    return std::nullopt;
  }
};

}  // namespace qb::library::testing_lib
