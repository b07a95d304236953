# Audio host: the interface, the PulseAudio implementation and the scripted fake.
dovize_library(dovize_platform_audio
  SOURCES audio_host.cpp
  PUBLIC_DEPS dovize_core)

dovize_library(dovize_platform_audio_fake
  SOURCES fake/fake_audio_host.cpp
  PUBLIC_DEPS dovize_platform_audio)
