// The memory home's folders and files. The home holds the user's learnings, prompts, logs and
// keys, so wherever a setting puts it, what the memory makes there is as private as the data
// folder: folders 0700 and files 0600, whatever the umask. Every writer in the home makes its
// folders and files through these; folders and files already there keep their modes.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/fs/fd.hpp"

namespace qb::memory {

inline constexpr std::filesystem::perms kHomeFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Makes `folder` (the memory home `home`, or a folder in it) when missing: the home and each
// folder between it and `folder` 0700; the missing folders above the home as core::create_folders
// makes them (the data folder private when the home lies in it). A `folder` outside the home is
// made 0700 itself. Errors: "creating {folder}" with the system error as cause.
void create_home_folder(const std::filesystem::path& home, const std::filesystem::path& folder);
inline void create_home(const std::filesystem::path& home) { create_home_folder(home, home); }

// Replaces `file` in the home with `contents` (write_file_atomic, mode 0600), making its folder
// as create_home_folder does. Errors as theirs.
void write_home_file(const std::filesystem::path& home, const std::filesystem::path& file, std::string_view contents);

// Opens `file` in the home with `flags` (O_CLOEXEC added), creating it 0600 when missing, its
// folder as create_home_folder makes it. Errors: "opening {file}" with the system error as
// cause, or create_home_folder's.
UniqueFd open_home_file(const std::filesystem::path& home, const std::filesystem::path& file, int flags);

}  // namespace qb::memory
