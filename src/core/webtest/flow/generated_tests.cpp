/*
 * Holds the fixed steps between a model's answer and a saved .side file. The schema shapes the
 * answer, check_generated_test and check_test_stays refuse a bad one by throwing, and
 * new_side_project wraps the accepted commands in a project with one test. To save,
 * claim_generated_test_path reserves a name and write_side_file then fills that path. No state is
 * kept between calls, so the order of these steps is up to the caller.
 */
#include "core/webtest/flow/generated_tests.hpp"

#include <array>

#include "core/data_dir.hpp"
#include "core/repo.hpp"
#include "core/webtest/browser_recorder.hpp"
#include "core/webtest/captures.hpp"
#include "core/webtest/runner/interpreter.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/text.hpp"
#include "platform/text/unicode.hpp"

namespace qb::core::webtest::flow {

namespace fs = std::filesystem;

namespace {

// Commands accepted with a blank target; any other command with one is refused by
// check_generated_test.
constexpr std::array<std::string_view, 5> kMayLackTarget = {"echo", "pause", "runScript", "storeTitle",
                                                            "executeScript"};
// Matched as plain substrings with case kept: "element not found" counts as a test fault, "Not
// Found" does not.
constexpr std::array<std::string_view, 5> kFaultPhrases = {"not found", "timed out", "unsupported command",
                                                           "invalid locator", "not interactable"};

bool checks_something(std::string_view name) {
  return name.starts_with("assert") || name.starts_with("verify") || name == "waitForText";
}

}  // namespace

Json test_plan_schema() {
  Json names = Json::array();
  // The names come from the runner, so the model is offered what the runner lists and no second
  // list has to be kept here.
  for (std::string_view n : runner::supported_commands()) names.push_back(std::string(n));
  Json item = {{"type", "object"},
               {"properties",
                {{"command", {{"type", "string"}, {"enum", names}}},
                 {"target", {{"type", "string"}}},
                 {"value", {{"type", "string"}}}}},
               {"required", {"command", "target", "value"}},
               {"additionalProperties", false}};
  return {{"type", "object"},
          {"properties",
           {{"name", {{"type", "string"}, {"description", "Short test name"}}},
            {"commands", {{"type", "array"}, {"items", item}}}}},
          {"required", {"name", "commands"}},
          {"additionalProperties", false}};
}

void check_generated_test(const TestPlanOutput& plan) {
  if (plan.commands.empty()) fail("test has no commands");
  // Relies on the empty check above, since commands[0] of an empty vector is undefined behaviour.
  if (plan.commands[0].command != "open") fail("test must start with open, not {}", plan.commands[0].command);
  for (const PlannedCommand& c : plan.commands) {
    if (!runner::is_supported_command(c.command)) fail("unsupported command {}", c.command);
    bool may_lack = std::find(kMayLackTarget.begin(), kMayLackTarget.end(), c.command) != kMayLackTarget.end();
    // A target of only spaces counts as missing. The value is not checked for any command.
    if (trim_white_space(c.target).empty() && !may_lack) fail("{} needs a target", c.command);
  }
  // Runs once each command has passed on its own, so a plan with both an unknown command and no
  // check reports the command. For example, open and click alone fail here, while open, click and
  // assertText pass.
  for (const PlannedCommand& c : plan.commands) {
    if (checks_something(c.command)) return;
  }
  fail("test checks nothing (no assert/verify command)");
}

void check_test_stays(const TestPlanOutput& plan, const OriginRule& rule, std::string_view page) {
  for (const PlannedCommand& c : plan.commands) rule.check_command(page, c.command, trim_white_space(c.target));
}

SideCommand new_side_command(std::string_view command, std::string_view target, std::string_view value) {
  SideCommand c;
  c.id = side_id();
  c.command = std::string(command);
  c.target = std::string(target);
  c.value = std::string(value);
  return c;
}

SideProject new_side_project(std::string_view name, std::string_view url, std::vector<SideCommand> commands) {
  SideProject project;
  project.name = std::string(name);
  project.url = std::string(url);
  project.urls = {std::string(url)};
  SideTest test;
  test.name = std::string(name);
  test.commands = std::move(commands);
  SideSuite suite;
  suite.name = "Default Suite";
  // The suite refers to its test by id, so the id has to be read before the test is moved into the
  // project below.
  suite.tests = {test.id};
  project.tests = {std::move(test)};
  project.suites = {std::move(suite)};
  return project;
}

bool is_test_fault(std::string_view error) {
  for (std::string_view phrase : kFaultPhrases) {
    if (error.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::string test_file_slug(std::string_view name) {
  std::string slug = file_slug(lower_full(name));
  if (slug.size() > 50) slug.resize(50);
  // A name that leaves no usable characters, such as one of punctuation only, still gets a file
  // name.
  return slug.empty() ? "test" : slug;
}

TestsFolder generated_tests_folder(const fs::path& folder) {
  // The root travels with the path so that the caller can have links refused below it; the data
  // folder comes without one, which turns that check off in claim_generated_test_path.
  if (std::optional<fs::path> root = find_repo_root(folder)) return {*root / "tests" / "quillbarrow", *root};
  return {data_dir() / "tests", std::nullopt};
}

fs::path test_data_folder(const fs::path& folder) { return generated_tests_folder(folder).path / "test-data"; }

fs::path claim_generated_test_path(const fs::path& folder, std::string_view name,
                                   const std::optional<fs::path>& no_links_below) {
  const std::string slug = test_file_slug(name);
  // The folders from the root to the file, looked at before they are made and once they are.
  auto check_links = [&] {
    if (!no_links_below) return;
    with_context(fmt::format("saving the test below {}", no_links_below->string()), [&] {
      const std::optional<fs::path> below = path_below(folder, *no_links_below);
      if (!below) fail("{} is outside it", folder.string());
      LinkCheck(*no_links_below).check_folders((*below / (slug + ".side")).generic_string());
    });
  };
  // The first look comes before create_directories, which would follow a link and make folders on
  // its far side. The second covers folders that did not exist at the first look or were changed
  // in between.
  check_links();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(os_error_text(ec.value())).context(fmt::format("creating {}", folder.string()));
  check_links();
  return claim_free_name(folder, slug, ".side", "-");
}

void write_side_file(const SideProject& project, const fs::path& path) {
  with_context(fmt::format("writing {}", path.string()), [&] {
    // A bare file name has an empty parent path, and then there is no folder to make.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    write_file_atomic(path, write_side_project(project) + "\n");
  });
}

}  // namespace qb::core::webtest::flow
