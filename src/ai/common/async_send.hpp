// Sending a request from a task: the blocking transfer runs on the blocking
// pool; aborting the task aborts the transfer (the request's own cancel
// flag is replaced by one that the abort raises).
#pragma once

#include "ai/common/http_client.hpp"
#include "core/runtime.hpp"

namespace dovize::ai {

Task<Result<HttpResponse>> send_async(HttpClient client, HttpRequest request);

}  // namespace dovize::ai
