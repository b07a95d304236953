#include "ai/correction/correction.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "ai/providers/providers.hpp"
#include "config/provider_lookup.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {

namespace {
const config::AiCorrectionSettings* correction_section(const config::AppConfig& s) {
  if (!s.ai || !s.ai->correction) return nullptr;
  return &*s.ai->correction;
}
}  // namespace

bool correction_switch_on(const config::AppConfig& s) {
  if (const auto* c = correction_section(s); c && c->enabled) return *c->enabled;
  if (s.legacy.enable_ai_correction) return *s.legacy.enable_ai_correction;
  return true;
}

bool correction_function_call_on(const config::AppConfig& s) {
  if (const auto* c = correction_section(s); c && c->use_function_call) return *c->use_function_call;
  if (s.legacy.corrector_use_function_call) return *s.legacy.corrector_use_function_call;
  return false;
}

std::optional<std::string> usable_corrector(const config::AppConfig& s) {
  const auto* c = correction_section(s);
  if (!c || !c->provider) return std::nullopt;
  const std::string id(unicode::trim(*c->provider));
  if (id.empty() || id == "none") return std::nullopt;
  auto key = config::provider_api_key_for(s, id);
  // Local model servers take no key.
  if (id != "ollama" && (!key || unicode::is_blank(*key))) return std::nullopt;
  return *c->provider;
}

bool client_correction_enabled(const config::AppConfig& s, std::string_view) {
  if (!correction_switch_on(s)) return false;
  auto corrector = usable_corrector(s);
  return corrector && unicode::trim(*corrector) != "dovize_member";
}

Result<MemberOrganized> member_voice_input_organize(const MemberOrganizeRequest& request) {
  MemberOrganizeInput in;
  in.text = request.text;
  in.dictionary = request.dictionary;
  in.personal_preference = request.personal_preference;
  in.personal_memory = request.personal_memory;
  in.skills = request.skills;
  if (!request.level.empty()) in.organize_level = request.level;
  in.trace_id = request.trace;
  in.revision = request.revision;
  in.timeout_secs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, request.timeout.count()));
  ProviderRequestSettings session;
  session.api_key = request.session_token;
  auto organized = member_voice_input_organize_blocking(in, session);
  if (!organized) return std::move(organized).take_error();
  return MemberOrganized{std::move(organized->text), organized->usage};
}

std::string join_sorted_lines(std::span<const SkillText> skills) {
  std::vector<const SkillText*> kept;
  for (const auto& s : skills)
    if (s.enabled && s.voice_input && !unicode::is_blank(s.content)) kept.push_back(&s);
  std::stable_sort(kept.begin(), kept.end(), [](const SkillText* a, const SkillText* b) { return a->name < b->name; });
  std::string out;
  out.reserve(512);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += "【";
    out += kept[i]->name;
    out += "】";
    if (!unicode::is_blank(kept[i]->description)) {
      out += '\n';
      out += unicode::trim(kept[i]->description);
    }
    out += "\n\n";
    out += unicode::trim(kept[i]->content);
  }
  return out;
}

}  // namespace dovize::ai
