#include "recording/assistant/assistant_services.hpp"

#include <system_error>

namespace dovize::recording {

Status check_attachment_files(const std::vector<AttachmentCopyEntry>& entries) {
  for (const auto& e : entries) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(e.file_path, ec);
    if (ec) return err("Failed to validate attachment bundle: " + ec.message());
    if (status.type() != std::filesystem::file_type::regular)
      return err("An attachment is no longer safe to copy: " + std::filesystem::path(e.file_path).filename().string());
  }
  return {};
}

}  // namespace dovize::recording
