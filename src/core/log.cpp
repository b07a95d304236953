#include "core/log.hpp"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>

#include "core/known_secrets.hpp"

namespace dovize::log {

namespace {
// Distributes each line to the sinks with every secret the application
// holds masked, so no sink (file, console, capture) can write one.
class MaskingDistSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  using dist_sink::dist_sink;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    if (!secrets::contains_known_secret(payload)) return dist_sink::sink_it_(msg);
    const std::string masked = secrets::mask_known_secrets(payload);
    spdlog::details::log_msg copy(msg);
    copy.payload = spdlog::string_view_t(masked.data(), masked.size());
    dist_sink::sink_it_(copy);
  }
};

// The logger and what it needs are never destroyed: threads and timers that
// are still running while the process exits may log until the very end.
std::mutex& logger_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
// Every sink hangs under one distributing sink, whose lock orders sink
// changes against lines being written on other threads.
const std::shared_ptr<MaskingDistSink>& distributor() {
  static const auto* d = new std::shared_ptr<MaskingDistSink>(std::make_shared<MaskingDistSink>(
      std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stderr_color_sink_mt>()}));
  return *d;
}
std::shared_ptr<spdlog::logger>& logger_slot() {
  static auto* l = new std::shared_ptr<spdlog::logger>([] {
    auto lg = std::make_shared<spdlog::logger>("dovize", distributor());
    lg->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%l%$ %v");
    lg->set_level(spdlog::level::info);
    lg->flush_on(spdlog::level::warn);
    return lg;
  }());
  return *l;
}
}  // namespace

std::shared_ptr<spdlog::logger> logger() {
  std::lock_guard lock(logger_mutex());
  return logger_slot();
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  logger();  // the distributor's formatter is set up with the logger
  distributor()->set_sinks(std::move(sinks));
}

void set_level(Level level) {
  static constexpr spdlog::level::level_enum map[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
                                                      spdlog::level::warn, spdlog::level::err};
  logger()->set_level(map[static_cast<int>(level)]);
}

struct ScopedCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> captured;
  mutable std::mutex read_mutex;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(read_mutex);
    captured.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

ScopedCapture::ScopedCapture() : sink_(std::make_shared<Sink>()) {
  auto l = logger();
  previous_level_ = l->level();
  distributor()->add_sink(sink_);
  l->set_level(spdlog::level::trace);
}

ScopedCapture::~ScopedCapture() {
  distributor()->remove_sink(sink_);
  logger()->set_level(previous_level_);
}

std::vector<std::string> ScopedCapture::lines() const {
  std::lock_guard lock(sink_->read_mutex);
  return sink_->captured;
}

bool ScopedCapture::contains(const std::string& needle) const {
  for (const auto& line : lines())
    if (line.find(needle) != std::string::npos) return true;
  return false;
}

std::string ScopedCapture::joined() const {
  std::string out;
  for (const auto& line : lines()) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace dovize::log
