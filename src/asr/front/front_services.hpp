// The application's recognition front: the runtime its tasks run on, its
// blocking pool, the local engine and, once the dictation session's wiring
// has installed them, the application hooks. Managed in the shell's state;
// the dictation session and the history take their context from here.
#pragma once

#include <memory>
#include <mutex>

#include "asr/front/front_context.hpp"

namespace dovize::asr {

class FrontServices {
 public:
  explicit FrontServices(std::shared_ptr<LocalAsrEngine> engine, unsigned threads = 4);
  ~FrontServices();

  // The runtime on which the front's tasks run.
  Runtime& runtime() { return *runtime_; }
  Executor executor() { return runtime_->executor(); }
  // Installs (or replaces) the application hooks.
  void set_hooks(RecognitionHooksPtr hooks);
  RecognitionHooksPtr hooks() const;
  // The time limits of the contexts handed out (tests shrink them).
  void set_timings(FrontTimings timings);
  // A context with the current hooks, the engine's sessions, the shared
  // blocking pool and the process-wide registry.
  FrontContext context() const;

 private:
  std::shared_ptr<LocalAsrEngine> engine_;
  std::shared_ptr<BlockingPool> blocking_;
  std::unique_ptr<Runtime> runtime_;
  mutable std::mutex mu_;
  RecognitionHooksPtr hooks_;
  FrontTimings timings_;
};

}  // namespace dovize::asr
