#include "platform/desktop_files.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::platform {
namespace {

using dovize::testing::TempDir;

using dovize::testing::read_file_text;

TEST(DesktopFiles, ExecQuoting) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/dovize"), "/usr/bin/dovize");
  EXPECT_EQ(quote_exec_argument("/opt/My Apps/dovize"), "\"/opt/My Apps/dovize\"");
  EXPECT_EQ(quote_exec_argument("/a\"b$c`d\\e"), "\"/a\\\"b\\$c\\`d\\\\e\"");
  EXPECT_EQ(quote_exec_argument("100%"), "100%%");
  EXPECT_EQ(exec_line({"/opt/x y/dovize", "--autostart"}), "\"/opt/x y/dovize\" --autostart");
}

TEST(Autostart, EnableDisableAndRepair) {
  TempDir dir;
  AutostartEntry entry(dir / "autostart");
  log::ScopedCapture capture;

  // Off: nothing to do and nothing written.
  EXPECT_EQ(fix_autostart_entry(entry).value(), false);
  EXPECT_FALSE(std::filesystem::exists(entry.path()));

  ASSERT_TRUE(entry.enable("/opt/Dovize App/dovize").ok());
  EXPECT_EQ(entry.read_exec().value(), "\"/opt/Dovize App/dovize\" --autostart");
  EXPECT_EQ(fix_autostart_entry(entry).value(), false) << "already correct";

  struct Case {
    std::string exec, repaired;
    bool fixed;
  };
  const Case cases[] = {
      {"\"/opt/dovize\" ", "\"/opt/dovize\" --autostart", true},  // no double blank
      {"/opt/dovize --minimized --autostart", "/opt/dovize --minimized --autostart", false},
      {"/opt/dovize --AUTOSTART", "/opt/dovize --AUTOSTART --autostart", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(entry.write_exec(c.exec).ok());
    EXPECT_EQ(fix_autostart_entry(entry).value(), c.fixed) << c.exec;
    EXPECT_EQ(entry.read_exec().value(), c.repaired) << c.exec;
  }
  EXPECT_TRUE(capture.contains("[AutostartFix] Fixing registry: '\"/opt/dovize\" ' -> '\"/opt/dovize\" --autostart'"));
  auto text = read_file_text(entry.path());
  EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos) << "other lines kept";

  ASSERT_TRUE(entry.disable().ok());
  EXPECT_FALSE(entry.is_enabled());
  EXPECT_TRUE(entry.disable().ok()) << "a missing entry is fine";
}

TEST(UrlScheme, RegistersHandlerAndKeepsOtherDefaults) {
  TempDir dir;
  UrlSchemeTarget target{dir / "data/applications", dir / "config/mimeapps.list"};
  std::filesystem::create_directories(dir / "config");
  std::ofstream(target.mimeapps_list) << "[Default Applications]\ntext/html=firefox.desktop\n"
                                         "x-scheme-handler/app.dovize.desktop=old.desktop\n\n"
                                         "[Added Associations]\nimage/png=eog.desktop\n";
  ASSERT_TRUE(register_url_scheme(target, "app.dovize.desktop", "/usr/bin/dovize").ok());
  auto handler = read_file_text(target.applications_dir / "dovize-url-handler.desktop");
  EXPECT_NE(handler.find("Exec=/usr/bin/dovize %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/app.dovize.desktop;\n"), std::string::npos);
  EXPECT_EQ(read_file_text(target.mimeapps_list),
            "[Default Applications]\ntext/html=firefox.desktop\n"
            "x-scheme-handler/app.dovize.desktop=dovize-url-handler.desktop\n\n"
            "[Added Associations]\nimage/png=eog.desktop\n");

  TempDir fresh;
  UrlSchemeTarget empty{fresh / "apps", fresh / "mimeapps.list"};
  ASSERT_TRUE(register_url_scheme(empty, "app.dovize.desktop", "/usr/bin/dovize").ok());
  EXPECT_EQ(read_file_text(empty.mimeapps_list),
            "[Default Applications]\nx-scheme-handler/app.dovize.desktop=dovize-url-handler.desktop\n");
  EXPECT_FALSE(register_url_scheme(empty, "bad scheme", "/usr/bin/dovize").ok());
}

}  // namespace
}  // namespace dovize::platform
