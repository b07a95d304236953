/*
 * Walks a fixed list of provider ids, resolves each to its page record and turns the result into
 * the JSON the pages read. The cloud registry is asked first and the on-device pages second. The
 * entries point at the page records those two sources own, and texts are copied only when the JSON
 * is built.
 */
#include "asr/front/recogniser_catalogue.hpp"

#include <array>
#include <string_view>

#include "asr/cloud/registry.hpp"
#include "asr/local/model_catalog.hpp"

namespace dovize::asr {

namespace {

using Json = nlohmann::ordered_json;

// The page's order; the tests hold it to the provider list.
constexpr std::array<std::string_view, 10> kPageOrder = {
    "dovize_member", "local_parakeet",  "local",      "volcengine", "aliyun_qwen",
    "mimo",          "openai_realtime", "elevenlabs", "stepfun",    "soniox"};

std::optional<CatalogueEntry> entry_of(std::string_view id) {
  // A cloud recogniser without a page record falls through to the on-device pages below.
  if (const auto* info = cloud::find_cloud_asr_info(id); info && info->page)
    return CatalogueEntry{info->page, info->credential == cloud::AsrCredential::sign_in};
  // The entry keeps a pointer to `page` beyond this loop, so the pages must live in lasting
  // storage, not in a temporary.
  for (const auto& page : local_recogniser_pages())
    if (page.id == id) return CatalogueEntry{&page, false};
  return std::nullopt;
}

Json text_or_null(std::string_view text) { return text.empty() ? Json(nullptr) : Json(std::string(text)); }

Json entry_json(const CatalogueEntry& entry) {
  const RecogniserPage& p = *entry.page;
  Json badges = Json::array();
  if (p.recommended) badges.push_back("recommended");
  if (p.on_device) badges.push_back("local");
  Json fields = Json::array();
  Json placeholders = Json::object();
  for (const auto& f : p.fields) {
    fields.push_back(std::string(f.key));
    if (!f.placeholder.empty()) placeholders[std::string(f.key)] = std::string(f.placeholder);
  }
  Json models = Json::array();
  for (const auto& m : p.models)
    models.push_back(Json{{"id", std::string(m.id)}, {"name", std::string(m.name)}, {"recommended", m.recommended}});
  // An ordered_json keeps insertion order, so the order of these assignments is the order of the
  // members in the answer.
  Json out = Json::object();
  out["id"] = std::string(p.id);
  out["name"] = std::string(p.name);
  out["name_zh"] = std::string(p.name_zh.empty() ? p.name : p.name_zh);
  out["group"] = p.group == CardGroup::main ? "main" : "more";
  out["badges"] = std::move(badges);
  out["member"] = entry.member;
  out["section"] = text_or_null(p.section);
  out["fields"] = std::move(fields);
  out["placeholders"] = std::move(placeholders);
  out["vendor_credit"] = text_or_null(p.vendor_credit);
  out["fixed_endpoint"] = text_or_null(p.fixed_endpoint);
  out["help_url"] = text_or_null(p.help_url);
  out["docs_url"] = text_or_null(p.docs_url);
  out["default_model"] = std::string(p.default_model);
  out["models"] = std::move(models);
  return out;
}

}  // namespace

std::vector<CatalogueEntry> recogniser_catalogue() {
  std::vector<CatalogueEntry> out;
  // An id that neither source knows is skipped without an error, so the list can be shorter than
  // kPageOrder.
  for (std::string_view id : kPageOrder)
    if (auto entry = entry_of(id)) out.push_back(*entry);
  return out;
}

Json recogniser_catalogue_json() {
  Json out = Json::array();
  for (const auto& entry : recogniser_catalogue()) out.push_back(entry_json(entry));
  return out;
}

}  // namespace dovize::asr
