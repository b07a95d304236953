/*
 * Turns the body of a web response into plain text in two separate steps. decode_web_body picks a
 * converter from a byte order mark, or else from the charset label, and yields UTF-8. html_to_text
 * parses markup with gumbo, walks the tree into one string and then tidies its lines; where the
 * tree gives no text, it hands the markup to the plain scan of strip_html_tags. The walk shares
 * two things down its recursion: the output string and a sorted list of removed source ranges,
 * against which later text nodes are checked. Nothing is kept from one call to the next.
 */
#include "agent/tools/web_text.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <vector>

#include <gumbo.h>
#include <unicode/ucnv.h>

#include "core/unicode.hpp"

namespace dovize::agent {
namespace {

// WHATWG encoding labels (lower case) and the ICU converter that reads them.
struct Label {
  // Must be lower case: the look-up compares for equality with a charset that charset_of has
  // already lowered.
  std::string_view label;
  // The name given to ucnv_open, except "UTF-8", which convert handles without ICU.
  const char* converter;
};
// Searched from the top, one entry after the other. GB 2312 and GBK labels share GB18030 because
// it contains both. No entry is empty, so a header without a charset matches nothing here and the
// body is read as UTF-8.
constexpr Label kLabels[] = {
    {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"},
    {"unicode-1-1-utf-8", "UTF-8"},
    {"gbk", "GB18030"},
    {"gb2312", "GB18030"},
    {"gb_2312", "GB18030"},
    {"gb_2312-80", "GB18030"},
    {"chinese", "GB18030"},
    {"csgb2312", "GB18030"},
    {"x-gbk", "GB18030"},
    {"iso-ir-58", "GB18030"},
    {"gb18030", "GB18030"},
    {"big5", "Big5-HKSCS"},
    {"big5-hkscs", "Big5-HKSCS"},
    {"cn-big5", "Big5-HKSCS"},
    {"x-x-big5", "Big5-HKSCS"},
    {"csbig5", "Big5-HKSCS"},
    {"shift_jis", "Shift_JIS"},
    {"sjis", "Shift_JIS"},
    {"ms_kanji", "Shift_JIS"},
    {"x-sjis", "Shift_JIS"},
    {"windows-31j", "Shift_JIS"},
    {"csshiftjis", "Shift_JIS"},
    {"ms932", "Shift_JIS"},
    {"euc-jp", "EUC-JP"},
    {"x-euc-jp", "EUC-JP"},
    {"cseucpkdfmtjapanese", "EUC-JP"},
    {"iso-2022-jp", "ISO-2022-JP"},
    {"csiso2022jp", "ISO-2022-JP"},
    {"euc-kr", "windows-949"},
    {"korean", "windows-949"},
    {"ks_c_5601-1987", "windows-949"},
    {"windows-949", "windows-949"},
    {"cseuckr", "windows-949"},
    {"utf-16be", "UTF-16BE"},
    {"utf-16le", "UTF-16LE"},
    {"utf-16", "UTF-16LE"},
    {"iso-8859-2", "ISO-8859-2"},
    {"latin2", "ISO-8859-2"},
    {"iso-8859-5", "ISO-8859-5"},
    {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-15", "ISO-8859-15"},
    {"koi8-r", "KOI8-R"},
    {"koi8", "KOI8-R"},
    {"koi8-u", "KOI8-U"},
    {"macintosh", "macintosh"},
    {"mac", "macintosh"},
    {"windows-874", "windows-874"},
    {"windows-1250", "windows-1250"},
    {"windows-1251", "windows-1251"},
    // The WHATWG standard reads Latin-1 and ASCII labels as windows-1252.
    {"windows-1252", "windows-1252"},
    {"iso-8859-1", "windows-1252"},
    {"latin1", "windows-1252"},
    {"l1", "windows-1252"},
    {"us-ascii", "windows-1252"},
    {"ascii", "windows-1252"},
    {"cp1252", "windows-1252"},
    {"iso8859-1", "windows-1252"},
    {"cp819", "windows-1252"},
    {"windows-1253", "windows-1253"},
    {"windows-1254", "windows-1254"},
    {"windows-1255", "windows-1255"},
    {"windows-1256", "windows-1256"},
    {"windows-1257", "windows-1257"},
    {"windows-1258", "windows-1258"},
};

using unicode::ascii_lower;

// The charset parameter of a media type, or empty.
std::string charset_of(std::string_view content_type) {
  // A control character or a byte outside ASCII makes the whole header count as absent, rather
  // than yielding a label read out of damaged text.
  if (!std::all_of(content_type.begin(), content_type.end(),
                   [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
    return {};
  // A type/subtype must stand before the first semicolon: "text/html; charset=gbk" goes on, while
  // a bare "charset=gbk" gives no label.
  std::size_t semi = content_type.find(';');
  if (semi == std::string_view::npos || content_type.substr(0, semi).find('/') == std::string_view::npos) return {};
  std::string_view params = content_type.substr(semi + 1);
  while (!params.empty()) {
    std::size_t next = params.find(';');
    std::string_view param = unicode::trim(params.substr(0, next));
    std::size_t eq = param.find('=');
    // Name and value are trimmed and lowered apart, so `Charset = "GBK"` yields gbk. The first
    // charset parameter decides, even when its value is empty.
    if (eq != std::string_view::npos && ascii_lower(unicode::trim(param.substr(0, eq))) == "charset") {
      std::string_view value = unicode::trim(param.substr(eq + 1));
      // The size test keeps a lone quote, which is both front and back, from passing: its length
      // minus two would wrap round.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(value);
    }
    if (next == std::string_view::npos) break;
    params.remove_prefix(next + 1);
  }
  return {};
}

// Bytes to UTF-8 by way of UTF-16, since ICU converts to its own 16-bit units. Each failure falls
// back to reading the same bytes as UTF-8 with malformed parts replaced, so the caller gets text
// and no error.
std::string convert(std::string_view bytes, const char* converter) {
  if (std::string_view(converter) == "UTF-8") return unicode::to_well_formed_utf8(bytes);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, void (*)(UConverter*)> conv(ucnv_open(converter, &status), ucnv_close);
  // Reached when this ICU has no converter of that name.
  if (U_FAILURE(status)) return unicode::to_well_formed_utf8(bytes);
  // Two units for each byte plus 16 spare, so 100 bytes get 216 units. Should the result not fit,
  // ICU reports an overflow, which counts as a failure below.
  std::u16string units(bytes.size() * 2 + 16, u'\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(units.data()), static_cast<int32_t>(units.size()),
                            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return unicode::to_well_formed_utf8(bytes);
  // n is the number of units written; without the cut the zero padding would end up in the text.
  units.resize(static_cast<std::size_t>(n));
  return unicode::from_utf16(units);
}

bool one_of(std::string_view tag, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), tag) != list.end();
}

std::string_view tag_name(const GumboElement& e) { return gumbo_normalized_tagname(e.tag); }

// Source ranges of the removed elements: the parser can hang a text of such
// an element beside it in the tree (text written straight into a form).
// Kept sorted by start and merged where they overlap, so that a look-up is a
// binary search (a page can remove thousands of scripts).
using Ranges = std::vector<std::pair<unsigned, unsigned>>;

// Adds the half-open range [start, end). With {10,20} and {30,40} stored, adding 15 to 30 first
// stretches {10,20} to {10,30}, then swallows {30,40}, because touching counts as overlapping, and
// leaves {10,40}. in_ranges relies on the list staying sorted and disjoint.
void add_range(Ranges& ranges, unsigned start, unsigned end) {
  auto at = std::lower_bound(ranges.begin(), ranges.end(), std::make_pair(start, end));
  // Merge with the range before when it reaches this one.
  if (at != ranges.begin() && std::prev(at)->second >= start) {
    --at;
    at->second = std::max(at->second, end);
  } else {
    // The insert may move the storage, so the iterator it returns replaces the old one.
    at = ranges.insert(at, {start, end});
  }
  // Swallow the ranges after that now overlap.
  auto next = std::next(at);
  while (next != ranges.end() && next->first <= at->second) {
    at->second = std::max(at->second, next->second);
    // erase returns the element that follows; `at` lies before the erased place and stays valid.
    next = ranges.erase(next);
  }
}

// As the ranges are disjoint, the last one that starts at or before the offset is the one
// candidate. The end is exclusive: {10,40} holds 10 and 39 but not 40.
bool in_ranges(const Ranges& ranges, unsigned offset) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), offset,
                                [](unsigned value, const auto& range) { return value < range.first; });
  return after != ranges.begin() && offset < std::prev(after)->second;
}

// Depth first in document order. A removed element records its range before its later siblings are
// visited, which is what lets text that the parser moved behind it be recognised.
void walk(const GumboNode* node, std::string_view source, std::string& out, Ranges& removed) {
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      // The offset is a byte position in the source, the same measure the ranges use. Text still
      // inside a removed element is not reached at all, so this test is for text that landed
      // elsewhere in the tree.
      if (!in_ranges(removed, node->v.text.start_pos.offset)) out += node->v.text.text;
      return;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      break;
    default:
      // Comments end here without output; the document node goes on, as a container of children.
      if (node->type != GUMBO_NODE_DOCUMENT) return;
  }
  // The node's data is a union, so its type has to decide which child list is read.
  const GumboVector* children =
      node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children : &node->v.element.children;
  if (node->type != GUMBO_NODE_DOCUMENT) {
    const GumboElement& e = node->v.element;
    std::string_view tag = tag_name(e);
    // An element gumbo does not know keeps its name in the source text.
    std::string unknown;
    if (e.tag == GUMBO_TAG_UNKNOWN) {
      GumboStringPiece piece = e.original_tag;
      // Narrows the piece in place from the whole tag to its name: `<My-Box id=1>` becomes My-Box.
      // `unknown` is declared outside this block because `tag` goes on viewing it.
      gumbo_tag_from_original_text(&piece);
      unknown = ascii_lower(std::string_view(piece.data, piece.length));
      tag = unknown;
    }
    if (one_of(tag, {"script", "style", "nav", "footer", "header", "aside", "iframe", "noscript", "svg", "form"})) {
      // An element the parser supplied itself has no tag in the source and so no range to record;
      // its subtree is skipped all the same.
      if (e.original_tag.length > 0) {
        // end_pos is where the end tag begins, so its length is added: `<nav>ab</nav>` at offset 0
        // gives 7 + 6 = 13.
        std::size_t end = e.end_pos.offset + e.original_end_tag.length;
        if (e.original_end_tag.length == 0 || e.end_pos.offset <= e.start_pos.offset) {
          // The parser lost the element's end (a form): up to its end tag in the source.
          const std::string lower = ascii_lower(source);
          // The position found in the lowered copy is used as one in the source, so lowering must
          // keep every byte in its place.
          std::size_t close = lower.find("</" + std::string(tag), e.start_pos.offset);
          // Without an end tag the range runs to the end of the source. With one it stops just
          // before it, as the tag itself holds no text.
          end = close == std::string::npos ? source.size() : close;
        }
        // Keeps empty or reversed ranges out of the list, which the merging and the look-up depend
        // on.
        if (end > e.start_pos.offset) add_range(removed, e.start_pos.offset, static_cast<unsigned>(end));
      }
      return;
    }
    // The break comes before a block, not after it: `<h2>A</h2><p>B</p>` gives a newline, "## A",
    // a newline and "B". Surplus breaks are thinned out later by clean_lines.
    if (one_of(tag, {"p", "div", "br", "tr", "li", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "pre", "section",
                     "article"}))
      out += '\n';
    if (tag == "h1")
      out += "# ";
    else if (tag == "h2")
      out += "## ";
    else if (tag == "h3")
      out += "### ";
    else if (one_of(tag, {"h4", "h5", "h6"}))
      out += "#### ";
    else if (tag == "li")
      out += "- ";
  }
  for (unsigned i = 0; i < children->length; ++i)
    walk(static_cast<const GumboNode*>(children->data[i]), source, out, removed);
}

// Lines trimmed; runs of empty lines kept to two.
std::string clean_lines(std::string_view text) {
  // "a", three empty lines and "b" come out as "a", two empty lines and "b". Lines holding nothing
  // but blanks count as empty, since the trim comes before the test.
  std::string out;
  int empty_run = 0;
  for (;;) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = unicode::trim(line);
    if (!line.empty()) {
      out.append(line);
      out += '\n';
      empty_run = 0;
    } else if (empty_run < 2) {
      out += '\n';
      ++empty_run;
    }
    // Tested after the line was handled, so a last line without a newline is kept, and gets one.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The six common entities, each decoded once in a single pass.
std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities = {{
      {"&amp;", "&"},
      {"&lt;", "<"},
      {"&gt;", ">"},
      {"&quot;", "\""},
      {"&nbsp;", " "},
      {"&#39;", "'"},
  }};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&')
      for (const auto& [entity, value] : kEntities)
        if (text.substr(i).starts_with(entity)) {
          out += value;
          // Steps over the whole entity, so its result is not looked at again: "&amp;lt;" becomes
          // "&lt;" and not "<".
          i += entity.size();
          replaced = true;
          break;
        }
    // An ampersand that begins none of the six is copied as it stands.
    if (!replaced) out += text[i++];
  }
  return out;
}

// `prefix` must be given in lower case. Just as many bytes as it has are lowered, which keeps the
// test cheap at each '<' of a long page.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_lower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string decode_web_body(std::string_view bytes, std::string_view content_type) {
  // The marks are tested before the header is read, so they outrank its charset. Each is cut off
  // to keep it out of the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return unicode::to_well_formed_utf8(bytes.substr(3));
  if (bytes.starts_with("\xFE\xFF")) return convert(bytes.substr(2), "UTF-16BE");
  if (bytes.starts_with("\xFF\xFE")) return convert(bytes.substr(2), "UTF-16LE");
  const std::string label = charset_of(content_type);
  for (const auto& l : kLabels)
    if (l.label == label) return convert(bytes, l.converter);
  return unicode::to_well_formed_utf8(bytes);
}

std::string strip_html_tags(std::string_view html) {
  std::string out;
  // in_tag hides the markup itself; the other two hide what stands between the opening and closing
  // tags of a script or style.
  bool in_tag = false, in_script = false, in_style = false;
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      std::string_view rest = html.substr(i);
      if (starts_with_nocase(rest, "<script"))
        in_script = true;
      else if (starts_with_nocase(rest, "</script"))
        in_script = false;
      else if (starts_with_nocase(rest, "<style"))
        in_style = true;
      else if (starts_with_nocase(rest, "</style"))
        in_style = false;
      // Set for closing tags too: "</script" ends the script, but the rest of that tag stays
      // hidden up to its '>'.
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag && !in_script && !in_style) {
      out += c;
    }
  }
  // Decoded after the scan, so "&lt;b&gt;" survives as the text "<b>" instead of being dropped as
  // a tag.
  return decode_entities(out);
}

std::string html_to_text(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  // The tree refers back into `html` for its original tags, so the source must stay alive until
  // the tree is destroyed. The length is passed along, hence no terminating zero is needed.
  GumboOutput* parsed = gumbo_parse_with_options(&options, html.data(), html.size());
  std::string text;
  if (parsed) {
    Ranges removed;
    walk(parsed->document, html, text, removed);
    // Must come after the walk, which copies the text out of the tree, and with the options that
    // made the tree, as they carry the allocator.
    gumbo_destroy_output(&options, parsed);
  }
  // The parser has decoded every entity already.
  if (!parsed || unicode::is_blank(text)) return strip_html_tags(html);
  // The fallback above works on the raw page, so one whose whole text sits in a form or nav still
  // yields it. That result skips this tidying.
  return clean_lines(text);
}

}  // namespace dovize::agent
