// Revealing a file over D-Bus: a file manager on a private session bus
// receives ShowItems with the file's URI; without one the call fails.
#include "platform/linux/file_manager.hpp"
#include "platform/file_manager_service.hpp"

#include <gtest/gtest.h>

namespace dovize::platform {
namespace {

using dovize::testing::PrivateBus;
using dovize::testing::TestFileManager;

TEST(FileManagerReveal, ShowItemsReachesTheFileManagerWithTheFileUri) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  GDBusConnection* client = dovize::testing::connect_private_bus(bus.address());
  ASSERT_NE(client, nullptr);

  // Nobody owns the name yet (the private bus activates nothing).
  EXPECT_FALSE(show_items_in_file_manager(client, "/tmp/a b.png").ok());
  {
    TestFileManager fm(bus.address());
    ASSERT_TRUE(fm.owned());
    auto st = show_items_in_file_manager(client, "/tmp/out put/a b.png");
    ASSERT_TRUE(st.ok()) << st.error();
    EXPECT_EQ(fm.uris(), std::vector<std::string>{"file:///tmp/out%20put/a%20b.png"});
    EXPECT_EQ(fm.startup_id(), "");
    EXPECT_FALSE(show_items_in_file_manager(client, "relative.png").ok());
    EXPECT_EQ(fm.uris().size(), 1u);
  }
  g_dbus_connection_close_sync(client, nullptr, nullptr);
  g_object_unref(client);
}

}  // namespace
}  // namespace dovize::platform
