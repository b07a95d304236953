// Internal: the HTTP-client route of the connector. The shared HTTP client
// opens the connection (its proxy rule, an HTTPS proxy's TLS, the target's
// TLS); Beast runs the handshake and the framing over it.
#pragma once

#include <cstdint>
#include <string>

#include "asr/cloud/ws_proxy.hpp"

namespace dovize::asr::cloud {

Task<WsConnectResult> ws_http_client_upgrade(const WsRequest& request, const char* mode_label, const std::string& host,
                                             uint16_t port, const WsConnectOptions& options);

// "系统代理" for system, "自定义代理" for manual, "代理" otherwise.
const char* ws_proxy_label(std::string_view mode_label);

}  // namespace dovize::asr::cloud
