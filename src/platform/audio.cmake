# Audio host: the interface with the PulseAudio implementation, and the scripted fake.
dovize_pkg(PULSE libpulse)
dovize_library(dovize_platform_audio
  SOURCES audio_host.cpp linux/pulse_audio_host.cpp
  PUBLIC_DEPS dovize_core
  DEPS pkg::PULSE)

dovize_library(dovize_platform_audio_fake
  SOURCES fake/fake_audio_host.cpp
  PUBLIC_DEPS dovize_platform_audio)
