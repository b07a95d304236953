#include "config/codex_network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/unicode.hpp"

namespace dovize::config {

namespace {

void remove_proxy_variables(Environment& env) {
  for (auto name : kProxyVariables) env.erase(std::string(name));
}

void set_proxy_variables(Environment& env, const std::string& url, const std::string& bypass) {
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = url;
  env["NO_PROXY"] = bypass;
  env["no_proxy"] = bypass;
}

// "http://host:port" (an optional path after it) into host and port.
bool host_and_port(std::string_view url, std::string& host, std::uint16_t& port) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  auto colon = url.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  host = std::string(url.substr(0, colon));
  auto digits = url.substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  return ec == std::errc() && end == digits.data() + digits.size() && port != 0;
}

}  // namespace

bool tcp_connect_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool accepted = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    accepted = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      accepted = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return accepted;
}

CodexProxyChoice apply_codex_network(const CodexNetworkSettings& settings, Environment& env, const ConnectProbe& probe,
                                     const AutoProxyCandidates& candidates) {
  CodexProxyChoice choice;
  choice.mode = normalize_codex_proxy_mode(settings.proxy_mode.value_or(""));
  std::string bypass(unicode::trim(settings.no_proxy.value_or("")));
  if (bypass.empty()) bypass = std::string(kCodexDefaultNoProxy);

  if (choice.mode == "manual") {
    std::string url(unicode::trim(settings.proxy_url.value_or("")));
    if (!url.empty()) {
      set_proxy_variables(env, url, bypass);
      choice.url = url;
      return choice;
    }
  }
  if (choice.mode == "manual" || choice.mode == "disabled") {
    remove_proxy_variables(env);
    choice.removed = true;
    return choice;
  }
  for (const auto& url : candidates.urls) {
    std::string host;
    std::uint16_t port = 0;
    if (!host_and_port(url, host, port) || !probe(host, port, candidates.limit)) continue;
    set_proxy_variables(env, url, bypass);
    choice.url = url;
    return choice;
  }
  return choice;
}

}  // namespace dovize::config
