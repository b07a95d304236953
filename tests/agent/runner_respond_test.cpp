// The respond tool's decisions, the silent end, the status-report test and
// the tool-activity titles.
#include "agent/runner/respond.hpp"

#include "agent/runner/delivery_check.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "memory/assets/attachments.hpp"
#include "memory/storage.hpp"
#include "support/temp_dir.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, but inside one test the record and the ledger are
// shared, so earlier actions change what later apply calls decide.
struct Respond : ::testing::Test {
  testing::IsolatedHome home;
  AttachmentLedger ledger;
  std::mutex lock;
  VisibleActionRecord record;

  // Runs the planner on the record as it stands at the moment of the call. The arguments must be
  // valid JSON, because json::parse throws otherwise.
  Result<RespondDecision> apply(const std::string& args) {
    return plan_tool_apply(json::parse(args), record, {ledger, lock}, home.data_dir());
  }
  // Stands for a typing action that succeeded, which counts as one visible write and leaves its
  // text among the filled ones.
  void typed(const std::string& text) {
    record_visible_action(record, "keyboard", {{"action", "type"}, {"text", text}}, "ok");
  }
};

TEST_F(Respond, ModesWithoutVisibleWrites) {
  struct Case {
    const char* args;
    AgentOutputMode mode;
    const char* text;
  };
  // A mode that is missing or not a string means paste_at_cursor, and missing text becomes an
  // empty string. Severity is matched exactly, so "Error" with a capital gives a plain notice and
  // not notify_error.
  const Case cases[] = {
      {R"({"text":"hello"})", AgentOutputMode::paste_at_cursor, "hello"},
      {R"({"mode":7,"text":"hello"})", AgentOutputMode::paste_at_cursor, "hello"},
      {R"({"mode":"paste_at_cursor"})", AgentOutputMode::paste_at_cursor, ""},
      {R"({"mode":"notify","text":"n"})", AgentOutputMode::notify, "n"},
      {R"({"mode":"notify","severity":"success","text":"n"})", AgentOutputMode::notify, "n"},
      {R"({"mode":"notify","severity":"Error","text":"n"})", AgentOutputMode::notify, "n"},
      {R"({"mode":"notify","severity":"warning","text":"w"})", AgentOutputMode::notify_warning, "w"},
      {R"({"mode":"notify","severity":"error","text":"e"})", AgentOutputMode::notify_error, "e"},
  };
  for (const auto& c : cases) {
    auto d = apply(c.args);
    ASSERT_TRUE(d.ok()) << c.args << d.error();
    EXPECT_EQ(d->mode, c.mode) << c.args;
    EXPECT_EQ(d->text, c.text) << c.args;
    EXPECT_FALSE(d->reply_bundle);
  }
  // A mode given as a string but not recognized is an error, not a fallback to pasting; the match
  // is case-sensitive.
  EXPECT_EQ(apply(R"({"mode":"Notify"})").error(), "Unknown respond mode: Notify");
}

TEST_F(Respond, VisibleWritesTurnAPasteIntoANotice) {
  typed("  Dear Bob,  ");
  EXPECT_EQ(record.visible_writes, 1u);
  // Pasting now would put text on top of what was already typed, so the decision becomes a notice.
  // With a single filled text the notice shows that text, trimmed, and drops the model's own.
  auto one = apply(R"({"mode":"paste_at_cursor","text":"model text"})");
  EXPECT_EQ(one->mode, AgentOutputMode::notify);
  EXPECT_EQ(one->text, "Dear Bob,");
  // From two filled texts on, the notice gives their count instead of quoting them.
  record_visible_action(record, "text_field", {{"action", "replace_all"}, {"text", "second"}}, "ok");
  EXPECT_EQ(apply(R"({"text":"model text"})")->text, "Filled 2 fields");
  // A failure after a visible write cancels the switch: the model's text is pasted again as if
  // nothing had been written.
  record.failed_after_visible_write = true;
  auto failed = apply(R"({"text":"model text"})");
  EXPECT_EQ(failed->mode, AgentOutputMode::paste_at_cursor);
  EXPECT_EQ(failed->text, "model text");

  // Only one of these two actions counts as a visible write, and neither leaves a filled text.
  // That separates the count from the list.
  VisibleActionRecord blank;
  record_visible_action(blank, "keyboard", {{"action", "type"}, {"text", "   "}}, "ok");
  record_visible_action(blank, "keyboard", {{"action", "press"}, {"keys", "ctrl+v"}}, "ok");
  EXPECT_EQ(blank.visible_writes, 1u);
  EXPECT_TRUE(blank.filled_texts.empty());
  // With a write but no filled text to quote, the notice falls back to the model's text.
  auto fallback = plan_tool_apply(json::parse(R"({"text":"model"})"), blank, {ledger, lock}, home.data_dir());
  EXPECT_EQ(fallback->mode, AgentOutputMode::notify);
  EXPECT_EQ(fallback->text, "model");
}

TEST_F(Respond, ReplyBundleChecks) {
  // The action says read, yet a clipboard write is counted because the tool's output reports
  // write_text.
  record_visible_action(record, "clipboard", {{"action", "read"}}, "clipboard: write_text done");
  EXPECT_EQ(record.clipboard_writes, 1u);
  // The refs are malformed too, so this also shows that the clipboard rule is tested before the
  // arguments.
  EXPECT_EQ(apply(R"({"mode":"reply_bundle","attachment_refs":"x"})").error(),
            "reply_bundle cannot run after a clipboard write in the same turn; the clipboard is already prepared");
  // Clears the clipboard write, which would otherwise answer for every case below.
  record = {};
  // The cases go from shape to content: an array, then non-blank strings, then at least one entry.
  // The last ref is well formed but not in the ledger.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"mode":"reply_bundle","attachment_refs":"a"})", "reply_bundle requires attachment_refs as an array"},
      {R"({"mode":"reply_bundle"})", "reply_bundle requires attachment_refs as an array"},
      {R"({"mode":"reply_bundle","attachment_refs":["a"," "]})", "attachment_refs must contain non-empty strings"},
      {R"({"mode":"reply_bundle","attachment_refs":["a",3]})", "attachment_refs must contain non-empty strings"},
      {R"({"mode":"reply_bundle","attachment_refs":[]})", "reply_bundle requires at least one attachment_ref"},
      {R"({"mode":"reply_bundle","attachment_refs":[" a "]})",
       "Unknown or expired attachment_ref. Read the knowledge note before selecting an attachment."},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(apply(args).error(), error) << args;
  // Valid refs come back trimmed and in the given order.
  EXPECT_EQ(*validate_attachment_refs(json::parse(R"([" a ","b"])")), (std::vector<std::string>{"a", "b"}));
}

TEST_F(Respond, ReplyBundleOfAKnownAttachment) {
  const fs::path assets = home.data_dir() / "memory" / "knowledge" / "assets";
  fs::create_directories(assets);
  // The PNG signature followed by four filler bytes.
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  std::ofstream(assets / "price.png", std::ios::binary) << png;
  // Inspecting the file first gives the resolved path that the evidence must carry; the bundle is
  // later compared with this same evidence.
  auto inspected = memory::inspect_knowledge_attachment(home.data_dir(), "./assets/price.png");
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  AttachmentEvidence evidence{
      {"att_1", "price.png", "image/png", "image", png.size()}, "./assets/price.png", inspected->path.string()};
  ledger.emplace("att_1", evidence);

  // The ref is padded with spaces and still finds the ledger key, since refs are trimmed before
  // the lookup.
  auto d = apply(R"({"mode":"reply_bundle","text":"Here it is","attachment_refs":[" att_1 "]})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->mode, AgentOutputMode::reply_bundle);
  EXPECT_EQ(d->text, "Here it is");
  ASSERT_TRUE(d->reply_bundle);
  EXPECT_EQ(d->reply_bundle->notice, "Here it is");
  EXPECT_FALSE(d->reply_bundle->had_visible_writes);
  ASSERT_EQ(d->reply_bundle->attachments.size(), 1u);
  EXPECT_EQ(d->reply_bundle->attachments[0], evidence);

  typed("typed body");
  // After typing, blank text becomes an empty body, and the notice takes over what was typed. The
  // flag tells the receiver that part of the reply is already on screen.
  auto after = apply(R"({"mode":"reply_bundle","text":" ","attachment_refs":["att_1"]})");
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->text, "");
  EXPECT_EQ(after->reply_bundle->notice, "typed body");
  EXPECT_TRUE(after->reply_bundle->had_visible_writes);

  // The ledger entry is still there, so the error shows that the file itself is checked again on
  // each call.
  fs::remove(assets / "price.png");
  EXPECT_EQ(apply(R"({"mode":"reply_bundle","attachment_refs":["att_1"]})").error(),
            "Knowledge attachment does not exist");
}

// ---- the check before delivery ----------------------------------------------
struct DeliveryCheck : ::testing::Test {
  testing::IsolatedHome home;
  // Initialized from home, so home must stay declared before it; members are constructed in
  // declaration order.
  fs::path assets = home.data_dir() / "memory" / "knowledge" / "assets";

  // Writes the file and records it as it was at selection time. A test can then delete or rewrite
  // the file to make the evidence stale.
  AttachmentEvidence selected(const std::string& name, const std::string& bytes) {
    fs::create_directories(assets);
    std::ofstream(assets / name, std::ios::binary) << bytes;
    auto inspected = memory::inspect_knowledge_attachment(home.data_dir(), "./assets/" + name);
    EXPECT_TRUE(inspected.ok()) << inspected.error();
    return AttachmentEvidence{{"att_" + name, name, inspected->asset.mime_type, "image", bytes.size()},
                              "./assets/" + name,
                              inspected->path.string()};
  }
  ReplyBundle bundle(std::string text, std::vector<AttachmentEvidence> attachments) {
    ReplyBundle b;
    b.text = std::move(text);
    // Copied from b.text, since the parameter has already been moved from.
    b.notice = b.text;
    b.attachments = std::move(attachments);
    return b;
  }
  // The data folder travels as a Result, so a failed lookup can be handed in the same way, as the
  // refusal test does.
  Result<CheckedReplyBundle> check(std::string_view terminal, ReplyBundle b) {
    return check_reply_bundle_for_delivery(Result<fs::path>(home.data_dir()), terminal, std::move(b));
  }
};

TEST_F(DeliveryCheck, AcceptsAnUnchangedBundleAndUnwrapsAFence) {
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  auto a = selected("a.png", png);
  // Two more bytes give this file a different size and content from the first, so the pair is not
  // taken for duplicates.
  auto b = selected("b.png", png + "11");
  auto ok = check("Here they are", bundle("Here they are", {a, b}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->text, "Here they are");
  ASSERT_EQ(ok->attachments.size(), 2u);
  EXPECT_EQ(ok->attachments[1].asset.size_bytes, png.size() + 2);
  EXPECT_TRUE(memory::paths_equal(ok->attachments[0].path, a.file_path));

  // The terminal text and the bundle carry the same fence, so they agree; the delivered text loses
  // the fence along with its language tag.
  const std::string fenced = "```text\nline one\nline two\n```";
  auto unwrapped = check(fenced, bundle(fenced, {a}));
  ASSERT_TRUE(unwrapped.ok()) << unwrapped.error();
  EXPECT_EQ(unwrapped->text, "line one\nline two");

  // Blank text is accepted and delivered unchanged, because the attachment alone can make up the
  // reply.
  auto blank = check("  ", bundle("  ", {a}));
  ASSERT_TRUE(blank.ok()) << blank.error();
  EXPECT_EQ(blank->text, "  ");
}

TEST_F(DeliveryCheck, RefusesInOrder) {
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  auto a = selected("a.png", png);
  auto gone = selected("gone.png", png);
  fs::remove(assets / "gone.png");
  auto resized = selected("resized.png", png);
  // Opening the stream again truncates the file, and the new content is four bytes longer than the
  // size in the evidence.
  std::ofstream(assets / "resized.png", std::ios::binary) << png << "more";
  // Six copies of one attachment break both the limit and the duplicate rule; the expected error
  // shows that the count is checked first.
  std::vector<AttachmentEvidence> six(6, a);
  struct Case {
    std::string terminal;
    ReplyBundle bundle;
    std::string error;
  };
  // A single trailing newline is enough to make the texts differ. In the last case everything else
  // is valid, so only the wording of the body can be refused.
  const Case cases[] = {
      {"Here", bundle("Here\n", {a}), "ReplyBundle text differs from the Agent terminal text"},
      {"Here", bundle("Here", {}), "ReplyBundle must contain at least one attachment"},
      {"Here", bundle("Here", six), "ReplyBundle supports at most 5 attachments"},
      {"Here", bundle("Here", {a, gone}), "Knowledge attachment does not exist"},
      {"Here", bundle("Here", {resized}), "Knowledge attachment changed after Agent selection"},
      {"Here", bundle("Here", {a, a}), "ReplyBundle contains the same attachment more than once"},
      {"任务完成", bundle("任务完成", {a}), "ReplyBundle body looks like an Agent status report"},
  };
  for (const auto& c : cases) {
    auto r = check(c.terminal, c.bundle);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  // A failed folder lookup is passed on with its own message.
  auto no_folder = check_reply_bundle_for_delivery(Result<fs::path>(err("Failed to get config directory")), "Here",
                                                   bundle("Here", {a}));
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error(), "Failed to get config directory");
}

TEST(SilentCompletion, NoReplyAndVisibleWrites) {
  VisibleActionRecord none;
  // The marker is trimmed and compared without case, but the underscore is required.
  for (const char* text : {"no_reply", "NO_REPLY", "\n  No_Reply \r\n\n"})
    EXPECT_TRUE(is_silent_completion(none, text));
  EXPECT_FALSE(is_silent_completion(none, "no reply"));
  VisibleActionRecord wrote;
  // A visible write makes any final text silent, even one that is not the marker, until a failure
  // after the write brings it back.
  wrote.visible_writes = 1;
  EXPECT_TRUE(is_silent_completion(wrote, "no reply"));
  wrote.failed_after_visible_write = true;
  EXPECT_FALSE(is_silent_completion(wrote, "anything"));
}

TEST(StatusReport, Phrases) {
  // Phrases match in either language, without regard to case or leading spaces. Length matters for
  // some: "Task complete." is a report, while the same words followed by ninety more characters
  // are not.
  const std::pair<std::string, bool> cases[] = {
      {"Based on the screenshot, the reply is ready.", true},
      {"  from the screenshot I see", true},
      {"已保存", true},
      {"根据截图，回复如下", true},
      {"草稿已填好，未发送", true},
      {"I drafted the email but it was NOT SENT yet", true},
      {"Task complete.", true},
      {"task complete " + std::string(90, 'x'), false},
      {"I've opened the page", true},
      {"Thanks, see you at 3pm tomorrow.", false},
      {"   ", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looks_like_status_report(text), want) << text;
}

TEST(ToolActivity, Titles) {
  const std::string sixty(60, 'a');
  // Commands are cut at 60 bytes, so 61 letters lose one. The third long command has 59 bytes
  // before a three-byte character; the cut falls before it instead of splitting it. A URL is cut
  // at 50: 20 characters of address and 30 of path, with the method outside the limit. Missing
  // arguments show a placeholder or the tool's default, and open_url shows just its name.
  const std::pair<std::pair<const char*, json>, std::string> cases[] = {
      {{"shell", {{"command", sixty + "b"}}}, "$ " + sixty + "..."},
      {{"shell", {{"command", sixty}}}, "$ " + sixty},
      {{"shell", json::object()}, "$ ..."},
      {{"shell", {{"command", "ls " + std::string(56, 'x') + "图"}}}, "$ ls " + std::string(56, 'x') + "..."},
      {{"respond", json::object()}, "mode: paste_at_cursor"},
      {{"respond", {{"mode", "notify"}}}, "mode: notify"},
      {{"keyboard", {{"action", "type"}}}, "type"},
      {{"read_file", {{"path", "memory/a.md"}}}, "memory/a.md"},
      {{"delete_file", json::object()}, "..."},
      {{"list_files", json::object()}, "ls ."},
      {{"http_request", json::object()}, "GET ..."},
      {{"http_request", {{"method", "POST"}, {"url", "https://example.com/" + std::string(40, 'p')}}},
       "POST https://example.com/" + std::string(30, 'p') + "..."},
      {{"open_url", {{"url", "x"}}}, "open_url"},
  };
  for (const auto& [call, title] : cases) EXPECT_EQ(tool_activity_title(call.first, call.second), title) << call.first;
}

}  // namespace
}  // namespace dovize::agent
