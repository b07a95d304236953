// What the member service is told besides the text when it organises a
// dictation: the prompt revision, the organise level, the user's dictionary
// and style.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ai/correction/correction.hpp"
#include "ai/correction/prompt_log.hpp"
#include "config/app_config.hpp"

namespace dovize::ai {

struct MemberCorrectionContext {
  std::string revision = "1.4";
  OrganizeLevel organize_level = OrganizeLevel::light;
  std::string dictionary;                          // bullet list; empty when unavailable
  std::optional<std::string> personal_preference;  // trimmed; absent when unavailable or blank
  std::optional<std::string> personal_memory;      // never filled here
  std::string skills;                              // never filled here
};

// Absent (and no document read) unless the member voice-input route applies
// to the trigger. The caller's skills are not copied into the record.
std::optional<MemberCorrectionContext> build_member_correction_context(const config::AppConfig& settings,
                                                                       std::span<const SkillText> skills,
                                                                       std::string_view trigger);
// The context as the member recogniser carries it: revision, organize_level
// and the non-blank texts under the organise body's names.
nlohmann::ordered_json member_correction_context_json(const MemberCorrectionContext& context);

// Each non-blank, non-heading line trimmed and without its leading run of
// "-" and "*", as "- " items joined by line feeds.
std::string markdown_bullet_lines(std::string_view text);

}  // namespace dovize::ai
