// The built-in recognisers as the Models page lists them, in its order (the
// order of its chooser's groups and, within each group of cards, of the
// cards): each one's page entry, the cloud recognisers' from their registry
// entries and the on-device ones' from the local model catalogue. The user's
// own recognisers are not part of it.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "asr/front/recogniser_page.hpp"

namespace dovize::asr {

struct CatalogueEntry {
  const RecogniserPage* page = nullptr;
  bool member = false;  // the maker's service, for signed-in users
};

// Every built-in recogniser, each with its page entry, in the page's order.
std::vector<CatalogueEntry> recogniser_catalogue();

// The answer of `get_asr_provider_catalogue`: one object per recogniser in
// that order, its members in this order: `id`, `name`, `name_zh` (the
// Chinese edition's name, the same as `name` where it has none of its own),
// `group` ("main" or "more"), `badges` ("recommended", "local"), `member`,
// `section` (the `asr` key the form edits, or null), `fields` (the keys the
// form edits), `placeholders` (key to placeholder, for the fields that have
// one), `vendor_credit`, `fixed_endpoint`, `help_url`, `docs_url` (each a
// text or null), `default_model` and `models` (each {`id`, `name`,
// `recommended`}).
nlohmann::ordered_json recogniser_catalogue_json();

}  // namespace dovize::asr
