// ws-probe --mode auto|system|none|manual=URL [--ca FILE] [--text TEXT] URL
// Opens the WebSocket through the chosen proxy mode, sends one text message,
// prints what comes back (up to one message) and closes. Log lines go to the
// console at debug level.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "asr/cloud/ws_proxy.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"

using namespace dovize;

namespace {

int usage() {
  std::cerr << "usage: ws-probe --mode auto|system|none|manual=PROXY_URL [--ca FILE] [--text TEXT] URL\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "auto", ca, text = "ping from ws-probe", url;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "--ca" && i + 1 < argc) {
      ca = argv[++i];
    } else if (a == "--text" && i + 1 < argc) {
      text = argv[++i];
    } else if (!a.empty() && a[0] != '-' && url.empty()) {
      url = a;
    } else {
      return usage();
    }
  }
  if (url.empty()) return usage();
  net::ProxySettings settings;
  if (mode.rfind("manual=", 0) == 0) {
    settings.proxy_mode = "manual";
    settings.proxy_url = mode.substr(7);
  } else {
    settings.proxy_mode = mode;
  }
  if (auto s = net::http_clients().apply_proxy_mode(settings); !s.ok()) {
    std::cerr << "proxy mode: " << s.error() << "\n";
    return 2;
  }
  log::set_level(log::Level::debug);

  Runtime rt(2);
  auto task = rt.spawn([&]() -> Task<int> {
    asr::cloud::WsConnectOptions options;
    options.ca_file = ca;
    auto r = co_await asr::cloud::ws_connect(std::string_view(url), options);
    if (!r.ok()) {
      std::cout << "failed: " << r.error << "\n";
      if (r.http_error) std::cout << "status: " << r.response.status << "\n";
      co_return 1;
    }
    std::cout << "open: " << r.response.status << "\n";
    if (auto s = co_await r.connection->send(asr::cloud::WsMessage::text(text)); !s.ok()) {
      std::cout << "send failed: " << s.error() << "\n";
      co_return 1;
    }
    // Nothing within the wait; else the read's result, which at the end of
    // the stream holds no message.
    auto waited = co_await with_timeout(r.connection->receive(), std::chrono::seconds(10));
    if (!waited) {
      std::cout << "no answer within 10 s\n";
    } else if (!waited->ok()) {
      std::cout << "receive failed: " << waited->error() << "\n";
    } else if (const std::optional<asr::cloud::WsMessage>& message = **waited; !message) {
      std::cout << "end of stream\n";
    } else {
      std::cout << "received " << message->data.size() << " bytes: " << message->data << "\n";
    }
    co_await r.connection->close();
    co_return 0;
  });
  auto result = task.join(std::chrono::seconds(60));
  if (!result || !result->ok()) {
    std::cerr << "probe did not finish\n";
    return 1;
  }
  return **result;
}
