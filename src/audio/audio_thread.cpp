/*
 * Runs microphone capture on a dedicated thread that takes commands from a bounded queue.
 * `AudioThread` is the caller's side: it queues a command and, for starts and the streaming stop,
 * waits for a reply. `Worker` is the thread's side and alone owns the platform stream, while
 * flags, sample buffer and live channel sit in `CaptureShared`, which the stream callbacks also
 * use. Each start installs a new live channel, and the stop commands send the remaining audio
 * through it. `needs_rebind` records that the stream must be rebuilt before the next start.
 */
#include "audio/audio_thread.hpp"

#include <pthread.h>

#include <condition_variable>

#include "audio/gain.hpp"
#include "audio/mixing.hpp"
#include "core/log.hpp"

namespace dovize::audio {

using platform::SampleFormat;
using Ms = std::chrono::milliseconds;

namespace {
// Does not contain "unresponsive", the word `start_with_recovery` looks for, so a closed queue is
// not taken for a hung thread.
const char* const kClosedText = "sending on a closed channel";

long long ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t).count();
}
}  // namespace

std::string debug_form(const std::optional<std::string>& d) {
  if (!d) return "None";
  return "Some(\"" + *d + "\")";
}

// Resolves a setting to a device with its default configuration. A system choice uses the
// catalogue's automatic selection; otherwise the first device whose key begins the setting is
// taken. A fixed device missing from a successful listing is replaced, and that also resets the
// saved setting. `is_system_choice` has to hold for an empty optional, since the other branch
// dereferences `requested`.
Result<ResolvedDevice> resolve_input_device(DeviceCatalogue& catalogue, const std::optional<std::string>& requested,
                                            const AppHooksPtr& app) {
  ResolvedDevice r;
  std::string mode;
  if (is_system_choice(requested)) {
    auto sel = catalogue.auto_select_input_device();
    if (!sel) return err("No input device available");
    r.device = sel->device;
    r.key = sel->key;
    r.display_name = sel->display_name;
    r.fingerprint = sel->fingerprint;
    mode = "auto";
  } else {
    bool found = false;
    // A listing that failed (the sound server busy for a moment) says
    // nothing about the device: the choice stays as it is.
    auto devices = catalogue.host().input_devices();
    if (!devices.ok()) return std::move(devices).take_error();
    for (const auto& d : devices.value()) {
      std::string key = device_key(d);
      if (requested->compare(0, key.size(), key) == 0) {  // equal to the key or beginning with it
        r.device = d;
        r.key = key;
        r.display_name = device_display_name(d);
        found = true;
        break;
      }
    }
    mode = "fixed";
    if (!found) {
      log::warn("[Audio] Device '{}' not found, falling back to auto select", *requested);
      if (app) {
        (void)app->emit("audio-device-fallback", "system");
        if (app->has_state()) {
          auto st = app->revert_audio_device_to_system("audio.device_auto_revert");
          if (!st.ok()) log::warn("[Audio] Failed to persist auto-revert: {}", st.error());
        }
        (void)app->emit("audio-device-auto-reverted", *requested);
      }
      // The automatic choice is tried first, then the host's default; an error is returned only if
      // both give nothing.
      if (auto sel = catalogue.auto_select_input_device()) {
        r.device = sel->device;
        r.key = sel->key;
        r.display_name = sel->display_name;
      } else if (auto def = catalogue.host().default_input_device()) {
        r.device = *def;
        r.key = device_key(*def);
        r.display_name = device_display_name(*def);
      } else {
        return err("No input device available");
      }
      // Zero stands for "no automatic selection to compare with". `fell_back` makes the callers
      // keep `needs_rebind` set, so a later start resolves the device again.
      r.fingerprint = 0;
      r.fell_back = true;
    }
  }
  log::info("[Audio] Resolved device: \"{}\" (raw: \"{}\", mode: {}{})", r.display_name, r.key, mode,
            r.fell_back ? ", fallback" : "");
  DOVIZE_TRY_ASSIGN(r.config, catalogue.host().default_input_config(r.device));
  r.sample_rate = r.config.sample_rate;
  r.channels = r.config.channels;
  r.needs_resample = r.sample_rate != kTargetRate;
  return r;
}

// Rejects formats other than the three supported ones before opening anything, then wires the data
// and error callbacks to the shared capture state.
Result<std::unique_ptr<platform::InputStream>> build_input_stream(platform::AudioHost& host,
                                                                  const ResolvedDevice& device,
                                                                  const std::shared_ptr<CaptureShared>& shared) {
  auto f = device.config.format;
  if (f != SampleFormat::I16 && f != SampleFormat::U16 && f != SampleFormat::F32)
    return err(std::string("Unsupported sample format: ") + platform::sample_format_name(f) +
               ". Only F32, I16, U16 are supported.");
  // Held by `shared_ptr` so that copies of the lambda below all work on one callback object.
  auto data = std::make_shared<InputDataCallback>(shared, device.sample_rate, device.channels);
  // The error callback holds a weak reference: it does not keep the capture state alive, and an
  // error arriving after that state is gone is dropped.
  std::weak_ptr<CaptureShared> weak = shared;
  return host.open_input_stream(
      device.device, device.config, [data](const platform::SampleBlock& b) { (*data)(b); },
      [weak](const platform::StreamError& e) {
        if (auto s = weak.lock()) audio_stream_error_callback(*s, e);
      });
}

Result<RebuiltStream> rebuild_input_stream(DeviceCatalogue& catalogue, const std::optional<std::string>& requested,
                                           const std::shared_ptr<CaptureShared>& shared) {
  // Set before the first step that can fail, so an early return leaves the rebuild pending.
  // Clearing it is up to the caller, which `post_build` does when the requested device was really
  // obtained.
  shared->needs_rebind.store(true);
  DOVIZE_TRY_ASSIGN(auto resolved, resolve_input_device(catalogue, requested, shared->app));
  DOVIZE_TRY_ASSIGN(auto stream, build_input_stream(catalogue.host(), resolved, shared));
  return RebuiltStream{std::move(stream), std::move(resolved)};
}

// State shared by the caller's side and the thread. `mu` guards `live_receiver` and `requested`,
// and is also the mutex that `ended_cv` waits with.
struct AudioThread::Handles {
  mutable std::mutex mu;
  std::shared_ptr<LiveAudioChannel> live_receiver;  // shared_state
  std::optional<std::string> requested;
  std::condition_variable ended_cv;
};

namespace {

// Lives on the capture thread. `stream_`, `current_` and `last_rebind_` are touched by that thread
// alone and need no lock; what others read goes through atomics, `buffer_mu` or `handles_->mu`.
class Worker {
 public:
  Worker(AudioThreadOptions opt, std::shared_ptr<BoundedChannel<AudioCommand>> commands,
         std::shared_ptr<AudioThread::Handles> handles, std::shared_ptr<CaptureShared> shared,
         std::shared_ptr<std::atomic<uint64_t>> fingerprint, std::shared_ptr<std::atomic<bool>> is_bluetooth)
      : opt_(std::move(opt)),
        commands_(std::move(commands)),
        handles_(std::move(handles)),
        shared_(std::move(shared)),
        fingerprint_(std::move(fingerprint)),
        is_bluetooth_(std::move(is_bluetooth)) {}

  // Opens the stream paused, then handles one command at a time until the queue ends, a Shutdown
  // arrives or a handler fails. An error during set-up ends the thread before it has answered a
  // command.
  Status run() {
    reset_channel_mode_cache();
    auto requested = requested_device();
    DOVIZE_TRY_ASSIGN(current_, resolve_input_device(*opt_.catalogue, requested, opt_.app));
    is_bluetooth_->store(opt_.catalogue->is_bluetooth_device(current_.device));
    // After a fallback the first start will try the requested device again. The fingerprint is
    // stored only for a true system choice.
    if (current_.fell_back)
      shared_->needs_rebind.store(true);
    else if (is_system_choice(requested))
      fingerprint_->store(current_.fingerprint);
    log::info("[Audio] Recording with: {}, {}Hz, {}", current_.display_name, current_.sample_rate,
              current_.channels == 1 ? std::string("mono") : std::to_string(current_.channels) + " channels");
    // Done before the stream exists, so no callback can be using the buffer yet.
    shared_->buffer.reserve(kCaptureCapacity);
    shared_->live_sender.store(std::make_shared<LiveAudioChannel>(kLiveChannelSlots));
    DOVIZE_TRY_ASSIGN(stream_, build_input_stream(opt_.catalogue->host(), current_, shared_));
    // The stream stays open but idle, so a start normally needs just `play()`.
    DOVIZE_TRY(stream_->pause());

    while (true) {
      auto received = commands_->receive(std::chrono::steady_clock::duration::max());
      if (!received) break;  // every sender is gone
      AudioCommand command = std::move(*received);
      bool done = false;
      Status st = std::visit([&](auto& c) { return handle(c, done); }, command);
      // Device trouble is logged or sent as a reply, not returned. The error that gets here is a
      // watchdog thread that could not be started, and it ends the capture thread.
      if (!st.ok()) {
        shutdown();
        return st;
      }
      if (done) break;
    }
    shutdown();
    return {};
  }

 private:
  std::optional<std::string> requested_device() {
    std::lock_guard l(handles_->mu);
    return handles_->requested;
  }

  // Takes over a rebuilt stream; the assignment destroys the previous one. `current_` has to be
  // replaced before the lines that read it.
  void post_build(RebuiltStream&& rebuilt) {
    stream_ = std::move(rebuilt.stream);
    current_ = std::move(rebuilt.device);
    is_bluetooth_->store(opt_.catalogue->is_bluetooth_device(current_.device));
    // After a fallback both the old fingerprint and `needs_rebind` stay as they are, so the next
    // start retries the requested device. A fixed device stores the fingerprint 0.
    if (!current_.fell_back) {
      fingerprint_->store(is_system_choice(requested_device()) ? current_.fingerprint : 0);
      shared_->needs_rebind.store(false);
    }
    reset_channel_mode_cache();
  }

  // Puts the thread back to idle after a start that answered with an error.
  void make_idle() {
    shared_->is_recording.store(false);
    shared_->is_streaming.store(false);
    // Level monitoring uses the same stream, so it is left running while that is on.
    if (!shared_->volume_monitoring.load() && stream_) (void)stream_->pause();
  }

  // Gives each recording its own channel, so chunks left over from the last one cannot reach the
  // new reader. Both ends are swapped before the old channel is closed, so whoever looks one up
  // afterwards gets the new one.
  void fresh_live_channel() {
    auto ch = std::make_shared<LiveAudioChannel>(kLiveChannelSlots);
    auto old = shared_->live_sender.exchange(ch);
    // Declared outside the locked block so that the old reference is released after the mutex.
    std::shared_ptr<LiveAudioChannel> old_receiver;
    {
      std::lock_guard l(handles_->mu);
      old_receiver = std::exchange(handles_->live_receiver, ch);
    }
    if (old) old->close();
  }

  // Prepares an empty channel and buffer, rebuilds the stream if it was marked invalid, then tries
  // to play it up to three times. An answer is sent on each path, success or failure.
  Status start(bool streaming, ReplySlot<Status>& reply) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!streaming) shared_->is_streaming.store(false);
    fresh_live_channel();
    {
      std::lock_guard l(shared_->buffer_mu);
      shared_->buffer.clear();
    }
    if (shared_->needs_rebind.load()) {
      auto requested = requested_device();
      log::info("[Audio] Pre-activation rebuild {}(device was invalidated), requested: {}",
                streaming ? "for streaming " : "", debug_form(requested));
      if (stream_) (void)stream_->pause();
      auto rebuilt = rebuild_input_stream(*opt_.catalogue, requested, shared_);
      if (!rebuilt.ok()) {
        // Not fatal: the stream already held may still play, and the loop below rebuilds it if
        // not.
        log::warn("[Audio] Pre-activation rebuild failed: {}, will try play() with existing stream", rebuilt.error());
      } else {
        post_build(std::move(rebuilt.value()));
        log::info("[Audio] Pre-activation rebuild successful: {}", current_.key);
      }
    }
    if (!streaming)
      log::info("[Audio] Start pre-rebuild check: {}ms, needs_rebind={}", ms_since(t0),
                shared_->needs_rebind.load() ? "true" : "false");
    const auto attempts_start = std::chrono::steady_clock::now();
    for (int n = 1; n <= 3; ++n) {
      auto played = stream_->play();
      if (played.ok()) {
        if (streaming) {
          // Set before `is_recording`, so a reader that sees recording begin already sees the
          // right mode.
          shared_->is_streaming.store(true);
          shared_->is_recording.store(true);
        } else {
          log::info("[Audio] stream.play() ok: {}ms (attempt {})", ms_since(attempts_start), n);
          shared_->is_recording.store(true);
          log::info("[Audio] Start command total: {}ms", ms_since(t0));
        }
        // The caller is answered once the stream plays and the flags are set, without waiting for
        // the watchdog.
        reply.send(Status{});
        if (streaming) log::debug("[Audio] Started streaming mode");
        return spawn_watchdog();
      }
      if (streaming)
        log::warn("[Audio] stream.play() failed (attempt {}): {}", n, played.error());
      else
        log::warn("[Audio] stream.play() failed (attempt {}): {} ({}ms)", n, played.error(), ms_since(attempts_start));
      // A failed `play()` is followed by a fresh stream, also after the third attempt, so the next
      // start does not inherit the one that failed. If the rebuild itself fails, the remaining
      // attempts are given up.
      auto rebuilt = rebuild_input_stream(*opt_.catalogue, requested_device(), shared_);
      if (!rebuilt.ok()) {
        make_idle();
        reply.send(err("Stream rebuild failed: " + rebuilt.error()));
        return {};
      }
      post_build(std::move(rebuilt.value()));
      // Pauses after attempts 1 and 2 only; after the third there is nothing left to wait for.
      if (n < 3) std::this_thread::sleep_for(opt_.retry_pause);
    }
    make_idle();
    reply.send(err("Failed to start stream after 3 attempts"));
    return {};
  }

  Status spawn_watchdog() {
    try {
      // An aliasing pointer: it points at the flag but shares ownership of the whole
      // `CaptureShared`. The detached watchdog can therefore outlive the worker and still read
      // valid memory.
      std::shared_ptr<std::atomic<bool>> flag(shared_, &shared_->is_recording);
      std::thread(recording_duration_watchdog, flag, opt_.app, opt_.watchdog).detach();
    } catch (const std::system_error& e) {
      return err(std::string("Failed to spawn recording watchdog: ") + e.what());
    }
    return {};
  }

  Status handle(cmd::StartRecording& c, bool&) { return start(false, c.reply); }
  Status handle(cmd::StartStreaming& c, bool&) { return start(true, c.reply); }

  // Ends a plain recording and sends the whole of it as one message with its peak. There is no
  // reply slot, so a failed send is only logged.
  Status handle(cmd::Stop&, bool&) {
    shared_->is_recording.store(false);
    shared_->is_streaming.store(false);
    std::vector<int16_t> copy;
    {
      std::lock_guard l(shared_->buffer_mu);
      // Copied, not moved out: the samples stay in the shared buffer until the next start clears
      // it, and normalising changes just the copy.
      copy = shared_->buffer;
    }
    const std::size_t n = copy.size();
    // For example, 144000 samples give 3.0 s.
    const float duration = static_cast<float>(n) / 48000.0f;
    log::info("[Audio] Stopped: {} samples ({:.1f}s)", n, duration);
    int32_t peak = 0;
    // An empty recording skips the analysis but is still sent below, with peak 0, so the reader
    // gets a message in that case too.
    if (n > 0) peak = analyse_and_normalise(copy, duration, opt_.app, current_.key);
    auto sender = shared_->live_sender.load();
    // The wait is bounded, so a reader that has stopped reading cannot block this thread for good.
    // A missing channel counts as closed.
    ChannelStatus st =
        sender ? sender->send(CapturedAudio{std::move(copy), peak}, opt_.final_chunk_timeout) : ChannelStatus::closed;
    if (st != ChannelStatus::ok) log::error("[Audio] Failed to send audio data: {}", to_string(st));
    if (!shared_->volume_monitoring.load()) (void)stream_->pause();
    return {};
  }

  // Earlier audio has already left as chunks, so only the rest is sent, without a peak. The reply
  // follows last: when the caller gets it, the final chunk has been queued or the error is known.
  Status handle(cmd::StopStreaming& c, bool&) {
    shared_->is_streaming.store(false);
    shared_->is_recording.store(false);
    std::vector<int16_t> rest;
    {
      std::lock_guard l(shared_->buffer_mu);
      // The swap empties the buffer without copying the samples while the lock is held.
      rest.swap(shared_->buffer);
    }
    Status result;
    if (!rest.empty()) {
      log::debug("[Audio] Sending final streaming chunk: {} samples", rest.size());
      auto sender = shared_->live_sender.load();
      ChannelStatus st = sender ? sender->send(CapturedAudio{std::move(rest), std::nullopt}, opt_.final_chunk_timeout)
                                : ChannelStatus::closed;
      if (st != ChannelStatus::ok) {
        std::string text = std::string("Failed to queue final streaming chunk: ") + to_string(st);
        log::warn("[Audio] {}", text);
        result = err(text);
      }
    }
    log::debug("[Audio] Stopped streaming mode");
    if (!shared_->volume_monitoring.load()) (void)stream_->pause();
    c.reply.send(result);
    return {};
  }

  // Resolves the new device before touching the running stream, so a failure there leaves the
  // capture as it was, with a rebuild pending. Otherwise a running recording is dropped and the
  // new stream built, with the system choice as second try.
  Status handle(cmd::SwitchDevice& c, bool&) {
    auto resolved = resolve_input_device(*opt_.catalogue, c.device, opt_.app);
    if (!resolved.ok()) {
      log::error("[Audio] Failed to resolve device: {}", resolved.error());
      shared_->needs_rebind.store(true);
      return {};
    }
    // Choosing "system" when it leads to the device already open needs no new stream; just the
    // setting is remembered.
    if (is_system_choice(c.device) && resolved->key == current_.key && !shared_->needs_rebind.load()) {
      log::debug("[Audio] System device unchanged ({}), skipping rebuild", current_.key);
      std::lock_guard l(handles_->mu);
      handles_->requested = c.device;
      return {};
    }
    log::info("[Audio] Switching device to: {} (resolved: {})", c.device ? *c.device : std::string("system"),
              resolved->key);
    reset_channel_mode_cache();
    // Samples from two devices must not be mixed in one recording, so the buffer is discarded and
    // the gateway is asked to stop.
    if (shared_->is_recording.load()) {
      log::warn("[Audio] Stopping recording due to device switch");
      shared_->is_recording.store(false);
      shared_->is_streaming.store(false);
      {
        std::lock_guard l(shared_->buffer_mu);
        shared_->buffer.clear();
      }
      if (opt_.app) opt_.app->request_stop_recording_system();
    }
    (void)stream_->pause();
    auto built = build_input_stream(opt_.catalogue->host(), resolved.value(), shared_);
    // A running recording was ended above, so in practice it is level monitoring that keeps the
    // new stream playing.
    const bool active = shared_->is_recording.load() || shared_->volume_monitoring.load();
    if (!built.ok()) {
      log::error("[Audio] Failed to rebuild stream: {}", built.error());
      // An empty request means the system choice. If this fails as well, the old stream stays in
      // place, paused, and `needs_rebind` has been set by the rebuild.
      auto fallback = rebuild_input_stream(*opt_.catalogue, std::nullopt, shared_);
      if (!fallback.ok()) {
        log::error("[Audio] Fallback to system default also failed: {}", fallback.error());
        return {};
      }
      stream_ = std::move(fallback->stream);
      current_ = std::move(fallback->device);
      // Streams open paused here; level monitoring goes on with the new one.
      if (active)
        (void)stream_->play();
      else
        (void)stream_->pause();
      is_bluetooth_->store(opt_.catalogue->is_bluetooth_device(current_.device));
      // `handles_->requested` still holds the earlier choice here, and the next start tries that
      // one again.
      shared_->needs_rebind.store(true);
      log::warn("[Audio] Fallback to system default successful");
      if (opt_.app) (void)opt_.app->emit("audio-device-fallback", "system");
      return {};
    }
    if (active) {
      if (auto p = built.value()->play(); !p.ok()) log::error("[Audio] Failed to start new stream: {}", p.error());
    } else {
      (void)built.value()->pause();
    }
    // The old stream is destroyed only now, after its replacement has been opened.
    stream_ = std::move(built.value());
    current_ = std::move(resolved.value());
    is_bluetooth_->store(opt_.catalogue->is_bluetooth_device(current_.device));
    {
      std::lock_guard l(handles_->mu);
      handles_->requested = c.device;
    }
    // The request is remembered even though another device is in use, so the next start tries it
    // again.
    if (current_.fell_back) {
      shared_->needs_rebind.store(true);
      log::warn("[Audio] Device switch fell back to system default");
    } else {
      fingerprint_->store(is_system_choice(c.device) ? current_.fingerprint : 0);
      shared_->needs_rebind.store(false);
      log::info("[Audio] Device switch successful");
    }
    // The payload is the requested setting, not the device it resolved to; an empty request is
    // sent as null.
    if (opt_.app)
      (void)opt_.app->emit("audio-device-changed",
                           c.device ? nlohmann::ordered_json(*c.device) : nlohmann::ordered_json(nullptr));
    return {};
  }

  Status handle(cmd::Shutdown&, bool& done) {
    done = true;
    return {};
  }

  // The receiver and device id are stored before the flag, so a reader that sees monitoring on
  // finds both in place. During a recording the stream already plays and is left alone.
  Status handle(cmd::StartVolumeMonitoring& c, bool&) {
    shared_->level_app.store(c.app);
    shared_->level_device_id.store(std::make_shared<const std::string>(c.device_id));
    shared_->volume_monitoring.store(true);
    if (!shared_->is_recording.load()) (void)stream_->play();
    log::debug("[Audio] Volume monitoring started");
    return {};
  }

  Status handle(cmd::StopVolumeMonitoring&, bool&) {
    // The reverse order of starting: the flag goes down before the receiver is taken away.
    shared_->volume_monitoring.store(false);
    shared_->level_app.store(nullptr);
    if (!shared_->is_recording.load()) (void)stream_->pause();
    log::debug("[Audio] Volume monitoring stopped");
    return {};
  }

  // Rebuilds an idle stream on request. During a recording the rebuild is put off to the next
  // start through `needs_rebind`; within the cooldown the request is dropped without being marked.
  Status handle(cmd::ForceRebindIfIdle& c, bool&) {
    if (shared_->is_recording.load() || shared_->is_streaming.load()) {
      shared_->needs_rebind.store(true);
      log::info("[Audio] ForceRebindIfIdle({}): recording active, deferred", c.reason);
      return {};
    }
    if (last_rebind_ && std::chrono::steady_clock::now() - *last_rebind_ < opt_.rebind_cooldown) {
      log::debug("[Audio] ForceRebindIfIdle({}): cooldown, skipped", c.reason);
      return {};
    }
    log::info("[Audio] ForceRebindIfIdle({}): rebuilding stream", c.reason);
    (void)stream_->pause();
    auto rebuilt = rebuild_input_stream(*opt_.catalogue, requested_device(), shared_);
    if (!rebuilt.ok()) {
      shared_->needs_rebind.store(true);
      log::warn("[Audio] ForceRebindIfIdle: rebuild failed: {}", rebuilt.error());
      return {};
    }
    post_build(std::move(rebuilt.value()));
    if (current_.fell_back)
      log::warn("[Audio] ForceRebindIfIdle: fell back to system default, needs_rebind stays true");
    // Set after a successful rebuild only, so a failed one does not hold off the next request.
    last_rebind_ = std::chrono::steady_clock::now();
    if (shared_->volume_monitoring.load())
      (void)stream_->play();
    else
      (void)stream_->pause();
    log::info("[Audio] ForceRebindIfIdle: rebuild successful ({})", current_.key);
    return {};
  }

  // The stream is destroyed before the live channel is closed, so a reader woken by the closing
  // finds the capture already ended. Clearing `is_recording` also shows the watchdog that the
  // recording is over.
  void shutdown() {
    shared_->is_recording.store(false);
    if (stream_) {
      if (auto st = stream_->pause(); !st.ok()) log::warn("[Audio] Failed to pause stream: {}", st.error());
    }
    stream_.reset();
    if (auto live = shared_->live_sender.exchange(nullptr)) live->close();
  }

  AudioThreadOptions opt_;
  std::shared_ptr<BoundedChannel<AudioCommand>> commands_;
  std::shared_ptr<AudioThread::Handles> handles_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<std::atomic<uint64_t>> fingerprint_;
  std::shared_ptr<std::atomic<bool>> is_bluetooth_;
  // Declared after `shared_`, so it is destroyed before the state its callbacks work on.
  std::unique_ptr<platform::InputStream> stream_;
  ResolvedDevice current_;
  std::optional<std::chrono::steady_clock::time_point> last_rebind_;
};

}  // namespace

// Starts the thread and returns without waiting for the device to open. Later set-up errors are
// logged by the thread and show up as a closed queue or through `has_ended`.
Result<std::unique_ptr<AudioThread>> AudioThread::create(std::optional<std::string> device, AudioThreadOptions opt) {
  if (!opt.catalogue) return err("No audio host");
  // An early check for the common case of no microphone at all; a fixed device is looked up by the
  // thread.
  if (is_system_choice(device) && !opt.catalogue->host().default_input_device())
    return err("No input device available");
  std::unique_ptr<AudioThread> t(new AudioThread());
  t->commands_ = std::make_shared<BoundedChannel<AudioCommand>>(10);
  t->handles_ = std::make_shared<Handles>();
  t->handles_->requested = device;
  t->shared_ = std::make_shared<CaptureShared>();
  t->shared_->app = opt.app;
  t->fingerprint_ = std::make_shared<std::atomic<uint64_t>>(0);
  t->is_bluetooth_ = std::make_shared<std::atomic<bool>>(false);
  t->ended_ = std::make_shared<std::atomic<bool>>(false);
  // Both limits are copied before `opt` is moved into the worker below.
  t->reply_timeout_ = opt.reply_timeout;
  t->join_limit_ = opt.join_limit;
  auto worker = std::make_shared<Worker>(std::move(opt), t->commands_, t->handles_, t->shared_, t->fingerprint_,
                                         t->is_bluetooth_);
  try {
    // Captures shared pointers and not `this`, because the destructor may leave the thread running
    // after the `AudioThread` is gone.
    t->thread_ = std::thread([worker, commands = t->commands_, handles = t->handles_, ended = t->ended_] {
      // Linux limits thread names to 15 characters; this one has 14.
      pthread_setname_np(pthread_self(), "audio-recorder");
      Status st = worker->run();
      if (!st.ok()) log::error("[Audio] Thread error: {}", st.error());
      // Closed before the queue is emptied, so no new command can slip in behind the loop.
      commands->close();
      // Commands still queued are dropped here, so their callers learn at
      // once that no answer is coming.
      while (commands->try_receive()) {
      }
      {
        // The flag changes under the mutex so that the destructor cannot miss the notification
        // between checking the flag and going to sleep.
        std::lock_guard l(handles->mu);
        ended->store(true);
      }
      handles->ended_cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  return t;
}

// Asks the thread to end and waits at most `join_limit_`. A plain join could hang with a thread
// stuck in an audio call.
AudioThread::~AudioThread() {
  // True when `create` failed to start the thread.
  if (!thread_.joinable()) return;
  (void)commands_->try_send(cmd::Shutdown{});
  // Follows the Shutdown attempt, which does not wait and may find the queue full; closing also
  // stops further commands.
  commands_->close();
  bool ended;
  {
    std::unique_lock l(handles_->mu);
    ended = handles_->ended_cv.wait_for(l, join_limit_, [&] { return ended_->load(); });
  }
  if (ended) {
    thread_.join();
  } else {
    log::warn("[Audio] Capture thread did not end within {}ms, leaving it behind", join_limit_.count());
    // The thread keeps its worker, queue and handles alive through its own shared pointers.
    thread_.detach();
  }
}

// Confirms only that the command was queued, not that it was carried out. A queue still full after
// `reply_timeout_` is reported as unresponsive.
Status AudioThread::send(AudioCommand command) {
  ChannelStatus st = commands_->send(std::move(command), reply_timeout_);
  if (st == ChannelStatus::ok) return {};
  if (st == ChannelStatus::closed) return err(kClosedText);
  return err("AudioThread unresponsive");
}

// One deadline covers both queueing and the answer: with a limit of 5000 ms, 2000 ms spent waiting
// for room leave 3000 ms for the reply. A command dropped without an answer gives the timeout text
// too.
Status AudioThread::request(AudioCommand command, ReplyReceiver<Status>& reply, const char* timeout_text) {
  const auto deadline = std::chrono::steady_clock::now() + reply_timeout_;
  ChannelStatus st = commands_->send_until(std::move(command), deadline);
  if (st == ChannelStatus::closed) return err(kClosedText);
  if (st != ChannelStatus::ok) return err(timeout_text);
  auto answer = reply.receive(deadline - std::chrono::steady_clock::now());
  if (!answer) return err(timeout_text);
  return std::move(*answer);
}

Status AudioThread::start_recording() {
  auto [slot, reply] = make_reply_slot<Status>();
  return request(cmd::StartRecording{std::move(slot)}, reply, "AudioThread unresponsive");
}

Status AudioThread::start_streaming() {
  auto [slot, reply] = make_reply_slot<Status>();
  return request(cmd::StartStreaming{std::move(slot)}, reply, "AudioThread unresponsive");
}

Status AudioThread::stop_streaming() {
  auto [slot, reply] = make_reply_slot<Status>();
  return request(cmd::StopStreaming{std::move(slot)}, reply, "AudioThread unresponsive while stopping streaming");
}

// Returns once the command is queued; the recording itself arrives through the channel from
// `shared_state`.
Status AudioThread::stop() { return send(cmd::Stop{}); }

// Null until the first start, and replaced by each start, so fetch it after the start call has
// returned.
std::shared_ptr<LiveAudioChannel> AudioThread::shared_state() const {
  std::lock_guard l(handles_->mu);
  return handles_->live_receiver;
}

std::optional<std::string> AudioThread::requested_device() const {
  std::lock_guard l(handles_->mu);
  return handles_->requested;
}

// Starts on the existing thread, or on a new one if there is none or it has ended, and repeats
// this once if the thread did not answer. Other errors, such as a missing device, are returned
// unchanged because a new thread would not help.
Status start_with_recovery(std::unique_ptr<AudioThread>& thread, bool streaming, const AudioThreadFactory& factory) {
  auto start = [&]() -> Status {
    if (!thread || thread->has_ended()) {
      // The old thread object goes first, so that its stream is normally closed before the factory
      // opens another.
      thread.reset();
      DOVIZE_TRY_ASSIGN(thread, factory());
    }
    return streaming ? thread->start_streaming() : thread->start_recording();
  };
  Status st = start();
  if (st.ok() || st.error().find("unresponsive") == std::string::npos) return st;
  log::warn("[Audio] Capture thread unresponsive, recreating it");
  // Can take up to the join limit when the thread is stuck. The empty pointer then makes `start`
  // call the factory.
  thread.reset();
  return start();
}

}  // namespace dovize::audio
