// Locations and readers of the generated speech fixtures.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "asr/local/model_catalog.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::asr::testing {

inline std::filesystem::path fixtures() {
  const char* dir = std::getenv("DOVIZE_ASR_FIXTURES");
  EXPECT_NE(dir, nullptr) << "DOVIZE_ASR_FIXTURES is not set";
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

template <class T>
std::vector<T> read_raw(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in) << p;
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

inline nlohmann::json read_json(const std::filesystem::path& p) { return nlohmann::json::parse(read_file_text(p)); }

// An ONNX model file of exactly `size` bytes: `model` followed by one field
// the ONNX format does not define (number 1000, length-delimited), which
// ONNX Runtime skips, filled by `filler(n)` with n bytes. A loadable model of
// any size for download tests.
inline std::string padded_onnx(const std::string& model, uint64_t size,
                               const std::function<std::string(uint64_t)>& filler) {
  auto varint = [](uint64_t v) {
    std::string out;
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      out.push_back(static_cast<char>(v ? (b | 0x80) : b));
    } while (v);
    return out;
  };
  const std::string tag = varint((1000u << 3) | 2u);
  EXPECT_GE(size, model.size() + tag.size() + 1) << "too small to pad";
  uint64_t room = size - model.size() - tag.size();
  uint64_t payload = room - 1;
  while (payload + varint(payload).size() != room) --payload;
  return model + tag + varint(payload) + filler(payload);
}

// Companion-file stand-ins (the real ones are installed by the shell).
inline void install_test_companions() {
  set_bundled_model_file("tokens.json", read_file_text(fixtures() / "ctc" / "tokens.json"));
  set_bundled_model_file("config.yaml", "frontend: WavFrontend\n");
}

// A models root with the CTC fixture as "sensevoice-small".
inline void install_ctc_model(const std::filesystem::path& root, const std::string& id = kSenseVoiceId,
                              bool with_json = true, bool with_txt = false) {
  auto dir = root / id;
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(fixtures() / "ctc" / "model.onnx", dir / "model.onnx",
                             std::filesystem::copy_options::overwrite_existing);
  if (with_json)
    std::filesystem::copy_file(fixtures() / "ctc" / "tokens.json", dir / "tokens.json",
                               std::filesystem::copy_options::overwrite_existing);
  if (with_txt)
    std::filesystem::copy_file(fixtures() / "ctc" / "tokens.txt", dir / "tokens.txt",
                               std::filesystem::copy_options::overwrite_existing);
  write_file_text(dir / "config.yaml", "frontend: WavFrontend\n");
}

// A models root with one transducer fixture variant under `id`.
inline void install_transducer(const std::filesystem::path& root, const std::string& variant = "trio",
                               const std::string& id = kParakeetV3Id) {
  auto dir = root / id;
  std::filesystem::create_directories(dir);
  for (auto& e : std::filesystem::directory_iterator(fixtures() / "transducer" / variant))
    std::filesystem::copy_file(e.path(), dir / e.path().filename(), std::filesystem::copy_options::overwrite_existing);
}

}  // namespace dovize::asr::testing
