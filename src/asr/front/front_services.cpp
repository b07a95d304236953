/*
 * Owns what recognition tasks run on and hands out contexts that copy its present state, so later
 * changes to hooks or timings reach only contexts taken afterwards.
 */
#include "asr/front/front_services.hpp"

namespace dovize::asr {

FrontServices::FrontServices(std::shared_ptr<LocalAsrEngine> engine, unsigned threads)
    : engine_(std::move(engine)),
      blocking_(std::make_shared<BlockingPool>()),
      runtime_(std::make_unique<Runtime>(threads)) {}

FrontServices::~FrontServices() { runtime_->shutdown(std::chrono::seconds(2)); }

void FrontServices::set_hooks(RecognitionHooksPtr hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

RecognitionHooksPtr FrontServices::hooks() const {
  std::lock_guard lock(mu_);
  return hooks_;
}

void FrontServices::set_timings(FrontTimings timings) {
  std::lock_guard lock(mu_);
  timings_ = timings;
}

FrontContext FrontServices::context() const {
  FrontContext c;
  {
    std::lock_guard lock(mu_);
    c.timings = timings_;
  }
  // hooks() locks mu_ itself and the mutex is not recursive, so the block above must release it
  // first.
  c.hooks = hooks();
  c.local_sessions = engine_session_factory(engine_);
  c.blocking = blocking_;
  return c;
}

}  // namespace dovize::asr
