// Sending a request from a task: the blocking transfer runs on the blocking
// pool; aborting the task aborts the transfer (the request's cancel flags
// are replaced by one that the abort raises and by `caller_cancel`). A
// caller's own flag goes as `caller_cancel`: the transfer ends as soon as it
// is raised, and the job keeps it alive while the transfer may look at it.
#pragma once

#include <atomic>
#include <memory>

#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::net {

Task<Result<HttpResponse>> send_async(HttpClient client, HttpRequest request,
                                      std::shared_ptr<const std::atomic<bool>> caller_cancel = nullptr);

// The same in two steps, for a caller with work to do while the transfer
// runs: start_send() hands the transfer to the pool, answer() waits for it.
// A send dropped before its answer was awaited is aborted.
class SendInFlight {
 public:
  SendInFlight() = default;
  SendInFlight(SendInFlight&&) noexcept = default;
  SendInFlight& operator=(SendInFlight&&) noexcept;
  ~SendInFlight();

  // Once only; aborting the awaiting task aborts the transfer.
  Task<Result<HttpResponse>> answer();

  struct Owned;

 private:
  friend Task<SendInFlight> start_send(HttpClient, HttpRequest, std::shared_ptr<const std::atomic<bool>>);
  void abort_unanswered();
  std::shared_ptr<Owned> owned_;
  PendingCall<Result<HttpResponse>> call_;
};

Task<SendInFlight> start_send(HttpClient client, HttpRequest request,
                              std::shared_ptr<const std::atomic<bool>> caller_cancel = nullptr);

}  // namespace dovize::net
