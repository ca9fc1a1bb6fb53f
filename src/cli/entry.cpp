#include "cli/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "platform/legacy_names.hpp"

namespace qb::cli {

namespace {

int report_failure(const Error& e) {
  std::string text = "Error: " + error_report(e) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

// Until the command grammar lands, only the version request is answered.
int cli_main(const std::vector<std::string>& args) {
  if (args.size() == 2 && (args[1] == "--version" || args[1] == "-V")) {
    std::fputs("qb 0.1.0\n", stdout);
    return 0;
  }
  return report_failure(Error("this command is not available yet"));
}

}  // namespace

int program_main(int argc, char** argv) {
  migrate_legacy_env();
  home_fallback();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() > 1 && args[1] == "qb") return cli_main(std::vector<std::string>(args.begin() + 1, args.end()));
  return cli_main(args);
}

}  // namespace qb::cli
