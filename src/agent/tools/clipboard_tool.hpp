// The agent's clipboard tool and the two operations the dictation session
// shares with it: re-checking a list of files before they go on the
// clipboard, and telling whether a spoken command asks for a file to be
// copied or sent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/rgba_image.hpp"

namespace dovize::agent {

class Tool;
std::shared_ptr<const Tool> make_clipboard_tool();

inline constexpr std::size_t kClipboardTextLimit = 524288;
inline constexpr std::size_t kClipboardImageLimit = 10485760;
inline constexpr std::chrono::seconds kAttachmentCopyLimit{8};

// True when the command explicitly asks to copy or send a file object (an
// action word and an object word, no refusal and no how-to question).
bool command_requests_file_transfer(std::string_view command);

// Base64 of the picture as a JPEG of quality 85 at its own size; alpha is
// dropped, not blended. Blocking.
Result<std::string> encode_clipboard_image(const platform::RgbaImage& image);
// PNG, JPEG, WebP (and GIF, BMP) bytes to RGBA. Blocking.
Result<platform::RgbaImage> decode_clipboard_image(std::string_view bytes);

// Puts a file list on the clipboard (a copy of the files).
using PutClipboardFiles = std::function<Status(const std::vector<std::string>&)>;
// Checks every file again (a regular file, no link, the same file
// throughout) and puts the checked paths on the clipboard, both on the
// blocking pool.
Task<Status> validate_attachment_bundle(std::vector<std::string> paths, PutClipboardFiles put);
// The callers' form: an empty list refused, the whole copy limited to
// `limit`.
Task<Status> copy_attachment_bundle(std::vector<std::string> paths, PutClipboardFiles put,
                                    std::chrono::steady_clock::duration limit = kAttachmentCopyLimit);

}  // namespace dovize::agent
