#include "cli/entry/entry.hpp"
#include "desktop/app.hpp"

int main(int argc, char** argv) { return qb::cli::entry::program_main(argc, argv, qb::desktop::run_desktop_app); }
