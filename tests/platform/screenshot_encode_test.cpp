// Screenshot JPEGs read back with libjpeg (markers, sampling, quantisation
// tables, sizes, the background of transparent pixels), the configuration
// bounds, the agent's screenshot files, and the agent screenshot's choice
// between the focused window and the full screen on the in-memory screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <regex>

#include <jpeglib.h>

#include "core/atomic_file.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/fake/fake_screen_capture.hpp"
#include "support/temp_dir.hpp"
#include "platform/screenshot.hpp"

namespace dovize::platform {
namespace {

using platform::FakeScreenCapture;
using namespace std::chrono_literals;

// What decode reads from one JPEG. A quantisation table missing from the file stays all zero, and
// rgb stays empty when pixels were not asked for.
struct Decoded {
  uint32_t width = 0, height = 0;
  bool jfif = false;
  bool progressive = false;
  int components = 0;
  std::vector<std::pair<int, int>> sampling;
  std::array<std::array<uint16_t, 64>, 2> quant{};
  unsigned restart_interval = 0;
  std::vector<uint8_t> rgb;
};

// mgr must stay the first member: libjpeg only knows the address of mgr, and error_exit casts it
// back to the whole struct to reach jump.
struct DecodeError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Reads the header and, if pixels is true, the image as packed RGB. Input that libjpeg rejects
// adds a test failure instead of ending the process.
Decoded decode(const std::vector<uint8_t>& jpeg, bool pixels = true) {
  jpeg_decompress_struct cinfo{};
  DecodeError e{};
  cinfo.err = jpeg_std_error(&e.mgr);
  // The default error_exit of libjpeg ends the process, and a replacement must not return to the
  // library, so it jumps back to the setjmp below.
  e.mgr.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<DecodeError*>(c->err)->jump, 1); };
  Decoded d;
  // Set before the first libjpeg call that can fail. cinfo starts zeroed, so destroying it works
  // even if creation did not finish.
  if (setjmp(e.jump)) {
    jpeg_destroy_decompress(&cinfo);
    ADD_FAILURE() << "not a JPEG";
    return d;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  d.width = cinfo.image_width;
  d.height = cinfo.image_height;
  d.jfif = cinfo.saw_JFIF_marker;
  d.progressive = cinfo.progressive_mode;
  d.components = cinfo.num_components;
  d.restart_interval = cinfo.restart_interval;
  for (int i = 0; i < cinfo.num_components; ++i)
    d.sampling.emplace_back(cinfo.comp_info[i].h_samp_factor, cinfo.comp_info[i].v_samp_factor);
  // libjpeg keeps quantval in natural order, the order of the reference tables below, so the two
  // compare element by element.
  for (int t = 0; t < 2; ++t)
    if (cinfo.quant_tbl_ptrs[t])
      for (int i = 0; i < 64; ++i) d.quant[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
  // The header alone already gives sizes, sampling, tables and restart interval, so callers that
  // need no colours skip the decoding.
  if (pixels) {
    // Forces three bytes per pixel, which the buffer size and the row offsets below rely on.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    d.rgb.resize(static_cast<size_t>(d.width) * d.height * 3);
    // jpeg_read_scanlines advances output_scanline, which both ends the loop and picks the next
    // row's place in the buffer.
    while (cinfo.output_scanline < cinfo.output_height) {
      JSAMPROW row = d.rgb.data() + static_cast<size_t>(cinfo.output_scanline) * d.width * 3;
      jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
  }
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// The example tables of the JPEG standard, in natural order.
constexpr std::array<uint16_t, 64> kLuminance = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                                 14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                                 18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                                 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint16_t, 64> kChrominance = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                                   24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                                   99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// The usual libjpeg quality scaling, computed independently of the encoder. Quality 94 gives scale
// 12, so entry 16 becomes (192 + 50) / 100 = 2 and entry 99 becomes 12. Quality 1 gives scale
// 5000, where the clamp to 255 keeps entries within 8 bits. quality must not be 0, as it divides.
std::array<uint16_t, 64> scaled(const std::array<uint16_t, 64>& base, int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  std::array<uint16_t, 64> out{};
  for (int i = 0; i < 64; ++i) out[i] = static_cast<uint16_t>(std::clamp((base[i] * scale + 50) / 100, 1, 255));
  return out;
}

// An opaque test picture whose channels wrap every 256 pixels; with alpha 255 the background
// colour has no influence on it.
RgbaImage gradient(uint32_t w, uint32_t h) {
  RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &img.pixels[(static_cast<size_t>(y) * w + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x + y);
      p[3] = 255;
    }
  return img;
}

TEST(ScreenshotJpeg, BaselineJfifWithoutSubsamplingAndScaledStandardTables) {
  for (int quality : {94, 82, 76, 0}) {
    SCOPED_TRACE(quality);
    auto jpeg = encode_screenshot_jpeg(gradient(64, 48), ScreenshotConfig{2048, 0, static_cast<uint8_t>(quality)});
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    // SOI, then JFIF's APP0; the frame is SOF0 (baseline).
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    // A byte search is enough for the markers: within the compressed data an FF byte is followed
    // by a stuffed 00 or a restart code, so scan data cannot look like C0, C2 or DD.
    const std::string bytes(jpeg->begin(), jpeg->end());
    EXPECT_NE(bytes.find("\xFF\xC0"), std::string::npos);
    EXPECT_EQ(bytes.find("\xFF\xC2"), std::string::npos);
    EXPECT_EQ(bytes.find("\xFF\xDD"), std::string::npos);  // no restart interval
    const Decoded d = decode(*jpeg, false);
    EXPECT_TRUE(d.jfif);
    EXPECT_FALSE(d.progressive);
    EXPECT_EQ(d.restart_interval, 0u);
    ASSERT_EQ(d.components, 3);
    // Factors of 1x1 for all three components mean that colour is stored at full resolution.
    for (auto s : d.sampling) EXPECT_EQ(s, std::make_pair(1, 1));
    const int q = std::max(quality, 1);  // 0 counts as 1
    EXPECT_EQ(d.quant[0], scaled(kLuminance, q));
    EXPECT_EQ(d.quant[1], scaled(kChrominance, q));
  }
}

TEST(ScreenshotJpeg, SizesOfTheScaledImage) {
  struct Case {
    uint32_t w, h;
    ScreenshotConfig config;
    uint32_t out_w, out_h;
  };
  // An empty config means width 2048, height 0 and quality 94. Height 0 keeps the proportions:
  // 3000x2000 gives 2000 * 2048 / 3000 = 1365.3, stored as 1365. A nonzero height counts only when
  // the width makes the image scale, which is why 3000x40 with width 0 ignores the 500.
  const std::vector<Case> cases = {
      {2048, 8, {}, 2048, 8},  // only wider images are scaled
      {2049, 8, {}, 2048, 8},  // 8 * 2048 / 2049 rounds to 8
      {2560, 1440, {}, 2048, 1152},
      {3000, 2000, {}, 2048, 1365},
      {1920, 1080, {}, 1920, 1080},
      {3000, 40, {0, 500, 94}, 3000, 40},      // width 0 never scales
      {2000, 40, {1000, 500, 94}, 1000, 500},  // the height is taken as given
      {4000, 1, {2048, 0, 94}, 2048, 1},       // 0.512 rounds to 1
      {50, 50, {100, 0, 94}, 50, 50},          // never enlarged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto jpeg = encode_screenshot_jpeg(gradient(c.w, c.h), c.config);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    const Decoded d = decode(*jpeg, false);
    EXPECT_EQ(d.width, c.out_w);
    EXPECT_EQ(d.height, c.out_h);
  }
}

TEST(ScreenshotJpeg, TransparencyFlattensOntoTheBackgroundAndColoursSurviveTheResize) {
  RgbaImage clear = FakeScreenCapture::solid(32, 32, 0, 0, 0, 0);
  auto jpeg = encode_screenshot_jpeg(clear, ScreenshotConfig{2048, 0, 100});
  ASSERT_TRUE(jpeg.ok());
  const Decoded d = decode(*jpeg);
  // Fully transparent black must come out as the background 249, 250, 251; the tolerance of 2
  // covers the rounding of the colour conversion.
  for (size_t i = 0; i < d.rgb.size(); i += 3) {
    ASSERT_NEAR(d.rgb[i], 249, 2);
    ASSERT_NEAR(d.rgb[i + 1], 250, 2);
    ASSERT_NEAR(d.rgb[i + 2], 251, 2);
  }
  // Half-transparent red, scaled down: the premultiplied filter keeps the
  // colour red (no dark fringe from the transparent black).
  RgbaImage half = FakeScreenCapture::solid(400, 100, 255, 0, 0, 128);
  auto scaled_jpeg = encode_screenshot_jpeg(half, ScreenshotConfig{200, 0, 100});
  ASSERT_TRUE(scaled_jpeg.ok());
  const Decoded s = decode(*scaled_jpeg);
  ASSERT_EQ(s.width, 200u);
  ASSERT_EQ(s.height, 50u);
  // Byte offset of the pixel in row 25, column 100 of the 200x50 result, away from the edges.
  const size_t mid = (25 * 200 + 100) * 3;
  // Alpha 128 blends 128 parts of red with 127 parts of background, and adding 127 rounds to
  // nearest. Red is (32640 + 31623 + 127) / 255 = 252 and green is (31750 + 127) / 255 = 125.
  EXPECT_NEAR(s.rgb[mid], (255 * 128 + 249 * 127 + 127) / 255, 3);
  EXPECT_NEAR(s.rgb[mid + 1], (250 * 127 + 127) / 255, 3);
}

TEST(ScreenshotJpeg, FailuresAndConfigurationBounds) {
  // A 10x10 RGBA image needs 400 bytes; with 12 the buffer does not match the stated size.
  RgbaImage broken{10, 10, std::vector<uint8_t>(12)};
  auto r = encode_screenshot_jpeg(broken, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to create source image: ", 0), 0u) << r.error();

  // The buffer fits its size here, but a JPEG stores the height in 16 bits, so 70000 rows cannot
  // be encoded. Width 1 also means that no scaling reduces it first.
  RgbaImage tall{1, 70000, std::vector<uint8_t>(70000 * 4, 255)};
  auto big = encode_screenshot_jpeg(tall, {});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().rfind("Failed to encode image as JPEG: ", 0), 0u) << big.error();

  struct Case {
    std::optional<ScreenshotConfig> config;
    std::string error;  // empty: accepted
  };
  // Both ends of each range are accepted, and the height is not bounded. The validator is stricter
  // than the encoder, which takes width 0 as no scaling and quality 0 as 1.
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {ScreenshotConfig{100, 0, 10}, ""},
      {ScreenshotConfig{4096, 9999, 100}, ""},
      {ScreenshotConfig{99, 0, 94}, "Invalid screenshot width: 99 (must be 100-4096)"},
      {ScreenshotConfig{4097, 0, 94}, "Invalid screenshot width: 4097 (must be 100-4096)"},
      {ScreenshotConfig{0, 0, 94}, "Invalid screenshot width: 0 (must be 100-4096)"},
      {ScreenshotConfig{2048, 0, 9}, "Invalid JPEG quality: 9 (must be 10-100)"},
      {ScreenshotConfig{2048, 0, 101}, "Invalid JPEG quality: 101 (must be 10-100)"},
      {ScreenshotConfig{2048, 0, 0}, "Invalid JPEG quality: 0 (must be 10-100)"},
  };
  for (const auto& c : cases) {
    auto v = validate_screenshot_config(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(v.ok()) << v.error();
    } else {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), c.error);
    }
  }
  auto d = validate_screenshot_config(std::nullopt);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->width, 2048u);
  EXPECT_EQ(d->height, 0u);
  EXPECT_EQ(d->quality, 94);
}

TEST(AgentScreenshotFile, SavedBytesNameAndPrivacy) {
  testing::TempDir data;
  // The length is given because the payload contains a zero byte, where a plain C string would end
  // after two bytes.
  const std::string payload = std::string("\xFF\xD8\x00\x01 jpeg \xFF\xD9", 12);
  const std::string b64 = encode_screenshot_base64({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  auto a = save_agent_screenshot(data.path(), b64);
  auto b = save_agent_screenshot(data.path(), b64);
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok());
  // Saving the same data twice gives two files, so an earlier screenshot is not overwritten.
  EXPECT_NE(*a, *b);
  // The returned path is relative to the data directory; callers join the two to open the file.
  EXPECT_TRUE(std::regex_match(*a, std::regex("screenshots/agent_[0-9]{13}_[0-9a-f]{8}\\.jpg"))) << *a;
  EXPECT_EQ(read_file(data / *a).value_or(""), payload);
  struct stat st {};
  ASSERT_EQ(::stat((data / *a).c_str(), &st), 0);
  // Only the owner may read the picture, and only the owner may enter its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data / "screenshots").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // In turn: padding missing, padding one short, a single digit that cannot fill a byte,
  // characters outside the alphabet, and a line break inside otherwise valid text.
  for (const char* bad : {"QQ", "QQ=", "Q===", "not base64!", "QUJD\nRA=="}) {
    SCOPED_TRACE(bad);
    auto r = save_agent_screenshot(data.path(), bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to decode Base64: ", 0), 0u) << r.error();
  }
  // A regular file where the data directory is expected makes creating the subdirectory fail,
  // although the Base64 is valid.
  ASSERT_TRUE(write_file_atomic(data / "plain", "x").ok());
  auto no_dir = save_agent_screenshot(data / "plain", b64);
  ASSERT_FALSE(no_dir.ok());
  EXPECT_EQ(no_dir.error().rfind("Failed to create screenshots directory: ", 0), 0u) << no_dir.error();
}

// One 640x480 monitor and one 300x200 window on the fake screen. The widths differ, so the width
// of the returned JPEG tells which of the two was captured.
class ChatScreenshot : public ::testing::Test {
 protected:
  ChatScreenshot() {
    screen_->monitor_list = {platform::ScreenMonitor{"main", 0, 0, 640, 480, true}};
    screen_->cursor = platform::ScreenPoint{5, 5};
    platform::WindowInfo w;
    w.handle = 3;
    w.title = "Chat";
    w.pid = 42;
    w.client_width = 300;
    w.client_height = 200;
    w.minimized = false;
    w.app_name = "wechat";
    screen_->window_list = {w};
    // services_ shares the object that screen_ points to, so errors and delays a test sets on
    // screen_ later still take effect.
    services_.screen = screen_;
    services_.pool = std::make_shared<BlockingPool>();
  }
  // Runs the capture on the runtime and blocks for at most 20 seconds. A timeout and a failed
  // capture both come back as an error result; an empty dir stands for the fixture's own data
  // directory.
  Result<AgentScreenshot> run(std::optional<FocusInfo> target, std::filesystem::path dir = {}) {
    if (dir.empty()) dir = data_.path();
    auto task = rt_.spawn(capture_chat_screenshot(services_, dir, std::move(target)));
    auto joined = task.join(20s);
    if (!joined) return err("timed out");
    if (!*joined) return std::move(*joined).take_error();
    return std::move(**joined);
  }
  // Matches the fixture's window in application name, title and pid; tests alter a copy to make it
  // miss.
  static FocusInfo chat() {
    FocusInfo f;
    f.app_name = "wechat";
    f.window_title = "Chat";
    f.app_pid = 42;
    return f;
  }
  // Decodes the Base64 by hand, then reads the width from the header. The input must use the
  // standard alphabet, since an unknown character is not detected.
  static uint32_t jpeg_width(const std::string& b64) {
    std::vector<uint8_t> bytes;
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(abc.find(c));
      bits += 6;
      // Each character adds 6 bits, and a byte is taken once 8 are there. For "/9" acc is 63 * 64
      // + 61 = 4093 with 12 bits, so 4093 >> 4 = 255 is emitted and 4 bits remain. Bits already
      // used stay above the low byte, where the cast drops them.
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<uint8_t>(acc >> bits));
      }
    }
    return decode(bytes, false).width;
  }

  Runtime rt_{2};
  testing::TempDir data_;
  std::shared_ptr<FakeScreenCapture> screen_ = std::make_shared<FakeScreenCapture>();
  ScreenshotServices services_;
};

TEST_F(ChatScreenshot, WithoutTargetTheMonitorUnderThePointer) {
  auto shot = run(std::nullopt);
  ASSERT_TRUE(shot.ok()) << shot.error();
  EXPECT_TRUE(shot->full_screen);
  // Without a target no window capture is even tried.
  EXPECT_EQ(screen_->window_captures(), 0);
  EXPECT_EQ(jpeg_width(shot->image_base64), 640u);
  ASSERT_TRUE(shot->saved_path.has_value());
  auto saved = read_file(data_ / *shot->saved_path);
  ASSERT_TRUE(saved.ok());
  // Encoding the saved file again must give the returned text, so file and reply hold the same
  // bytes.
  EXPECT_EQ(encode_screenshot_base64({reinterpret_cast<const uint8_t*>(saved->data()), saved->size()}),
            shot->image_base64);
}

TEST_F(ChatScreenshot, FocusedWindowAndItsFallbacks) {
  auto window = run(chat());
  ASSERT_TRUE(window.ok());
  EXPECT_FALSE(window->full_screen);
  EXPECT_EQ(jpeg_width(window->image_base64), 300u);

  // A lenient miss that fell back to the monitor still counts as the window's.
  FocusInfo missing = chat();
  missing.app_name = "nothing";
  missing.window_title = "Nope";
  missing.app_pid = 7;
  auto fallback = run(missing);
  ASSERT_TRUE(fallback.ok());
  EXPECT_FALSE(fallback->full_screen);
  EXPECT_EQ(jpeg_width(fallback->image_base64), 640u);

  // The error is keyed by handle 3, the fixture's window. A capture that fails after the window
  // was found does set full_screen, unlike the miss above.
  screen_->window_capture_errors[3] = "gone";
  log::ScopedCapture logs;
  auto failed = run(chat());
  ASSERT_TRUE(failed.ok());
  EXPECT_TRUE(failed->full_screen);
  EXPECT_TRUE(logs.contains(
      "[Agent] Focused window screenshot failed, falling back to screen: Failed to capture window: gone"));
}

TEST_F(ChatScreenshot, SlowWindowGivesTheFullScreenAfterTheLimit) {
  // The fake needs 600 ms against a limit of 50 ms, so the limit runs out first with a wide
  // margin.
  services_.focused_window_limit = 50ms;
  screen_->window_capture_delay = 600ms;
  log::ScopedCapture logs;
  auto shot = run(chat());
  ASSERT_TRUE(shot.ok());
  EXPECT_TRUE(shot->full_screen);
  EXPECT_EQ(jpeg_width(shot->image_base64), 640u);
  EXPECT_TRUE(logs.contains("[Agent] Focused window screenshot timed out after 50ms, falling back to screen"));
}

TEST_F(ChatScreenshot, FailuresOfTheFullScreenAndOfTheSave) {
  // With no pointer position and no monitor list there is nothing left to fall back to, so the
  // whole call fails.
  screen_->cursor.reset();
  screen_->monitors_error = "no screen";
  auto failed = run(std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Screenshot failed: Failed to enumerate monitors: no screen");

  // Only the monitor list is restored; the capture succeeds with the pointer position still unset.
  screen_->monitors_error.reset();
  ASSERT_TRUE(write_file_atomic(data_ / "plain", "x").ok());
  log::ScopedCapture logs;
  // A failed save does not fail the screenshot: the image is returned, saved_path stays empty and
  // the reason goes to the log.
  auto unsaved = run(std::nullopt, data_ / "plain");
  ASSERT_TRUE(unsaved.ok());
  EXPECT_FALSE(unsaved->saved_path.has_value());
  EXPECT_FALSE(unsaved->image_base64.empty());
  EXPECT_TRUE(logs.contains("[Agent] Failed to save screenshot: Failed to create screenshots directory: "));
}

}  // namespace
}  // namespace dovize::platform
