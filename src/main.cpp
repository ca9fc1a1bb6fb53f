#include "cli/entry.hpp"

int main(int argc, char** argv) { return qb::cli::program_main(argc, argv); }
