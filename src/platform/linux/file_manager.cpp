#include "platform/linux/file_manager.hpp"

#include <gio/gio.h>

namespace dovize::platform {

Status show_items_in_file_manager(GDBusConnection* bus, const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "invalid path";
    g_clear_error(&error);
    return err(text);
  }
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&items, "s", uri);
  g_free(uri);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = error ? error->message : "no file manager answered";
    g_clear_error(&error);
    return err(text);
  }
  g_variant_unref(reply);
  return {};
}

}  // namespace dovize::platform
