#include "config/config_migration.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "config/ai_migration.hpp"
#include "config/correction_settings.hpp"
#include "config/legacy_ai_upgrade.hpp"
#include "config/default_texts.hpp"
#include "config/hotkey_migration.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

using J = json::Value;

constexpr std::string_view kPreviousDefaultTextRules =
    "(嗯|啊|呀|吧|呢|嘛|呃)[，。,.]? => \n代替语音输入法 => Vovadede语音输入法\n[。.]$ =>";

struct AsrSection {
  const char* key;
  const char* provider_id;
  std::vector<const char*> texts;
};

// Completes the speech sections from the defaults: empty models, missing
// keys and endpoints, and the `enabled` switch of the chosen provider.
void migrate_asr(AsrConfig& asr_record, const std::string& provider) {
  J a = json::to_value(asr_record);
  const J defaults = json::to_value(default_asr_config());
  const AsrSection sections[] = {
      {"aliyun", "aliyun_qwen", {"api_key", "endpoint"}},
      {"volcengine", "volcengine", {"api_key", "endpoint", "auth_mode", "app_id", "access_token"}},
      {"stepfun", "stepfun", {"api_key", "endpoint"}},
      {"mimo", "mimo", {"api_key", "endpoint", "token_plan_api_key", "access_method"}},
      {"soniox", "soniox", {"api_key", "endpoint"}},
      {"elevenlabs", "elevenlabs", {"api_key", "endpoint"}},
      {"openai_realtime", "openai_realtime", {"api_key", "endpoint"}},
  };
  a["provider"] = provider;
  for (const AsrSection& s : sections) {
    const J& def = defaults.at(s.key);
    if (!a.contains(s.key) || !a[s.key].is_object()) {
      if (a.contains(s.key) && a[s.key].is_array()) continue;  // position form kept as read
      a[s.key] = def;
      a[s.key].erase("enabled");
    }
    J& sec = a[s.key];
    const std::string default_model = def.value("model", std::string());
    auto model = sec.find("model");
    bool use_default = model == sec.end() || !model->is_string() || model->get<std::string>().empty();
    if (!use_default && std::string_view(s.key) == "soniox") {
      auto trimmed = unicode::trim(model->get_ref<const std::string&>());
      use_default = trimmed.empty() || trimmed == "stt-rt-v4";
    }
    if (use_default) sec["model"] = default_model;
    for (const char* t : s.texts) {
      if ((!sec.contains(t) || sec[t].is_null()) && def.contains(t)) sec[t] = def.at(t);
    }
    if (!sec.contains("enabled") || sec["enabled"].is_null()) sec["enabled"] = provider == s.provider_id;
  }
  for (const char* k : {"local_enabled", "local_parakeet_enabled"}) {
    if ((!a.contains(k) || a[k].is_null()) && defaults.contains(k)) a[k] = defaults.at(k);
  }
  auto back = json::from_value<AsrConfig>(a);
  if (back.ok()) asr_record = std::move(*back);
}

std::string rules_from_pattern(const std::string& pattern, const std::string& replacement) {
  if (replacement.empty()) return pattern + " =>";
  return pattern + " => " + replacement;
}

}  // namespace

std::uint32_t effective_config_version(std::uint32_t stored) { return stored == 0 ? 1 : stored; }

bool config_needs_backup(std::uint32_t stored_version) { return stored_version != kCurrentConfigVersion; }

std::optional<std::string> upgrade_default_text_rules(std::optional<std::string> rules) {
  if (rules && *rules == kPreviousDefaultTextRules) return std::string(kDefaultTextRules);
  return rules;
}

std::string normalize_language(const std::string& stored) {
  const std::string trimmed(unicode::trim(stored));
  if (trimmed.empty()) return stored;
  std::string folded = trimmed;
  for (char& ch : folded) {
    ch = ch == '_' ? '-' : unicode::ascii_lower_char(ch);
  }
  if (folded == "auto") return "auto";
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = folded.find('-', start);
    parts.push_back(folded.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  if (parts[0] == "zh") {
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (parts[i] == "tw" || parts[i] == "hk" || parts[i] == "mo" || parts[i] == "hant") return "zh-Hant";
    return "zh";
  }
  const std::string& first = parts[0];
  if ((first.size() == 2 || first.size() == 3) &&
      std::all_of(first.begin(), first.end(), [](char ch) { return ch >= 'a' && ch <= 'z'; }))
    return first;
  return trimmed;
}

AppConfig migrate_config(AppConfig in) {
  const AppConfig defaults = default_app_config();
  const std::uint32_t version = effective_config_version(in.config_version);
  AppConfig out;

  if (in.config_version < kCurrentConfigVersion) {
    log::info("[Config Migration] Migrating from version {} to {}", version, kCurrentConfigVersion);
  } else if (in.config_version > kCurrentConfigVersion) {
    log::warn(
        "[Config Migration] config_version {} was written by a newer release; settings this release does not "
        "know are dropped (the file is backed up first)",
        in.config_version);
  }

  if (version < kCurrentConfigVersion && !in.ai) {
    log::info("[Config Migration] Migrating from v{} to v3 (nested AI config)", version);
    out.ai = migrate_ai_correction(
        ai_config_from_legacy(in.legacy, in.legacy.enabled_providers.value_or(EnabledProviders{})));
  } else if (!in.ai) {
    // The default section, completed like every loaded one, so that the
    // document written from it loads back to the same settings.
    out.ai = migrate_ai_correction(default_ai_config());
  } else {
    out.ai = migrate_ai_correction(std::move(*in.ai));
  }

  out.text_normalization_enabled = in.text_normalization_enabled.value_or(*defaults.text_normalization_enabled);
  std::optional<std::string> rules = in.text_normalization_rules;
  if (!rules && version < kCurrentConfigVersion && in.legacy.text_normalization_pattern &&
      in.legacy.text_normalization_replacement) {
    rules = rules_from_pattern(*in.legacy.text_normalization_pattern, *in.legacy.text_normalization_replacement);
  }
  if (!rules) rules = defaults.text_normalization_rules;
  out.text_normalization_rules = upgrade_default_text_rules(std::move(rules));

  if (in.save_transcription_to_clipboard) {
    out.save_transcription_to_clipboard = in.save_transcription_to_clipboard;
  } else if (in.preserve_clipboard) {
    out.save_transcription_to_clipboard = *in.preserve_clipboard ? false
                                          : version >= kCurrentConfigVersion
                                              ? true
                                              : *defaults.save_transcription_to_clipboard;
  } else {
    out.save_transcription_to_clipboard = defaults.save_transcription_to_clipboard;
  }

  const bool mouse_on = in.enable_mouse_trigger ? *in.enable_mouse_trigger
                                                : (in.mouse_trigger && in.mouse_trigger->enabled.value_or(false));
  out.enable_mouse_trigger = mouse_on;
  if (mouse_on) out.mouse_trigger = MouseTriggerConfig{std::nullopt, MouseButton::kMiddle, MouseButton::kMiddle};

  out.language = normalize_language(in.language.value_or(*defaults.language));

  std::string provider = in.asr.provider;
  if (provider.empty()) provider = defaults.asr.provider;

  out.injection_mode = std::move(in.injection_mode);
  out.audio_device = in.audio_device ? std::move(in.audio_device) : defaults.audio_device;
  out.chat = std::move(in.chat);
  out.hotkey = migrate_hotkey_config(std::move(in.hotkey));
  out.legacy = out.ai ? migrate_legacy_ai_fields(*out.ai) : default_legacy_ai_fields();
  out.remove_trailing_period = in.remove_trailing_period.value_or(false);
  out.voice_input_organize_level =
      in.voice_input_organize_level ? std::move(in.voice_input_organize_level) : defaults.voice_input_organize_level;
  out.silent_start = in.silent_start ? in.silent_start : defaults.silent_start;
  out.enable_logging = in.enable_logging ? in.enable_logging : defaults.enable_logging;
  out.use_direct_input = in.use_direct_input ? in.use_direct_input : defaults.use_direct_input;
  out.mute_while_recording = in.mute_while_recording ? in.mute_while_recording : defaults.mute_while_recording;
  out.theme = in.theme ? std::move(in.theme) : defaults.theme;
  out.debug_mode = in.debug_mode ? in.debug_mode : defaults.debug_mode;

  out.asr = std::move(in.asr);
  migrate_asr(out.asr, provider);

  out.test_plan = in.test_plan;
  out.auth = std::move(in.auth);
  out.ui = std::move(in.ui);
  out.network = std::move(in.network);
  out.preserve_clipboard.reset();
  out.config_version = kCurrentConfigVersion;
  return out;
}

std::string backup_file_name(std::uint32_t version, std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  return "config.v" + std::to_string(version) + "." + stamp + ".backup.json";
}

namespace {

// A backup written from a document of a newer release: "config.v{N}." with N above 3.
bool is_newer_release_backup(const std::string& name) {
  constexpr std::string_view prefix = "config.v";
  if (name.rfind(prefix, 0) != 0) return false;
  std::size_t i = prefix.size();
  std::uint64_t n = 0;
  std::size_t digits = 0;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10) {
    n = n * 10 + static_cast<std::uint64_t>(name[i] - '0');
    ++i;
    ++digits;
  }
  return digits > 0 && i < name.size() && name[i] == '.' && n > kCurrentConfigVersion;
}

void prune_backups(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  struct Entry {
    fs::path path;
    fs::file_time_type mtime;
  };
  std::vector<Entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  constexpr std::string_view suffix = ".backup.json";
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 12 || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (is_newer_release_backup(name)) continue;
    std::error_code tec;
    auto mtime = fs::last_write_time(it->path(), tec);
    if (tec) mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    entries.push_back({it->path(), mtime});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (std::size_t i = kKeptBackups; i < entries.size(); ++i) {
    std::error_code rec;
    // Only files: a folder named like a backup is reported, never descended into.
    if (fs::is_directory(fs::symlink_status(entries[i].path, rec))) {
      log::warn("[Config] Failed to remove old backup: {}", os_error_text(EISDIR));
      continue;
    }
    if (fs::remove(entries[i].path, rec) && !rec) {
      log::info("[Config] Removed old backup");
    } else {
      if (!rec) rec = std::make_error_code(std::errc::no_such_file_or_directory);
      log::warn("[Config] Failed to remove old backup: {}", os_error_text(rec));
    }
  }
}

}  // namespace

Result<std::filesystem::path> backup_config(std::string_view text, std::uint32_t version, const Clock& clock) {
  DOVIZE_TRY_ASSIGN(auto dir, config_dir());
  const std::filesystem::path backups = dir / ".backups";
  if (auto st = create_private_dir(backups); !st) {
    return err("Failed to create backup directory: " + st.error());
  }
  const std::filesystem::path file = backups / backup_file_name(version, clock.wall_now());
  if (auto st = write_private_file(file, text); !st) {
    return err("Failed to write backup: " + st.error());
  }
  log::info("[Config] Backed up v{} config", version);
  prune_backups(backups);
  return file;
}

Result<std::vector<DictionaryEntry>> read_legacy_dictionary() {
  DOVIZE_TRY_ASSIGN(auto dir, config_dir());
  const std::filesystem::path path = dir / "dictionary.json";
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return std::vector<DictionaryEntry>{};
  auto read = read_file(path);
  if (!read) return err("Failed to read dictionary file: " + read.error());
  const std::string text = std::move(*read);
  if (unicode::is_blank(text)) return std::vector<DictionaryEntry>{};
  auto entries = dictionary_entries_from_text(text);
  if (!entries.ok()) return err("Failed to parse dictionary file: " + entries.error());
  return std::move(*entries);
}

}  // namespace dovize::config
