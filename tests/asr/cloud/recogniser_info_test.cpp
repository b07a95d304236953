// Each cloud recogniser's entry answers for itself: every registry key has
// one, found by its provider ids, and each answers every question from the
// settings alone.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/member_asr_provider.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/cloud/registry.hpp"
#include "config/provider_catalogue.hpp"

namespace dovize::asr::cloud {
namespace {

// The provider id that selects an entry in the settings.
std::string provider_id_of(const CloudAsrInfo& info) {
  if (info.key == kCustomAsrRegistryKey) return std::string(kCustomAsrProviderPrefix) + "a";
  return std::string(info.key);
}

TEST(CloudAsrInfo, EveryBuiltInCloudProviderAndTheCustomKeyHaveOneEntry) {
  std::set<std::string> want{std::string(kCustomAsrRegistryKey)};
  for (auto id : config::kAvailableAsrProviders)
    if (id != "local" && id != "local_parakeet") want.insert(std::string(id));
  std::set<std::string> keys;
  for (const auto& info : cloud_asr_infos()) EXPECT_TRUE(keys.insert(std::string(info.key)).second) << info.key;
  EXPECT_EQ(keys, want);
  for (std::string_view id : {"local", "local_parakeet", "custom_asr", "whisper", ""})
    EXPECT_EQ(find_cloud_asr_info(id), nullptr) << id;
}

TEST(CloudAsrInfo, EachEntryIsFoundByItsProviderIdsAndAnswersEveryQuestion) {
  for (const auto& info : cloud_asr_infos()) {
    SCOPED_TRACE(std::string(info.key));
    const std::string id = provider_id_of(info);
    EXPECT_EQ(find_cloud_asr_info(id), &info);
    ASSERT_NE(info.missing_setting, nullptr);
    ASSERT_NE(info.credential_present, nullptr);
    ASSERT_NE(info.record_model, nullptr);
    if (info.speed_test == SpeedTestRoad::paced_live_session) {
      EXPECT_NE(info.live_model, nullptr);
    }
    // A request for a finished recording on every road; a live opening for
    // each recogniser that streams, with the speed test's texts when it
    // takes a live session there.
    ASSERT_NE(info.recorded_request, nullptr);
    EXPECT_EQ(info.live_opening != nullptr, info.live_model != nullptr);
    EXPECT_EQ(info.speed_test_live != nullptr, info.speed_test != SpeedTestRoad::one_call);
    // Settings without a credential or a sign-in: nothing can be used.
    config::AppConfig settings;
    settings.asr.provider = id;
    const auto missing = info.missing_setting(settings, std::nullopt);
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->empty());
    EXPECT_FALSE(info.ready(settings, std::nullopt));
    EXPECT_FALSE(info.credential_present(settings, std::nullopt));
    EXPECT_FALSE(info.streams(settings, std::nullopt));
    (void)info.record_model(settings);
    if (info.speed_test == SpeedTestRoad::one_call || info.key == "elevenlabs") {
      EXPECT_FALSE(info.speed_test_failure_text.en.empty());
      EXPECT_FALSE(info.speed_test_failure_text.zh.empty());
    }
    EXPECT_EQ(needs_sign_in(id), info.credential == AsrCredential::sign_in);
  }
}

TEST(CloudAsrInfo, EveryRegisteredEntryAnswersFromItsOwnKey) {
  CloudAsrRegistry registry;
  register_live_providers(registry);
  register_recorded_audio_providers(registry);
  register_member_asr_provider(registry);
  for (const auto& info : cloud_asr_infos()) {
    SCOPED_TRACE(std::string(info.key));
    auto entry = registry.find(provider_id_of(info));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->info(), &info);
  }
}

}  // namespace
}  // namespace dovize::asr::cloud
