// The fixed pieces around a written test: the answer schema and its checks, the project made of
// a checked answer, what counts as a fault of the test's own steps, and saving and reading
// .side files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/webtest/addresses.hpp"
#include "core/webtest/side.hpp"
#include "platform/json/json.hpp"

namespace qb::core::webtest::flow {

struct PlannedCommand {
  std::string command;
  std::string target;
  std::string value;
};

struct TestPlanOutput {
  std::string name;
  std::vector<PlannedCommand> commands;
};

// The JSON schema a test writer's answer must follow.
Json test_plan_schema();
// The first rule the answer breaks: "test has no commands", "test must start with open, not {}",
// "unsupported command {}", "{} needs a target", "test checks nothing (no assert/verify command)".
void check_generated_test(const TestPlanOutput& plan);
// Where the answer's commands go, on `rule` for the page under test `page`: the first command
// that leaves it gives "test must stay on {origin}: {command} {target}".
void check_test_stays(const TestPlanOutput& plan, const OriginRule& rule, std::string_view page);

SideCommand new_side_command(std::string_view command, std::string_view target, std::string_view value);
// One test of that name in one "Default Suite"; the URL as the project's only address.
SideProject new_side_project(std::string_view name, std::string_view url, std::vector<SideCommand> commands);

// The error text names a fault of the test's own steps ("not found", "timed out", ...).
bool is_test_fault(std::string_view error);

// The name of a saved test: lower-case letters and digits joined by "-", at most 50 characters,
// "test" when nothing is left.
std::string test_file_slug(std::string_view name);
// The folder saved tests go to: tests/quillbarrow of the repository `folder` lies in, else the
// data folder's tests.
struct TestsFolder {
  std::filesystem::path path;
  // The repository's root, below which no link is followed on the way to a saved test: a link
  // in a repository would carry the file anywhere the user can write.
  std::optional<std::filesystem::path> repo_root;
};
TestsFolder generated_tests_folder(const std::filesystem::path& folder);
// The only folder whose files a written test may hand to a file input: "test-data" in the folder
// saved tests go to (tests/quillbarrow/test-data of the repository, else the data folder's
// tests/test-data). Nothing is made.
std::filesystem::path test_data_folder(const std::filesystem::path& folder);
// Creates "{slug}.side" in `folder` exclusively (the folder made when missing), else
// "{slug}-2.side", "-3" and so on, and returns its path: two saves never share a file. With
// `no_links_below`, a folder between it and the file that is a link is refused before anything
// is made: "saving the test below {root}: {path} is a link; not writing through it".
std::filesystem::path claim_generated_test_path(const std::filesystem::path& folder, std::string_view name,
                                                const std::optional<std::filesystem::path>& no_links_below = std::nullopt);

// The project as two-space indented JSON and a line feed, written whole through a temporary
// file; the folder is made when missing. "writing {}" over the error.
void write_side_file(const SideProject& project, const std::filesystem::path& path);

}  // namespace qb::core::webtest::flow
