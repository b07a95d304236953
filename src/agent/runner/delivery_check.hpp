// The last check of a reply bundle before the dictation delivers it: the
// bundle still fits the run's final text and its files are still the ones
// the model selected.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "core/result.hpp"
#include "memory/assets/attachments.hpp"

namespace dovize::agent {

struct CheckedReplyBundle {
  std::string text;                                      // what goes into the field
  std::vector<memory::InspectedAttachment> attachments;  // freshly inspected, in the bundle's order
};

// The first reason to refuse, in this order: the data folder's error, a text
// that differs from `terminal_text`, no or more than five attachments, an
// attachment that cannot be inspected or changed since it was selected, the
// same attachment twice, a status report instead of text for the field.
Result<CheckedReplyBundle> check_reply_bundle_for_delivery(const Result<std::filesystem::path>& data_dir,
                                                           std::string_view terminal_text, ReplyBundle bundle);

}  // namespace dovize::agent
