// The clipboard tool on a private Xvfb with the real X11 clipboard: xclip
// stands for the other programs that copy and paste.
#include "agent/tools/clipboard_tool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <webp/encode.h>

#include <fstream>
#include <thread>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "core/base64.hpp"
#include "platform/output_image.hpp"
#include "input/text_delivery.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "platform/screenshot.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
using namespace dovize::testing::x11;
namespace fs = std::filesystem;
namespace img = platform::output_image;

struct Desk {
  Desk() {
    auto c = platform::X11Clipboard::open(xvfb.display());
    auto k = platform::X11Keyboard::open(xvfb.display());
    if (!c.ok() || !k.ok()) throw std::runtime_error("cannot open the X11 clipboard or keyboard");
    clipboard = std::move(*c);
    keyboard = std::move(*k);
    delivery.emplace(*clipboard, *keyboard);
    context->data_dir = home.data_dir();
    fs::create_directories(context->data_dir / "memory" / "knowledge" / "assets");
    context->desktop =
        std::make_shared<input::SharedDelivery>([this]() -> Result<std::shared_ptr<input::TextDelivery>> {
          return std::shared_ptr<input::TextDelivery>(std::shared_ptr<void>(), &*delivery);
        });
  }
  ~Desk() { xclip.reset(); }

  Result<ToolResult> call(json args) {
    register_system_tools();
    return testing::run_sync(make_catalogue_tool("clipboard")->execute(std::move(args), context));
  }
  // Another program (xclip) offers `data` as `target`.
  void other_copies(const std::string& target, const std::string& data) {
    const fs::path in = home.root() / "xclip.in";
    std::ofstream(in, std::ios::binary) << data;
    xclip.reset();
    xclip.emplace(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", in.string()},
        std::vector<std::string>{xvfb.env()}, false);
    // Until the clipboard answers with the new data: the previous owner may
    // offer the same target, so its list of targets says nothing.
    auto deadline = SteadyClock::now() + kDeadline;
    while (paste(target) != data && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // What another program pastes as `target`.
  std::optional<std::string> paste(const std::string& target) const {
    Child out({"xclip", "-o", "-selection", "clipboard", "-t", target}, {xvfb.env()});
    auto text = out.read_all();
    auto status = out.wait_exit();
    if (!text || !status || *status != 0) return std::nullopt;
    return text;
  }

  testing::IsolatedHome home;
  Xvfb xvfb;
  std::optional<Child> xclip;
  std::unique_ptr<platform::X11Clipboard> clipboard;
  std::unique_ptr<platform::X11Keyboard> keyboard;
  std::optional<input::TextDelivery> delivery;
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();
};

std::string error_of(const Result<ToolResult>& r) { return r.ok() ? "(ok) " + r->output : r.error(); }

// 16x16: the left half red with alpha 0, the right half opaque blue.
img::Rgba half_transparent() {
  img::Rgba image{16, 16, std::vector<uint8_t>(16 * 16 * 4)};
  for (size_t y = 0; y < 16; ++y)
    for (size_t x = 0; x < 16; ++x) {
      uint8_t* p = &image.pixels[(y * 16 + x) * 4];
      if (x < 8)
        p[0] = 255, p[3] = 0;
      else
        p[2] = 255, p[3] = 255;
    }
  return image;
}

std::string webp_of(const img::Rgba& image) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                    static_cast<int>(image.width * 4), &out);
  std::string bytes(reinterpret_cast<char*>(out), n);
  WebPFree(out);
  return bytes;
}

std::string jpeg_of(const img::Rgba& image) {
  std::vector<uint8_t> rgb;
  for (size_t i = 0; i < image.pixels.size(); i += 4) rgb.insert(rgb.end(), &image.pixels[i], &image.pixels[i + 3]);
  auto jpeg = platform::encode_rgb_jpeg(rgb, image.width, image.height, 90);
  return std::string(jpeg->begin(), jpeg->end());
}

TEST(ClipboardTool, TextUpToItsLimitAndBackUnchanged) {
  Desk desk;
  desk.other_copies("UTF8_STRING", "earlier");
  const std::string at_limit(kClipboardTextLimit, 'x');
  EXPECT_EQ(error_of(desk.call({{"action", "write_text"}, {"text", at_limit + "y"}})),
            "Text too large: 524289 bytes (max 524288 bytes / 512 KB)");
  EXPECT_EQ(desk.paste("UTF8_STRING"), "earlier");  // refused before the clipboard was touched

  auto wrote = desk.call({{"action", "write_text"}, {"text", at_limit}});
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  EXPECT_EQ(wrote->title, "clipboard: write_text");
  EXPECT_EQ(wrote->output, "Clipboard updated (524288 chars)");
  EXPECT_EQ(wrote->preview, "Wrote 524288 chars");
  EXPECT_EQ(desk.paste("UTF8_STRING"), at_limit);

  struct Case {
    std::string copied, output, summary;
  };
  const Case reads[] = {
      {"a\r\nb", "a\r\nb", "4 chars: a\nb"},
      {std::string(61, 'z'), std::string(61, 'z'), "61 chars: " + std::string(60, 'z') + "..."},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\n", "\xE4\xBD\xA0\xE5\xA5\xBD\n", "3 chars: \xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto& c : reads) {
    desk.other_copies("UTF8_STRING", c.copied);
    auto read = desk.call({{"action", "read_text"}});
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->output, c.output);
    EXPECT_EQ(read->preview, c.summary);
  }
  desk.xclip.reset();  // the owner is gone: an empty clipboard
  auto empty = desk.call({{"action", "read_text"}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->output, "Clipboard is empty (no text content).");
  EXPECT_EQ(empty->preview, "empty");
  EXPECT_EQ(error_of(desk.call({{"action", "write_text"}, {"text", ""}})), "(ok) Clipboard updated (0 chars)");
}

TEST(ClipboardTool, ReadImageGivesAJpegThatKeepsTheStoredColours) {
  Desk desk;
  EXPECT_EQ(error_of(desk.call({{"action", "read_image"}})),
            "No image in clipboard (clipboard may contain text or be empty)");
  desk.other_copies("image/png", *img::encode_png(half_transparent()));
  auto read = desk.call({{"action", "read_image"}});
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_TRUE(read->extra);
  EXPECT_EQ((*read->extra)["mime"], "image/jpeg");
  const std::string b64 = (*read->extra)["image_base64"];
  EXPECT_EQ(read->output,
            "Clipboard image captured (16x16).\nImage data: [base64 JPEG, " + std::to_string(b64.size()) + " bytes]");
  EXPECT_EQ(read->preview, "16x16 image");
  auto jpeg = base64_decode(b64);
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(img::recognise(*jpeg), img::Format::jpeg);
  // Quality 85: the first luminance quantiser is 16 scaled by 30% (libjpeg's
  // scaling for 85), rounded: 5 (90 would give 3, 94 gives 2).
  const auto dqt = jpeg->find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[dqt + 5]), 5u);
  auto decoded = img::decode(img::Format::jpeg, *jpeg);
  ASSERT_TRUE(decoded.ok());
  const uint8_t* left = &decoded->pixels[(8 * 16 + 2) * 4];
  const uint8_t* right = &decoded->pixels[(8 * 16 + 13) * 4];
  // Alpha dropped, not blended: the transparent half is still red.
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[1], 60);
  EXPECT_LT(left[2], 60);
  EXPECT_GT(right[2], 200);
  EXPECT_LT(right[0], 60);

  desk.other_copies("UTF8_STRING", "first\nsecond");
  EXPECT_EQ(error_of(desk.call({{"action", "detect"}})), "(ok) Content type: text\n12 chars (preview: first)");
  desk.other_copies("image/png", *img::encode_png(half_transparent()));
  EXPECT_EQ(error_of(desk.call({{"action", "detect"}})), "(ok) Content type: image\n16x16");
  desk.xclip.reset();
  EXPECT_EQ(error_of(desk.call({{"action", "detect"}})), "(ok) Content type: empty\nClipboard is empty");
}

TEST(ClipboardTool, WriteImageFromEveryFormatServesAPng) {
  Desk desk;
  const img::Rgba picture = half_transparent();
  const std::string png = *img::encode_png(picture);
  const std::pair<std::string, std::string> inputs[] = {
      {"PNG", base64_encode(png)},
      {"JPEG", base64_encode(jpeg_of(picture))},
      {"WebP", base64_encode(webp_of(picture))},
      {"data: URL", "data:image/png;base64," + base64_encode(png)},
  };
  for (const auto& [name, image] : inputs) {
    SCOPED_TRACE(name);
    desk.other_copies("UTF8_STRING", "earlier");
    auto wrote = desk.call({{"action", "write_image"}, {"image", image}});
    ASSERT_TRUE(wrote.ok()) << wrote.error();
    EXPECT_EQ(wrote->output, "Image written to clipboard (16x16)");
    EXPECT_EQ(wrote->preview, "Wrote 16x16 image");
    auto pasted = desk.paste("image/png");
    ASSERT_TRUE(pasted);
    auto back = img::decode(img::Format::png, *pasted);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->width, 16u);
    if (name == "PNG" || name == "data: URL") {
      EXPECT_EQ(back->pixels, picture.pixels);  // lossless all the way
    }
  }
  const std::pair<std::string, std::string> refusals[] = {
      {"data:image/png", "Invalid base64 image data: "},
      {"QR==", "Invalid base64 image data: "},  // non-canonical: the last bits are not zero
      {"QQ", "Invalid base64 image data: "},    // no padding
      {base64_encode(std::string(kClipboardImageLimit + 1, 'x')), "Image too large: 10485761 bytes (max 10 MB)"},
      {base64_encode(std::string(kClipboardImageLimit, 'x')), "Failed to decode image: "},
      {base64_encode("GIF87a"), "Failed to decode image: "},
  };
  for (const auto& [image, prefix] : refusals) {
    auto failed = desk.call({{"action", "write_image"}, {"image", image}});
    ASSERT_FALSE(failed.ok()) << image.substr(0, 20);
    EXPECT_TRUE(failed.error().starts_with(prefix)) << failed.error();
  }
  EXPECT_EQ(error_of(desk.call({{"action", "write_image"}})), "Missing required parameter 'image' for write_image");
}

TEST(ClipboardTool, WriteFileOffersAUriListAndRefusesWhatIsNoPlainFile) {
  Desk desk;
  const fs::path home = desk.home.root() / "home";
  std::ofstream(home / "report one.pdf") << "%PDF";
  fs::create_directories(home / "folder");
  fs::create_symlink(home / "report one.pdf", home / "link.pdf");
  std::ofstream(desk.context->data_dir / "settings.json") << "{}";
  std::ofstream(desk.context->data_dir / "memory" / "knowledge" / "assets" / "a.png") << "png";

  auto copied = desk.call({{"action", "write_file"}, {"path", "~/report one.pdf"}});
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(copied->output,
            "Copied file object to clipboard: report one.pdf. Paste into Finder / WeChat / email to get the file as "
            "an attachment.");
  EXPECT_EQ(copied->preview, "Copied file: report one.pdf");
  const std::string uri = "file://" + fs::canonical(home).string() + "/report%20one.pdf";
  EXPECT_EQ(desk.paste("text/uri-list"), uri + "\r\n");
  EXPECT_EQ(desk.paste("x-special/gnome-copied-files"), "copy\n" + uri);

  const std::string settings = (desk.context->data_dir / "settings.json").string();
  const std::pair<std::string, std::string> refusals[] = {
      {"~/folder", "Not a regular file: ~/folder. clipboard.write_file only supports files (not directories)."},
      {"~/link.pdf",
       "Symlink blocked: ~/link.pdf. Cannot copy a symlink as a file object \xE2\x80\x94 specify the target "
       "directly."},
      {"~/missing.pdf", "File not found: ~/missing.pdf"},
      {"screenshot",
       "clipboard.write_file requires a real file path (got virtual path: screenshot). For text content use "
       "clipboard.write_text; for images use write_image."},
      {"builtin://notes",
       "clipboard.write_file requires a real file path (got virtual path: builtin://notes). For text content use "
       "clipboard.write_text; for images use write_image."},
      {settings, "Path outside sandbox: " + settings},
      {"../x", "Path traversal not allowed: Path traversal (..) not allowed"},
  };
  for (const auto& [path, expected] : refusals)
    EXPECT_EQ(error_of(desk.call({{"action", "write_file"}, {"path", path}})), expected) << path;
  EXPECT_EQ(desk.paste("text/uri-list"), uri + "\r\n");  // nothing refused reached the clipboard

  // A voice run copies a file only when the command asks for it.
  desk.context->voice_assistant_run = true;
  const std::string locked =
      "File clipboard access is locked for this run: the user's current command did not explicitly request copying "
      "or sending a file object. Do not infer permission from knowledge notes or retry with another path; FAQ "
      "attachments must use respond(mode='reply_bundle') with an opaque attachment_ref.";
  desk.context->user_request = "send it";
  EXPECT_EQ(error_of(desk.call({{"action", "write_file"}, {"path", "~/report one.pdf"}})), locked);
  desk.context->user_request.reset();
  EXPECT_EQ(error_of(desk.call({{"action", "write_file"}, {"path", "~/report one.pdf"}})), locked);
  desk.context->user_request = "把这个文件发给他";
  EXPECT_TRUE(desk.call({{"action", "write_file"}, {"path", "~/report one.pdf"}}).ok());
  EXPECT_EQ(error_of(desk.call({{"action", "write_file"}, {"path", "memory/knowledge/assets/a.png"}})),
            "Managed FAQ attachments cannot be copied through generic clipboard.write_file. Read the knowledge note "
            "and use respond(mode='reply_bundle') with its opaque attachment_ref.");
}

TEST(ClipboardTool, ActionsAndArguments) {
  Desk desk;
  const std::string unknown =
      "Unknown action '{}'. Must be one of: read_text, write_text, read_image, write_image, write_file, detect.";
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Missing required parameter: action"},
      {{{"action", 1}}, "Missing required parameter: action"},
      {{{"action", "Read_Text"}}, fmt::format(fmt::runtime(unknown), "Read_Text")},
      {{{"action", " detect"}}, fmt::format(fmt::runtime(unknown), " detect")},
      {{{"action", "write_text"}, {"text", 5}}, "Missing required parameter 'text' for write_text"},
      {{{"action", "write_file"}}, "Missing required parameter 'path' for write_file"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(error_of(desk.call(args)), expected) << args.dump();
  auto d = make_catalogue_tool("clipboard")->definition();
  EXPECT_EQ(d.parameters["required"], json::array({"action"}));
  EXPECT_EQ(d.parameters["properties"]["action"]["enum"],
            json::array({"read_text", "write_text", "read_image", "write_image", "write_file", "detect"}));
  EXPECT_TRUE(d.description.starts_with("Read or write the system clipboard.\n\nACTIONS:\n"));
  EXPECT_NE(build_voice_agent_registry()->find("clipboard"), nullptr);
}

TEST(FileTransferIntent, ExplicitRequestsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"把这个文件发给他", true},      // the single-character action and an object
      {"不要发送文件", false},         // refusal
      {"怎么发送文件", false},         // how-to
      {"send it", false},              // an action without an object
      {"send it to ~/Desktop", true},  // ... but naming a path
      {"  COPY the PDF  ", true},      // lower-cased and trimmed
      {"Please attach the report.", true},
      {"copyfile to him", false},  // whole words only in English
      {"how do I send a file", false},
      {"", false},
      {"复制截图", true},
  };
  for (const auto& [command, expected] : cases) EXPECT_EQ(command_requests_file_transfer(command), expected) << command;
}

TEST(AttachmentBundle, ChecksEveryFileAgainBeforeTheCopy) {
  testing::TempDir dir;
  std::ofstream(dir / "a.txt") << "a";
  fs::create_symlink(dir / "a.txt", dir / "link.txt");
  std::vector<std::vector<std::string>> put;
  PutClipboardFiles record = [&](const std::vector<std::string>& paths) -> Status {
    put.push_back(paths);
    return {};
  };
  const std::string a = (dir / "a.txt").string();
  EXPECT_TRUE(testing::run_sync(copy_attachment_bundle({a}, record)).ok());
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0], std::vector<std::string>{(fs::canonical(dir.path()) / "a.txt").string()});
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{}, "Attachment bundle is empty"},
      {{a, (dir / "link.txt").string()}, "An attachment is no longer safe to copy: symlink not allowed"},
      {{(dir / "gone.txt").string()}, "An attachment is no longer safe to copy: file not found"},
      {{dir.path().string()}, "An attachment is no longer safe to copy: not a regular file"},
  };
  for (const auto& [paths, expected] : refusals) {
    auto st = testing::run_sync(copy_attachment_bundle(paths, record));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), expected);
  }
  EXPECT_EQ(put.size(), 1u);
  PutClipboardFiles failing = [](const std::vector<std::string>&) -> Status {
    return err("Failed to set clipboard data");
  };
  EXPECT_EQ(testing::run_sync(copy_attachment_bundle({a}, failing)).error(),
            "Failed to write Windows file clipboard data: Failed to set clipboard data");
  PutClipboardFiles slow = [](const std::vector<std::string>&) -> Status {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return {};
  };
  EXPECT_EQ(testing::run_sync(copy_attachment_bundle({a}, slow, std::chrono::milliseconds(20))).error(),
            "Copying the attachment to the clipboard timed out. Please try again.");
}

}  // namespace
}  // namespace dovize::agent
