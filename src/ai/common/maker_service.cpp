#include "ai/common/maker_service.hpp"

#include <mutex>

#ifndef DOVIZE_MAKER_SERVICE_BASE
#define DOVIZE_MAKER_SERVICE_BASE "https://api.dovize.app"
#endif
#ifndef DOVIZE_TEXT_SERVICE_SIGNING_KEY
#define DOVIZE_TEXT_SERVICE_SIGNING_KEY ""
#endif

namespace dovize::ai {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}

MakerServiceSettings& current() {
  static MakerServiceSettings s{DOVIZE_MAKER_SERVICE_BASE, DOVIZE_TEXT_SERVICE_SIGNING_KEY, &SystemClock::instance()};
  return s;
}

}  // namespace

MakerServiceSettings maker_service() {
  std::lock_guard lock(mu());
  return current();
}

void set_maker_service(MakerServiceSettings settings) {
  std::lock_guard lock(mu());
  current() = std::move(settings);
}

void set_maker_service_base(std::string base) {
  std::lock_guard lock(mu());
  current().base = std::move(base);
}

}  // namespace dovize::ai
