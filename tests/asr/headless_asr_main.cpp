// dovize-headless with the seams of the speed-test tests:
//   --front-second-ms=<n>  one second of the recognition front's time limits
//                          lasts n milliseconds
//   --fake-cloud=<kind>    registers a fake cloud recogniser (repeatable):
//                          "soniox-partials"  a Soniox session that only
//                                             ever sends partial texts
//                          "volcengine-fails" Volcengine recognition fails
//                                             with "quota exceeded"
//   --dashscope-base=<url> Alibaba Cloud's flash requests go to this host
// The start-up warm-up is stopped, so that it cannot load a model under the
// test.
#include "headless_main.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "asr/cloud/aliyun_provider.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/front_services.hpp"
#include "asr/local/model_commands.hpp"
#include "net/http_client.hpp"

namespace {

using namespace dovize;

// Neither finish() nor close() changes what next_event() returns, so the stream never yields an
// error, an empty event or a final text. A reader that waits for one of those stops only through a
// limit of its own.
class PartialsOnly : public asr::StreamingAsrSession {
 public:
  Task<Status> send_audio(std::span<const int16_t>) override { co_return Status{}; }
  Task<Status> finish() override { co_return Status{}; }
  Task<Result<std::optional<asr::AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> a) override {
    // Waits the caller's timeout but at most 5 ms: no timeout or 20 ms gives 5 ms, 2 ms gives 2
    // ms. The pause keeps a reader that loops over events from spinning.
    co_await sleep_for(std::min(a.value_or(std::chrono::milliseconds(5)), std::chrono::milliseconds(5)));
    co_return std::optional(asr::AsrStreamEvent{asr::AsrStreamEvent::Kind::Partial, "partial"});
  }
  Task<Status> close() override { co_return Status{}; }
};

class SonioxPartials : public asr::cloud::CloudAsrProvider {
 public:
  SonioxPartials() : CloudAsrProvider("soniox") {}
  Task<Result<std::unique_ptr<asr::StreamingAsrSession>>> connect(asr::cloud::LiveConnectRequest) override {
    co_return std::unique_ptr<asr::StreamingAsrSession>(std::make_unique<PartialsOnly>());
  }
  Task<Result<uint64_t>> send_recorded_audio_paced(asr::StreamingAsrSession& s, std::span<const int16_t> samples,
                                                   uint32_t) override {
    // The whole recording goes out in one call with no pacing, and the rate argument is ignored.
    // The result is a third of the sample count, rounded down, so 4800 samples give 1600.
    if (auto st = co_await s.send_audio(samples); !st) co_return err(st.error());
    co_return static_cast<uint64_t>(samples.size() / 3);
  }
};

class VolcengineFails : public asr::cloud::CloudAsrProvider {
 public:
  VolcengineFails() : CloudAsrProvider("volcengine") {}
  Result<std::string> recognise_recorded(const asr::cloud::RecordedAudioRequest&) override {
    return err("quota exceeded");
  }
};

}  // namespace

int main(int argc, char** argv) {
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    std::optional<int> second_ms;
    std::vector<std::string> fakes, rest;
    std::optional<std::string> dashscope;
    for (const auto& a : o.args) {
      // rfind with position 0 matches only at the start of the argument. The number given to
      // substr is the length of the prefix and has to change with it: "--front-second-ms=50"
      // leaves "50".
      if (a.rfind("--front-second-ms=", 0) == 0)
        second_ms = std::stoi(a.substr(18));
      else if (a.rfind("--dashscope-base=", 0) == 0)
        dashscope = a.substr(17);
      else if (a.rfind("--fake-cloud=", 0) == 0)
        fakes.push_back(a.substr(13));
      else
        rest.push_back(a);
    }
    // What is not a test option stays in its order for the normal argument handling.
    o.args = rest;
    // Everything is captured by value, because the step runs after this callback has returned and
    // its locals are gone.
    o.extra_steps = [second_ms, fakes, dashscope](app::StartupHook& hook) {
      hook.add(app::StartupSlot::model_warmup, "test front seams",
               [second_ms, fakes, dashscope](app::StartupContext& ctx) {
                 // Comes before the check of the front, so that the warm-up is cancelled even when
                 // this step ends in an error.
                 if (auto models = ctx.app.state<model_commands::ModelServices>()) models->warmup_cancel.cancel();
                 auto front = ctx.app.state<asr::FrontServices>();
                 if (!front) return Status(err("recognition front is not managed"));
                 if (second_ms) {
                   // Starts from the default timings and replaces only the length of a second.
                   asr::FrontTimings t;
                   t.second = std::chrono::milliseconds(*second_ms);
                   front->set_timings(t);
                 }
                 // A kind that matches neither name is passed over without an error.
                 for (const auto& f : fakes) {
                   if (f == "soniox-partials") asr::cloud::cloud_asr_registry().add(std::make_shared<SonioxPartials>());
                   if (f == "volcengine-fails")
                     asr::cloud::cloud_asr_registry().add(std::make_shared<VolcengineFails>());
                 }
                 if (dashscope) {
                   asr::cloud::LiveProviderOptions options;
                   options.aliyun_recorded.flash_base_url = *dashscope;
                   options.aliyun_recorded.client = [] {
                     net::ClientBuilder b;
                     // The direct rule sends the requests straight to the given host, not through
                     // a proxy.
                     b.proxy_rule = net::ProxyRule::direct;
                     return *b.build();
                   };
                   asr::cloud::cloud_asr_registry().add(std::make_shared<asr::cloud::AliyunProvider>(options));
                 }
                 return Status();
               });
    };
  });
}
