// Test helpers shared by every suite: temporary folders, running the built program
// and other processes with a controlled environment, reading files.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace qb::testing {

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  bool clear_env = false;                                  // start from an empty environment
  std::optional<std::string> stdin_text;                   // else /dev/null
  std::optional<std::filesystem::path> cwd;
  int timeout_seconds = 60;                                // killed (status 137) past this
};

// Runs argv[0] (looked up on PATH when it has no slash) and collects its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A test certificate authority (ca.pem, ca.key) and a server certificate it signed
// (`name`.pem, `name`.key), made with the openssl tool in `dir`. The server certificate is for
// `alt_names`, such as {"IP:10.203.0.1"} or {"DNS:installer.test"}. On failure the tool's
// message goes to `why` and the answer is false (a test then skips).
bool make_test_certificates(const std::filesystem::path& dir, const std::string& name,
                            const std::vector<std::string>& alt_names, std::string* why = nullptr);

// The folder holding the built `quillbarrow` and its `qb` hard link.
std::filesystem::path bin_dir();
// The built `qb`.
std::filesystem::path qb_path();
// The repository's root folder.
std::filesystem::path source_dir();
// The npm packages folder (node_modules).
std::filesystem::path node_modules();
// `command` under a session bus of its own and an X server of its own with a screen of `screen`
// ("1280x800x24"). The server picks its display itself, so tests side by side never share one
// (tests/programs/own_display.py).
std::vector<std::string> on_own_desktop(const std::vector<std::string>& command,
                                        const std::string& screen = "1280x800x24");

// Runs the built `qb` with `args` and QUILLBARROW_HOME set to `data_dir` (unless options set it).
ProcessResult run_qb(const std::vector<std::string>& args, const std::filesystem::path& data_dir,
                     ProcessOptions options = {});

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& contents);
// One running process and one of its files in /proc (`cmdline`, `environ`, `stat`).
struct ProcessFile {
  pid_t pid = 0;
  std::string text;
};
// That file of every running process; a process that ends or hides it meanwhile is left out.
std::vector<ProcessFile> process_files(const std::string& file);
// The process id that a program writes to `file`, once the file holds its first line; -1, with a
// test failure, when none comes within 10 s.
int wait_for_pid_file(const std::filesystem::path& file);
// How many descriptors this process holds open now.
int open_descriptors();
// The permission bits (07777) of `path`; a path that cannot be read fails the test and gives 0.
unsigned mode_of(const std::filesystem::path& path);

// A Unix stream socket listening at `path`, whose socket file stays there as a server's does;
// the socket closes when the value goes. Throws std::runtime_error when it cannot be made.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::filesystem::path& path);
  ~ListeningSocket();
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

 private:
  int fd_ = -1;
};

// Runs `body` in a forked child and gives the peak memory it added to what the child held before,
// in KiB; -1 when `body` answered false or the child did not report.
long child_peak_extra_kb(const std::function<bool()>& body);
// Runs `body` in a forked child and gives the peak memory of the largest program that `body` ran
// by run_process (run_qb included), its waited-for children with it, from the program's own
// start, in KiB; -1 as for child_peak_extra_kb.
long grandchild_peak_kb(const std::function<bool()>& body);

}  // namespace qb::testing
