// The recognisers' catalogue of the Models page: every built-in recogniser
// once, in the page's order, each entry what the back end holds of it (its
// registry entry, the settings section it reads, what a new installation
// holds, the local models), and the whole answer the file that the pages'
// tests answer with.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "asr/cloud/registry.hpp"
#include "asr/front/recogniser_catalogue.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/model_catalog.hpp"
#include "config/app_config.hpp"
#include "config/provider_catalogue.hpp"
#include "config/provider_lookup.hpp"
#include "support/file_text.hpp"

namespace dovize::asr {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path golden_path() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/asr/recognisers.json";
}

// DOVIZE_UPDATE_GOLDEN=1 rewrites the file; review it before committing.
TEST(RecogniserCatalogue, AnswersTheFileThePagesTestsAnswerWith) {
  const std::string text = recogniser_catalogue_json().dump(2) + "\n";
  if (std::getenv("DOVIZE_UPDATE_GOLDEN") != nullptr) std::ofstream(golden_path(), std::ios::binary) << text;
  EXPECT_EQ(dovize::testing::read_file_text(golden_path()), text);
}

TEST(RecogniserCatalogue, HoldsEveryBuiltInRecogniserOnceWithItsEntrysPage) {
  const auto catalogue = recogniser_catalogue();
  std::vector<std::string> ids;
  for (const auto& e : catalogue) ids.emplace_back(e.page->id);
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            std::set<std::string>(config::kAvailableAsrProviders.begin(), config::kAvailableAsrProviders.end()));
  EXPECT_EQ(ids.size(), config::kAvailableAsrProviders.size());
  const auto listed = [&](std::string_view id) {
    return std::find_if(catalogue.begin(), catalogue.end(), [&](const CatalogueEntry& e) { return e.page->id == id; });
  };
  // A cloud recogniser's page is its entry's; the user's own have none.
  for (const auto& info : cloud::cloud_asr_infos()) {
    SCOPED_TRACE(std::string(info.key));
    if (info.key == cloud::kCustomAsrRegistryKey) {
      EXPECT_EQ(info.page, nullptr);
      continue;
    }
    ASSERT_NE(info.page, nullptr);
    EXPECT_EQ(info.page->id, info.key);
    const auto it = listed(info.key);
    ASSERT_NE(it, catalogue.end());
    EXPECT_EQ(it->page, info.page);
    EXPECT_EQ(it->member, info.credential == cloud::AsrCredential::sign_in);
    EXPECT_FALSE(info.page->on_device);
  }
  // The on-device ones are the local models' and take the model a new
  // installation selects.
  for (const auto& page : local_recogniser_pages()) {
    SCOPED_TRACE(std::string(page.id));
    ASSERT_NE(listed(page.id), catalogue.end());
    EXPECT_TRUE(page.on_device);
    EXPECT_TRUE(is_local_provider(std::string(page.id)));
    EXPECT_EQ(config::local_model_id_for(page.id, std::nullopt), page.default_model);
    for (const auto& m : page.models) EXPECT_NE(find_model_spec(m.id), nullptr) << m.id;
  }
}

// The section a form edits is the one the recogniser's settings are read
// from, and each field a key of it; the model a form starts from and the
// endpoint the page writes are those of a new installation.
TEST(RecogniserCatalogue, EachFormEditsTheSectionItsRecogniserReads) {
  const Json defaults = Json::parse(config::app_config_to_json(config::default_app_config()));
  for (const auto& e : recogniser_catalogue()) {
    const RecogniserPage& p = *e.page;
    const std::string id(p.id);
    SCOPED_TRACE(id);
    ASSERT_FALSE(p.models.empty());
    EXPECT_EQ(std::count_if(p.models.begin(), p.models.end(), [](const PresetModel& m) { return m.recommended; }), 1);
    EXPECT_TRUE(
        std::any_of(p.models.begin(), p.models.end(), [&](const PresetModel& m) { return m.id == p.default_model; }));
    if (p.section.empty()) {
      EXPECT_TRUE(p.fields.empty());
      EXPECT_TRUE(p.fixed_endpoint.empty());
      if (!p.on_device) {
        config::AppConfig s = config::default_app_config();
        s.asr.provider = id;
        EXPECT_EQ(active_asr_model_name(s).model, std::string(p.default_model));
      }
      continue;
    }
    const std::string section(p.section);
    ASSERT_TRUE(defaults["asr"].contains(section));
    EXPECT_EQ(defaults["asr"][section]["model"], std::string(p.default_model));
    if (!p.fixed_endpoint.empty()) {
      EXPECT_EQ(defaults["asr"][section]["endpoint"], std::string(p.fixed_endpoint));
    }
    Json doc = defaults;
    doc["asr"]["provider"] = id;
    for (const auto& f : p.fields) doc["asr"][section][std::string(f.key)] = "probe-" + std::string(f.key);
    auto read = config::app_config_from_str(doc.dump());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(active_asr_model_name(*read).model, "probe-model");
    const Json written = Json::parse(config::app_config_to_json(*read));
    for (const auto& f : p.fields)
      EXPECT_EQ(written["asr"][section][std::string(f.key)], "probe-" + std::string(f.key)) << f.key;
  }
}

}  // namespace
}  // namespace dovize::asr
