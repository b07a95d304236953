// The `asr` and `ai` sections inside the whole settings document: every
// fixture under tests/fixtures/settings reads and writes back to its golden
// form from text, from a lent value tree and from a handed-over one, and
// the golden form is a fixed point; plus the exact texts of the sections.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "support/file_text.hpp"

namespace dovize::config {
namespace {

namespace fs = std::filesystem;

// Falls back to the working directory when DOVIZE_SOURCE_DIR is unset, so the tests then have to
// be started from the source root.
fs::path fixture_dir() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "fixtures" / "settings";
}

using dovize::testing::read_file_text;

// A failed ASSERT leaves the whole test, so the fixtures after a broken one go unchecked, while a
// failed EXPECT lets the loop go on.
TEST(SettingsFixtures, ReadAndWriteBackToTheirGoldenForm) {
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(fixture_dir())) {
    const std::string name = e.path().filename().string();
    // Golden files also end in .json, so the second condition keeps them out. Without it
    // a.golden.json would count as an input and look for a.golden.golden.json.
    if (name.ends_with(".json") && !name.ends_with(".golden.json")) inputs.push_back(e.path());
  }
  // Keeps the loop below from passing without having checked anything, for instance when the
  // directory holds no inputs.
  ASSERT_GE(inputs.size(), 3u);
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.filename().string());
    fs::path golden_path = in;
    // Replaces the last extension, so a.json is paired with a.golden.json beside it.
    golden_path.replace_extension(".golden.json");
    const std::string text = read_file_text(in);
    auto from_text = app_config_from_str(text);
    ASSERT_TRUE(from_text.ok()) << from_text.error();
    const std::string pretty = app_config_to_pretty_json(*from_text);
    // Setting the variable to any value, even an empty one, rewrites the golden file. The
    // temporary stream is closed at the end of this statement, so the read on the next line sees
    // the finished file; the comparison after it then holds trivially.
    if (std::getenv("DOVIZE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path, std::ios::binary) << pretty;
    const std::string golden = read_file_text(golden_path);
    EXPECT_EQ(pretty, golden);
    // A lent tree and a handed-over tree give the same document.
    json::Value tree = json::Value::parse(text);
    // The lent read has to come before the std::move below, which gives up the content of the
    // tree.
    auto lent = app_config_from_value(tree);
    ASSERT_TRUE(lent.ok()) << lent.error();
    // Compares the structs themselves, so a difference that the written text would hide still
    // shows.
    EXPECT_EQ(*lent, *from_text);
    auto owned = app_config_from_value(std::move(tree));
    ASSERT_TRUE(owned.ok()) << owned.error();
    EXPECT_EQ(app_config_to_pretty_json(*owned), golden);
    // The golden form reads back to itself in every pair of forms.
    auto again = app_config_from_str(golden);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(app_config_to_pretty_json(*again), golden);
    EXPECT_EQ(app_config_to_json(*again), app_config_to_json(*from_text));
    auto via_tree = app_config_from_value(app_config_to_value(*again));
    ASSERT_TRUE(via_tree.ok()) << via_tree.error();
    EXPECT_EQ(app_config_to_pretty_json(*via_tree), golden);
  }
}

// Parses the whole document again and dumps one member. The dump lists keys alphabetically, so it
// shows which keys and values exist but not the order in which the writer put them.
std::string section(const std::string& doc, const std::string& key) {
  auto v = json::Value::parse(doc);
  return v.at(key).dump();
}

TEST(SettingsSections, ExactTextsInTheDocument) {
  // Returns either the compact document or the error message, so one string comparison covers
  // success and failure alike.
  auto read = [](const std::string& text) {
    auto r = app_config_from_str(text);
    return r.ok() ? app_config_to_json(*r) : r.error();
  };
  EXPECT_EQ(section(read(R"({"ai":{}})"), "ai"),
            R"({"chat":null,"codex_network":null,"correction":null,"input_assistant":null,"memory_learning":null,)"
            R"("personal_preference":null,"personal_preference_enabled":null,"providers":null})");
  std::string doc = read(R"({"ai":{}})");
  // Searches the raw text because the order of the members matters here: the writer starts with
  // correction, whereas the sorted dump above starts with chat.
  EXPECT_NE(
      doc.find(R"("ai":{"correction":null,"providers":null,"input_assistant":null,"chat":null,"memory_learning":null,)"
               R"("codex_network":null,"personal_preference":null,"personal_preference_enabled":null})"),
      std::string::npos)
      << doc;
  doc = read(R"({"ai":{"providers":{}}})");
  auto at = doc.find(R"("providers":{"volcengine":null,)");
  ASSERT_NE(at, std::string::npos) << doc;
  // The first closing brace ends the providers object, since its values are null and open no
  // nested braces.
  auto end = doc.find('}', at);
  std::string providers = doc.substr(at, end - at + 1);
  EXPECT_EQ(std::count(providers.begin(), providers.end(), ':'), 28);  // "providers" and 27 keys
  EXPECT_TRUE(providers.ends_with(R"("lm_studio":null})"));
  // An unset custom_providers must be left out entirely, not written as null like its neighbours.
  EXPECT_EQ(providers.find("custom_providers"), std::string::npos);
  // Columns count from 1 and point at the last character of the offending token: null fills
  // columns 8 to 11.
  EXPECT_EQ(read(R"({"asr":null})"), "invalid type: null, expected struct AsrConfig at line 1 column 11");
  // A profile given as an array must be complete. The error is raised at the inner closing
  // bracket, column 68, once the second of four elements has been read.
  EXPECT_EQ(read(R"({"ai":{"providers":{"local_codex":{"local_codex_profiles":[["a","m"]]}}}})"),
            "invalid length 2, expected struct LocalCodexSavedProfile with 4 elements at line 1 column 68");
  EXPECT_NE(
      read(R"({"ai":{"correction":{}}})")
          .find(
              R"("correction":{"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null})"),
      std::string::npos);
  // An empty object here gets its model filled in, unlike the empty correction object above, whose
  // members stay null.
  EXPECT_NE(read(R"({"asr":{"soniox":{}}})").find(R"("soniox":{"model":"stt-rt-v5"})"), std::string::npos);
  // A key twice inside a section fails in text mode with its position; a tree keeps the last value.
  EXPECT_EQ(read("{\"asr\":{\n  \"soniox\":{\"model\":\"a\",\"model\":\"b\"}}}"),
            "duplicate field `model` at line 2 column 31");
  auto tree = app_config_from_value(json::Value::parse(R"({"asr":{"soniox":{"model":"a","model":"b"}}})"));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->asr.soniox.model, "b");
  // Omitted nullable members come back as their defaults.
  auto omitted = app_config_from_str(R"({"asr":{"local_enabled":null,"local_parakeet_enabled":null}})");
  ASSERT_TRUE(omitted.ok());
  // An explicit null leaves the optional empty, while an absent key yields the default. The writer
  // drops empty optionals, so a null does not survive writing and reading: these two come back as
  // false and true.
  EXPECT_FALSE(omitted->asr.local_enabled.has_value());
  auto back = app_config_from_str(app_config_to_json(*omitted));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->asr.local_enabled, false);
  EXPECT_EQ(back->asr.local_parakeet_enabled, true);
  // No `asr` key, or an empty one: the default section; the array form is never short.
  EXPECT_EQ(app_config_from_str("{}")->asr, default_asr_config());
  EXPECT_EQ(app_config_from_str(R"({"asr":{}})")->asr, default_asr_config());
  AsrConfig soniox = default_asr_config();
  soniox.provider = "soniox";
  // In array form the values go to the members by position, provider first, and the missing rest
  // is filled with defaults.
  EXPECT_EQ(app_config_from_str(R"({"asr":["soniox"]})")->asr, soniox);
  // Null is refused for this member and the next one, although local_enabled above accepts it.
  EXPECT_EQ(read(R"({"asr":{"custom_providers":null}})"),
            "invalid type: null, expected a sequence at line 1 column 31");
  EXPECT_EQ(read(R"({"asr":{"dovize_member":null}})"),
            "invalid type: null, expected struct DarovorurevuMemberAsrConfig at line 1 column 28");
  EXPECT_EQ(read(R"({"ai":{"personal_preference_enabled":"yes"}})"),
            "invalid type: string \"yes\", expected a boolean at line 1 column 42");
}

TEST(SettingsSections, DefaultAiSectionReadsBack) {
  AiConfig d = default_ai_config();
  EXPECT_EQ(d.personal_preference_enabled, true);
  EXPECT_FALSE(d.personal_preference.has_value());
  EXPECT_EQ(d.correction, default_correction_settings());
  EXPECT_EQ(d.providers, default_ai_providers());
  EXPECT_EQ(*json::from_text<AiConfig>(json::to_text(d, json::Style::kPretty)), d);
  EXPECT_EQ(*json::from_value<AiConfig>(json::to_value(d)), d);
  // An empty object is not the default section: its members stay unset, whereas default_ai_config
  // fills in correction and providers.
  EXPECT_FALSE(*json::from_text<AiConfig>("{}") == d);
  // The single element goes to correction, the first member, and the members after it stay unset
  // instead of taking defaults.
  auto short_array = json::from_text<AiConfig>(R"([{"enabled":false}])");
  ASSERT_TRUE(short_array.ok());
  EXPECT_EQ(short_array->correction->enabled, false);
  EXPECT_FALSE(short_array->providers.has_value());
  // Nine elements for eight members: surplus elements are an error, even when they are null.
  EXPECT_FALSE(json::from_text<AiConfig>("[null,null,null,null,null,null,null,null,null]").ok());
  EXPECT_EQ(json::from_text<AiConfig>(R"(["x"])").error(),
            "invalid type: string \"x\", expected struct AiCorrectionSettings at line 1 column 4");
}

}  // namespace
}  // namespace dovize::config
