/*
 * Checks how the install record, the app_state.json file in the data directory, is created, read
 * back and used to tell a new user from an old one, and how a millisecond timestamp becomes a
 * local date. The tests that touch the file hold their own IsolatedHome, so they start without a
 * record. Dates are local days, so a TimeZone is set before anything asks for one, and a fake
 * clock at a fixed instant stands for now.
 */
#include "config/install_record.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>

#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::config {
namespace {

using dovize::testing::IsolatedHome;
using dovize::testing::ScopedEnv;

using dovize::testing::read_file_text;

void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is in the file before a
  // reader opens it.
  std::ofstream(p, std::ios::binary) << text;
}

class TimeZone {
 public:
  // env_ is initialised before this body runs, so tzset already reads the new TZ.
  explicit TimeZone(const char* tz) : env_("TZ", std::string(tz)) { tzset(); }
  ~TimeZone() { tzset(); }

 private:
  ScopedEnv env_;
};

// 2023-11-14 22:13:20 UTC.
const FakeClock& clock() {
  static FakeClock c;
  return c;
}

TEST(InstallRecord, CreatedOnceAndNeverRewritten) {
  IsolatedHome home;
  TimeZone utc("UTC");
  EXPECT_TRUE(is_new_user(clock())) << "no record yet";
  auto id = get_or_create_user_id(clock());
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << *id;
  auto path = home.data_dir() / "app_state.json";
  const std::string written = read_file_text(path);
  EXPECT_EQ(written, "{\n  \"user_id\": \"" + *id + "\",\n  \"created_date\": \"2023-11-14\"\n}");
  EXPECT_EQ(get_or_create_user_id(clock()), id);
  EXPECT_EQ(read_file_text(path), written);
  EXPECT_TRUE(is_new_user(clock())) << "same local day";
  FakeClock tomorrow;
  // This is 22:13:20 UTC on 2023-11-15, a day after created_date, so the user is no longer new.
  tomorrow.advance(std::chrono::hours(24));
  EXPECT_FALSE(is_new_user(tomorrow));
}

TEST(InstallRecord, ReadingExistingAndDamagedRecords) {
  IsolatedHome home;
  TimeZone utc("UTC");
  auto path = home.data_dir() / "app_state.json";
  struct Case {
    const char* text;
    std::optional<std::string> id;
    bool new_user;
  };
  // An array is read by position, id then date. A record without a date still gives its id but
  // counts as not new.
  const Case cases[] = {
      {R"({"user_id":"abc"})", "abc", false},
      {R"({"user_id":"abc","created_date":null,"extra":[1]})", "abc", false},
      {R"(["abc","2023-11-14"])", "abc", true},
      {R"({"user_id":"abc","created_date":"2020-01-01"})", "abc", false},
      {R"({"user_id":"a","user_id":"b"})", std::nullopt, false},
      {R"({"user_id":)", std::nullopt, false},
      {R"({"created_date":"2023-11-14"})", std::nullopt, false},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    log::ScopedCapture capture;
    EXPECT_EQ(get_or_create_user_id(clock()), c.id) << c.text;
    EXPECT_EQ(is_new_user(clock()), c.new_user) << c.text;
    EXPECT_EQ(read_file_text(path), c.text) << "never rewritten";
    if (!c.id) {
      EXPECT_TRUE(capture.contains("Failed to get/create user_id: ")) << c.text;
      EXPECT_TRUE(capture.contains("Failed to check is_new_user: ")) << c.text;
    }
  }
  // The last case left a damaged record, which gives no id for as long as it exists.
  std::filesystem::remove(path);
  EXPECT_TRUE(get_or_create_user_id(clock()).has_value()) << "a removed record is made again";
}

TEST(InstallRecord, LocalDateText) {
  {
    TimeZone east("Asia/Shanghai");
    EXPECT_EQ(local_date_text(0, clock()), "1970-01-01");
    // 22:13:20 UTC plus eight hours is 06:13:20 on the 15th.
    EXPECT_EQ(local_date_text(1700000000000, clock()), "2023-11-15");
  }
  {
    TimeZone west("America/New_York");
    EXPECT_EQ(local_date_text(0, clock()), "1969-12-31");
    EXPECT_EQ(local_date_text(-1, clock()), "1969-12-31");
  }
  TimeZone utc("UTC");
  EXPECT_EQ(local_date_text(INT64_MAX, clock()), "2023-11-14") << "out of range gives today";
  EXPECT_EQ(local_date_text(INT64_MIN, clock()), "2023-11-14");
}

}  // namespace
}  // namespace dovize::config
