/*
 * Decides whether a failed connection attempt is worth repeating. An HTTP refusal is judged by its
 * status alone; every other failure goes to the text check, which scans two marker lists in a
 * fixed order. Both functions are stateless, and counting or delaying the attempts is left to the
 * caller.
 */
#include "asr/cloud/connect_retry.hpp"

#include <string>

#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

bool is_retryable_connect_error_text(std::string_view error) {
  static constexpr std::string_view kRefusing[] = {
      "auth_expired",  "not_logged_in", "quota_exceeded", "invalid_code", "api key",     "access token",
      "invalid token", "token invalid", "unauthorized",   "forbidden",    "bad request", "not found",
      "invalid url",   "unsupported",   "quota",          "400",          "401",         "403",
      "404",           "未配置",        "未登录",         "认证",         "鉴权",        "权限",
      "额度",          "配额",          "缺少",           "不支持",       "格式无效",    "不能为空"};
  static constexpr std::string_view kTransient[] = {"timeout",
                                                    "timed out",
                                                    "connection",
                                                    "connect",
                                                    "network",
                                                    "transport",
                                                    "dns",
                                                    "tcp",
                                                    "tls",
                                                    "proxy",
                                                    "tunnel",
                                                    "os error",
                                                    "unexpected eof",
                                                    "broken pipe",
                                                    "temporarily unavailable",
                                                    "超时",
                                                    "连接",
                                                    "网络",
                                                    "代理",
                                                    "隧道",
                                                    "握手失败",
                                                    "读取失败"};
  // The ASCII markers are written in lower case, so the text must be lowered before the search or
  // "Timed Out" would not match.
  const std::string text = unicode::to_lower(net::sanitize_error_text(error));
  // This list has to be searched first: "connection failed: 401 unauthorized" also contains
  // "connection", and the other order would repeat an attempt that was refused for its
  // credentials.
  for (auto m : kRefusing)
    if (text.find(m) != std::string::npos) return false;
  for (auto m : kTransient)
    if (text.find(m) != std::string::npos) return true;
  // Text without a known marker, including empty text, counts as permanent.
  return false;
}

bool is_retryable_connect_error(const WsConnectResult& failure) {
  if (failure.http_error) {
    // So 429 and 503 are repeated while 401 and 404 are not. The error text isn't consulted in
    // this branch, whatever markers it contains.
    const unsigned s = failure.response.status;
    return s == 408 || s == 429 || (s >= 500 && s <= 599);
  }
  return is_retryable_connect_error_text(failure.error);
}

}  // namespace dovize::asr::cloud
