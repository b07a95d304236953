#include "platform/focus_info_json.hpp"

#include <gtest/gtest.h>

namespace dovize {
namespace {

FocusInfo full() { return {"gedit", std::nullopt, "/usr/bin/gedit", 4242, 0x1e00007, "Gedit", "notes.txt - gedit"}; }

TEST(FocusInfoJson, WritesSevenKeysInOrderWithNulls) {
  FocusInfo info = full();
  info.window_title.reset();
  EXPECT_EQ(focus_info_to_json(info).dump(),
            R"({"app_name":"gedit","app_bundle_id":null,"app_executable":"/usr/bin/gedit","app_pid":4242,)"
            R"("window_id":31457287,"window_class":"Gedit","window_title":null})");
  auto back = focus_info_from_json(focus_info_to_json(info));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, info);
}

TEST(FocusInfoJson, ReadsAnyOrderExtraKeysMissingKeysAndArrays) {
  auto j =
      nlohmann::json::parse(R"({"window_title":"t","extra":[1],"app_pid":7,"app_name":"x","window_id":4294967295})");
  auto r = focus_info_from_json(j);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (FocusInfo{"x", std::nullopt, std::nullopt, 7, 4294967295u, std::nullopt, "t"}));

  auto arr = nlohmann::json::parse(R"(["gedit",null,"/usr/bin/gedit",4242,31457287,"Gedit","notes.txt - gedit"])");
  auto a = focus_info_from_json(arr);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(*a, full());
}

TEST(FocusInfoJson, RefusesBadRecords) {
  for (const char* text : {R"({"window_class":"c"})", R"({"app_name":null})", R"({"app_name":"x","app_pid":-1})",
                           R"({"app_name":"x","window_id":4294967296})", R"({"app_name":"x","app_pid":1.5})",
                           R"({"app_name":"x","window_title":3})", R"(["x",null,null,null,null,null])", R"("x")"}) {
    EXPECT_FALSE(focus_info_from_json(nlohmann::json::parse(text)).ok()) << text;
  }
}

// One reader for both written forms: the stored one (nulls) and the
// activity context's (absent fields left out), from text and from a tree.
TEST(FocusInfoJson, OneReaderForBothFormsRefusingRepeatedKeys) {
  FocusInfo info = full();
  info.app_pid.reset();
  const std::string stored = focus_info_to_json(info).dump();
  const std::string compact = focus_info_compact_json(info);
  EXPECT_EQ(compact, R"({"app_name":"gedit","app_executable":"/usr/bin/gedit","window_id":31457287,)"
                     R"("window_class":"Gedit","window_title":"notes.txt - gedit"})");
  EXPECT_EQ(focus_info_pretty_json(FocusInfo{"x", std::nullopt, std::nullopt, 7, std::nullopt, std::nullopt, "t"}),
            "{\n  \"app_name\": \"x\",\n  \"app_pid\": 7,\n  \"window_title\": \"t\"\n}");
  for (const std::string& text : {stored, compact}) {
    auto from_text = focus_info_from_text(text);
    ASSERT_TRUE(from_text) << text << ": " << from_text.error();
    EXPECT_EQ(*from_text, info) << text;
    auto from_tree = focus_info_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(from_tree) << from_tree.error();
    EXPECT_EQ(*from_tree, info) << text;
  }
  auto arr = focus_info_from_text(R"(["gedit",null,"/usr/bin/gedit",4242,31457287,"Gedit","notes.txt - gedit"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, full());

  struct Bad {
    const char* text;
    const char* names;  // what the error must mention
  };
  for (const Bad& b :
       {Bad{R"({"app_name":"a","app_name":"b"})", "duplicate field `app_name`"},
        Bad{R"({"app_name":"a","app_pid":1,"app_pid":null})", "duplicate field `app_pid`"},
        Bad{R"({"window_id":3})", "app_name"}, Bad{R"({"app_name":"a","app_pid":-1})", ""},
        Bad{R"({"app_name":"a","window_id":4294967296})", ""}, Bad{R"(["x",null,null,null,null,null])", ""},
        Bad{R"(["x",null,null,null,null,null,null,null])", ""}}) {
    auto r = focus_info_from_text(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_NE(r.error().find(b.names), std::string::npos) << b.text << ": " << r.error();
  }
}

}  // namespace
}  // namespace dovize
