// The manifest records of the output history on the record codec engine, and
// the identifier rules.
#include "history/transcription_output_json.hpp"

#include "config/outgoing_records.hpp"
#include "core/json/record.hpp"
#include "core/uuid.hpp"

#include <array>

namespace dovize::history {

namespace {

// The order matters: write picks a name by the variant's index(), and the readers map positions 0,
// 1 and 2 to KnowledgeReference, GeneratedCopy and MetadataOnly. A new storage type needs its
// place here and in both readers and the writer.
constexpr std::array<std::string_view, 3> kStorageTypes = {"knowledge_reference", "generated_copy", "metadata_only"};
constexpr std::string_view kStorageExpected = "internally tagged enum StoredOutputStorage";

// Reads into a local V first, so a failed read leaves `out` as it was.
template <class V>
Status read_variant_text(json::TextReader& r, const json::Token& first, StoredOutputStorage& out) {
  V v{};
  DOVIZE_TRY(json::Codec<V>::read(r, first, v));
  out = std::move(v);
  return {};
}

template <class V>
Status read_variant_value(const json::Value& value, StoredOutputStorage& out) {
  V v{};
  DOVIZE_TRY(json::Codec<V>::read(value, v));
  out = std::move(v);
  return {};
}

}  // namespace

// The descriptor is a function-local static, built on first use, so the returned reference stays
// valid. The descriptors of the three storage types serve reading only: the storage codec writes
// their keys by hand, so a field added here must be added there too.
const json::Record<KnowledgeReference>& describe_json(json::Tag<KnowledgeReference>) {
  using S = KnowledgeReference;
  static const json::Record<S> record{"KnowledgeReference", json::field("relative_path", &S::relative_path),
                                      json::field("sha256", &S::sha256, json::kWriteIfPresent)};
  return record;
}

const json::Record<GeneratedCopy>& describe_json(json::Tag<GeneratedCopy>) {
  using S = GeneratedCopy;
  static const json::Record<S> record{"GeneratedCopy", json::field("file_name", &S::file_name),
                                      json::field("sha256", &S::sha256),
                                      json::field("source_temp_path", &S::source_temp_path, json::kWriteIfPresent)};
  return record;
}

const json::Record<MetadataOnly>& describe_json(json::Tag<MetadataOnly>) {
  using S = MetadataOnly;
  static const json::Record<S> record{"MetadataOnly", json::field("reason", &S::reason)};
  return record;
}

const json::Record<StoredOutputAttachment>& describe_json(json::Tag<StoredOutputAttachment>) {
  using S = StoredOutputAttachment;
  static const json::Record<S> record{"StoredOutputAttachment",
                                      json::field("asset_id", &S::asset_id),
                                      json::field("display_name", &S::display_name),
                                      json::field("media_type", &S::media_type),
                                      json::field("kind", &S::kind),
                                      json::field("size_bytes", &S::size_bytes),
                                      json::field("storage", &S::storage)};
  return record;
}

const json::Record<StoredOutputManifest>& describe_json(json::Tag<StoredOutputManifest>) {
  using S = StoredOutputManifest;
  static const json::Record<S> record{"StoredOutputManifest",
                                      json::field("schema_version", &S::schema_version),
                                      json::field("record_id", &S::record_id),
                                      json::field("generated_text", &S::generated_text),
                                      json::field("output_mode", &S::output_mode),
                                      json::field("text_delivery", &S::text_delivery),
                                      json::field("attachment_delivery", &S::attachment_delivery),
                                      json::field("send_verification", &S::send_verification),
                                      json::field("user_notice", &S::user_notice, json::kWriteIfPresent),
                                      json::field("attachments", &S::attachments, json::kOrDefault)};
  return record;
}

std::string manifest_text(const StoredOutputManifest& manifest) {
  return json::to_text(manifest, json::Style::kPretty);
}

Result<StoredOutputManifest> parse_manifest(std::string_view text) {
  return json::from_text<StoredOutputManifest>(text);
}

// Accepts 1 to 128 ASCII letters, digits, underscores and hyphens; a 129th byte is refused. With
// no dot or slash allowed, an id such as "../x" fails, and an accepted id cannot name a parent
// folder or add a path component. The explicit ranges keep the result independent of the locale.
bool is_valid_output_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string new_asset_id() { return new_uuid_v4(); }

}  // namespace dovize::history

namespace dovize::json {

using history::GeneratedCopy;
using history::KnowledgeReference;
using history::MetadataOnly;
using history::StoredOutputStorage;

// The object is read twice: a first pass finds "type" (the other values are
// skipped), then the reader goes back and the variant's record reads the
// whole object, skipping "type" as a key it does not know.
Status Codec<StoredOutputStorage>::read(TextReader& r, const Token& first, StoredOutputStorage& out) {
  if (first.kind != TokenKind::kBeginObject) return r.invalid_type(first, history::kStorageExpected);
  // The opening brace is already consumed, so this marks the place just behind it, where the
  // variant's record must start when it is handed `first` again.
  const std::size_t start = r.tell();
  const int depth = r.depth();
  std::optional<std::size_t> variant;
  // Kept so that a missing "type" can be reported at the closing brace.
  const Token* close = nullptr;
  for (;;) {
    const Token* k;
    DOVIZE_TRY(r.next(k));
    if (k->kind == TokenKind::kEndObject) {
      close = k;
      break;
    }
    const bool is_type = r.text(*k) == "type";
    // The loop goes on to the closing brace even after "type" is found, so a second "type" is an
    // error even when both name the same variant.
    if (is_type && variant) return r.after(*k, duplicate_field_text("type"));
    const Token* v;
    DOVIZE_TRY(r.next(v));
    if (!is_type) {
      // Skipping other values lets "type" stand anywhere: for
      // {"reason":"x","type":"metadata_only"} the pass steps over "x", sets variant to 2 and then
      // rewinds.
      DOVIZE_TRY(r.skip_value(*v));
      continue;
    }
    if (v->kind != TokenKind::kString) return r.invalid_type(*v, "variant identifier");
    bool found = false;
    for (std::size_t i = 0; i < history::kStorageTypes.size(); ++i) {
      if (r.text(*v) == history::kStorageTypes[i]) {
        variant = i;
        found = true;
      }
    }
    if (!found) return r.after(*v, unknown_variant_text(r.text(*v), history::kStorageTypes));
  }
  if (!variant) return r.after(*close, missing_field_text("type"));
  // The first pass has consumed the closing brace as well, so the nesting depth must go back
  // together with the position, or the second pass would start with the wrong depth.
  r.seek(start);
  r.set_depth(depth);
  switch (*variant) {
    case 0:
      return history::read_variant_text<KnowledgeReference>(r, first, out);
    case 1:
      return history::read_variant_text<GeneratedCopy>(r, first, out);
    // Only index 2 arrives here, since unknown names were refused in the loop.
    default:
      return history::read_variant_text<MetadataOnly>(r, first, out);
  }
}

// The same checks in the same order on an already parsed value: object, "type" present, a string,
// a known name. Lookup by key makes a second pass unnecessary, and the errors carry no text
// position.
Status Codec<StoredOutputStorage>::read(const Value& v, StoredOutputStorage& out) {
  if (!v.is_object()) return Error{invalid_type_text(describe_value(v), history::kStorageExpected)};
  auto it = v.find("type");
  if (it == v.end()) return Error{missing_field_text("type")};
  if (!it->is_string()) return Error{invalid_type_text(describe_value(*it), "variant identifier")};
  const auto& name = it->get_ref<const std::string&>();
  if (name == history::kStorageTypes[0]) return history::read_variant_value<KnowledgeReference>(v, out);
  if (name == history::kStorageTypes[1]) return history::read_variant_value<GeneratedCopy>(v, out);
  if (name == history::kStorageTypes[2]) return history::read_variant_value<MetadataOnly>(v, out);
  return Error{unknown_variant_text(name, history::kStorageTypes)};
}

namespace {

// An absent value leaves its key out altogether instead of writing null.
void write_optional(TextWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  w.key(key);
  w.string(*v);
}

}  // namespace

void Codec<StoredOutputStorage>::write(TextWriter& w, const StoredOutputStorage& v) {
  w.begin_object();
  w.key("type");
  // "type" goes first, then the keys in the order of the variant's descriptor.
  w.string(history::kStorageTypes[v.index()]);
  if (const auto* k = std::get_if<KnowledgeReference>(&v)) {
    w.key("relative_path");
    w.string(k->relative_path);
    write_optional(w, "sha256", k->sha256);
  } else if (const auto* g = std::get_if<GeneratedCopy>(&v)) {
    w.key("file_name");
    w.string(g->file_name);
    w.key("sha256");
    w.string(g->sha256);
    write_optional(w, "source_temp_path", g->source_temp_path);
  } else {
    w.key("reason");
    w.string(std::get<MetadataOnly>(v).reason);
  }
  w.end_object();
}

// Goes through the written text and parses it again, so both forms come from one list of keys and
// cannot drift apart.
Value Codec<StoredOutputStorage>::to_value(const StoredOutputStorage& v) {
  TextWriter w;
  write(w, v);
  return Value::parse(w.str());
}

}  // namespace dovize::json
