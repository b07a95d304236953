/*
 * Checks the model catalogue, the presence checks, the renaming of legacy folders and the download
 * state against a temporary models folder. Each test builds its own ModelManager on a fresh root,
 * lays files of chosen sizes there and reads the result back through the status and lookup calls.
 * Emitted events take another path: an emitter installed once per suite writes them to a
 * process-wide recorder, which is emptied before each test. JSON is compared as exact text, so the
 * order of keys is part of what is checked.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "asr/local/app_events.hpp"
#include "asr/local/download_state.hpp"
#include "asr/local/model_catalog.hpp"
#include "core/log.hpp"
#include "fixtures.hpp"

namespace dovize::asr {
namespace {

namespace fs = std::filesystem;
using dovize::testing::TempDir;
using testing::write_file_text;

// Each entry pairs an event name with its dumped payload. The mutex guards the vector, so take it
// around any access.
struct Recorded {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
};
// A function-local static outlives the individual fixtures, which the emitter needs because it is
// installed for the suite and not per test.
Recorded& recorded() {
  static Recorded r;
  return r;
}

class Catalog : public ::testing::Test {
 protected:
  // The emitter captures nothing and reaches the recorder through recorded(), so it holds no
  // pointer to a fixture that has already been destroyed.
  static void SetUpTestSuite() {
    testing::install_test_companions();
    set_global_event_emitter([](const std::string& e, const nlohmann::ordered_json& p) -> Status {
      std::lock_guard lock(recorded().m);
      recorded().events.emplace_back(e, p.dump());
      return {};
    });
  }
  // The recorder is shared by the tests of the suite; without this clear, the event counts in
  // DownloadStateJsonAndEvents would depend on which tests ran before.
  void SetUp() override {
    std::lock_guard lock(recorded().m);
    recorded().events.clear();
  }
  // Returns a copy made under the lock, so a caller can index and compare it without holding the
  // mutex.
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(recorded().m);
    return recorded().events;
  }
  // Three bytes are enough to count as non-empty. Tests that merge two folders pass different
  // sizes, so a file's length tells which folder it came from.
  void fill(const fs::path& dir, const std::vector<std::string>& files, size_t bytes = 3) {
    for (const auto& f : files) write_file_text(dir / f, std::string(bytes, 'x'));
  }
  // Must stay above manager: members are initialised in declaration order, and the manager's root
  // is built from this path.
  TempDir tmp;
  std::shared_ptr<ModelManager> manager = ModelManager::create(make_download_state(), tmp / "models");
  const std::vector<std::string> parakeet{"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "nemo128.onnx",
                                          "vocab.txt", "config.json"};
};

TEST_F(Catalog, CatalogueListsAndUrls) {
  ASSERT_EQ(local_model_catalog().size(), 3u);
  EXPECT_EQ(required_model_files(kSenseVoiceId), std::vector<std::string>{"model.onnx"});
  EXPECT_EQ(required_model_files(kParakeetV2Id), parakeet);
  // An unknown id falls back to the SenseVoice file list, and the URL check below shows the same
  // fallback for the download folder.
  EXPECT_EQ(required_model_files("unknown"), std::vector<std::string>{"model.onnx"});
  auto urls = model_file_urls({"a.onnx", "b.txt"}, kParakeetV3Id);
  ASSERT_EQ(urls.size(), 2u);
  EXPECT_EQ(urls[0], std::string(kModelHubBase) + "/parakeet-tdt-0.6b-v3-int8/resolve/main/a.onnx");
  EXPECT_EQ(model_file_urls({"model.onnx"}, "unknown")[0],
            std::string(kModelHubBase) + "/sensevoice-small-quant/resolve/main/model.onnx");
  EXPECT_EQ(model_staging_dir("/r", kSenseVoiceId), fs::path("/r/sensevoice-small.downloading"));
  // Nothing in this test creates the folder, so it exists because ModelManager::create made it.
  EXPECT_TRUE(fs::is_directory(tmp / "models"));
  EXPECT_EQ(manager->download_control.load(), 0);
}

TEST_F(Catalog, ModelsRootFollowsTheDataFolder) {
  {
    dovize::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "cfg").string());
    EXPECT_EQ(models_root_dir(), tmp / "cfg" / "Dovize" / "models");
  }
  {
    // A relative XDG_CONFIG_HOME is ignored, and the root then comes from HOME with .config added.
    dovize::testing::ScopedEnv xdg("XDG_CONFIG_HOME", "relative/path");
    dovize::testing::ScopedEnv home("HOME", (tmp / "home").string());
    EXPECT_EQ(models_root_dir(), tmp / "home" / ".config" / "Dovize" / "models");
  }
}

TEST_F(Catalog, PresenceNeedsEveryFileNonEmpty) {
  const auto dir = tmp / "models" / kParakeetV3Id;
  fill(dir, parakeet);
  EXPECT_TRUE(all_model_files_present(dir, parakeet));
  // An empty list asks for nothing, so it counts as present whatever the folder holds.
  EXPECT_TRUE(all_model_files_present(dir, {}));
  // One zero-length file out of five makes the whole model absent, and the presence check, the
  // folder lookup and the per-family flag must agree on that.
  write_file_text(dir / "config.json", "");
  EXPECT_FALSE(all_model_files_present(dir, parakeet));
  EXPECT_FALSE(find_local_model_dir(*manager, kParakeetV3Id).has_value());
  EXPECT_FALSE(local_model_present(*manager).parakeet);
}

// The first status call reports the model as missing but writes the bundled companion files as a
// side effect, so the second identical request finds it complete.
TEST_F(Catalog, IncompleteSenseVoiceGetsCompanionsOnFirstStatus) {
  const auto dir = tmp / "models" / kSenseVoiceId;
  write_file_text(dir / "model.onnx", "12345");
  auto first = model_status(*manager);
  EXPECT_FALSE(first.downloaded);
  // The size stays 0 although a five-byte model.onnx is there: an incomplete model reports neither
  // size nor path. Without partial progress that key is left out.
  EXPECT_EQ(model_status_json(first).dump(),
            R"({"downloaded":false,"size_bytes":0,"path":null,"download_progress":null})");
  EXPECT_TRUE(fs::exists(dir / "tokens.json"));
  EXPECT_TRUE(fs::exists(dir / "config.yaml"));
  auto second = model_status(*manager, std::string(kSenseVoiceId));
  EXPECT_TRUE(second.downloaded);
  // Five is the length of "12345" in model.onnx; the companion files are not added to the size.
  EXPECT_EQ(second.size_bytes, 5u);
  EXPECT_EQ(second.path, (dir / "model.onnx").string());
  EXPECT_TRUE(local_model_present(*manager).sensevoice);
}

TEST_F(Catalog, CompanionFilesNeverOverwriteAnExistingFile) {
  const auto dir = tmp / "models" / "x";
  // Even an empty file counts as existing here, unlike in the presence check, so it keeps its zero
  // length while the absent config.yaml is written.
  write_file_text(dir / "tokens.json", "");
  write_bundled_model_files(dir);
  EXPECT_EQ(fs::file_size(dir / "tokens.json"), 0u);
  EXPECT_EQ(testing::read_file_text(dir / "config.yaml"), *bundled_model_file("config.yaml"));
}

TEST_F(Catalog, ParakeetStatusHasPathToAModelOnnxThatDoesNotExist) {
  fill(tmp / "models" / kParakeetV3Id, parakeet);
  auto st = model_status(*manager, std::string(kParakeetV3Id));
  EXPECT_TRUE(st.downloaded);
  // The status takes size and path from model.onnx, a file Parakeet does not have. The five files
  // hold 15 bytes together, yet the size is 0 while downloaded is true.
  EXPECT_EQ(st.size_bytes, 0u);
  ASSERT_TRUE(st.path);
  EXPECT_TRUE(st.path->ends_with("model.onnx"));
  EXPECT_FALSE(fs::exists(*st.path));
}

TEST_F(Catalog, PartialProgressEstimate) {
  const auto staging = model_staging_dir(manager->models_root, kSenseVoiceId);
  struct Case {
    size_t bytes;
    float percent;
  };
  // Half being 120,586,240 bytes puts the expected total at 241,172,480. One byte would round to
  // nothing and is raised to 1, and 300,000,000 would be about 124 percent and is held at 99.
  for (auto c : std::vector<Case>{{120'586'240, 50.0f}, {1, 1.0f}, {300'000'000, 99.0f}}) {
    fs::remove_all(staging);
    fs::create_directories(staging / "sub");
    {
      std::ofstream f(staging / "model.onnx", std::ios::binary);
      // Seeking to the last position and writing one byte gives a file of the exact length without
      // writing all its contents.
      f.seekp(static_cast<std::streamoff>(c.bytes) - 1);
      f.put('x');
    }
    // Files in subfolders must not count. The 50 percent case proves it: 1000 extra bytes would
    // add about 0.0004, more than the float comparison tolerates.
    write_file_text(staging / "sub" / "ignored", std::string(1000, 'y'));
    auto [found, percent] = estimate_download_progress(*manager, kSenseVoiceId);
    EXPECT_TRUE(found);
    EXPECT_FLOAT_EQ(percent, c.percent) << c.bytes;
    auto st = model_status(*manager);
    ASSERT_TRUE(st.partial_progress);
    EXPECT_FLOAT_EQ(*st.partial_progress, c.percent);
  }
  // With the staging folder gone there is no estimate at all, rather than an estimate of zero.
  fs::remove_all(staging);
  EXPECT_FALSE(estimate_download_progress(*manager, kSenseVoiceId).first);
  EXPECT_FALSE(model_status(*manager).partial_progress);
}

TEST_F(Catalog, DownloadProgressOnlyForTheSameModel) {
  update_download_state(*manager, kParakeetV3Id, "downloading", 42.5f, std::string("2 of 5"), std::nullopt, true);
  // Without an id the status is about SenseVoice, so progress that belongs to a Parakeet download
  // must not appear in it.
  EXPECT_FALSE(model_status(*manager).download_progress.has_value());
  auto st = model_status(*manager, std::string(kParakeetV3Id));
  ASSERT_TRUE(st.download_progress);
  EXPECT_FLOAT_EQ(*st.download_progress, 42.5f);
}

TEST_F(Catalog, LegacySenseVoiceFolderIsRenamedOnceWithCompanions) {
  const auto legacy = tmp / "models" / "dv-voice-s-quant";
  write_file_text(legacy / "model.onnx", "weights");
  log::ScopedCapture cap;
  migrate_legacy_model_dirs(*manager);
  const auto dir = tmp / "models" / kSenseVoiceId;
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(testing::read_file_text(dir / "model.onnx"), "weights");
  EXPECT_TRUE(fs::exists(dir / "tokens.json"));
  EXPECT_TRUE(fs::exists(dir / "config.yaml"));
  // Comparing the whole list shows that the move logs this one line and nothing else, also not for
  // the companions it adds.
  EXPECT_EQ(cap.lines(),
            std::vector<std::string>{
                "[ModelManager] Migrated legacy Dovize model directory dv-voice-s-quant -> sensevoice-small"});
  EXPECT_TRUE(local_model_present(*manager).sensevoice);
}

TEST_F(Catalog, IncompleteLegacyFolderIsLeftAloneSilently) {
  const auto legacy = tmp / "models" / "dv-voice-p-v3-int8";
  fill(legacy, {"encoder-model.int8.onnx", "vocab.txt"});
  log::ScopedCapture cap;
  // The lookup itself triggers the legacy handling, as the copying test below shows. With two of
  // the five files the old folder stays where it is and nothing is logged.
  EXPECT_FALSE(find_local_model_dir(*manager, kParakeetV3Id));
  EXPECT_TRUE(fs::exists(legacy / "vocab.txt"));
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(Catalog, LegacyFolderBesideACompleteModelIsDeletedNotCopied) {
  // The current model has 3-byte files and the legacy one 9-byte files, so a 3-byte vocab.txt
  // afterwards means that nothing was copied over it.
  fill(tmp / "models" / kParakeetV3Id, parakeet, 3);
  fill(tmp / "models" / "dv-voice-p-v3-int8", parakeet, 9);
  migrate_legacy_model_dirs(*manager);
  EXPECT_FALSE(fs::exists(tmp / "models" / "dv-voice-p-v3-int8"));
  EXPECT_EQ(fs::file_size(tmp / "models" / kParakeetV3Id / "vocab.txt"), 3u);
}

TEST_F(Catalog, LegacyFilesAreCopiedIntoAnExistingIncompleteFolder) {
  fill(tmp / "models" / "dv-voice-p-v3-int8", parakeet, 9);
  const auto dir = tmp / "models" / kParakeetV3Id;
  write_file_text(dir / "vocab.txt", "kept");
  write_file_text(dir / "config.json", "");
  log::ScopedCapture cap;
  // The merge goes file by file: the non-empty vocab.txt is kept, the empty config.json is
  // replaced by the 9-byte legacy one, and the three missing files are copied. Only then is the
  // model complete, and the legacy folder is removed.
  auto found = find_local_model_dir(*manager, kParakeetV3Id);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "model.onnx");
  EXPECT_EQ(testing::read_file_text(dir / "vocab.txt"), "kept");
  EXPECT_EQ(fs::file_size(dir / "config.json"), 9u);
  EXPECT_FALSE(fs::exists(tmp / "models" / "dv-voice-p-v3-int8"));
  EXPECT_TRUE(cap.contains(
      "[ModelManager] Copied legacy Dovize model directory dv-voice-p-v3-int8 -> parakeet-tdt-0.6b-v3-int8"));
}

TEST_F(Catalog, UnknownIdUsesSenseVoiceFilesAndNeverMoves) {
  const auto dir = tmp / "models" / "custom";
  write_file_text(dir / "model.onnx", "m");
  // model.onnx alone is not enough; the lookup succeeds once tokens.json and config.yaml are there
  // too. It returns the path of model.onnx, not of the folder.
  EXPECT_FALSE(find_local_model_dir(*manager, "custom"));
  write_file_text(dir / "tokens.json", "[]");
  write_file_text(dir / "config.yaml", "a");
  EXPECT_EQ(find_local_model_dir(*manager, "custom"), dir / "model.onnx");
}

TEST_F(Catalog, LookupsOfTheModelPage) {
  EXPECT_EQ(recognition_languages_json().dump(),
            R"([{"code":"zh","name":"Mandarin","model_dir":"sensevoice-small","model_type":"sensevoice","flag":""}])");
  EXPECT_EQ(model_for_language(std::string("en")).dump(),
            R"({"dir_name":"sensevoice-small","model_type":"sensevoice","download_base_url":")" +
                std::string(kModelHubBase) + R"(/sensevoice-small-quant/resolve/main"})");
  EXPECT_EQ(model_directory_for(*manager, std::nullopt), (tmp / "models" / "sensevoice-small").string());
  // A given name is appended to the root as it stands, with no mapping to a catalogue id.
  EXPECT_EQ(model_directory_for(*manager, std::string("parakeet")), (tmp / "models" / "parakeet").string());
}

TEST_F(Catalog, DownloadStateJsonAndEvents) {
  EXPECT_EQ(download_state_json(manager->download_state->snapshot()).dump(),
            R"({"in_progress":false,"model_type":null,"stage":"idle","progress":0.0})");

  // The stored progress is clamped to 0 to 100, while the event carries the raw value: 150 is kept
  // as 100.0 but sent as 150.0.
  update_download_state(*manager, kSenseVoiceId, "error", 150.0f, std::nullopt, std::string("disk full"), false);
  auto s = manager->download_state->snapshot();
  EXPECT_EQ(s.progress, 100.0f);
  EXPECT_EQ(
      download_state_json(s).dump(),
      R"({"in_progress":false,"model_type":"sensevoice-small","stage":"error","progress":100.0,"last_error":"disk full"})");

  // Each update replaces message and error as a whole, so passing no error clears "disk full". The
  // state JSON leaves empty fields out, whereas the event writes them as null.
  update_download_state(*manager, kSenseVoiceId, "checking", -5.0f, std::string("Checking model..."), std::nullopt,
                        true);
  s = manager->download_state->snapshot();
  EXPECT_EQ(s.progress, 0.0f);
  EXPECT_FALSE(s.last_error);
  EXPECT_EQ(
      download_state_json(s).dump(),
      R"({"in_progress":true,"model_type":"sensevoice-small","stage":"checking","progress":0.0,"message":"Checking model..."})");

  update_download_state(*manager, kSenseVoiceId, "downloading", 12.3f, std::nullopt, std::nullopt, true);
  // Widening the float 12.3 to double directly would print 12.300000190734863, so the value has to
  // be rounded on its way into the JSON.
  EXPECT_EQ(download_state_json(manager->download_state->snapshot())["progress"].dump(), "12.3");

  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "model-download-status");
  EXPECT_EQ(
      ev[0].second,
      R"({"modelType":"sensevoice-small","stage":"error","progress":150.0,"message":null,"inProgress":false,"error":"disk full"})");
  EXPECT_EQ(
      ev[1].second,
      R"({"modelType":"sensevoice-small","stage":"checking","progress":-5.0,"message":"Checking model...","inProgress":true,"error":null})");
  EXPECT_EQ(download_completed_event(kSenseVoiceId).dump(), R"({"modelType":"sensevoice-small"})");
  announce_download_completed(kParakeetV2Id);
  ev = events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[3], (std::pair<std::string, std::string>{"model-download-completed",
                                                        R"({"modelType":"parakeet-tdt-0.6b-v2-int8"})"}));
}

TEST_F(Catalog, DownloadControlRequests) {
  EXPECT_EQ(current_download_control(*manager), DownloadControl::None);
  // The exchange stores the new request and returns the one it replaced, so a later Cancel
  // overrides a pending Pause.
  EXPECT_EQ(exchange_download_control(*manager, DownloadControl::Pause), DownloadControl::None);
  EXPECT_EQ(exchange_download_control(*manager, DownloadControl::Cancel), DownloadControl::Pause);
  EXPECT_EQ(current_download_control(*manager), DownloadControl::Cancel);
}

TEST_F(Catalog, NonFiniteNumbersAreNull) {
  ModelDownloadState s;
  // JSON has no form for NaN or infinity, so both come out as null. download_progress keeps its
  // key even then, while partial_progress appears when it has a value.
  s.progress = std::nanf("");
  EXPECT_EQ(download_state_json(s)["progress"].dump(), "null");
  EXPECT_EQ(download_status_event("m", "x", std::nanf(""), std::nullopt, false, std::nullopt)["progress"].dump(),
            "null");
  ModelStatus st;
  st.partial_progress = 50.0f;
  st.download_progress = std::numeric_limits<float>::infinity();
  EXPECT_EQ(model_status_json(st).dump(),
            R"({"downloaded":false,"size_bytes":0,"path":null,"download_progress":null,"partial_progress":50.0})");
}

}  // namespace
}  // namespace dovize::asr
