// A stand-in for the Claude Code program in print mode, for the memory summariser's tests.
//
// It reads its standard input to the end, appends one JSON line to $FAKE_CLAUDE_LOG with
// {"argv": [...], "cwd": "...", "env": {NAME: value, ...}, "stdin": "..."} and then acts after
// $FAKE_CLAUDE_MODE:
//   json (default)  prints {"result": "  summary text  ", "usage": {...}} and exits 0
//   no-usage        prints {"result": "summary text"} and exits 0
//   text            prints "plain answer" (no JSON) and exits 0
//   empty-result    prints {"result": ""}, writes "nothing to say" to standard error, exits 0
//   fail            writes "bad login" to standard error and exits 3
//   hang            starts a child that sleeps, writes "{own pid} {child pid}" to $FAKE_CLAUDE_PIDS
//                   and sleeps without answering
//   flood           writes to standard output without end
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void log_call(int argc, char** argv, const std::string& input) {
  std::string path = env_or("FAKE_CLAUDE_LOG", "");
  if (path.empty()) return;
  nlohmann::json line = {{"argv", nlohmann::json::array()}, {"env", nlohmann::json::object()}};
  for (int i = 0; i < argc; ++i) line["argv"].push_back(argv[i]);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    line["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  line["cwd"] = std::filesystem::current_path().string();
  line["stdin"] = input;
  std::ofstream(path, std::ios::app) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = env_or("FAKE_CLAUDE_MODE", "json");
  if (mode == "hang") {
    pid_t child = fork();
    if (child == 0) {
      for (;;) pause();
    }
    std::ofstream(env_or("FAKE_CLAUDE_PIDS", "/dev/null")) << getpid() << " " << child << "\n";
    for (;;) pause();
  }
  if (mode == "flood") {
    std::string chunk(65536, 'y');
    for (;;)
      if (fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) return 1;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  log_call(argc, argv, input);
  if (mode == "json") {
    std::cout << R"({"type":"result","result":"  summary text  ","usage":{"input_tokens":12,)"
              << R"("cache_creation_input_tokens":3,"cache_read_input_tokens":40,"output_tokens":7}})" << "\n";
  } else if (mode == "no-usage") {
    std::cout << R"({"result":"summary text"})" << "\n";
  } else if (mode == "text") {
    std::cout << "  plain answer\n";
  } else if (mode == "empty-result") {
    std::cout << R"({"result":"","usage":{"input_tokens":1}})" << "\n";
    std::cerr << "nothing to say\n";
  } else if (mode == "fail") {
    std::cerr << "bad login\n";
    return 3;
  }
  return 0;
}
