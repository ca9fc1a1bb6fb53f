// Which shell commands the app's windows may invoke. The grants come from one capability
// resolved against the permission manifests when the app starts; every call a page makes is
// checked here before its command runs.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/manifests.hpp"
#include "platform/fs/wildmatch.hpp"
#include "platform/json/json.hpp"

namespace qb::desktop::shell {

// Where a call comes from: one of the app's own pages, or a page at an outside URL.
struct CallOrigin {
  bool remote = false;
  std::string url;  // the page's URL when remote

  static CallOrigin local() { return {}; }
  static CallOrigin remote_page(std::string page_url) { return {true, std::move(page_url)}; }
};

// A glob matched against a whole label (or URL), letters compared as they are.
struct LabelPattern {
  explicit LabelPattern(std::string text) : source(std::move(text)), compiled(source, WildMode::name) {}
  bool matches(std::string_view label) const { return compiled.matches(label); }
  bool operator==(const LabelPattern& other) const { return source == other.source; }

  std::string source;
  WildPattern compiled;
};

struct CommandGrant {
  std::optional<LabelPattern> remote_url;  // none: the grant is for the app's own pages
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<uint64_t> scope_id;

  bool operator==(const CommandGrant&) const = default;
};

struct ResolvedScope {
  std::vector<Json> allow;
  std::vector<Json> deny;
  bool operator==(const ResolvedScope&) const = default;
};

// Command keys are "plugin:{module}|{command}".
using CommandGrants = std::map<std::string, std::vector<CommandGrant>>;

struct GrantTable {
  CommandGrants allowed;
  CommandGrants denied;
  std::map<uint64_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;  // by manifest key
  bool app_commands_checked = false;  // whether the app's own commands are checked for local pages
};

// The permissions and sets a capability names, each as (manifest key, identifier).
struct Capability {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<std::pair<std::string, std::string>> permissions;
};

// The one capability of the app's windows "main" and "microbrowser" for local pages.
Capability windows_capability();

// Resolves `capability` against the manifests: each permission named (a set standing for all its
// members) adds one grant under each command it allows; a scope-only permission adds its entries
// to its manifest's global scope. Throws when a reference names nothing in the table.
GrantTable resolve_capability(const ManifestTable& manifests, const Capability& capability);

// The command key of `command` in the module of `manifest_key`.
std::string command_key(std::string_view manifest_key, std::string_view command);

class CommandAuthority {
 public:
  CommandAuthority(ManifestTable manifests, GrantTable grants);

  // The grants that let this caller invoke `key` (copies, in list order), or none.
  std::optional<std::vector<CommandGrant>> resolve_grants(std::string_view key, std::string_view window,
                                                          std::string_view webview, const CallOrigin& origin) const;

  // Checks one call from a page. A "plugin:" key is always checked; any other key is one of the
  // app's own commands, checked only for a remote page or when the table says so. Returns the
  // grants the command runs with; throws "Command {key} not allowed by ACL" when refused.
  std::vector<CommandGrant> check_call(std::string_view key, std::string_view window, std::string_view webview,
                                       const CallOrigin& origin) const;

  const ManifestTable& manifests() const { return manifests_; }
  const CommandGrants& allowed_commands() const { return grants_.allowed; }
  const CommandGrants& denied_commands() const { return grants_.denied; }
  const std::map<uint64_t, ResolvedScope>& command_scopes() const { return grants_.command_scopes; }
  // The scope of a module as a whole ("opener"); none when it has none.
  const ResolvedScope* global_scope(std::string_view manifest_key) const;
  bool app_commands_checked() const { return grants_.app_commands_checked; }

 private:
  ManifestTable manifests_;
  GrantTable grants_;
  mutable std::mutex mutex_;  // calls from every window are checked one at a time
};

}  // namespace qb::desktop::shell
