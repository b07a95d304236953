// The knowledge tools over the fixture data folder: references handed out by
// read_knowledge_note, the budget of its output, and what
// inspect_knowledge_asset accepts and refuses.
#include "agent/tools/knowledge_assets.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/context_tools.hpp"
#include "agent/tools/knowledge_image.hpp"
#include "core/base64.hpp"
#include "core/unicode.hpp"
#include "input/output_image_fixture.hpp"
#include "support/run_sync.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

using namespace dovize::agent;
using nlohmann::json;
namespace fs = std::filesystem;
namespace img = dovize::input::testing;

namespace {

// These texts are compared whole with what the tools answer, so a change of wording there has to
// be repeated here.
constexpr const char* kVerifyWarning =
    "A managed attachment reference could not be verified and was omitted from sendable attachments.";
constexpr const char* kImagesOnly = "This version can inspect images only; the attachment can still be sent as a file.";
constexpr const char* kUnsupported =
    "This image type cannot be inspected; PNG, JPEG, GIF, and WebP are supported. The attachment can still be sent "
    "as a file.";
// The marker belongs to the markdown value itself and starts with a blank line. BodyCutToTheBudget
// strips exactly this length to get back the kept text.
constexpr const char* kMarker = "\n\n[Knowledge note body truncated to fit the model context.]";
constexpr const char* kTruncatedWarning =
    "Knowledge note body was truncated; attachment refs and warnings remain complete.";

// Without DOVIZE_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to run from the top of the source tree.
fs::path fixture_dir() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/agent";
}

using dovize::testing::read_file_text;

void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

// GoogleTest builds a new fixture for each test, and the notes are copied into its own home. Tests
// can therefore delete assets or add notes without touching the source tree or each other.
struct KnowledgeToolsTest : ::testing::Test {
  // Has to stay above context: members are initialised in order of declaration, and
  // fresh_context() already asks home for its data folder.
  dovize::testing::IsolatedHome home;
  // Shared by the calls of one test, so a reference registered by a note read can be found by a
  // later inspection.
  std::shared_ptr<ToolContext> context = fresh_context();

  KnowledgeToolsTest() {
    register_context_tools();
    // The data folder has to exist before the copy: a recursive copy creates the target folder
    // "memory" but not missing parents above it.
    fs::create_directories(data());
    fs::copy(fixture_dir() / "memory", data() / "memory", fs::copy_options::recursive);
  }
  fs::path data() const { return home.data_dir(); }
  fs::path knowledge() const { return data() / "memory" / "knowledge"; }
  // Each context gets a ledger of its own. That is what makes it stand for another run: references
  // handed out in one context are unknown in the next.
  std::shared_ptr<ToolContext> fresh_context() const {
    auto c = std::make_shared<ToolContext>();
    c->data_dir = home.data_dir();
    c->attachment_evidence_ledger = std::make_shared<SharedAttachmentLedger>();
    return c;
  }

  // The tool is made anew for each call, so what one call leaves for the next has to travel
  // through the context or the files. Without an explicit context the fixture's own is used.
  dovize::Result<ToolResult> call(std::string_view tool, json args, std::shared_ptr<ToolContext> in = nullptr) {
    auto t = make_catalogue_tool(tool);
    EXPECT_TRUE(t) << tool;
    return dovize::testing::run_sync(t->execute(std::move(args), in ? in : context));
  }
  // A success comes back as "(ok) " and the output, so a case that should have been refused fails
  // and shows what was answered.
  std::string error_of(std::string_view tool, json args, std::shared_ptr<ToolContext> in = nullptr) {
    auto r = call(tool, std::move(args), std::move(in));
    return r.ok() ? "(ok) " + r->output : r.error();
  }
  // Returns null JSON after a failed read. The failure is recorded but does not stop the test,
  // because the ASSERT macros cannot be used in a function that returns a value.
  json read_note(const std::string& location) {
    auto r = call("read_knowledge_note", {{"location", location}});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? json::parse(r->output) : json();
  }
  // The reference handed out for a display name in a read's output.
  static std::string ref_of(const json& read, const std::string& display_name) {
    // The first match wins, so a note used with this helper needs distinct display names.
    for (const auto& a : read["attachments"])
      if (a["display_name"] == display_name) return a["attachment_ref"];
    ADD_FAILURE() << "no attachment " << display_name;
    return {};
  }
};

TEST_F(KnowledgeToolsTest, ThirtyFiveLinksGiveThirtyTwoReferences) {
  // The blanks around the location are part of the test: the tool trims them and answers with the
  // clean path, as checked below.
  auto r = call("read_knowledge_note", {{"location", "  memory/knowledge/faq.md \n"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->title, "Knowledge FAQ");
  EXPECT_EQ(r->preview, "FAQ with 32 attachment(s)");
  // value_or turns a missing extra into null JSON, which fails the comparison instead of reading
  // an empty optional.
  EXPECT_EQ(r->extra.value_or(json()), json({{"attachment_count", 32}}));
  EXPECT_FALSE(r->truncated);
  const json out = json::parse(r->output);
  EXPECT_EQ(out["location"], "memory/knowledge/faq.md");
  // Fatal, because elements 0 and 31 are read further down.
  ASSERT_EQ(out["attachments"].size(), 32u);
  // The missing file's link is reported by the note read; the cut at 32 after it.
  EXPECT_EQ(out["warnings"], json::array({kVerifyWarning,
                                          "Only the first 32 attachments received sendable refs; 3 additional "
                                          "attachment(s) were omitted."}));
  // A reference is "ka_" and 32 lower-case hex digits, 35 characters in total.
  const std::regex form("ka_[0-9a-f]{32}");
  // A set drops repeats, so 32 entries at the end prove that no two attachments share a reference.
  std::set<std::string> refs;
  for (const auto& a : out["attachments"]) {
    EXPECT_TRUE(std::regex_match(a["attachment_ref"].get<std::string>(), form)) << a;
    refs.insert(a["attachment_ref"]);
  }
  EXPECT_EQ(refs.size(), 32u);
  // The ledger holds as many entries as were handed out: the omitted attachments were not
  // registered either.
  EXPECT_EQ(context->attachment_evidence_ledger->snapshot().size(), 32u);
  // Attachments in the order of their links; the last three links got none.
  EXPECT_EQ(out["attachments"][0]["display_name"], "screen one.png");
  EXPECT_EQ(out["attachments"][31]["display_name"], "step-26.txt");
  // Compact, keys in ascending order at both levels.
  const std::string png_size = std::to_string(fs::file_size(knowledge() / "assets" / "screen one.png"));
  const std::string first = out["attachments"][0]["attachment_ref"];
  // Compares raw text, not parsed JSON, because parsing would hide the order of keys and any added
  // blanks. The start, the middle and the end of the output are pinned separately, which leaves
  // the long attachment list and the body free.
  EXPECT_TRUE(r->output.starts_with(R"({"attachments":[{"attachment_ref":")" + first +
                                    R"(","display_name":"screen one.png","kind":"image","media_type":"image/png",)"
                                    R"("size_bytes":)" +
                                    png_size + "},"))
      << r->output.substr(0, 200);
  const auto after = r->output.find("],\"location\":\"memory/knowledge/faq.md\",\"markdown\":\"");
  EXPECT_NE(after, std::string::npos);
  EXPECT_TRUE(r->output.ends_with("\"warnings\":" + out["warnings"].dump() + "}"));
  // The ledger entry keeps the note's link and the real file.
  const auto entry = context->attachment_evidence_ledger->find(first);
  ASSERT_TRUE(entry);
  // The stored path stays as the note spells it, with %20, while the file path is decoded to a
  // real blank.
  EXPECT_EQ(entry->stored_path, "./assets/screen%20one.png");
  // The canonical form is needed on both sides: a temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(entry->file_path, fs::canonical(knowledge() / "assets" / "screen one.png").string());
}

TEST_F(KnowledgeToolsTest, NoteWithoutAttachments) {
  // A location may leave out leading folders: this one starts at "knowledge/", other tests pass
  // just "faq.md". The answer gives the full "memory/knowledge/plain.md".
  auto r = call("read_knowledge_note", {{"location", "knowledge/plain.md"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->preview, "FAQ with 0 attachment(s)");
  EXPECT_EQ(r->extra.value_or(json()), json({{"attachment_count", 0}}));
  const std::string markdown = json::parse(r->output)["markdown"];
  EXPECT_NE(markdown.find("No attachments here."), std::string::npos) << markdown;
  // The body is written out again by the same JSON library, so its escapes match and the whole
  // output can be compared at once.
  EXPECT_EQ(r->output, R"({"attachments":[],"location":"memory/knowledge/plain.md","markdown":)" +
                           json(markdown).dump() + R"(,"warnings":[]})");
}

// A missing, non-string or blank location and arguments that are no object share one message.
// "/etc/passwd" is no Markdown file either but is answered as unsafe, so the check for absolute
// paths comes before the one for the extension.
TEST_F(KnowledgeToolsTest, ArgumentAndLocationErrors) {
  const struct {
    json args;
    const char* error;
  } cases[] = {
      {json::object(), "read_knowledge_note requires location"},
      {{{"location", 5}}, "read_knowledge_note requires location"},
      {{{"location", " \t "}}, "read_knowledge_note requires location"},
      {json::array(), "read_knowledge_note requires location"},
      {{{"location", "/etc/passwd"}}, "Knowledge note location is unsafe"},
      {{{"location", "../config.md"}}, "Knowledge note location must identify one Markdown file"},
      {{{"location", "memory/knowledge/faq.txt"}}, "Knowledge note location must identify one Markdown file"},
      {{{"location", "memory/knowledge/none.md"}}, "Knowledge note does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("read_knowledge_note", c.args), c.error) << c.args;
  EXPECT_EQ(error_of("inspect_knowledge_asset", json::object()), "inspect_knowledge_asset requires attachment_ref");
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", "  "}}),
            "inspect_knowledge_asset requires attachment_ref");
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", 7}}),
            "inspect_knowledge_asset requires attachment_ref");
  // No ledger in the context: nothing can be registered or looked up.
  auto bare = fresh_context();
  // The location below is a valid one, so the missing ledger is the one thing left to refuse.
  bare->attachment_evidence_ledger.reset();
  EXPECT_EQ(error_of("read_knowledge_note", {{"location", "faq.md"}}, bare),
            "Attachment evidence ledger is unavailable");
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", "ka_0"}}, bare),
            "Attachment evidence ledger is unavailable");
}

TEST_F(KnowledgeToolsTest, TwoReadsGiveDifferentReferencesBothUsable) {
  const json first = read_note("faq.md");
  const json second = read_note("faq.md");
  std::set<std::string> refs;
  for (const json* read : {&first, &second})
    for (const auto& a : (*read)["attachments"]) refs.insert(a["attachment_ref"]);
  // Two reads of 32 attachments give 64 different references: a second read registers new entries
  // instead of returning the earlier ones, and the loop below shows that the first set still
  // works.
  EXPECT_EQ(refs.size(), 64u);
  // Read from the disk to get the expected size and base64 text from the real bytes.
  const std::string png = read_file_text(knowledge() / "assets" / "screen one.png");
  for (const json* read : {&first, &second}) {
    const std::string ref = ref_of(*read, "screen one.png");
    // Blanks around a reference are trimmed; the answer names it trimmed.
    auto r = call("inspect_knowledge_asset", {{"attachment_ref", " " + ref + "\n"}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->title, "Knowledge image");
    EXPECT_EQ(r->preview, "Inspect image: screen one.png");
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->output, R"({"attachment_ref":")" + ref +
                             R"(","display_name":"screen one.png","media_type":"image/png",)"
                             R"("message":"Image attached to this tool result for visual inspection.","size_bytes":)" +
                             std::to_string(png.size()) + "}");
    // The image travels in extra, not in the output text. It has the shape that
    // tool_message_content turns into image parts: an "images" list with image_base64 and mime.
    EXPECT_EQ(
        r->extra.value_or(json()),
        (json{{"images", json::array({json{{"image_base64", dovize::base64_encode(png)}, {"mime", "image/png"}}})}}));
  }
}

// Two refusals are kept apart: a BMP is an image of an unsupported type, while a PDF or a text
// file is no image at all.
TEST_F(KnowledgeToolsTest, InspectAcceptsTheFourFormatsAndRefusesTheRest) {
  const json read = read_note("faq.md");
  const struct {
    const char* name;
    const char* answer;  // the media type, or the error
  } cases[] = {
      {"photo.jpg", "image/jpeg"}, {"wave.gif", "image/gif"},   {"tiny.webp", "image/webp"},
      {"old.bmp", kUnsupported},   {"manual.pdf", kImagesOnly}, {"step-01.txt", kImagesOnly},
  };
  for (const auto& c : cases) {
    auto r = call("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, c.name)}});
    // Folds both outcomes into one string, so accepted and refused files can share a table.
    const std::string got = r.ok() ? json::parse(r->output)["media_type"].get<std::string>() : r.error();
    EXPECT_EQ(got, c.answer) << c.name;
  }
  // The PDF is refused from the ledger alone: the file is not needed.
  fs::remove(knowledge() / "assets" / "manual.pdf");
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, "manual.pdf")}}), kImagesOnly);

  const std::string unknown =
      "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.";
  std::string upper = ref_of(read, "photo.jpg");
  // Changes the prefix too, so the text differs from the reference even if its hex part had no
  // letters. The lookup must not ignore case.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", upper}}), unknown);
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", "ka_00000000000000000000000000000000"}}), unknown);
  // A reference of this run means nothing to another run, though the file is there.
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, "photo.jpg")}}, fresh_context()),
            unknown);
  // A file gone since the read is reported by the fresh inspection.
  fs::remove(knowledge() / "assets" / "wave.gif");
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, "wave.gif")}}),
            "Knowledge attachment does not exist");
}

// The cap is 10 * 1024 * 1024 = 10485760 bytes and is inclusive: a file of exactly that size is
// inspected, one byte more is refused.
TEST_F(KnowledgeToolsTest, InspectSizeCap) {
  // Sparse files: a real PNG head, zeros up to the size.
  for (const auto& [name, size] : {std::pair{"at-cap.png", 10485760}, std::pair{"over-cap.png", 10485761}}) {
    put(knowledge() / "assets" / name, img::gray_png(2, 2));
    // truncate lengthens the file here. The added part reads as zeros, so the type and the
    // dimensions still come from the small image at the front.
    ASSERT_EQ(::truncate((knowledge() / "assets" / name).c_str(), size), 0);
  }
  // Written after the images, since a link whose file cannot be verified gets no reference.
  put(knowledge() / "big.md", "![a](./assets/at-cap.png) ![b](./assets/over-cap.png)\n");
  const json read = read_note("big.md");
  auto at_cap = call("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, "at-cap.png")}});
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  EXPECT_EQ(json::parse(at_cap->output)["size_bytes"], 10485760);
  // The oversized file did get a reference from the read: the cap limits inspection, not
  // attaching.
  EXPECT_EQ(error_of("inspect_knowledge_asset", {{"attachment_ref", ref_of(read, "over-cap.png")}}),
            "Image is too large to inspect (10485761 bytes; max 10485760 bytes). It can still be sent as a file.");
  // The read itself caps the open, whatever the ledger said.
  auto over = read_knowledge_image(data(), "./assets/over-cap.png");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "Failed to safely open image: file too large: 10485761 bytes (max 10485760)");
  auto ok = read_knowledge_image(data(), "./assets/at-cap.png");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size, 10485760u);
  EXPECT_EQ(ok->media_type, "image/png");
  EXPECT_EQ(read_knowledge_image(data(), "./assets/none.png").error(), "Knowledge attachment does not exist");
}

TEST_F(KnowledgeToolsTest, BodyCutToTheBudget) {
  // Mixed widths: the budget counts characters, not bytes.
  std::string body;
  // 100 rounds add "中" (one character, three bytes) and 200 add "ab", which makes 500 characters
  // but 700 bytes. A budget counted in bytes would cut at another place.
  for (int i = 0; i < 300; ++i) body += i % 3 == 0 ? "中" : "ab";
  put(knowledge() / "long.md", body + "\n");
  // A budget far above the need gives the uncut answer, from which the exact limits below are
  // derived.
  context->read_file_max_output_chars = 1000000;
  auto whole = call("read_knowledge_note", {{"location", "long.md"}});
  ASSERT_TRUE(whole.ok());
  // Counts the whole JSON output, not just the body, because that is what the budget covers.
  const std::size_t length = dovize::unicode::code_point_count(whole->output);
  const std::string markdown = json::parse(whole->output)["markdown"];

  // An answer that is exactly as long as the budget must pass unchanged.
  context->read_file_max_output_chars = length;
  auto at_budget = call("read_knowledge_note", {{"location", "long.md"}});
  ASSERT_TRUE(at_budget.ok());
  EXPECT_EQ(at_budget->output, whole->output);
  EXPECT_FALSE(at_budget->truncated);

  // One character too few costs far more than one character of the body: the marker and the added
  // warning need room within the same budget.
  context->read_file_max_output_chars = length - 1;
  auto cut = call("read_knowledge_note", {{"location", "long.md"}});
  ASSERT_TRUE(cut.ok());
  EXPECT_TRUE(cut->truncated);
  // The longest beginning that fits: plain characters add one each, so the
  // answer fills the budget exactly.
  EXPECT_EQ(dovize::unicode::code_point_count(cut->output), length - 1);
  const json out = json::parse(cut->output);
  const std::string cut_markdown = out["markdown"];
  // Fatal, because the subtraction below would wrap around if the text were shorter than the
  // marker.
  ASSERT_TRUE(cut_markdown.ends_with(kMarker)) << cut_markdown;
  const std::string kept = cut_markdown.substr(0, cut_markdown.size() - std::string(kMarker).size());
  // What is kept must be an unchanged beginning of the full body, so a cut inside a multi-byte
  // character or an altered text would show up here or in the parse above.
  EXPECT_TRUE(markdown.starts_with(kept));
  EXPECT_LT(kept.size(), markdown.size());
  EXPECT_EQ(out["warnings"], json::array({kTruncatedWarning}));
}

TEST_F(KnowledgeToolsTest, AttachmentsAloneOverBudgetLeaveAnEmptyBody) {
  // The 32 references of 35 characters take 1120 characters by themselves, so no body can fit into
  // 600. Attachments and warnings are still given complete, and the output is allowed to exceed
  // the budget.
  context->read_file_max_output_chars = 600;
  auto r = call("read_knowledge_note", {{"location", "faq.md"}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->truncated);
  const json out = json::parse(r->output);
  // Empty means without the marker too; the cut is then told by the truncated flag and the last
  // warning.
  EXPECT_EQ(out["markdown"], "");
  EXPECT_EQ(out["attachments"].size(), 32u);
  // The two warnings of the full read come first, and the one about truncation is added at the
  // end.
  EXPECT_EQ(out["warnings"].size(), 3u);
  EXPECT_EQ(out["warnings"][2], kTruncatedWarning);
  EXPECT_EQ(r->extra.value_or(json()), json({{"attachment_count", 32}}));
}

TEST(AttachmentLedger, RegisterAndLookUp) {
  // Builds an entry that passes the checks: a relative stored path and an absolute file path. The
  // cases below break one of these at a time.
  auto ok_attachment = [](std::string name) {
    return ValidatedAttachment{
        "./assets/" + name, "/data/memory/knowledge/assets/" + name, name, "image/png", "image", 4};
  };
  AttachmentLedger ledger;
  auto refs = register_attachment_refs(ledger, {ok_attachment("a.png"), ok_attachment("b.png")});
  ASSERT_TRUE(refs.ok());
  ASSERT_EQ(refs->size(), 2u);
  // References come back in the order of the attachments given.
  EXPECT_EQ((*refs)[1].display_name, "b.png");
  const auto found = lookup_attachment_ref(ledger, (*refs)[0].attachment_ref);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->stored_path, "./assets/a.png");
  // The ledger keeps the same summary that was handed out, so a lookup can answer without reading
  // the note again.
  EXPECT_EQ(found->summary, (*refs)[0]);
  EXPECT_EQ(lookup_attachment_ref(ledger, "ka_x").error(),
            "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment.");

  // The first case has a file path that is not absolute. The others have a bad stored path: blank,
  // absolute, or with a ".." step in the middle.
  const struct {
    ValidatedAttachment bad;
    const char* error;
  } cases[] = {
      {{"./assets/c.png", "assets/c.png", "c.png", "image/png", "image", 4},
       "Resolved knowledge attachment path must be absolute"},
      {{" ", "/d/c.png", "c.png", "image/png", "image", 4}, "Knowledge attachment has an unsafe relative path"},
      {{"/abs/c.png", "/d/c.png", "c.png", "image/png", "image", 4},
       "Knowledge attachment has an unsafe relative path"},
      {{"./assets/../c.png", "/d/c.png", "c.png", "image/png", "image", 4},
       "Knowledge attachment has an unsafe relative path"},
  };
  for (const auto& c : cases) {
    // The attachment before the refused one keeps its entry.
    AttachmentLedger partial;
    auto r = register_attachment_refs(partial, {ok_attachment("first.png"), c.bad});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    // Entries are added one by one and not taken back on failure, so after an error a caller must
    // expect the ledger to hold the earlier ones.
    EXPECT_EQ(partial.size(), 1u);
  }
  // "..x" is a name, not a step up.
  AttachmentLedger dots;
  // The check looks at whole path components: "..x.png" merely begins with two dots and is
  // accepted.
  EXPECT_TRUE(register_attachment_refs(dots, {ok_attachment("..x.png")}).ok());
  // One above the limit of 32. The count is checked before anything is registered, so unlike the
  // cases above the ledger stays empty. A note read does not run into this error, as it cuts its
  // list to 32 and warns instead.
  std::vector<ValidatedAttachment> many(33, ok_attachment("m.png"));
  AttachmentLedger full;
  EXPECT_EQ(register_attachment_refs(full, many).error(), "Knowledge note has too many attachments: 33 (max 32)");
  EXPECT_TRUE(full.empty());
}

// The type is found from the bytes and must equal the expected one exactly; "IMAGE/PNG" does not
// match. An agreed type can still be refused, as for BMP, TIFF and ICO. After that come the
// dimensions: 8000 * 5000 is exactly 40000000 pixels and passes, 8001 * 5000 = 40005000 does not.
TEST(InspectableImage, VerifyTable) {
  const std::string jpeg = img::rgb_jpeg(4, 3);
  const struct {
    const char* name;
    // A std::string because image bytes contain zeros. The TIFF, ICO and PNG heads in the table
    // pass their length explicitly; built from a bare literal, the TIFF and ICO heads would end at
    // their first zero byte.
    std::string bytes;
    const char* expected;
    const char* answer;  // the media type, or the error
  } cases[] = {
      {"png", img::gray_png(3, 2), "image/png", "image/png"},
      {"jpeg", jpeg, "image/jpeg", "image/jpeg"},
      {"gif", img::tiny_gif(), "image/gif", "image/gif"},
      {"webp", img::rgba_webp(2, 2), "image/webp", "image/webp"},
      {"bmp", img::rgb_bmp(2, 2), "image/bmp", kUnsupported},
      {"tiff", std::string("II*\0\x08\0\0\0", 8) + std::string(64, '\0'), "image/tiff", kUnsupported},
      {"big-endian tiff", std::string("MM\0*\0\0\0\x08", 8) + std::string(64, '\0'), "image/tiff", kUnsupported},
      {"ico", std::string("\0\0\1\0\1\0", 6) + std::string(64, '\0'), "image/x-icon", kUnsupported},
      {"text", "just some text, no picture\n", "image/png", "Attachment is not a supported raster image"},
      {"empty", "", "image/png", "Attachment is not a supported raster image"},
      {"jpeg said to be png", jpeg, "image/png", "Attachment image type changed during validation"},
      {"png said to be PNG", img::gray_png(1, 1), "IMAGE/PNG", "Attachment image type changed during validation"},
      {"png head, no header", std::string("\x89PNG\r\n\x1a\n", 8) + "garbage", "image/png",
       "Failed to read raster image dimensions"},
      {"8000x5000", img::png_header_only(8000, 5000), "image/png", "image/png"},
      {"8001x5000", img::png_header_only(8001, 5000), "image/png",
       "Image dimensions exceed the 40000000 pixel inspection limit. The attachment can still be sent as a file."},
  };
  for (const auto& c : cases) {
    auto r = verify_inspectable_image(c.bytes, c.expected);
    EXPECT_EQ(r.ok() ? *r : r.error(), c.answer) << c.name;
  }
}

}  // namespace
