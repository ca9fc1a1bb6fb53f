#include "desktop/launcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "cli/entry/entry.hpp"
#include "platform/error.hpp"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

std::string without_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

fs::path home_folder() {
  const char* home = std::getenv("HOME");
  return home ? fs::path(home) : fs::path();
}

}  // namespace

std::optional<fs::path> launcher_link_for(const fs::path& exe) {
  if (cli::entry::is_qb_file_name(exe.filename().string())) return exe;
  if (!exe.has_parent_path()) return std::nullopt;
  // Installed in the freedesktop layout (and in the build folder) the command is the hard link
  // `qb` beside the program. Nothing is written: the folder may be a prefix no one but the
  // package manager writes to.
  fs::path link = exe.parent_path() / "qb";
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(link, ec)) && fs::equivalent(exe, link, ec)) return link;
  return std::nullopt;
}

std::string launcher_path() {
  static std::once_flag once;
  static std::optional<fs::path> cell;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  std::call_once(once, [&] {
    if (!ec) cell = launcher_link_for(exe);
  });
  if (cell) return cell->string();
  if (ec || !exe.has_parent_path()) return "qb";
  for (const char* candidate : {"../Resources/bin/qb", "../lib/Quillbarrow/bin/qb", "qb"}) {
    fs::path path = exe.parent_path() / candidate;
    if (!fs::is_regular_file(path, ec)) continue;
    fs::path resolved = fs::canonical(path, ec);
    // A symbolic link to the program resolves to its own name, which starts the desktop app.
    if (ec || !cli::entry::is_qb_file_name(resolved.filename().string())) return "qb";
    return resolved.string();
  }
  return "qb";
}

bool path_contains(const std::string& path_value, const fs::path& folder) {
  std::string wanted = without_trailing_slashes(folder.string());
  size_t start = 0;
  for (;;) {
    size_t colon = path_value.find(':', start);
    std::string entry = path_value.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!entry.empty() && without_trailing_slashes(entry) == wanted) return true;
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

void link_qb_into(const fs::path& launcher, const fs::path& link_folder) {
  std::error_code ec;
  fs::create_directories(link_folder, ec);
  if (ec) throw os_error(ec.value(), "creating " + link_folder.string());
  fs::path entry = link_folder / "qb";
  auto status = fs::symlink_status(entry, ec);
  if (fs::exists(status)) {
    if (!fs::is_symlink(status)) throw Error(entry.string() + " already exists and is not a link; remove it first");
    if (!fs::remove(entry, ec) || ec) throw os_error(ec.value(), "removing " + entry.string());
  }
  fs::create_symlink(launcher, entry, ec);
  if (ec) throw os_error(ec.value(), "linking " + entry.string());
}

Json setup_link_qb() {
  fs::path launcher = launcher_path();
  if (!launcher.is_absolute()) throw Error("this build has no qb launcher inside the app");
  fs::path folder = home_folder() / ".local" / "bin";
  link_qb_into(launcher, folder);
  const char* path = std::getenv("PATH");
  return Json{{"link", (folder / "qb").string()}, {"dir_on_path", path && path_contains(path, folder)}, {"added", true}};
}

void link_qb_at_start(const std::function<std::string()>& launcher_of, const fs::path& home) {
  fs::path link_folder = home / ".local" / "bin";
  std::error_code ec;
  fs::path target = fs::read_symlink(link_folder / "wm", ec);
  if (ec || target.filename() != "wm" || !target.has_parent_path()) return;
  fs::path target_bin = target.parent_path();
  if (target_bin.filename() != "bin") return;
  if (target.is_relative()) target_bin = link_folder / target_bin;
  if (!fs::exists(target_bin / "qb", ec)) return;
  if (fs::exists(fs::symlink_status(link_folder / "qb", ec))) return;
  fs::path launcher = launcher_of();
  if (!launcher.is_absolute()) return;
  try {
    link_qb_into(launcher, link_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "couldn't link qb next to wm: %s\n", chain_text(e).c_str());
  }
}

}  // namespace qb::desktop
