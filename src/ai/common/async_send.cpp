#include "ai/common/async_send.hpp"

#include <atomic>
#include <functional>
#include <memory>

#include "core/blocking_pool.hpp"

namespace dovize::ai {

Task<Result<HttpResponse>> send_async(HttpClient client, HttpRequest request) {
  // The job owns the request and its cancel flag: after an abort the
  // transfer winds down on its own and nothing of the task is touched.
  struct Owned {
    HttpRequest request;
    std::atomic<bool> cancel{false};
  };
  auto owned = std::make_shared<Owned>();
  owned->request = std::move(request);
  owned->request.cancel = &owned->cancel;
  // Named jobs: GCC 12 mishandles lambda temporaries inside a co_await
  // expression.
  auto job = [client, owned]() -> Result<HttpResponse> { return client.send(owned->request); };
  std::function<void()> on_abort = [owned] { owned->cancel.store(true); };
  auto result = co_await run_blocking(std::move(job), std::move(on_abort));
  co_return result;
}

}  // namespace dovize::ai
