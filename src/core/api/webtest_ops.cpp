// test_runs and screenshot. A screenshot is served only from inside the data folder's
// "screenshots" folder (both sides resolved, links followed), only as a .png, and only up to
// kMaxScreenshotBytes, so a caller cannot read other files or make the process load a huge one.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>

#include "core/api/args.hpp"
#include "core/api/ops.hpp"
#include "core/data_dir.hpp"
#include "core/webtest/test_runs.hpp"
#include "platform/error.hpp"
#include "platform/fs/path_inside.hpp"
#include "platform/text/base64.hpp"

namespace qb::core::api {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxScreenshotBytes = 32ull << 20;

fs::path resolve(const fs::path& path, const char* message) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) {
    Error e(ec.message());
    e.context(message);
    throw e;
  }
  return out;
}

std::string read_capped(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("reading {}: {}", path.string(), std::strerror(errno));
  std::string bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxScreenshotBytes) fail("screenshot is larger than {} MiB", kMaxScreenshotBytes >> 20);
  }
  if (in.bad()) fail("reading {}: read error", path.string());
  return bytes;
}

}  // namespace

json test_runs(store::Store& store, const json& args) {
  const uint64_t count = count_arg(args, "count");
  json runs = json::array();
  for (const webtest::TestRun& run : webtest::list_test_runs(store, static_cast<int64_t>(count)))
    runs.push_back(webtest::to_json(run));
  return {{"runs", std::move(runs)}};
}

json screenshot(const json& args) {
  const fs::path folder = resolve(data_dir() / "screenshots", "no screenshots yet");
  const std::string path = required_text_arg(args, "path");
  const fs::path file = resolve(fs::path(path), "screenshot not found");
  if (!path_inside(file, folder) || file.extension() != ".png") fail("not a screenshot");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) fail("not a screenshot");
  const std::string bytes = read_capped(file);
  return {{"data_url", "data:image/png;base64," + base64_encode(bytes)}};
}

}  // namespace qb::core::api
