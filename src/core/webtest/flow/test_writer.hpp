// Writing a web test with a language model: an outline of the page read by a script, the learned
// patterns that fit the request, the test plan asked of the backends in turn and checked, and the
// one-test project made of it. Also the visual check of a finished run's screenshots.
#pragma once

#include <string>

#include "core/webtest/flow/run_flow.hpp"

namespace qb::core::webtest::flow {

extern const char* const kOutlineScript;
extern const char* const kTestWriterSystemPrompt;
extern const char* const kVisualCheckSystemPrompt;

// The user text of the plan request.
std::string test_plan_prompt(const std::string& url, const std::string& verify, const Json& outline,
                             const std::vector<learn::PatternHit>& patterns);

// Opens options.url in the session, reads its outline and has the test written; an answer
// whose commands break `stays_on` fails that backend with the rule's error. Fails with "a URL
// is required unless --side is given", "say what to verify, e.g. ...", the navigation's error,
// or the LLM layer's "all LLM backends failed for test_plan: ...".
WrittenTest write_test(store::Store& store, const llm::Llm& llm, const WebTestOptions& options, const WdSession& session,
                       const OriginRule& stays_on);

// The verdict on the run's last (at most two) screenshots, or a note: "no Claude API key",
// "no screenshots", "failed: {first line of the error}". Never fails.
VisualOutcome visual_check(store::Store& store, const llm::Llm& llm, const RunRecord& record);

// Both, for run_test_command.
WebTestParts model_test_parts();

}  // namespace qb::core::webtest::flow
