#include "platform/linux/pulse_audio_host.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace dovize::platform {

struct PulseCore {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* ctx = nullptr;
  std::optional<std::string> server;
  int timeout_ms = 10000;

  ~PulseCore() {
    if (loop) pa_threaded_mainloop_stop(loop);
    if (ctx) {
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
    }
    if (loop) pa_threaded_mainloop_free(loop);
  }

  // The context's last error; an operation given up at its time limit
  // leaves none (the library's text for that is "OK").
  std::string error_text() const {
    if (!ctx) return "No connection to the sound server";
    const int e = pa_context_errno(ctx);
    return e == PA_OK ? "No answer from the sound server in time" : pa_strerror(e);
  }

  static void on_context_state(pa_context*, void* user) {
    pa_threaded_mainloop_signal(static_cast<PulseCore*>(user)->loop, 0);
  }

  // With the loop locked: a ready context, connecting (again) when needed.
  Status ensure_connected_locked() {
    if (ctx && pa_context_get_state(ctx) == PA_CONTEXT_READY) return {};
    if (ctx) {
      pa_context_set_state_callback(ctx, nullptr, nullptr);
      pa_context_disconnect(ctx);
      pa_context_unref(ctx);
      ctx = nullptr;
    }
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Dovize");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "dovize");
    ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop), "Dovize", props);
    pa_proplist_free(props);
    if (!ctx) return err("Failed to create the sound server context");
    pa_context_set_state_callback(ctx, &PulseCore::on_context_state, this);
    if (pa_context_connect(ctx, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return err("Failed to connect to the sound server: " + error_text());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      auto st = pa_context_get_state(ctx);
      if (st == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(st)) return err("Failed to connect to the sound server: " + error_text());
      if (std::chrono::steady_clock::now() > deadline) return err("Timed out connecting to the sound server");
      // State changes signal the loop; a periodic wake-up bounds the wait.
      timed_wait_locked(std::chrono::milliseconds(50));
    }
  }

  // Releases the loop lock for at most `d` or until signalled.
  void timed_wait_locked(std::chrono::milliseconds d) {
    pa_time_event* ev = nullptr;
    auto* api = pa_threaded_mainloop_get_api(loop);
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), static_cast<pa_usec_t>(d.count()) * 1000);
    ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* user) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(user), 0);
        },
        loop);
    pa_threaded_mainloop_wait(loop);
    api->time_free(ev);
  }

  // Waits for an operation (loop locked); false when it did not complete.
  bool wait_op_locked(pa_operation* op) {
    if (!op) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) || std::chrono::steady_clock::now() > deadline) {
        pa_operation_cancel(op);
        break;
      }
      timed_wait_locked(std::chrono::milliseconds(100));
    }
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
};

namespace {

class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* l) : l_(l) { pa_threaded_mainloop_lock(l_); }
  ~Lock() { pa_threaded_mainloop_unlock(l_); }

 private:
  pa_threaded_mainloop* l_;
};

std::string prop(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  return v ? std::string(v) : std::string();
}

InterfaceType interface_of(const pa_proplist* p) {
  const std::string bus = prop(p, PA_PROP_DEVICE_BUS), api = prop(p, PA_PROP_DEVICE_API),
                    form = prop(p, PA_PROP_DEVICE_FORM_FACTOR);
  if (bus == "usb") return InterfaceType::usb;
  if (bus == "bluetooth" || api == "bluez") return InterfaceType::bluetooth;
  if (bus == "firewire" || bus == "ieee1394") return InterfaceType::firewire;
  if (bus == "thunderbolt") return InterfaceType::thunderbolt;
  if (form == "internal") return InterfaceType::built_in;
  if (bus == "pci") return InterfaceType::pci;
  if (form == "hdmi" || bus == "hdmi") return InterfaceType::hdmi;
  if (bus == "network" || prop(p, "tunnel.remote.server") != "") return InterfaceType::network;
  return InterfaceType::unknown;
}

struct SourceEntry {
  InputDevice device;
  pa_sample_spec spec{};
};

SourceEntry entry_of(const pa_source_info* i) {
  SourceEntry e;
  e.device.handle = i->name;
  e.device.id = std::string(i->name);
  e.device.name = std::string(i->name);
  DeviceDescription d;
  d.name = i->description ? i->description : i->name;
  d.extended_names = {i->name};
  d.interface_type = interface_of(i->proplist);
  const std::string cls = prop(i->proplist, PA_PROP_DEVICE_CLASS);
  d.is_virtual = cls == "abstract" || cls == "filter" || (!(i->flags & PA_SOURCE_HARDWARE) && cls != "sound");
  e.device.description = d;
  e.spec = i->sample_spec;
  return e;
}

struct SourceList {
  PulseCore* core;
  std::vector<SourceEntry> entries;
};

Result<std::vector<SourceEntry>> list_sources(PulseCore& core) {
  Lock lock(core.loop);
  DOVIZE_TRY(core.ensure_connected_locked());
  SourceList list{&core, {}};
  auto* op = pa_context_get_source_info_list(
      core.ctx,
      [](pa_context*, const pa_source_info* i, int eol, void* user) {
        auto* l = static_cast<SourceList*>(user);
        if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX) l->entries.push_back(entry_of(i));
        if (eol) pa_threaded_mainloop_signal(l->core->loop, 0);
      },
      &list);
  if (!core.wait_op_locked(op)) return err("Failed to list input devices: " + core.error_text());
  return std::move(list.entries);
}

struct ServerDefaults {
  std::string source, sink;
};

Result<ServerDefaults> server_defaults(PulseCore& core) {
  Lock lock(core.loop);
  DOVIZE_TRY(core.ensure_connected_locked());
  struct Ctx {
    PulseCore* core;
    ServerDefaults d;
  } c{&core, {}};
  auto* op = pa_context_get_server_info(
      core.ctx,
      [](pa_context*, const pa_server_info* i, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (i) {
          c->d.source = i->default_source_name ? i->default_source_name : "";
          c->d.sink = i->default_sink_name ? i->default_sink_name : "";
        }
        pa_threaded_mainloop_signal(c->core->loop, 0);
      },
      &c);
  if (!core.wait_op_locked(op)) return err("Failed to query the sound server: " + core.error_text());
  return c.d;
}

std::optional<SampleFormat> format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    default:
      return std::nullopt;
  }
}

class PulseInputStream : public InputStream {
 public:
  PulseInputStream(std::shared_ptr<PulseCore> core, DataCallback on_data, ErrorCallback on_error, SampleFormat fmt)
      : core_(std::move(core)), on_data_(std::move(on_data)), on_error_(std::move(on_error)), format_(fmt) {}

  ~PulseInputStream() override {
    Lock lock(core_->loop);
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  Status open(const std::string& source, const StreamConfig& config) {
    Lock lock(core_->loop);
    DOVIZE_TRY(core_->ensure_connected_locked());
    pa_sample_spec spec;
    spec.format = format_ == SampleFormat::I16 ? PA_SAMPLE_S16LE : PA_SAMPLE_FLOAT32LE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return err("Invalid stream configuration");
    stream_ = pa_stream_new(core_->ctx, "Dovize capture", &spec, nullptr);
    if (!stream_) return err("Failed to create input stream: " + core_->error_text());
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputStream::on_overflow, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10 * 1000, &spec));
    auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0)
      return err("Failed to open input stream: " + core_->error_text());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(core_->timeout_ms);
    while (true) {
      auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return err("Failed to open input stream: " + core_->error_text());
      if (std::chrono::steady_clock::now() > deadline) return err("Timed out opening input stream");
      core_->timed_wait_locked(std::chrono::milliseconds(50));
    }
    ready_ = true;
    return {};
  }

  Status play() override { return cork(false); }
  Status pause() override { return cork(true); }

 private:
  Status cork(bool paused) {
    Lock lock(core_->loop);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return err("The requested device is no longer available");
    struct Ctx {
      PulseCore* core;
      int success = 0;
    } c{core_.get()};
    auto* op = pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* user) {
          auto* c = static_cast<Ctx*>(user);
          c->success = success;
          pa_threaded_mainloop_signal(c->core->loop, 0);
        },
        &c);
    if (!core_->wait_op_locked(op) || !c.success)
      return err(std::string(paused ? "Failed to pause stream: " : "Failed to play stream: ") + core_->error_text());
    return {};
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    pa_threaded_mainloop_signal(self->core_->loop, 0);
    auto st = pa_stream_get_state(s);
    if (!self->ready_ || PA_STREAM_IS_GOOD(st) || self->reported_) return;
    self->reported_ = true;
    StreamError e;
    int code = pa_context_errno(self->core_->ctx);
    e.text = pa_strerror(code);
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY)
      e.kind = StreamErrorKind::device_not_available;
    else if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(self->core_->ctx)) || code == PA_ERR_CONNECTIONTERMINATED)
      e.kind = StreamErrorKind::stream_invalidated;
    else
      e.kind = StreamErrorKind::backend;
    if (st == PA_STREAM_TERMINATED && code == PA_OK) {
      e.kind = StreamErrorKind::device_not_available;
      e.text = "The requested device is no longer available";
    }
    if (self->on_error_) self->on_error_(e);
  }

  static void on_overflow(pa_stream*, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    if (self->on_error_) self->on_error_(StreamError{StreamErrorKind::buffer_underrun, "Input overflow"});
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<PulseInputStream*>(user);
    const void* data = nullptr;
    size_t nbytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &nbytes) < 0) return;
      if (nbytes == 0) return;
      if (data) self->deliver(data, nbytes);
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t nbytes) {
    SampleBlock b;
    b.format = format_;
    if (format_ == SampleFormat::I16) {
      b.i16 = static_cast<const int16_t*>(data);
      b.count = nbytes / sizeof(int16_t);
    } else {
      b.f32 = static_cast<const float*>(data);
      b.count = nbytes / sizeof(float);
    }
    if (on_data_) on_data_(b);
  }

  std::shared_ptr<PulseCore> core_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
};

}  // namespace

Result<std::shared_ptr<PulseAudioHost>> PulseAudioHost::connect(std::optional<std::string> server,
                                                                int connect_timeout_ms) {
  auto core = std::make_shared<PulseCore>();
  core->server = std::move(server);
  core->timeout_ms = connect_timeout_ms;
  core->loop = pa_threaded_mainloop_new();
  if (!core->loop) return err("Failed to create the sound server main loop");
  pa_threaded_mainloop_set_name(core->loop, "audio-pulse");
  if (pa_threaded_mainloop_start(core->loop) < 0) return err("Failed to start the sound server main loop");
  {
    Lock lock(core->loop);
    DOVIZE_TRY(core->ensure_connected_locked());
  }
  return std::shared_ptr<PulseAudioHost>(new PulseAudioHost(std::move(core)));
}

PulseAudioHost::~PulseAudioHost() = default;

Result<std::vector<InputDevice>> PulseAudioHost::input_devices() {
  DOVIZE_TRY_ASSIGN(auto entries, list_sources(*core_));
  std::vector<InputDevice> out;
  for (auto& e : entries) out.push_back(std::move(e.device));
  return out;
}

std::optional<InputDevice> PulseAudioHost::default_input_device() {
  auto found = query_default_input_device();
  return found.ok() ? std::move(*found) : std::nullopt;
}

Result<std::optional<InputDevice>> PulseAudioHost::query_default_input_device() {
  DOVIZE_TRY_ASSIGN(auto defaults, server_defaults(*core_));
  if (defaults.source.empty()) return std::optional<InputDevice>();
  DOVIZE_TRY_ASSIGN(auto entries, list_sources(*core_));
  for (auto& e : entries)
    if (e.device.handle == defaults.source) return std::optional<InputDevice>(std::move(e.device));
  return std::optional<InputDevice>();  // the default is an output monitor or gone
}

Result<StreamConfig> PulseAudioHost::default_input_config(const InputDevice& device) {
  DOVIZE_TRY_ASSIGN(auto entries, list_sources(*core_));
  for (auto& e : entries)
    if (e.device.handle == device.handle) {
      StreamConfig c;
      c.channels = e.spec.channels;
      c.sample_rate = e.spec.rate;
      // The server converts formats losslessly; other native formats are
      // captured as 32-bit float.
      c.format = format_of(e.spec.format).value_or(SampleFormat::F32);
      return c;
    }
  return err("The requested device is no longer available");
}

Result<std::unique_ptr<InputStream>> PulseAudioHost::open_input_stream(const InputDevice& device,
                                                                       const StreamConfig& config, DataCallback on_data,
                                                                       ErrorCallback on_error) {
  if (config.format != SampleFormat::I16 && config.format != SampleFormat::F32)
    return err(std::string("Unsupported sample format: ") + sample_format_name(config.format));
  auto s = std::make_unique<PulseInputStream>(core_, std::move(on_data), std::move(on_error), config.format);
  DOVIZE_TRY(s->open(device.handle, config));
  return std::unique_ptr<InputStream>(std::move(s));
}

Result<bool> PulseAudioHost::default_output_muted() {
  DOVIZE_TRY_ASSIGN(auto defaults, server_defaults(*core_));
  if (defaults.sink.empty()) return err("No default output device");
  Lock lock(core_->loop);
  DOVIZE_TRY(core_->ensure_connected_locked());
  struct Ctx {
    PulseCore* core;
    std::optional<bool> muted;
  } c{core_.get(), std::nullopt};
  auto* op = pa_context_get_sink_info_by_name(
      core_->ctx, defaults.sink.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (!eol && i) c->muted = i->mute != 0;
        if (eol) pa_threaded_mainloop_signal(c->core->loop, 0);
      },
      &c);
  if (!core_->wait_op_locked(op) || !c.muted) return err("No default output device: " + core_->error_text());
  return *c.muted;
}

Status PulseAudioHost::set_default_output_muted(bool muted) {
  DOVIZE_TRY_ASSIGN(auto defaults, server_defaults(*core_));
  if (defaults.sink.empty()) return err("No default output device");
  Lock lock(core_->loop);
  DOVIZE_TRY(core_->ensure_connected_locked());
  struct Ctx {
    PulseCore* core;
    int success = 0;
  } c{core_.get()};
  auto* op = pa_context_set_sink_mute_by_name(
      core_->ctx, defaults.sink.c_str(), muted ? 1 : 0,
      [](pa_context*, int success, void* user) {
        auto* c = static_cast<Ctx*>(user);
        c->success = success;
        pa_threaded_mainloop_signal(c->core->loop, 0);
      },
      &c);
  if (!core_->wait_op_locked(op) || !c.success) return err("Failed to set output mute: " + core_->error_text());
  return {};
}

}  // namespace dovize::platform
