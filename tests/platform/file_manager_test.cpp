// Revealing a file over D-Bus: a file manager on a private session bus
// receives ShowItems with the file's URI; without one the call fails.
#include "platform/linux/file_manager.hpp"
#include "platform/sni_watcher.hpp"

#include <gtest/gtest.h>

namespace dovize::platform {
namespace {

using dovize::testing::BusLoop;
using dovize::testing::PrivateBus;

constexpr const char* kXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup_id' direction='in'/></method></interface></node>";

// A file manager that records the items it was asked to show.
struct TestFileManager {
  std::mutex m;
  std::vector<std::string> uris;
  std::string startup_id;

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* call, gpointer self) {
    auto* fm = static_cast<TestFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      g_variant_get(params, "(as&s)", &iter, &startup);
      std::lock_guard lock(fm->m);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) fm->uris.emplace_back(uri);
      fm->startup_id = startup;
      g_variant_iter_free(iter);
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }
};

GDBusConnection* connect(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  if (c) g_dbus_connection_set_exit_on_close(c, FALSE);
  return c;
}

TEST(FileManagerReveal, ShowItemsReachesTheFileManagerWithTheFileUri) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  GDBusConnection* client = connect(bus.address());
  ASSERT_NE(client, nullptr);

  // Nobody owns the name yet (the private bus activates nothing).
  EXPECT_FALSE(show_items_in_file_manager(client, "/tmp/a b.png").ok());

  TestFileManager fm;
  BusLoop loop;
  GDBusConnection* service = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint reg = 0;
  bool owned = false;
  loop.sync([&] {
    service = connect(bus.address());
    if (!service) return;
    node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&TestFileManager::on_method, nullptr, nullptr, {}};
    reg = g_dbus_connection_register_object(service, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                            &fm, nullptr, nullptr);
    GVariant* r = g_dbus_connection_call_sync(service, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 answer = 0;
    if (r) {
      g_variant_get(r, "(u)", &answer);
      g_variant_unref(r);
    }
    owned = answer == 1;
  });
  ASSERT_TRUE(owned);

  auto st = show_items_in_file_manager(client, "/tmp/out put/a b.png");
  ASSERT_TRUE(st.ok()) << st.error();
  {
    std::lock_guard lock(fm.m);
    ASSERT_EQ(fm.uris.size(), 1u);
    EXPECT_EQ(fm.uris[0], "file:///tmp/out%20put/a%20b.png");
    EXPECT_EQ(fm.startup_id, "");
  }
  EXPECT_FALSE(show_items_in_file_manager(client, "relative.png").ok());

  loop.sync([&] {
    g_dbus_connection_unregister_object(service, reg);
    g_dbus_connection_close_sync(service, nullptr, nullptr);
    g_object_unref(service);
    g_dbus_node_info_unref(node);
  });
  g_dbus_connection_close_sync(client, nullptr, nullptr);
  g_object_unref(client);
}

}  // namespace
}  // namespace dovize::platform
