/*
 * Asks a language model for a Selenium IDE test of one page, and later for a verdict on a finished
 * run's screenshots. write_test loads the page, runs the outline script in it, and joins outline,
 * request and learned patterns into one prompt. The answer passes through PlanAnswer and the plan
 * checks while the completion call is still running, and only then becomes a project. visual_check
 * needs no browser session: it works from the run record and the image files it names. The two
 * differ on failure, since write_test lets errors through to its caller while visual_check turns
 * them into a note.
 */
#include "core/webtest/flow/test_writer.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/learn/relevance.hpp"
#include "core/webtest/flow/generated_tests.hpp"
#include "core/webtest/page.hpp"
#include "core/webtest/run_report.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::flow {

// Runs as a function body in the page, hence the top-level return. Missing or empty fields become
// undefined and are then deleted, which keeps the outline short: a button with id "go" and the
// text " Save   now " comes back as just tag "button", id "go" and text "Save now". Matches are
// taken in document order and cut at 150, so on a long page the model doesn't see the later ones.
const char* const kOutlineScript = R"js(
const attr = (e, n) => { const v = e.getAttribute(n); return v ? v : undefined; };
const picked = Array.from(document.querySelectorAll(
  'a,button,input,select,textarea,label,h1,h2,h3,[id],[data-testid],[role=button]')).slice(0, 150);
const elements = picked.map((e) => {
  const text = ((e.innerText || e.value || '') + '').trim().replace(/\s+/g, ' ').slice(0, 60);
  const r = { tag: e.tagName.toLowerCase(), id: e.id || undefined, name: attr(e, 'name'), type: attr(e, 'type'),
              testid: attr(e, 'data-testid'), aria: attr(e, 'aria-label'), placeholder: attr(e, 'placeholder'),
              href: attr(e, 'href'), text: text || undefined };
  Object.keys(r).forEach((k) => r[k] === undefined && delete r[k]);
  return r;
});
return { title: document.title, url: location.href, elements };
)js";

// The rules lean on text built elsewhere: the page outline and the learned patterns they mention
// are sections test_plan_prompt writes into the user message. Renaming a section there means
// changing the wording here too.
const char* const kTestWriterSystemPrompt =
    "You write Selenium IDE tests (the commands of a .side file) that check whether a web page does what the user "
    "asks.\n"
    "\n"
    "Rules:\n"
    "- Start with an `open` command for the page URL.\n"
    "- Locators: prefer `id=...`, or `css=...` using ids, names and data-testid values that appear in the page "
    "outline. Use `xpath=` or `linkText=` only when nothing better exists. Never invent elements that are not in the "
    "outline unless the page creates them after an interaction.\n"
    "- Pages often load data asynchronously: before asserting on dynamic content, wait for it "
    "(waitForElementVisible, waitForElementPresent, or waitForText).\n"
    "- Use assert* commands for the checks that decide pass or fail; verify* only for secondary checks.\n"
    "- Keep the test short and deterministic. `value` is an empty string when a command takes no value.\n"
    "- Learned patterns come from earlier runs on this site and from the user. Follow them.";

// The word "unsure" has to stay one of the verdicts in the schema visual_check sends, or the model
// would be told to give an answer the schema forbids.
const char* const kVisualCheckSystemPrompt =
    "You review screenshots from an automated web test. Judge whether the page visibly satisfies what the user asked "
    "to verify, and look for obvious layout problems: overlapping or cut-off content, unreadable text, missing images, "
    "error banners, blank areas where content should be. Answer \"unsure\" if the screenshots can't show it. List "
    "concrete issues only.";

namespace {

// The model's answer as the plan reader takes it.
struct PlanAnswer {
  TestPlanOutput plan;

  // Checks the shape alone. An empty command list or an unknown command name gets through here and
  // is left to the checks write_test passes to complete_json.
  static PlanAnswer from_json(const JsonDocument& doc, const Json& value) {
    JsonRecord r(doc, value, "struct TestPlanOutput", {"name", "commands"});
    PlanAnswer out;
    out.plan.name = r.string("name");
    const Json& commands = r.require("commands");
    if (!commands.is_array()) json_invalid_type(doc, commands, "a sequence");
    for (const Json& item : commands) {
      JsonRecord c(doc, item, "struct PlannedCommand", {"command", "target", "value"});
      // The braces fill PlannedCommand by position, so these three must follow the order of its
      // fields; two swapped strings would still compile.
      out.plan.commands.push_back({c.string("command"), c.string("target"), c.string("value")});
    }
    return out;
  }
};

}  // namespace

std::string test_plan_prompt(const std::string& url, const std::string& verify, const Json& outline,
                             const std::vector<learn::PatternHit>& patterns) {
  // An outline that could not be read is printed as null, so the section stays in the prompt
  // either way.
  std::string prompt =
      fmt::format("URL: {}\nWhat to verify: {}\n\nPage outline:\n{}\n", url, verify, dump_json(outline));
  // The heading is left out when there are no patterns. A trigger "the cart opens" with the
  // guidance "wait for the total" gives the line "- When the cart opens: wait for the total".
  if (!patterns.empty()) {
    prompt += "\nLearned patterns:\n";
    for (const learn::PatternHit& hit : patterns)
      prompt += fmt::format("- When {}: {}\n", hit.pattern.trigger, hit.pattern.guidance);
  }
  return prompt;
}

WrittenTest write_test(store::Store& store, const llm::Llm& llm, const WebTestOptions& options, const WdSession& session,
                       const OriginRule& stays_on) {
  // Has to come before the next line, which dereferences the optional URL without looking; on an
  // empty optional that is undefined behaviour.
  check_test_request(options);
  const std::string& url = *options.url;

  navigate(session, url);
  // A fixed pause that gives scripts time to add elements after navigation. Whatever the page adds
  // later than this is absent from the outline.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Json outline;
  // Navigation stays outside this block on purpose of the contract: a page that can't be opened
  // ends the call, while a failed outline only leaves the model with less to go on.
  try {
    outline = execute_script(session, kOutlineScript);
  } catch (const Error&) {
    outline = nullptr;  // the model writes from the address and the request alone
  }

  // The site is part of the search text, so the request "login works" is looked up as "login works
  // on" followed by the site of the URL. The hits are used twice, in the prompt and for the ids
  // recorded in the result.
  llm::PatternContext context;
  context.text = fmt::format("{}\n{}", options.verify, url);
  std::vector<learn::PatternHit> patterns =
      learn::relevant_patterns(store, fmt::format("{} on {}", options.verify, url_site(url)), context, 5);

  llm::LlmRequest request;
  request.system = kTestWriterSystemPrompt;
  request.user = test_plan_prompt(url, options.verify, outline, patterns);
  request.schema = test_plan_schema();
  request.max_tokens = 4000;
  request.purpose = llm::Purpose::test_plan;
  // The checks run inside the completion call, not after it, so a plan that breaks a rule counts
  // as that backend's failure and the next one can still be asked. Checked afterwards, one bad
  // plan would end the whole call.
  llm::Completion<PlanAnswer> answer = llm::complete_json<PlanAnswer>(llm, store, request, [&](const PlanAnswer& a) {
    check_generated_test(a.plan);
    check_test_stays(a.plan, stays_on, url);
  });

  // Targets are trimmed because blanks around a locator mean nothing. Values are kept exactly,
  // since a blank may belong to the text to type or compare.
  std::vector<SideCommand> commands;
  for (const PlannedCommand& c : answer.output.plan.commands)
    commands.push_back(new_side_command(c.command, trim_white_space(c.target), c.value));
  WrittenTest written;
  written.project = new_side_project(trim_white_space(answer.output.plan.name), url, std::move(commands));
  written.writer.written_by = answer.backend;
  // Failures of the backends tried before the one that answered are kept, so the result shows how
  // it was reached.
  written.writer.escalations = std::move(answer.failures);
  for (const learn::PatternHit& hit : patterns) written.writer.patterns_used.push_back(hit.pattern.id);
  return written;
}

VisualOutcome visual_check(store::Store& store, const llm::Llm& llm, const RunRecord& record) {
  VisualOutcome out;
  if (!llm.claude) {
    out.note = "no Claude API key";
    return out;
  }
  const std::vector<std::string>& shots = record.outcome.screenshots;
  if (shots.empty()) {
    out.note = "no screenshots";
    return out;
  }
  try {
    // The index counts back from the end: paths a, b, c give the images c, then b, and a single
    // path gives one image. The test against shots.size() also keeps the unsigned subtraction from
    // wrapping around.
    llm::LlmRequest request;
    // The final state first, then the state at the first failure when there is one.
    for (size_t i = 0; i < 2 && i < shots.size(); ++i) request.images.push_back(read_file(shots[shots.size() - 1 - i]));
    request.system = kVisualCheckSystemPrompt;
    // The closing words depend on how many images were really attached, so the model isn't told of
    // a second picture it didn't get.
    request.user = fmt::format("What should be true: {}\nURL: {}\nAutomated steps {}.\nThe screenshots are the final state{}.",
                               record.verify, record.url, record.outcome.passed ? "all passed" : "failed",
                               request.images.size() == 2 ? " and the state at the first failure" : "");
    request.schema = {{"type", "object"},
                      {"additionalProperties", false},
                      {"required", {"verdict", "issues"}},
                      {"properties",
                       {{"verdict", {{"type", "string"}, {"enum", {"pass", "fail", "unsure"}}}},
                        {"issues", {{"type", "array"}, {"items", {{"type", "string"}}}}}}}};
    request.max_tokens = 2000;
    request.purpose = llm::Purpose::visual_check;
    // Assigned only once the whole call has succeeded. A screenshot that can't be read or a failed
    // request lands in the handler below, which catches std::exception and so takes standard
    // library errors as well as Error.
    out.verdict = llm::complete_json<VisualVerdict>(llm, store, request).output;
  } catch (const std::exception& e) {
    out.note = "failed: " + reason_line(chain_text(e));
  }
  return out;
}

WebTestParts model_test_parts() { return {write_test, visual_check}; }

}  // namespace qb::core::webtest::flow
