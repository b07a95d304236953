// The card-shape reporter in a real WebKit page on a private Xvfb: it
// reports the painted boxes when the page changes, follows a CSS transition
// while it runs, and leaves an idle page alone (no walk of the page, which a
// window waiting hidden all day would otherwise pay for every 100 ms).
#include "app/xvfb.hpp"
#include "platform/linux/gtk_card_shape.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace dovize::platform {
namespace {

namespace fs = std::filesystem;
using dovize::testing::ScopedEnv;

// The page counts the walks: each begins at the root element.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.walks = 0;
const computed = window.getComputedStyle;
window.getComputedStyle = function (el) {
  if (el === document.documentElement) window.walks++;
  return computed.apply(this, arguments);
};
</script></head><body style="margin:0">
<div id="card" style="position:absolute;left:10px;top:20px;width:100px;height:40px;background:#fff"></div>
</body></html>)";

struct Page {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::vector<std::string> reports;
};

// Runs the main loop until `done` holds or the time is up.
bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Runs the main loop for a while: the window in which a walk that is not
// due would show.
void settle(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  pump_until([&] { return std::chrono::steady_clock::now() > until; }, std::chrono::seconds(5));
}

// The value of a script's number result.
double evaluate(WebKitWebView* view, const char* script) {
  struct Result {
    bool done = false;
    double value = -1;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (v) {
          if (jsc_value_is_number(v)) r->value = jsc_value_to_double(v);
          g_object_unref(v);
        }
        if (error) g_error_free(error);
        r->done = true;
      },
      &result);
  pump_until([&] { return result.done; }, std::chrono::seconds(30));
  return result.value;
}

bool reported(const Page& page, const std::string& boxes) {
  for (const auto& r : page.reports)
    if (r == boxes) return true;
  return false;
}

TEST(GtkCardShape, ReportsChangesFollowsTransitionsAndLeavesAnIdlePageAlone) {
  dovize::testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  dovize::testing::TempDir home;
  for (const char* d : {"config", "data", "cache", "runtime", "home"}) fs::create_directories(home / d);
  fs::permissions(home / "runtime", fs::perms::owner_all);
  ScopedEnv display("DISPLAY", x.display());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  ScopedEnv h("HOME", (home / "home").string());
  ScopedEnv compositing("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  Page page;
  auto* ucm = webkit_user_content_manager_new();
  auto* script = webkit_user_script_new(card_shape::reporter_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  g_signal_connect(ucm, "script-message-with-reply-received::dovizeShape",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     if (jsc_value_is_string(value)) {
                       gchar* text = jsc_value_to_string(value);
                       static_cast<Page*>(data)->reports.emplace_back(text ? text : "");
                       g_free(text);
                     }
                     JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
                     webkit_script_message_reply_return_value(reply, none);
                     g_object_unref(none);
                     return TRUE;
                   }),
                   &page);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "dovizeShape", nullptr);
  page.view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(ucm));
  g_object_unref(ucm);
  page.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(page.window), 400, 200);
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(page.view));
  gtk_widget_show_all(page.window);
  webkit_web_view_load_html(page.view, kPage, "about:blank");

  // The card as the page shows it at load.
  ASSERT_TRUE(pump_until([&] { return reported(page, "[[10,20,100,40,0]]"); }, std::chrono::seconds(60)))
      << "no report of the card; last: " << (page.reports.empty() ? "none" : page.reports.back());

  // Idle: no walk of the page while nothing changes (once the walks the load
  // asked for, at most 100 ms apart, are over).
  settle(300);
  const double idle_from = evaluate(page.view, "window.walks");
  ASSERT_GE(idle_from, 1);
  settle(700);
  EXPECT_EQ(evaluate(page.view, "window.walks"), idle_from) << "an idle page was walked";

  // A change of the DOM is reported.
  evaluate(page.view, "document.getElementById('card').style.width = '200px'; 0");
  EXPECT_TRUE(pump_until([&] { return reported(page, "[[10,20,200,40,0]]"); }, std::chrono::seconds(30)))
      << "the new width was not reported; last: " << page.reports.back();

  // A transition is followed while it runs, and reported where it ends.
  const std::size_t before = page.reports.size();
  evaluate(page.view,
           "const c = document.getElementById('card'); c.style.transition = 'width 1s linear';"
           "c.getBoundingClientRect(); c.style.width = '300px'; 0");
  EXPECT_TRUE(pump_until([&] { return reported(page, "[[10,20,300,40,0]]"); }, std::chrono::seconds(30)))
      << "the end of the transition was not reported; last: " << page.reports.back();
  // Reports on the way: neither the start nor the end width.
  std::size_t between = 0;
  for (std::size_t i = before; i < page.reports.size(); ++i)
    between += page.reports[i] != "[[10,20,200,40,0]]" && page.reports[i] != "[[10,20,300,40,0]]";
  EXPECT_GE(between, 1u) << "the running transition was not followed";

  // Idle again once it has ended.
  pump_until([&] { return evaluate(page.view, "document.getAnimations().length") == 0; }, std::chrono::seconds(30));
  settle(300);
  const double settled = evaluate(page.view, "window.walks");
  settle(700);
  EXPECT_EQ(evaluate(page.view, "window.walks"), settled) << "the page was walked after the transition ended";

  gtk_widget_destroy(page.window);
}

}  // namespace
}  // namespace dovize::platform
