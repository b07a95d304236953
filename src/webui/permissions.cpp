/*
 * Decides which commands a window's page may call, working from a permission catalog and a grant
 * list per window. Parsing builds the catalog and creates an allow and a deny permission for each
 * listed command. Resolving then expands the references of each grant list, through nested sets if
 * need be, into a flat table keyed by "plugin:<name>|<command>", plus one scope per plugin. The
 * gate answers from that finished table alone, with denials taking precedence over grants. The
 * shared data and gate are built on first use, and the program aborts if either cannot be built.
 */
#include "webui/permissions.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "core/log.hpp"
#include "webui/data.hpp"

namespace dovize::webui {

using nlohmann::ordered_json;

namespace {

// Permission identifiers use dashes where commands use underscores: "open_url" gives "open-url",
// hence "allow-open-url".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Null counts as an empty list. The second parameter only names the list in error messages.
Result<std::vector<std::string>> string_list(const ordered_json& value, const std::string& what) {
  if (value.is_null()) return std::vector<std::string>{};
  if (!value.is_array()) return err("permissions: " + what + " is not a list");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return err("permissions: " + what + " holds a non-text item");
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

// "core:window" gives "window", while plain "core" lacks the colon and stays as it is.
std::string plugin_name_of(std::string_view catalog_key) {
  constexpr std::string_view core = "core:";
  if (catalog_key.substr(0, core.size()) == core) return std::string(catalog_key.substr(core.size()));
  return std::string(catalog_key);
}

Result<PermissionData> parse_permissions(std::string_view json_text) {
  ordered_json doc = ordered_json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return err("permissions: not a JSON object");
  PermissionData data;
  const auto catalog = doc.find("catalog");
  if (catalog == doc.end() || !catalog->is_object()) return err("permissions: no catalog");
  for (const auto& [key, body] : catalog->items()) {
    if (!body.is_object()) return err("permissions: entry " + key + " is not an object");
    CatalogEntry entry;
    DOVIZE_TRY_ASSIGN(entry.commands, string_list(body.value("commands", ordered_json::array()), key + " commands"));
    for (const auto& command : entry.commands) {
      for (const char* prefix : {"allow-", "deny-"}) {
        Permission p;
        // Only the identifier is dashed; the permission keeps the command as written, since calls
        // are looked up under that spelling.
        p.identifier = prefix + dashed(command);
        (prefix[0] == 'a' ? p.commands_allowed : p.commands_denied).push_back(command);
        // Besides a command listed twice, this catches two that differ only in "_" and "-",
        // because both give the same identifier.
        if (!entry.permissions.emplace(p.identifier, p).second)
          return err("permissions: duplicate " + key + ":" + p.identifier);
      }
    }
    if (auto scoped = body.find("scoped"); scoped != body.end()) {
      if (!scoped->is_object()) return err("permissions: scoped of " + key + " is not an object");
      for (const auto& [id, scope] : scoped->items()) {
        // A scoped permission carries no commands, which is how the resolver later knows to merge
        // its scope. Its identifier shares one namespace with the generated ones, so a clash is
        // refused.
        Permission p;
        p.identifier = id;
        if (auto a = scope.find("allow"); a != scope.end()) p.scope_allow = a->get<std::vector<ordered_json>>();
        if (auto d = scope.find("deny"); d != scope.end()) p.scope_deny = d->get<std::vector<ordered_json>>();
        if (!entry.permissions.emplace(id, p).second) return err("permissions: duplicate " + key + ":" + id);
      }
    }
    entry.default_set.identifier = "default";
    DOVIZE_TRY_ASSIGN(entry.default_set.members,
                      string_list(body.value("default", ordered_json::array()), key + " default"));
    if (auto sets = body.find("sets"); sets != body.end() && sets->is_object()) {
      for (const auto& [id, members] : sets->items()) {
        PermissionSet set{id, {}};
        DOVIZE_TRY_ASSIGN(set.members, string_list(members, key + " set " + id));
        // Members are stored unchecked; an unknown one is reported only when a grant list leads to
        // it during resolving.
        entry.sets.emplace(id, std::move(set));
      }
    }
    data.catalog.emplace(key, std::move(entry));
  }
  const auto grants = doc.find("grants");
  if (grants == doc.end() || !grants->is_array()) return err("permissions: no grant lists");
  for (const auto& g : *grants) {
    // The presence test must come first, because indexing a const JSON object with a missing key
    // is undefined behaviour.
    if (!g.is_object() || !g.contains("window") || !g["window"].is_string()) return err("permissions: bad grant list");
    GrantList list;
    list.window = g["window"].get<std::string>();
    DOVIZE_TRY_ASSIGN(list.permissions,
                      string_list(g.value("permissions", ordered_json::array()), "grants of " + list.window));
    data.grants.push_back(std::move(list));
  }
  return data;
}

const PermissionData& permission_data() {
  static const PermissionData data = [] {
    auto parsed = parse_permissions(data::permissions_json());
    if (!parsed.ok()) {
      log::error("[Permissions] {}", parsed.error());
      std::abort();
    }
    return std::move(parsed).value();
  }();
  return data;
}

namespace {

// Expands the references of one grant list. The table is shared by the resolvers of all lists and
// grows with each, while the window and the stack belong to this list.
struct Resolver {
  const Catalog& catalog;
  AccessTable& table;
  const std::string& window;
  std::vector<std::string> stack;  // references being expanded, to stop cycles

  // Files a grant for this window under each command: "hide" of "core:window" goes to
  // "plugin:window|hide". A permission reached by two routes is added twice, which does not alter
  // the answer, as one matching grant is enough.
  Status add_permission(const std::string& key, const Permission& p) {
    const std::string plugin = plugin_name_of(key);
    auto grant = [&] { return Grant{PageOrigin::local, {window}}; };
    for (const auto& c : p.commands_allowed) table.allowed["plugin:" + plugin + "|" + c].push_back(grant());
    for (const auto& c : p.commands_denied) table.denied["plugin:" + plugin + "|" + c].push_back(grant());
    if ((p.scope_allow || p.scope_deny) && p.commands_allowed.empty() && p.commands_denied.empty()) {
      // Scopes are collected per plugin name, not per window, so entries granted through different
      // windows end up in one scope.
      Scope& scope = table.plugin_scopes[plugin];
      if (p.scope_allow) scope.allow.insert(scope.allow.end(), p.scope_allow->begin(), p.scope_allow->end());
      if (p.scope_deny) scope.deny.insert(scope.deny.end(), p.scope_deny->begin(), p.scope_deny->end());
    }
    return ok_status();
  }

  // A member without a colon belongs to the same catalog entry; one with a colon is a full
  // reference and may lead to another entry.
  Status expand_set(const std::string& key, const PermissionSet& set) {
    for (const auto& member : set.members) {
      DOVIZE_TRY(member.find(':') == std::string::npos ? resolve(key, member) : resolve_reference(member));
    }
    return ok_status();
  }

  // Looks for the identifier first as "default", then among the named sets, then among the
  // permissions, so a set hides a permission of the same name. The stack holds only the references
  // now being expanded: a set that reaches itself is a cycle, but reaching one permission through
  // two sets is allowed.
  Status resolve(const std::string& key, const std::string& id) {
    const std::string full = key + ":" + id;
    if (std::find(stack.begin(), stack.end(), full) != stack.end()) return err("permissions: cycle through " + full);
    auto entry = catalog.find(key);
    if (entry == catalog.end()) return err("permissions: unknown catalog entry " + key);
    stack.push_back(full);
    // The outcome is kept in a variable instead of returned at once, so that the stack is popped
    // on failure too.
    Status result;
    if (id == "default") {
      result = expand_set(key, entry->second.default_set);
    } else if (auto set = entry->second.sets.find(id); set != entry->second.sets.end()) {
      result = expand_set(key, set->second);
    } else if (auto p = entry->second.permissions.find(id); p != entry->second.permissions.end()) {
      result = add_permission(key, p->second);
    } else {
      result = err("permissions: unknown permission " + full);
    }
    stack.pop_back();
    return result;
  }

  Status resolve_reference(const std::string& reference) {
    // Splits at the last colon because catalog keys may contain one: "core:window:allow-hide"
    // gives "core:window" and "allow-hide".
    const auto colon = reference.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == reference.size()) {
      return err("permissions: bad reference " + reference);
    }
    return resolve(reference.substr(0, colon), reference.substr(colon + 1));
  }
};

}  // namespace

Result<AccessTable> resolve_access_table(const PermissionData& data) {
  std::vector<const GrantList*> lists;
  for (const auto& g : data.grants) lists.push_back(&g);
  // Sorts pointers, leaving the data untouched. The sort is stable, so lists for the same window
  // keep their order, and with it the order of their scope entries.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const GrantList* a, const GrantList* b) { return a->window < b->window; });
  AccessTable table;
  for (const GrantList* list : lists) {
    Resolver resolver{data.catalog, table, list->window, {}};
    for (const auto& reference : list->permissions) DOVIZE_TRY(resolver.resolve_reference(reference));
  }
  return table;
}

// Walks both strings and, on a mismatch, returns to the latest star and lets it take one more
// character. For "a*c" and "abcc" the star first takes nothing, then "b", then "bc", after which
// the final "c" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers where the star and its run begin; the run starts out empty.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means failure: "a?" does not match "a".
  return p == pattern.size();
}

AccessGate::AccessGate(AccessTable table) : table_(std::move(table)) {}

namespace {

// A grant counts when its origin is equal and at least one of its patterns matches the label.
// Labels from grant lists pass through here as patterns too, so a "*" in one would act as a
// wildcard.
bool grants_admit(const std::vector<Grant>& grants, std::string_view label, PageOrigin origin) {
  for (const auto& g : grants) {
    if (g.origin != origin) continue;
    for (const auto& pattern : g.window_patterns) {
      if (glob_match(pattern, label)) return true;
    }
  }
  return false;
}

bool is_plugin_command(std::string_view command) { return command.substr(0, 7) == "plugin:"; }

}  // namespace

// Denials are looked up before grants, so a deny permission wins however the window also came by
// the allow. A plugin command in neither map is refused, as is any command from a remote page.
bool AccessGate::allowed(std::string_view window_label, std::string_view command, PageOrigin origin) const {
  if (origin != PageOrigin::local) return false;
  if (!is_plugin_command(command)) return true;
  const std::string key(command);
  if (auto d = table_.denied.find(key); d != table_.denied.end() && grants_admit(d->second, window_label, origin))
    return false;
  auto a = table_.allowed.find(key);
  return a != table_.allowed.end() && grants_admit(a->second, window_label, origin);
}

// A deny match beats an allow match, and a plugin without a scope admits nothing. Only entries
// that are objects with a text "url" take part; others are passed over.
bool AccessGate::url_in_opener_scope(std::string_view url) const {
  auto scope = table_.plugin_scopes.find("opener");
  if (scope == table_.plugin_scopes.end()) return false;
  auto matches = [&](const std::vector<ordered_json>& values) {
    for (const auto& v : values) {
      if (v.is_object() && v.contains("url") && v["url"].is_string() && glob_match(v["url"].get<std::string>(), url))
        return true;
    }
    return false;
  };
  return !matches(scope->second.deny) && matches(scope->second.allow);
}

Status AccessGate::check(std::string_view window_label, std::string_view command, const nlohmann::ordered_json& args,
                         PageOrigin origin) const {
  if (!allowed(window_label, command, origin)) {
    return err("command " + std::string(command) + " not allowed on window " + std::string(window_label));
  }
  // Both commands are held to the opener's scope and differ only in the argument that carries the
  // target and in the error text.
  const char* field = command == "plugin:opener|open_url" ? "url" : command == "plugin:shell|open" ? "path" : nullptr;
  if (field) {
    // Arguments that are not an object are reported as a missing argument, the same as an absent
    // or non-text field.
    auto it = args.is_object() ? args.find(field) : args.end();
    if (it == args.end() || !it->is_string()) return err(std::string("missing argument ") + field);
    const auto target = it->get<std::string>();
    if (!url_in_opener_scope(target)) {
      return err(command == "plugin:shell|open" ? "Not allowed to open path " + target
                                                : "Not allowed to open url " + target);
    }
  }
  return ok_status();
}

std::vector<std::string> AccessGate::commands_for(std::string_view window_label) const {
  std::vector<std::string> out;
  for (const auto& [key, grants] : table_.allowed) {
    // The key alone is not enough: its grants may belong to other windows, or a denial may cancel
    // them. The map's order makes the result sorted.
    if (allowed(window_label, key)) out.push_back(key);
  }
  return out;
}

// The first call also triggers parsing of the permission data. The abort here covers data that
// parses but holds an unknown reference or a cycle.
const AccessGate& access_gate() {
  static const AccessGate gate = [] {
    auto table = resolve_access_table(permission_data());
    if (!table.ok()) {
      log::error("[Permissions] {}", table.error());
      std::abort();
    }
    return AccessGate(std::move(table).value());
  }();
  return gate;
}

}  // namespace dovize::webui
