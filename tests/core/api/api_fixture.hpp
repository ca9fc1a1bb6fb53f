// Shared set-up for the core command API suites: a real store in a temporary folder, an LLM
// whose backends are canned-reply queues, and a `call` that returns the answer or the error text.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "core/api/call_api.hpp"
#include "core/learn_fixture.hpp"

namespace qb::core::api {

using nlohmann::json;

class ApiTest : public learn_test::LearnTest {
 protected:
  json call(std::string_view name, const json& args = json::object()) { return call_api(store_, llm(), name, args); }
  // The error's whole text, or "<no error>".
  std::string error(std::string_view name, const json& args = json::object()) {
    return qb::testing::error_chain_of([&] { call(name, args); });
  }
  void sql(const std::string& statement) { file_.execute(statement); }
};

}  // namespace qb::core::api
