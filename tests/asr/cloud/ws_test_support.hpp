// What the connector tests share: a runtime to run coroutines on, the
// process-wide proxy mode, a capture of every log line of the run that is
// checked for secrets at the end, and an echo exchange.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <memory>
#include <string>
#include <vector>

#include "asr/cloud/ws_proxy.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"
#include "peers/test_ca.hpp"
#include "peers/ws_peer.hpp"

namespace dovize::asr::cloud::testing {

using namespace std::chrono_literals;

// Strings that must never reach a log line: filled by the tests.
inline std::vector<std::string>& forbidden_in_logs() {
  static std::vector<std::string> v;
  return v;
}

class WholeRunLog : public ::testing::Environment {
 public:
  void SetUp() override { capture_ = std::make_unique<log::ScopedCapture>(); }
  void TearDown() override {
    for (const auto& secret : forbidden_in_logs()) EXPECT_FALSE(capture_->contains(secret)) << secret;
    capture_.reset();
  }

 private:
  std::unique_ptr<log::ScopedCapture> capture_;
};

inline Runtime& runtime() {
  static Runtime rt(4);
  return rt;
}

template <class T>
T run(Task<T> task, std::chrono::seconds limit = 30s) {
  auto handle = runtime().spawn(std::move(task));
  auto r = handle.join(limit);
  if (!r) throw std::runtime_error("task did not end in time");
  if (!r->ok()) throw std::runtime_error(r->error());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

inline const dovize::testing::TestCa& test_ca() {
  static dovize::testing::TestCa ca;
  return ca;
}

inline void set_mode(std::optional<std::string> mode, std::optional<std::string> url = std::nullopt) {
  ASSERT_TRUE(net::http_clients().apply_proxy_mode(net::ProxySettings{std::move(mode), std::move(url)}).ok());
}

inline WsConnectOptions trusting_test_ca() {
  WsConnectOptions o;
  o.ca_file = test_ca().ca_file();
  return o;
}

inline size_t open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Echoes a text, a binary and an empty binary message, then asks the peer
// to close and sees its close 1000 "done" and the end of the stream.
inline Task<std::string> echo_exchange(WsConnection& c) {
  std::string trace;
  auto expect = [&](const Result<std::optional<WsMessage>>& got, WsMessage::Kind kind, const std::string& data) {
    if (!got.ok()) {
      trace += "error:" + got.error() + ";";
      return;
    }
    if (!*got) {
      trace += "end;";
      return;
    }
    if ((*got)->kind != kind || (*got)->data != data) trace += "unexpected:" + (*got)->data + ";";
  };
  if (auto s = co_await c.send(WsMessage::text("hello 你好")); !s.ok()) co_return "send:" + s.error();
  expect(co_await c.receive(), WsMessage::Kind::Text, "hello 你好");
  std::string bytes("\x00\x01\xfe\xff", 4);
  if (auto s = co_await c.send(WsMessage::binary(bytes)); !s.ok()) co_return "send:" + s.error();
  expect(co_await c.receive(), WsMessage::Kind::Binary, bytes);
  if (auto s = co_await c.send(WsMessage::binary("")); !s.ok()) co_return "send:" + s.error();
  expect(co_await c.receive(), WsMessage::Kind::Binary, "");
  if (auto s = co_await c.send(WsMessage::text("close please")); !s.ok()) co_return "send:" + s.error();
  auto closing = co_await c.receive();
  if (!closing.ok() || !*closing || (*closing)->kind != WsMessage::Kind::Close || !(*closing)->close)
    trace += "no close;";
  else if ((*closing)->close->code != 1000 || (*closing)->close->reason != "done")
    trace += "close " + std::to_string((*closing)->close->code) + " " + (*closing)->close->reason + ";";
  auto after = co_await c.receive();
  if (!after.ok() || *after) trace += "no end;";
  co_return trace;
}

}  // namespace dovize::asr::cloud::testing
