// Attachment uploads, previews and existence checks through dovize-headless
// on a temporary data folder.
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <random>
#include <set>
#include <regex>

#include "headless_support.hpp"

namespace dovize::memory {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::json;
using testing::read_file_text;
using testing::write_file_text;

// Encodes bytes in the standard base64 alphabet with padding, the form in which upload chunks are
// sent.
std::string b64(std::string_view bytes) {
  // The encoded length counts a terminating NUL, which libsodium writes too. The buffer must have
  // room for it, and pop_back then removes it so that it does not end up in the JSON.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

using Calls = std::vector<std::pair<std::string, json>>;

// Builds the arguments that open an upload. Media type and source are taken as JSON values so that
// a test can pass null as well as a string; the size is only declared here, and the bytes follow
// in chunks.
json begin(const std::string& name, std::uint64_t size, json media = "application/octet-stream", json source = "drop") {
  return {{"fileName", name}, {"mediaType", media}, {"totalBytes", size}, {"source", source}};
}

// The offset is the position of the chunk's first byte in the whole attachment, and it has to
// equal the number of bytes already stored.
json append(const std::string& id, std::string_view bytes, std::uint64_t offset) {
  return {{"uploadId", id}, {"chunkBase64", b64(bytes)}, {"offset", offset}};
}

// The inode number identifies the file itself, whatever its name, so equal numbers before and
// after a commit show that the data was not copied.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Each open session keeps two files here, named by its upload id: a .json with what was declared
// and a .part with the bytes received.
fs::path staging(const Headless& h) { return h.memory() / ".system" / "knowledge-asset-imports"; }

// Answers are numbered from 1 in the order of the calls, so first is the number of an answer and
// not a zero-based index.
std::vector<std::string> ids_of(const testing::Run& r, int first, int count) {
  std::vector<std::string> ids;
  for (int i = first; i < first + count; ++i) ids.push_back(r.answer(i)["ok"]["uploadId"].get<std::string>());
  return ids;
}

// Takes three sessions with the same file name from begin to commit. The name is shared freely
// while they are staged, since the files there are named by id; the collision is settled only when
// they are published.
TEST(HeadlessUploads, TenMebibytesPublishedByLinkWithNumberedCollisions) {
  Headless h;
  h.settled();
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  // The fixed seed gives the same bytes in every run, and random content would expose chunks that
  // were swapped or misplaced.
  std::mt19937 rng(7);
  while (png.size() < 10u << 20) png += static_cast<char>(rng());
  auto a = h.run({{"begin_knowledge_asset_upload", begin("photo.png", png.size(), "image/png")},
                  {"begin_knowledge_asset_upload", begin("photo.png", png.size(), "image/png")},
                  {"begin_knowledge_asset_upload", begin("photo.png", png.size(), "image/png")}});
  ASSERT_EQ(a.child.exit_code, 0) << a.child.err;
  EXPECT_EQ(a.answer(1)["ok"]["nextOffset"], 0);
  // The chunk limit is 4 MiB, 4 x 1048576 bytes; the 1 MiB chunks sent below stay well under it.
  EXPECT_EQ(a.answer(1)["ok"]["maxChunkBytes"], 4194304);
  const auto ids = ids_of(a, 1, 3);
  for (const auto& id : ids) {
    // The id must be a lower-case, hyphenated version 4 UUID, which the "4" at the start of the
    // third group shows.
    EXPECT_TRUE(std::regex_match(id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")))
        << id;
    // The .part file exists from the start, empty, before the first chunk arrives.
    EXPECT_EQ(fs::file_size(staging(h) / (id + ".part")), 0u);
    EXPECT_EQ(read_file_text(staging(h) / (id + ".json")),
              R"({"uploadId":")" + id + R"(","fileName":"photo.png","mediaType":"image/png","totalBytes":10485760})");
  }
  // Only the owner may list or open the staging folder, mode 0700.
  EXPECT_EQ(fs::status(staging(h)).permissions() & fs::perms::all, fs::perms::owner_all);

  // Commands of one run may run at once: one chunk per session and run.
  for (std::size_t off = 0; off < png.size(); off += 1u << 20) {
    // Each pass is a run of its own and sends the same 1 MiB slice to all three sessions, at
    // offsets 0, 1048576 and so on up to 9437184. A later slice is sent only when the run before
    // it has ended, so the offsets arrive in order.
    Calls appends;
    for (const auto& id : ids)
      appends.push_back(
          {"append_knowledge_asset_upload_chunk", append(id, std::string_view(png).substr(off, 1u << 20), off)});
    auto b = h.run(appends);
    ASSERT_EQ(b.child.exit_code, 0) << b.child.err;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b.answer(i)["ok"].is_null()) << b.answer(i).dump();
  }
  // This must be read before the commit, which removes the staged name.
  const ino_t staged = inode_of(staging(h) / (ids[0] + ".part"));

  // The first commit has a run to itself so that it surely gets the plain name. The other two may
  // run at once, and either may become number 2.
  auto c = h.run({{"commit_knowledge_asset_upload", {{"uploadId", ids[0]}}}});
  auto d = h.run({{"commit_knowledge_asset_upload", {{"uploadId", ids[1]}}},
                  {"commit_knowledge_asset_upload", {{"uploadId", ids[2]}}}});
  ASSERT_EQ(c.child.exit_code, 0) << c.child.err;
  const fs::path assets = h.knowledge() / "assets";
  // The raw string needs the delimiter J because its text contains a closing parenthesis followed
  // by a quote, which would end a plain raw string early.
  EXPECT_EQ(c.answer(1)["ok"].dump(),
            R"({"displayName":"photo.png","relativePath":"./assets/photo.png","kind":"image","mimeType":"image/png",)"
            R"J("sizeBytes":10485760,"markdown":"![photo.png](./assets/photo.png)"})J");
  // A set is compared because the order of the two commits is open. Paths in answers are
  // percent-encoded, while the names on disk hold the space and parentheses themselves.
  const std::set<std::string> numbered = {d.answer(1)["ok"]["relativePath"], d.answer(2)["ok"]["relativePath"]};
  EXPECT_EQ(numbered, (std::set<std::string>{"./assets/photo%20%282%29.png", "./assets/photo%20%283%29.png"}));
  EXPECT_EQ(inode_of(assets / "photo.png"), staged);
  // Comparing inside EXPECT_TRUE keeps a failure from printing ten mebibytes of binary data.
  EXPECT_TRUE(read_file_text(assets / "photo.png") == png);
  EXPECT_TRUE(read_file_text(assets / "photo (2).png") == png);
  EXPECT_TRUE(fs::exists(assets / "photo (3).png"));
  // A commit clears both files of its session, the .json as well as the .part.
  EXPECT_TRUE(fs::is_empty(staging(h)));
}

// Shows which mistakes end a session and which leave it usable. The first run makes one mistake in
// most sessions, and the later runs find out what is left of them.
TEST(HeadlessUploads, ChunkRulesAndSessionEnds) {
  Headless h;
  h.settled();
  Calls begins;
  // Nine sessions of 10 declared bytes each, so that one refused chunk cannot influence the result
  // of another.
  for (int i = 0; i < 9; ++i)
    begins.push_back({"begin_knowledge_asset_upload", begin("r" + std::to_string(i) + ".pdf", 10)});
  auto a = h.run(begins);
  ASSERT_EQ(a.child.exit_code, 0) << a.child.err;
  const auto id = ids_of(a, 1, 9);
  // The three altered spellings all come from a live session. Had an abort accepted one of them,
  // the later append to that session would fail.
  std::string upper = id[0];
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string plain = id[0];
  std::erase(plain, '-');
  // The base64 of "abcd" is "YWJjZA==", and the line break falls after its fourth character. Such
  // wrapped text is refused, not cleaned up.
  const std::string lined = b64("abcd").substr(0, 4) + "\n" + b64("abcd").substr(4);
  // Sends base64 text exactly as given, for the malformed cases that append could not produce.
  const auto chunk = [](const std::string& id, const std::string& text) {
    return json{{"uploadId", id}, {"chunkBase64", text}, {"offset", 0}};
  };
  // Commands of one run may run at once: each run holds one step per session.
  auto first = h.run({
      {"append_knowledge_asset_upload_chunk", append(id[0], "%PDF", 0)},                         // 1
      {"append_knowledge_asset_upload_chunk", append(id[1], "", 0)},                             // 2
      {"append_knowledge_asset_upload_chunk", chunk(id[2], lined)},                              // 3
      {"append_knowledge_asset_upload_chunk", append(id[3], std::string(4194305, 'x'), 0)},      // 4
      {"append_knowledge_asset_upload_chunk", append(id[4], std::string(11, 'x'), 0)},           // 5
      {"append_knowledge_asset_upload_chunk", append(id[5], "abcd", 0)},                         // 6
      {"append_knowledge_asset_upload_chunk", chunk(id[6], std::string(5592413, 'A'))},          // 7
      {"append_knowledge_asset_upload_chunk", chunk(id[7], "QR==")},                             // 8
      {"append_knowledge_asset_upload_chunk", chunk(id[8], "QQ")},                               // 9
      {"abort_knowledge_asset_upload", {{"uploadId", upper}}},                                   // 10
      {"abort_knowledge_asset_upload", {{"uploadId", "{" + id[0] + "}"}}},                       // 11
      {"abort_knowledge_asset_upload", {{"uploadId", plain}}},                                   // 12
      {"abort_knowledge_asset_upload", {{"uploadId", "not-an-id"}}},                             // 13
      {"abort_knowledge_asset_upload", {{"uploadId", "0f8fad5b-d9cb-469f-a165-70867728950e"}}},  // 14
  });
  ASSERT_EQ(first.child.exit_code, 0) << first.child.err;
  EXPECT_TRUE(first.answer(1)["ok"].is_null()) << first.answer(1).dump();
  EXPECT_EQ(first.answer(2)["err"], "Attachment chunk has an invalid size");
  EXPECT_EQ(first.answer(3)["err"], "Attachment chunk is not valid base64");
  // The chunk holds 4194305 bytes, one more than the limit, and is reported by its decoded size.
  EXPECT_EQ(first.answer(4)["err"], "Attachment chunk has an invalid size");
  // Eleven bytes fit in a chunk but not in the 10 that were declared.
  EXPECT_EQ(first.answer(5)["err"], "Attachment chunks exceed the declared size");
  EXPECT_TRUE(first.answer(6)["ok"].is_null());
  // A full chunk of 4194304 bytes encodes to 5592408 characters, so 5592413 is already too long.
  // That length is not a multiple of four either, and the answer shows that the length is judged
  // before the base64.
  EXPECT_EQ(first.answer(7)["err"], "Attachment chunk exceeds the chunk size limit");
  // "QR==" has the right length and padding, but R leaves bits set that belong to no byte; only
  // "QQ==" is the exact encoding of that byte.
  EXPECT_EQ(first.answer(8)["err"], "Attachment chunk is not valid base64");
  // The padding is required, so "QQ" without it is refused.
  EXPECT_EQ(first.answer(9)["err"], "Attachment chunk is not valid base64");
  // Upper case, braces and missing hyphens still spell a UUID, so they get a different error from
  // text that is no UUID at all.
  for (int i : {10, 11, 12}) EXPECT_EQ(first.answer(i)["err"], "Attachment upload id is not canonical") << i;
  EXPECT_EQ(first.answer(13)["err"], "Invalid attachment upload id");
  EXPECT_TRUE(first.answer(14)["ok"].is_null());

  const std::string gone = "Attachment upload does not exist";
  Calls commits = {{"append_knowledge_asset_upload_chunk", append(id[0], "%PDF", 0)}};
  // Session i is committed by call i + 1, because the append comes first in this run.
  for (int i = 1; i <= 8; ++i) commits.push_back({"commit_knowledge_asset_upload", {{"uploadId", id[i]}}});
  auto second = h.run(commits);
  ASSERT_EQ(second.child.exit_code, 0) << second.child.err;
  // Four bytes are stored, so sending offset 0 again is refused. The session survives this error,
  // as the append at offset 4 in the next run shows.
  EXPECT_EQ(second.answer(1)["err"], "Attachment chunk offset mismatch: expected 4, received 0");
  // A refused chunk ended each of these sessions, so a client cannot correct the chunk and must
  // begin again.
  for (int i : {2, 3, 4, 5, 7, 8, 9}) EXPECT_EQ(second.answer(i)["err"], gone) << i;
  // Session 5 holds a good chunk of 4 bytes. Committing it too early also ends it, which the third
  // run confirms.
  EXPECT_EQ(second.answer(6)["err"], "Attachment upload is incomplete: expected 10 bytes, received 4");

  // The six bytes of "-1.4 x" complete the declared 10, since 4 + 6 = 10.
  auto third = h.run({{"append_knowledge_asset_upload_chunk", append(id[0], "-1.4 x", 4)},
                      {"commit_knowledge_asset_upload", {{"uploadId", id[5]}}}});
  EXPECT_TRUE(third.answer(1)["ok"].is_null()) << third.answer(1).dump();
  EXPECT_EQ(third.answer(2)["err"], gone);
  // The commit waits for a run of its own because it needs the append above to be finished.
  auto last = h.run({{"commit_knowledge_asset_upload", {{"uploadId", id[0]}}}});
  EXPECT_EQ(last.answer(1)["ok"]["kind"], "document") << last.answer(1).dump();
  // A document gets a plain link, without the "!" that embeds an image.
  EXPECT_EQ(last.answer(1)["ok"]["markdown"], "[r0.pdf](./assets/r0.pdf)");
  EXPECT_EQ(read_file_text(h.knowledge() / "assets" / "r0.pdf"), "%PDF-1.4 x");
  EXPECT_TRUE(fs::is_empty(staging(h)));
}

TEST(HeadlessUploads, BeginChecksNamesAndSweep) {
  Headless h;
  h.settled();
  fs::create_directories(staging(h));
  const std::string stale = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string fresh = "1f8fad5b-d9cb-469f-a165-70867728950e";
  for (const std::string& name : {stale + ".json", stale + ".part", fresh + ".json", std::string("notes.json"),
                                  stale + ".tmp", stale.substr(0, 35) + "X.json"})
    write_file_text(staging(h) / name, "{}");
  // The times are set back 25 hours, which is long enough for the sweep to take a session.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(25);
  // Everything but the fresh session is aged, including names that are no session files. Whatever
  // survives among the aged files does so because of its name.
  for (const std::string& name :
       {stale + ".json", stale + ".part", std::string("notes.json"), stale + ".tmp", stale.substr(0, 35) + "X.json"})
    fs::last_write_time(staging(h) / name, old);

  // The name has 300 characters. It is shortened to 180 by cutting the stem to 176, so that ".pdf"
  // is kept.
  const std::string long_name = std::string(296, 'a') + ".pdf";
  // Pairs the arguments of a begin with the file name its session must record. Reserved device
  // names get a leading underscore even with an extension, but "com10" is not reserved, as those
  // names end in a single digit. A percent sign becomes "_", so "x%2Fy.txt" cannot later be
  // decoded into a path.
  const std::vector<std::pair<json, std::string>> names = {
      {begin("a:b?.txt", 1), "a_b_.txt"},
      {begin("  ..report..  ", 1), "report"},
      {begin("...", 1), "file"},
      {begin("lpt1", 1), "_lpt1"},
      {begin("Aux.tar.gz", 1), "_Aux.tar.gz"},
      {begin("com10.txt", 1), "com10.txt"},
      {begin("x%2Fy.txt", 1), "x_2Fy.txt"},
      {begin("100%25 done", 1), "100_25 done"},
      {begin(long_name, 1), std::string(176, 'a') + ".pdf"},
      {begin("Image.PNG ", 1, "image/jpeg; charset=binary", "drop"), "Image.PNG"},
      {begin("Screenshot 1.png", 1, "image/png", "paste"), "Screenshot 1.png"},
  };
  Calls calls;
  for (const auto& [args, _] : names) calls.push_back({"begin_knowledge_asset_upload", args});
  // The number of the first answer after the table: 11 rows make it 12, and checks below then
  // becomes 14.
  const int pasted = static_cast<int>(calls.size()) + 1;
  // The same name and media type stand in the table as a drop and are kept there. Only the paste
  // replaces this generic name, whereas a pasted "Screenshot 1.png" keeps its own.
  calls.push_back({"begin_knowledge_asset_upload", begin("Image.PNG ", 1, "image/jpeg; charset=binary", "paste")});
  calls.push_back({"begin_knowledge_asset_upload", begin("", 1, nullptr, "paste")});
  const int checks = static_cast<int>(calls.size()) + 1;
  // Sizes and media types are tried on both sides of their limits: 536870912 bytes (512 MiB) and
  // 128 characters pass, one more of either is refused.
  for (const json& args : {begin("a", 0), begin("a", 536870912), begin("a", 536870913),
                           begin("a", 5, std::string(128, 'm')), begin("a", 5, std::string(129, 'm')),
                           begin("a", 5, "image/\tpng"), begin("a", 5, ""), begin("a", 5, "x", "clipboard")})
    calls.push_back({"begin_knowledge_asset_upload", args});
  auto r = h.run(calls);
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto answer = r.answer(static_cast<int>(i) + 1);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    const auto meta = json::parse(read_file_text(staging(h) / (answer["ok"]["uploadId"].get<std::string>() + ".json")));
    EXPECT_EQ(meta["fileName"], names[i].second) << names[i].first.dump();
  }
  const auto meta_of = [&](int id) {
    return json::parse(read_file_text(staging(h) / (r.answer(id)["ok"]["uploadId"].get<std::string>() + ".json")));
  };
  // The generated name takes its extension from the media type, so it ends in .jpg although the
  // name sent ended in .PNG. With a null media type, as in the next call, it is .png.
  EXPECT_TRUE(
      std::regex_match(meta_of(pasted)["fileName"].get<std::string>(), std::regex(R"(^image-\d{8}-\d{6}-\d{3}\.jpg$)")))
      << meta_of(pasted).dump();
  // The media type is recorded as sent, parameter included; only the choice of extension looks
  // past it.
  EXPECT_EQ(meta_of(pasted)["mediaType"], "image/jpeg; charset=binary");
  EXPECT_TRUE(std::regex_match(meta_of(pasted + 1)["fileName"].get<std::string>(),
                               std::regex(R"(^image-\d{8}-\d{6}-\d{3}\.png$)")));
  EXPECT_TRUE(meta_of(pasted + 1)["mediaType"].is_null());
  EXPECT_EQ(r.answer(checks)["err"], "Attachment is empty");
  EXPECT_TRUE(r.answer(checks + 1).contains("ok"));
  EXPECT_EQ(r.answer(checks + 2)["err"], "Attachment exceeds the 536870912 byte limit");
  EXPECT_TRUE(r.answer(checks + 3).contains("ok"));
  EXPECT_EQ(r.answer(checks + 4)["err"], "Attachment media type is invalid");
  EXPECT_EQ(r.answer(checks + 5)["err"], "Attachment media type is invalid");
  EXPECT_TRUE(r.answer(checks + 6).contains("ok"));
  // Only the field's name is looked for, so the rest of the message may change.
  EXPECT_NE(r.answer(checks + 7)["err"].get<std::string>().find("`source`"), std::string::npos)
      << r.answer(checks + 7).dump();
  // The stale session went; the fresh one and files of other names stay.
  EXPECT_FALSE(fs::exists(staging(h) / (stale + ".json")));
  EXPECT_FALSE(fs::exists(staging(h) / (stale + ".part")));
  for (const std::string& name :
       {fresh + ".json", std::string("notes.json"), stale + ".tmp", stale.substr(0, 35) + "X.json"})
    EXPECT_TRUE(fs::exists(staging(h) / name)) << name;
}

// A path that is well formed but names no file is a plain false for the existence check and an
// error for the preview.
TEST(HeadlessAssets, PreviewAndExistence) {
  Headless h;
  h.settled();
  const fs::path assets = h.knowledge() / "assets";
  write_file_text(assets / "doc.pdf", "%PDF-1.4");
  write_file_text(assets / "empty.png", "");
  write_file_text(assets / "logo.svg", "<svg/>");
  auto r = h.run({{"knowledge_asset_exists", {{"assetPath", "./assets/doc.pdf"}}},
                  {"knowledge_asset_exists", {{"assetPath", "./assets/none.png"}}},
                  {"knowledge_asset_exists", {{"assetPath", "../x.png"}}},
                  {"knowledge_asset_exists", {{"assetPath", "./assets/empty.png"}}},
                  {"get_knowledge_asset_preview_data_url", {{"assetPath", "./assets/doc.pdf"}}},
                  {"get_knowledge_asset_preview_data_url", {{"assetPath", "./assets/logo.svg"}}},
                  {"get_knowledge_asset_preview_data_url", {{"assetPath", "./assets/none.png"}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  EXPECT_EQ(r.answer(1)["ok"], true);
  EXPECT_EQ(r.answer(2)["ok"], false);
  EXPECT_EQ(r.answer(3)["err"], "Could not verify the attachment. Please add it again.");
  // The user sees a general message, and the actual reason goes only to the log.
  EXPECT_TRUE(r.logged("[KnowledgeAsset] Existence check rejected: Attachment path must begin with ./assets/"));
  // An empty file still exists; its size plays no part in this check.
  EXPECT_EQ(r.answer(4)["ok"], true);
  EXPECT_EQ(r.answer(5)["err"], "Only image attachments can be previewed as data URLs");
  // The SVG passes as an image but is refused in a second check on the types that may be shown
  // inline.
  EXPECT_EQ(r.answer(6)["err"], "This image type cannot be rendered inline");
  EXPECT_EQ(r.answer(7)["err"], "Knowledge attachment does not exist");
}

TEST(HeadlessAssets, LegacyAttachmentsMoveAtStartup) {
  Headless h;
  h.settled();
  // The space in this name makes the test cover percent-encoded links as well, since the note
  // refers to it with "%20".
  write_file_text(h.knowledge() / ".assets" / "a b.png", "moved");
  // This name is in both folders with different content, so moving it would overwrite the current
  // file.
  write_file_text(h.knowledge() / ".assets" / "taken.png", "legacy");
  write_file_text(h.knowledge() / "assets" / "taken.png", "current");
  write_file_text(h.knowledge() / "N.md", "![a](./.assets/a%20b.png)\n");
  auto r = h.run({{"knowledge_asset_exists", {{"assetPath", "./assets/a%20b.png"}}}});
  ASSERT_EQ(r.child.exit_code, 0) << r.child.err;
  // The move is complete before the command is answered, so the file is already found at its new
  // place.
  EXPECT_EQ(r.answer(1)["ok"], true);
  EXPECT_TRUE(r.logged("[Migration] Knowledge attachments moved to assets: 1 file(s), 1 note(s) updated")) << r.logs;
  EXPECT_TRUE(
      r.logged("[Migration] 1 legacy knowledge attachment entry/entries remain because they could not be "
               "moved without overwrite"));
  // Only the folder in the link changes; the encoded file name stays as the note had it.
  EXPECT_EQ(read_file_text(h.knowledge() / "N.md"), "![a](./assets/a%20b.png)\n");
  EXPECT_EQ(read_file_text(h.knowledge() / "assets" / "taken.png"), "current");
  // Without this the messages of the first run could still be found, and the check that nothing
  // was moved again would fail.
  fs::remove_all(h.data() / "logs");
  // A run without commands still starts the program, which is all the migration needs.
  auto again = h.run({});
  EXPECT_FALSE(again.logged("Knowledge attachments moved"));
  // The entry that could not be moved stays in the old folder and is reported again on this start.
  EXPECT_TRUE(again.logged("1 legacy knowledge attachment entry/entries remain"));
}

}  // namespace
}  // namespace dovize::memory
