/*
 * Gives JSON its one written form, quotes words for a shell, and replaces a file only when its
 * bytes differ.
 */
#include "session/agents/agent_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/dump.hpp"

namespace qb::session::agents {
namespace fs = std::filesystem;

std::string agent_json_text(const Json& value) {
  return dump_json(value, JsonLayout::indented);
}

std::string shell_quote(std::string_view text) {
  // The text it's becomes 'it'\''s': the quote closes, an escaped one follows, and a new one
  // opens. Empty text gives '', still one word.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

void write_if_changed(const fs::path& path, std::string_view bytes) {
  {
    // The inner block closes this reader before the file is replaced. A file that can't be opened
    // or read counts as different.
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!in.bad() && current == bytes) return;
    }
  }
  const fs::path folder = path.parent_path();
  // A bare file name has no parent, so there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
      Error error(os_error_text(ec.value()));
      error.context(fmt::format("create {}", folder.string()));
      throw error;
    }
  }
  write_file_atomic(path, bytes);
}

}  // namespace qb::session::agents
