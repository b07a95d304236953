dovize_test(platform_pulse_audio_test
  SOURCES pulse_audio_host_test.cpp
  DEPS dovize_platform_audio
  LABELS pulse
  TIMEOUT 120)
