// Knowledge attachments on an isolated data folder: media types from real
// files, references and their resolution, inspection, the agent's checks and
// image previews.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sodium.h>
#include <unistd.h>

#include <array>

#include "memory/assets/attachments.hpp"
#include "memory/assets/media_type.hpp"
#include "memory/assets/note_reading.hpp"
#include "memory/note_text.hpp"
#include "memory/assets/preview.hpp"
#include "memory/assets/uploads.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::write_file_text;

// Takes ints so that values above 127, such as 0x89, can stand in the braces without a narrowing
// error. Appending one char at a time also keeps zero bytes, which a plain string literal would
// end at.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The eight bytes a PNG starts with. Tests add a few letters to it and count on its length: kPng +
// "data" is 8 + 4 = 12 bytes.
const std::string kPng = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});

// Each row is written to disk under a name without an extension, and the row's own name is passed
// beside the path. The type can therefore come only from the bytes and the name passed in, never
// from the name on disk.
TEST(AttachmentMediaType, FromRealFiles) {
  dovize::testing::TempDir dir;
  struct Case {
    std::string name;
    std::string head;
    std::string type;
    AttachmentKind kind;
  };
  // 511 letters leave one byte of room before offset 512, so the first byte of the three-byte
  // character falls inside the head and the other two outside. The head alone is then not valid
  // UTF-8, and the row expects application/octet-stream.
  std::string cut_text(511, 'a');
  cut_text += "\xE6\x8A\xA5";  // a character cut by the 512-byte boundary
  // The XML declaration is 21 bytes and the padding 600, so the svg tag starts at offset 621,
  // beyond the 512 bytes that are looked at.
  std::string late_svg = "<?xml version=\"1.0\"?>" + std::string(600, ' ') + "<svg/>";
  // 4 + 8 + 8 = 20 bytes. The same content gives audio/mp4, video/quicktime or video/mp4 depending
  // on the extension, while the row "short", which ends right after "ftyp" at 8 bytes, is not
  // recognised.
  const std::string ftyp = bytes({0, 0, 0, 0x18}) + "ftypmp42" + std::string(8, '\0');
  // A clear signature wins over the extension: x.jpg with PNG bytes is image/png. Where several
  // formats share a signature, as with PK or ftyp, the extension picks among them. Rows that need
  // zero bytes in the middle give an explicit length, because a bare literal is cut at its first
  // zero: "OggS\0" arrives as four bytes. Plain text counts as text/plain only under an extension
  // that allows it, which .bashrc and "name." do not have.
  const std::vector<Case> cases = {
      {"a.png", "", "application/octet-stream", AttachmentKind::file},
      {"b.txt", "BM", "image/bmp", AttachmentKind::image},
      {"x.jpg", kPng + "rest", "image/png", AttachmentKind::image},
      {"p.bin", "\xFF\xD8\xFF\xE0", "image/jpeg", AttachmentKind::image},
      {"g", "GIF87a..", "image/gif", AttachmentKind::image},
      {"w.dat", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp", AttachmentKind::image},
      {"d.txt", "%PDF-1.7", "application/pdf", AttachmentKind::document},
      {"s.bin", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), "audio/wav", AttachmentKind::audio},
      {"v.bin", std::string("RIFF\x10\0\0\0AVI LIST", 16), "video/x-msvideo", AttachmentKind::video},
      {"o.bin", "OggS\0", "audio/ogg", AttachmentKind::audio},
      {"i.bin", "ID3\x04", "audio/mpeg", AttachmentKind::audio},
      {"song.txt", "\xFF\xFB\x90\x00", "audio/mpeg", AttachmentKind::audio},
      {"bom.txt", "\xFF\xFEh\0i\0", "audio/mpeg", AttachmentKind::audio},
      {"clip.M4A", ftyp, "audio/mp4", AttachmentKind::audio},
      {"clip.mov", ftyp, "video/quicktime", AttachmentKind::video},
      {"clip.heic", ftyp, "video/mp4", AttachmentKind::video},
      {"short", std::string("\0\0\0\0ftyp", 8), "application/octet-stream", AttachmentKind::file},
      {"m.webm", "\x1A\x45\xDF\xA3", "video/webm", AttachmentKind::video},
      {"m.mkv", "\x1A\x45\xDF\xA3", "application/octet-stream", AttachmentKind::file},
      {"r.docx", "PK\x03\x04rest", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
       AttachmentKind::document},
      {"p.png", "PK\x03\x04rest", "image/png", AttachmentKind::image},
      {"a.zip", "PK\x03\x04rest", "application/zip", AttachmentKind::file},
      {"n.ZIP2", "PK\x03\x04", "application/octet-stream", AttachmentKind::file},
      {"old.xls", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/vnd.ms-excel", AttachmentKind::document},
      {"old.msg", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", "application/octet-stream", AttachmentKind::file},
      {"notes.md", "# Plain\nUTF-8 \xE6\x8A\xA5", "text/plain", AttachmentKind::document},
      {"notes.txt", std::string("a\0b", 3), "application/octet-stream", AttachmentKind::file},
      {"cut.txt", cut_text, "application/octet-stream", AttachmentKind::file},
      {"logo.svg", "<?xml version=\"1.0\"?><SVG xmlns=\"x\">", "image/svg+xml", AttachmentKind::image},
      {"late.svg", late_svg, "application/octet-stream", AttachmentKind::file},
      {".bashrc", "text", "application/octet-stream", AttachmentKind::file},
      {"name.", "text", "application/octet-stream", AttachmentKind::file},
  };
  for (const auto& c : cases) {
    // The index comes from the distance between the element's address and the start of the vector,
    // so the loop variable must stay a reference; a copy would have an unrelated address.
    const auto path = dir.path() / ("f-" + std::to_string(&c - cases.data()));
    write_file_text(path, c.head);
    auto type = detect_attachment_media_type(path, c.name);
    ASSERT_TRUE(type.ok()) << c.name;
    EXPECT_EQ(*type, c.type) << c.name;
    EXPECT_EQ(attachment_kind_of(*type), c.kind) << c.name;
  }
  // A text file of 4 KiB whose bytes past 512 are not UTF-8 is still text:
  // only the head is read.
  write_file_text(dir.path() / "long.txt", std::string(512, 'x') + "\xFF\xFF");
  // The file is 514 bytes: 512 letters fill the head exactly and both 0xFF bytes come after it. In
  // cut.txt above the bad byte lies within the head, hence the different result.
  EXPECT_EQ(*detect_attachment_media_type(dir.path() / "long.txt", "long.txt"), "text/plain");
  // A file that can't be read is an error. The .png in the name is not used as a fallback.
  auto missing = detect_attachment_media_type(dir.path() / "none", "none.png");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("Failed to inspect attachment: ")) << missing.error();
  // The serialized form is a JSON string with its quotes; the name below comes without them.
  EXPECT_EQ(serialize_attachment_kind(AttachmentKind::document), "\"document\"");
  EXPECT_EQ(attachment_kind_name(AttachmentKind::video), "video");
}

TEST(AttachmentRef, ParseTable) {
  struct Case {
    std::string ref;
    // One column serves both outcomes, since a row yields either a name or an error, and the loop
    // picks the side to compare.
    std::string result;  // the decoded name, or the error text
    // Only the ./.assets/ row sets this, and the loop reads it only for references that parse.
    bool legacy = false;
  };
  const std::string local = "Attachment path must be a local relative assets path";
  const std::string prefix = "Attachment path must begin with ./assets/";
  const std::string one = "Attachment path must name exactly one file";
  const std::string unsafe = "Attachment path contains an unsafe filename";
  // The rows also fix which message wins. A raw slash gives the "exactly one file" error, but %2F
  // passes that check and is refused as unsafe once decoded. Decoding happens once: 100%25.png
  // becomes 100%.png, which holds no further escape and is accepted, while a%2541.png becomes
  // a%41.png, which does and is refused. %C2%85 is valid UTF-8 for a control character, so it
  // fails as a name and not as an encoding. A plus sign stays a plus.
  const std::vector<Case> cases = {
      {"./assets/a%20b.png", "a b.png"},
      {"./assets/a b.png", "a b.png"},
      {"./assets/a+b.png", "a+b.png"},
      {"./assets/\xE6\x8A\xA5.pdf", "\xE6\x8A\xA5.pdf"},
      {"./.assets/x.png", "x.png", true},
      {"./assets/100%25.png", "100%.png"},
      {"", local},
      {"/assets/a.png", local},
      {"\\assets\\a.png", local},
      {"./assets/a.png?x=1", local},
      {"./assets/a.png#top", local},
      {"file:///C:/a.png", local},
      {"./assets/http://x", local},
      {"assets/a.png", prefix},
      {"../assets/a.png", prefix},
      {"./ASSETS/a.png", prefix},
      {"./assets/", one},
      {"./assets/sub/a.png", one},
      {"./assets/a\\b.png", one},
      {"./assets/100%.png", "Attachment path contains malformed percent encoding"},
      {"./assets/a%2", "Attachment path contains malformed percent encoding"},
      {"./assets/a%zz", "Attachment path contains malformed percent encoding"},
      {"./assets/%FF.png", "Attachment path is not valid UTF-8"},
      {"./assets/%2e%2e", unsafe},
      {"./assets/.", unsafe},
      {"./assets/%2F", unsafe},
      {"./assets/%5C", unsafe},
      {"./assets/a%0Ab", unsafe},
      {"./assets/a%C2%85b", unsafe},
      {"./assets/a%2541.png", "Attachment path contains a double-encoded sequence"},
  };
  for (const auto& c : cases) {
    auto p = parse_attachment_ref(c.ref);
    EXPECT_EQ(p.ok() ? p->file_name : p.error(), c.result) << c.ref;
    if (p.ok()) {
      EXPECT_EQ(p->legacy, c.legacy) << c.ref;
    }
  }
}

TEST(AttachmentRef, EncodingAndLinks) {
  // Escapes are made per UTF-8 byte, so each of the two Chinese characters becomes three escapes,
  // and the space becomes %20.
  EXPECT_EQ(percent_encode_file_name("报告 1.pdf"), "%E6%8A%A5%E5%91%8A%201.pdf");
  EXPECT_EQ(percent_encode_file_name("a-b_c.~d"), "a-b_c.~d");
  // Brackets are backslash-escaped in the label, where they would end it early, but
  // percent-encoded in the target. The last argument adds the leading exclamation mark of an
  // image.
  EXPECT_EQ(markdown_attachment_link("a[1].png", "./assets/a%5B1%5D.png", true),
            "![a\\[1\\].png](./assets/a%5B1%5D.png)");
  EXPECT_EQ(markdown_attachment_link("a\\b", "t", false), "[a\\b](t)");
  EXPECT_EQ(legacy_attachment_ref("x y"), "./.assets/x%20y");
  EXPECT_TRUE(has_percent_escape("a%4a"));
  // An escape needs two hex digits after the percent sign, so "%4" at the end of the text is not
  // one.
  EXPECT_FALSE(has_percent_escape("a%4"));
  const auto a = build_knowledge_asset("photo one.png", "image/png", AttachmentKind::image, 3, true);
  // Compared as text, so the order of the keys matters as well as their values. The second raw
  // string needs the delimiter J because its content has a closing parenthesis followed by a
  // quote, which would end a raw string without one.
  EXPECT_EQ(json::to_text(a),
            R"({"displayName":"photo one.png","relativePath":"./assets/photo%20one.png","kind":"image",)"
            R"J("mimeType":"image/png","sizeBytes":3,"markdown":"![photo one.png](./assets/photo%20one.png)"})J");
  // The last argument is true here as it is for the photo, yet the link has no exclamation mark: a
  // document is linked, not embedded.
  EXPECT_EQ(build_knowledge_asset("r.pdf", "application/pdf", AttachmentKind::document, 3, true).markdown,
            "[r.pdf](./assets/r.pdf)");
}

// The name an attachment gets when its plain name is taken.
TEST(AttachmentRef, NumberedFileNames) {
  // The number goes before the last dot, so archive.tar.gz becomes archive.tar (2).gz. A dot at
  // the very start or end marks no extension, and the number is then appended to the whole name.
  // 4294967295 is the largest std::uint32_t, which shows that the number is printed unsigned.
  const struct {
    const char* name;
    std::uint32_t n;
    const char* expected;
  } cases[] = {
      {"photo.png", 2, "photo (2).png"}, {".env", 2, ".env (2)"},
      {"notes.", 3, "notes. (3)"},       {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 4, "README (4)"},       {"报告.pdf", 4294967295u, "报告 (4294967295).pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(knowledge_asset_file_name(c.name, c.n), c.expected) << c.name;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own MemoryHome
// and no attachments from another test.
class Attachments : public ::testing::Test {
 protected:
  MemoryHome home;
  fs::path data() const { return home.data(); }
  // This only names the folder and doesn't create it. LinkedAssetsFolderIsRefused depends on that,
  // since it puts a symlink at this very path.
  fs::path assets() const { return knowledge_assets_dir(data()); }
  fs::path legacy() const { return legacy_knowledge_assets_dir(data()); }
  // Success comes back as the text "ok", so that a table can hold accepted and refused references
  // in the same column.
  std::string inspect_error(const std::string& ref) {
    auto r = inspect_knowledge_attachment(data(), ref);
    return r.ok() ? "ok" : r.error();
  }
};

TEST_F(Attachments, ResolveAndInspect) {
  EXPECT_EQ(inspect_error("./assets/a.png"), "Knowledge attachment does not exist");
  write_file_text(assets() / "a b.png", kPng + "data");
  auto found = inspect_knowledge_attachment(data(), "./assets/a%20b.png");
  ASSERT_TRUE(found.ok()) << found.error();
  // The path returned is the resolved one. fs::canonical fails on a missing file, so it can be
  // used here only after the file is written.
  EXPECT_EQ(found->path, fs::canonical(assets() / "a b.png"));
  EXPECT_EQ(found->asset, (KnowledgeAsset{"a b.png", "./assets/a%20b.png", AttachmentKind::image, "image/png", 12,
                                          "[a b.png](./assets/a%20b.png)"}));

  // The legacy prefix looks in .assets first, then in assets.
  auto fallback = resolve_knowledge_attachment(data(), "./.assets/a b.png");
  // Two layers have to be checked before the double dereference below: that the call succeeded,
  // and that it found a file.
  ASSERT_TRUE(fallback.ok() && fallback->has_value());
  // The flag tells where the file was found, not which prefix the reference used.
  EXPECT_FALSE((*fallback)->in_legacy_folder);
  // Now both folders hold this name with different content, and the 11 bytes expected below (8 +
  // 3, against 12 in assets) prove which one was read.
  write_file_text(legacy() / "a b.png", kPng + "old");
  auto in_legacy = inspect_knowledge_attachment(data(), "./.assets/a b.png");
  ASSERT_TRUE(in_legacy.ok());
  EXPECT_EQ(in_legacy->path, fs::canonical(legacy() / "a b.png"));
  // A file found in the legacy folder keeps the legacy prefix, and the raw space of the reference
  // comes back encoded.
  EXPECT_EQ(in_legacy->asset.relative_path, "./.assets/a%20b.png");
  EXPECT_EQ(in_legacy->asset.markdown, "![a b.png](./.assets/a%20b.png)");
  EXPECT_EQ(in_legacy->asset.size_bytes, 11u);

  fs::create_directories(assets() / "dir.png");
  EXPECT_EQ(inspect_error("./assets/dir.png"), "Knowledge attachment is not a regular file");
  write_file_text(home.root_outside() / "secret.png", kPng);
  // The target is a regular PNG file, so only the link itself can be the cause of the refusal.
  // Following it would let a reference reach outside the data folder.
  fs::create_symlink(home.root_outside() / "secret.png", assets() / "link.png");
  EXPECT_EQ(inspect_error("./assets/link.png"), "Knowledge attachment is not a regular file");
  write_file_text(assets() / "empty.png", "");
  EXPECT_EQ(inspect_error("./assets/empty.png"), "Knowledge attachment has an unsupported size");
  // 536870912 bytes is 512 MiB and is the last size accepted; one byte more is refused. An empty
  // file gets the same message at the other end of the range.
  for (const auto& [size, want] : std::vector<std::pair<std::uintmax_t, std::string>>{
           {536870912, "ok"}, {536870913, "Knowledge attachment has an unsupported size"}}) {
    // Rewritten as empty in each round, so that each size is set on a fresh file.
    write_file_text(assets() / "big.bin", "");
    fs::resize_file(assets() / "big.bin", size);  // sparse
    EXPECT_EQ(inspect_error("./assets/big.bin"), want) << size;
  }
  // The name part contains a slash, so it fails as more than one file and the ".." is never
  // followed.
  EXPECT_EQ(inspect_error("./assets/../x"), "Attachment path must name exactly one file");
}

TEST_F(Attachments, LinkedAssetsFolderIsRefused) {
  write_file_text(home.root_outside() / "elsewhere" / "a.png", kPng);
  // The parent folder must exist before the link can be made, while assets itself must not.
  fs::create_directories(knowledge_dir(data()));
  fs::create_directory_symlink(home.root_outside() / "elsewhere", assets());
  EXPECT_EQ(inspect_error("./assets/a.png"), "Knowledge attachment directory is not a real directory");
  // There is no .assets folder here, so the legacy reference falls back to assets and meets the
  // same link.
  EXPECT_EQ(inspect_error("./.assets/a.png"), "Knowledge attachment directory is not a real directory");
  // fs::remove deletes the link and leaves its target alone, which frees the path for the plain
  // file.
  fs::remove(assets());
  write_file_text(assets(), "a plain file");
  EXPECT_EQ(inspect_error("./assets/a.png"), "Knowledge attachment directory is not a real directory");
}

TEST_F(Attachments, AgentIdentityChecks) {
  write_file_text(legacy() / "x.png", kPng + "1");
  auto first = inspect_knowledge_attachment(data(), "./.assets/x.png");
  ASSERT_TRUE(first.ok());
  // The size recorded at selection is 8 + 1 = 9 bytes. The check below must report 13, the size of
  // the file as it is now, while the run, source and reference are carried over from here.
  SelectedAttachment sel{"run", "src", "./.assets/x.png", first->path, "x.png", "image/png", "image", 9};
  // Replaced in place: the same identity, the new size.
  write_file_text(legacy() / "x.png", kPng + "12345");
  auto same = check_attachment_identity(data(), sel);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->size_bytes, 13u);
  EXPECT_EQ(same->run_ref, "run");
  EXPECT_EQ(same->source_ref, "src");
  EXPECT_EQ(same->kind, "image");
  EXPECT_EQ(same->reference, "./.assets/x.png");
  // Moved into assets: the reference now names another file.
  fs::create_directories(assets());
  // The rename needs the assets folder to exist. The legacy reference still finds a file
  // afterwards, through the fallback, but at another path than the one selected, so the error
  // speaks of identity and not of absence.
  fs::rename(legacy() / "x.png", assets() / "x.png");
  EXPECT_EQ(check_attachment_identity(data(), sel).error(),
            "Knowledge attachment identity changed after it was selected");
  // With both folders lacking the file nothing is left to compare, and the error changes to the
  // one for a missing attachment.
  fs::remove(assets() / "x.png");
  EXPECT_EQ(check_attachment_identity(data(), sel).error(), "Knowledge attachment does not exist");
}

TEST_F(Attachments, ManagedPaths) {
  const fs::path k = knowledge_dir(data());
  fs::create_directories(assets());
  fs::create_directories(legacy());
  fs::create_directories(k / "x");
  fs::create_directories(home.root_outside());
  fs::create_directory_symlink(assets(), home.root_outside() / "into-assets");
  // The relative paths in the table are resolved against the working directory, which has to be
  // the knowledge folder for them to mean anything.
  ASSERT_EQ(::chdir(k.c_str()), 0);
  struct Case {
    fs::path path;
    bool managed;
  };
  // None of the files named here exist; the answer depends on the folder they would be in. Whole
  // path components count, so assets-old is not taken for assets. ".." is resolved even behind a
  // folder that is missing, and a link that leads into assets counts as assets.
  const std::vector<Case> cases = {
      {assets() / "a.png", true},
      {legacy() / "a.png", true},
      {k / "assets-old" / "x.png", false},
      {k / "note.md", false},
      {k / "x" / ".." / "assets" / "a.png", true},
      {k / "missing" / ".." / "assets" / "a.png", true},
      {"assets/a.png", true},
      {"./.assets/b.png", true},
      {"note.md", false},
      {home.root_outside() / "into-assets" / "a.png", true},
      {home.root_outside() / "a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_managed_attachment_path(data(), c.path), c.managed) << c.path;
  // The working directory belongs to the whole process, so later tests would otherwise run inside
  // this test's folder. The loop uses EXPECT, not ASSERT, so a failed row doesn't skip this line.
  ASSERT_EQ(::chdir("/"), 0);
}

// Pictures made by gdk-pixbuf's own savers, and PNG headers made by hand.
std::string saved_image(const char* type, int w = 3, int h = 2) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  gdk_pixbuf_fill(pb, 0x336699ff);
  gchar* buf = nullptr;
  gsize len = 0;
  GError* e = nullptr;
  // Options are passed as a variable argument list, and the last nullptr ends it.
  const bool ok = gdk_pixbuf_save_to_buffer(pb, &buf, &len, type, &e, nullptr);
  g_object_unref(pb);
  if (e) g_error_free(e);
  // On failure the result is an empty string, which PreviewsOfEachFormat checks for first, so a
  // format that gdk-pixbuf can't save here shows up as such. The bytes are copied before the
  // buffer is freed.
  std::string out = ok ? std::string(buf, len) : std::string();
  g_free(buf);
  return out;
}

// The CRC-32 that PNG uses, worked out bit by bit: start with all ones, shift right through the
// reflected polynomial, invert at the end.
std::uint32_t crc32_of(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (const char ch : s) {
    // Without the cast, a byte from 0x80 up could be sign-extended and would disturb the upper 24
    // bits too.
    c ^= static_cast<unsigned char>(ch);
    // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied only for a set bit, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Most significant byte first, as PNG stores its numbers: 8000 is 0x1F40 and becomes 00 00 1F 40.
std::string be32(std::uint32_t v) {
  return bytes({int(v >> 24), int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255)});
}

std::string chunk(const std::string& type, const std::string& body, bool good_crc = true) {
  // The length counts the body alone, while the checksum covers type and body. A bad checksum is
  // the right one with its lowest bit flipped, so it can never match by chance.
  return be32(static_cast<std::uint32_t>(body.size())) + type + body + be32(crc32_of(type + body) ^ (good_crc ? 0 : 1));
}

// A PNG header of the given size with the start of its data: enough for the
// dimensions, never decoded in full.
std::string png_header(std::uint32_t w, std::uint32_t h, bool good_crc = true) {
  // The IHDR body is 4 + 4 + 5 = 13 bytes, the length PNG requires. good_crc affects this chunk
  // only; the IDAT checksum stays correct.
  return kPng + chunk("IHDR", be32(w) + be32(h) + bytes({8, 2, 0, 0, 0}), good_crc) +
         chunk("IDAT", bytes({0x78, 0x9C}) + std::string(64, '\0'));
}

// A constant, because gdk-pixbuf reads GIF but has no saver for it.
const std::string kGif =
    bytes({0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
           0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00,
           0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B});

std::string unbase64(std::string_view text) {
  // Base64 turns four characters into three bytes, so a buffer as long as the text is large
  // enough; the real length is cut to below.
  std::string out(text.size(), '\0');
  size_t len = 0;
  // No characters are set to be ignored and no end pointer is given, so sodium fails unless the
  // whole text is valid, padded base64. Trailing junk in a data URL would be noticed.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  out.resize(len);
  return out;
}

TEST_F(Attachments, PreviewsOfEachFormat) {
  const std::vector<std::tuple<std::string, std::string, std::string>> images = {
      {"a.png", saved_image("png"), "image/png"},
      {"a.jpg", saved_image("jpeg"), "image/jpeg"},
      {"a.bmp", saved_image("bmp"), "image/bmp"},
      {"a.webp", saved_image("webp"), "image/webp"},
      {"a.gif", kGif, "image/gif"},
  };
  for (const auto& [name, content, type] : images) {
    ASSERT_FALSE(content.empty()) << name;
    write_file_text(assets() / name, content);
    auto p = preview_attachment_data_url(data(), "./assets/" + name);
    ASSERT_TRUE(p.ok()) << name << ": " << p.error();
    const std::string prefix = "data:" + type + ";base64,";
    // An ASSERT, because the substr below would throw if the URL were shorter than the prefix. The
    // message shows only 40 characters of what may be a long URL.
    ASSERT_TRUE(p->data_url.starts_with(prefix)) << p->data_url.substr(0, 40);
    // The decoded bytes must equal the file, so the preview passes the picture on as it is and
    // doesn't re-encode it.
    EXPECT_EQ(unbase64(std::string_view(p->data_url).substr(prefix.size())), content) << name;
  }
  auto dims = read_image_dimensions(assets() / "a.webp");
  ASSERT_TRUE(dims.ok());
  // Width and height differ in the default picture, so swapped values would fail.
  EXPECT_EQ(dims->width, 3u);
  EXPECT_EQ(dims->height, 2u);
}

TEST_F(Attachments, PreviewLimitsAndRefusals) {
  const std::string small = saved_image("png");
  // Zero bytes after the end of the PNG data bring the file to exactly 10485760 bytes, 10 MiB, and
  // the picture stays readable. over.png has one byte more and is refused.
  write_file_text(assets() / "max.png", small + std::string(10485760 - small.size(), '\0'));
  write_file_text(assets() / "over.png", small + std::string(10485761 - small.size(), '\0'));
  // 8000 x 5000 is 40,000,000 pixels and passes; one more row makes 40,008,000 and is refused.
  // Both files are tiny, so the byte limit plays no part.
  write_file_text(assets() / "wide.png", png_header(8000, 5000));
  write_file_text(assets() / "wider.png", png_header(8000, 5001));
  // The dimensions are small, so only the wrong checksum can cause the refusal.
  write_file_text(assets() / "damaged.png", png_header(10, 10, false));
  // Media type detection goes by the extension for a PK head and calls this image/png, so the file
  // gets as far as the preview's own look at the content and fails there.
  write_file_text(assets() / "p.png", "PK\x03\x04 a zip, not a picture" + std::string(100, 'z'));
  write_file_text(assets() / "logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file_text(assets() / "doc.pdf", "%PDF-1.4 body");
  auto max = preview_attachment_data_url(data(), "./assets/max.png");
  ASSERT_TRUE(max.ok()) << max.error();
  EXPECT_EQ(max->size_bytes, 10485760u);
  EXPECT_TRUE(preview_attachment_data_url(data(), "./assets/wide.png").ok());
  // The SVG counts as an image and the PDF doesn't, which is why the two get different messages.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"over.png", "Image preview exceeds the 10485760 byte limit"},
      {"wider.png", "Image preview dimensions exceed the safety limit"},
      {"logo.svg", "This image type cannot be rendered inline"},
      {"doc.pdf", "Only image attachments can be previewed as data URLs"},
      {"gone.png", "Knowledge attachment does not exist"},
  };
  for (const auto& [name, text] : refused)
    EXPECT_EQ(preview_attachment_data_url(data(), "./assets/" + name).error(), text) << name;
  // Only the start is compared, since these messages go on with details after the colon.
  const std::vector<std::pair<std::string, std::string>> prefixed = {
      {"damaged.png", "Failed to read image preview dimensions: "},
      {"p.png", "Failed to detect image preview format: "},
  };
  for (const auto& [name, text] : prefixed) {
    auto p = preview_attachment_data_url(data(), "./assets/" + name);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_TRUE(p.error().starts_with(text)) << name << ": " << p.error();
  }
}

TEST_F(Attachments, NoteReadingLocations) {
  write_file_text(knowledge_dir(data()) / "faq.md", "---\ndescription: d\n---\nBody");
  write_file_text(home.root_outside() / "elsewhere.md", "outside");
  fs::create_symlink(home.root_outside() / "elsewhere.md", knowledge_dir(data()) / "linked.md");
  const std::string one = "Knowledge note location must identify one Markdown file";
  const std::string unsafe = "Knowledge note location is unsafe";
  // Accepted forms all come back as memory/knowledge/<name>. Spaces around the location are
  // trimmed first, so "  /faq.md" is judged as an absolute path. Only one known prefix is removed:
  // after "./", "knowledge/faq.md" still holds a slash and is refused. The extension is
  // case-sensitive, and a name with a leading dot is not accepted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"faq.md", "memory/knowledge/faq.md"},
      {" memory/knowledge/faq.md ", "memory/knowledge/faq.md"},
      {"knowledge/faq.md", "memory/knowledge/faq.md"},
      {"./faq.md", "memory/knowledge/faq.md"},
      {"memory/knowledge/", one},
      {"./", one},
      {".faq.md", one},
      {"./knowledge/faq.md", one},
      {"sub\\faq.md", one},
      {"faq.MD", one},
      {"faq.txt", one},
      {"md", one},
      {"a\x01.md", one},
      {"", unsafe},
      {"  /faq.md", unsafe},
      {"\\faq.md", unsafe},
      {"none.md", "Knowledge note does not exist"},
      {"linked.md", "Knowledge note is not a regular file"},
  };
  for (const auto& [location, want] : cases) {
    auto r = load_knowledge_note_with_attachments(data(), location);
    EXPECT_EQ(r.ok() ? r->location : r.error(), want) << location;
  }
  // The front matter between the dashes is left out, so only "Body" reaches the rendering.
  EXPECT_EQ(load_knowledge_note_with_attachments(data(), "faq.md")->content, render_note_for_model("Body"));
}

TEST_F(Attachments, NoteReadingCollectsAttachments) {
  write_file_text(assets() / "p.png", kPng + "x");
  write_file_text(assets() / "r.pdf", "%PDF-1.4");
  write_file_text(legacy() / "old.png", kPng);
  // Five managed references to four files, plus a web link. The second use of p.png and the
  // missing file drop out, which leaves the three attachments expected below, in the order of the
  // text.
  const std::string body =
      "See ![first `label`](./assets/p.png) and ![second](./assets/p.png).\n\n"
      "[](./assets/r.pdf) then [gone](./assets/missing.png), [web](https://example.com) and "
      "![](./.assets/old.png).\n";
  write_file_text(knowledge_dir(data()) / "n.md", body);
  auto r = load_knowledge_note_with_attachments(data(), "n.md");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->content, render_note_for_model(body));
  ASSERT_EQ(r->attachments.size(), 3u);
  EXPECT_EQ(r->attachments[0].relative_path, "./assets/p.png");
  // The label of the first use is kept and loses its backticks. An empty label, as for r.pdf and
  // old.png, is replaced by the file name.
  EXPECT_EQ(r->attachments[0].markdown, "![first label](./assets/p.png)");
  EXPECT_EQ(r->attachments[1].markdown, "[r.pdf](./assets/r.pdf)");
  EXPECT_EQ(r->attachments[1].kind, AttachmentKind::document);
  EXPECT_EQ(r->attachments[2].markdown, "![old.png](./.assets/old.png)");
  // The missing file costs a warning, not the whole note. The web link causes none.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "A managed attachment reference could not be verified and was omitted from sendable "
                             "attachments."}));
  write_file_text(knowledge_dir(data()) / "plain.md", "No [links](https://example.com) here.");
  auto plain = load_knowledge_note_with_attachments(data(), "plain.md");
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain->attachments.empty());
  EXPECT_TRUE(plain->warnings.empty());
}

}  // namespace
}  // namespace dovize::memory
