// The StatusNotifierItem tray on a private D-Bus session bus with a small
// test watcher: registration (at once, or when a watcher starts later), the
// host's presence, the item's properties and the host's calls as events.
#include "platform/linux/sni_tray.hpp"
#include "platform/sni_watcher.hpp"
#include "platform/tray_icon_look.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace dovize::platform {
namespace {

using testing::PrivateBus;
using testing::TestWatcher;
using testing::wait_until;

// Drives SniTray from the host's side of the bus: a TestWatcher reads an item's properties, calls
// its methods and records its signals, while Recorder collects the events and host changes that
// the tray delivers. make_tray ties the two together through the bus address, the post function
// and the host listener. Much of this arrives asynchronously, so the tests poll with wait_until
// before they look, and Recorder's lists are shared under its mutex. The test image is zero except
// for its first and last pixels, which makes a wrong channel order or a cut buffer visible. The
// last test covers how the session bus is found.
RgbaImage test_image() {
  RgbaImage image;
  image.width = 32;
  image.height = 32;
  image.pixels.assign(32 * 32 * 4, 0);
  // First pixel RGBA (1, 2, 3, 4), last pixel (10, 20, 30, 255).
  image.pixels[0] = 1;
  image.pixels[1] = 2;
  image.pixels[2] = 3;
  image.pixels[3] = 4;
  // 32 x 32 x 4 is 4096 bytes, so the last pixel starts at offset 4092.
  auto last = image.pixels.size() - 4;
  image.pixels[last] = 10;
  image.pixels[last + 1] = 20;
  image.pixels[last + 2] = 30;
  image.pixels[last + 3] = 255;
  return image;
}

// Events as the tray hands them over, with how many went through `post`.
struct Recorder {
  // Guards the members below, which the tray's callbacks write while the test body reads them.
  std::mutex m;
  std::vector<TrayEvent> events;
  // Compared with the number of events, to show that none was delivered around post.
  int posted = 0;
  std::vector<bool> host_changes;

  // Counts the call and runs fn at once on the calling thread. The returned function holds this,
  // so the Recorder must outlive the tray that uses it.
  std::function<void(std::function<void()>)> post() {
    return [this](std::function<void()> fn) {
      {
        std::lock_guard lock(m);
        ++posted;
      }
      // Runs after the lock is released: fn leads to handler(), which takes the same mutex, and
      // std::mutex cannot be locked twice by one thread.
      fn();
    };
  }
  TrayEventHandler handler() {
    return [this](const TrayEvent& e) {
      std::lock_guard lock(m);
      events.push_back(e);
    };
  }
  size_t count() {
    std::lock_guard lock(m);
    return events.size();
  }
  // Returns a copy made under the lock, because a reference could dangle once another event makes
  // the vector grow. A missing index throws, so callers wait on count() first.
  TrayEvent at(size_t i) {
    std::lock_guard lock(m);
    return events.at(i);
  }
};

// GoogleTest builds a new fixture for each test, so every test has a bus and a recorder of its
// own. Trays and watchers are locals of the test bodies and are gone before these members are
// destroyed.
class SniTrayTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a bus.
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  // Returns null when creation fails, and callers assert on that. ASSERT cannot be used in here
  // because it needs a function that returns void.
  std::shared_ptr<SniTray> make_tray() {
    SniTrayOptions options;
    options.bus_address = bus_.address();
    options.post = rec_.post();
    auto tray = SniTray::create(options);
    EXPECT_TRUE(tray) << tray.error();
    if (!tray) return nullptr;
    (*tray)->set_host_listener([this](bool on) {
      std::lock_guard lock(rec_.m);
      rec_.host_changes.push_back(on);
    });
    return *tray;
  }
  // Repeated calls give the same id by default, which the duplicate-id checks rely on.
  TrayIconSpec spec(const std::string& id = "main") { return TrayIconSpec{id, test_image(), "Dovize", rec_.handler()}; }

  PrivateBus bus_;
  Recorder rec_;
};

TEST_F(SniTrayTest, RegistersWithARunningWatcherAndAnswersItsHost) {
  // Started before the tray so that registration can happen within add_icon; true means that the
  // watcher reports a host.
  TestWatcher watcher(bus_.address(), true);
  ASSERT_TRUE(watcher.error().empty()) << watcher.error();
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->watcher_present());
  EXPECT_TRUE(tray->has_host());
  EXPECT_EQ(tray->host_problem(), "");

  auto icon = tray->add_icon(spec());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ((*icon)->id(), "main");
  // Registered before add_icon returned, under the item's own name.
  auto regs = watcher.registrations();
  ASSERT_EQ(regs.size(), 1u);
  const std::string service = regs[0].service;
  // The name carries the process id; what follows the second hyphen is left open.
  EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << service;
  EXPECT_FALSE(regs[0].sender.empty());

  // What a host reads.
  EXPECT_EQ(watcher.string_property(service, "Id"), "dovize");
  EXPECT_EQ(watcher.string_property(service, "Title"), "Dovize");
  EXPECT_EQ(watcher.string_property(service, "Status"), "Active");
  EXPECT_EQ(watcher.string_property(service, "Category"), "ApplicationStatus");
  EXPECT_EQ(watcher.string_property(service, "Menu"), "/NO_DBUSMENU");
  EXPECT_EQ(watcher.string_property(service, "ItemIsMenu"), "false");
  GVariant* tip = watcher.property(service, "ToolTip");
  ASSERT_NE(tip, nullptr);
  const gchar* tip_title = nullptr;
  // Child 2 is the title, after the icon name and the pixmaps. "&s" borrows the string from tip,
  // so it must be compared before tip is released.
  g_variant_get_child(tip, 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, "Dovize");
  g_variant_unref(tip);

  GVariant* pixmaps = watcher.property(service, "IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  // "@ay" hands out a reference of its own to the byte array, which is why bytes needs its own
  // unref besides the one for pixmaps.
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  EXPECT_EQ(w, 32);
  EXPECT_EQ(h, 32);
  gsize n = 0;
  // data points into bytes and is valid only until that is released; n counts elements of size 1,
  // that is, bytes.
  auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  // Fatal, because the checks below index from both ends of the buffer.
  ASSERT_EQ(n, 32u * 32u * 4u);
  // ARGB in network byte order.
  EXPECT_EQ((std::vector<int>{data[0], data[1], data[2], data[3]}), (std::vector<int>{4, 1, 2, 3}));
  // Alpha moves to the front: RGBA (10, 20, 30, 255) is sent as 255, 10, 20, 30.
  EXPECT_EQ((std::vector<int>{data[n - 4], data[n - 3], data[n - 2], data[n - 1]}),
            (std::vector<int>{255, 10, 20, 30}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);

  // The host's calls become released clicks at the host's position.
  struct Case {
    const char* method;
    int x, y;
    TrayButton button;
  } cases[] = {{"Activate", 100, 200, TrayButton::left},
               {"ContextMenu", 1800, 1060, TrayButton::right},
               {"SecondaryActivate", -5, 7, TrayButton::middle}};
  for (const auto& c : cases) {
    // The count before the call is also the index of the event that the call will add.
    auto before = rec_.count();
    EXPECT_EQ(watcher.call_item(service, c.method, c.x, c.y), "") << c.method;
    // The call's answer may be back before the event is recorded, hence the wait.
    ASSERT_TRUE(wait_until([&] { return rec_.count() == before + 1; })) << c.method;
    auto e = rec_.at(before);
    EXPECT_EQ(e.id, "main");
    EXPECT_EQ(e.kind, TrayEventKind::click);
    EXPECT_EQ(e.button, c.button) << c.method;
    EXPECT_EQ(e.state, TrayButtonState::released);
    EXPECT_EQ(e.x, c.x);
    EXPECT_EQ(e.y, c.y);
  }
  // Scrolling is answered and ignored.
  EXPECT_EQ(watcher.call(service, "Scroll", g_variant_new("(is)", 120, "vertical")), "");
  // A click after the scroll shows that the scroll left nothing behind: an event from it would
  // take index 3 or bring the number posted to 5.
  EXPECT_EQ(watcher.call_item(service, "Activate", 1, 1), "");
  ASSERT_TRUE(wait_until([&] { return rec_.count() == 4; }));
  EXPECT_EQ(rec_.at(3).button, TrayButton::left);
  {
    std::lock_guard lock(rec_.m);
    EXPECT_EQ(rec_.posted, 4) << "every event went through post";
  }

  // No title has been set on its own here, so the tooltip text serves as Title too.
  ASSERT_TRUE((*icon)->set_tooltip("Dovize (recording)"));
  EXPECT_EQ(watcher.string_property(service, "Title"), "Dovize (recording)");

  // One icon per id.
  auto twice = tray->add_icon(spec());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), "a tray icon with id `main` already exists");
  // Still one: the duplicate was refused without a second registration at the watcher.
  EXPECT_EQ(watcher.registrations().size(), 1u);
}

// A changed image, title or visibility is what a host reads next, and each
// change is announced with the signal a host listens for.
TEST_F(SniTrayTest, ImageTitleAndVisibilityReachTheHostWithTheirSignals) {
  TestWatcher watcher(bus_.address(), true);
  ASSERT_TRUE(watcher.error().empty()) << watcher.error();
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  auto icon = tray->add_icon(spec());
  ASSERT_TRUE(icon) << icon.error();
  // The look functions are reached through a second interface of the same object. The pointer owns
  // nothing, so icon has to stay alive as long as look is used.
  auto* look = dynamic_cast<TrayIconLook*>(icon->get());
  ASSERT_NE(look, nullptr);
  auto regs = watcher.registrations();
  ASSERT_EQ(regs.size(), 1u);
  const std::string service = regs[0].service;
  // Must precede the first change, or its signal would be missed. The signals are followed by the
  // connection that registered the item, not by the item's service name.
  watcher.watch_item_signals(regs[0].sender);
  using Signal = TestWatcher::ItemSignal;
  // Waits for at least as many signals as wanted, then compares the whole list in order. The list
  // is never cleared, so a later check has to repeat the signals of the earlier one.
  auto signals_are = [&](std::vector<Signal> want) {
    bool same = wait_until([&] { return watcher.item_signals().size() >= want.size(); });
    return same && watcher.item_signals() == want;
  };

  // A title of its own; the tooltip then changes the tooltip only.
  ASSERT_TRUE(look->set_title(std::string("Dovize · recording")));
  EXPECT_EQ(watcher.string_property(service, "Title"), "Dovize · recording");
  ASSERT_TRUE((*icon)->set_tooltip("Listening"));
  EXPECT_EQ(watcher.string_property(service, "Title"), "Dovize · recording");
  EXPECT_TRUE(signals_are({{"NewTitle", ""}, {"NewToolTip", ""}}));
  // No title: the tooltip is the title again.
  ASSERT_TRUE(look->set_title(std::nullopt));
  EXPECT_EQ(watcher.string_property(service, "Title"), "Listening");

  // Hidden: Passive, once; shown: Active.
  ASSERT_TRUE(look->set_visible(false));
  // Setting the state it already has succeeds but announces nothing, so the list below holds a
  // single Passive.
  ASSERT_TRUE(look->set_visible(false));
  EXPECT_EQ(watcher.string_property(service, "Status"), "Passive");
  ASSERT_TRUE(look->set_visible(true));
  EXPECT_EQ(watcher.string_property(service, "Status"), "Active");

  // A 2 x 1 image, then none.
  RgbaImage small{2, 1, {255, 0, 0, 128, 0, 0, 255, 255}};
  // RGBA (255, 0, 0, 128) becomes 80 ff 00 00 and (0, 0, 255, 255) becomes ff 00 00 ff.
  ASSERT_TRUE(look->set_image(small));
  EXPECT_EQ(watcher.string_property(service, "IconPixmap"),
            "[(2, 1, [0x80, 0xff, 0x00, 0x00, 0xff, 0x00, 0x00, 0xff])]");
  // An empty image yields an empty list, not an entry of size 0 x 0, and is still announced with
  // NewIcon.
  ASSERT_TRUE(look->set_image(RgbaImage{}));
  EXPECT_EQ(watcher.string_property(service, "IconPixmap"), "[]");
  EXPECT_TRUE(signals_are({{"NewTitle", ""},
                           {"NewToolTip", ""},
                           {"NewTitle", ""},
                           {"NewStatus", "('Passive',)"},
                           {"NewStatus", "('Active',)"},
                           {"NewIcon", ""},
                           {"NewIcon", ""}}))
      << "got " << watcher.item_signals().size() << " signals";

  // After the tray is gone the icon answers so.
  tray.reset();
  // The icon object is still held here but does not keep the tray alive; a call on it returns an
  // error.
  EXPECT_EQ(look->set_visible(false).error(), "The tray icon is gone");
}

TEST_F(SniTrayTest, WithoutAWatcherTheIconWaitsForOne) {
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->watcher_present());
  EXPECT_FALSE(tray->has_host());
  EXPECT_EQ(tray->host_problem(), "no tray host: no StatusNotifierWatcher on the session bus");
  auto icon = tray->add_icon(spec());
  // A missing watcher does not make add_icon fail: the icon is kept and offered once a watcher
  // appears.
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_FALSE(tray->has_host());

  {
    // Lives only to the end of this block; its destruction is what takes the watcher off the bus.
    TestWatcher watcher(bus_.address(), true);
    ASSERT_TRUE(watcher.error().empty()) << watcher.error();
    ASSERT_TRUE(wait_until([&] { return watcher.registrations().size() == 1; })) << "the icon never registered";
    ASSERT_TRUE(wait_until([&] { return tray->has_host(); }));
    auto service = watcher.registrations()[0].service;
    EXPECT_EQ(watcher.call_item(service, "ContextMenu", 1800, 1060), "");
    ASSERT_TRUE(wait_until([&] { return rec_.count() == 1; }));
    EXPECT_EQ(rec_.at(0).button, TrayButton::right);
    EXPECT_EQ(rec_.at(0).x, 1800);
    EXPECT_EQ(rec_.at(0).y, 1060);
  }
  // The watcher left the bus.
  ASSERT_TRUE(wait_until([&] { return !tray->watcher_present(); }));
  EXPECT_FALSE(tray->has_host());

  // A new watcher gets the icon again.
  TestWatcher second(bus_.address(), true);
  ASSERT_TRUE(wait_until([&] { return second.registrations().size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return tray->has_host(); }));
  // The listener hears of a change right after has_host() shows it.
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard lock(rec_.m);
    return rec_.host_changes.size() >= 3;
  }));
  std::lock_guard lock(rec_.m);
  // Only changes are reported: the first watcher came, it left, the second came. The initial state
  // without a host is not in the list.
  EXPECT_EQ(rec_.host_changes, (std::vector<bool>{true, false, true}));
}

TEST_F(SniTrayTest, AWatcherWithoutAHostIsNoTrayHost) {
  TestWatcher watcher(bus_.address(), false);
  ASSERT_TRUE(watcher.error().empty()) << watcher.error();
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  EXPECT_TRUE(tray->watcher_present());
  EXPECT_FALSE(tray->has_host());
  EXPECT_EQ(tray->host_problem(), "no tray host: the StatusNotifierWatcher has no StatusNotifierHost");
  ASSERT_TRUE(tray->add_icon(spec()));
  // The icon is registered even though no host is there to show it yet.
  EXPECT_EQ(watcher.registrations().size(), 1u);

  // A host that comes or goes later is noticed while the watcher stays the same.
  watcher.set_host(true);
  ASSERT_TRUE(wait_until([&] { return tray->has_host(); }));
  watcher.set_host(false);
  ASSERT_TRUE(wait_until([&] { return !tray->has_host(); }));
  EXPECT_TRUE(tray->watcher_present());
}

// A watcher that refuses the icon, or does not answer in time, is no tray
// host: the icon stays exported (the shell falls back to the X system tray)
// and the next watcher gets it.
TEST_F(SniTrayTest, ARefusingOrSilentWatcherIsNoHostAndTheNextWatcherGetsTheIcon) {
  // Both rounds share one bus. The tray and the second watcher end with the loop body, so the next
  // round starts without a watcher and with the id free again.
  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent watcher" : "refusing watcher");
    // Declared outside the block so that the tray outlives the watcher that did not take its icon.
    std::shared_ptr<SniTray> tray;
    {
      TestWatcher watcher(bus_.address(), true);
      ASSERT_TRUE(watcher.error().empty()) << watcher.error();
      if (silent)
        watcher.stay_silent(true);
      else
        watcher.refuse_registrations(true);
      SniTrayOptions options;
      options.bus_address = bus_.address();
      options.post = rec_.post();
      // Bounds the wait for the silent watcher's answer, and is why the options are filled in here
      // instead of by make_tray.
      options.call_timeout = std::chrono::milliseconds(300);
      auto created = SniTray::create(options);
      ASSERT_TRUE(created) << created.error();
      tray = *created;
      // This handle ends with the block, yet the next watcher is still offered the item, so the
      // tray itself keeps it.
      auto icon = tray->add_icon(spec());
      ASSERT_TRUE(icon) << icon.error();
      // The watcher does report a host, but that is not enough: it must also have taken the icon.
      EXPECT_FALSE(tray->has_host());
      EXPECT_EQ(tray->host_problem(), "no tray host: the StatusNotifierWatcher did not take the tray icon");
      EXPECT_TRUE(watcher.registrations().empty());
      // The id stays taken by the waiting icon.
      EXPECT_FALSE(tray->add_icon(spec()));
    }
    // The tray has to see the old watcher leave first, so that the next one counts as a new
    // arrival.
    ASSERT_TRUE(wait_until([&] { return !tray->watcher_present(); }));
    TestWatcher next(bus_.address(), true);
    ASSERT_TRUE(wait_until([&] { return next.registrations().size() == 1; })) << "the icon was not offered again";
    ASSERT_TRUE(wait_until([&] { return tray->has_host(); }));
  }
}

TEST(SniTrayBus, NoSessionBusIsAnErrorAndNothingIsStarted) {
  testing::TempDir runtime;
  // Together with the empty runtime directory this removes both places that are searched, so a
  // session bus of the machine running the test cannot be found.
  testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testing::ScopedEnv rt("XDG_RUNTIME_DIR", runtime.path().string());
  EXPECT_EQ(session_bus_address(), "");
  auto tray = SniTray::create({});
  ASSERT_FALSE(tray);
  EXPECT_EQ(tray.error(), "no D-Bus session bus");

  // The user bus socket under $XDG_RUNTIME_DIR counts; a plain file does not.
  { std::ofstream(runtime / "bus") << "not a socket"; }
  EXPECT_EQ(session_bus_address(), "");
  // bind() fails when the path already exists, so the plain file has to go first.
  std::filesystem::remove(runtime / "bus");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto path = (runtime / "bus").string();
  // Strictly less, so that at least one zero byte of addr remains to end the copied path.
  ASSERT_LT(path.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  // bind() alone creates the socket file. Nothing listens on it, so the address below is found
  // without a connection being made.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(session_bus_address(), "unix:path=" + path);
  ::close(fd);

  // The variable wins over the socket file, which is still there because closing the descriptor
  // does not remove it.
  testing::ScopedEnv set("DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/run/elsewhere"));
  EXPECT_EQ(session_bus_address(), "unix:path=/run/elsewhere");
}

}  // namespace
}  // namespace dovize::platform
