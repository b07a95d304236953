#include "ai/common/transport_errors.hpp"

#include "ai/common/provider_errors.hpp"
#include "ai/common/shared_clients.hpp"
#include "core/log.hpp"

namespace dovize::ai {

void log_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed_client) {
  if (!log::logger()->should_log(spdlog::level::warn)) return;
  auto mode = http_clients().current_proxy_mode();
  log::warn("[{}] transport_retry provider=darovorurevu_api proxy_mode={} http_route={} refreshed_client={} error={}",
            tag, mode.text(), mode.route_label(), refreshed_client ? "true" : "false",
            sanitize_error_text(error_text));
}

}  // namespace dovize::ai
