// Keeping attachments (copies, knowledge references, metadata only) and
// verifying them later: availability, resolution of stored files, sources.
#include "history/transcription_output_fixture.hpp"

namespace dovize::history::testing {
namespace {

// Adds helpers that run the classification of one attachment on its own, with no record published,
// so a test can look at the storage chosen for it and at what was left on disk.
class RetentionTest : public OutputHistoryTest {
 protected:
  // Creates the folder on demand and may be called again at will, so counting its entries works
  // even when nothing was kept and no copy was ever written.
  fs::path staging() {
    const fs::path p = data() / "staging";
    fs::create_directories(p);
    return p;
  }
  // Copies land directly in the staging folder, not in a record's folder, so a test finds a kept
  // file under staging() by the file name held in its storage.
  StoredOutputAttachment keep(const OutputAttachmentInput& in) {
    return classify_output_attachment(data(), staging(), in);
  }
  // Folds the storage variant into one word. A knowledge reference and a generated copy both give
  // "kept", so a test that must tell them apart also has to look at the variant itself.
  static std::string reason(const StoredOutputAttachment& a) {
    const auto* m = std::get_if<MetadataOnly>(&a.storage);
    return m ? m->reason : "kept";
  }
};

TEST_F(RetentionTest, GeneratedImageRetentionTable) {
  // 26,214,400 is 25 * 1024 * 1024. An image of exactly this size is kept and one byte more is
  // refused, so the limit is inclusive.
  const std::string limit(26'214'400, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    std::string media_type;
    // The reason expected from metadata-only storage, or "kept" when the bytes were copied.
    std::string reason;
  } cases[] = {
      {"exact.png", limit, "image/png", "kept"},
      {"over.png", limit + "x", "image/png", "source_unavailable"},
      {"empty.png", "", "image/png", "source_unavailable"},
      {"anim.gif", "GIF89a", "image/gif", "unsupported_generated_type"},
      {"photo.jpg", "jpeg bytes", "image/jpeg", "kept"},
      {"pic.webp", "webp bytes", "image/webp", "kept"},
  };
  // The cases share one staging folder, which is why the number of copies is checked once, after
  // the loop.
  for (const auto& c : cases) {
    const fs::path src = generated(c.name, c.bytes);
    const auto a = keep(generated_input(src, c.bytes.size(), c.media_type, c.name));
    EXPECT_EQ(reason(a), c.reason) << c.name;
    // Name and size are recorded for refused images too, so the history can still tell what was
    // sent when its bytes are not there.
    EXPECT_EQ(a.display_name, c.name);
    EXPECT_EQ(a.size_bytes, c.bytes.size());
    // Only kept images get here. The source path is stored relative to the managed folder, so for
    // a file lying directly in it the path equals the plain name.
    if (const auto* g = std::get_if<GeneratedCopy>(&a.storage)) {
      EXPECT_EQ(g->source_temp_path, c.name);
      EXPECT_EQ(read_file_text(staging() / g->file_name).size(), c.bytes.size());
      EXPECT_EQ(g->sha256, hash_output_bytes(c.bytes));
    }
  }
  // Three copies for exact.png, photo.jpg and pic.webp. A fourth entry would mean that a refused
  // image had left a file behind.
  EXPECT_EQ(entries(staging()), 3u);
  // Extensions follow the media type.
  for (const auto& e : fs::directory_iterator(staging())) {
    const auto ext = e.path().extension().string();
    EXPECT_TRUE(ext == ".png" || ext == ".jpg" || ext == ".webp") << ext;
  }
}

// In the cases up to the changed size the declared size is the true one, so a refusal can only
// come from where the path leads or from the file not being there.
TEST_F(RetentionTest, SourcesOutsideTheManagedFolderOrChangedAreNotKept) {
  const std::string red = read_file_text(fixture_path("red_4x2.png"));
  // No managed folder yet.
  write_file_text(data() / "outside" / "red.png", red);
  // The file exists and its size matches, but with no managed folder there is nothing it could lie
  // inside.
  EXPECT_EQ(reason(keep(generated_input(data() / "outside" / "red.png", red.size()))), "source_unavailable");
  fs::create_directories(managed());
  // A file linked from inside to outside, and a folder link leaving it.
  fs::create_symlink(data() / "outside" / "red.png", managed() / "link.png");
  // Through this link managed()/dirlink/red.png looks like a path inside the folder while the file
  // lies outside. Comparing path prefixes as text would let it through.
  fs::create_directory_symlink(data() / "outside", managed() / "dirlink");
  EXPECT_EQ(reason(keep(generated_input(managed() / "link.png", red.size()))), "source_unavailable");
  EXPECT_EQ(reason(keep(generated_input(managed() / "dirlink" / "red.png", red.size()))), "source_unavailable");
  // A path outside given directly.
  EXPECT_EQ(reason(keep(generated_input(data() / "outside" / "red.png", red.size()))), "source_unavailable");
  // A missing file gets the same reason as one outside, so callers cannot tell the two apart by
  // it.
  EXPECT_EQ(reason(keep(generated_input(managed() / "missing.png", red.size()))), "source_unavailable");
  // A declared size that differs from the copy: no copy is left behind.
  const fs::path src = generated("changed.png", red);
  // One byte more is declared than the file holds. This gets a reason of its own, since the source
  // was found and was only different from what had been announced.
  EXPECT_EQ(reason(keep(generated_input(src, red.size() + 1))), "source_changed");
  // Nothing has been kept in this test so far, so the empty folder also covers the refusals above.
  EXPECT_EQ(entries(staging()), 0u);
  // A managed folder that is itself a link.
  fs::remove_all(managed());
  // Only the parent has to exist before the link is made: creating the link would fail if the
  // managed folder were there as a real directory.
  fs::create_directories(managed().parent_path());
  fs::create_directory_symlink(data() / "outside", managed());
  // Through the linked folder this path reaches an existing file of the right size. The link in
  // place of the managed folder is the only ground for refusing it.
  EXPECT_EQ(reason(keep(generated_input(managed() / "red.png", red.size()))), "source_unavailable");
  EXPECT_EQ(manage_generated_image_dir(data()).error(), "Generated image directory is not a real directory");
  // Neither the refusals nor the removal of the old managed folder, which held links to this file
  // and its folder, may reach the target.
  EXPECT_TRUE(fs::exists(data() / "outside" / "red.png"));
}

// References point at the file in the knowledge folder and no bytes are copied, so what becomes of
// that file later decides their availability.
TEST_F(RetentionTest, KnowledgeReferencesAndTheirAvailability) {
  // Stands in for the notes subsystem. The test after this one shows that the same kind of input
  // is not kept without it.
  FakeKnowledge knowledge(data());
  // 10,485,761 is 10 * 1024 * 1024 + 1. A reference of this size is kept without a fingerprint, so
  // a later check can compare its size but not its content.
  const std::string big(10'485'761, 'k');
  knowledge.add("big.bin", big, "application/octet-stream", KnowledgeAttachmentKind::file);
  knowledge.add("small.pdf", "pdf", "application/pdf", KnowledgeAttachmentKind::document);

  const auto big_kept = keep({"big.bin", "application/octet-stream", "file", KnowledgeAsset{"big.bin"}, big.size()});
  const auto& big_ref = std::get<KnowledgeReference>(big_kept.storage);
  EXPECT_FALSE(big_ref.sha256.has_value());
  EXPECT_EQ(attachment_availability(data(), "r1", big_kept), "available_unverified");
  // The path leads to the original in the knowledge folder, not to a file under the record.
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", big_kept).value(), data() / "knowledge" / "big.bin");

  const auto small = keep({"small.pdf", "application/pdf", "document", KnowledgeAsset{"small.pdf"}, 3});
  // A small file is fingerprinted when it is kept, which is what allows "available" here instead
  // of "available_unverified".
  EXPECT_EQ(std::get<KnowledgeReference>(small.storage).sha256, hash_output_bytes("pdf"));
  EXPECT_EQ(attachment_availability(data(), "r1", small), "available");

  // Mismatches at keeping time.
  EXPECT_EQ(reason(keep({"s", "application/pdf", "document", KnowledgeAsset{"small.pdf"}, 4})), "source_unavailable");
  // Each of these calls departs from the registered file in one respect: size, media type, kind or
  // path. All four must agree before a reference is kept, and all four give the same reason.
  EXPECT_EQ(reason(keep({"s", "text/plain", "document", KnowledgeAsset{"small.pdf"}, 3})), "source_unavailable");
  EXPECT_EQ(reason(keep({"s", "application/pdf", "file", KnowledgeAsset{"small.pdf"}, 3})), "source_unavailable");
  EXPECT_EQ(reason(keep({"s", "application/pdf", "document", KnowledgeAsset{"none.pdf"}, 3})), "source_unavailable");

  // Later: edited (same size), resized, missing, failing inspector.
  write_file_text(data() / "knowledge" / "small.pdf", "PDF");
  // "pdf" became "PDF", still three bytes, so the size says nothing and only the fingerprint shows
  // the edit.
  EXPECT_EQ(attachment_availability(data(), "r1", small), "changed");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", small).error(), "The original output attachment has changed");
  write_file_text(data() / "knowledge" / "big.bin", "short");
  // There is no fingerprint for this one, but 5 bytes against the recorded 10,485,761 are enough
  // to call it changed.
  EXPECT_EQ(attachment_availability(data(), "r1", big_kept), "changed");
  fs::remove(data() / "knowledge" / "small.pdf");
  EXPECT_EQ(attachment_availability(data(), "r1", small), "missing");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", small).error(), "Knowledge attachment does not exist");
  knowledge.fail_with("Knowledge attachment path is invalid");
  // The file is still missing here, yet a failing inspector gives "unavailable": a lookup that
  // failed must not be reported as a file known to be gone.
  EXPECT_EQ(attachment_availability(data(), "r1", small), "unavailable");
}

// The file is on disk throughout, so the results come from the absent subsystem and not from the
// file system.
TEST_F(RetentionTest, WithoutTheNotesSubsystemKnowledgeReferencesAreNotKept) {
  write_file_text(data() / "knowledge" / "a.pdf", "pdf");
  const auto a = keep({"a.pdf", "application/pdf", "document", KnowledgeAsset{"a.pdf"}, 3});
  EXPECT_EQ(reason(a), "source_unavailable");
  EXPECT_EQ(attachment_availability(data(), "r1", a), "not_retained");
  // Built by hand, since classification would not produce a reference here. The empty braces leave
  // the fingerprint unset.
  const StoredOutputAttachment ref{"id", "a.pdf", "application/pdf", "document", 3, KnowledgeReference{"a.pdf", {}}};
  EXPECT_EQ(attachment_availability(data(), "r1", ref), "missing");
}

// Works on a published record, because copies are looked up in the folder of the record whose id
// is passed.
TEST_F(RetentionTest, StoredCopiesAvailabilityAfterEditingDeletingAndLinking) {
  const std::string red = read_file_text(fixture_path("red_4x2.png"));
  OutputHistoryInput in = text_input();
  in.attachments.push_back(generated_input(generated("red.png", red), red.size()));
  const auto m = publish("r1", in);
  const auto& a = m.attachments.at(0);
  const fs::path copy = outputs() / "r1" / std::get<GeneratedCopy>(a.storage).file_name;
  EXPECT_EQ(attachment_availability(data(), "r1", a), "available");
  // The resolved path comes back in canonical form, so the expected one has to be made canonical
  // as well or a link in the temporary path would break the comparison.
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", a).value(), fs::canonical(copy));

  std::string edited = red;
  // Flipping the lowest bit of the last byte keeps the size equal, so only the fingerprint can
  // reveal the edit.
  edited[edited.size() - 1] ^= 1;
  write_file_text(copy, edited);
  EXPECT_EQ(attachment_availability(data(), "r1", a), "changed");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", a).error(), "The stored output attachment has changed");
  fs::remove(copy);
  EXPECT_EQ(attachment_availability(data(), "r1", a), "missing");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", a).error(), "Stored output file is missing");
  write_file_text(data() / "elsewhere.png", red);
  // The link leads to the unedited bytes, whose fingerprint would match. It is refused all the
  // same, because a stored copy has to be a regular file itself.
  fs::create_symlink(data() / "elsewhere.png", copy);
  EXPECT_EQ(attachment_availability(data(), "r1", a), "unavailable");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", a).error(), "Stored output file is not a regular file");

  // Metadata-only storage names no file, so both calls answer without a record folder holding
  // anything for it.
  const StoredOutputAttachment none{"id", "n", "image/png", "image", 1, MetadataOnly{"copy_failed"}};
  EXPECT_EQ(attachment_availability(data(), "r1", none), "not_retained");
  EXPECT_EQ(resolve_output_attachment_path(data(), "r1", none).error(),
            "The original output attachment was not retained");
}

// A stored file name comes from a manifest on disk and is checked before it becomes a path.
TEST_F(RetentionTest, StoredFileNamesMustNameAFileOfTheirAsset) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  write_file_text(outputs() / "r1" / (id + ".png"), "png");
  // These decoys really exist, so their rows below cannot fail as missing files and must be
  // stopped by the comparison with the asset id.
  write_file_text(outputs() / "r1" / (id + "png"), "png");
  write_file_text(outputs() / "r1" / id, "png");
  // Has an acceptable name of the form id, dot, extension, so it gets past the name checks and is
  // stopped only for not being a regular file.
  fs::create_directories(outputs() / "r1" / (id + ".dir"));
  EXPECT_EQ(resolve_stored_output_file(data(), "r1", id, id + ".png").value(),
            fs::canonical(outputs() / "r1" / (id + ".png")));
  // The rows show an order of checks. 256 letters and ".." do not begin with the asset id either,
  // yet they are reported as invalid names, so validity comes before the match with the id, and
  // the disk is looked at last. Both "\x1f" and the two bytes of U+0085 are control characters,
  // which a name may not contain.
  struct Case {
    std::string asset, name, error;
  } cases[] = {
      {id, id + "png", "Stored output file does not match its asset id"},
      {id, id, "Stored output file does not match its asset id"},
      {id, id + ".png/../x", "Invalid stored output file name"},
      {id, "../" + id + ".png", "Invalid stored output file name"},
      {id, id + ".a\\b", "Invalid stored output file name"},
      {id, id + ".\x1f", "Invalid stored output file name"},
      {id, id + ".\xc2\x85", "Invalid stored output file name"},
      {id, "..", "Invalid stored output file name"},
      {id, std::string(256, 'a'), "Invalid stored output file name"},
      {id, id + ".dir", "Stored output file is not a regular file"},
      {id, id + ".jpg", "Stored output file is missing"},
      {"bad id", "bad id.png", "Invalid asset id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_stored_output_file(data(), "r1", c.asset, c.name).error(), c.error) << c.name;
  // The asset id and file name are the pair that resolved above, so the dot in the record id is
  // what causes the refusal.
  EXPECT_EQ(resolve_stored_output_file(data(), "r.1", id, id + ".png").error(), "Invalid record id");
}

TEST_F(RetentionTest, ManagedPathsAndSourceRemoval) {
  // A path may be 1024 bytes long; 1025 bytes are refused below.
  for (const std::string& ok : std::vector<std::string>{"a.png", "run/a.png", "a/b/c.png", std::string(1024, 'a')})
    EXPECT_TRUE(validate_managed_image_path(ok).ok()) << ok;
  // "./a.png" and "a/./b" would stay inside the folder but are refused like the climbing ones: a
  // dot component is not accepted anywhere.
  for (const std::string& bad :
       std::vector<std::string>{"", "/abs.png", "../a.png", "a/../b.png", "./a.png", "a/./b", std::string(1025, 'a')})
    EXPECT_EQ(validate_managed_image_path(bad).error(), "Invalid managed generated image path") << bad;

  generated("run/deep/a.png", "a");
  generated("run/keep.png", "k");
  write_file_text(data() / "outside.png", "o");
  // Varies only the source path. An empty optional stands for a copy that recorded no source.
  const auto copy = [](std::optional<std::string> rel) {
    return StoredOutputAttachment{"id", "n", "image/png", "image", 1, GeneratedCopy{"id.png", "00", std::move(rel)}};
  };
  // One list mixes a usable path, one that climbs out of the managed folder and an absent one.
  // Only the first may lead to a removal.
  remove_generated_sources(data(), {copy("run/deep/a.png"), copy("../outside.png"), copy(std::nullopt)});
  EXPECT_FALSE(fs::exists(managed() / "run" / "deep"));  // emptied sub-folder removed
  // The upward clean-up stops at "run", which still holds this file.
  EXPECT_TRUE(fs::exists(managed() / "run" / "keep.png"));
  EXPECT_TRUE(fs::exists(data() / "outside.png"));
  // With its last file gone "run" is empty and goes too, so clean-up climbs until it meets a
  // folder in use or the managed folder.
  remove_generated_sources(data(), {copy("run/keep.png")});
  EXPECT_FALSE(fs::exists(managed() / "run"));
  EXPECT_TRUE(fs::is_directory(managed()));  // never the managed folder itself
}

TEST_F(RetentionTest, FingerprintsStreamInBlocks) {
  // 196,625 bytes: three times 64 KiB and a tail of 17, so reading in blocks of that size ends
  // with a short one that must be hashed at its true length.
  const std::string bytes(3 * 65536 + 17, 'q');
  write_file_text(data() / "f.bin", bytes);
  EXPECT_EQ(hash_output_attachment(data() / "f.bin").value(), hash_output_bytes(bytes));
  EXPECT_EQ(hash_output_bytes(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(hash_output_attachment(data() / "none").error().rfind("Failed to open output attachment: ", 0), 0u);
}

}  // namespace
}  // namespace dovize::history::testing
