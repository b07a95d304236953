// A tray for tests: icons are records, a host comes and goes on request and
// events are fired by the test on the calling thread.
#pragma once

#include "platform/tray.hpp"
#include "platform/tray_icon_look.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace dovize::platform {

// Entries in icons_, keyed by id, are the one copy of an icon's state: the handle from add_icon()
// carries an id and looks its entry up on each change, while icon() hands the test a snapshot.
// mutex_ guards all of it and is released before a handler runs.
class FakeTray final : public Tray {
 public:
  struct IconRecord {
    std::string id;
    int width = 0;
    int height = 0;
    std::size_t bytes = 0;
    std::string tooltip;
    std::optional<std::string> title;
    bool visible = true;
    std::vector<std::uint8_t> pixels;
  };

  explicit FakeTray(bool host = true) : host_(host) {}

  Result<std::shared_ptr<TrayIcon>> add_icon(TrayIconSpec spec) override {
    std::lock_guard lock(mutex_);
    // The planned failure is used up by one add and is checked before the duplicate test, so a
    // taken id also reports the planned text first.
    if (fail_next_) {
      auto text = std::move(*fail_next_);
      fail_next_.reset();
      return err(std::move(text));
    }
    if (icons_.count(spec.id)) return err("a tray icon with id `" + spec.id + "` already exists");
    auto icon = std::make_shared<Icon>(this, spec.id);
    // The record copies the pixels and on_event is moved last; a new icon starts visible and
    // without a title.
    icons_[spec.id] = Entry{IconRecord{spec.id, static_cast<int>(spec.image.width), static_cast<int>(spec.image.height),
                                       spec.image.pixels.size(), spec.tooltip, std::nullopt, true, spec.image.pixels},
                            std::move(spec.on_event)};
    return std::shared_ptr<TrayIcon>(icon);
  }
  bool has_host() const override {
    std::lock_guard lock(mutex_);
    return host_;
  }
  std::string host_problem() const override {
    // Takes mutex_ through has_host(), so it must not be called with the lock held.
    return has_host() ? std::string() : "no tray host: the test tray has none";
  }

  // --- driving and inspection ---
  void set_host(bool on) {
    std::lock_guard lock(mutex_);
    host_ = on;
  }
  void fail_next_add(std::string error) {
    std::lock_guard lock(mutex_);
    fail_next_ = std::move(error);
  }
  std::optional<IconRecord> icon(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(id);
    if (it == icons_.end()) return std::nullopt;
    return it->second.record;
  }
  // Calls the icon's handler; false when there is no such icon.
  bool fire(const TrayEvent& event) {
    TrayEventHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = icons_.find(event.id);
      if (it == icons_.end()) return false;
      handler = it->second.handler;
    }
    // Runs on a copy with mutex_ released, since the handler may call icon() or set_tooltip(),
    // which lock the same non-recursive mutex. An icon without a handler still yields true.
    if (handler) handler(event);
    return true;
  }

 private:
  struct Entry {
    IconRecord record;
    TrayEventHandler handler;
  };
  class Icon final : public TrayIcon, public TrayIconLook {
   public:
    Icon(FakeTray* tray, std::string id) : tray_(tray), id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    Status set_tooltip(const std::string& tooltip) override {
      return change([&](IconRecord& r) { r.tooltip = tooltip; });
    }
    Status set_image(const RgbaImage& image) override {
      return change([&](IconRecord& r) {
        r.width = static_cast<int>(image.width);
        r.height = static_cast<int>(image.height);
        r.bytes = image.pixels.size();
        r.pixels = image.pixels;
      });
    }
    Status set_title(const std::optional<std::string>& title) override {
      return change([&](IconRecord& r) { r.title = title; });
    }
    Status set_visible(bool visible) override {
      return change([&](IconRecord& r) { r.visible = visible; });
    }

   private:
    // Runs fn on the icon's record under the tray's mutex_, so an image's sizes and pixels change
    // as one step for icon(). fn must not call back into the tray.
    template <class F>
    Status change(F&& fn) {
      std::lock_guard lock(tray_->mutex_);
      auto it = tray_->icons_.find(id_);
      if (it == tray_->icons_.end()) return err("The tray icon is gone");
      fn(it->second.record);
      return {};
    }
    // Not owned: the tray must outlive each use of the handle.
    FakeTray* tray_;
    std::string id_;
  };

  mutable std::mutex mutex_;
  bool host_;
  std::optional<std::string> fail_next_;
  std::map<std::string, Entry> icons_;
};

}  // namespace dovize::platform
