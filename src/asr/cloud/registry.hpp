// The cloud recognisers as the recognition front reaches them: one entry per
// provider id, through which the front opens a live session, recognises a
// finished recording, and replays a recording at real-time pace.
//
// Implemented by the cloud recognition clients: each client registers its
// entry in the process-wide registry at start-up (tests register fakes in a
// registry of their own). The front names no client; an id without an entry
// is the failure "Unsupported cloud ASR provider: {id}" on every road.
//
// Opening a live session and the paced replay are coroutines (they wait on
// the connection, never in a blocking call); the recorded-audio body blocks
// the calling thread, and the front runs it on its blocking pool. The front
// adds its own time limits around the session operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "asr/cloud/credentials.hpp"
#include "asr/front/error_texts.hpp"
#include "asr/front/recogniser_page.hpp"
#include "asr/front/streaming_session.hpp"
#include "config/app_config.hpp"
#include "core/result.hpp"

namespace dovize::asr::cloud {

// The registry key of every user-defined recogniser ("custom_asr_provider_…").
inline constexpr std::string_view kCustomAsrRegistryKey = "custom_asr";
inline constexpr std::string_view kCustomAsrProviderPrefix = "custom_asr_provider_";

// "Unsupported cloud ASR provider: {id}".
std::string unsupported_provider_text(std::string_view provider_id);

// The provider ids that take the registry key "custom_asr": at least 20
// characters, beginning with "custom_asr_provider_".
bool is_custom_asr_provider_id(std::string_view provider_id);
// The registry key of a provider id: "custom_asr" for a custom id, else the id.
std::string registry_key_for(std::string_view provider_id);

// The two kinds of Alibaba Cloud live session.
enum class AliyunSessionKind { fun_asr_realtime, qwen_realtime };

// What the front has resolved for opening one live session: credentials
// checked, defaults applied, endpoint chosen. Each recogniser's opening
// function (`CloudAsrInfo::live_opening`) fills the fields it needs.
struct LiveConnectRequest {
  std::string provider;  // "soniox", "elevenlabs", "openai_realtime", "volcengine", "aliyun_qwen", "dovize_member"
  std::optional<std::string> language;  // the language setting, unchanged
  std::string api_key;                  // Soniox, ElevenLabs, OpenAI (trimmed), Aliyun (as configured)
  std::string endpoint;                 // the WebSocket URL to open (empty for the member service: its own)
  std::string model;
  std::vector<std::string> terms;       // Soniox context terms, ElevenLabs key terms, Fun-ASR hotword terms
  std::optional<std::string> hotwords;  // Volcengine and member hotword text
  std::optional<VolcengineCredentials> volcengine;
  bool volcengine_streaming = true;  // false for the model "bigmodel_nostream"
  AliyunSessionKind aliyun_kind = AliyunSessionKind::qwen_realtime;
  bool vad = true;                                           // Qwen realtime server turn detection
  std::optional<std::string> session_token;                  // member
  std::optional<std::string> model_id;                       // member
  std::optional<nlohmann::ordered_json> correction_context;  // member
  bool for_test = false;                                     // opened by the speed test
};

// What a live opening brings besides the settings: the sign-in, the member
// service's correction context, and whether the speed test opens it. The
// dictionary's terms are read by the opening of a recogniser that takes them.
struct LiveCall {
  std::optional<std::string> session_token;  // present and not empty, or none
  std::optional<nlohmann::ordered_json> correction_context;
  bool for_test = false;
};

// What a body for recorded audio may report besides the text (the member
// service): its recognition time, the service's model time and the
// service's (original, corrected) text pair.
struct RecordedAudioDetails {
  std::optional<uint64_t> recognition_ms;
  std::optional<uint64_t> model_ms;
  std::optional<std::pair<std::string, std::string>> text_pair;
};

// One finished recording for a provider's body for recorded audio, as the
// recogniser's own function (`CloudAsrInfo::recorded_request`) builds it
// for every road: the batch road, the history's retry and the speed test's
// one call.
struct RecordedAudioRequest {
  std::string provider;              // the provider id as configured (custom ids in full)
  std::span<const int16_t> samples;  // mono 16-bit, valid for the call
  uint32_t sample_rate = 48000;
  const config::AppConfig* config = nullptr;  // the settings the body reads its section from
  std::optional<std::string> language;
  // The dictionary's terms, read by the entry of a recogniser that takes
  // them (Soniox, ElevenLabs, Volcengine, Alibaba Cloud, StepFun).
  std::vector<std::string> dictionary_terms;
  std::optional<config::CustomAsrProviderConfig> custom;  // the matching custom recogniser
  std::optional<VolcengineCredentials> volcengine;
  std::string aliyun_key;  // trimmed
  // The member service.
  std::optional<std::string> session_token;
  std::optional<std::string> hotwords;
  std::optional<nlohmann::ordered_json> correction_context;
  std::optional<std::string> model_id;
  // When set, filled by a body that reports details (shared with the copy
  // the front hands to the body).
  std::shared_ptr<RecordedAudioDetails> details;
};

// What a finished recording brings to its request besides the settings.
struct RecordingCall {
  std::span<const int16_t> samples;  // mono 16-bit, valid for the call
  uint32_t sample_rate = 48000;
  std::optional<std::string> session_token;  // present and not empty, or none
  // The settings as they are now when the given ones are an earlier
  // snapshot (the member service takes its language, model and correction
  // context from them); null when the given settings are current. Valid for
  // the call.
  const config::AppConfig* current_settings = nullptr;
  // The member service's correction context for the settings it reads.
  std::function<std::optional<nlohmann::ordered_json>(const config::AppConfig&)> correction_context;
};

// The kind of credential a recogniser needs: an API key (or key pair) of its
// settings section, or the user's sign-in.
enum class AsrCredential { api_key, sign_in };

// Which road the speed test takes for a recogniser: a live session fed at
// real-time pace (when the settings' model streams, else one call), one call
// with the whole clip, or the member service's live session.
enum class SpeedTestRoad { paced_live_session, one_call, member_session };

// How the speed test reports a failed one call: through its result stage
// ("Test failed: ..."), or at once like a failure to set up.
enum class SpeedTestFailure { result_stage, setup };

// The speed test's texts for a live session fed at real-time pace: the
// failures to connect and to finish (one "{}" for the detail), the three
// failures of the wait for the result (an error event, a failed wait, the
// deadline with its seconds) and the recogniser's name in the log.
struct SpeedTestLiveTexts {
  asr_error_message::TextPair connect, finish;
  asr_error_message::TextPair error_event, failed_wait, deadline;
  std::string_view label;
};

// A live session's opening: the request for the recogniser's connect, and
// the user text of a failed connect.
struct LiveOpening {
  LiveConnectRequest connect;
  std::string (*connect_failure)(const std::string& error) = nullptr;
};

// The event pump a live session gets while audio is being sent: the block
// the audio is sent in and the texts the pump fails with, each a pair with
// one "{}" for the detail (the early end has none; it is given in English).
// The recognisers' pumps are in asr/cloud/live_pumps.hpp.
inline constexpr std::size_t kLiveBlockSamples = 9600;  // 200 ms at 48 kHz, also without a pump
struct LivePump {
  asr_error_message::TextPair keepalive;          // a keep-alive that failed
  asr_error_message::TextPair read;               // a read of the results that failed
  asr_error_message::TextPair early_end;          // the session ended before the recording did
  asr_error_message::TextPair provider;           // an error event of the recogniser
  std::size_t block_samples = kLiveBlockSamples;  // samples at 48 kHz sent at a time
};

// What a recogniser answers about itself from the settings alone, with no
// call to its service: whether it can be used, whether it streams, which
// model its records name, the texts it fails with and what the Models page
// shows of it. One entry per registry key, each answering every question for
// itself; the dictation session, the batch and live roads, the history's
// retry, the speed test and the pages ask the entry instead of naming
// provider ids.
struct CloudAsrInfo {
  std::string_view key;  // the registry key ("custom_asr" for every user-defined recogniser)
  AsrCredential credential = AsrCredential::api_key;
  // The user text of the setting a recording with these settings lacks
  // (start and retry refuse it); none when it can be recognised.
  std::optional<std::string> (*missing_setting)(const config::AppConfig& settings,
                                                const std::optional<std::string>& session_token) = nullptr;
  // Whether a finished or live recording is handed to the recogniser: the
  // same test as `missing_setting`, except where the recogniser takes a
  // credential that is present but blank and answers it with its own text.
  bool (*credential_present)(const config::AppConfig& settings,
                             const std::optional<std::string>& session_token) = nullptr;
  // Whether the settings' model takes a live session while the user speaks;
  // null for a recogniser of finished recordings only.
  bool (*live_model)(const config::AppConfig& settings) = nullptr;
  // The event pump a live session with these settings gets while audio is
  // being sent; null for none (the function, or what it answers).
  const LivePump* (*live_pump)(const config::AppConfig& settings) = nullptr;
  // Whether a result for near-silent audio is dropped as a hallucination.
  bool drops_near_silent_result = false;
  // The model name a transcription record carries.
  std::optional<std::string> (*record_model)(const config::AppConfig& settings) = nullptr;
  // The request for a finished recording with these settings, the same on
  // every road, or the text the settings are refused with.
  Result<RecordedAudioRequest> (*recorded_request)(const config::AppConfig& settings,
                                                   const RecordingCall& call) = nullptr;
  // The opening of a live session with these settings, or the text the
  // settings are refused with; null for a recogniser of finished recordings
  // only.
  Result<LiveOpening> (*live_opening)(const config::AppConfig& settings, const LiveCall& call) = nullptr;
  // The speed test's road, and for its one call the failure text (one "{}"
  // for the detail) and how the failure is reported.
  SpeedTestRoad speed_test = SpeedTestRoad::one_call;
  asr_error_message::TextPair speed_test_failure_text{};
  SpeedTestFailure speed_test_failure = SpeedTestFailure::result_stage;
  // The texts of the speed test's live session (paced or the member's).
  const SpeedTestLiveTexts* speed_test_live = nullptr;
  // What the Models page shows of it; none for the user's own recognisers,
  // which the page shows from their settings.
  const RecogniserPage* page = nullptr;

  // Whether the settings are complete for a recording to start.
  bool ready(const config::AppConfig& settings, const std::optional<std::string>& session_token) const {
    return !missing_setting(settings, session_token);
  }
  // Whether a recording with these settings streams: a live model and the
  // credential present.
  bool streams(const config::AppConfig& settings, const std::optional<std::string>& session_token) const {
    return live_model && credential_present(settings, session_token) && live_model(settings);
  }
};

// Every cloud recogniser's entry, in the fixed order of the provider list.
std::span<const CloudAsrInfo> cloud_asr_infos();
// The entry of a provider id (custom ids take the "custom_asr" entry), or
// null for an id that names no cloud recogniser ("local", "local_parakeet",
// anything unknown).
const CloudAsrInfo* find_cloud_asr_info(std::string_view provider_id);
// Whether the recogniser of a provider id needs the user's sign-in.
bool needs_sign_in(std::string_view provider_id);

class CloudAsrProvider {
 public:
  // `key` is a provider id, or "custom_asr" for the user-defined recognisers.
  explicit CloudAsrProvider(std::string key) : key_(std::move(key)) {}
  virtual ~CloudAsrProvider() = default;
  const std::string& key() const { return key_; }
  // What the recogniser of this key answers about itself (null for a key
  // with no entry, such as a test's own).
  const CloudAsrInfo* info() const;

  // Opens a live session; the error is the client's own text (the front
  // puts it into its connect-failure text). Default: unsupported.
  virtual Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request);
  // Recognises a whole recording; a text (possibly empty) or the user text
  // of the failure. Default: unsupported.
  virtual Result<std::string> recognise_recorded(const RecordedAudioRequest& request);
  // Sends a recording through an open session of this provider at real-time
  // pace (200 ms chunks resampled to 16 kHz, the session's events pumped in
  // between); the number of 16 kHz samples sent. Default: unsupported.
  // `samples` stays valid until the returned task ends.
  virtual Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session,
                                                           std::span<const int16_t> samples, uint32_t sample_rate);

 private:
  std::string key_;
};

class CloudAsrRegistry {
 public:
  // Adds the entry under its key, replacing an earlier one of the same key.
  void add(std::shared_ptr<CloudAsrProvider> provider);
  void remove(std::string_view key);
  void clear();
  // The entry for a provider id (custom ids map to "custom_asr"), or null.
  std::shared_ptr<CloudAsrProvider> find(std::string_view provider_id) const;
  // The same, or the unsupported-provider text.
  Result<std::shared_ptr<CloudAsrProvider>> require(std::string_view provider_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<CloudAsrProvider>, std::less<>> entries_;
};

// The process-wide registry the application's front uses.
CloudAsrRegistry& cloud_asr_registry();

}  // namespace dovize::asr::cloud
