// The web test commands: `test` (write or load a test, run it, store and print the results) and
// `runs` (the stored runs, or one in detail), with the printers of a run and of a result.
#pragma once

#include "cli/command.hpp"
#include "core/webtest/flow/run_flow.hpp"

namespace qb::cli::commands {

void test_command(const Commands::Test& args);
void runs_command(const Commands::Runs& args);

// The header line and, with `detail`, the verify text, steps, page errors, verdict and files.
void print_test_run(const core::webtest::TestRun& run, bool detail);
void print_test_result(const core::webtest::flow::WebTestResult& result);

}  // namespace qb::cli::commands
