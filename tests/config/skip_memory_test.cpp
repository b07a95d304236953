// Values under unknown keys are skipped without being held and without deep
// recursion: the peak of heap memory while reading stays far below the size
// of the skipped value. This binary counts every operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "config/asr_sections.hpp"
#include "config/outgoing_records.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = 16;

void* counted_alloc(std::size_t n) {
  auto* raw = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = n;
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return raw + kHeader;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  g_live.fetch_sub(*reinterpret_cast<std::size_t*>(raw));
  std::free(raw);
}

// Peak of live heap bytes above the level at the start, while `f` runs.
template <class F>
std::size_t peak_during(F&& f) {
  std::size_t base = g_live.load();
  g_peak.store(base);
  f();
  return g_peak.load() - base;
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

namespace dovize::config {
namespace {

constexpr std::size_t kBig = 20u << 20;   // 20 MB
constexpr std::size_t kBound = 2u << 20;  // what reading may hold at its peak

TEST(SkippedValues, LargeStringUnderUnknownKeyIsNotHeld) {
  std::string text = R"({"unknown":")";
  text.append(kBig, 'x');
  text += R"(","model":"m"})";
  Result<SonioxAsrConfig> r = err("not read");
  std::size_t peak = peak_during([&] { r = json::from_text<SonioxAsrConfig>(text); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->model, "m");
  EXPECT_LT(peak, kBound);
  // A large string that is read is still read whole (and a key's escapes decoded).
  std::string known = R"({"api_key":")" + std::string(1000, 'k') + R"(\n","mod\u0065l":"x\"y"})";
  auto k = json::from_text<SonioxAsrConfig>(known);
  ASSERT_TRUE(k.ok()) << k.error();
  EXPECT_EQ(*k->api_key, std::string(1000, 'k') + "\n");
  EXPECT_EQ(k->model, "x\"y");
}

TEST(SkippedValues, LargeArrayAndEscapedStringUnderUnknownKeysAreNotHeld) {
  // Neither the array's tokens nor the string's decoded text are kept.
  std::string array = R"({"unknown":[)";
  while (array.size() < kBig) array += R"(1,"a",{"k":[true,null]},)";
  array += R"(0],"model":"m"})";
  std::string escaped = R"({"model":"m","unknown":")";
  while (escaped.size() < kBig) escaped += R"(\u00e9\n\"\ud83d\ude00)";
  escaped += R"("})";
  for (const std::string* text : {&array, &escaped}) {
    Result<SonioxAsrConfig> r = err("not read");
    std::size_t peak = peak_during([&] { r = json::from_text<SonioxAsrConfig>(*text); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->model, "m");
    EXPECT_LT(peak, kBound);
  }
  // A fault deep inside a skipped value is still found and placed.
  std::string bad = array;
  bad.replace(bad.size() / 2, 1, "x");
  EXPECT_NE(json::from_text<SonioxAsrConfig>(bad).error().find(" at line 1 column "), std::string::npos);
}

TEST(SkippedValues, DeepNestingUnderUnknownKeyIsSkipped) {
  for (const char* open_close : {"[]", "{}"}) {
    SCOPED_TRACE(open_close);
    std::string nested;
    for (int i = 0; i < 1000; ++i) nested += open_close[0] == '[' ? "[" : R"({"a":)";
    nested += open_close[0] == '[' ? "" : "1";
    for (int i = 0; i < 1000; ++i) nested += open_close[1];
    std::string text = R"({"unknown":)" + nested + R"(,"model":"m"})";
    Result<SonioxAsrConfig> r = err("not read");
    std::size_t peak = peak_during([&] { r = json::from_text<SonioxAsrConfig>(text); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->model, "m");
    EXPECT_LT(peak, kBound);
  }
  // Ten million levels (20 MB of brackets), of arrays and of objects: the
  // skip holds one bit a level, well within the bound; a fault at the very
  // bottom is still found and placed as a read would place it.
  constexpr std::size_t kLevels = 10'000'000;
  for (const char* open_close : {"[]", "{}"}) {
    SCOPED_TRACE(open_close);
    const bool object = open_close[0] == '{';
    std::string text = R"({"unknown":)";
    text.reserve(kLevels * (object ? 6 : 2) + 64);
    for (std::size_t i = 0; i < kLevels; ++i) text += object ? R"({"a":)" : "[";
    text += object ? "1" : "";
    for (std::size_t i = 0; i < kLevels; ++i) text += open_close[1];
    text += R"(,"model":"m"})";
    Result<SonioxAsrConfig> r = err("not read");
    std::size_t peak = peak_during([&] { r = json::from_text<SonioxAsrConfig>(text); });
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->model, "m");
    EXPECT_LT(peak, kBound);
    const std::size_t bottom = text.find(object ? "1" : "]");
    text[bottom] = object ? 'x' : ',';
    auto bad = json::from_text<SonioxAsrConfig>(text);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), std::string(object ? "expected value" : "expected value") + " at line 1 column " +
                               std::to_string(bottom + 1));
  }
  // Where the nesting is read it is limited: the document's object and 126
  // arrays make 127 open levels and pass (the read then misses `provider`);
  // one array more fails.
  auto nested_route = [](int arrays) {
    return R"({"openrouter_route":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  auto pass = json::from_text<AgentRunConfigTrace>(nested_route(126));
  ASSERT_FALSE(pass.ok());
  EXPECT_EQ(pass.error().rfind("missing field `provider`", 0), 0u) << pass.error();
  auto fail = json::from_text<AgentRunConfigTrace>(nested_route(127));
  ASSERT_FALSE(fail.ok());
  EXPECT_EQ(fail.error().rfind("recursion limit exceeded", 0), 0u) << fail.error();
  // Skipped values do not count: the same depth under an unknown key reads.
  auto skipped = json::from_text<SonioxAsrConfig>(R"({"x":)" + std::string(500, '[') + std::string(500, ']') + "}");
  EXPECT_TRUE(skipped.ok());
}

}  // namespace
}  // namespace dovize::config
