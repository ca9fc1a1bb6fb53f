// Shared pieces of the memory tests: environment variables set for one test, and a fresh ledger.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "memory/ledger/ledger.hpp"
#include "platform/error.hpp"
#include "testing/errors.hpp"
#include "testing/testing.hpp"

namespace qb::memory::test {
using qb::testing::error_of;

// Sets (or unsets) variables for the life of the guard and restores them afterwards.
class EnvGuard {
 public:
  EnvGuard(std::map<std::string, std::optional<std::string>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class LedgerTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir_;
  ledger::Ledger ledger_ = ledger::open_ledger(dir_ / "ledger.db");
};

}  // namespace qb::memory::test
