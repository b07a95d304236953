/*
 * Runs a blocking HTTP transfer as a pool job that a task can await. start_send() puts the request
 * and its cancel flag in state shared by job and handle, and answer() awaits the result. Dropping
 * a handle whose call is still valid, or an exception during the wait, raises that flag.
 */
#include "net/async_send.hpp"

namespace dovize::net {

// The job owns the request and both cancel flags: after an abort the
// transfer winds down on its own and nothing of the task is touched.
struct SendInFlight::Owned {
  HttpRequest request;
  std::atomic<bool> cancel{false};
  std::shared_ptr<const std::atomic<bool>> caller_cancel;
};

Task<SendInFlight> start_send(HttpClient client, HttpRequest request,
                              std::shared_ptr<const std::atomic<bool>> caller_cancel) {
  SendInFlight s;
  auto owned = std::make_shared<SendInFlight::Owned>();
  owned->request = std::move(request);
  owned->caller_cancel = std::move(caller_cancel);
  // Set after the move above, which would overwrite both pointers; they point into state the job
  // keeps alive.
  owned->request.cancel = &owned->cancel;
  owned->request.caller_cancel = owned->caller_cancel.get();
  s.owned_ = owned;
  // Named jobs: GCC 12 mishandles lambda temporaries inside a co_await
  // expression.
  auto job = [client, owned]() -> Result<HttpResponse> { return client.send(owned->request); };
  s.call_ = co_await PendingCall<Result<HttpResponse>>::start(process_blocking_pool(), std::move(job));
  co_return s;
}

void SendInFlight::abort_unanswered() {
  // A default-constructed or moved-from handle has a null owned_, so destroying it raises nothing.
  if (owned_ && call_.valid()) owned_->cancel.store(true);
}

SendInFlight& SendInFlight::operator=(SendInFlight&& other) noexcept {
  if (this != &other) {
    // Must precede the moves: afterwards the old transfer's flag is no longer reachable from here.
    abort_unanswered();
    owned_ = std::move(other.owned_);
    call_ = std::move(other.call_);
  }
  return *this;
}

SendInFlight::~SendInFlight() { abort_unanswered(); }

Task<Result<HttpResponse>> SendInFlight::answer() {
  if (!call_.valid()) co_return err("send already answered");
  auto owned = owned_;
  std::optional<Result<HttpResponse>> value;
  try {
    value = co_await call_.wait(std::nullopt);
  } catch (...) {
    // Raised through the local copy, which stays valid even if owned_ was reset during the wait.
    owned->cancel.store(true);
    throw;
  }
  co_return std::move(*value);
}

Task<Result<HttpResponse>> send_async(HttpClient client, HttpRequest request,
                                      std::shared_ptr<const std::atomic<bool>> caller_cancel) {
  auto sent = co_await start_send(std::move(client), std::move(request), std::move(caller_cancel));
  auto result = co_await sent.answer();
  co_return result;
}

}  // namespace dovize::net
