// Images the coding-agent program generates during a turn: the paths its
// notifications mention, the newest file of the thread's folder, the trust
// check and the private copy, and the attachment record for the history.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::agent::codex {

inline constexpr std::uint64_t kMaxGeneratedImageBytes = 26'214'400;
inline constexpr std::size_t kMaxKeptImages = 5;

struct GeneratedImageAttachment {
  std::filesystem::path path;
  std::string display_name;
  std::string media_type;
  std::uint64_t size_bytes = 0;
};

bool is_generated_image_file(const std::filesystem::path& path);
// Adds every image path below a "generated_images" folder that the value's
// texts mention.
void collect_generated_image_paths(const nlohmann::json& value, std::vector<std::filesystem::path>& candidates);
// The last five that exist, oldest first.
std::vector<std::filesystem::path> latest_generated_images(const std::vector<std::filesystem::path>& candidates);

// The program's image folders, in order, each once.
std::vector<std::filesystem::path> generated_image_folders(const std::optional<std::filesystem::path>& data_dir);
std::filesystem::path generated_image_tmp_dir(const std::filesystem::path& data_dir);
// The newest image of the thread's folder in the program's image folders.
std::optional<std::filesystem::path> find_latest_generated_image(std::string_view thread_id,
                                                                 const std::optional<std::filesystem::path>& data_dir);

// Whether the path lies below one of the roots (each a real folder, not a
// link, compared in canonical form).
bool path_under_trusted_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// Copies the image into the application's temporary image folder. The file
// is opened once, without following a link, and checked and copied through
// that descriptor, so it cannot be swapped between the check and the copy.
// `after_check` runs between the two (tests swap the file there).
Result<std::filesystem::path> copy_codex_generated_image(const std::filesystem::path& path,
                                                         const std::filesystem::path& data_dir,
                                                         const std::function<void()>& after_check = {});
Result<GeneratedImageAttachment> generated_image_attachment(const std::filesystem::path& path);

}  // namespace dovize::agent::codex
