/*
 * Checks the web pages compiled into the program against the directory of built files they came
 * from, and against small tables made by hand. The compressed entries, the resolver that maps a
 * request to an entry, and the list of script hashes are each read through their public functions,
 * and the expected values are worked out again here from the unpacked bytes. The helpers load
 * files, compress text and turn assets back into text. The tests share no mutable state and can
 * run in any order, but the first needs DOVIZE_WEB_PAGES_DIR to name the build's output.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/form_encoding.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "webui/embedded_pages.hpp"

namespace fs = std::filesystem;
using namespace dovize::webui;

namespace {

// An unset variable gives an empty path. That is not a directory, so the first test stops with its
// message instead of comparing the table with nothing.
fs::path pages_dir() {
  const char* dir = std::getenv("DOVIZE_WEB_PAGES_DIR");
  return dir ? fs::path(dir) : fs::path();
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  const std::string text = dovize::testing::read_file_text(p);
  return {text.begin(), text.end()};
}

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The size goes in as the buffer's capacity and comes back as the number of bytes written, so the
// resize has to follow the call. A failed compression is recorded as a test failure but does not
// stop the caller.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// "/assets/<name>-<8 characters>.<ext>"
bool has_build_suffix(const std::string& key) {
  const auto dot = key.rfind('.');
  // The dash is looked up by position because the suffix may itself contain dashes. In
  // "/assets/a-12345678.js" the dot is at 18 and the dash at 9. Requiring a dot at 10 or later
  // keeps the subtraction from wrapping below zero and leaves at least one character before the
  // dash.
  if (dot == std::string::npos || dot < 10 || key[dot - 9] != '-') return false;
  return std::all_of(key.begin() + static_cast<std::ptrdiff_t>(dot) - 8, key.begin() + static_cast<std::ptrdiff_t>(dot),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

std::string embedded_text(std::string_view path) {
  // A failed lookup is reported with its path and yields empty text, so the caller can go on
  // searching without touching an absent asset.
  auto asset = embedded_assets().get(path);
  EXPECT_TRUE(asset.ok()) << path;
  return asset.ok() ? text_of(asset->bytes) : std::string();
}

}  // namespace

TEST(EmbeddedAssets, EveryBuiltFileDecompressesToIdenticalBytes) {
  const fs::path root = pages_dir();
  ASSERT_TRUE(fs::is_directory(root)) << "DOVIZE_WEB_PAGES_DIR=" << root;
  std::map<std::string, fs::path> built;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Keys are rebuilt in the table's form, relative to the root with a leading slash and forward
    // slashes: assets/a.js under the root becomes "/assets/a.js".
    if (e.is_regular_file()) built["/" + fs::relative(e.path(), root).generic_string()] = e.path();
  }
  const auto files = embedded_files();
  // The loop below walks the table's keys, so it would never meet a built file that the table
  // lacks. The equal counts catch that case.
  ASSERT_EQ(files.size(), built.size());
  // Ascending key order is a rule of the table, and the hand-made tables further down keep it too.
  ASSERT_TRUE(std::is_sorted(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; }));
  const TableAssetSource table(files);
  for (const auto& f : files) {
    ASSERT_TRUE(built.count(std::string(f.key))) << f.key;
    auto bytes = table.read(f.key);
    ASSERT_TRUE(bytes.has_value()) << f.key;
    EXPECT_EQ(*bytes, read_all(built[std::string(f.key)])) << f.key;
    // The size field holds the length after decompression, not the length of the stored bytes.
    EXPECT_EQ(bytes->size(), f.size);
  }
}

TEST(EmbeddedAssets, PageShellsAndOneSharedChunk) {
  int shared = 0, scripts = 0;
  for (const auto& f : embedded_files()) {
    const std::string key(f.key);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (key.rfind("/assets/", 0) == 0) {
      // Built names carry an eight-character suffix: name-XXXXXXXX.ext.
      EXPECT_TRUE(has_build_suffix(key)) << key;
      if (key.rfind("/assets/shared-", 0) == 0 && key.ends_with(".js")) ++shared;
    }
    if (key.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(shared, 1);
  // Scripts are counted wherever they lie in the table, not just under /assets/, and each must
  // have one hash.
  EXPECT_EQ(script_hashes().size(), static_cast<std::size_t>(scripts));

  const std::pair<const char*, const char*> shells[] = {{"/index.html", "<title>Vovadede</title>"},
                                                        {"/overlay.html", "<title>Recording</title>"},
                                                        {"/notification.html", "<title>Notification</title>"},
                                                        {"/tray-menu.html", "<title>Tray Menu</title>"},
                                                        {"/agent-log.html", "<title>Agent Log</title>"}};
  for (const auto& [path, title] : shells) {
    const std::string html = embedded_text(path);
    EXPECT_NE(html.find(title), std::string::npos) << path;
    EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos) << path;
    EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\""), std::string::npos) << path;
    EXPECT_NE(html.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_NE(html.find("/assets/shared-"), std::string::npos) << path;
    // The whole page is searched, not only its policy, so these words may not occur anywhere in a
    // shell.
    EXPECT_EQ(html.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(html.find("unsafe-eval"), std::string::npos) << path;
  }
  EXPECT_NE(embedded_text("/tray-menu.html").find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(embedded_text("/index.html").find("darovorurevu-theme"), std::string::npos);
}

TEST(EmbeddedAssets, ScriptHashesAreSha256OfTheScriptsByNameIgnoringCase) {
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& f : embedded_files()) {
    if (!std::string_view(f.key).ends_with(".js")) continue;
    // The hash covers the decompressed script, since a content security policy hash is compared
    // with the text the browser runs.
    auto bytes = TableAssetSource(embedded_files()).read(f.key);
    ASSERT_TRUE(bytes);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes->data(), bytes->size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    // 32 digest bytes make 11 groups of three, the last one padded, and so 44 base64 characters.
    // With the 8 characters of 'sha256- in front and the closing quote that gives the 53 checked
    // below. The return value leaves out the terminating null.
    int n = EVP_EncodeBlock(b64, digest, 32);
    std::string name(f.key.substr(f.key.rfind('/') + 1));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    expected.emplace_back(name, "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'");
  }
  // Scripts are ordered by lower-cased file name without the directory. The stable sort keeps
  // table order for names that differ only in case.
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.first < b.first; });
  ASSERT_EQ(script_hashes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(script_hashes()[i], expected[i].second);
    EXPECT_EQ(script_hashes()[i].size(), 53u);
  }
}

TEST(EmbeddedAssets, ResolverTable) {
  struct Case {
    const char* request;
    const char* key;
  };
  // The rows cover an empty path, a trailing or doubled slash, percent escapes, a query and an
  // omitted extension. Whatever matches no entry, including a missing script, gets the index page.
  // The row with ".." shows that a parent step is not resolved to the page it seems to name.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay/", "/overlay.html"},
      {"/overlay.html", "/overlay.html"},
      {"/tray%2Dmenu", "/tray-menu.html"},
      {"/%61gent-log.html", "/agent-log.html"},
      {"/notification?x=1", "/notification.html"},
      {"//overlay", "/overlay.html"},
      {"/home/settings", "/index.html"},
      {"/assets/missing-AAAAAAAA.js", "/index.html"},
      {"/assets/", "/index.html"},
      {"/logo.png", "/logo.png"},
      {"/../overlay.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = embedded_assets().get(c.request);
    ASSERT_TRUE(asset.ok()) << c.request;
    EXPECT_EQ(asset->key, c.key) << c.request;
  }
  EXPECT_EQ(embedded_assets().get("/")->content_type, "text/html");
  EXPECT_EQ(embedded_assets().get("/logo.png")->content_type, "image/png");

  // Candidates come in order of preference: the path without its trailing slash, then with .html,
  // then the index inside it, and last the main index. "/index" already yields "/index.html" as
  // its second candidate, so it is not added again.
  EXPECT_EQ(candidate_keys("/a/b/"), (std::vector<std::string>{"/a/b", "/a/b.html", "/a/b/index.html", "/index.html"}));
  EXPECT_EQ(candidate_keys("/"), (std::vector<std::string>{"/index.html"}));
  EXPECT_EQ(candidate_keys("/index"), (std::vector<std::string>{"/index", "/index.html", "/index/index.html"}));
  // Hex digits may be lower case, and a malformed or cut-off escape stays in the text as it was.
  EXPECT_EQ(dovize::percent_decode("a%20b%2fc%zz%4"), "a b/c%zz%4");
}

TEST(EmbeddedAssets, ContentTypesByKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a.html", "text/html"},
      {"/assets/a-12345678.css", "text/css"},
      {"/assets/a-12345678.js", "text/javascript"},
      {"/f.svg", "image/svg+xml"},
      {"/p.PNG", "image/png"},
      {"/p.jpg", "image/jpeg"},
      {"/p.jpeg", "image/jpeg"},
      {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},
      {"/f.ttf", "font/ttf"},
      {"/x.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // The upper-case .PNG row shows that the extension's case does not matter. An unknown or absent
  // extension gives the generic binary type.
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

TEST(EmbeddedAssets, DamagedEntriesCountAsMissingAndFallThrough) {
  const auto index = brotli("<html>index</html>");
  const auto page = brotli("<html>page</html>");
  auto truncated = brotli("<html>overlay</html>");
  truncated.resize(truncated.size() / 2);
  const std::vector<std::uint8_t> garbage = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  // The last number is the expected unpacked length: "<html>page</html>" has 6 + 4 + 7 = 17
  // characters. The wrong-size entry uses the same valid stream but claims 16. The entries are
  // built from pointers into the vectors above, which must stay alive and unchanged while the
  // table is in use.
  const std::vector<EmbeddedFile> files = {
      {"/bad.html", garbage.data(), garbage.size(), 10},         {"/index.html", index.data(), index.size(), 18},
      {"/overlay.html", truncated.data(), truncated.size(), 20}, {"/page.html", page.data(), page.size(), 17},
      {"/wrong-size.html", page.data(), page.size(), 16},
  };
  const TableAssetSource source(files);
  EXPECT_EQ(text_of(*source.read("/page.html")), "<html>page</html>");
  EXPECT_FALSE(source.read("/overlay.html"));
  EXPECT_FALSE(source.read("/wrong-size.html"));
  EXPECT_FALSE(source.read("/nope.html"));
  // "/overlay" reaches the damaged "/overlay.html" among its candidates, treats it as missing and
  // goes on to the index. A damaged page therefore answers like an unknown one.
  for (const char* request : {"/overlay", "/bad", "/wrong-size.html", "/missing"}) {
    auto asset = source.get(request);
    ASSERT_TRUE(asset.ok()) << request;
    EXPECT_EQ(asset->key, "/index.html") << request;
  }

  // Without an index every miss ends in the error.
  const std::vector<EmbeddedFile> no_index = {{"/page.html", page.data(), page.size(), 17}};
  // The capture has to exist before the lookup, because the failure is expected in the log as well
  // as in the returned error.
  dovize::log::ScopedCapture capture;
  auto missing = TableAssetSource(no_index).get("/elsewhere");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "asset not found");
  EXPECT_TRUE(capture.contains("asset not found"));
  // A missing index does no harm when an earlier candidate matches: "/page" finds "/page.html"
  // first.
  EXPECT_TRUE(TableAssetSource(no_index).get("/page").ok());
}
