// A GTK entry or text view on a private Xvfb with the real clipboard and
// keyboard, for the field-access tests.
#pragma once

#include <fstream>
#include <thread>

#include "input/text_delivery.hpp"
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::testing::x11 {

struct GtkFieldOptions {
  bool text_view = false;
  std::string text;
  int select_start = -1, select_end = -1;  // -1: the cursor at the end
};

struct GtkField {
  explicit GtkField(const GtkFieldOptions& options) {
    std::vector<std::string> argv = {
        DOVIZE_GTK_FIELD_WINDOW,     options.text_view ? "--textview" : "--entry", "--text", options.text, "--out",
        (dir / "field.txt").string()};
    if (options.select_start >= 0)
      argv.insert(argv.end(), {"--select", std::to_string(options.select_start), std::to_string(options.select_end)});
    window.emplace(argv, std::vector<std::string>{xvfb.env(), "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
                                                  "GDK_BACKEND=x11", "ASAN_OPTIONS=detect_leaks=0"});
    if (!window->wait_prefix("ready ")) throw std::runtime_error("the GTK field window did not become ready");
    auto c = platform::X11Clipboard::open(xvfb.display());
    auto k = platform::X11Keyboard::open(xvfb.display());
    if (!c.ok() || !k.ok()) throw std::runtime_error("cannot open the X11 clipboard or keyboard");
    clipboard = std::move(*c);
    keyboard = std::move(*k);
    delivery.emplace(*clipboard, *keyboard);
  }

  std::string read_file() const { return read_file_text(dir / "field.txt"); }
  // The field's text once it equals `expected` (or what it holds after 10 s).
  std::string text_when(const std::string& expected) const {
    auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    std::string now = read_file();
    while (now != expected && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      now = read_file();
    }
    return now;
  }

  // Sets the clipboard from another program: xclip serving `data` as `target`.
  void xclip_owns(const std::string& target, const std::string& data) {
    {
      std::ofstream out(dir / "xclip.in", std::ios::binary);
      out << data;
    }
    xclip.emplace(std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i",
                                           (dir / "xclip.in").string()},
                  std::vector<std::string>{xvfb.env()}, false);
    auto deadline = SteadyClock::now() + kDeadline;
    while (xclip_targets().find(target) == std::string::npos && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string xclip_targets() const { return xclip_target("TARGETS").value_or(""); }
  std::optional<std::string> xclip_target(const std::string& target) const {
    Child out({"xclip", "-o", "-selection", "clipboard", "-t", target}, {xvfb.env()});
    auto text = out.read_all();
    auto status = out.wait_exit();
    if (!text || !status || *status != 0) return std::nullopt;
    return text;
  }

  TempDir dir;
  Xvfb xvfb;
  std::optional<Child> window, xclip;
  std::unique_ptr<platform::X11Clipboard> clipboard;
  std::unique_ptr<platform::X11Keyboard> keyboard;
  std::optional<input::TextDelivery> delivery;
};

}  // namespace dovize::testing::x11
