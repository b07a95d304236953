/*
 * Puts the results of activity learning on disk under one root folder and screens learned text for
 * credentials. The three writers share a pattern: they build the full text in memory, hand it with
 * the root to a storage helper, and turn a failure into an error that names the step. Backup and
 * summary create their folder first and return a link-style address, while a note goes only to a
 * folder that already exists inside memory.
 */
#include "memory/learning_writes.hpp"

#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "memory/document.hpp"
#include "memory/storage.hpp"

#include <sys/stat.h>

#include <chrono>

namespace dovize::memory {

namespace {

// Callers put their own wording in front, so the helper's prefix is cut; any other text passes
// unchanged.
std::string without_private_prefix(std::string text) {
  constexpr std::string_view kPrefix = "Failed to create private directory: ";
  if (std::string_view(text).starts_with(kPrefix)) text.erase(0, kPrefix.size());
  return text;
}

// Ids stand between double quotes in the front matter, where a bare quote or backslash would end
// or alter the value: a"b becomes a\"b.
std::string escape_id(std::string_view id) {
  std::string out;
  for (char c : id) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

// Whether `path` (its folder canonicalised, the file itself no link) lies
// inside the canonical memory folder of `root`.
Status check_inside_memory(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path memory = fs::canonical(root / "memory", ec);
  if (ec) return err("memory folder not available: " + ec.message());
  const fs::path folder = fs::canonical(path.parent_path(), ec);
  if (ec) return err(ec.message());
  // Comparing whole path components keeps /d/memory-old from passing as /d/memory, which a plain
  // text prefix would allow; the memory folder itself passes.
  auto m = memory.begin();
  auto f = folder.begin();
  for (; m != memory.end(); ++m, ++f)
    if (f == folder.end() || *f != *m) return err("the path lies outside the memory folder");
  // Canonicalising covered only the folder, so the last component is tested here; a file that does
  // not exist yet passes, since lstat fails.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return err("the note file is a symbolic link");
  return ok_status();
}

}  // namespace

bool contains_sensitive_words(std::string_view text) {
  std::string compact;
  std::size_t i = 0;
  while (i < text.size()) {
    // One character at a time: white space of any script is dropped.
    const std::size_t len = std::min(unicode::utf8_lead_step(static_cast<unsigned char>(text[i])), text.size() - i);
    const std::string_view ch = text.substr(i, len);
    // Dropping white space joins split words, so "pass word" is found as "password" and "api key"
    // as "apikey".
    if (!unicode::trim(ch).empty()) compact.append(ch);
    i += len;
  }
  const std::string lower = unicode::to_lower(compact);
  for (std::string_view w : {"password", "passwd", "token", "apikey", "api_key", "api-key", "secret"})
    if (lower.find(w) != std::string::npos) return true;
  // These prefixes count only at the start of the text: "sk-1" is refused, "task-1" is not.
  if (lower.size() >= 3 && (lower.starts_with("sk_") || lower.starts_with("sk-") || lower.starts_with("xox")))
    return true;
  if (lower.size() >= 4 && lower.starts_with("ghp_")) return true;
  for (std::string_view w : {"验证码", "密码", "密钥", "私钥", "口令", "令牌", "账号凭证"})
    if (compact.find(w) != std::string::npos) return true;
  return false;
}

Status write_learned_knowledge_note(const fs::path& root, const fs::path& path,
                                    const std::optional<std::string>& description, std::string_view body) {
  std::string text(body);
  if (text.empty() || text.back() != '\n') text += '\n';
  const std::string file = render_note_front_matter(description, text);
  auto fail = [&](const std::string& reason) {
    return err("Failed to write knowledge note " + path.string() + ": " + reason);
  };
  if (auto inside = check_inside_memory(root, path); !inside) return fail(inside.error());
  if (auto st = write_note_file_text(path, file, root); !st) return fail(st.error());
  return ok_status();
}

Result<std::string> backup_knowledge_note(const fs::path& root, const NoteDocument& document) {
  const fs::path folder = root / "memory" / ".veziz-avovaz" / "agent" / "backups" / "knowledge";
  if (auto st = create_private_dir_in_store(folder, root); !st)
    return err("Failed to create knowledge backup dir: " + without_private_prefix(st.error()));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The millisecond stamp keeps successive backups of a note apart; a clock set before 1970 gives
  // 0 rather than a minus sign in the name.
  const std::string name = document.meta.id + "." + std::to_string(ms < 0 ? 0 : ms) + ".md";
  if (auto st = atomic_write_file(folder / name, document.content, root); !st)
    return err("Failed to write knowledge note backup: " + st.error());
  return "memory://.veziz-avovaz/agent/backups/knowledge/" + name;
}

Result<std::string> write_episode_summary_file(const fs::path& root, std::string_view episode_id,
                                               std::string_view run_id, std::string_view summary) {
  const std::string_view s = unicode::trim(summary);
  // A blank summary is refused before any folder is made.
  if (s.empty()) return err("summary cannot be empty");
  const std::string stem = episode_file_stem(episode_id);
  const fs::path path = episode_summary_path(root, stem);
  if (auto st = create_private_dir_in_store(path.parent_path(), root); !st)
    return err("Failed to create Veziz Avovaz summary dir: " + without_private_prefix(st.error()));
  std::string text = "---\nepisode_id: \"" + escape_id(episode_id) + "\"\nrun_id: \"" + escape_id(run_id) +
                     "\"\n---\n\n" + std::string(s) + "\n";
  if (auto st = atomic_write_file(path, text, root); !st)
    return err("Failed to write Veziz Avovaz summary: " + st.error());
  return "recall://summary/" + stem + ".md";
}

}  // namespace dovize::memory
