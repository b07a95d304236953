// Web pages as text for read_file: the body decoded by its charset, the
// page reduced to text (chrome dropped, headings and list items in a light
// Markdown shape, blank runs shortened).
#pragma once

#include <string>
#include <string_view>

namespace dovize::agent {

// The body as UTF-8: a byte order mark first, else the Content-Type's
// charset by its WHATWG label, else UTF-8; malformed sequences become U+FFFD.
std::string decode_web_body(std::string_view bytes, std::string_view content_type);

// The page as text; never fails (a page with no text left after the
// reduction falls back to strip_html_tags of the input).
std::string html_to_text(std::string_view html);

// Markup, scripts and styles removed by a plain scan; the common entities decoded once.
std::string strip_html_tags(std::string_view html);

}  // namespace dovize::agent
