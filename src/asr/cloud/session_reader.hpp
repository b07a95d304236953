// Reads a connection in a task of its own and queues what arrives, so a
// session may wait for the next message with any allowance: giving up a
// wait never cuts a read short (a read cut mid-frame would break the
// stream), and the message is there for the next wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "asr/cloud/ws_connection.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::asr::cloud {

class SessionReader {
 public:
  using Item = Result<std::optional<WsMessage>>;  // a message, the end of the stream, a failure

  explicit SessionReader(std::shared_ptr<WsConnection> connection);
  // Closes the connection, which ends the reading task (a read in flight
  // is never cut short: it ends with the connection).
  ~SessionReader();
  SessionReader(const SessionReader&) = delete;
  SessionReader& operator=(const SessionReader&) = delete;

  // The next item, or nothing when none arrived within `wait`. The reading
  // task starts with the first call; it ends after the end of the stream or
  // a failure, which is then handed out to every later call.
  Task<std::optional<Item>> next(std::chrono::nanoseconds wait);
  const WsConnection& connection() const { return *connection_; }

  struct State;

 private:
  std::shared_ptr<WsConnection> connection_;
  std::shared_ptr<State> state_;
  std::optional<Executor> executor_;  // the reading task's, once started
  TaskHandle<void> task_;
};

}  // namespace dovize::asr::cloud
