// The dynamic tool bridge's pure parts and the generated images.
#include "agent/codex/fake_codex_fixture.hpp"

#include <sys/stat.h>

#include "agent/codex_runtime/images.hpp"
#include "agent/codex_runtime/tool_bridge.hpp"
#include "core/log.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

ToolResult result_with(std::string title, std::optional<json> extra = std::nullopt) {
  ToolResult r;
  r.title = std::move(title);
  r.output = "out";
  r.extra = std::move(extra);
  return r;
}

TEST(ToolBridge, ActivityTitles) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(tool_activity_title("shell", json{{"command", sixty}}), "$ " + sixty);
  // 59 ASCII bytes and a three-byte character: the cut falls inside it.
  const std::string cut = std::string(59, 'b') + "中";
  EXPECT_EQ(tool_activity_title("shell", json{{"command", cut}}), "$ " + std::string(59, 'b') + "...");
  EXPECT_EQ(tool_activity_title("shell", json::object()), "$ ...");
  EXPECT_EQ(tool_activity_title("respond", json::object()), "mode: paste_at_cursor");
  EXPECT_EQ(tool_activity_title("list_files", json::object()), "ls .");
  EXPECT_EQ(tool_activity_title("http_request", json{{"url", std::string(51, 'u')}}),
            "GET " + std::string(50, 'u') + "...");
  EXPECT_EQ(tool_activity_title("other", json{{"path", "x"}}), "other");
}

TEST(ToolBridge, ToolCallParams) {
  auto p = parse_tool_call_params(json{{"threadId", "t"}, {"turnId", "u"}, {"callId", "c"}, {"tool", "x"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->arguments, json::object());
  auto n = parse_tool_call_params(
      json{{"threadId", "t"}, {"turnId", "u"}, {"callId", "c"}, {"tool", "x"}, {"arguments", nullptr}});
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->arguments.is_null());
  EXPECT_FALSE(parse_tool_call_params(json{{"threadId", "t"}, {"turnId", "u"}, {"callId", 1}, {"tool", "x"}}));
}

TEST(ToolBridge, DeliveriesAndTheFinalReply) {
  DeliveryTracker t;
  record_delivery_tool_use(t, "keyboard", json{{"action", "type"}, {"text", "  "}}, result_with("k"));
  EXPECT_EQ(t.visible_writes, 1u);
  EXPECT_TRUE(t.filled_texts.empty());
  for (auto text : {"one", "two", "three"})
    record_delivery_tool_use(t, "text_field", json{{"action", "insert_at_cursor"}, {"text", text}}, result_with("t"));
  EXPECT_EQ(final_reply_after_deliveries(t, "done"), (TurnReply{"Filled 3 fields", AgentOutputMode::notify}));
  t.failed_after_visible_write = true;
  EXPECT_EQ(final_reply_after_deliveries(t, "done"), (TurnReply{"done", AgentOutputMode::paste_at_cursor}));
  DeliveryTracker empty;
  EXPECT_EQ(final_reply_after_deliveries(empty, "\n  NO_REPLY  \n"), (TurnReply{"", AgentOutputMode::notify}));
  record_delivery_tool_use(empty, "clipboard", json::object(), result_with("clipboard: write_text"));
  EXPECT_EQ(empty.clipboard_writes, 1u);
}

TEST(ToolBridge, CompletionNotices) {
  auto r = result_with("t");
  r.preview = " opened ";
  EXPECT_EQ(completion_notice("open_url", json::object(), r), (TurnReply{"已完成：opened", AgentOutputMode::notify}));
  EXPECT_EQ(completion_notice("keyboard", json{{"action", "type"}, {"text", " hi "}}, r),
            (TurnReply{"hi", AgentOutputMode::notify}));
  EXPECT_FALSE(completion_notice("clipboard", json::object(), result_with("clipboard: read")));
  EXPECT_FALSE(completion_notice("read_file", json::object(), r));
}

TEST(ToolBridge, ContentItemsAndScreenshots) {
  auto r = result_with(
      "t", json{{"images",
                 json::array({json{{"image_base64", "AAA"}}, json{{"mime", "image/png"}},
                              json{{"image_base64", "BBB"}, {"mime", "image/png"}, {"screenshot_path", "/s/1.png"}}})},
                {"image_base64", "CCC"},
                {"screenshot_path", "/s/1.png"},
                {"screenshot_paths", json::array({"/s/2.png", 3})}});
  EXPECT_EQ(
      tool_result_content_items(r).dump(),
      R"([{"text":"out","type":"inputText"},{"imageUrl":"data:image/jpeg;base64,AAA","type":"inputImage"},{"imageUrl":"data:image/png;base64,BBB","type":"inputImage"}])");
  auto single = result_with("t", json{{"image_base64", "CCC"}});
  EXPECT_EQ(tool_result_content_items(single)[1]["imageUrl"], "data:image/jpeg;base64,CCC");
  std::vector<std::string> paths;
  gather_tool_screenshot_paths(paths, r);
  gather_tool_screenshot_paths(paths, r);
  EXPECT_EQ(paths, (std::vector<std::string>{"/s/1.png", "/s/2.png"}));
}

// A steady clock that stands still and counts how often it is read.
class CountingClock final : public ::dovize::Clock {
 public:
  explicit CountingClock(std::chrono::steady_clock::time_point at) : at_(at) {}
  std::chrono::steady_clock::time_point now() const override {
    ++reads;
    return at_;
  }
  std::chrono::system_clock::time_point wall_now() const override { return {}; }
  mutable int reads = 0;

 private:
  std::chrono::steady_clock::time_point at_;
};

TEST(ToolBridge, FinishedDynamicToolLine) {
  using namespace std::chrono;
  const steady_clock::time_point start{seconds(1000)};
  struct Case {
    steady_clock::duration took;
    std::string tool;
    std::string line;
  };
  const std::vector<Case> cases{
      {microseconds(1'999'600), "shell", "[CodexRuntime] Dynamic tool 'shell' finished in 1999ms"},
      {microseconds(999), "a b \"c\" 'd'", "[CodexRuntime] Dynamic tool 'a b \"c\" 'd'' finished in 0ms"},
      {milliseconds(-5), "early", "[CodexRuntime] Dynamic tool 'early' finished in 0ms"},
      {hours(24 * 365), "long", "[CodexRuntime] Dynamic tool 'long' finished in 31536000000ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    log::ScopedCapture capture;
    CountingClock clock(start + c.took);
    json reply{{"contentItems", json::array({json{{"type", "inputText"}, {"text", std::string(100, 'x')}}})}};
    const json expected = reply;
    const char* text = reply["contentItems"][0]["text"].get_ref<const std::string&>().data();
    json back = log_dynamic_tool_finished(std::move(reply), start, c.tool, clock);
    EXPECT_EQ(back, expected);
    // Moved through: the same string storage comes back.
    EXPECT_EQ(back["contentItems"][0]["text"].get_ref<const std::string&>().data(), text);
    EXPECT_EQ(clock.reads, 1);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(c.line), std::string::npos) << capture.lines()[0];
  }

  // With debug logging off: the reply back, no line, the clock never read.
  log::ScopedCapture capture;
  log::set_level(log::Level::info);
  CountingClock clock(start + seconds(2));
  EXPECT_EQ(log_dynamic_tool_finished(json{{"success", true}}, start, "shell", clock), (json{{"success", true}}));
  EXPECT_EQ(clock.reads, 0);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(ToolBridge, CurrentReplyIsTheNewestNonBlankItem) {
  std::vector<std::string> order{"A", "B"};
  std::map<std::string, std::string> texts{{"A", "first more"}, {"B", " second "}};
  EXPECT_EQ(last_nonblank_text(order, texts), "second");
  texts["B"] = "  ";
  EXPECT_EQ(last_nonblank_text(order, texts), "first more");
}

// ---- generated images ----------------------------------------------------------------

class ImagesTest : public testing::FakeCodexTest {
 protected:
  fs::path codex_home() const { return root() / "codexhome"; }
  fs::path image(const std::string& thread, const std::string& name, std::size_t bytes = 10) {
    fs::path p = codex_home() / "generated_images" / thread / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'p');
    return p;
  }
  testing::ScopedEnv codex_home_env_{"CODEX_HOME", (root() / "codexhome").string()};
};

TEST_F(ImagesTest, CollectingPathsFromNotifications) {
  std::vector<fs::path> c;
  collect_generated_image_paths(
      json{{"a", "file://C:\\u\\.codex\\generated_images\\t\\A.PNG"},
           {"b", json::array({"/x/generated_images/t/b.gif", "/x/other/c.png", "~/.codex/generated_images/t/d.webp"})},
           {"n", 5}},
      c);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], fs::path("C:\\u\\.codex\\generated_images\\t\\A.PNG"));
  EXPECT_EQ(c[1], (root() / "home") / ".codex/generated_images/t/d.webp");
}

TEST_F(ImagesTest, TheLastFiveExistingImagesOldestFirst) {
  std::vector<fs::path> c;
  for (int i = 0; i < 7; ++i) c.push_back(image("t", std::to_string(i) + ".png"));
  c.insert(c.begin() + 5, codex_home() / "generated_images/t/gone.png");
  auto kept = latest_generated_images(c);
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept.front().filename(), "2.png");
  EXPECT_EQ(kept.back().filename(), "6.png");
}

TEST_F(ImagesTest, TheTrustCheckRefusesLinksFoldersEmptyAndOutsideFiles) {
  auto good = image("t", "ok.png");
  auto empty = image("t", "empty.png", 0);
  fs::create_symlink(good, codex_home() / "generated_images/t/link.png");
  fs::create_directories(codex_home() / "generated_images/t/dir.png");
  fs::path outside = root() / "outside.png";
  std::ofstream(outside) << "x";
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{codex_home() / "generated_images/t/link.png", "生成图片不是安全的普通文件"},
                                         {codex_home() / "generated_images/t/dir.png", "生成图片不是安全的普通文件"},
                                         {empty, "生成图片大小超出安全限制"},
                                         {outside, "生成图片不在受信目录中"},
                                         {root() / "none.png", "生成图片文件不存在"}}) {
    auto r = copy_codex_generated_image(c.path, data_dir());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  auto copied = copy_codex_generated_image(good, data_dir());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, data_dir() / "tmp" / "codex-generated-images" / "t" / "ok.png");
  EXPECT_EQ(testing::read_file_text(*copied), std::string(10, 'p'));
  struct stat st {};
  ASSERT_EQ(::stat(copied->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = copy_codex_generated_image(*copied, data_dir());  // already in place
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *copied);
  auto big = image("t", "big.png", kMaxGeneratedImageBytes + 1);
  EXPECT_EQ(copy_codex_generated_image(big, data_dir()).error(), "生成图片大小超出安全限制");
}

TEST_F(ImagesTest, ASwapAfterTheCheckCopiesTheCheckedBytes) {
  auto checked = image("t", "swap.png");
  fs::path secret = root() / "secret.txt";
  std::ofstream(secret) << "SECRET";
  auto r = copy_codex_generated_image(checked, data_dir(), [&] {
    fs::remove(checked);
    fs::create_symlink(secret, checked);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(testing::read_file_text(*r), std::string(10, 'p'));
}

TEST_F(ImagesTest, TheNewestImageOfTheThreadAndNoSearchForDotDot) {
  auto older = image("T9", "a.png");
  auto newer = image("T9", "b.jpg");
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(1));
  image("T9", "c.txt");
  EXPECT_EQ(find_latest_generated_image("T9", data_dir()), newer);
  image("..", "x.png");
  EXPECT_EQ(find_latest_generated_image("..", data_dir()), std::nullopt);
  EXPECT_EQ(find_latest_generated_image("a/b", data_dir()), std::nullopt);
  auto a = generated_image_attachment(newer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->media_type, "image/jpeg");
  EXPECT_EQ(a->display_name, "b.jpg");
  EXPECT_EQ(generated_image_attachment(codex_home() / "generated_images/T9/c.txt").error(),
            "生成图片格式不支持写入历史");
}

}  // namespace
}  // namespace dovize::agent::codex
