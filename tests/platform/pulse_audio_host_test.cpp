/*
 * Checks the PulseAudio host against a daemon of its own, with pipe sources standing in for
 * microphones. The fixture loads three sources that differ in bus, format and rate, then connects
 * the host to that daemon. Tests change the daemon through pactl, written samples or unloaded
 * modules and look at what the host reports. Stream callbacks hand their data to a Collector,
 * whose mutex and condition variable let the test wait for it.
 */
#include "platform/linux/pulse_audio_host.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "audio/pulse_daemon.hpp"

namespace dovize::platform {
namespace {

using dovize::testing::PulseDaemon;
using namespace std::chrono_literals;

class PulseHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    usb = daemon.load_pipe_source("usbmic", "USB Mic", {"device.bus=usb"});
    bt = daemon.load_pipe_source("btmic", "Headset", {"device.bus=bluetooth"}, "s16le", 16000, 1);
    internal = daemon.load_pipe_source("internal", "Built-in", {"device.form_factor=internal"}, "float32le", 44100, 2);
    auto h = PulseAudioHost::connect(daemon.server());
    ASSERT_TRUE(h.ok()) << h.error();
    host = *h;
  }

  // The result points into v, so the vector must outlive it; null when no handle matches.
  const InputDevice* find(const std::vector<InputDevice>& v, const std::string& name) {
    for (auto& d : v)
      if (d.handle == name) return &d;
    return nullptr;
  }

  // Declared before host, so the host is destroyed first, while its server still runs.
  PulseDaemon daemon;
  int usb = -1, bt = -1, internal = -1;
  std::shared_ptr<PulseAudioHost> host;
};

TEST_F(PulseHostTest, EnumeratesTaggedSourcesWithoutMonitors) {
  auto devices = host->input_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  ASSERT_EQ(devices->size(), 3u);
  EXPECT_EQ(find(*devices, "out.monitor"), nullptr);
  auto* u = find(*devices, "usbmic");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->description->interface_type, InterfaceType::usb);
  EXPECT_EQ(u->description->name, "USB Mic");
  EXPECT_EQ(u->description->extended_names, std::vector<std::string>{"usbmic"});
  EXPECT_EQ(find(*devices, "btmic")->description->interface_type, InterfaceType::bluetooth);
  EXPECT_EQ(find(*devices, "internal")->description->interface_type, InterfaceType::built_in);

  // The default configuration follows the source's own format: float at 44100 Hz in stereo here,
  // 16-bit at 16000 Hz for the headset.
  auto cfg = host->default_input_config(*find(*devices, "internal"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->format, SampleFormat::F32);
  EXPECT_EQ(cfg->sample_rate, 44100u);
  EXPECT_EQ(cfg->channels, 2);
  auto bcfg = host->default_input_config(*find(*devices, "btmic"));
  EXPECT_EQ(bcfg->format, SampleFormat::I16);
  EXPECT_EQ(bcfg->sample_rate, 16000u);

  ASSERT_EQ(daemon.pactl({"set-default-source", "btmic"}).status, 0);
  auto def = host->default_input_device();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->handle, "btmic");
  // A monitor as the default source is no input device.
  ASSERT_EQ(daemon.pactl({"set-default-source", "out.monitor"}).status, 0);
  EXPECT_FALSE(host->default_input_device());
}

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int16_t> samples;
  std::vector<StreamError> errors;

  // pred runs with mu held, so it may read the vectors directly but must not lock mu. Returns
  // false if it still fails after 20 seconds.
  bool wait(std::function<bool()> pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, pred);
  }
};

TEST_F(PulseHostTest, StreamDeliversExactPcmAndReportsUnplug) {
  auto devices = host->input_devices();
  auto dev = *find(*devices, "usbmic");
  auto cfg = host->default_input_config(dev);
  // The callbacks hold references to this object, so it is declared before the stream and outlives
  // it.
  Collector c;
  auto stream = host->open_input_stream(
      dev, *cfg,
      [&](const SampleBlock& b) {
        std::lock_guard l(c.mu);
        c.samples.insert(c.samples.end(), b.i16, b.i16 + b.count);
        c.cv.notify_all();
      },
      [&](const StreamError& e) {
        std::lock_guard l(c.mu);
        c.errors.push_back(e);
        c.cv.notify_all();
      });
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  std::vector<int16_t> pcm(4800 * 3);
  // The cast wraps modulo 65536: index 0 gives -20000 and index 14399 gives 80793 - 65536 = 15257.
  // All 14400 values differ, so a lost, repeated or moved sample breaks the comparison.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(i * 7 - 20000);
  daemon.write("usbmic", pcm);
  ASSERT_TRUE(c.wait([&] { return c.samples.size() >= pcm.size(); })) << c.samples.size();
  {
    std::lock_guard l(c.mu);
    EXPECT_EQ(c.samples, pcm);
  }
  ASSERT_TRUE((*stream)->pause().ok());

  // The source goes away while the stream is paused; the loss must still reach the error callback,
  // and play must fail afterwards.
  daemon.unload(usb);
  ASSERT_TRUE(c.wait([&] { return !c.errors.empty(); }));
  EXPECT_EQ(c.errors.front().kind, StreamErrorKind::device_not_available);
  EXPECT_FALSE((*stream)->play().ok());
  stream->reset();
}

TEST_F(PulseHostTest, DefaultOutputMute) {
  // The fallback is the opposite of the expected value, so a missing answer fails the check too.
  EXPECT_EQ(host->default_output_muted().value_or(true), false);
  ASSERT_TRUE(host->set_default_output_muted(true).ok());
  EXPECT_TRUE(daemon.sink_muted());
  EXPECT_EQ(host->default_output_muted().value_or(false), true);
  ASSERT_TRUE(host->set_default_output_muted(false).ok());
  EXPECT_FALSE(daemon.sink_muted());
}

TEST(PulseHostConnectTest, UnreachableServerFails) {
  dovize::testing::TempDir dir;
  // The socket path lies in a fresh directory where nothing listens.
  auto h = PulseAudioHost::connect("unix:" + (dir / "nothing").string(), 2000);
  EXPECT_FALSE(h.ok());
}

}  // namespace
}  // namespace dovize::platform
