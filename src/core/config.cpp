/*
 * Reads config.toml into a Config and writes the relay settings back to it. Loading parses the
 * text, then copies the known keys table by table over a default Config, so an absent key keeps
 * its default and a key of the wrong type fails with its name and position. Saving edits the
 * parsed TOML document rather than a Config, so tables and keys unknown to this code survive. The
 * last functions stand apart: they pick the relay token, mask a token, and recognize loopback
 * addresses and their ports.
 */
#include "core/config.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "core/data_dir.hpp"
#include "platform/error.hpp"
#include "platform/fs/files.hpp"
#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "platform/toml/toml.hpp"

namespace qb::core {
namespace fs = std::filesystem;

namespace {

const char* type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "nothing";
  }
}

// The message starts from where the node begins in the source, so it leads the user to the faulty
// value and not just to its key.
[[noreturn]] void value_fault(const toml::node& node, std::string_view key, const std::string& what) {
  throw Error(toml_error_text(node.source().begin, fmt::format("{} for key `{}`", what, key)));
}

[[noreturn]] void type_fault(const toml::node& node, std::string_view key, std::string_view expected) {
  value_fault(node, key, fmt::format("invalid type: {}, expected {}", type_name(node.type()), expected));
}

// One table of the document: reads its known keys, ignores the rest.
class TableReader {
 public:
  // Holds the table by reference, so the parsed document must outlive the reader. The name serves
  // error messages alone: "sync" and "relay" become `sync.relay`.
  TableReader(const toml::table& table, std::string_view name) : table_(table), name_(name) {}

  const toml::node* get(std::string_view key) const { return table_.get(key); }
  std::string path(std::string_view key) const { return fmt::format("{}.{}", name_, key); }

  // An absent key leaves `out` untouched, which is how defaults survive; the other readers here
  // follow the same rule.
  void text(std::string_view key, std::string& out) const {
    if (auto* node = get(key)) out = string_of(*node, key);
  }
  void text(std::string_view key, std::optional<std::string>& out) const {
    if (auto* node = get(key)) out = string_of(*node, key);
  }
  void unsigned_int(std::string_view key, uint64_t& out) const {
    if (auto* node = get(key)) out = unsigned_of(*node, key);
  }
  void unsigned_int(std::string_view key, std::optional<uint64_t>& out) const {
    if (auto* node = get(key)) out = unsigned_of(*node, key);
  }
  void boolean(std::string_view key, bool& out) const {
    if (auto* node = get(key)) {
      auto* value = node->as_boolean();
      if (!value) type_fault(*node, path(key), "a boolean");
      out = value->get();
    }
  }
  void text_list(std::string_view key, std::vector<std::string>& out) const {
    auto* node = get(key);
    if (!node) return;
    auto* array = node->as_array();
    if (!array) type_fault(*node, path(key), "an array of strings");
    // Collected aside so that `out` is replaced in one step once every item has proved to be a
    // string. The file's list replaces the default instead of adding to it, and an empty array
    // clears it.
    std::vector<std::string> items;
    for (const auto& item : *array) items.push_back(string_of(item, key));
    out = std::move(items);
  }

  std::string string_of(const toml::node& node, std::string_view key) const {
    auto* value = node.as_string();
    if (!value) type_fault(node, path(key), "a string");
    return value->get();
  }

 private:
  uint64_t unsigned_of(const toml::node& node, std::string_view key) const {
    // A float such as 30.0 is a type error here, not rounded. TOML integers are signed 64-bit, so
    // once negatives are refused the cast below loses nothing.
    auto* value = node.as_integer();
    if (!value) type_fault(node, path(key), "a non-negative integer");
    int64_t n = value->get();
    if (n < 0) value_fault(node, path(key), fmt::format("invalid value: integer `{}`, expected a non-negative integer", n));
    return static_cast<uint64_t>(n);
  }

  const toml::table& table_;
  std::string name_;
};

// Uses the type's own stream output, which for TOML dates and times is their TOML text.
template <typename T>
std::string printed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Any TOML value as JSON. Dates and times have no JSON form and travel as their TOML text;
// an infinite or NaN float has none either and is refused rather than turned into null.
nlohmann::json json_of(const toml::node& node, std::string_view key) {
  switch (node.type()) {
    case toml::node_type::table: {
      nlohmann::json object = nlohmann::json::object();
      // Nested values are passed the outer key, so an error deep inside names the whole setting
      // while its position points at the exact value.
      for (const auto& [name, value] : *node.as_table()) object[std::string(name.str())] = json_of(value, key);
      return object;
    }
    case toml::node_type::array: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& item : *node.as_array()) array.push_back(json_of(item, key));
      return array;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: {
      double value = node.as_floating_point()->get();
      if (!std::isfinite(value)) value_fault(node, key, "invalid value: a float that is infinite or NaN has no JSON form");
      return value;
    }
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date: return printed(node.as_date()->get());
    case toml::node_type::time: return printed(node.as_time()->get());
    case toml::node_type::date_time: return printed(node.as_date_time()->get());
    default: return nullptr;
  }
}

// The top-level table `name`, or nothing when the document has none.
const toml::table* section(const toml::table& doc, std::string_view name) {
  auto* node = doc.get(name);
  if (!node) return nullptr;
  // A top-level `llm = 3` fails here as an integer where a table was expected, instead of being
  // ignored.
  if (!node->is_table()) type_fault(*node, name, "a table");
  return node->as_table();
}

Config config_from(const toml::table& doc) {
  Config config;
  if (auto* table = section(doc, "llm")) {
    TableReader r(*table, "llm");
    if (auto* node = r.get("mode")) {
      std::string text = r.string_of(*node, "mode");
      auto mode = from_word<LlmMode>(text);
      if (!mode) value_fault(*node, r.path("mode"), unknown_variant_text(text, words<LlmMode>()));
      config.llm.mode = *mode;
    }
    r.text("ollama_host", config.llm.ollama_host);
    r.text("local_model", config.llm.local_model);
    r.text("claude_model", config.llm.claude_model);
    r.text("claude_fast_model", config.llm.claude_fast_model);
  }
  if (auto* table = section(doc, "test")) {
    TableReader r(*table, "test");
    r.text("webdriver_url", config.test.webdriver_url);
    r.text("browser", config.test.browser);
    // Any TOML type is accepted here, since the value is carried as free-form JSON.
    if (auto* node = r.get("capabilities")) config.test.capabilities = json_of(*node, r.path("capabilities"));
    r.unsigned_int("timeout_secs", config.test.timeout_secs);
    r.unsigned_int("remote_timeout_secs", config.test.remote_timeout_secs);
  }
  if (auto* table = section(doc, "sync")) {
    TableReader r(*table, "sync");
    r.text("device_name", config.sync.device_name);
    r.boolean("relay", config.sync.relay);
    r.text_list("relay_urls", config.sync.relay_urls);
    r.text("relay_token", config.sync.relay_token);
    // Read as text first because the setting is a path, which TableReader has no overload for.
    std::optional<std::string> ca_file;
    r.text("relay_ca_file", ca_file);
    if (ca_file) config.sync.relay_ca_file = fs::path(*ca_file);
  }
  return config;
}

fs::path config_path() { return data_dir() / "config.toml"; }

// The file's text, or nothing when it does not exist. Errors: "reading {path}".
std::optional<std::string> read_config_text(const fs::path& path) {
  auto text = read_file_if_exists(path);
  if (text && !is_utf8(*text)) {
    Error e("the file is not valid UTF-8 text");
    e.context("reading " + path.string());
    throw e;
  }
  return text;
}

toml::table parse_config_text(const fs::path& path, std::string_view text) {
  return with_context("parsing " + path.string(), [&] { return parse_toml(text); });
}

// `bytes` as UTF-8 text, each byte that starts no valid character replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the character's length. 0x80 to 0xC1 and anything above 0xF4 can't start
    // a valid character, so they get 0.
    size_t n = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
             : lead >= 0xF0 && lead <= 0xF4                     ? 4
                                                                : 0;
    // The length test comes first because substr would silently shorten a character cut off at the
    // end. is_utf8 then checks the following bytes.
    if (n > 0 && i + n <= bytes.size() && is_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Skips one byte, not n, so good text after a broken character is kept: E2 82 41 becomes two
      // replacement marks and then "A".
      ++i;
    }
  }
  return out;
}

}  // namespace

Config Config::load() {
  fs::path path = config_path();
  auto text = read_config_text(path);
  // A missing file is no error and means all defaults.
  if (!text) return Config{};
  // config_from runs inside the context too, so a wrong type is reported with the file's path just
  // like a syntax error.
  return with_context("parsing " + path.string(), [&] { return config_from(parse_toml(*text)); });
}

fs::path save_relay_settings(const std::vector<std::string>& urls, const std::optional<std::string>& token,
                             const std::optional<fs::path>& ca_file) {
  // The file must stay loadable: TOML strings are UTF-8, and a token is never altered to fit.
  for (const auto& url : urls) {
    // Checked before the file is read or written, so a refused value leaves it as it was.
    if (!is_utf8(url)) fail("a relay URL must be UTF-8 text");
  }
  if (token && !is_utf8(*token)) fail("a relay token must be UTF-8 text");

  fs::path path = config_path();
  toml::table doc;
  if (auto text = read_config_text(path)) doc = parse_config_text(path, *text);

  // Makes sure the lookup below finds a node; as_table then gives null if "sync" is some other
  // type.
  if (!doc.contains("sync")) doc.insert("sync", toml::table{});
  auto* sync = doc.get("sync")->as_table();
  if (!sync) fail("[sync] in config.toml is not a table");
  // Old values are cleared first, so a token or CA file left out of this call doesn't linger
  // beside the new URLs.
  sync->erase("relay_urls");
  sync->erase("relay_token");
  sync->erase("relay_ca_file");
  bool with_token = false;
  // With no URLs nothing is put back: a token or CA file passed along is not stored, and the
  // `relay` flag keeps its value.
  if (!urls.empty()) {
    sync->insert_or_assign("relay", true);
    toml::array list;
    for (const auto& url : urls) list.push_back(url);
    sync->insert_or_assign("relay_urls", std::move(list));
    if (token && !token->empty()) {
      sync->insert_or_assign("relay_token", *token);
      with_token = true;
    }
    // A path's raw bytes needn't be UTF-8, but a TOML string must be.
    if (ca_file) sync->insert_or_assign("relay_ca_file", lossy_utf8(ca_file->native()));
  }
  // Checked by reading it back: a file that no longer loads would stop every command, this one too.
  std::string text = with_context("writing " + path.string(), [&] { return toml_text(doc); });

  fs::path folder = path.parent_path();
  if (folder.empty()) fail("no config folder");
  create_data_dir(folder);
  std::error_code ec;

  // A link to a config kept elsewhere stays a link: the file it names is replaced.
  fs::path target = path;
  // With an error code, a missing file simply counts as no link instead of throwing.
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::canonical(path, ec);
    // A link that can't be resolved leaves the target at the config path itself.
    if (!ec) target = resolved;
  }
  // The mode the file has is kept, except that a file holding a token is readable by its
  // owner only; a mode is only ever narrowed.
  std::optional<fs::perms> mode;
  struct stat st;
  // Looks at the resolved target, so the mode is that of the file being replaced and not of a link
  // to it.
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (with_token) {
    // 0644 becomes 0600, 0400 stays 0400, and a new file gets 0600. Without a token `mode` stays
    // empty.
    mode = static_cast<fs::perms>(exists ? (st.st_mode & 0600) : 0600);
  }
  write_file_atomic(target, text, mode);
  return path;
}

std::optional<std::string> relay_token_override(const SyncConfig& sync) {
  // An unset, empty or non-UTF-8 variable falls through to the configured token. The value is not
  // trimmed.
  if (const char* env = std::getenv("QUILLBARROW_RELAY_TOKEN"); env && *env && is_utf8(env)) return std::string(env);
  if (sync.relay_token && !sync.relay_token->empty()) return sync.relay_token;
  return std::nullopt;
}

std::string redact_token(std::string_view token) {
  // Only a long token may show its tail: four characters of a short one would be too much of it.
  if (token.size() < 16 || !is_utf8(token)) return "****";
  // A token of sixteen characters, "abcdefghijklmnop", shows as "****mnop".
  return "****" + std::string(token.substr(token.size() - 4));
}

bool is_loopback_host(std::string_view text) {
  std::string_view rest = text;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    if (auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  }
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    // Brackets protect the colons of an IPv6 address from being read as a port: "[::1]:8080" gives
    // "::1", while an unbracketed "::1" gives an empty host and no match.
    rest.remove_prefix(1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = rest.substr(0, rest.find_first_of("/:"));
  }
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// Two different answers: nothing for a host that isn't loopback, and an address with LocalAddr's
// default port when the port is missing or unusable.
std::optional<LocalAddr> parse_local_addr(std::string_view text) {
  if (!is_loopback_host(text)) return std::nullopt;
  std::string_view port = text;
  if (auto colon = port.rfind(':'); colon != std::string_view::npos) port = port.substr(colon + 1);
  while (!port.empty() && port.back() == '/') port.remove_suffix(1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  LocalAddr addr;
  if (port.empty()) return addr;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return addr;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Tested after every digit, which also keeps the sum from overflowing: at most 65535 * 10 + 9
    // is ever reached. "70000" returns the default port.
    if (value > 65535) return addr;
  }
  addr.port = static_cast<uint16_t>(value);
  return addr;
}

}  // namespace qb::core
