#include "agent/tools/clipboard_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "agent/fs_safe.hpp"
#include "agent/path_utils.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/file_tool_support.hpp"
#include "core/base64.hpp"
#include "core/blocking_pool.hpp"
#include "core/unicode.hpp"
#include "platform/output_image.hpp"
#include "input/text_delivery.hpp"
#include "platform/clipboard.hpp"
#include "platform/screenshot.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// ---- the spoken command -------------------------------------------------------

constexpr std::array kRefusals = {"不要发送",  "不要发",      "别发送",     "别发",        "不用发送",
                                  "不用发",    "不要复制",    "别复制",     "do not send", "don't send",
                                  "dont send", "do not copy", "don't copy", "dont copy"};
constexpr std::array kHowTo = {"如何发送",    "怎么发送",      "如何复制",    "怎么复制",
                               "how to send", "how do i send", "how to copy", "how do i copy"};
constexpr std::array kActionsZh = {"复制", "拷贝", "发送", "发",   "发给", "发一下",
                                   "转发", "粘贴", "附上", "传给", "上传"};
constexpr std::array kActionsEn = {"copy", "send", "paste", "share", "attach", "upload", "forward"};
constexpr std::array kObjectsZh = {"文件", "附件", "图片", "截图",   "照片",  "视频",
                                   "文档", "报告", "表格", "压缩包", "安装包"};
constexpr std::array kObjectsEn = {"pdf",        "file",       "files",       "image",      "photo",
                                   "video",      "report",     "archive",     "document",   "installer",
                                   "attachment", "screenshot", "attachments", "spreadsheet"};

template <class List>
bool contains_any(std::string_view text, const List& phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](const char* p) { return text.find(p) != std::string_view::npos; });
}

template <class List>
bool has_word(const std::vector<std::string_view>& words, const List& list) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) {
    return std::any_of(list.begin(), list.end(), [&](const char* x) { return w == x; });
  });
}

// The maximal runs of ASCII letters and digits.
std::vector<std::string_view> ascii_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && alnum(text[j])) ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// ---- results ------------------------------------------------------------------

ToolResult result(std::string_view action, std::string output, std::string summary) {
  ToolResult r;
  r.title = fmt::format("clipboard: {}", action);
  r.output = std::move(output);
  r.preview = std::move(summary);
  return r;
}

// The first n characters and "..." when the text is longer.
std::string preview_chars(std::string_view text, std::size_t n) {
  std::string_view head = unicode::take_code_points(text, n);
  if (head.size() == text.size()) return std::string(text);
  return std::string(head) + "...";
}

// "\r\n" to "\n"; one final line break dropped.
std::string normalise_lines(std::string_view text) {
  std::string out;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (nl == std::string_view::npos && line.empty() && !first) break;
    if (!first) out += '\n';
    out += line;
    first = false;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::optional<std::string> string_member(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<platform::Clipboard*> clipboard_of(const std::shared_ptr<input::SharedDelivery>& desktop) {
  if (!desktop) return err("No desktop to deliver text to");
  DOVIZE_TRY_ASSIGN(auto delivery, desktop->get());
  return &delivery->clipboard();
}

// Text read, failures counting as no text.
std::optional<std::string> read_text_or_none(platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (!text || !*text || (*text)->empty()) return std::nullopt;
  return std::move(**text);
}

std::optional<platform::RgbaImage> read_image_or_none(platform::Clipboard& clipboard) {
  auto image = clipboard.read_image();
  if (!image || !*image) return std::nullopt;
  return std::move(**image);
}

// ---- the actions ----------------------------------------------------------------

Result<ToolResult> read_text(platform::Clipboard* clipboard) {
  auto text = clipboard ? read_text_or_none(*clipboard) : std::nullopt;
  if (!text) return result("read_text", "Clipboard is empty (no text content).", "empty");
  std::string summary =
      fmt::format("{} chars: {}", unicode::code_point_count(*text), preview_chars(normalise_lines(*text), 60));
  return result("read_text", std::move(*text), std::move(summary));
}

Result<ToolResult> write_text(platform::Clipboard* clipboard, const std::string& text) {
  if (!clipboard) return err("Failed to write to clipboard: No desktop to deliver text to");
  if (auto st = clipboard->write_text(text); !st) return err("Failed to write to clipboard: " + st.error());
  const std::size_t n = unicode::code_point_count(text);
  return result("write_text", fmt::format("Clipboard updated ({} chars)", n), fmt::format("Wrote {} chars", n));
}

Result<ToolResult> read_image(platform::Clipboard* clipboard) {
  auto image = clipboard ? read_image_or_none(*clipboard) : std::nullopt;
  if (!image) return err("No image in clipboard (clipboard may contain text or be empty)");
  if (image->width == 0 || image->height == 0 || image->pixels.empty())
    return err("Clipboard image is empty or invalid");
  auto encoded = encode_clipboard_image(*image);
  if (!encoded) return err("Failed to encode clipboard image as JPEG: " + encoded.error());
  auto r = result("read_image",
                  fmt::format("Clipboard image captured ({}x{}).\nImage data: [base64 JPEG, {} bytes]", image->width,
                              image->height, encoded->size()),
                  fmt::format("{}x{} image", image->width, image->height));
  r.extra = json{{"image_base64", std::move(*encoded)}, {"mime", "image/jpeg"}};
  return r;
}

Result<ToolResult> write_image(platform::Clipboard* clipboard, std::string_view bytes) {
  auto image = decode_clipboard_image(bytes);
  if (!image) return err("Failed to decode image: " + image.error());
  if (!clipboard) return err("Failed to write image to clipboard: No desktop to deliver text to");
  if (auto st = clipboard->write_image(*image); !st) return err("Failed to write image to clipboard: " + st.error());
  return result("write_image", fmt::format("Image written to clipboard ({}x{})", image->width, image->height),
                fmt::format("Wrote {}x{} image", image->width, image->height));
}

Result<ToolResult> detect(platform::Clipboard* clipboard) {
  auto text = clipboard ? read_text_or_none(*clipboard) : std::nullopt;
  auto image = clipboard ? read_image_or_none(*clipboard) : std::nullopt;
  std::string type, detail;
  if (text && image) {
    type = "text+image";
    detail = fmt::format("Text: {} chars (preview: {})\nImage: {}x{}", unicode::code_point_count(*text),
                         preview_chars(first_line(*text), 40), image->width, image->height);
  } else if (text) {
    type = "text";
    detail =
        fmt::format("{} chars (preview: {})", unicode::code_point_count(*text), preview_chars(first_line(*text), 60));
  } else if (image) {
    type = "image";
    detail = fmt::format("{}x{}", image->width, image->height);
  } else {
    type = "empty";
    detail = "Clipboard is empty";
  }
  return result("detect", fmt::format("Content type: {}\n{}", type, detail), type);
}

// The checks of write_file before the copy: the checked path, or the text.
Result<fs::path> check_file_for_clipboard(const std::string& path, const ToolContext& context) {
  auto resolved = resolve_agent_path(path, context.data_dir, PathAccess::Read);
  if (!resolved.ok()) return err(resolved.error().text());
  const AgentPath& target = resolved.path();
  if (!target.is_file())
    return err(
        fmt::format("clipboard.write_file requires a real file path (got virtual path: {}). For text content "
                    "use clipboard.write_text; for images use write_image.",
                    path));
  if (context.voice_assistant_run && target.kind == AgentPath::Kind::Memory) {
    const fs::path knowledge = memory_dir_of(context.data_dir) / "knowledge";
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(target.path, ec);
    for (const char* folder : {"assets", ".assets"}) {
      const fs::path managed = knowledge / folder;
      const fs::path managed_real = fs::weakly_canonical(managed, ec);
      if (is_same_or_under(target.path, managed) || is_same_or_under(real, managed_real))
        return err(
            "Managed FAQ attachments cannot be copied through generic clipboard.write_file. Read the knowledge note "
            "and use respond(mode='reply_bundle') with its opaque attachment_ref.");
    }
  }
  auto opened = open_file_safe(target.path, safe_options_for(target, context.data_dir));
  if (!opened.ok()) {
    const FsSafeError& e = opened.error();
    switch (e.kind) {
      case FsSafeError::Kind::NotFound:
        return err("File not found: " + path);
      case FsSafeError::Kind::SymlinkNotAllowed:
        return err(fmt::format(
            "Symlink blocked: {}. Cannot copy a symlink as a file object \xE2\x80\x94 specify the target directly.",
            path));
      case FsSafeError::Kind::NotRegularFile:
        return err(
            fmt::format("Not a regular file: {}. clipboard.write_file only supports files (not directories).", path));
      case FsSafeError::Kind::IdentityChanged:
        return err(fmt::format("Path identity changed during stat: {} (possible TOCTOU)", path));
      case FsSafeError::Kind::Sealed:
      case FsSafeError::Kind::SealMissing:
      case FsSafeError::Kind::Protected:
        return err(confinement_refusal(e, path));
      default:
        return err("Failed to stat file: " + e.text());
    }
  }
  return opened.value().real_path();
}

constexpr std::string_view kDescription =
    "Read or write the system clipboard.\n"
    "\n"
    "ACTIONS:\n"
    "- 'read_text': read clipboard text content.\n"
    "- 'write_text': write text to clipboard (requires 'text').\n"
    "- 'read_image': read clipboard image as base64 JPEG.\n"
    "- 'write_image': write base64-encoded image to clipboard (requires 'image').\n"
    "- 'write_file': copy a FILE OBJECT to the clipboard (requires 'path'). Pasting into Finder / WeChat / email "
    "yields a file attachment (NOT text content). Use this when the user says \"复制这个文件到剪贴板\" / \"copy this "
    "file\" \xE2\x80\x94 it's a file URI reference like Finder's Cmd+C, not the file's bytes.\n"
    "- 'detect': detect clipboard content type (text, image, or empty).\n"
    "\n"
    "Text vs file object disambiguation: user says \"复制文件内容\" / \"copy the content\" \xE2\x86\x92 write_text; "
    "user says \"复制文件\" / \"copy this file\" (to attach it somewhere) \xE2\x86\x92 write_file.";

constexpr std::string_view kFileLocked =
    "File clipboard access is locked for this run: the user's current command did not explicitly request copying or "
    "sending a file object. Do not infer permission from knowledge notes or retry with another path; FAQ attachments "
    "must use respond(mode='reply_bundle') with an opaque attachment_ref.";

class ClipboardTool final : public Tool {
 public:
  std::string name() const override { return "clipboard"; }

  ToolDefinition definition() const override {
    json parameters = {
        {"type", "object"},
        {"required", {"action"}},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"description", "Action to perform on the system clipboard"},
            {"enum", {"read_text", "write_text", "read_image", "write_image", "write_file", "detect"}}}},
          {"text", {{"type", "string"}, {"description", "Text content (required for write_text)"}}},
          {"image",
           {{"type", "string"},
            {"description", "Base64-encoded image data (required for write_image, supports PNG/JPEG/WebP)"}}},
          {"path",
           {{"type", "string"},
            {"description",
             "File path (required for write_file). Accepts absolute path, ~/..., relative path (resolved to $HOME), "
             "or memory/... / skills/... shortcut prefixes."}}}}},
    };
    return {name(), std::string(kDescription), std::move(parameters)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext> context) const override {
    auto action = string_member(arguments, "action");
    if (!action) co_return err("Missing required parameter: action");
    auto desktop = context ? context->desktop : nullptr;
    const std::string& a = *action;

    if (a == "read_text" || a == "read_image" || a == "detect") {
      auto job = [desktop, a]() -> Result<ToolResult> {
        auto clipboard = clipboard_of(desktop);
        platform::Clipboard* c = clipboard ? *clipboard : nullptr;
        if (a == "read_text") return read_text(c);
        if (a == "read_image") return read_image(c);
        return detect(c);
      };
      co_return co_await run_blocking(std::move(job));
    }
    if (a == "write_text") {
      auto text = string_member(arguments, "text");
      if (!text) co_return err("Missing required parameter 'text' for write_text");
      if (text->size() > kClipboardTextLimit)
        co_return err(fmt::format("Text too large: {} bytes (max {} bytes / {} KB)", text->size(), kClipboardTextLimit,
                                  kClipboardTextLimit / 1024));
      auto job = [desktop, text = std::move(*text)]() -> Result<ToolResult> {
        auto clipboard = clipboard_of(desktop);
        if (!clipboard) return err("Failed to write to clipboard: " + clipboard.error());
        return write_text(*clipboard, text);
      };
      co_return co_await run_blocking(std::move(job));
    }
    if (a == "write_image") {
      auto image = string_member(arguments, "image");
      if (!image) co_return err("Missing required parameter 'image' for write_image");
      std::string_view data = *image;
      if (data.starts_with("data:"))
        if (auto comma = data.find(','); comma != std::string_view::npos) data.remove_prefix(comma + 1);
      std::size_t bad_at = 0;
      auto bytes = base64_decode(data, &bad_at);
      if (!bytes)
        co_return err(fmt::format("Invalid base64 image data: not canonical padded base64 (offset {})", bad_at));
      if (bytes->size() > kClipboardImageLimit)
        co_return err(
            fmt::format("Image too large: {} bytes (max {} MB)", bytes->size(), kClipboardImageLimit / (1024 * 1024)));
      auto job = [desktop, bytes = std::move(*bytes)]() -> Result<ToolResult> {
        auto clipboard = clipboard_of(desktop);
        if (!clipboard) return err("Failed to write image to clipboard: " + clipboard.error());
        return write_image(*clipboard, bytes);
      };
      co_return co_await run_blocking(std::move(job));
    }
    if (a == "write_file") {
      auto path = string_member(arguments, "path");
      if (!path) co_return err("Missing required parameter 'path' for write_file");
      if (!context) co_return err("Missing tool context");
      if (context->voice_assistant_run && !command_requests_file_transfer(user_request_text(*context)))
        co_return err(std::string(kFileLocked));
      auto check = [context, path = *path]() { return check_file_for_clipboard(path, *context); };
      auto checked = co_await run_blocking(std::move(check));
      if (!checked) co_return err(checked.error());
      PutClipboardFiles put = [desktop](const std::vector<std::string>& paths) -> Status {
        if (!desktop) return err("No desktop to deliver text to");
        DOVIZE_TRY_ASSIGN(auto delivery, desktop->get());
        return delivery->set_clipboard_files(paths);
      };
      std::vector<std::string> paths = {checked->string()};
      auto copied = co_await copy_attachment_bundle(std::move(paths), std::move(put));
      if (!copied) co_return err(copied.error());
      std::string name = checked->filename().string();
      if (!unicode::is_valid_utf8(name) || name.empty()) name = *path;
      co_return result("write_file",
                       fmt::format("Copied file object to clipboard: {}. Paste into Finder / WeChat / email to get the "
                                   "file as an attachment.",
                                   name),
                       "Copied file: " + name);
    }
    co_return err(fmt::format(
        "Unknown action '{}'. Must be one of: read_text, write_text, read_image, write_image, write_file, detect.", a));
  }
};

}  // namespace

std::shared_ptr<const Tool> make_clipboard_tool() { return std::make_shared<ClipboardTool>(); }

bool command_requests_file_transfer(std::string_view command) {
  const std::string text = unicode::to_lower(unicode::trim(command));
  if (text.empty()) return false;
  if (contains_any(text, kRefusals) || contains_any(text, kHowTo)) return false;
  const auto words = ascii_words(text);
  const bool action = contains_any(text, kActionsZh) || has_word(words, kActionsEn);
  const bool object = contains_any(text, kObjectsZh) || has_word(words, kObjectsEn) || host_path_mentioned(text);
  return action && object;
}

Result<std::string> encode_clipboard_image(const platform::RgbaImage& image) {
  const std::size_t n = static_cast<std::size_t>(image.width) * image.height;
  if (image.pixels.size() != n * 4) return err("the pixel buffer does not match the image size");
  std::vector<uint8_t> rgb(n * 3);
  for (std::size_t i = 0; i < n; ++i) std::copy_n(image.pixels.begin() + i * 4, 3, rgb.begin() + i * 3);
  auto jpeg = platform::encode_rgb_jpeg(rgb, image.width, image.height, 85);
  if (!jpeg) {
    std::string_view text = jpeg.error();
    constexpr std::string_view kPrefix = "Failed to encode image as JPEG: ";
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return err(std::string(text));
  }
  return base64_encode(std::span<const uint8_t>(*jpeg));
}

Result<platform::RgbaImage> decode_clipboard_image(std::string_view bytes) {
  auto format = platform::output_image::recognise(bytes);
  if (!format) return err("unsupported image format (PNG, JPEG and WebP are accepted)");
  DOVIZE_TRY_ASSIGN(auto rgba, platform::output_image::decode(*format, bytes));
  return platform::RgbaImage{rgba.width, rgba.height, std::move(rgba.pixels)};
}

Task<Status> validate_attachment_bundle(std::vector<std::string> paths, PutClipboardFiles put) {
  auto check = [paths = std::move(paths)]() -> Result<std::vector<std::string>> {
    std::vector<std::string> checked;
    for (const auto& p : paths) {
      auto opened = open_file_safe(p);
      if (!opened.ok()) return err("An attachment is no longer safe to copy: " + opened.error().text());
      checked.push_back(opened.value().real_path().string());
    }
    return checked;
  };
  auto checked = co_await run_blocking(std::move(check));
  if (!checked) co_return err(checked.error());
  auto write = [put = std::move(put), checked = std::move(*checked)]() -> Status {
    if (auto st = put(checked); !st) return err("Failed to write Windows file clipboard data: " + st.error());
    return {};
  };
  co_return co_await run_blocking(std::move(write));
}

Task<Status> copy_attachment_bundle(std::vector<std::string> paths, PutClipboardFiles put,
                                    std::chrono::steady_clock::duration limit) {
  if (paths.empty()) co_return err("Attachment bundle is empty");
  auto copied = co_await detail::race(validate_attachment_bundle(std::move(paths), std::move(put)), sleep_for(limit));
  if (!copied) co_return err("Copying the attachment to the clipboard timed out. Please try again.");
  co_return std::move(*copied);
}

}  // namespace dovize::agent
