/*
 * Turns a capability into lists of grants per command key, then decides calls by looking their key
 * up in those lists. resolve_capability() walks the named permissions and sets, and
 * CommandAuthority keeps the resulting table beside the manifests. A call goes through
 * check_call() to resolve_grants(), where a matching denial beats every allowance; after that an
 * allowance must fit both the caller's origin and its window or webview label. The two halves meet
 * only in the text command_key() makes, so a key spelled otherwise finds no grant.
 */
#include "desktop/shell/grants.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace qb::desktop::shell {

namespace {

bool context_matches(const CommandGrant& grant, const CallOrigin& origin) {
  if (!grant.remote_url) return !origin.remote;
  return origin.remote && grant.remote_url->matches(origin.url);
}

// An empty list matches nothing, so a capability that names no webviews relies on its window
// patterns alone.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
  for (const auto& pattern : patterns)
    if (pattern.matches(label)) return true;
  return false;
}

// Good for one resolve(), which moves the table out at its end. Both arguments are held by
// reference and must outlive the resolver.
class CapabilityResolver {
 public:
  CapabilityResolver(const ManifestTable& manifests, const Capability& capability)
      : manifests_(manifests), capability_(capability) {}

  GrantTable resolve() {
    for (const auto& [manifest_key, identifier] : capability_.permissions) add(manifest_key, identifier, 0);
    return std::move(table_);
  }

 private:
  // remote_url and scope_id stay unset, so every grant made here is for local pages only.
  CommandGrant grant() const {
    CommandGrant g;
    for (const auto& label : capability_.windows) g.windows.emplace_back(label);
    for (const auto& label : capability_.webviews) g.webviews.emplace_back(label);
    return g;
  }

  // A set's member: unqualified within its own manifest, else "{manifest key}:{identifier}".
  void add_member(const std::string& manifest_key, const std::string& member, int depth) {
    // Split at the last colon because a manifest key can hold one itself:
    // core:window:allow-set-theme gives core:window and allow-set-theme.
    auto colon = member.rfind(':');
    if (colon == std::string::npos) return add(manifest_key, member, depth);
    add(member.substr(0, colon), member.substr(colon + 1), depth);
  }

  void add(const std::string& manifest_key, const std::string& identifier, int depth) {
    // The capability's own entries start at 0 and each set adds 1, so a cycle ends in this error
    // at depth 17 instead of exhausting the stack.
    if (depth > 16) throw Error(fmt::format("permission set {}:{} contains itself", manifest_key, identifier));
    auto manifest = manifests_.find(manifest_key);
    if (manifest == manifests_.end()) throw Error(fmt::format("no permission manifest `{}`", manifest_key));
    const auto& m = manifest->second;
    const PermissionGroup* set = nullptr;
    if (m.default_set && m.default_set->identifier == identifier) set = &*m.default_set;
    // The default set wins over a further set of the same name, and either wins over a permission.
    if (auto it = m.further_sets.find(identifier); !set && it != m.further_sets.end()) set = &it->second;
    if (set) {
      for (const auto& member : set->members) add_member(manifest_key, member, depth + 1);
      return;
    }
    auto permission = m.permissions.find(identifier);
    if (permission == m.permissions.end())
      throw Error(fmt::format("no permission `{}:{}`", manifest_key, identifier));
    const auto& p = permission->second;
    bool has_commands = !p.allowed_commands.empty() || !p.denied_commands.empty();
    if (p.allowed_scope || p.denied_scope) {
      // Grants made here carry no scope_id, so a scope meant for particular commands could not be
      // tied to them.
      if (has_commands)
        throw Error(fmt::format("permission `{}:{}` scopes its own commands, which this table cannot hold",
                                manifest_key, identifier));
      // The entry is created even when the scope lists are empty; global_scope() then returns an
      // empty scope, not null.
      auto& scope = table_.global_scopes[manifest_key];
      if (p.allowed_scope) scope.allow.insert(scope.allow.end(), p.allowed_scope->begin(), p.allowed_scope->end());
      if (p.denied_scope) scope.deny.insert(scope.deny.end(), p.denied_scope->begin(), p.denied_scope->end());
    }
    for (const auto& command : p.allowed_commands) table_.allowed[command_key(manifest_key, command)].push_back(grant());
    for (const auto& command : p.denied_commands) table_.denied[command_key(manifest_key, command)].push_back(grant());
  }

  const ManifestTable& manifests_;
  const Capability& capability_;
  GrantTable table_;
};

}  // namespace

Capability windows_capability() {
  return Capability{
      .windows = {"main", "microbrowser"},
      .webviews = {},
      .permissions = {{"core", "default"},
                      {"opener", "default"},
                      {"process", "allow-restart"},
                      {"updater", "default"},
                      {"core:window", "allow-start-dragging"},
                      {"core:window", "allow-set-fullscreen"},
                      {"core:window", "allow-set-theme"},
                      {"core:window", "allow-is-fullscreen"},
                      {"core:window", "allow-internal-toggle-maximize"}},
  };
}

GrantTable resolve_capability(const ManifestTable& manifests, const Capability& capability) {
  return CapabilityResolver(manifests, capability).resolve();
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  return fmt::format("plugin:{}|{}", module_of_manifest(manifest_key), command);
}

CommandAuthority::CommandAuthority(ManifestTable manifests, GrantTable grants)
    : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

std::optional<std::vector<CommandGrant>> CommandAuthority::resolve_grants(std::string_view key,
                                                                          std::string_view window,
                                                                          std::string_view webview,
                                                                          const CallOrigin& origin) const {
  // Only the origin is compared here: a denial's window and webview patterns play no part, so it
  // refuses the key for every window.
  if (auto denied = grants_.denied.find(std::string(key)); denied != grants_.denied.end())
    for (const auto& grant : denied->second)
      if (context_matches(grant, origin)) return std::nullopt;
  auto allowed = grants_.allowed.find(std::string(key));
  if (allowed == grants_.allowed.end()) return std::nullopt;
  std::vector<CommandGrant> kept;
  for (const auto& grant : allowed->second)
    if (context_matches(grant, origin) && (any_matches(grant.webviews, webview) || any_matches(grant.windows, window)))
      kept.push_back(grant);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::vector<CommandGrant> CommandAuthority::check_call(std::string_view key, std::string_view window,
                                                       std::string_view webview, const CallOrigin& origin) const {
  std::optional<std::vector<CommandGrant>> grants;
  bool app_checked;
  {
    std::lock_guard lock(mutex_);
    grants = resolve_grants(key, window, webview, origin);
    app_checked = grants_.app_commands_checked;
  }
  // resolve_capability() leaves app_commands_checked false, so with its table a local call to a
  // key without the prefix passes with an empty list even when no grant names it.
  bool checked = key.starts_with("plugin:") || origin.remote || app_checked;
  if (checked && !grants) throw Error(fmt::format("Command {} not allowed by ACL", key));
  return grants ? std::move(*grants) : std::vector<CommandGrant>{};
}

// The pointer leads into grants_, so it must not be kept longer than this authority.
const ResolvedScope* CommandAuthority::global_scope(std::string_view manifest_key) const {
  auto it = grants_.global_scopes.find(std::string(manifest_key));
  return it == grants_.global_scopes.end() ? nullptr : &it->second;
}

}  // namespace qb::desktop::shell
