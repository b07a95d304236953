// A file manager on a private session bus for tests: it owns
// org.freedesktop.FileManager1 and records the URIs that ShowItems asks it
// to show. Runs its connection on a loop thread of its own.
#pragma once

#include "platform/sni_watcher.hpp"

#include <gio/gio.h>

#include <mutex>
#include <string>
#include <vector>

namespace dovize::testing {

inline GDBusConnection* connect_private_bus(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

class TestFileManager {
 public:
  explicit TestFileManager(const std::string& address) {
    loop_.sync([&] {
      conn_ = connect_private_bus(address);
      if (!conn_) return;
      node_ = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.FileManager1'>"
          "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
          "<arg type='s' name='startup_id' direction='in'/></method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable{&TestFileManager::on_method, nullptr, nullptr, {}};
      reg_ = g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node_->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
      GVariant* r =
          g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      guint32 answer = 0;
      if (r) {
        g_variant_get(r, "(u)", &answer);
        g_variant_unref(r);
      }
      owned_ = answer == 1;
    });
  }
  ~TestFileManager() { stop(); }
  TestFileManager(const TestFileManager&) = delete;
  TestFileManager& operator=(const TestFileManager&) = delete;

  bool owned() const { return owned_; }
  // Leaves the bus: the name vanishes.
  void stop() {
    loop_.sync([&] {
      if (!conn_) return;
      g_dbus_connection_unregister_object(conn_, reg_);
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
      conn_ = nullptr;
      g_dbus_node_info_unref(node_);
      node_ = nullptr;
    });
  }
  std::vector<std::string> uris() const {
    std::lock_guard lock(m_);
    return uris_;
  }
  std::string startup_id() const {
    std::lock_guard lock(m_);
    return startup_id_;
  }

 private:
  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* fm = static_cast<TestFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      std::lock_guard lock(fm->m_);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) fm->uris_.emplace_back(uri);
      fm->startup_id_ = startup;
      g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  BusLoop loop_;
  GDBusConnection* conn_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint reg_ = 0;
  bool owned_ = false;
  mutable std::mutex m_;
  std::vector<std::string> uris_;
  std::string startup_id_;
};

}  // namespace dovize::testing
