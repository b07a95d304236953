// Shared set-up of the output-history tests: a data folder in a temporary
// folder, the managed generated-image folder, a fake knowledge inspector
// with the notes subsystem's result fields and error texts, small files.
#pragma once

#include "config/outgoing_records.hpp"
#include "history/transcription_output.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace dovize::history::testing {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// If DOVIZE_SOURCE_DIR is not set, the path starts at the working directory, so the tests then
// have to run from the top of the source tree.
inline fs::path fixture_path(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests" / "fixtures" / "transcription_output" / name;
}

// Knowledge attachments live in <data>/knowledge; the fake answers the
// notes subsystem's "does not exist" text for anything not registered.
class FakeKnowledge {
 public:
  // Installs itself as the knowledge inspector for the lifetime of the object, so it has to
  // outlive each store call that looks at a knowledge attachment.
  explicit FakeKnowledge(fs::path data_dir) : dir_(std::move(data_dir) / "knowledge") {
    // The hook holds a bare pointer to this object. A copy would leave it pointing at the first
    // one, which is why copying is deleted below. The folder the caller passes in is ignored in
    // favour of dir_.
    set_knowledge_attachment_inspector([this](const fs::path&, const std::string& rel) { return inspect(rel); });
  }
  // An empty function takes the hook out again, otherwise a later test would call into a destroyed
  // object.
  ~FakeKnowledge() { set_knowledge_attachment_inspector({}); }
  FakeKnowledge(const FakeKnowledge&) = delete;
  FakeKnowledge& operator=(const FakeKnowledge&) = delete;

  // Registers a file with the given media type and kind and writes its bytes.
  fs::path add(const std::string& rel, std::string_view bytes, std::string media_type, KnowledgeAttachmentKind kind) {
    const fs::path p = dir_ / rel;
    write_file_text(p, bytes);
    // Adding the same path again replaces both the bytes and the entry.
    entries_[rel] = Entry{std::move(media_type), kind};
    return p;
  }
  // While an error is set it is the answer for every path, registered or not; std::nullopt brings
  // back normal answers.
  void fail_with(std::optional<std::string> error) { error_ = std::move(error); }

 private:
  struct Entry {
    std::string media_type;
    KnowledgeAttachmentKind kind;
  };
  // The size is read from disk on each call, while media type and kind stay as registered. A test
  // can therefore rewrite or delete a file behind the fake's back and the next inspection sees it.
  Result<KnowledgeAttachmentInfo> inspect(const std::string& rel) {
    if (error_) return err(*error_);
    auto it = entries_.find(rel);
    const fs::path p = dir_ / rel;
    std::error_code ec;
    if (it == entries_.end() || !fs::is_regular_file(p, ec)) return err(std::string(kKnowledgeAttachmentMissing));
    return KnowledgeAttachmentInfo{p, static_cast<std::uint64_t>(fs::file_size(p)), it->second.media_type,
                                   it->second.kind};
  }
  fs::path dir_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> error_;
};

class OutputHistoryTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path(); }
  fs::path managed() const { return managed_image_dir(data()); }
  fs::path outputs() const { return data() / "history_outputs"; }

  // A generated image in the managed folder.
  fs::path generated(const std::string& rel, std::string_view bytes) {
    const fs::path p = managed() / rel;
    write_file_text(p, bytes);
    return p;
  }
  // The size is the caller's claim and is not measured here, and the path need not exist, so a
  // test can describe a file that differs from the disk.
  static OutputAttachmentInput generated_input(const fs::path& path, std::uint64_t size,
                                               std::string media_type = "image/png", std::string name = "image.png") {
    return OutputAttachmentInput{std::move(name), std::move(media_type), "image", GeneratedFile{path}, size};
  }
  static OutputHistoryInput text_input(std::string text = "Reply") {
    OutputHistoryInput in;
    in.generated_text = std::move(text);
    in.output_mode = "paste";
    in.text_delivery = "delivered";
    in.attachment_delivery = "delivered";
    in.send_verification = "verified";
    return in;
  }
  // Without a detail state the record gets no output summary at all, which is different from a
  // summary with some other state.
  static config::TranscriptionRecord record_with(const std::string& id, std::optional<std::string> detail_state) {
    config::TranscriptionRecord r;
    r.id = id;
    r.text = "record text";
    r.status = "success";
    r.record_type = "voice_assistant";
    if (detail_state) {
      config::TranscriptionOutputSummary s;
      s.schema_version = 1;
      s.text_delivery = "delivered";
      s.attachment_delivery = "delivered";
      s.send_verification = "verified";
      s.detail_state = *detail_state;
      r.output_summary = s;
    }
    return r;
  }
  // Stages and publishes `input` for `id`; the manifest written.
  StoredOutputManifest publish(const std::string& id, const OutputHistoryInput& input) {
    auto staged = write_output_history(data(), id, input);
    EXPECT_TRUE(staged.ok()) << staged.error();
    auto st = publish_output_history(data(), id, *staged);
    EXPECT_TRUE(st.ok()) << st.error();
    auto m = inspect_output_history(data(), id);
    EXPECT_TRUE(m.ok() && m->has_value()) << (m.ok() ? "none" : m.error());
    // A failed check yields an empty manifest, because a function that returns a value cannot use
    // the ASSERT macros.
    return m.ok() && m->has_value() ? **m : StoredOutputManifest{};
  }
  // Counts direct children, folders included, and does not descend. A folder that does not exist
  // counts as 0.
  static std::size_t entries(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  dovize::testing::TempDir tmp_;
};

}  // namespace dovize::history::testing
