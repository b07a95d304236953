// asr-probe --provider soniox|elevenlabs|openai_realtime|volcengine --endpoint URL --wav FILE
//           [--model M] [--language L] [--mode auto|system|none|manual=PROXY_URL] [--ca FILE] [--fast]
//           [--verbose]
// Opens a live session with the provider's own client, streams the WAV file
// (16-bit; the first channel, resampled to 16 kHz) in 200 ms chunks at
// real-time pace (--fast: without pauses), finishes, and prints one JSON line
// per event on standard output:
//   {"event":"open"}
//   {"event":"partial","text":"...","committed_chars":N}
//   {"event":"final","text":"..."}
//   {"event":"error","message":"..."}       an error event of the session
//   {"event":"failed","error":"..."}        a failed operation
//   {"event":"sent","samples":N}            after the last chunk
//   {"event":"timeout"}                     no final text within 30 s after finishing
// The key is read from the environment, never from the command line:
// DOVIZE_ASR_KEY (Volcengine: the API key, or the access token when
// DOVIZE_ASR_APP_ID names an App ID). Log lines go to standard error
// (debug level with --verbose). Exit status 0 when a final text came.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "asr/front/routing.hpp"
#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "net/shared_clients.hpp"

using namespace dovize;
using namespace std::chrono_literals;

namespace {

// An empty string means the option was not given. The language is optional instead, so the
// provider's client can tell "not chosen" from a chosen value.
struct Options {
  std::string provider;
  std::string endpoint;
  std::string wav;
  std::string model;
  std::optional<std::string> language;
  std::string mode = "auto";
  std::string ca;
  bool fast = false;
  bool verbose = false;
};

int usage() {
  std::cerr << "usage: asr-probe --provider soniox|elevenlabs|openai_realtime|volcengine --endpoint URL --wav FILE\n"
               "                 [--model M] [--language L] [--mode auto|system|none|manual=PROXY_URL] [--ca FILE]\n"
               "                 [--fast] [--verbose]\n"
               "The key is read from DOVIZE_ASR_KEY (and DOVIZE_ASR_APP_ID for a Volcengine App ID).\n";
  // Status 2 stands for bad arguments, unreadable input or an unusable proxy setting. Status 1 is
  // kept for a session that failed.
  return 2;
}

void print(nlohmann::ordered_json line) {
  // Invalid UTF-8 in a provider's text is replaced instead of making the dump throw. Ending with
  // endl flushes each line, so a program reading through a pipe sees events as they happen.
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

void print_failed(const std::string& error) { print({{"event", "failed"}, {"error", error}}); }

// Prints an event; true when it ends the session (final or error).
bool print_event(const asr::AsrStreamEvent& e) {
  switch (e.kind) {
    case asr::AsrStreamEvent::Kind::Partial:
      print({{"event", "partial"}, {"text", e.text}, {"committed_chars", e.committed_chars}});
      return false;
    case asr::AsrStreamEvent::Kind::Completed:
      print({{"event", "final"}, {"text", e.text}});
      return true;
    case asr::AsrStreamEvent::Kind::Error:
      print({{"event", "error"}, {"message", e.text}});
      return true;
  }
  // A kind outside the three cases counts as an end, so the reading loops cannot go on after it.
  return true;
}

// Unset and empty read the same, which is why an empty App ID selects the API key below.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Chooses the client by provider name and hands back its session behind one common interface. The
// options are taken by reference and must outlive the task; probe ensures this by keeping its own
// copy in its frame while it waits.
Task<Result<std::unique_ptr<asr::StreamingAsrSession>>> open_session(const Options& o) {
  using Out = Result<std::unique_ptr<asr::StreamingAsrSession>>;
  asr::cloud::WsConnectOptions ws;
  ws.ca_file = o.ca;
  const std::string key = env("DOVIZE_ASR_KEY");
  if (o.provider == "soniox") {
    asr::cloud::SonioxConnectArgs a;
    a.language = o.language;
    a.api_key = key;
    a.endpoint = o.endpoint;
    a.model = o.model;
    co_return co_await asr::cloud::soniox_connect(std::move(a), {}, ws);
  }
  if (o.provider == "elevenlabs") {
    asr::cloud::ElevenLabsConnectArgs a;
    a.language = o.language;
    a.api_key = key;
    a.endpoint = o.endpoint;
    a.model = o.model;
    co_return co_await asr::cloud::elevenlabs_realtime_connect(std::move(a), {}, ws);
  }
  if (o.provider == "openai_realtime") {
    asr::cloud::OpenAiRealtimeConnectArgs a;
    a.language = o.language;
    a.api_key = key;
    a.endpoint = o.endpoint;
    a.model = o.model;
    co_return co_await asr::cloud::openai_realtime_connect(std::move(a), {}, ws);
  }
  if (o.provider == "volcengine") {
    auto url = boost::urls::parse_uri(o.endpoint);
    // The address is parsed only to obtain the host, and a malformed one is reported before a
    // connection is tried.
    if (!url) co_return Out(err("Invalid endpoint: " + url.error().message()));
    asr::cloud::VolcengineConnectArgs a;
    const std::string app_id = env("DOVIZE_ASR_APP_ID");
    // The same key variable serves both schemes: with an App ID it is passed as the access token,
    // otherwise as the API key.
    if (app_id.empty())
      a.credentials = asr::cloud::VolcengineApiKey{key};
    else
      a.credentials = asr::cloud::VolcengineAppIdToken{app_id, key};
    a.endpoint = o.endpoint;
    // Whether the service is used in streaming form is read off the endpoint's text, so a
    // different path changes the behaviour without another option.
    a.streaming = o.endpoint.find("bigmodel_async") != std::string::npos;
    a.speech_host = std::string(url->encoded_host_and_port());
    co_return co_await asr::cloud::volcengine_connect(std::move(a), {}, ws);
  }
  co_return Out(err("Unknown provider: " + o.provider));
}

// Runs one session from connecting to closing and returns the exit status. Both parameters are
// taken by value, because the coroutine's frame must own them across its suspensions. Once the
// session is open, each way out closes it first.
Task<int> probe(Options o, std::vector<int16_t> audio) {
  using steady = std::chrono::steady_clock;
  auto opened = co_await open_session(o);
  if (!opened) {
    print_failed(opened.error());
    co_return 1;
  }
  print({{"event", "open"}});
  auto& session = **opened;
  // Reads events until `until`; true when one ended the session.
  auto drain = [&](steady::time_point until) -> Task<bool> {
    // An empty result means that no event came within the wait, so the loop looks at the clock
    // again. A failed read counts as an end, just like a final text or an error event.
    for (;;) {
      const auto now = steady::now();
      if (now >= until) co_return false;
      // Rounding up turns a remaining 0.4 ms into a wait of 1 ms. Rounding down would give zero
      // and make the loop spin until the deadline.
      auto ev = co_await session.next_event(std::chrono::ceil<std::chrono::milliseconds>(until - now));
      if (!ev) {
        print_failed(ev.error());
        co_return true;
      }
      if (*ev && print_event(**ev)) co_return true;
    }
  };
  constexpr size_t kChunk = 3200;  // 200 ms at 16 kHz
  uint64_t sent = 0;
  for (size_t at = 0; at < audio.size(); at += kChunk) {
    const auto started = steady::now();
    // The last chunk takes what is left: 8000 samples go out as 3200, 3200 and 1600. With no
    // samples the loop does not run and the session goes straight to finishing.
    const std::span<const int16_t> part(audio.data() + at, std::min(kChunk, audio.size() - at));
    if (auto st = co_await session.send_audio(part); !st) {
      print_failed(st.error());
      co_await session.close();
      co_return 1;
    }
    sent += part.size();
    // A failed keepalive is printed but does not end the run.
    if (auto st = co_await session.keepalive(10s); !st) print_failed(st.error());
    // The pause is measured from before the sending, so a send of 60 ms leaves 140 ms for reading
    // and the pace holds. With --fast the deadline has already passed, so nothing is read here and
    // the events are collected after finishing.
    if (co_await drain(o.fast ? started : started + 200ms)) {
      co_await session.close();
      co_return 1;  // ended before the audio did
    }
  }
  print({{"event", "sent"}, {"samples", sent}});
  if (auto st = co_await session.finish(); !st) {
    print_failed(st.error());
    co_await session.close();
    co_return 1;
  }
  // One deadline covers the whole wait, so partial texts do not extend it.
  const auto until = steady::now() + 30s;
  int status = 1;
  for (;;) {
    const auto now = steady::now();
    if (now >= until) {
      print({{"event", "timeout"}});
      break;
    }
    auto ev = co_await session.next_event(std::chrono::ceil<std::chrono::milliseconds>(until - now));
    if (!ev) {
      print_failed(ev.error());
      break;
    }
    if (!*ev) continue;
    if (print_event(**ev)) {
      // Only a final text makes the run a success. An error event also ends the loop but leaves
      // the status at 1.
      if ((*ev)->kind == asr::AsrStreamEvent::Kind::Completed) status = 0;
      break;
    }
  }
  co_await session.close();
  co_return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the following argument and moves the index past it. It is called only after the name
    // has matched. When an option stands last, the result is null, its condition fails and the
    // chain falls through to the usage text. The value is taken as it stands, so "--model --fast"
    // sets the model to "--fast".
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--fast") {
      o.fast = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else if (a == "--provider" && (v = value())) {
      o.provider = v;
    } else if (a == "--endpoint" && (v = value())) {
      o.endpoint = v;
    } else if (a == "--wav" && (v = value())) {
      o.wav = v;
    } else if (a == "--model" && (v = value())) {
      o.model = v;
    } else if (a == "--language" && (v = value())) {
      o.language = v;
    } else if (a == "--mode" && (v = value())) {
      o.mode = v;
    } else if (a == "--ca" && (v = value())) {
      o.ca = v;
    } else {
      return usage();
    }
  }
  if (o.provider.empty() || o.endpoint.empty() || o.wav.empty()) return usage();
  log::set_level(o.verbose ? log::Level::debug : log::Level::warn);

  std::ifstream in(o.wav, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened has its fail state set without the end-of-file state, and that
  // is caught here.
  if (!in.good() && !in.eof()) {
    std::cerr << "cannot read " << o.wav << "\n";
    return 2;
  }
  auto wav = audio::wav_to_samples(bytes);
  if (!wav) {
    std::cerr << o.wav << ": " << wav.error() << "\n";
    return 2;
  }
  std::vector<int16_t> first;
  // A header that states zero channels would give the loop below a step of zero and keep it from
  // ending, so at least one is assumed.
  const size_t channels = std::max<size_t>(1, wav->channels);
  // Samples of the channels are interleaved, so for stereo the positions 0, 2, 4 and so on belong
  // to the first channel.
  for (size_t i = 0; i < wav->samples.size(); i += channels) first.push_back(wav->samples[i]);
  auto audio = asr::resample_pcm16(first, wav->sample_rate, 16000);

  net::ProxySettings settings;
  // The prefix has seven characters, and the rest is the proxy's address. Any other word is passed
  // on as it is and left for the proxy setup to accept or refuse.
  if (o.mode.rfind("manual=", 0) == 0) {
    settings.proxy_mode = "manual";
    settings.proxy_url = o.mode.substr(7);
  } else {
    settings.proxy_mode = o.mode;
  }
  // Has to come before the session is started, so that the chosen mode is in force when the
  // connection is made.
  if (auto s = net::http_clients().apply_proxy_mode(settings); !s.ok()) {
    std::cerr << "proxy mode: " << s.error() << "\n";
    return 2;
  }

  Runtime rt(2);
  // The options and samples move into the task, so they must not be used here afterwards.
  auto task = rt.spawn(probe(std::move(o), std::move(audio)));
  // A generous backstop, since real-time pacing makes the run as long as the recording.
  auto r = task.join(std::chrono::hours(24));
  // There are two layers of failure: the join may bring nothing back, or the task may have ended
  // with an error. Both are printed as a failed event, so the output stays one JSON line per
  // event.
  if (!r || !r->ok()) {
    print_failed(r ? r->error() : std::string("did not end"));
    return 1;
  }
  return **r;
}
