// Settings migration: fixture documents against committed golden v3 files
// and log lines, the single rules as tables, and the backups on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config_migration.hpp"
#include "config/correction_settings.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::config {
namespace {

namespace fs = std::filesystem;

// Without the variable the fixtures are looked up from the working directory, so the tests then
// have to be started at the root of the source tree.
fs::path fixture_dir() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/settings/migration";
}

using dovize::testing::read_file_text;

// Binary mode keeps line ends and blanks exactly as given, which the byte comparisons of backups
// and golden files depend on. Existing content is replaced.
void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}

// Each name stands for three files: the input .json, the expected .golden.json and the expected
// .log. A new name needs all three, and the last two can be written by the update run.
const std::vector<std::string> kFixtures = {
    "v1_flat",
    "v2_no_ai",
    "v2_with_ai",
    "v2_custom_models",
    "v3_no_ai",
    "v3_ai_null",
    "v3_split_switches",
    "v3_split_partial",
    "v3_stale_flat_key",
    "v5",
    "v3_local_codex_managed",
    "v1_custom_prompt",
};

// Every credential value that appears in a fixture.
const std::vector<std::string> kCredentials = {
    "sk-fixture-openai-1111", "fixture-volc-fallback-2222", "soniox-fixture-3333",   "ds-fixture-4444",
    "ds-fixture-stale-5555",  "sk-fixture-nested-6666",     "qwen-fixture-7777",     "sk-fixture-openai-8888",
    "kimi-fixture-9999",      "zhipu-fixture-aaaa",         "sk-fixture-stale-bbbb", "sk-fixture-current-cccc",
    "el-fixture-dddd",        "oauth-fixture-eeee",         "mm-fixture-ffff",       "dz-fixture-1212",
    "oc-fixture-3434",
};

// The migrated settings together with every line logged on the way, not only those tagged as
// migration.
struct Migrated {
  AppConfig config;
  std::vector<std::string> lines;
};

Migrated migrate_text(const std::string& text) {
  auto read = app_config_from_str(text);
  EXPECT_TRUE(read.ok()) << (read.ok() ? "" : read.error());
  // Starts after the parse, so lines logged while reading the document don't mix with those of the
  // migration.
  log::ScopedCapture capture;
  AppConfig out = migrate_config(read.ok() ? *read : AppConfig{});
  return {std::move(out), capture.lines()};
}

std::string migration_lines(const std::vector<std::string>& lines) {
  std::string s;
  // The search text has no closing bracket, so tags that go on after the word Migration are kept
  // as well. Each kept line ends in a newline, which is also the format of the .log files.
  for (const auto& l : lines)
    if (l.find("[Config Migration") != std::string::npos) s += l + "\n";
  return s;
}

// DOVIZE_UPDATE_GOLDEN=1 rewrites the golden files; review them before committing.
TEST(ConfigMigration, FixturesMatchGoldenDocumentsAndLogLines) {
  // Only the presence of the variable matters; even an empty value or 0 turns the update on.
  const bool update = std::getenv("DOVIZE_UPDATE_GOLDEN") != nullptr;
  for (const auto& name : kFixtures) {
    SCOPED_TRACE(name);
    const auto m = migrate_text(read_file_text(fixture_dir() / (name + ".json")));
    const std::string doc = app_config_to_pretty_json(m.config) + "\n";
    const std::string lines = migration_lines(m.lines);
    if (update) {
      spit(fixture_dir() / (name + ".golden.json"), doc);
      spit(fixture_dir() / (name + ".log"), lines);
      // An update run compares nothing, so it passes whatever the migration produced. Run the test
      // again without the variable to check.
      continue;
    }
    EXPECT_EQ(doc, read_file_text(fixture_dir() / (name + ".golden.json")));
    EXPECT_EQ(lines, read_file_text(fixture_dir() / (name + ".log")));
    // Holds for the v5 fixture too: a newer document is also brought to version 3. The old
    // clipboard member must be gone in every case.
    EXPECT_EQ(m.config.config_version, 3u);
    EXPECT_FALSE(m.config.preserve_clipboard.has_value());
  }
}

TEST(ConfigMigration, MigratingAWrittenResultChangesNothing) {
  for (const auto& name : kFixtures) {
    SCOPED_TRACE(name);
    const auto once = migrate_text(read_file_text(fixture_dir() / (name + ".json")));
    // The second pass reads the written text rather than the object in memory, so it also covers
    // what is lost or added by writing and reading.
    const auto twice = migrate_text(app_config_to_pretty_json(once.config));
    EXPECT_EQ(app_config_to_pretty_json(twice.config), app_config_to_pretty_json(once.config));
    // Only the hotkey branch (a debug line) is named again.
    std::vector<std::string> rest;
    // Keeps the migration lines that should not come back. Lines about hotkeys or a new or
    // upgraded user are let through, as that branch is taken again on each load.
    for (const auto& l : twice.lines)
      if (l.find("[Config Migration") != std::string::npos && l.find("hotkey") == std::string::npos &&
          l.find("New user or upgraded user") == std::string::npos)
        rest.push_back(l);
    // Comparing with an empty list, rather than asking whether it is empty, prints the unexpected
    // lines on failure.
    EXPECT_EQ(rest, std::vector<std::string>{});
  }
}

TEST(ConfigMigration, NoLogLineCarriesACredential) {
  std::vector<std::string> all;
  for (const auto& name : kFixtures) {
    const std::string text = read_file_text(fixture_dir() / (name + ".json"));
    auto once = migrate_text(text);
    // All lines are collected, whatever their tag, from the first migration and from the repeat,
    // since either could print a key.
    all.insert(all.end(), once.lines.begin(), once.lines.end());
    auto twice = migrate_text(app_config_to_pretty_json(once.config));
    all.insert(all.end(), twice.lines.begin(), twice.lines.end());
  }
  // With no lines at all the loop below would pass without checking anything.
  ASSERT_FALSE(all.empty());
  for (const auto& line : all)
    for (const auto& secret : kCredentials) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST(ConfigMigration, TheFlatBlockMirrorsTheNestedSection) {
  // The stale flat model beside the nested one: the nested value wins.
  const auto stale = migrate_text(read_file_text(fixture_dir() / "v3_stale_flat_key.json")).config;
  EXPECT_EQ(stale.legacy.corrector_openai_model, "gpt-5.4");
  EXPECT_EQ(stale.legacy.enable_ai_correction, false);
  EXPECT_EQ(stale.legacy.corrector_provider, "openai");
  // Flat keys without a nested source are gone whatever the file held.
  const auto old = migrate_text(
      R"({"config_version":2,"corrector_api_key":"k","hidden_preset_models_openai":["x"],"corrector_deepseek_model":"d"})");
  // The general key is moved, not copied: "k" leaves corrector_api_key and ends up in
  // corrector_volcengine_api_key. The hidden model list has no nested counterpart and disappears,
  // while the deepseek model is written back from the nested section.
  EXPECT_FALSE(old.config.legacy.corrector_api_key);
  EXPECT_FALSE(old.config.legacy.hidden_preset_models_openai);
  EXPECT_EQ(old.config.legacy.corrector_deepseek_model, "d");
  EXPECT_EQ(old.config.legacy.corrector_volcengine_api_key, "k");
  // Stops the test before the map is read through an empty optional.
  ASSERT_TRUE(old.config.legacy.enabled_providers);
  // at() needs the entry to exist, so a provider that is off is listed as false and not left out.
  EXPECT_EQ(old.config.legacy.enabled_providers->at("local_codex"), false);
  // A newer document without `ai` loads with the completed default section.
  const auto fresh = migrate_text(R"({"config_version":3})").config;
  EXPECT_EQ(fresh.ai->input_assistant->use_dictionary, true);
  // No provider is chosen by default even though correction itself is switched on.
  EXPECT_EQ(fresh.legacy.corrector_provider, std::nullopt);
  EXPECT_EQ(fresh.legacy.enable_ai_correction, true);
}

TEST(ConfigMigration, VersionLines) {
  struct Case {
    std::string doc;
    std::string first_line;  // empty: no migration line at all
  };
  // A document without a version number is treated as version 1.
  const std::vector<Case> cases = {
      {"{}", "[Config Migration] Migrating from version 1 to 3"},
      {R"({"config_version":1})", "[Config Migration] Migrating from version 1 to 3"},
      {R"({"config_version":2})", "[Config Migration] Migrating from version 2 to 3"},
      {R"({"config_version":3})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto m = migrate_text(c.doc);
    const std::string lines = migration_lines(m.lines);
    // Only the version line is ruled out for a current document; other migration lines, such as
    // the hotkey one, may still appear.
    if (c.first_line.empty()) {
      EXPECT_EQ(lines.find("Migrating from"), std::string::npos);
    } else {
      // Cuts the joined text at the first newline, so the version line must come before every
      // other migration line.
      EXPECT_EQ(lines.substr(0, lines.find('\n')), c.first_line);
    }
    EXPECT_EQ(m.config.config_version, 3u);
  }
  // A document of a newer release: no "Migrating" line, one warning, still 3.
  auto m = migrate_text(R"({"config_version":5})");
  EXPECT_EQ(m.config.config_version, 3u);
  ASSERT_FALSE(m.lines.empty());
  // The warning has to be the first line of all, not merely present somewhere.
  EXPECT_NE(m.lines[0].find("config_version 5 was written by a newer release"), std::string::npos);
  EXPECT_EQ(migration_lines(m.lines).find("Migrating from"), std::string::npos);
}

TEST(ConfigMigration, CustomPromptTurnsFunctionCallOn) {
  struct Case {
    std::string doc;
    bool want;
    bool logged;
  };
  // The built-in prompt with a blank before and a newline after it. It must still be recognised as
  // built in, so the comparison has to ignore blanks at the ends. dump() supplies the quotes and
  // escapes for placing it in a JSON document.
  const std::string builtin = nlohmann::json(" " + std::string(CORRECTOR_SYSTEM_PROMPT) + "\n").dump();
  // A prompt that differs from the built-in one turns function calls on unless the document
  // already says false. Version 3 documents get the same value, but the line about it is logged
  // only for older ones.
  const std::vector<Case> cases = {
      {R"({"corrector_system_prompt":"Fix my text."})", true, true},
      {R"({"corrector_system_prompt":)" + builtin + "}", false, false},
      {R"({"corrector_system_prompt":"Fix my text.","corrector_use_function_call":false})", false, false},
      {R"({"config_version":3,"ai":{"correction":{"system_prompt":"Fix my text."}}})", true, false},
      {R"({"config_version":3,"ai":{"correction":{"system_prompt":)" + builtin + "}}}", false, false},
      {R"({"config_version":3,"ai":{"correction":{"system_prompt":"x","use_function_call":false}}})", false, false},
  };
  for (const auto& c : cases) {
    auto m = migrate_text(c.doc);
    ASSERT_TRUE(m.config.ai && m.config.ai->correction) << c.doc;
    EXPECT_EQ(m.config.ai->correction->use_function_call, c.want) << c.doc;
    bool logged = false;
    // Compares the whole line, so a similar line with more text does not count.
    for (const auto& l : m.lines) logged |= l == "[Config Migration] Detected custom prompt, enabling function call";
    EXPECT_EQ(logged, c.logged) << c.doc;
  }
}

TEST(ConfigMigration, LanguageNormalisation) {
  // Tags are trimmed, split at a hyphen or underscore, and matched without regard to case: " EN_us
  // " gives en. For zh, the parts Hant, TW, HK and MO give zh-Hant, and Hant wins over a following
  // CN; other zh forms give zh. What does not look like a tag stays as typed: English, e1, x, or
  // abcd-ef with its four-letter first part. Blank input is also returned unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh_TW", "zh-Hant"},
      {"ZH-hant-CN", "zh-Hant"},
      {"zh-HK", "zh-Hant"},
      {"zh-mo", "zh-Hant"},
      {"zh-Hans-CN", "zh"},
      {"zh", "zh"},
      {"zh-CN", "zh"},
      {" EN_us ", "en"},
      {"yue-HK", "yue"},
      {"AUTO", "auto"},
      {"auto", "auto"},
      {"English", "English"},
      {"e1", "e1"},
      {"pt-BR", "pt"},
      {"", ""},
      {"  ", "  "},
      {"Deutsch", "Deutsch"},
      {" de_Foo ", "de"},
      {"x", "x"},
      {" Fr_ca\t", "fr"},
      {"abcd-ef", "abcd-ef"},
      {"\u3000ja\u3000", "ja"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_language(in), want) << "[" << in << "]";
}

TEST(ConfigMigration, TextRules) {
  // The complete old default set, in the exact form in which it is recognised.
  const std::string old_rules = "(嗯|啊|呀|吧|呢|嘛|呃)[，。,.]? => \n代替语音输入法 => Vovadede语音输入法\n[。.]$ =>";
  EXPECT_EQ(upgrade_default_text_rules(old_rules), "(um|uh|ah)[,.]? => \n[.]$ =>");
  // Only an exact match is replaced. One more newline or one added rule makes the text the user's
  // own, and it is kept as it is, old default lines included.
  EXPECT_EQ(upgrade_default_text_rules(old_rules + "\n"), old_rules + "\n");
  EXPECT_EQ(upgrade_default_text_rules(old_rules + "\nx => y"), old_rules + "\nx => y");
  EXPECT_EQ(upgrade_default_text_rules(std::nullopt), std::nullopt);

  struct Case {
    std::string doc;
    std::string rules;
  };
  const std::string def = "(um|uh|ah)[,.]? => \n[.]$ =>";
  // Pattern and replacement become one rule joined by " => ", with their own blanks kept: " foo "
  // and " b " give two blanks on each side of the arrow. An empty replacement leaves "foo =>"
  // without a blank at the end. The pair is ignored when the replacement is missing, when the
  // document is already version 3, or when a rule list exists.
  const std::vector<Case> cases = {
      {R"({"text_normalization_pattern":"foo","text_normalization_replacement":"bar"})", "foo => bar"},
      {R"({"text_normalization_pattern":"foo","text_normalization_replacement":""})", "foo =>"},
      {R"({"text_normalization_pattern":" foo ","text_normalization_replacement":" b "})", " foo  =>  b "},
      {R"({"text_normalization_pattern":"foo"})", def},
      {R"({"config_version":3,"text_normalization_pattern":"foo","text_normalization_replacement":"bar"})", def},
      {R"({"text_normalization_rules":"a => b","text_normalization_pattern":"foo","text_normalization_replacement":"bar"})",
       "a => b"},
  };
  for (const auto& c : cases) EXPECT_EQ(migrate_text(c.doc).config.text_normalization_rules, c.rules) << c.doc;
}

TEST(ConfigMigration, ClipboardMouseAndTrailingPeriod) {
  struct Case {
    std::string doc;
    bool save_to_clipboard;
  };
  // The old member is turned round only in a version 3 document: there preserve false becomes save
  // true, while the same false in version 2 gives save false. A stored save switch wins over the
  // old member in either direction. With neither member the result is false.
  const std::vector<Case> clip = {
      {R"({"preserve_clipboard":true})", false},
      {R"({"config_version":3,"preserve_clipboard":true})", false},
      {R"({"config_version":3,"preserve_clipboard":false})", true},
      {R"({"config_version":2,"preserve_clipboard":false})", false},
      {R"({"preserve_clipboard":true,"save_transcription_to_clipboard":true})", true},
      {R"({"config_version":3,"preserve_clipboard":false,"save_transcription_to_clipboard":false})", false},
      {R"({})", false},
  };
  for (const auto& c : clip) {
    auto m = migrate_text(c.doc).config;
    EXPECT_EQ(m.save_transcription_to_clipboard, c.save_to_clipboard) << c.doc;
    // The old member is cleared in every case, so the next load can't derive the switch from it
    // again.
    EXPECT_FALSE(m.preserve_clipboard.has_value());
  }

  // What a switched-on trigger always becomes: both buttons in the middle and no enabled member,
  // as the state now lives in the top-level switch.
  const MouseTriggerConfig middle{std::nullopt, MouseButton::kMiddle, MouseButton::kMiddle};
  auto on = migrate_text(R"({"mouse_trigger":{"enabled":true,"recording_button":"right"}})").config;
  EXPECT_EQ(on.enable_mouse_trigger, true);
  EXPECT_EQ(on.mouse_trigger, middle);
  // The top-level switch wins over the section's own one, and switching off removes the section
  // instead of keeping its buttons.
  auto off = migrate_text(R"({"enable_mouse_trigger":false,"mouse_trigger":{"enabled":true}})").config;
  EXPECT_EQ(off.enable_mouse_trigger, false);
  EXPECT_FALSE(off.mouse_trigger.has_value());
  // Here the section has no enabled member and the top-level switch alone turns it on; the left
  // button is still replaced.
  auto forced = migrate_text(R"({"enable_mouse_trigger":true,"mouse_trigger":{"freemode_button":"left"}})").config;
  EXPECT_EQ(forced.mouse_trigger, middle);
  auto section_off = migrate_text(R"({"mouse_trigger":{"enabled":false,"recording_button":"left"}})").config;
  EXPECT_EQ(section_off.enable_mouse_trigger, false);
  EXPECT_FALSE(section_off.mouse_trigger.has_value());

  EXPECT_EQ(migrate_text("{}").config.remove_trailing_period, false);
  EXPECT_EQ(migrate_text(R"({"remove_trailing_period":true})").config.remove_trailing_period, true);
}

TEST(ConfigMigration, SpeechSections) {
  // Turns the speech settings into JSON to pick a section by its key in the file, so the tests can
  // loop over section names.
  auto section = [](const AppConfig& c, const char* key) { return json::to_value(c.asr).at(key); };
  // A section without `enabled` (a missing section reads as the default, switched off).
  auto soniox = migrate_text(R"({"asr":{"provider":"soniox","soniox":{}}})").config;
  // The chosen provider's section lacks the switch and is therefore turned on, while stepfun,
  // which is not chosen, stays off.
  EXPECT_EQ(section(soniox, "soniox").at("enabled"), true);
  EXPECT_EQ(section(soniox, "stepfun").at("enabled"), false);
  // Provider names are matched with their case: "Soniox" does not switch the soniox section on,
  // and the spelling is left as the file had it.
  auto upper = migrate_text(R"({"asr":{"provider":"Soniox","soniox":{}}})").config;
  EXPECT_EQ(section(upper, "soniox").at("enabled"), false);
  EXPECT_EQ(upper.asr.provider, "Soniox");
  // An empty provider becomes local. No section belongs to that, so all of them get enabled false,
  // whether the document held them or not.
  auto empty = migrate_text(R"({"asr":{"provider":"","soniox":{},"aliyun":{},"stepfun":{}}})").config;
  EXPECT_EQ(empty.asr.provider, "local");
  for (const char* k : {"aliyun", "volcengine", "stepfun", "mimo", "soniox", "elevenlabs", "openai_realtime"})
    EXPECT_EQ(section(empty, k).at("enabled"), false) << k;
  auto aliyun = migrate_text(R"({"asr":{"provider":"aliyun_qwen","aliyun":{"enabled":false}}})").config;
  EXPECT_EQ(section(aliyun, "aliyun").at("enabled"), false);  // a stored switch wins

  // The model v4 and blank values move to v5, with blanks around the name ignored for the
  // comparison. Another model is kept exactly, including its surrounding blanks, as " stt-rt-v3 "
  // shows.
  const std::vector<std::pair<std::string, std::string>> models = {
      {"stt-rt-v4", "stt-rt-v5"}, {"  stt-rt-v4\t", "stt-rt-v5"}, {"", "stt-rt-v5"},
      {"  ", "stt-rt-v5"},        {"stt-rt-v3", "stt-rt-v3"},     {" stt-rt-v3 ", " stt-rt-v3 "},
  };
  for (const auto& [in, want] : models) {
    // Built through the JSON library so that the tab in one of the names is escaped properly.
    nlohmann::ordered_json doc = {{"asr", {{"soniox", {{"model", in}}}}}};
    EXPECT_EQ(section(migrate_text(doc.dump()).config, "soniox").at("model"), want) << "[" << in << "]";
  }
  // An empty model is replaced by the default, and members missing from the section, such as the
  // endpoint, are filled in.
  auto blank = migrate_text(R"({"asr":{"stepfun":{"model":"","api_key":null}}})").config;
  EXPECT_EQ(section(blank, "stepfun").at("model"), "stepaudio-2.5-asr");
  EXPECT_EQ(section(blank, "stepfun").at("endpoint"), "https://api.stepfun.com/v1");
  auto mimo = migrate_text(R"({"asr":{"mimo":{"model":"m"}}})").config;
  // The missing access method is added without touching the model that the document did set.
  EXPECT_EQ(section(mimo, "mimo").at("access_method"), "api");
  EXPECT_EQ(section(mimo, "mimo").at("model"), "m");
}

// ---- backups ----

std::string local_stamp(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // Uses the zone of the machine running the test, the same as the expected file name, so the test
  // holds in every time zone.
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return buf;
}

TEST(ConfigBackup, NameContentAndLocalTime) {
  testing::IsolatedHome home;
  FakeClock clock(std::chrono::system_clock::time_point{std::chrono::seconds{1'772'443'805}});
  // Uneven blanks, a CRLF, a tab, a non-ASCII character and trailing blanks: parsing and writing
  // the document again would change these bytes, so the comparison proves that the backup is a
  // plain copy.
  const std::string text = "{\n  \"language\": \"zh\" ,\r\n\t\"x\": \"\xe4\xb8\xad\"\n}  ";
  log::ScopedCapture capture;
  auto path = backup_config(text, 1, clock);
  ASSERT_TRUE(path.ok()) << path.error();
  const std::string stamp = local_stamp(clock.wall_now());
  // Eight digits for the date, an underscore and six for the time. A seconds-only stamp is why two
  // backups within one second share a name.
  EXPECT_EQ(stamp.size(), 15u);
  EXPECT_EQ(*path, home.data_dir() / ".backups" / ("config.v1." + stamp + ".backup.json"));
  EXPECT_EQ(read_file_text(*path), text);
  EXPECT_TRUE(capture.contains("[Config] Backed up v1 config"));

  // Same version within the same second: the later one replaces the earlier.
  auto again = backup_config("second", 1, clock);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *path);
  EXPECT_EQ(read_file_text(*path), "second");
}

TEST(ConfigBackup, FileNameUsesLocalTimeZone) {
  testing::ScopedEnv tz("TZ", "UTC");
  // localtime_r is not required to notice a changed TZ by itself, so the zone is read again after
  // each change.
  tzset();
  // 2 March 2026 09:30:05 UTC.
  const auto t = std::chrono::system_clock::time_point{std::chrono::seconds{1'772'443'805}};
  EXPECT_EQ(backup_file_name(1, t), "config.v1.20260302_093005.backup.json");
  // The version is written without padding, so names do not sort by version.
  EXPECT_EQ(backup_file_name(12, t), "config.v12.20260302_093005.backup.json");
  {
    testing::ScopedEnv tz2("TZ", "Asia/Tokyo");
    tzset();
    // Without the zone file the C library would fall back to UTC and the check would fail for no
    // good reason. With it, 09:30:05 UTC is 18:30:05 in Tokyo, nine hours ahead.
    if (fs::exists("/usr/share/zoneinfo/Asia/Tokyo")) {
      EXPECT_EQ(backup_file_name(2, t), "config.v2.20260302_183005.backup.json");
    }
  }
  // By now the inner guard has gone out of scope and TZ has changed once more, so the library must
  // read it again.
  tzset();
}

void touch(const fs::path& p, int age_minutes, bool dir = false) {
  if (dir)
    fs::create_directories(p);
  else
    spit(p, "old");
  // Sets the modification time into the past, as pruning goes by that time. It must come last,
  // because writing the file would set the time to now.
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(age_minutes));
}

TEST(ConfigBackup, PruningKeepsTheTenNewestBackupsOnly) {
  testing::IsolatedHome home;
  const fs::path dir = home.data_dir() / ".backups";
  fs::create_directories(dir);
  // Eleven backups aged 100 to 110 minutes. The names deliberately do not follow the ages: number
  // 10, the oldest, is called 20260100_000001 and sorts next to number 0, the newest. Pruning by
  // name would therefore remove different files from those expected below.
  for (int i = 0; i < 11; ++i)
    touch(dir / ("config.v2.2026010" + std::to_string(i % 10) + "_00000" + std::to_string(i / 10) + ".backup.json"),
          100 + i);
  // Far older than all the backups, but neither name ends in .backup.json, so neither may be
  // counted or removed.
  touch(dir / "notes.txt", 10000);
  touch(dir / "x.backup.json.bak", 10000);
  FakeClock clock;
  log::ScopedCapture capture;
  auto path = backup_config("{}", 2, clock);
  ASSERT_TRUE(path.ok()) << path.error();
  // The new one and the nine newest old ones remain; the two oldest went.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Ten backups and the two files that are not backups.
  EXPECT_EQ(left.size(), 12u);
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "x.backup.json.bak"));
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_FALSE(fs::exists(dir / "config.v2.20260100_000001.backup.json"));  // age 110
  EXPECT_FALSE(fs::exists(dir / "config.v2.20260109_000000.backup.json"));  // age 109
  EXPECT_TRUE(fs::exists(dir / "config.v2.20260108_000000.backup.json"));   // age 108
  int removed = 0;
  // The line must match exactly, so it carries no file name.
  for (const auto& l : capture.lines()) removed += l == "[Config] Removed old backup";
  EXPECT_EQ(removed, 2);
}

TEST(ConfigBackup, AFolderNamedLikeABackupIsCountedAndNotRemoved) {
  testing::IsolatedHome home;
  const fs::path dir = home.data_dir() / ".backups";
  fs::create_directories(dir);
  // With the folder and the new backup this makes twelve entries for ten places, so two have to
  // go: b9 and the folder.
  for (int i = 0; i < 10; ++i) touch(dir / ("b" + std::to_string(i) + ".backup.json"), 100 + i);
  touch(dir / "old.backup.json", 5000, /*dir=*/true);
  spit(dir / "old.backup.json" / "inner.txt", "keep");
  // Writing the inner file has renewed the folder's time, so it is set back again. Ninety hours
  // are 5400 minutes, which makes the folder the oldest entry.
  fs::last_write_time(dir / "old.backup.json", fs::file_time_type::clock::now() - std::chrono::hours(90));
  FakeClock clock;
  log::ScopedCapture capture;
  ASSERT_TRUE(backup_config("{}", 3, clock).ok());
  EXPECT_TRUE(fs::exists(dir / "old.backup.json" / "inner.txt"));
  bool warned = false;
  for (const auto& l : capture.lines()) warned |= l.rfind("[Config] Failed to remove old backup: ", 0) == 0;
  // The folder is not empty and so can't be removed. That is logged as a warning, and the backup
  // itself still succeeds.
  EXPECT_TRUE(warned);
  EXPECT_TRUE(fs::exists(dir / "b0.backup.json"));
  // Shows that the folder took up the last place in the order: b0 to b8 and the new file fill the
  // ten, and the folder that stayed behind does not cost a further backup.
  EXPECT_TRUE(fs::exists(dir / "b8.backup.json"));
  EXPECT_FALSE(fs::exists(dir / "b9.backup.json"));  // eleventh of twelve, the folder twelfth
}

TEST(ConfigBackup, BackupsOfANewerReleaseAreNeverPruned) {
  testing::IsolatedHome home;
  const fs::path dir = home.data_dir() / ".backups";
  fs::create_directories(dir);
  // Much older than the rest, so it would be the first to go if its version were not looked at.
  touch(dir / "config.v5.20200101_000000.backup.json", 100000);
  for (int i = 0; i < 12; ++i) touch(dir / ("config.v2.x" + std::to_string(i) + ".backup.json"), 100 + i);
  FakeClock clock;
  auto path = backup_config("{\"config_version\":7}", 7, clock);
  ASSERT_TRUE(path.ok());
  EXPECT_TRUE(fs::exists(dir / "config.v5.20200101_000000.backup.json"));
  EXPECT_TRUE(fs::exists(*path));
  int v2 = 0;
  for (const auto& e : fs::directory_iterator(dir)) v2 += e.path().filename().string().rfind("config.v2.", 0) == 0;
  // Twelve version 2 backups shrink to ten. Neither the v5 file nor the new v7 one takes up a
  // place; if the new one did, only nine would be left.
  EXPECT_EQ(v2, 10);
  // Every version but the current 3 asks for a backup, newer ones as well, because the migration
  // rewrites those to 3 too.
  EXPECT_TRUE(config_needs_backup(0));
  EXPECT_TRUE(config_needs_backup(2));
  EXPECT_FALSE(config_needs_backup(3));
  EXPECT_TRUE(config_needs_backup(5));
}

TEST(ConfigBackup, ErrorsAreReturned) {
  testing::IsolatedHome home;
  fs::create_directories(home.data_dir());
  // A plain file where the backup folder belongs makes creating the folder fail.
  spit(home.data_dir() / ".backups", "a file in the way");
  FakeClock clock;
  auto r = backup_config("{}", 1, clock);
  ASSERT_FALSE(r.ok());
  // Only the start of the message is compared, since the rest depends on the path and the system.
  // Both layers add their own words, so the caller sees which step failed.
  EXPECT_EQ(r.error().rfind("Failed to create backup directory: Failed to create private directory: ", 0), 0u)
      << r.error();
  fs::remove(home.data_dir() / ".backups");
  // A folder with exactly the name the next backup will use makes opening the file fail. This
  // relies on the fake clock giving the same time to both calls.
  fs::create_directories(home.data_dir() / ".backups" / backup_file_name(1, clock.wall_now()));
  auto w = backup_config("{}", 1, clock);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().rfind("Failed to write backup: Failed to open private file: ", 0), 0u) << w.error();
}

TEST(LegacyDictionary, MissingBlankAndFaultyFiles) {
  testing::IsolatedHome home;
  // A dictionary file that does not exist is an empty dictionary, not an error.
  auto none = read_legacy_dictionary();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());
  const fs::path file = home.data_dir() / "dictionary.json";
  // A file with nothing but blanks is accepted like an empty list, although it is not valid JSON.
  for (const std::string blank : {"", "  \n\t ", "[]", " [ ] "}) {
    spit(file, blank);
    auto r = read_legacy_dictionary();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  }
  // The replacement may be missing and an optional member may be null.
  spit(file, R"([{"id":"1","term":"Dovize"},{"id":"2","term":"k8s","replacement":"Kubernetes","note":null}])");
  auto two = read_legacy_dictionary();
  ASSERT_TRUE(two.ok()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].term, "Dovize");
  EXPECT_EQ((*two)[1].replacement, "Kubernetes");
  // Refused are an object in place of the list, text after the list, and an entry without its
  // term. One bad entry fails the whole file instead of being skipped.
  for (const std::string bad : {R"({"id":"1"})", "[] x", R"([{"id":"1"}])"}) {
    spit(file, bad);
    auto r = read_legacy_dictionary();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("Failed to parse dictionary file: ", 0), 0u) << r.error();
  }
  fs::remove(file);
  // A folder in the file's place exists but can't be read. That has to give a read error, and must
  // not be taken for the missing file that counts as empty.
  fs::create_directories(file);
  auto dir = read_legacy_dictionary();
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().rfind("Failed to read dictionary file: ", 0), 0u) << dir.error();
}

}  // namespace
}  // namespace dovize::config
