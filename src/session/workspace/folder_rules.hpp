// How a path a caller names is taken against a session's folder: made absolute, cleared of "."
// and "..", its links resolved, and refused unless it stays inside the folder. Every workspace
// command (listing, view, save, create, rename, delete, upload, import) goes through these, so a
// "..", an absolute path or a link that leads out is refused alike.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::session::workspace {

// The session folder's canonical form (absolute, links resolved): the root every command works
// in. Throws "the session folder {folder} isn't there" with the system error as cause.
std::filesystem::path session_root(const std::string& folder);

// `path` joined to `root` unless absolute, without "." and ".." (a ".." at the top stays there).
// Throws "no path" for an empty or blank path.
std::filesystem::path lexical_path(const std::filesystem::path& root, const std::string& path);

// The resolved path (resolve_links, platform/fs/path_inside.hpp), which is the root or lies inside
// it. Throws "{path} is outside this session's folder" (the path as sent) otherwise, and the
// errors above and of resolve_links.
std::filesystem::path resolve_in_folder(const std::filesystem::path& root, const std::string& path);

// For operations on an item itself (delete, rename): its parent resolved, its own name kept (a
// link named last is the link). Throws "{path} is outside this session's folder" unless it lies
// strictly inside the root.
std::filesystem::path resolve_item_in_folder(const std::filesystem::path& root, const std::string& path);

// Whether a component of `path` below the root (of all of it, outside the root) is ".git".
bool inside_git_dir(const std::filesystem::path& root, const std::filesystem::path& path);

// `path` relative to the root in "/" form; "." for the root itself or a path outside it.
std::string folder_relative_text(const std::filesystem::path& root, const std::filesystem::path& path);

// Whether anything is at `path`, looked at without following a link there (a broken link counts).
bool entry_at(const std::filesystem::path& path);

}  // namespace qb::session::workspace
