// The process entry shared by both faces: start-up steps, the choice between the command line
// and the desktop application, and the command-line runner with its error report.
#pragma once

namespace qb::cli {

// main(): legacy environment copy, HOME fallback, face choice; returns the exit status.
int program_main(int argc, char** argv);

}  // namespace qb::cli
