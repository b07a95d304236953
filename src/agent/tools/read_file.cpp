#include "agent/tools/read_file.hpp"

#include <vector>

#include "core/unicode.hpp"
#include "memory/skills/builtin.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

std::size_t non_negative(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::size_t>();
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? 0 : static_cast<std::size_t>(v.get<std::int64_t>());
  return 0;
}

// The byte offset after `n` characters of the line (the end when it has fewer).
std::size_t skip_chars(std::string_view line, std::size_t n) { return unicode::take_code_points(line, n).size(); }

}  // namespace

PageRequest page_request_from(const json& arguments, std::size_t budget) {
  PageRequest request;
  request.budget = budget;
  if (!arguments.is_object()) return request;
  const bool paged = arguments.contains("offset") || arguments.contains("limit") || arguments.contains("char_offset");
  if (arguments.contains("offset")) request.offset = non_negative(arguments["offset"]);
  if (arguments.contains("char_offset")) request.char_offset = non_negative(arguments["char_offset"]);
  if (paged) {
    const json* limit = arguments.contains("limit") ? &arguments["limit"] : nullptr;
    bool usable =
        limit && (limit->is_number_unsigned() || (limit->is_number_integer() && limit->get<std::int64_t>() >= 0));
    request.limit = usable ? limit->get<std::size_t>() : kReadDefaultLineLimit;
  }
  return request;
}

ToolResult page_text_lines(std::string_view text, std::string_view title, const PageRequest& request) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  const std::size_t total = lines.size();
  const std::size_t offset = request.offset;
  const std::size_t budget = request.budget;

  std::string out;
  std::string notice;
  bool truncated = false;
  bool full_read = false;
  std::optional<std::size_t> next_offset, next_char_offset;
  std::size_t returned = 0;

  if (request.limit && *request.limit == 0) {
    truncated = offset < total;
    if (truncated) {
      next_offset = offset;
      next_char_offset = request.char_offset;
    }
    full_read = text.empty();
  } else if (offset >= total) {
    full_read = text.empty();
  } else {
    const std::size_t end = request.limit ? std::min(total, offset + *request.limit) : total;
    bool exhausted = false;
    std::size_t appended_lines = 0;
    for (std::size_t i = offset; i < end; ++i) {
      std::string_view line = lines[i];
      std::size_t start_char = 0;
      if (i == offset) {
        line.remove_prefix(skip_chars(line, request.char_offset));
        start_char = request.char_offset;
      }
      if (returned >= budget) {
        exhausted = true;
        next_offset = i;
        next_char_offset = start_char;
        break;
      }
      const std::size_t length = unicode::code_point_count(line);
      if (length <= budget - returned) {
        out.append(line);
        returned += length;
        ++appended_lines;
      } else {
        const std::size_t take = budget - returned;
        out.append(unicode::take_code_points(line, take));
        returned = budget;
        exhausted = true;
        next_offset = i;
        next_char_offset = start_char + take;
        break;
      }
    }
    if (exhausted) {
      truncated = true;
      notice = "[Output truncated at " + std::to_string(budget) + " chars. Use offset=" + std::to_string(*next_offset) +
               (*next_char_offset > 0 ? ", char_offset=" + std::to_string(*next_char_offset) : std::string()) +
               " to continue.]";
    } else {
      const std::size_t n = offset + appended_lines;
      if (n < total) {
        truncated = true;
        next_offset = n;
        next_char_offset = 0;
        notice = "[Showing lines " + std::to_string(offset + 1) + "-" + std::to_string(n) + " of " +
                 std::to_string(total) + ". Use offset=" + std::to_string(n) + " to continue.]";
      }
    }
    full_read = !truncated && offset == 0 && request.char_offset == 0;
  }

  ToolResult result;
  result.title = std::string(title);
  // The preview: the first 20 returned lines, at most 2000 characters.
  std::size_t cut = 0;
  for (int n = 0; n < 20 && cut < out.size(); ++n) {
    std::size_t nl = out.find('\n', cut);
    cut = nl == std::string::npos ? out.size() : nl + 1;
  }
  std::string_view head(out.data(), cut);
  result.preview = unicode::code_point_count(head) > 2000
                       ? std::string(unicode::take_code_points(head, 2000)) + "\u2026"
                       : std::string(head);
  result.output = out;
  if (!notice.empty()) {
    if (!result.output.empty()) result.output += result.output.ends_with('\n') ? "\n" : "\n\n";
    result.output += notice;
  }
  json extra = json::object();
  extra["full_read"] = full_read;
  extra["truncated"] = truncated;
  extra["offset"] = offset;
  extra["char_offset"] = request.char_offset;
  extra["limit"] = request.limit ? json(*request.limit) : json(nullptr);
  extra["total_lines"] = total;
  extra["next_offset"] = next_offset ? json(*next_offset) : json(nullptr);
  extra["next_char_offset"] = next_char_offset ? json(*next_char_offset) : json(nullptr);
  extra["chars_returned"] = returned;
  extra["max_output_chars"] = budget;
  result.extra = std::move(extra);
  result.truncated = truncated;
  return result;
}

namespace {

bool sensitive_key(std::string_view key) {
  const std::string lower = unicode::ascii_lower(key);
  for (std::string_view word :
       {"api_key", "apikey", "secret", "token", "password", "access_key", "private_key", "bearer", "credential"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// "scheme://user:****@host..." for a URL with a password in its user information.
std::string mask_url_password(const std::string& text) {
  std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  std::size_t start = scheme + 3;
  std::size_t end = text.find_first_of("/?#", start);
  std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
  if (at == std::string::npos || at < start) return text;
  std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "****" + text.substr(at);
}

void mask_all(json& value) {
  if (value.is_string()) {
    if (!value.get_ref<const std::string&>().empty()) value = "****";
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) mask_all(item);
  }
}

}  // namespace

void redact_config_json(json& tree) {
  if (tree.is_array()) {
    for (auto& item : tree) redact_config_json(item);
  } else if (tree.is_object()) {
    for (auto it = tree.begin(); it != tree.end(); ++it) {
      if (sensitive_key(it.key()))
        mask_all(it.value());
      else
        redact_config_json(it.value());
    }
  } else if (tree.is_string()) {
    tree = mask_url_password(tree.get_ref<const std::string&>());
  }
}

std::optional<std::string> builtin_skill_text(std::string_view name) {
  for (const auto& skill : memory::builtin_skill_list())
    if (skill.scope == config::SkillScope::voice_assistant && skill.name == name)
      return "---\nname: " + skill.name + "\ndescription: " + skill.description + "\n---\n\n" + skill.content;
  return std::nullopt;
}

}  // namespace dovize::agent
