// Files arriving in a session's folder from outside: an upload (its content sent as base64) and
// an import (files and folders copied from elsewhere on this computer). When the name is taken,
// the caller's choice decides: report the conflict ("ask", the default), "replace" the file (never
// a folder), or "keep_both" under the first free "{stem} {n}{.ext}" name.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qb::session::workspace {

// The longest base64 text an upload takes: the form of 10 MiB.
inline constexpr size_t kMaxUploadText = 13981016;

struct PlacedFile {
  std::optional<std::string> path;  // none on a conflict
  bool conflict = false;
};
void to_json(nlohmann::ordered_json& out, const PlacedFile& placed);

// Where an incoming entry named `target` goes: the target, a numbered free name, or nothing (a
// conflict). Throws "a folder named {name} is there" when "replace" meets a folder.
std::optional<std::filesystem::path> place_incoming(const std::filesystem::path& target,
                                                    const std::optional<std::string>& on_conflict);

// Copies a file or a whole folder; links inside a folder are not copied, nor anything that is
// not a regular file or a folder. Throws "can't copy {source}" (system error as cause) or the
// system error of making a folder.
void copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination);

// Writes the decoded `data` at `path` of the session folder. Throws "too large to upload (10 MB
// at most)", "the upload is damaged" and the folder rules' and writer's errors.
PlacedFile file_upload(const std::string& folder, const std::string& path, const std::string& data,
                       const std::optional<std::string>& on_conflict);

// Copies each source into `dir` of the session folder (blank: the folder itself), one entry per
// source that has a final name. Throws "{source} isn't there", "a folder can't be copied into
// itself" and the copy's errors; what earlier sources copied stays.
std::vector<PlacedFile> file_import(const std::string& folder, const std::string& dir,
                                    const std::vector<std::string>& sources,
                                    const std::optional<std::string>& on_conflict);

}  // namespace qb::session::workspace
