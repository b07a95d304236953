// What the Models page shows of one built-in recogniser and writes for it:
// its names, where its card stands and the badges on it, the `asr` settings
// section its form edits with the fields of that form, the vendor its speed
// test credits, the endpoint written with its section, the addresses of its
// key page and its model documentation, the model a form takes when the
// section names none, and its preset models.
//
// The cloud recognisers keep theirs in their entry (`CloudAsrInfo::page`),
// the on-device ones beside the local model catalogue
// (`local_recogniser_pages`); `recogniser_catalogue_json`
// (asr/front/recogniser_catalogue.hpp) answers them all to the pages.
#pragma once

#include <span>
#include <string_view>

namespace dovize::asr {

struct PresetModel {
  std::string_view id;
  std::string_view name;
  bool recommended = false;
};

// One field of a recogniser's form: the key it edits in the section and the
// placeholder it shows (empty: the page's own).
struct FormField {
  std::string_view key;
  std::string_view placeholder;
};

// Where a card stands: in the list shown at once, or under "More providers".
enum class CardGroup { main, more };

// An empty text means none.
struct RecogniserPage {
  std::string_view id;       // the provider id
  std::string_view name;     // the display name
  std::string_view name_zh;  // the Chinese edition's, where it differs
  CardGroup group = CardGroup::more;
  bool recommended = false;  // the "Recommended" badge
  bool on_device = false;    // recognises on this computer: the "Local" badge
  std::string_view section;  // the `asr` key of the section the form edits
  std::span<const FormField> fields;
  std::string_view vendor_credit;   // named by the speed test's "Powered by"; empty: the maker
  std::string_view fixed_endpoint;  // written into the section whenever the page writes it
  std::string_view help_url;        // where the vendor gives out keys
  std::string_view docs_url;        // the vendor's page of models
  std::string_view default_model;   // the form's model when the section names none
  std::span<const PresetModel> models;
};

}  // namespace dovize::asr
