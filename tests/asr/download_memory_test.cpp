// A 200 MiB model file streams to disk: the process's resident memory grows
// by less than 16 MiB while it arrives (peak resident size, no timing).
#include "asr/local/model_download.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "asr/local/app_events.hpp"
#include "peers/file_server.hpp"
#include "support/temp_dir.hpp"

namespace dovize::asr {
namespace {

namespace fs = std::filesystem;

// A field of /proc/self/status in KiB.
uint64_t status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  return 0;
}

TEST(DownloadMemory, TwoHundredMebibyteFileKeepsResidentMemoryFlat) {
  std::atomic<uint64_t> events{0};
  set_global_event_emitter([&events](const std::string&, const nlohmann::ordered_json&) -> Status {
    ++events;
    return {};
  });
  set_bundled_model_file("tokens.json", "[]\r\n");
  set_bundled_model_file("config.yaml", "x\r\n");
  testing::TempDir tmp;
  testing::FileServer server;
  constexpr uint64_t kSize = 200ull * 1024 * 1024;
  server.add("/dovize/sensevoice-small-quant/resolve/main/model.onnx", {kSize, 77, "\"big\"", ""});
  server.add("/dovize/parakeet-tdt-0.6b-v2-int8/resolve/main/vocab.txt", {4096, 1, "", ""});

  auto manager = ModelManager::create(make_download_state(), tmp / "models");
  manager->download_options.hub_base = server.base() + "/dovize";
  manager->download_options.free_space = [](const fs::path&) -> std::optional<uint64_t> { return UINT64_MAX; };
  manager->download_options.sleep = [](std::chrono::milliseconds) {};

  // Everything that is built once (client library, logging, TLS tables)
  // is built by a first, small transfer.
  ModelManager warm;
  warm.models_root = tmp / "warm";
  warm.download_state = make_download_state();
  warm.download_options = manager->download_options;
  fs::create_directories(warm.models_root / "w");
  DownloadJob job{server.base() + "/dovize/parakeet-tdt-0.6b-v2-int8/resolve/main/vocab.txt", "vocab.txt", 0, 4096,
                  true};
  ASSERT_TRUE(download_model_file(warm, "w", warm.models_root / "w", job, 1, 4096, 0).ok());

  // Resets the peak resident size to the current one. The transfer alone is
  // measured: the check that follows it loads the model, as using it does.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const uint64_t before = status_kib("VmRSS");
  const fs::path staging = model_staging_dir(manager->models_root, kSenseVoiceId);
  fs::create_directories(staging);
  DownloadJob big{server.base() + "/dovize/sensevoice-small-quant/resolve/main/model.onnx", "model.onnx", 0, kSize,
                  true};
  auto r = download_model_file(*manager, kSenseVoiceId, staging, big, 1, kSize, 0);
  const uint64_t peak = status_kib("VmHWM");
  ASSERT_TRUE(r.ok()) << r.failure.text;
  EXPECT_EQ(*r.value, kSize);
  EXPECT_EQ(fs::file_size(staging / "model.onnx"), kSize);
  EXPECT_GT(events.load(), 100u);
  ASSERT_GT(before, 0u);
  std::printf("before %lu KiB, peak %lu KiB\n", (unsigned long)before, (unsigned long)peak);
  EXPECT_LT(peak - std::min(peak, before), 16u * 1024) << "before " << before << " KiB, peak " << peak << " KiB";
}

}  // namespace
}  // namespace dovize::asr
