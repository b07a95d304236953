/*
 * Keeps the single chat conversation on disk as JSON. The describe_json records define the file's
 * keys for both directions: loading parses through them and saving prints through them. Loading
 * always yields a usable session, setting unreadable content aside, while saving and deleting
 * report their failures to the caller. No session is cached here, so the caller owns the one in
 * memory and must save it after each change.
 */
#include "chat/session.hpp"

#include <system_error>

#include "core/paths.hpp"
#include "core/known_secrets.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/unicode.hpp"
#include "core/uuid.hpp"

namespace dovize::chat {

namespace fs = std::filesystem;

// The record is built once, on the first call, and shared by reference afterwards. The quoted
// names are the keys in the stored file, so renaming one changes the file format. Fields marked
// kWriteIfPresent are left out when unset, which keeps "not reported" distinct from a zero.
const json::Record<TokenUsage>& describe_json(json::Tag<TokenUsage>) {
  using U = TokenUsage;
  static const json::Record<U> record{"TokenUsage",
                                      json::field("input", &U::input),
                                      json::field("output", &U::output),
                                      json::field("cache_read", &U::cache_read, json::kWriteIfPresent),
                                      json::field("cache_write", &U::cache_write, json::kWriteIfPresent),
                                      json::field("cost", &U::cost, json::kWriteIfPresent),
                                      json::field("credits", &U::credits, json::kWriteIfPresent),
                                      json::field("elapsed_ms", &U::elapsed_ms, json::kWriteIfPresent)};
  return record;
}

const json::Record<ChatMessage>& describe_json(json::Tag<ChatMessage>) {
  using M = ChatMessage;
  static const json::Record<M> record{"ChatMessage",
                                      json::field("id", &M::id),
                                      json::field("role", &M::role),
                                      json::field("content", &M::content),
                                      json::field("provider", &M::provider, json::kWriteIfPresent),
                                      json::field("model", &M::model, json::kWriteIfPresent),
                                      json::field("timestamp", &M::timestamp),
                                      json::field("usage", &M::usage, json::kWriteIfPresent),
                                      json::field("error", &M::error, json::kWriteIfPresent)};
  return record;
}

// Session and message times are in Unix milliseconds, as new_chat_session takes them from
// unix_millis.
const json::Record<ChatSession>& describe_json(json::Tag<ChatSession>) {
  using S = ChatSession;
  static const json::Record<S> record{"ChatSession", json::field("session_id", &S::session_id),
                                      json::field("created_at", &S::created_at),
                                      json::field("updated_at", &S::updated_at), json::field("messages", &S::messages)};
  return record;
}

// The clock is read once so that both times are exactly equal in a new session. Nothing is written
// to disk until the session is saved.
ChatSession new_chat_session(const Clock& clock) {
  const std::int64_t now = clock.unix_millis();
  return ChatSession{new_uuid_v4(), now, now, {}};
}

// save_chat_session_file spells out the same folder and file name itself, so a change here must be
// made there too.
fs::path chat_session_path(const fs::path& data_dir) { return data_dir / "chat_sessions" / "current.json"; }

namespace {

// The millisecond time in the name keeps files set aside at different moments apart. The new name
// lies in the same folder, so this is a plain rename. A failure is only logged, because the caller
// must still return a session.
void move_aside(const fs::path& path, const Clock& clock) {
  const fs::path broken = path.parent_path() / ("current.broken-" + std::to_string(clock.unix_millis()) + ".json");
  std::error_code ec;
  fs::rename(path, broken, ec);
  if (ec)
    log::warn("[Chat] Failed to move the unreadable session aside: {} (path: {})", os_error_text(ec), path.string());
  else
    log::warn("[Chat] Unreadable session kept as {}", broken.string());
}

}  // namespace

// A file that cannot be read, which includes a missing one on first start, gives a new session
// without a log line or a rename. Only content that was read but rejected is moved aside.
ChatSession load_chat_session_file(const fs::path& data_dir, const Clock& clock) {
  const fs::path path = chat_session_path(data_dir);
  auto bytes = read_file(path);
  if (!bytes) return new_chat_session(clock);
  std::string problem;
  // Checked before parsing so that bad bytes get their own explanation in the log.
  if (!unicode::is_valid_utf8(*bytes)) {
    problem = "stream did not contain valid UTF-8";
  } else {
    auto session = json::from_text<ChatSession>(*bytes);
    if (session) return std::move(*session);
    problem = session.error();
  }
  log::warn("[Chat] Failed to parse current.json; falling back to empty session: {} (path: {})", problem,
            path.string());
  move_aside(path, clock);
  return new_chat_session(clock);
}

// Known secrets are masked in the serialized text, not in the session, so the caller's copy keeps
// its content while the file gets the masked form. A later load therefore returns the masked text.
Status save_chat_session_file(const fs::path& data_dir, const ChatSession& session) {
  const fs::path folder = data_dir / "chat_sessions";
  std::error_code ec;
  create_private_dir(folder, ec);
  if (ec) return err("创建 chat_sessions 目录失败: " + os_error_text(ec));
  const std::string text = secrets::mask_known_secrets_in_json(json::to_text(session, json::Style::kPretty));
  // Taken after the text is ready, so the folder is held only around the replacement. The local
  // must stay in scope until the write has finished.
  DOVIZE_TRY_ASSIGN(auto hold, hold_data_folder(data_dir));
  if (auto failure = replace_file_atomic(folder / "current.json", text))
    return err("写入 current.json 失败: " + failure->detail);
  return {};
}

Status delete_chat_session_file(const fs::path& data_dir) {
  const fs::path path = chat_session_path(data_dir);
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present and is removed.
  if (ec) return {};
  // remove returns false without an error when the file vanished after the check above, and that
  // too is success.
  if (!fs::remove(path, ec) && ec) return err("删除 current.json 失败: " + os_error_text(ec));
  return {};
}

}  // namespace dovize::chat
