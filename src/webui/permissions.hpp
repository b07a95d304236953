// Permission catalog, window grant lists and the command access table that
// decides which shell and plugin commands ("plugin:<name>|<command>") the
// page of each window may call. The system's own named commands are outside
// the table: every page of the application may call them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::webui {

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::ordered_json>> scope_allow;
  std::optional<std::vector<nlohmann::ordered_json>> scope_deny;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> members;  // "allow-x" within the entry, or a full "key:identifier" reference
};

struct CatalogEntry {
  std::vector<std::string> commands;  // the module's or plugin's commands
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> sets;  // further named sets
};

// Catalog key ("autostart", "core:window", "core") -> entry, ordered by key.
using Catalog = std::map<std::string, CatalogEntry>;

struct GrantList {
  std::string window;                    // one plain window label
  std::vector<std::string> permissions;  // "core:default", "core:window:allow-hide", ...
};

struct PermissionData {
  Catalog catalog;
  std::vector<GrantList> grants;
};

// Parses the catalog and grant lists; every command C of an entry gets the
// permissions "allow-C" and "deny-C" (each "_" written as "-").
Result<PermissionData> parse_permissions(std::string_view json_text);
const PermissionData& permission_data();  // the embedded data

// The plugin name under which an entry's commands are called: the key for a
// plugin, the part after "core:" for a core module.
std::string plugin_name_of(std::string_view catalog_key);

enum class PageOrigin { local, remote };

struct Grant {
  PageOrigin origin = PageOrigin::local;
  std::vector<std::string> window_patterns;  // glob patterns on the window label
};

struct Scope {
  std::vector<nlohmann::ordered_json> allow;
  std::vector<nlohmann::ordered_json> deny;
};

struct AccessTable {
  std::map<std::string, std::vector<Grant>> allowed;  // command key -> grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, Scope> plugin_scopes;  // plugin name -> scope
};

// Resolves the grant lists against the catalog, lists in the byte order of
// their window labels. Fails on a reference the catalog lacks or a cycle.
Result<AccessTable> resolve_access_table(const PermissionData& data);

// Whole-string glob match: "*" any run of characters, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text);

// The check the shell performs for every command a page sends. The caller
// passes the label of the web view that sent the message, never a label
// taken from the message.
class AccessGate {
 public:
  explicit AccessGate(AccessTable table);

  // True when the page of `window_label` may call `command`: always for
  // commands outside the "plugin:" namespace, else when a grant of the key
  // admits the label.
  bool allowed(std::string_view window_label, std::string_view command, PageOrigin origin = PageOrigin::local) const;

  // allowed() plus the argument scopes: "plugin:opener|open_url" {url} and
  // "plugin:shell|open" {path} pass only addresses the opener scope admits.
  // The error text is what the page's promise is rejected with: "Not
  // allowed to open url <url>" (opener) or "Not allowed to open path
  // <path>" (shell) for an address outside the scope.
  Status check(std::string_view window_label, std::string_view command, const nlohmann::ordered_json& args,
               PageOrigin origin = PageOrigin::local) const;

  bool url_in_opener_scope(std::string_view url) const;

  // The plugin commands the window may call, sorted.
  std::vector<std::string> commands_for(std::string_view window_label) const;
  const AccessTable& table() const { return table_; }

 private:
  AccessTable table_;
};

// The gate over the embedded data, built once (aborts start-up when the
// embedded data does not resolve).
const AccessGate& access_gate();

}  // namespace dovize::webui
