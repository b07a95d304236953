// A private Xvfb server for one test (display number chosen by the server
// itself through -displayfd), and a small client window that takes the focus
// and records the key and button events it receives.
#pragma once

#include "support/xvfb_server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dovize::testing {

// Copying is deleted because the destructor stops the process behind pid_; a second owner would
// stop the same pid again.
class XvfbServer {
 public:
  XvfbServer() {
    auto server = start_xvfb("640x480x24");
    if (!server) throw std::runtime_error("Xvfb did not start");
    pid_ = server->pid;
    display_ = server->display;
  }
  ~XvfbServer() { stop_xvfb(pid_); }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A window covering the screen that holds the focus and records what it gets.
class RecordingClient {
 public:
  struct Event {
    int type;         // KeyPress, KeyRelease, ButtonPress, ButtonRelease
    unsigned detail;  // keycode or button
  };

  explicit RecordingClient(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) throw std::runtime_error("client cannot open display");
    // The size equals the 640x480 screen that XvfbServer starts, so a click anywhere lands in this
    // window.
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 640, 480, 0, 0, 0);
    // StructureNotifyMask is what brings the MapNotify awaited below; without it the loop would
    // block forever.
    XSelectInput(dpy_, win_, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    do {
      XNextEvent(dpy_, &ev);
    } while (ev.type != MapNotify);
    // The X server refuses the focus for a window that is not viewable, hence the wait for
    // MapNotify. XSync then returns only after the server has handled the request.
    XSetInputFocus(dpy_, win_, RevertToPointerRoot, CurrentTime);
    XSync(dpy_, False);
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe");
    reader_ = std::thread([this] { read_loop(); });
  }
  // One byte in the pipe wakes the reader from poll. The join comes before the closes because the
  // reader uses both the pipe and dpy_ until it returns.
  ~RecordingClient() {
    char c = 1;
    ssize_t r = ::write(stop_[1], &c, 1);
    (void)r;
    reader_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
    XCloseDisplay(dpy_);
  }

  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Runs pred with mu_ held, so pred must use the list it is given; calling events() or received()
  // from it would lock mu_ twice. Returns false if pred still fails at the limit.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(events_); });
  }
  bool received(int type, unsigned detail) const {
    for (auto& e : events())
      if (e.type == type && e.detail == detail) return true;
    return false;
  }

 private:
  void read_loop() {
    for (;;) {
      // Xlib may already have moved events from the socket to its own queue, where poll cannot see
      // them, so the queue is emptied before each poll.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        Event rec{ev.type, 0};
        if (ev.type == KeyPress || ev.type == KeyRelease)
          rec.detail = ev.xkey.keycode;
        else if (ev.type == ButtonPress || ev.type == ButtonRelease)
          rec.detail = ev.xbutton.button;
        else
          continue;
        std::lock_guard lk(mu_);
        events_.push_back(rec);
        cv_.notify_all();
      }
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // An interrupted poll leaves revents without meaning, so the loop starts over.
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  Display* dpy_ = nullptr;
  Window win_ = 0;
  int stop_[2] = {-1, -1};
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace dovize::testing
