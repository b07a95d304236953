// Note text for models: a note's Markdown re-emitted as plain Markdown-like
// text with raw HTML dropped, script-like elements hidden, links and images
// rebuilt from their parts (only web, mail and telephone targets survive),
// attachment references reduced to their labels, and any remaining non-web
// address or local path masked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

// One event of a CommonMark document (no extensions), with the byte span of
// its node in the source. Paragraphs inside the items of a tight list give
// no events; each inline HTML tag is one event.
struct MarkdownEvent {
  enum class Kind {
    heading,
    paragraph,
    block_quote,
    list,
    item,
    code_block,
    html_block,
    thematic_break,
    text,
    code,
    html_inline,
    soft_break,
    hard_break,
    emphasis,
    strong,
    link,
    image
  };
  Kind kind = Kind::text;
  bool enter = true;               // false for the end of a container
  std::string text;                // text, code, HTML, code block content
  std::string url;                 // link and image destination
  int level = 0;                   // heading level
  const void* node = nullptr;      // identifies the element across its start and end
  std::size_t start = 0, end = 0;  // byte span in the source
};
std::vector<MarkdownEvent> markdown_events(std::string_view markdown);

enum class LinkTargetClass { Inline, LocalAbsolute, Traversal, RelativePath, UnsupportedScheme, Unsafe, Allowed };
LinkTargetClass classify_link_target(std::string_view target, bool is_image);
bool is_managed_attachment_ref(std::string_view text);
std::string decode_link_target(std::string_view text);

std::string render_note_for_model(std::string_view body);

}  // namespace dovize::memory
