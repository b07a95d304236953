// dovize-headless with test seams for the dictation road: a scripted audio
// host that plays a WAV (DOVIZE_TEST_WAV, else the built-in test clip) in
// 10 ms blocks while capture runs, scripted keyboard input driven by the
// command `test_key` ({"vk":165,"extended":true,"down":true}), and a text
// output that reports every delivery as the event "test-text-delivered"
// ({"how":"paste"|"terminal-paste"|"type","text":...,"restore":bool}), a
// paste taking as long as the desktop's.
// For the maker's member service: --maker-service=<base URL> points the
// account client and the member recogniser at a loopback stand-in whose
// certificate is signed by --member-ca=<PEM file>, and --session-token=<t>
// signs the run in. --batch-second-ms=<n> shrinks the second of the limits
// of the recognisers that take a finished recording in one request.
// --data-folder-wait-ms=<n> shortens how long a write waits for another
// program that holds the data folder (20 s).
// For the live recognisers' stand-ins: --recogniser-ca=<PEM file> trusts
// their certificates, --volcengine-host=<host:port> is Volcengine's speech
// host, and --short-recogniser-limits cuts every wait of the live
// recognisers and the member service to a second or less, and the
// recognition front's second to 200 ms.
#include "headless_main.hpp"

#include "account/service.hpp"
#include "app/audio_wiring.hpp"
#include "app/recording_wiring.hpp"
#include "app/trigger_wiring.hpp"
#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/member_asr_provider.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/front/front_services.hpp"
#include "assets/assets.hpp"
#include "audio/audio_utils.hpp"
#include "core/data_folder_lock.hpp"
#include "forwarding_input.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_global_input.hpp"
#include "recording/services.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace dovize;

std::vector<std::int16_t> clip_samples() {
  std::vector<std::uint8_t> bytes;
  if (const char* path = std::getenv("DOVIZE_TEST_WAV")) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    auto clip = assets::test_clip_wav();
    bytes.assign(clip.begin(), clip.end());
  }
  auto decoded = audio::wav_to_samples(bytes);
  return decoded ? decoded->samples : std::vector<std::int16_t>{};
}

// Plays the clip into the capture while a stream plays, from its start each
// time capture starts; silence after its end.
struct Player {
  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  std::vector<std::int16_t> clip = clip_samples();
  std::atomic<bool> stop{false};
  std::thread thread;

  Player() {
    host->set_devices({platform::fake_device("mic", "Test Microphone", platform::InterfaceType::usb,
                                             platform::StreamConfig{1, 48000, platform::SampleFormat::I16})});
    host->set_default("mic");
    thread = std::thread([this] { run(); });
  }
  ~Player() {
    stop = true;
    thread.join();
  }
  void run() {
    std::size_t at = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      if (!host->is_playing("mic")) {
        at = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        next = std::chrono::steady_clock::now();
        continue;
      }
      std::vector<std::int16_t> block(480, 0);
      for (std::size_t i = 0; i < block.size() && at + i < clip.size(); ++i) block[i] = clip[at + i];
      at += block.size();
      (void)host->push_i16("mic", block);
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  }
};

using namespace std::chrono_literals;

// The live recognisers' waits cut for stand-ins that stall: each ends in a
// second or less (the connects keep a few).
void shorten(asr::cloud::LiveProviderOptions& o) {
  o.soniox = {5s, 1s, 1s};
  o.elevenlabs.connect = o.openai.connect = o.fun_asr.connect = 5s;
  o.elevenlabs.send = o.openai.send = o.qwen.send = o.fun_asr.send = 1s;
  o.elevenlabs.read = o.openai.read = o.qwen.read = o.fun_asr.read = o.volcengine.read = 1s;
  o.elevenlabs.close = o.openai.close = o.qwen.close = o.fun_asr.close = o.volcengine.close_write = 500ms;
  o.elevenlabs.recorded_wait = o.openai.recorded_wait = 1s;
  o.openai.setup = o.qwen.setup_wait = o.fun_asr.task_start = o.volcengine.config_ack = 1s;
  o.volcengine.deadline = o.volcengine.attempt = o.qwen.deadline = o.qwen.attempt = 5s;
  o.volcengine.write = 1s;
  o.ws.close_handshake = 500ms;
}
void shorten(asr::cloud::member::MemberLimits& l) {
  l.deadline = l.attempt = 5s;
  l.confirmation = l.readiness = l.ready_wait = l.result = 1s;
  l.close = 500ms;
}

// A paste takes as long as the desktop's (input::DeliveryTiming): the wait
// before the paste key, then, with the restore, the wait until the earlier
// clipboard comes back.
class ReportingText final : public recording::SessionTextOutput {
  static constexpr std::chrono::milliseconds kBeforePasteKey{50};
  static constexpr std::chrono::milliseconds kRestoreDelay{1200};

 public:
  explicit ReportingText(std::weak_ptr<platform::Shell> shell) : shell_(std::move(shell)) {}
  Status paste_via_clipboard(const std::string& text, bool restore) override {
    return paste("paste", text, restore, {});
  }
  Status deliver_to_window(const std::string& text, input::DeliveryWay way, bool restore,
                           const input::DeliveryKnown& known) override {
    if (way == input::DeliveryWay::typing || way == input::DeliveryWay::editor_typing) {
      Status st = report("type", text, false);
      known({st, false});
      return st;
    }
    auto reached = [&known](const Status& st) { known({st, false}); };
    if (way == input::DeliveryWay::terminal_paste)
      return paste("terminal-paste", input::terminal_line(text), restore, reached);
    return paste("paste", text, restore, reached);
  }
  Status send_text_input(const std::string& text) override { return report("type", text, false); }
  Status insert_text(const std::string& text, bool restore) override { return report("insert", text, restore); }
  Status write_clipboard_text(const std::string& text) override { return report("clipboard", text, false); }
  Status set_clipboard_files(const std::vector<std::string>& paths) override {
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : "\n") + p;
    return report("files", joined, false);
  }
  Status simulate_key_combo(const std::string& combo) override { return report("combo", combo, false); }

 private:
  Status paste(const char* how, const std::string& text, bool restore,
               const std::function<void(const Status&)>& reached) {
    std::this_thread::sleep_for(kBeforePasteKey);
    Status st = report(how, text, restore);
    if (reached) reached(st);
    if (restore) std::this_thread::sleep_for(kRestoreDelay);
    return st;
  }
  Status report(const char* how, const std::string& text, bool restore) {
    if (auto s = shell_.lock()) s->emit("test-text-delivered", {{"how", how}, {"text", text}, {"restore", restore}});
    return {};
  }
  std::weak_ptr<platform::Shell> shell_;
};

}  // namespace

int main(int argc, char** argv) {
  static Player player;
  static auto keys = std::make_shared<platform::fake::FakeGlobalInput>();
  app::use_audio_host(player.host);
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    auto gate = o.call_gate;
    o.call_gate = [gate](const platform::PageCall& call) -> Status {
      if (call.cmd == "test_key") return {};
      return gate ? gate(call) : Status();
    };
    o.extra_commands = [](commands::CommandTable& t) {
      namespace arg = commands::arg;
      commands::must(
          t.add("test_key", commands::RunMode::task,
                {arg::required("vk", commands::ArgType::u32), arg::required("extended", commands::ArgType::boolean),
                 arg::required("down", commands::ArgType::boolean)},
                [](commands::CommandContext& c) -> Result<commands::Json> {
                  platform::KeyEvent ev;
                  ev.vk = c.value("vk").get<std::uint32_t>();
                  ev.extended = c.value("extended").get<bool>();
                  ev.down = c.value("down").get<bool>();
                  auto verdict = keys->send_key(ev);
                  if (!verdict) return err(std::string("no keyboard hook"));
                  return commands::Json(*verdict == platform::Verdict::Swallow ? "swallow" : "pass");
                }));
    };
    std::string maker_base, member_ca, session_token, batch_second_ms, recogniser_ca, volcengine_host,
        data_folder_wait_ms;
    bool short_limits = false;
    std::vector<std::string> rest;
    for (const auto& a : o.args) {
      auto value = [&](const char* name, std::string& out) {
        if (a.rfind(name, 0) != 0) return false;
        out = a.substr(std::string(name).size());
        return true;
      };
      if (a == "--short-recogniser-limits")
        short_limits = true;
      else if (!value("--maker-service=", maker_base) && !value("--member-ca=", member_ca) &&
               !value("--session-token=", session_token) && !value("--batch-second-ms=", batch_second_ms) &&
               !value("--recogniser-ca=", recogniser_ca) && !value("--volcengine-host=", volcengine_host) &&
               !value("--data-folder-wait-ms=", data_folder_wait_ms))
        rest.push_back(a);
    }
    o.args = rest;
    if (!data_folder_wait_ms.empty()) set_data_folder_wait(std::chrono::milliseconds(std::stoi(data_folder_wait_ms)));
    o.extra_steps = [maker_base, member_ca, session_token, batch_second_ms, recogniser_ca, volcengine_host,
                     short_limits](app::StartupHook& hook) {
      // After the recognition front's own entries, which these replace.
      if (!batch_second_ms.empty())
        hook.add(app::StartupSlot::identity_link, "test batch limits", [batch_second_ms](app::StartupContext&) {
          asr::cloud::RecordedProviderOptions options;
          options.limits.second = std::chrono::milliseconds(std::stoi(batch_second_ms));
          asr::cloud::register_recorded_audio_providers(asr::cloud::cloud_asr_registry(), options);
          return Status();
        });
      if (!maker_base.empty())
        hook.add(app::StartupSlot::app_handle, "test maker service",
                 [maker_base, member_ca, short_limits](app::StartupContext& ctx) {
                   auto services = std::make_shared<account::AccountServices>();
                   services->endpoints = account::built_in_endpoints();
                   services->endpoints.api_base = maker_base;
                   ctx.app.manage(services);
                   asr::cloud::member::MemberAsrOptions member;
                   member.ca_file = member_ca;
                   if (short_limits) shorten(member.limits);
                   asr::cloud::register_member_asr_provider(asr::cloud::cloud_asr_registry(), member);
                   return Status();
                 });
      if (!recogniser_ca.empty() || !volcengine_host.empty() || short_limits)
        hook.add(app::StartupSlot::app_handle, "test recogniser stand-ins",
                 [recogniser_ca, volcengine_host, short_limits](app::StartupContext&) {
                   asr::cloud::LiveProviderOptions live;
                   live.ws.ca_file = recogniser_ca;
                   if (!volcengine_host.empty()) live.volcengine_host = volcengine_host;
                   if (short_limits) shorten(live);
                   asr::cloud::register_live_providers(asr::cloud::cloud_asr_registry(), live);
                   return Status();
                 });
      if (short_limits)
        hook.add(app::StartupSlot::manage_state, "test front timings", [](app::StartupContext& ctx) {
          auto front = ctx.app.state<asr::FrontServices>();
          if (!front) return Status(err("no recognition front"));
          asr::FrontTimings timings;
          timings.second = 200ms;  // the 30 s final wait and the speed test's in 6 s
          front->set_timings(timings);
          return Status();
        });
      hook.add(app::StartupSlot::manage_state, "test dictation seams", [session_token](app::StartupContext& ctx) {
        if (!session_token.empty() && ctx.state) ctx.state->session_token->set(session_token);
        auto source = std::make_shared<app::GlobalInputSource>();
        source->open = []() -> Result<std::unique_ptr<platform::GlobalInput>> {
          return std::unique_ptr<platform::GlobalInput>(std::make_unique<testing::ForwardingInput>(keys));
        };
        ctx.app.manage(source);
        auto seams = std::make_shared<app::RecordingSeams>();
        seams->text = std::make_shared<ReportingText>(ctx.app.shell_ptr());
        ctx.app.manage(seams);
        return Status();
      });
    };
  });
}
