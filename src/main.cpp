#include "cli/entry/entry.hpp"
#include "desktop/app/app.hpp"

int main(int argc, char** argv) { return qb::cli::entry::program_main(argc, argv, qb::desktop::app::run_desktop_app); }
