/*
 * Turns a note's Markdown into the text a model is given, in two passes. markdown_events parses
 * the source with cmark and flattens the tree into start and end events. Renderer takes them in
 * order and writes Markdown again, keeping open links and images on a stack so that a reference is
 * rebuilt once its whole label is known; classify_link_target decides which destinations stay.
 * render_note_for_model then runs patterns over the finished text, since plain text and code can
 * hold addresses that were never parsed as links.
 */
#include "memory/note_text.hpp"

#include "core/pattern.hpp"
#include "core/form_encoding.hpp"
#include "core/unicode.hpp"
#include "memory/storage.hpp"
#include "memory/text_util.hpp"

#include <cmark.h>

#include <memory>
#include <optional>

namespace dovize::memory {

namespace {

using Kind = MarkdownEvent::Kind;

// Node types without a kind here, such as the document root, answer nullopt; markdown_events skips
// them but still visits their children.
std::optional<Kind> kind_of(cmark_node_type t) {
  switch (t) {
    case CMARK_NODE_HEADING:
      return Kind::heading;
    case CMARK_NODE_PARAGRAPH:
      return Kind::paragraph;
    case CMARK_NODE_BLOCK_QUOTE:
      return Kind::block_quote;
    case CMARK_NODE_LIST:
      return Kind::list;
    case CMARK_NODE_ITEM:
      return Kind::item;
    case CMARK_NODE_CODE_BLOCK:
      return Kind::code_block;
    case CMARK_NODE_HTML_BLOCK:
      return Kind::html_block;
    case CMARK_NODE_THEMATIC_BREAK:
      return Kind::thematic_break;
    case CMARK_NODE_TEXT:
      return Kind::text;
    case CMARK_NODE_CODE:
      return Kind::code;
    case CMARK_NODE_HTML_INLINE:
      return Kind::html_inline;
    case CMARK_NODE_SOFTBREAK:
      return Kind::soft_break;
    case CMARK_NODE_LINEBREAK:
      return Kind::hard_break;
    case CMARK_NODE_EMPH:
      return Kind::emphasis;
    case CMARK_NODE_STRONG:
      return Kind::strong;
    case CMARK_NODE_LINK:
      return Kind::link;
    case CMARK_NODE_IMAGE:
      return Kind::image;
    default:
      return std::nullopt;
  }
}

// cmark keeps paragraph nodes inside tight items too. The tight flag sits on the list, two levels
// above the paragraph, so a paragraph directly in the document or in a block quote answers false.
bool in_tight_item(cmark_node* paragraph) {
  cmark_node* item = cmark_node_parent(paragraph);
  if (!item || cmark_node_get_type(item) != CMARK_NODE_ITEM) return false;
  cmark_node* list = cmark_node_parent(item);
  return list && cmark_node_get_list_tight(list);
}

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

std::vector<MarkdownEvent> markdown_events(std::string_view markdown) {
  std::vector<std::size_t> line_starts = {0};
  for (std::size_t i = 0; i < markdown.size(); ++i)
    if (markdown[i] == '\n') line_starts.push_back(i + 1);
  auto offset = [&](int line, int column) -> std::size_t {
    // A line below 1 or past the last one maps to the end of the source, which keeps the lookup in
    // range.
    if (line < 1 || static_cast<std::size_t>(line) > line_starts.size()) return markdown.size();
    return std::min(markdown.size(), line_starts[line - 1] + static_cast<std::size_t>(std::max(column, 1) - 1));
  };
  std::unique_ptr<cmark_node, void (*)(cmark_node*)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT), cmark_node_free);
  std::vector<MarkdownEvent> out;
  if (!doc) return out;
  // Declared after doc so that it is destroyed first: the iterator walks nodes that doc owns.
  std::unique_ptr<cmark_iter, void (*)(cmark_iter*)> iter(cmark_iter_new(doc.get()), cmark_iter_free);
  for (cmark_event_type ev; (ev = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    cmark_node* node = cmark_iter_get_node(iter.get());
    const auto kind = kind_of(cmark_node_get_type(node));
    if (!kind) continue;
    if (*kind == Kind::paragraph && in_tight_item(node)) continue;
    MarkdownEvent e;
    e.kind = *kind;
    e.enter = ev == CMARK_EVENT_ENTER;
    // The tree is freed when this function returns, so the pointer serves only to pair a start
    // with its end and must not be followed.
    e.node = node;
    e.start = offset(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    // cmark's end column names the node's last byte, so one is added for a half-open span: "# Hi"
    // ends at column 4 and gets 0 to 4. The outer max keeps the end from falling before the start.
    e.end = std::max(
        e.start, std::min(markdown.size(), offset(cmark_node_get_end_line(node), cmark_node_get_end_column(node)) + 1));
    switch (*kind) {
      case Kind::heading:
        e.level = cmark_node_get_heading_level(node);
        break;
      case Kind::link:
      case Kind::image:
        e.url = str(cmark_node_get_url(node));
        break;
      case Kind::text:
      case Kind::code:
      case Kind::html_inline:
      case Kind::html_block:
      case Kind::code_block:
        e.text = str(cmark_node_get_literal(node));
        break;
      default:
        break;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool is_managed_attachment_ref(std::string_view text) {
  return text.starts_with("./assets/") || text.starts_with("./.assets/");
}

// Undoes percent escapes once, after trimming. If the result is not UTF-8 the trimmed original is
// returned: %ff would become a lone byte 0xff, so it stays as written.
std::string decode_link_target(std::string_view text) {
  const std::string_view t = unicode::trim(text);
  std::string out = percent_decode(t);
  return unicode::is_valid_utf8(out) ? out : std::string(t);
}

// The first test that matches decides, so their order matters. From the decoding on, they look at
// the decoded target, which gives %2Fetc the same class as /etc.
LinkTargetClass classify_link_target(std::string_view target, bool is_image) {
  const std::string_view t = unicode::trim(target);
  if (t.empty()) return LinkTargetClass::Allowed;
  bool control = false;
  for_each_code_point(t,
                      [&](char32_t c, std::string_view) { control = control || c < 0x20 || (c >= 0x7f && c <= 0x9f); });
  if (control) return LinkTargetClass::Unsafe;
  const std::string decoded = decode_link_target(t);
  const std::string d(unicode::trim(decoded));
  auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // An escape that survives one decoding was encoded twice: %252e becomes %2e, and what it means
  // would depend on how often a reader decodes it. A lone percent sign, as left by 100%25, passes
  // this test.
  if (d.size() >= 3)
    for (std::size_t i = 0; i + 2 < d.size(); ++i)
      if (d[i] == '%' && is_hex(d[i + 1]) && is_hex(d[i + 2])) return LinkTargetClass::Unsafe;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // Must come before the scheme test, as the drive in C:/x has the shape of a one-letter scheme. A
  // target such as //host/x also lands here, through its leading slash.
  if (d.starts_with('/') || d.starts_with('\\') || (d.size() > 1 && (d.starts_with("~/") || d.starts_with("~\\"))) ||
      (d.size() >= 3 && alpha(d[0]) && d[1] == ':' && (d[2] == '/' || d[2] == '\\')))
    return LinkTargetClass::LocalAbsolute;
  if (path_has_parent_segment(d)) return LinkTargetClass::Traversal;
  const auto scheme = url_scheme_of(d);
  // A link without a scheme is kept, but an image is not: one with label cat and destination
  // cat.png is rendered as cat followed by kRefused.
  if (!scheme) return is_image ? LinkTargetClass::RelativePath : LinkTargetClass::Allowed;
  if (*scheme == "data" || *scheme == "blob") return LinkTargetClass::Inline;
  if (*scheme == "file") return LinkTargetClass::LocalAbsolute;
  if (*scheme == "http" || *scheme == "https") return LinkTargetClass::Allowed;
  if (!is_image && (*scheme == "mailto" || *scheme == "tel")) return LinkTargetClass::Allowed;
  return LinkTargetClass::UnsupportedScheme;
}

namespace {

// kMask takes the place of an address found in the rendered text; kRefused follows the label of a
// link or image whose destination was dropped.
constexpr std::string_view kMask = "[引用已隐藏]";
constexpr std::string_view kRefused = "（引用不可用）";

// Group 1 is the scheme, by which render_note_for_model tells web addresses from the ones it
// masks.
const Pattern& authority_pattern() {
  static const Pattern p(R"((?i)\b([a-z][a-z0-9+.-]*):/{2}[^\s<>"']+)");
  return p;
}
// These schemes work without a double slash, so authority_pattern would not find data:abc.
const Pattern& dangerous_pattern() {
  static const Pattern p(R"((?i)\b(?:file|data|blob|javascript):[^\s<>"']+)");
  return p;
}
// Matches a colon that was percent-encoded one or more times: file%3a, file%253a and file%25253a
// all fit, each further round adding one 25.
const Pattern& encoded_pattern() {
  static const Pattern p(R"((?i)\b(?:file|data|blob|javascript)%(?:25)*3a[^\s<>"']*)");
  return p;
}
// Group 1 is the character before the path, or empty at a line start, and the replacement has to
// put it back. The system folder names need a slash on both sides, so /home/x matches and
// /homework does not.
const Pattern& local_path_pattern() {
  static const Pattern p(
      R"((?im)(^|[\s(\[{])((?:~[/\\]|\.\.[/\\]|\.[/\\]\.?assets[/\\]|[a-z]:[/\\]|/(?:users|home|private|tmp|var|etc|opt|applications|volumes|library|system)/)[^\s<>"']+))");
  return p;
}

bool html_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || unicode::is_white_space(c);
}

// +1 for an opening script-like tag, -1 for a closing one, 0 otherwise.
int hidden_step(std::string_view html) {
  const std::string h = unicode::ascii_lower(unicode::trim(html));
  for (std::string_view name : {"script", "style", "template", "object", "iframe"}) {
    const std::string closing = "</" + std::string(name);
    if (std::string_view(h).starts_with(closing)) {
      const std::string_view rest = std::string_view(h).substr(closing.size());
      bool ok = rest.empty() || rest.front() == '>';
      // Only the first code point after the name is judged, so that a tag named styled does not
      // count as style. Four bytes are enough, being the longest UTF-8 sequence.
      if (!ok)
        for_each_code_point(rest.substr(0, std::min<std::size_t>(4, rest.size())),
                            [&, first = true](char32_t c, std::string_view) mutable {
                              if (first) ok = html_space(c);
                              first = false;
                            });
      if (ok) return -1;
    }
    const std::string opening = "<" + std::string(name);
    if (std::string_view(h).starts_with(opening) && h.size() > opening.size()) {
      const std::string_view rest = std::string_view(h).substr(opening.size());
      bool ok = rest.front() == '/' || rest.front() == '>';
      if (!ok)
        for_each_code_point(rest.substr(0, std::min<std::size_t>(4, rest.size())),
                            [&, first = true](char32_t c, std::string_view) mutable {
                              if (first) ok = html_space(c);
                              first = false;
                            });
      // A self-closed tag has no partner that would bring the count down again, so it counts 0.
      if (ok && !std::string_view(h).ends_with("/>")) return 1;
    }
  }
  return 0;
}

struct Reference {
  const void* node;
  std::string destination;
  std::string label;
  bool is_image;
};

// For one body only: run does not reset the output, the stack or the hidden count.
class Renderer {
 public:
  std::string run(std::string_view body) {
    for (const auto& e : markdown_events(body)) handle(e);
    return out_;
  }

 private:
  // Content goes to the innermost open label, or to the output when none is open. Syntax marks go
  // through write instead, which drops them inside a label, so a bold word in a link leaves just
  // the word.
  void emit(std::string_view s) {
    if (!stack_.empty())
      stack_.back().label.append(s);
    else
      out_.append(s);
  }
  void write(std::string_view s) {
    if (stack_.empty()) out_.append(s);
  }

  void handle(const MarkdownEvent& e) {
    // Tags are read even while text is hidden, as only a closing tag can end that state. The
    // bounds stop the count from wrapping, so a stray closing tag at 0 changes nothing.
    if (e.kind == Kind::html_inline) {
      const int step = hidden_step(e.text);
      if (step > 0 && hidden_ < SIZE_MAX) ++hidden_;
      if (step < 0 && hidden_ > 0) --hidden_;
      return;
    }
    if (hidden_ > 0) return;
    switch (e.kind) {
      case Kind::heading:
        if (e.enter) {
          write(std::string(static_cast<std::size_t>(std::clamp(e.level, 1, 6)), '#'));
          write(" ");
        } else {
          write("\n\n");
        }
        break;
      case Kind::paragraph:
        if (!e.enter) write("\n\n");
        break;
      case Kind::code_block:
        write("```\n");
        emit(e.text);
        if (!out_.ends_with('\n')) write("\n");
        write("```\n\n");
        break;
      // A tight item has no paragraph events and must end its own line, while a loose item's
      // paragraph has already written newlines. Tight items a and b give "- a\n- b\n", and the end
      // of the list adds one more newline.
      case Kind::item:
        if (e.enter)
          write("- ");
        else if (!out_.ends_with('\n'))
          write("\n");
        break;
      case Kind::list:
        if (!e.enter) write("\n");
        break;
      case Kind::emphasis:
        write("*");
        break;
      case Kind::strong:
        write("**");
        break;
      case Kind::text:
        emit(e.text);
        break;
      case Kind::code:
        if (!stack_.empty()) {
          emit(e.text);
        } else {
          write("`");
          write(e.text);
          write("`");
        }
        break;
      case Kind::soft_break:
      case Kind::hard_break:
        emit("\n");
        break;
      case Kind::thematic_break:
        write("\n---\n");
        break;
      case Kind::link:
      case Kind::image:
        // An end that does not match the top entry is ignored: its start may have fallen into
        // hidden text and never been pushed.
        if (e.enter)
          stack_.push_back({e.node, e.url, {}, e.kind == Kind::image});
        else if (!stack_.empty() && stack_.back().node == e.node)
          close();
        break;
      default:
        break;
    }
  }

  void close() {
    // Popped before emit runs, so that the result of an image inside a link lands in the link's
    // label.
    Reference ref = std::move(stack_.back());
    stack_.pop_back();
    const std::string_view t = unicode::trim(ref.label);
    const std::string fallback = ref.is_image ? "图片" : "附件";
    // The generic word for an image or attachment stands in when the label is empty, is an
    // attachment path, repeats the destination or would itself be refused as a target. A bare web
    // address that is its own label thus shows the word, with the address as destination.
    std::string label = fallback;
    if (!t.empty() && !is_managed_attachment_ref(t) && decode_link_target(t) != decode_link_target(ref.destination) &&
        classify_link_target(t, false) == LinkTargetClass::Allowed)
      label = std::string(t);
    const std::string_view d = unicode::trim(ref.destination);
    std::string result;
    // Tested before the class, which would be Allowed for a link to ./assets/x and RelativePath
    // for an image; either way only the label should remain.
    if (d.empty() || is_managed_attachment_ref(d))
      result = label;
    else if (classify_link_target(d, ref.is_image) == LinkTargetClass::Allowed)
      result = "[" + label + "](" + std::string(d) + ")";
    else
      result = label + std::string(kRefused);
    emit(result);
  }

  std::string out_;
  std::vector<Reference> stack_;
  std::size_t hidden_ = 0;
};

}  // namespace

std::string render_note_for_model(std::string_view body) {
  std::string text(unicode::trim(Renderer().run(body)));
  const std::string mask(kMask);
  text = authority_pattern().replace_each(text, [&](const std::vector<std::string_view>& g) {
    const std::string scheme = unicode::ascii_lower(g[1]);
    return scheme == "http" || scheme == "https" ? std::string(g[0]) : mask;
  });
  text = dangerous_pattern().replace_all(text, mask);
  text = encoded_pattern().replace_all(text, mask);
  // The character before the path is written back: "see /tmp/a.log" keeps its space and only the
  // path becomes the mask.
  text = local_path_pattern().replace_each(
      text, [&](const std::vector<std::string_view>& g) { return std::string(g[1]) + mask; });
  return text;
}

}  // namespace dovize::memory
