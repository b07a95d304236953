#include "ai/correction/correction.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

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

std::optional<nlohmann::ordered_json> build_member_correction_context(const config::AppConfig&, std::string_view) {
  return std::nullopt;
}

Result<MemberOrganized> member_voice_input_organize(const MemberOrganizeRequest&) {
  return err(std::string("the member organiser is not available in this build"));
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
