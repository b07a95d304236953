// dovize-headless --ipc-stdio: the real back end with the headless shell.
// One command per line on standard input:
//   {"id":1,"cmd":"get_config","args":{}}
// Answers and events as JSON lines on standard output:
//   {"id":1,"ok":…}  {"id":1,"err":"…"}  {"event":"…","to":"<label>|*","payload":…}
// Lines with "window" in place of "cmd" act on a window as its user would
// and answer with the window's state ({"visible":…,"x":…,"width":…,…}):
//   {"id":2,"window":"main","do":"state"}      (also "move" with x, y;
//   "resize" with width, height; "minimize"; "close", the close button)
// Log lines go to standard error. No socket is opened. At the end of input
// the process ends its child programs, waits for the outstanding answers
// and exits.
#include "headless_main.hpp"

#include "app/web_pages.hpp"
#include "core/json/message.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/child_process.hpp"
#include "platform/fake/headless_shell.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using OJson = nlohmann::ordered_json;

class Output {
 public:
  void line(const OJson& j) { text_line(j.dump(-1, ' ', false, OJson::error_handler_t::replace)); }
  // One line of pieces written in turn: a long answer goes out without a
  // copy of it.
  void text_line(std::string_view head, std::string_view body = {}, std::string_view tail = {}) {
    std::lock_guard lock(mutex_);
    for (auto piece : {head, body, tail})
      if (!piece.empty()) std::fwrite(piece.data(), 1, piece.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

OJson window_state_json(const dovize::platform::HeadlessShell& shell, const std::string& label) {
  auto st = shell.window_state(label);
  if (!st) return OJson(nullptr);
  OJson j;
  j["visible"] = st->visible;
  j["focused"] = st->focused;
  j["minimized"] = st->minimized;
  j["destroyed"] = st->destroyed;
  j["x"] = st->position.x;
  j["y"] = st->position.y;
  j["width"] = st->size.width;
  j["height"] = st->size.height;
  j["theme"] = st->theme ? OJson(*st->theme == dovize::platform::WindowTheme::dark ? "dark" : "light") : OJson(nullptr);
  j["background"] = st->background
                        ? OJson::array({st->background->r, st->background->g, st->background->b, st->background->a})
                        : OJson(nullptr);
  return j;
}

// One user action on a window, on the UI thread (the windows exist once the
// loop runs); the answer follows after whatever the action set off there.
void act_on_window(const std::shared_ptr<dovize::platform::HeadlessShell>& shell, const OJson& req,
                   std::function<void(bool, OJson)> reply) {
  shell->run_on_ui([shell, req, reply] {
    auto label = req["window"].get<std::string>();
    auto op = req.contains("do") && req["do"].is_string() ? req["do"].get<std::string>() : std::string("state");
    auto num = [&](const char* key) {
      return req.contains(key) && req[key].is_number_integer() ? req[key].get<int>() : 0;
    };
    auto window = shell->window(label);
    if (op != "state" && !window) {
      reply(false, OJson("no window " + label));
      return;
    }
    dovize::Status st;
    if (op == "move")
      st = window->set_position({num("x"), num("y")});
    else if (op == "resize")
      st = window->set_size({num("width"), num("height")});
    else if (op == "minimize")
      st = window->minimize();
    else if (op == "close")
      shell->request_close(label);
    else if (op != "state")
      st = dovize::err("unknown window action " + op);
    if (!st) {
      reply(false, OJson(st.error()));
      return;
    }
    // Queued behind the events the action posted.
    shell->run_on_ui([shell, label, reply] { reply(true, window_state_json(*shell, label)); });
  });
}

}  // namespace

namespace dovize::tools {

int headless_main(int argc, char** argv, const std::function<void(app::RunOptions&)>& customize) {
  bool ipc = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ipc-stdio") == 0)
      ipc = true;
    else
      args.emplace_back(argv[i]);
  }
  if (!ipc) {
    std::fprintf(stderr, "usage: dovize-headless --ipc-stdio [--autostart]\n");
    return 2;
  }

  auto shell = std::make_shared<dovize::platform::HeadlessShell>();
  // The headless desktop has a notification area that shows the icon.
  shell->set_tray(std::make_shared<dovize::platform::FakeTray>(true));
  auto out = std::make_shared<Output>();
  // Events go to standard output as they happen; none is kept.
  shell->set_event_record_limit(0);
  shell->set_event_listener([out](const dovize::platform::RecordedEvent& e) {
    OJson line;
    line["event"] = e.event;
    line["to"] = e.to;
    line["payload"] = e.payload;
    out->line(line);
  });

  struct Pending {
    std::mutex mutex;
    std::condition_variable cv;
    size_t outstanding = 0;
  };
  auto pending = std::make_shared<Pending>();
  auto reader_done = std::make_shared<std::atomic<bool>>(false);

  std::thread reader([shell, out, pending, reader_done] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.empty() || text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto parsed = dovize::json::parse_message(text);
      if (!parsed) {
        OJson line;
        line["id"] = nullptr;
        line["err"] = "invalid request line: " + parsed.error();
        out->line(line);
        continue;
      }
      OJson req = std::move(parsed).value();
      if (req.is_object() && req.contains("window") && req["window"].is_string() && !req.contains("cmd")) {
        OJson id = req.contains("id") ? req["id"] : OJson(nullptr);
        {
          std::lock_guard lock(pending->mutex);
          ++pending->outstanding;
        }
        act_on_window(shell, req, [out, pending, id](bool ok, OJson value) {
          OJson line;
          line["id"] = id;
          line[ok ? "ok" : "err"] = std::move(value);
          out->line(line);
          std::lock_guard lock(pending->mutex);
          --pending->outstanding;
          pending->cv.notify_all();
        });
        continue;
      }
      if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
        OJson line;
        line["id"] = req.is_object() && req.contains("id") ? req["id"] : OJson(nullptr);
        line["err"] = "invalid request line: expected {\"id\":…,\"cmd\":\"…\",\"args\":{…}}";
        out->line(line);
        continue;
      }
      OJson id = req.contains("id") ? req["id"] : OJson(nullptr);
      dovize::platform::PageCall call;
      call.window_label = "main";
      call.cmd = req["cmd"].get<std::string>();
      call.payload = req.contains("args") ? req["args"] : OJson::object();
      {
        std::lock_guard lock(pending->mutex);
        ++pending->outstanding;
      }
      auto answered = std::make_shared<std::atomic<bool>>(false);
      call.reply = [out, pending, id, answered](bool ok, OJson value) {
        if (answered->exchange(true)) return;
        OJson line;
        line["id"] = id;
        line[ok ? "ok" : "err"] = std::move(value);
        out->line(line);
        std::lock_guard lock(pending->mutex);
        --pending->outstanding;
        pending->cv.notify_all();
      };
      // The line `reply` writes, around a value that is already text.
      call.reply_json_text = [out, pending, id, answered](const std::string& value) {
        if (answered->exchange(true)) return;
        out->text_line("{\"id\":" + id.dump(-1, ' ', false, OJson::error_handler_t::replace) + ",\"ok\":", value, "}");
        std::lock_guard lock(pending->mutex);
        --pending->outstanding;
        pending->cv.notify_all();
      };
      shell->deliver(std::move(call));
    }
    // The end of input is the quit: child programs go first, so the commands
    // waiting on them answer now.
    dovize::platform::quit_children();
    std::unique_lock lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->outstanding == 0; });
    reader_done->store(true);
    shell->exit(0);
  });

  dovize::app::RunOptions options;
  options.args = args;
  options.shell = shell;
  options.console = stderr;
  options.call_gate = dovize::app::check_page_call;
  // A test driver is never the system's handler of the sign-in links.
  options.register_link_handler = false;
  // Beside a desktop session on the same data folder the driver runs too:
  // its writes take turns with the session's.
  options.data_folder_use = dovize::app::DataFolderUse::beside_sessions;
  if (customize) customize(options);
  int code = dovize::app::run(std::move(options));
  if (!reader_done->load()) {
    // Start-up failed or the application quit while input is still open.
    reader.detach();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  reader.join();
  return code;
}

}  // namespace dovize::tools
