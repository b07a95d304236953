// What a test sees of the keyring on its private session bus:
//  - StandInPrompter, a prompter in place of the desktop's (gnome-keyring's
//    prompter interface, under the name the keyring daemon calls), which
//    counts the prompts it is asked to show and answers each one as a user
//    who dismisses it;
//  - SecretServiceCalls, a monitor of the bus that counts the calls made to
//    the Secret Service, by method name.
// Both run on their own connection and thread; link gio-2.0.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace dovize::testing {

// A GLib main loop on a thread of its own, with a connection to the
// session bus made there, so that what the connection serves runs on it.
class BusThread {
 public:
  // `setup` runs on the thread with the new connection and answers whether
  // it worked; ready() tells once it has run.
  template <typename Setup>
  explicit BusThread(Setup setup) {
    thread_ = std::thread([this, setup] {
      GMainContext* context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop_ = g_main_loop_new(context, FALSE);
      bool ok = false;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      if (address) {
        connection_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
      }
      if (connection_) ok = setup(connection_);
      {
        std::lock_guard lock(mutex_);
        ok_ = ok;
        started_ = true;
      }
      started_cv_.notify_all();
      if (ok) g_main_loop_run(loop_);
      if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
      }
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    });
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;
  ~BusThread() {
    if (!ready()) {  // the loop never runs
      thread_.join();
      return;
    }
    // Quit from inside the loop, which may not be running yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, g_main_loop_get_context(loop_));
    g_source_unref(quit);
    thread_.join();
  }
  bool ready() {
    std::unique_lock lock(mutex_);
    started_cv_.wait(lock, [&] { return started_; });
    return ok_;
  }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  std::mutex mutex_;
  std::condition_variable started_cv_;
  bool started_ = false;
  bool ok_ = false;
};

class StandInPrompter {
 public:
  static constexpr const char* kBusName = "org.gnome.keyring.SystemPrompter";

  StandInPrompter() : bus_([this](GDBusConnection* connection) { return serve(connection); }) {}
  // Whether it owns the prompter's name on the bus.
  bool ready() { return bus_.ready(); }
  // How many prompts the keyring has begun so far.
  std::size_t prompts() const { return prompts_.load(); }

 private:
  static constexpr const char* kInterface = "org.gnome.keyring.internal.Prompter";
  static constexpr const char* kCallback = "org.gnome.keyring.internal.Prompter.Callback";

  bool serve(GDBusConnection* connection) {
    static const char* xml =
        "<node><interface name='org.gnome.keyring.internal.Prompter'>"
        "<method name='BeginPrompting'><arg type='o' name='callback' direction='in'/></method>"
        "<method name='PerformPrompt'><arg type='o' name='callback' direction='in'/>"
        "<arg type='s' name='type' direction='in'/><arg type='a{sv}' name='properties' direction='in'/>"
        "<arg type='s' name='exchange' direction='in'/></method>"
        "<method name='StopPrompting'><arg type='o' name='callback' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    if (!node) return false;
    static const GDBusInterfaceVTable vtable = {&StandInPrompter::on_call, nullptr, nullptr, {}};
    guint id = g_dbus_connection_register_object(connection, "/org/gnome/keyring/Prompter", node->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (id == 0) return false;
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", kBusName, 4u /* do not queue */),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // the primary owner
  }

  // One call back to the keyring's prompt object, a little later, after the
  // reply to the call that led to it has reached the keyring.
  static void call_back_later(GDBusConnection* connection, const gchar* sender, const gchar* path, const char* method,
                              GVariant* parameters) {
    struct Later {
      GDBusConnection* connection;
      std::string sender, path, method;
      GVariant* parameters;
    };
    auto* later =
        new Later{G_DBUS_CONNECTION(g_object_ref(connection)), sender, path, method, g_variant_ref_sink(parameters)};
    GSource* source = g_timeout_source_new(50);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* l = static_cast<Later*>(data);
          g_dbus_connection_call(l->connection, l->sender.c_str(), l->path.c_str(), kCallback, l->method.c_str(),
                                 l->parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
          return G_SOURCE_REMOVE;
        },
        later,
        [](gpointer data) {
          auto* l = static_cast<Later*>(data);
          g_variant_unref(l->parameters);
          g_object_unref(l->connection);
          delete l;
        });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }

  static GVariant* ready_reply(const char* reply) {
    return g_variant_new("(s@a{sv}s)", reply, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0), "");
  }

  // BeginPrompting: ready to prompt (an empty reply); PerformPrompt: the
  // user dismissed it ("no"); StopPrompting: done.
  static void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    const gchar* callback = nullptr;
    g_variant_get_child(parameters, 0, "&o", &callback);
    const std::string path = callback ? callback : "";
    const std::string name = method;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (name == "BeginPrompting") {
      static_cast<StandInPrompter*>(self)->prompts_.fetch_add(1);
      call_back_later(connection, sender, path.c_str(), "PromptReady", ready_reply(""));
    } else if (name == "PerformPrompt") {
      call_back_later(connection, sender, path.c_str(), "PromptReady", ready_reply("no"));
    } else if (name == "StopPrompting") {
      call_back_later(connection, sender, path.c_str(), "PromptDone", g_variant_new("()"));
    }
  }

  std::atomic<std::size_t> prompts_{0};
  BusThread bus_;
};

class SecretServiceCalls {
 public:
  SecretServiceCalls() : bus_([this](GDBusConnection* connection) { return watch(connection); }) {}
  // Whether the bus took it as a monitor.
  bool ready() { return bus_.ready(); }
  // How many calls of this method of the Secret Service were made so far.
  std::size_t count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(method);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  bool watch(GDBusConnection* connection) {
    g_dbus_connection_add_filter(connection, &SecretServiceCalls::on_message, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.freedesktop.Secret.Service'", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
  }

  // Runs on the connection's own worker. A monitor must never answer what
  // it sees, so every call and signal stops here; only the replies to its
  // own calls go on.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    if (!incoming) return message;
    const auto type = g_dbus_message_get_message_type(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR) return message;
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      const gchar* member = g_dbus_message_get_member(message);
      auto* calls = static_cast<SecretServiceCalls*>(self);
      std::lock_guard lock(calls->mutex_);
      ++calls->counts_[member ? member : ""];
    }
    g_object_unref(message);
    return nullptr;
  }

  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> counts_;
  BusThread bus_;
};

}  // namespace dovize::testing
