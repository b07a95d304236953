// The voice assistant's knowledge tools: `read_knowledge_note` reads one
// knowledge note and hands out an opaque reference ("ka_" and 32 lower-case
// hexadecimal digits) for each attachment it links to; `inspect_knowledge_asset`
// shows the model an image behind such a reference. References live in the
// run's attachment ledger and mean nothing outside that run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"
#include "core/result.hpp"

namespace dovize::agent {

class Tool;

inline constexpr std::size_t kMaxAttachmentRefsPerRead = 32;
inline constexpr std::string_view kUnknownAttachmentRef =
    "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.";

// An attachment of a note as checked just before it gets a reference.
struct ValidatedAttachment {
  std::string relative_path;            // as the note links it ("./assets/...")
  std::filesystem::path resolved_path;  // the file's real location
  std::string display_name;
  std::string media_type;
  std::string kind;  // "image", "video", "audio", "document" or "file"
  std::uint64_t size_bytes = 0;
};

// "ka_" followed by a random UUID's 32 hexadecimal digits.
std::string new_attachment_ref();

// Gives each attachment (at most 32) a new reference, adds it to the ledger
// and returns the summaries in the same order. The caller holds the ledger's
// lock. Entries added before a refused attachment stay.
Result<std::vector<AttachmentEvidenceSummary>> register_attachment_refs(
    AttachmentLedger& ledger, const std::vector<ValidatedAttachment>& attachments);
// A copy of the entry for exactly that text. The caller holds the lock.
Result<AttachmentEvidence> lookup_attachment_ref(const AttachmentLedger& ledger, std::string_view ref);

struct RenderedKnowledgeNote {
  std::string output;
  bool truncated = false;
};
// The compact output document within `budget` characters: whole when it
// fits, else the longest body beginning that fits (with the cut marker),
// else an empty body; references and warnings are never cut.
Result<RenderedKnowledgeNote> render_knowledge_note(std::string_view location, std::string_view markdown,
                                                    const std::vector<AttachmentEvidenceSummary>& attachments,
                                                    std::vector<std::string> warnings, std::size_t budget);

std::shared_ptr<const Tool> make_read_knowledge_note_tool();
std::shared_ptr<const Tool> make_inspect_knowledge_asset_tool();

}  // namespace dovize::agent
