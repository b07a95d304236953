// The application's own scheme: its pages and their resources served from
// the shell's asset source, and navigation kept on it (links the user
// follows to the web or to mail open in the system's handler, everything
// else is refused).
#include "platform/linux/gtk_shell_impl.hpp"

#include "core/unicode.hpp"

namespace dovize::platform {

namespace {

// The text before the first colon, lower-cased so that the comparisons in on_decide_policy() match
// any spelling: "HTTPS:" gives "https". Text without a colon gives an empty scheme, which matches
// none of them.
std::string scheme_of(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  return unicode::ascii_lower(uri.substr(0, colon));
}

}  // namespace

// Compares the scheme with its "://", so a longer scheme name that merely begins the same does not
// match. The host is not looked at, and a null address counts as foreign.
bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.starts_with(std::string(kPageScheme) + "://");
}

void GtkShellImpl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShellImpl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = self->assets_->find(path ? path : "/");
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // g_bytes_new() copies the data, so the stream stays readable after `asset` goes out of scope,
  // even if WebKit reads it later.
  auto* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  auto* stream = g_memory_input_stream_new_from_bytes(bytes);
  auto* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  if (!asset->headers.empty()) {
    auto* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : asset->headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Returns FALSE only for decisions about responses, which WebKit then settles by its default; the
// others are settled here and return TRUE.
gboolean GtkShellImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer data) {
  auto* r = static_cast<WindowRec*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto* request = webkit_navigation_action_get_request(nav);
  const char* uri = webkit_uri_request_get_uri(request);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_uri(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Requests for a new window end here even for an own page, since no second view is made for
  // them; those are dropped without a warning.
  webkit_policy_decision_ignore(decision);
  std::string target = uri ? uri : "";
  auto scheme = scheme_of(target);
  bool user = webkit_navigation_action_is_user_gesture(nav);
  // Without a user gesture a web address is refused too, so a script cannot open the browser by
  // itself.
  if (user && (scheme == "http" || scheme == "https" || scheme == "mailto")) {
    if (auto st = r->shell->open_external(target); !st)
      log::warn("[Shell] Failed to open link in the browser: {}", st.error());
  } else if (!is_own_uri(uri)) {
    // Logs the scheme alone, which keeps the full address out of the log.
    log::warn("[Shell] Refused navigation outside the application (scheme {})", scheme);
  }
  return TRUE;
}

}  // namespace dovize::platform
