// Web test projects as `.side` files hold them: the project, its suites, tests and commands, with
// the defaults a document may leave out, the reader of a document and the indented writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qb::core::webtest {

// A fresh id in the version 4 UUID form: 36 lower-case characters, 122 random bits.
std::string side_id();

struct SideCommand {
  std::string id;  // a command without one keeps it empty
  std::string comment;
  std::string command;
  std::string target;
  std::vector<std::pair<std::string, std::string>> targets;  // (locator, strategy)
  std::string value;
  bool operator==(const SideCommand&) const = default;
};

struct SideTest {
  std::string id = side_id();
  std::string name;
  std::vector<SideCommand> commands;
  bool operator==(const SideTest&) const = default;
};

struct SideSuite {
  std::string id = side_id();
  std::string name;
  bool persist_session = false;
  bool parallel = false;
  uint64_t timeout = 300;
  std::vector<std::string> tests;
  bool operator==(const SideSuite&) const = default;
};

struct SideProject {
  std::string id = side_id();
  std::string version = "2.0";
  std::string name;
  std::string url;
  std::vector<SideTest> tests;
  std::vector<SideSuite> suites;
  std::vector<std::string> urls;
  std::vector<nlohmann::json> plugins;  // carried as read
  bool operator==(const SideProject&) const = default;
};

// One action of the browser recorder.
struct RecordedStep {
  std::string command;
  std::string target;
  std::string value;
  bool operator==(const RecordedStep&) const = default;
};

// Reads a whole document (object or field-array form at every level; missing keys take their
// defaults; unknown keys skipped). Throws the reader's message with " at line {} column {}".
SideProject read_side_project(std::string_view text);

// Every field in declaration order, two blanks per level, no line break at the end.
std::string write_side_project(const SideProject& project);

// {"command", "target", "value"}.
nlohmann::json to_json(const RecordedStep& step);
nlohmann::json to_json(const std::vector<RecordedStep>& steps);

}  // namespace qb::core::webtest
