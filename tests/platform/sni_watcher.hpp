// A private D-Bus session bus and a small org.kde.StatusNotifierWatcher for
// tray tests: the bus is a dbus-daemon of its own in a temporary folder
// (no service activation), the watcher records RegisterStatusNotifierItem
// calls and can call the registered item's methods and read its properties.
#pragma once

#include "support/temp_dir.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace dovize::testing {

// Polls `cond` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class PrivateBus {
 public:
  PrivateBus() {
    auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path().string()
                          << "</listen><auth>EXTERNAL</auth>"
                             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    int fds[2];
    if (pipe(fds) != 0) return;
    std::string config_arg = "--config-file=" + config.string();
    std::string print_arg = "--print-address=" + std::to_string(fds[1]);
    std::vector<std::string> args{"dbus-daemon", config_arg, print_arg, "--nofork", "--nopidfile"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string line;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 500) <= 0) continue;
      char c;
      if (read(fds[0], &c, 1) <= 0) break;
      if (c == '\n') break;
      line += c;
    }
    close(fds[0]);
    address_ = line;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// Runs a GMainContext of its own on a thread; work is posted to it.
class BusLoop {
 public:
  BusLoop() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~BusLoop() {
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  void post(std::function<void()> fn) {
    auto* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_source_attach(source, context_);
    g_source_unref(source);
  }
  void sync(const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

class TestWatcher {
 public:
  struct Registration {
    std::string sender;
    std::string service;
  };

  TestWatcher(const std::string& address, bool host) : host_(host) {
    loop_.sync([&] {
      GError* e = nullptr;
      auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
      conn_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &e);
      if (!conn_) {
        error_ = e ? e->message : "no connection";
        if (e) g_error_free(e);
        return;
      }
      g_dbus_connection_set_exit_on_close(conn_, FALSE);
      node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable{&TestWatcher::on_method, &TestWatcher::on_property, nullptr, {}};
      reg_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                               nullptr, nullptr);
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      guint32 answer = 0;
      if (r) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
      }
      if (answer != 1) error_ = "could not own org.kde.StatusNotifierWatcher";
    });
  }
  ~TestWatcher() { stop(); }

  // A signal of a registered item as a host receives it: its name and its
  // arguments as GVariant prints them ("" without arguments).
  struct ItemSignal {
    std::string member;
    std::string args;
    bool operator==(const ItemSignal&) const = default;
  };
  // Listens to the item interface's signals from `service` (a host
  // subscribes once the item registered).
  void watch_item_signals(const std::string& service) {
    loop_.sync([&] {
      signal_sub_ = g_dbus_connection_signal_subscribe(
          conn_, service.c_str(), "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member, GVariant* params,
             gpointer data) {
            auto* self = static_cast<TestWatcher*>(data);
            std::string args;
            if (params && g_variant_n_children(params) > 0) {
              gchar* printed = g_variant_print(params, FALSE);
              args = printed;
              g_free(printed);
            }
            std::lock_guard lock(self->m_);
            self->signals_.push_back({member ? member : "", args});
          },
          this, nullptr);
    });
  }
  std::vector<ItemSignal> item_signals() const {
    std::lock_guard lock(m_);
    return signals_;
  }

  const std::string& error() const { return error_; }

  // Leaves the bus: the watcher's name vanishes.
  void stop() {
    loop_.sync([&] {
      for (auto* invocation : unanswered_)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Error.Gone", "leaving");
      unanswered_.clear();
      if (!conn_) return;
      if (signal_sub_) g_dbus_connection_signal_unsubscribe(conn_, signal_sub_);
      signal_sub_ = 0;
      if (reg_) g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
      if (node_) g_dbus_node_info_unref(node_);
      node_ = nullptr;
    });
  }

  void refuse_registrations(bool on) {
    std::lock_guard lock(m_);
    refuse_ = on;
  }
  // Registrations go unanswered until the watcher leaves the bus (a panel
  // still starting).
  void stay_silent(bool on) {
    std::lock_guard lock(m_);
    silent_ = on;
  }
  std::vector<Registration> registrations() const {
    std::lock_guard lock(m_);
    return registrations_;
  }
  // A host comes or goes: the property changes and the signal is sent.
  void set_host(bool on) {
    {
      std::lock_guard lock(m_);
      host_ = on;
    }
    loop_.sync([&] {
      g_dbus_connection_emit_signal(conn_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    on ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr,
                                    nullptr);
    });
  }

  // Calls a method of the item `service` with (x, y); the error text or "".
  std::string call_item(const std::string& service, const char* method, int x, int y) {
    return call(service, method, g_variant_new("(ii)", x, y));
  }
  std::string call(const std::string& service, const char* method, GVariant* args) {
    GError* e = nullptr;
    GVariant* r =
        g_dbus_connection_call_sync(conn_, service.c_str(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                                    args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &e);
    if (!r) {
      std::string text = e ? e->message : "failed";
      if (e) g_error_free(e);
      return text;
    }
    g_variant_unref(r);
    return {};
  }
  // The item's property; null on failure. The caller unrefs it.
  GVariant* property(const std::string& service, const char* name) {
    GVariant* r =
        g_dbus_connection_call_sync(conn_, service.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string string_property(const std::string& service, const char* name) {
    GVariant* v = property(service, name);
    if (!v) return "<none>";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    } else {
      gchar* printed = g_variant_print(v, FALSE);
      out = printed;
      g_free(printed);
    }
    g_variant_unref(v);
    return out;
  }

 private:
  static constexpr const char* kXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)XML";

  static void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    if (std::string_view(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->m_);
      if (self->refuse_) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.kde.StatusNotifierWatcher.Error.Refused",
                                                   "item refused by the test");
        return;
      }
      if (self->silent_) {
        self->unanswered_.push_back(invocation);  // answered when the watcher leaves
        return;
      }
      self->registrations_.push_back({sender ? sender : "", service ? service : ""});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer data) {
    auto* self = static_cast<TestWatcher*>(data);
    std::lock_guard lock(self->m_);
    std::string_view p(name);
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->host_);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : self->registrations_) g_variant_builder_add(&b, "s", r.service.c_str());
    return g_variant_builder_end(&b);
  }

  BusLoop loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint reg_ = 0;
  guint signal_sub_ = 0;
  std::vector<ItemSignal> signals_;
  std::string error_;
  mutable std::mutex m_;
  bool host_;
  bool refuse_ = false;
  bool silent_ = false;
  std::vector<GDBusMethodInvocation*> unanswered_;
  std::vector<Registration> registrations_;
};

}  // namespace dovize::testing
