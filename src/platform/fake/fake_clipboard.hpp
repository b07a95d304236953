// In-memory clipboard for tests. "Other programs" are simulated by the test:
// fetch() is the focused window taking the content, fetch_by_other() another
// program (a clipboard manager) reading it, ask() the focused window asking
// for the list of formats, copy_from_other() a user copying. Waits never
// block: they answer from what happened so far.
// Pictures are kept undecoded as one target of its own ("image/x-rgba": the
// width and height as 4 little-endian bytes each, then the pixels).
#pragma once

#include <functional>
#include <mutex>

#include "core/clock.hpp"
#include "platform/clipboard.hpp"

namespace dovize::platform {

class FakeClipboard final : public Clipboard {
 public:
  Status write_text(const std::string& text) override {
    std::lock_guard lock(mu_);
    if (fail_write) return err(*fail_write);
    content_ = {text_entry(text)};
    ours_ = true;
    fetches_ = asks_ = 0;
    refused_until.reset();  // refusals are of the content they were made for
    ++changes_;
    ++writes;
    return {};
  }
  Status write_files(const std::vector<std::string>& paths) override {
    std::lock_guard lock(mu_);
    if (fail_write) return err(*fail_write);
    std::string list;
    for (const auto& p : paths) list += p + "\n";
    content_ = {{"text/uri-list", std::vector<uint8_t>(list.begin(), list.end()), "text/uri-list", 8}};
    ours_ = true;
    fetches_ = asks_ = 0;
    refused_until.reset();  // refusals are of the content they were made for
    ++changes_;
    ++writes;
    return {};
  }
  Status write_image(const RgbaImage& image) override {
    std::lock_guard lock(mu_);
    if (fail_write) return err(*fail_write);
    content_ = {image_entry(image)};
    ours_ = true;
    fetches_ = asks_ = 0;
    refused_until.reset();  // refusals are of the content they were made for
    ++changes_;
    ++writes;
    return {};
  }
  Result<std::optional<RgbaImage>> read_image() override {
    std::lock_guard lock(mu_);
    if (fail_read) return err(*fail_read);
    for (const auto& e : content_) {
      if (e.format != "image/x-rgba" || e.data.size() < 8) continue;
      auto le = [&](size_t at) {
        return static_cast<uint32_t>(e.data[at]) | static_cast<uint32_t>(e.data[at + 1]) << 8 |
               static_cast<uint32_t>(e.data[at + 2]) << 16 | static_cast<uint32_t>(e.data[at + 3]) << 24;
      };
      RgbaImage image{le(0), le(4), std::vector<uint8_t>(e.data.begin() + 8, e.data.end())};
      return std::optional<RgbaImage>(std::move(image));
    }
    return std::optional<RgbaImage>();
  }
  Result<std::optional<std::string>> read_text() override {
    std::lock_guard lock(mu_);
    if (fail_read) return err(*fail_read);
    return text_locked();
  }
  ClipboardSnapshot capture_snapshot() override {
    std::lock_guard lock(mu_);
    ++snapshots;
    return content_;
  }
  Status restore_snapshot(const ClipboardSnapshot& snapshot) override {
    std::lock_guard lock(mu_);
    if (snapshot.empty()) return {};
    if (fail_restore) return err(*fail_restore);
    content_ = snapshot;
    ours_ = true;
    refused_until.reset();
    ++changes_;
    ++restores;
    return {};
  }
  uint64_t fetch_count() override {
    std::lock_guard lock(mu_);
    return ours_ ? fetches_ : 0;
  }
  bool wait_until_fetched(uint64_t seen, Deadline) override {
    std::lock_guard lock(mu_);
    last_wait_seen = seen;
    return ours_ && fetches_ > seen;
  }
  uint64_t ask_count() override {
    std::lock_guard lock(mu_);
    return ours_ ? asks_ : 0;
  }
  bool wait_until_asked(uint64_t seen, Deadline deadline) override {
    std::lock_guard lock(mu_);
    ask_deadlines.push_back(deadline);
    return ours_ && asks_ > seen;
  }
  bool focused_window_caught_up(Deadline) override {
    if (on_ping) on_ping();
    return window_answers_pings;
  }
  void refuse_reads(Deadline until) override {
    std::lock_guard lock(mu_);
    refused_until = until;
  }
  uint64_t change_count() override {
    std::lock_guard lock(mu_);
    return changes_;
  }
  bool wait_for_change(uint64_t seen, Deadline) override { return change_count() > seen; }

  // Test side.
  // Both find nothing while reads are refused (on `clock`).
  std::optional<std::string> fetch() {
    std::lock_guard lock(mu_);
    ++asks_;
    if (refusing_locked()) return std::nullopt;
    ++fetches_;
    return text_locked();
  }
  std::optional<std::string> fetch_by_other() {
    std::lock_guard lock(mu_);
    if (refusing_locked()) return std::nullopt;
    return text_locked();
  }
  void ask() {
    std::lock_guard lock(mu_);
    ++asks_;
  }
  void copy_from_other(ClipboardSnapshot content) {
    std::lock_guard lock(mu_);
    content_ = std::move(content);
    ours_ = false;
    ++changes_;
  }
  void copy_text_from_other(const std::string& text) { copy_from_other({text_entry(text)}); }
  ClipboardSnapshot content() const {
    std::lock_guard lock(mu_);
    return content_;
  }
  static ClipboardSnapshotEntry image_entry(const RgbaImage& image) {
    std::vector<uint8_t> data;
    for (uint32_t v : {image.width, image.height})
      for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<uint8_t>(v >> shift));
    data.insert(data.end(), image.pixels.begin(), image.pixels.end());
    return {"image/x-rgba", std::move(data), "image/x-rgba", 8};
  }
  static ClipboardSnapshotEntry text_entry(const std::string& text) {
    return {"UTF8_STRING", std::vector<uint8_t>(text.begin(), text.end()), "UTF8_STRING", 8};
  }

  std::optional<std::string> fail_write, fail_read, fail_restore;
  int writes = 0, restores = 0, snapshots = 0;
  std::optional<uint64_t> last_wait_seen;  // `seen` of the latest wait_until_fetched
  std::vector<Deadline> ask_deadlines;     // of every wait_until_asked
  bool window_answers_pings = false;       // what focused_window_caught_up answers
  std::function<void()> on_ping;           // runs in focused_window_caught_up
  std::optional<Deadline> refused_until;   // the latest refuse_reads
  const Clock* clock = nullptr;            // what refusals are timed by

 private:
  bool refusing_locked() const { return ours_ && clock && refused_until && clock->now() < *refused_until; }
  std::optional<std::string> text_locked() const {
    for (const auto& e : content_)
      if (e.format == "UTF8_STRING") return std::string(e.data.begin(), e.data.end());
    return std::nullopt;
  }
  mutable std::mutex mu_;
  ClipboardSnapshot content_;
  bool ours_ = false;
  uint64_t fetches_ = 0;
  uint64_t asks_ = 0;
  uint64_t changes_ = 0;
};

}  // namespace dovize::platform
