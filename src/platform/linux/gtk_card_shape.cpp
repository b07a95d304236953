#include "platform/linux/gtk_card_shape.hpp"

#include "core/json/message.hpp"

#include <algorithm>
#include <cmath>

namespace dovize::platform::card_shape {

namespace {

constexpr std::size_t kMaxBoxes = 64;
constexpr int kMaxSide = 1 << 15;  // no window is larger

int clamp_side(double v) { return static_cast<int>(std::clamp(v, double{-kMaxSide}, double{kMaxSide})); }

}  // namespace

std::vector<RoundedBox> parse_report(std::string_view json_text) {
  std::vector<RoundedBox> out;
  auto parsed = json::parse_message(json_text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (out.size() >= kMaxBoxes) break;
    if (!item.is_array() || item.size() != 5) continue;
    bool numbers = true;
    for (const auto& v : item) numbers = numbers && v.is_number() && std::isfinite(v.get<double>());
    if (!numbers) continue;
    RoundedBox b;
    b.x = clamp_side(std::floor(item[0].get<double>()));
    b.y = clamp_side(std::floor(item[1].get<double>()));
    b.width = clamp_side(std::ceil(item[0].get<double>() + item[2].get<double>())) - b.x;
    b.height = clamp_side(std::ceil(item[1].get<double>() + item[3].get<double>())) - b.y;
    b.radius = clamp_side(std::round(item[4].get<double>()));
    if (b.width <= 0 || b.height <= 0) continue;
    out.push_back(b);
  }
  return out;
}

std::vector<Rect> shape_rects(const std::vector<RoundedBox>& boxes) {
  std::vector<Rect> out;
  for (const auto& b : boxes) {
    if (b.width <= 0 || b.height <= 0) continue;
    const int r = std::clamp(b.radius, 0, std::min(b.width, b.height) / 2);
    // The rows of the top and bottom corners, then one block between them.
    for (int row = 0; row < r; ++row) {
      const double dy = r - (row + 0.5);
      const double dx = std::sqrt(std::max(0.0, double(r) * r - dy * dy));
      const int inset = static_cast<int>(std::ceil(r - dx - 0.5));
      const int width = b.width - 2 * inset;
      if (width <= 0) continue;
      out.push_back({b.x + inset, b.y + row, width, 1});
      out.push_back({b.x + inset, b.y + b.height - 1 - row, width, 1});
    }
    if (b.height - 2 * r > 0) out.push_back({b.x, b.y + r, b.width, b.height - 2 * r});
  }
  return out;
}

bool has_alpha_compositing(GdkScreen* screen) {
  return screen && gdk_screen_get_rgba_visual(screen) && gdk_screen_is_composited(screen);
}

void apply(GtkWidget* window, const std::vector<Rect>& rects) {
  cairo_region_t* region = cairo_region_create();
  for (const auto& r : rects) {
    cairo_rectangle_int_t c{r.x, r.y, r.width, r.height};
    cairo_region_union_rectangle(region, &c);
  }
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
}

const char* reporter_script() {
  // Walks the page with the opacity each element inherits; an element counts
  // as painted when it has a background, a border, text of its own or is a
  // picture. A box inside a painted ancestor's box adds nothing and is left
  // out, which keeps a report to a few boxes.
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.dovizeShape;
  if (!channel || window.__DOVIZE_SHAPE__) return;
  window.__DOVIZE_SHAPE__ = true;
  function alphaOf(colour) {
    if (!colour || colour === 'transparent') return 0;
    var m = /rgba?\(([^)]*)\)/.exec(colour);
    if (!m) return 1;
    var parts = m[1].split(/[\s,\/]+/).filter(function (p) { return p.length; });
    return parts.length > 3 ? parseFloat(parts[3]) : 1;
  }
  function radiusOf(cs, w, h) {
    var text = cs.borderTopLeftRadius || '0';
    var v = parseFloat(text) || 0;
    if (text.indexOf('%') >= 0) v = v / 100 * Math.min(w, h);
    return Math.min(v, Math.min(w, h) / 2);
  }
  function ownText(el) {
    for (var n = el.firstChild; n; n = n.nextSibling)
      if (n.nodeType === 3 && n.nodeValue.trim().length) return true;
    return false;
  }
  function painted(el, cs) {
    var tag = el.tagName;
    if (tag === 'IMG' || tag === 'svg' || tag === 'CANVAS' || tag === 'VIDEO') return true;
    if (alphaOf(cs.backgroundColor) > 0 || (cs.backgroundImage && cs.backgroundImage !== 'none')) return true;
    if (parseFloat(cs.borderTopWidth) > 0 && cs.borderTopStyle !== 'none' && alphaOf(cs.borderTopColor) > 0) return true;
    return ownText(el) && alphaOf(cs.color) > 0;
  }
  function inside(b, outer) {
    var inset = outer[4] * 0.3;
    return b[0] >= outer[0] + inset && b[1] >= outer[1] + inset &&
      b[0] + b[2] <= outer[0] + outer[2] - inset && b[1] + b[3] <= outer[1] + outer[3] - inset;
  }
  function collect(el, opacity, holders, out) {
    var cs = getComputedStyle(el);
    if (cs.display === 'none') return;
    opacity *= parseFloat(cs.opacity);
    if (!(opacity > 0.01)) return;
    var mine = holders;
    if (cs.visibility !== 'hidden' && painted(el, cs)) {
      var r = el.getBoundingClientRect();
      var x0 = Math.max(0, r.left), y0 = Math.max(0, r.top);
      var x1 = Math.min(window.innerWidth, r.right), y1 = Math.min(window.innerHeight, r.bottom);
      if (x1 > x0 && y1 > y0) {
        var box = [x0, y0, x1 - x0, y1 - y0, radiusOf(cs, r.width, r.height)];
        var covered = holders.some(function (h) { return inside(box, h); });
        if (!covered) { out.push(box); mine = holders.concat([box]); }
      }
    }
    if (el.tagName === 'svg') return;
    for (var c = el.firstElementChild; c; c = c.nextElementSibling) collect(c, opacity, mine, out);
  }
  var last = null;
  function report() {
    if (!document.documentElement) return;
    var boxes = [];
    collect(document.documentElement, 1, [], boxes);
    var text = JSON.stringify(boxes.slice(0, 64).map(function (b) {
      return b.map(function (v) { return Math.round(v * 100) / 100; });
    }));
    if (text === last) return;
    last = text;
    try { Promise.resolve(channel.postMessage(text)).catch(function () {}); } catch (e) {}
  }
  // A report follows every change that can move a box: the page's DOM, a
  // load, the window's size, pointer and focus states. While a CSS animation
  // or transition runs, boxes move without any of them, so the page is
  // walked every 100 ms until none runs; an idle page is not walked at all.
  // Reports come at most every 100 ms.
  var timer = null, lastAt = -1e9;
  function animating() {
    if (!document.getAnimations) return true;
    return document.getAnimations().some(function (a) { return a.playState === 'running'; });
  }
  function tick() {
    timer = null;
    lastAt = performance.now();
    report();
    if (animating()) schedule();
  }
  function schedule() {
    if (timer !== null) return;
    timer = setTimeout(tick, Math.max(0, lastAt + 100 - performance.now()));
  }
  ['transitionrun', 'transitionend', 'transitioncancel', 'animationstart', 'animationend', 'animationcancel', 'load',
   'resize', 'pointerover', 'pointerout', 'pointerdown', 'pointerup', 'focusin', 'focusout'].forEach(function (name) {
    window.addEventListener(name, schedule, true);
  });
  document.addEventListener('DOMContentLoaded', schedule);
  if (document.fonts && document.fonts.addEventListener) document.fonts.addEventListener('loadingdone', schedule);
  if (window.MutationObserver)
    new MutationObserver(schedule).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  else
    setInterval(report, 100);
  tick();
})();)JS";
}

}  // namespace dovize::platform::card_shape
