// The entries of the cloud recognisers: what each answers about itself from
// the settings, the requests each builds for a finished recording and a live
// opening, and what the Models page shows of it. A new recogniser adds its
// entry here.
#include <array>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/routing.hpp"
#include "asr/front/streaming.hpp"
#include "config/asr_sections.hpp"
#include "core/error_text.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

namespace msg = asr_error_message;
using Token = std::optional<std::string>;
using Missing = std::optional<std::string>;

// Set: present and not blank. Present: given and not empty.
bool is_set(const std::optional<std::string>& v) { return v && !unicode::is_blank(*v); }
// The two tests part on a value of spaces alone: it is present but not set.
bool is_present(const std::optional<std::string>& v) { return v && !v->empty(); }

// The answer reads the other way round from a usual check: none means that the setting is there,
// and a text is the reason it cannot be used.
Missing unless_set(const std::optional<std::string>& v, std::string_view text) {
  if (is_set(v)) return std::nullopt;
  return std::string(text);
}

// Turns a missing-setting function into the yes-or-no answer that `credential_present` wants. The
// function is a template argument, so each use yields an ordinary function with no captured state.
// Inside the template `Missing` is that function and hides the alias of the same name.
template <auto Missing>
bool when_nothing_missing(const config::AppConfig& s, const Token& token) {
  return !Missing(s, token);
}

// For the entries whose live support does not depend on the chosen model.
bool always_live(const config::AppConfig&) { return true; }

// The pointer leads into the settings passed in, so it lasts only as long as they do and their
// list is unchanged. With a duplicate id the first entry wins; null means that the chosen id
// matches none.
const config::CustomAsrProviderConfig* find_custom(const config::AppConfig& s) {
  for (const auto& c : s.asr.custom_providers)
    if (c.id == s.asr.provider) return &c;
  return nullptr;
}

// The chosen model comes first, then the first non-blank name of the list. A model of two spaces
// with the list "", " my-model " gives "my-model"; none is left only when both sources are blank.
std::optional<std::string> trimmed_custom_model(const config::CustomAsrProviderConfig& c) {
  if (is_set(c.model)) return std::string(unicode::trim(*c.model));
  for (const auto& m : c.models)
    if (!unicode::is_blank(m)) return std::string(unicode::trim(m));
  return std::nullopt;
}

// The trimmed value, or none when absent or blank.
std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto t = unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Absent, empty and blank values all give the fallback, which is used as it stands, without
// trimming.
std::string trimmed_or(const std::optional<std::string>& v, std::string_view fallback) {
  return trimmed_nonblank(v).value_or(std::string(fallback));
}

// What every request for a finished recording carries.
RecordedAudioRequest recorded_base(const config::AppConfig& s, const RecordingCall& c) {
  RecordedAudioRequest r;
  r.provider = s.asr.provider;
  r.samples = c.samples;
  r.sample_rate = c.sample_rate;
  // Only the address is kept, so the settings have to outlive the request.
  r.config = &s;
  r.language = s.language;
  return r;
}

// For recognisers whose request needs nothing beyond the common part. No credential is checked
// here, and the result is never an error.
Result<RecordedAudioRequest> plain_recorded(const config::AppConfig& s, const RecordingCall& c) {
  return recorded_base(s, c);
}

// The dictionary's terms are read here, once for a recording, by the entries
// of the recognisers that take them; their bodies read none of their own.
Result<RecordedAudioRequest> recorded_with_terms(const config::AppConfig& s, const RecordingCall& c) {
  auto r = recorded_base(s, c);
  r.dictionary_terms = load_dictionary_terms();
  return r;
}

// The dictionary's terms of a live session, read at its opening; the speed
// test opens its sessions without them.
std::vector<std::string> live_terms(const LiveCall& c) {
  if (c.for_test) return {};
  return load_dictionary_terms();
}

// What every live opening carries.
LiveOpening live_base(const config::AppConfig& s, const LiveCall& c) {
  LiveOpening o;
  o.connect.provider = s.asr.provider;
  o.connect.language = s.language;
  // The flag travels on with the connection's arguments, besides steering what the entries below
  // put into them.
  o.connect.for_test = c.for_test;
  return o;
}

// --- The member service
Missing member_missing(const config::AppConfig&, const Token& token) { return unless_set(token, "Please sign in"); }
// Looser than member_missing: a token of spaces alone counts as present here, while member_missing
// still answers with its text.
bool member_present(const config::AppConfig&, const Token& token) { return is_present(token); }
std::optional<std::string> member_model(const config::AppConfig& s) { return member_asr_model_id(s); }
// The member service reads the settings as they are now.
Result<RecordedAudioRequest> member_recorded(const config::AppConfig& snapshot, const RecordingCall& c) {
  // Refused before the dictionary is read and the correction context is built, so a signed-out
  // call does neither.
  if (!is_present(c.session_token)) return err(std::string("Please sign in"));
  const config::AppConfig& s = c.current_settings ? *c.current_settings : snapshot;
  // The base comes from the snapshot and the settings pointer and language are then replaced. The
  // provider stays that of the snapshot, so a change of recogniser in the current settings does
  // not relabel this request.
  auto r = recorded_base(snapshot, c);
  r.config = &s;
  r.language = s.language;
  r.session_token = c.session_token;
  r.hotwords = load_hotwords(load_dictionary_terms());
  // An optional callback, run here with the same settings that supply the language and the model,
  // so the three agree with one another.
  if (c.correction_context) r.correction_context = c.correction_context(s);
  r.model_id = member_asr_model_id(s);
  return r;
}
// An error that begins with the expired-sign-in prefix is passed on untouched, because the
// wrapping text would move the prefix away from the start, where it is looked for here. Other
// errors are wrapped.
std::string member_connect_failure(const std::string& e) {
  if (e.starts_with(dovize::kAuthExpiredPrefix)) return e;
  return dovize::error_to_string("Vovadede云端 ASR 连接失败: {}", "Dovize member ASR connection failed: {}", e);
}
// The speed test opens it with the sign-in and the model alone.
Result<LiveOpening> member_live(const config::AppConfig& s, const LiveCall& c) {
  if (!is_present(c.session_token)) return err(std::string("Please sign in"));
  auto o = live_base(s, c);
  o.connect.session_token = c.session_token;
  o.connect.model_id = member_asr_model_id(s);
  if (c.for_test) {
    // live_base has already filled in the language, so the speed test has to take it out again.
    o.connect.language.reset();
  } else {
    // In this branch `for_test` is false, so live_terms does read the dictionary.
    o.connect.hotwords = load_hotwords(live_terms(c));
    // Handed on as it came with the call; unlike in member_recorded, it is not run here.
    o.connect.correction_context = c.correction_context;
  }
  o.connect_failure = member_connect_failure;
  return o;
}

// --- OpenAI realtime
Missing openai_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.openai_realtime.api_key, "OpenAI API key is not configured");
}
// The configured value as it stands: neither trimmed nor replaced by the default that openai_live
// uses for a blank one. The other model functions that return a section's model directly behave
// alike.
std::optional<std::string> openai_model(const config::AppConfig& s) { return s.asr.openai_realtime.model; }
Result<LiveOpening> openai_live(const config::AppConfig& s, const LiveCall& c) {
  const auto& section = s.asr.openai_realtime;
  // The key goes out without surrounding blanks, and a blank one ends the opening here, before any
  // connection arguments are built.
  auto key = trimmed_nonblank(section.api_key);
  if (!key) return err(std::string(msg::kOpenAiKey));
  auto o = live_base(s, c);
  o.connect.api_key = *key;
  o.connect.endpoint = trimmed_or(section.endpoint, config::kOpenAiRealtimeEndpoint);
  // The model is resolved here as well as in the client, so a blank setting arrives there already
  // as the default's name.
  o.connect.model = trimmed_or(section.model, config::OpenAiRealtimeAsrKind::kDefaultModel);
  o.connect_failure = [](const std::string& e) { return "OpenAI Realtime ASR connection failed: " + e; };
  return o;
}

// --- ElevenLabs: live with a realtime model, else one request after the recording
Missing elevenlabs_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.elevenlabs.api_key, "ElevenLabs API key is not configured");
}
// Shares its name with the function that builds the opening below. The table assigns both, and the
// type of the field, `live_model` or `live_opening`, selects the overload; a changed signature on
// either side breaks that choice.
bool elevenlabs_live(const config::AppConfig& s) { return is_elevenlabs_realtime_model(s.asr.elevenlabs.model); }
std::optional<std::string> elevenlabs_model(const config::AppConfig& s) { return s.asr.elevenlabs.model; }
// The key terms are read from the dictionary at the opening, the speed
// test's included.
Result<LiveOpening> elevenlabs_live(const config::AppConfig& s, const LiveCall& c) {
  const auto& section = s.asr.elevenlabs;
  auto key = trimmed_nonblank(section.api_key);
  if (!key) return err(std::string(msg::kElevenLabsKey));
  auto o = live_base(s, c);
  o.connect.api_key = *key;
  o.connect.endpoint = trimmed_or(section.endpoint, config::kElevenLabsRealtimeEndpoint);
  // This default replaces a blank model only when the opening is built; the overload that answers
  // whether the model is live looks at the setting as it stands.
  o.connect.model = trimmed_or(section.model, config::ElevenLabsAsrKind::kDefaultModel);
  o.connect.terms = load_dictionary_terms();
  o.connect_failure = [](const std::string& e) { return "ElevenLabs ASR connection failed: " + e; };
  return o;
}

// --- Soniox
Missing soniox_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.soniox.api_key, "Soniox API key is not configured");
}
std::optional<std::string> soniox_model(const config::AppConfig& s) { return s.asr.soniox.model; }
Result<LiveOpening> soniox_live(const config::AppConfig& s, const LiveCall& c) {
  const auto& section = s.asr.soniox;
  // Tested again although soniox_missing answers the same question, because nothing in this
  // function relies on that one having been asked first.
  auto key = trimmed_nonblank(section.api_key);
  if (!key) return err(std::string(msg::kSonioxKey));
  auto o = live_base(s, c);
  o.connect.api_key = *key;
  o.connect.endpoint = trimmed_or(section.endpoint, config::kSonioxRealtimeEndpoint);
  o.connect.model = trimmed_or(section.model, config::SonioxAsrKind::kDefaultModel);
  o.connect.terms = live_terms(c);
  o.connect_failure = [](const std::string& e) { return "Soniox ASR connection failed: " + e; };
  return o;
}

// --- Volcengine
Missing volcengine_missing(const config::AppConfig& s, const Token&) {
  // The credential check accepts either form of access, so this entry tests no single field. The
  // check's own error is dropped and one text naming both forms is given instead.
  if (volcengine_check_credentials(s.asr.volcengine).ok()) return std::nullopt;
  return std::string("Please configure Volcengine API Key or App ID + Access Token");
}
std::optional<std::string> volcengine_model(const config::AppConfig& s) { return s.asr.volcengine.model; }
// The body sends the dictionary's terms as hotwords.
Result<RecordedAudioRequest> volcengine_recorded(const config::AppConfig& s, const RecordingCall& c) {
  auto creds = volcengine_check_credentials(s.asr.volcengine);
  // Here the check's own error is passed on, whereas volcengine_live replaces it with a fixed
  // text.
  if (!creds) return err(std::move(creds).error());
  auto r = recorded_base(s, c);
  r.volcengine = std::move(*creds);
  r.dictionary_terms = load_dictionary_terms();
  return r;
}
// The model only chooses the endpoint: compared as it stands with
// "bigmodel_nostream".
Result<LiveOpening> volcengine_live(const config::AppConfig& s, const LiveCall& c) {
  auto creds = volcengine_check_credentials(s.asr.volcengine);
  if (!creds) return err(std::string("Please configure Volcengine API Key or App ID + Access Token"));
  auto o = live_base(s, c);
  o.connect.volcengine = std::move(*creds);
  o.connect.hotwords = load_hotwords(live_terms(c));
  o.connect.model = s.asr.volcengine.model;
  // "bigmodel_nostream" gives false and the nostream endpoint. Other values, among them the same
  // name with a trailing space, give true and the async endpoint. The flag and the endpoint below
  // have to change together.
  o.connect.volcengine_streaming = o.connect.model != "bigmodel_nostream";
  o.connect.endpoint =
      std::string(o.connect.volcengine_streaming ? kVolcengineAsyncEndpoint : kVolcengineNostreamEndpoint);
  // The whole message comes from volcengine_asr_error_text; no prefix is added at this point.
  o.connect_failure = [](const std::string& e) { return volcengine_asr_error_text(e); };
  return o;
}

// --- Alibaba Cloud: a blank key reaches the recogniser, which refuses it
// with its own text; Fun-ASR Flash models take the recording afterwards.
Missing aliyun_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.aliyun.api_key, "Alibaba Cloud API Key is not configured");
}
// Present rather than set: a key of spaces alone counts here, while aliyun_missing still reports
// it. This is why the entry does not use when_nothing_missing like the others with a key.
bool aliyun_present(const config::AppConfig& s, const Token&) { return is_present(s.asr.aliyun.api_key); }
// One of two overloads, as with elevenlabs_live: this one answers for the model, the one below
// builds the opening.
bool aliyun_live(const config::AppConfig& s) { return is_aliyun_streaming_model(s.asr.aliyun.model); }
const LivePump* aliyun_pump(const config::AppConfig& s) {
  // The only pump function that looks at the settings. It gives null for models outside the
  // Fun-ASR realtime family, so whoever calls `live_pump` has to allow for null.
  return is_fun_asr_realtime_model(s.asr.aliyun.model) ? &kFunAsrPump : nullptr;
}
std::optional<std::string> aliyun_model(const config::AppConfig& s) { return s.asr.aliyun.model; }
// A finished recording is refused a blank key; the key goes trimmed.
Result<RecordedAudioRequest> aliyun_recorded(const config::AppConfig& s, const RecordingCall& c) {
  // Stricter than the live opening, which lets a blank key through: here the key must hold
  // something after trimming.
  auto key = trimmed_nonblank(s.asr.aliyun.api_key);
  if (!key) return err(std::string(msg::kAliyunKey));
  auto r = recorded_base(s, c);
  r.aliyun_key = std::move(*key);
  r.dictionary_terms = load_dictionary_terms();
  return r;
}
// The text is localised first and the prefix is tested on the result. A message that already opens
// with the service's Chinese name is returned without a second mention of it; the rest get the
// connection text around them.
std::string aliyun_connect_failure(const std::string& e) {
  std::string text = dovize::localize_if_cjk(e);
  if (text.starts_with("阿里云")) return text;
  return dovize::error_to_string("阿里云连接失败: {}", "Alibaba Cloud connection failed: {}", text);
}
// A live session takes the key as configured (a blank one is the service's
// to refuse) and the model unchanged unless blank.
Result<LiveOpening> aliyun_live(const config::AppConfig& s, const LiveCall& c) {
  const auto& section = s.asr.aliyun;
  if (!section.api_key) return err(std::string(msg::kAliyunKey));
  auto o = live_base(s, c);
  auto& r = o.connect;
  // The check above makes this dereference valid; an empty string passes it, since only an absent
  // key is refused.
  r.api_key = *section.api_key;
  // A model that is not blank keeps its surrounding spaces; only the prefix test below looks at a
  // trimmed view of it.
  r.model = unicode::is_blank(section.model) ? std::string(config::AliyunAsrKind::kDefaultModel) : section.model;
  if (unicode::trim(r.model).starts_with("fun-asr-flash-"))
    return err(
        std::string("Aliyun Fun-ASR Flash uses post-recording synchronous transcription and does not support realtime "
                    "streaming"));
  // Worked out after the model is settled, because the address depends on the model as well as on
  // the configured endpoint. With the lines swapped, a blank setting would reach it without the
  // default.
  r.endpoint = aliyun_ws_endpoint(section.endpoint, r.model);
  // The model decides the kind of session, and the two take different options: Fun-ASR gets the
  // dictionary's terms, while the Qwen kind gets `vad` switched on and no terms.
  if (is_fun_asr_realtime_model(r.model)) {
    r.aliyun_kind = AliyunSessionKind::fun_asr_realtime;
    r.terms = live_terms(c);
  } else {
    r.aliyun_kind = AliyunSessionKind::qwen_realtime;
    r.vad = true;
  }
  o.connect_failure = aliyun_connect_failure;
  return o;
}

// --- Xiaomi MiMo
Missing mimo_missing(const config::AppConfig& s, const Token&) {
  // mimo_active_api_key decides which of the section's keys counts, so a key entered for the
  // access method not in use need not satisfy this test.
  if (mimo_active_api_key(s.asr.mimo)) return std::nullopt;
  return std::string("Xiaomi MiMo API key is not configured");
}
std::optional<std::string> mimo_model(const config::AppConfig& s) { return s.asr.mimo.model; }

// --- StepFun
Missing stepfun_missing(const config::AppConfig& s, const Token&) {
  return unless_set(s.asr.stepfun.api_key, "StepFun API key is not configured");
}
std::optional<std::string> stepfun_model(const config::AppConfig& s) { return s.asr.stepfun.model; }

// --- The user's own recognisers (the one the settings' id names)
Missing custom_missing(const config::AppConfig& s, const Token&) {
  // The checks run from the entry itself to its details and the first failure is the one reported.
  // The null check must stay first, since the later ones read through the pointer.
  const auto* c = find_custom(s);
  if (!c) return std::string("Custom speech recognition provider does not exist");
  if (c->enabled == false) return std::string("Custom speech recognition provider is disabled");
  if (!is_set(c->api_key)) return std::string("Custom speech recognition provider API key is not configured");
  if (!is_set(c->endpoint)) return std::string("Custom speech recognition provider endpoint is not configured");
  // Satisfied by the chosen model or by any non-blank name in the entry's list, the same rule that
  // custom_model applies.
  if (!trimmed_custom_model(*c)) return std::string("Custom speech recognition model is not configured");
  return std::nullopt;
}
// Unlike the built-in entries, this gives the trimmed name and falls back to the entry's list; an
// id that matches no entry gives none.
std::optional<std::string> custom_model(const config::AppConfig& s) {
  const auto* c = find_custom(s);
  return c ? trimmed_custom_model(*c) : std::nullopt;
}
Result<RecordedAudioRequest> custom_recorded(const config::AppConfig& s, const RecordingCall& call) {
  const auto* c = find_custom(s);
  // Only the entry's existence is checked here; whether it is disabled or lacks a key, endpoint or
  // model is answered by custom_missing.
  if (!c) return err(std::string(msg::kCustomProviderLookup));
  auto r = recorded_base(s, call);
  // The request gets the entry's contents and not the pointer from find_custom, which leads into
  // the settings.
  r.custom = *c;
  return r;
}

// --- The speed test's live texts
constexpr SpeedTestLiveTexts kSonioxSpeedTest{msg::kSonioxConnect,
                                              msg::kSonioxFinish,
                                              {"Soniox ASR 错误: {}", "Soniox ASR error: {}"},
                                              {"Soniox 转写失败: {}", "Soniox transcription failed: {}"},
                                              {"Soniox 转写超时 ({}s)", "Soniox transcription timed out ({}s)"},
                                              "Soniox"};
// The initialisers go by position: connect, finish, provider error, failed transcription,
// time-out, label. Three neighbours have the same shape, so two of them swapped would still
// compile. The "{}" of the time-out text stands before "s" and takes the seconds.
constexpr SpeedTestLiveTexts kElevenLabsSpeedTest{
    msg::kElevenLabsConnect,
    msg::kElevenLabsFinish,
    {"ElevenLabs ASR 错误: {}", "ElevenLabs ASR error: {}"},
    {"ElevenLabs 转写失败: {}", "ElevenLabs transcription failed: {}"},
    {"ElevenLabs 转写超时 ({}s)", "ElevenLabs transcription timed out ({}s)"},
    "ElevenLabs"};
// The finish text is given here because this session is finished by the speed test itself; the
// member entry below leaves that place empty.
constexpr SpeedTestLiveTexts kOpenAiSpeedTest{
    msg::kOpenAiConnect,
    msg::kOpenAiFinish,
    {"OpenAI Realtime ASR 错误: {}", "OpenAI Realtime ASR error: {}"},
    {"OpenAI Realtime 转写失败: {}", "OpenAI Realtime transcription failed: {}"},
    {"OpenAI Realtime 转写超时 ({}s)", "OpenAI Realtime transcription timed out ({}s)"},
    "OpenAI realtime"};
// The member session is finished by its feeder, which reports its own failure.
constexpr SpeedTestLiveTexts kMemberSpeedTest{
    msg::kMemberConnect,
    {},
    {"Vovadede云端 ASR 错误: {}", "Dovize member ASR error: {}"},
    {"Vovadede云端转写失败: {}", "Dovize member transcription failed: {}"},
    {"Vovadede云端转写超时 ({}s)", "Dovize member transcription timed out ({}s)"},
    "member ASR"};

// --- What the Models page shows of each
constexpr std::string_view kEnterApiKey = "Enter API Key";
// Shared by the field lists below and placed last in each; it carries no prompt text.
constexpr FormField kModelField{"model", ""};

// The third value is set on the first entry of each preset list; entries that leave it out take
// the member's default. In this list the marked id is also the page's `default_model`, and the two
// are separate literals to be changed together.
constexpr PresetModel kMemberModels[] = {{"dovize-asr", "Dovize ASR", true}, {"dovize-asr-lite", "Dovize ASR Lite"}};
// Designated initialisers have to follow the order in which the struct declares its members, and
// members left out take their defaults. This page names no section and no fields, since the entry
// works with a sign-in and not with a key.
constexpr RecogniserPage kMemberPage{.id = "dovize_member",
                                     .name = "Dovize",
                                     .group = CardGroup::main,
                                     .recommended = true,
                                     .default_model = "dovize-asr",
                                     .models = kMemberModels};

// The names match members of the settings section that the page gives as `section`, here `api_key`
// and `model`. They are strings, so the compiler does not notice when a setting is renamed.
constexpr FormField kOpenAiFields[] = {{"api_key", "Enter OpenAI API Key"}, kModelField};
constexpr PresetModel kOpenAiModels[] = {{"gpt-realtime-whisper", "GPT-Realtime-Whisper", true}};
// The endpoint is the constant that openai_live falls back to, and the default model comes from
// the same configuration type, so the page and the connection stay in step.
constexpr RecogniserPage kOpenAiPage{.id = "openai_realtime",
                                     .name = "OpenAI",
                                     .group = CardGroup::main,
                                     .section = "openai_realtime",
                                     .fields = kOpenAiFields,
                                     .vendor_credit = "OpenAI",
                                     .fixed_endpoint = config::kOpenAiRealtimeEndpoint,
                                     .help_url = "https://platform.openai.com/api-keys",
                                     .docs_url = "https://platform.openai.com/docs/guides/realtime-transcription",
                                     .default_model = config::OpenAiRealtimeAsrKind::kDefaultModel,
                                     .models = kOpenAiModels};

constexpr FormField kElevenLabsFields[] = {{"api_key", "Enter ElevenLabs API Key"}, kModelField};
// The chosen id decides the road: is_elevenlabs_realtime_model is asked about it, and a model it
// does not accept is sent as one request after the recording.
constexpr PresetModel kElevenLabsModels[] = {{"scribe_v2_realtime", "Scribe v2 Realtime", true},
                                             {"scribe_v2", "Scribe v2"}};
// The address is the fallback of the live opening, also when the chosen model takes the finished
// recording.
constexpr RecogniserPage kElevenLabsPage{.id = "elevenlabs",
                                         .name = "ElevenLabs",
                                         .group = CardGroup::main,
                                         .section = "elevenlabs",
                                         .fields = kElevenLabsFields,
                                         .vendor_credit = "ElevenLabs",
                                         .fixed_endpoint = config::kElevenLabsRealtimeEndpoint,
                                         .help_url = "https://elevenlabs.io/app/settings/api-keys",
                                         .docs_url = "https://elevenlabs.io/docs/models",
                                         .default_model = config::ElevenLabsAsrKind::kDefaultModel,
                                         .models = kElevenLabsModels};

constexpr FormField kSonioxFields[] = {{"api_key", "Enter Soniox API Key"}, kModelField};
constexpr PresetModel kSonioxModels[] = {{"stt-rt-v5", "Soniox Real-time", true}};
// Both the address and the default model are the constants soniox_live uses for blank settings;
// the preset's id is a literal of its own.
constexpr RecogniserPage kSonioxPage{.id = "soniox",
                                     .name = "Soniox",
                                     .group = CardGroup::main,
                                     .section = "soniox",
                                     .fields = kSonioxFields,
                                     .vendor_credit = "Soniox",
                                     .fixed_endpoint = config::kSonioxRealtimeEndpoint,
                                     .help_url = "https://console.soniox.com/",
                                     .docs_url = "https://soniox.com/docs/stt/models",
                                     .default_model = config::SonioxAsrKind::kDefaultModel,
                                     .models = kSonioxModels};

// Under the new access an API key, under the legacy one an App ID and an
// Access Token.
constexpr FormField kVolcengineFields[] = {
    {"api_key", kEnterApiKey}, {"app_id", "Enter App ID"}, {"access_token", "Enter Access Token"}, kModelField};
// With this preset volcengine_live takes the nostream endpoint; the async one needs some other
// model value.
constexpr PresetModel kVolcengineModels[] = {{"bigmodel_nostream", "Doubao Streaming ASR 2.0", true}};
// The default repeats the preset's id, which is also the string volcengine_live compares with; a
// change to one of the three has to reach the others. No fixed endpoint is given, as the address
// depends on the model.
constexpr RecogniserPage kVolcenginePage{.id = "volcengine",
                                         .name = "Volcengine",
                                         .name_zh = "火山引擎",
                                         .section = "volcengine",
                                         .fields = kVolcengineFields,
                                         .help_url = "https://console.volcengine.com/speech/app",
                                         .docs_url = "https://www.volcengine.com/docs/6561/1354869",
                                         .default_model = "bigmodel_nostream",
                                         .models = kVolcengineModels};

constexpr FormField kAliyunFields[] = {{"api_key", kEnterApiKey}, kModelField};
// The entries take different roads. The third id begins with "fun-asr-flash-", so aliyun_live
// refuses it and it serves finished recordings only. The second has an id that differs from the
// name shown.
constexpr PresetModel kAliyunModels[] = {{"fun-asr-realtime", "fun-asr-realtime", true},
                                         {"qwen3-asr-flash", "qwen3-asr-flash-realtime"},
                                         {"fun-asr-flash-2026-06-15", "fun-asr-flash-2026-06-15"}};
// No fixed endpoint here either: aliyun_ws_endpoint works it out from the configured endpoint and
// the model.
constexpr RecogniserPage kAliyunPage{.id = "aliyun_qwen",
                                     .name = "Alibaba Cloud",
                                     .name_zh = "阿里云",
                                     .section = "aliyun",
                                     .fields = kAliyunFields,
                                     .help_url = "https://bailian.console.aliyun.com/?tab=model#/api-key",
                                     .docs_url = "https://help.aliyun.com/zh/model-studio/real-time-speech-recognition",
                                     .default_model = config::AliyunAsrKind::kDefaultModel,
                                     .models = kAliyunModels};

// One key for each access method.
constexpr FormField kMimoFields[] = {
    {"api_key", "Enter MiMo API Key"}, {"token_plan_api_key", "Enter MiMo Token Plan API Key"}, kModelField};
constexpr PresetModel kMimoModels[] = {{"mimo-v2.5-asr", "mimo-v2.5-asr", true}};
// The default is a literal equal to the preset's id and not a constant from the configuration, so
// the two have to be edited together.
constexpr RecogniserPage kMimoPage{.id = "mimo",
                                   .name = "Xiaomi MiMo",
                                   .name_zh = "小米 MiMo",
                                   .section = "mimo",
                                   .fields = kMimoFields,
                                   .vendor_credit = "Xiaomi MiMo",
                                   .help_url = "https://platform.xiaomimimo.com/",
                                   .docs_url = "https://platform.xiaomimimo.com/docs",
                                   .default_model = "mimo-v2.5-asr",
                                   .models = kMimoModels};

constexpr FormField kStepFunFields[] = {{"api_key", "Enter StepFun API Key"}, kModelField};
constexpr PresetModel kStepFunModels[] = {{"stepaudio-2.5-asr", "stepaudio-2.5-asr", true}};
// The address is the API base and not a realtime endpoint; the entry for this recogniser has no
// live opening.
constexpr RecogniserPage kStepFunPage{.id = "stepfun",
                                      .name = "StepFun",
                                      .name_zh = "阶跃星辰",
                                      .section = "stepfun",
                                      .fields = kStepFunFields,
                                      .vendor_credit = "StepFun",
                                      .fixed_endpoint = config::kStepFunApiBase,
                                      .help_url = "https://platform.stepfun.com/interface-key",
                                      .docs_url = "https://platform.stepfun.com/docs",
                                      .default_model = config::StepFunAsrKind::kDefaultModel,
                                      .models = kStepFunModels};

// Makes one function for each pump, fixed at compile time, so that entries with a single pump fit
// the same field as aliyun_pump, which really chooses. The settings are ignored. A pump used as
// the argument must have static storage.
template <const LivePump* pump>
const LivePump* pump_of(const config::AppConfig&) {
  return pump;
}

// One row for each recogniser, found by `key`. A member left out keeps its default, and that
// carries meaning: "mimo", "stepfun" and the custom row name no live functions, "volcengine" has a
// live opening but no pump, and the custom row has no page. The array's size is written out: a
// tenth row needs it raised, and raising it without a row leaves an entry with an empty function
// set. `missing_setting`, `credential_present`, `record_model` and `recorded_request` are filled
// in every row.
const std::array<CloudAsrInfo, 9> kInfos{{
    {.key = "dovize_member",
     .credential = AsrCredential::sign_in,
     .missing_setting = member_missing,
     .credential_present = member_present,
     .live_model = always_live,
     .live_pump = pump_of<&kMemberPump>,
     .record_model = member_model,
     .recorded_request = member_recorded,
     .live_opening = member_live,
     .speed_test = SpeedTestRoad::member_session,
     .speed_test_live = &kMemberSpeedTest,
     .page = &kMemberPage},
    {.key = "openai_realtime",
     .missing_setting = openai_missing,
     .credential_present = when_nothing_missing<openai_missing>,
     .live_model = always_live,
     .live_pump = pump_of<&kOpenAiRealtimePump>,
     .record_model = openai_model,
     .recorded_request = plain_recorded,
     .live_opening = openai_live,
     .speed_test = SpeedTestRoad::paced_live_session,
     .speed_test_live = &kOpenAiSpeedTest,
     .page = &kOpenAiPage},
    {.key = "elevenlabs",
     .missing_setting = elevenlabs_missing,
     .credential_present = when_nothing_missing<elevenlabs_missing>,
     .live_model = elevenlabs_live,
     .live_pump = pump_of<&kElevenLabsPump>,
     .record_model = elevenlabs_model,
     .recorded_request = recorded_with_terms,
     .live_opening = elevenlabs_live,
     .speed_test = SpeedTestRoad::paced_live_session,
     .speed_test_failure_text = msg::kElevenLabsRecognition,
     .speed_test_live = &kElevenLabsSpeedTest,
     .page = &kElevenLabsPage},
    {.key = "soniox",
     .missing_setting = soniox_missing,
     .credential_present = when_nothing_missing<soniox_missing>,
     .live_model = always_live,
     .live_pump = pump_of<&kSonioxPump>,
     .record_model = soniox_model,
     .recorded_request = recorded_with_terms,
     .live_opening = soniox_live,
     .speed_test = SpeedTestRoad::paced_live_session,
     .speed_test_live = &kSonioxSpeedTest,
     .page = &kSonioxPage},
    {.key = "volcengine",
     .missing_setting = volcengine_missing,
     .credential_present = when_nothing_missing<volcengine_missing>,
     .live_model = always_live,
     .record_model = volcengine_model,
     .recorded_request = volcengine_recorded,
     .live_opening = volcengine_live,
     .speed_test_failure_text = msg::kVolcengineRecognition,
     .page = &kVolcenginePage},
    {.key = "aliyun_qwen",
     .missing_setting = aliyun_missing,
     .credential_present = aliyun_present,
     .live_model = aliyun_live,
     .live_pump = aliyun_pump,
     .drops_near_silent_result = true,
     .record_model = aliyun_model,
     .recorded_request = aliyun_recorded,
     .live_opening = aliyun_live,
     .speed_test_failure_text = msg::kAliyunRecognition,
     .page = &kAliyunPage},
    {.key = "mimo",
     .missing_setting = mimo_missing,
     .credential_present = when_nothing_missing<mimo_missing>,
     .record_model = mimo_model,
     .recorded_request = plain_recorded,
     .speed_test_failure_text = msg::kMimoRecognition,
     .speed_test_failure = SpeedTestFailure::setup,
     .page = &kMimoPage},
    {.key = "stepfun",
     .missing_setting = stepfun_missing,
     .credential_present = when_nothing_missing<stepfun_missing>,
     .record_model = stepfun_model,
     .recorded_request = recorded_with_terms,
     .speed_test_failure_text = msg::kStepFunRecognition,
     .speed_test_failure = SpeedTestFailure::setup,
     .page = &kStepFunPage},
    {.key = kCustomAsrRegistryKey,
     .missing_setting = custom_missing,
     .credential_present = when_nothing_missing<custom_missing>,
     .record_model = custom_model,
     .recorded_request = custom_recorded,
     .speed_test_failure_text = msg::kCustomRecognition,
     .speed_test_failure = SpeedTestFailure::setup},
}};

// Compares the key exactly and knows nothing of the user's own ids, which find_cloud_asr_info maps
// first. The pointer leads into the constant table and so stays valid while the program runs.
const CloudAsrInfo* info_of_key(std::string_view key) {
  for (const auto& i : kInfos)
    if (i.key == key) return &i;
  return nullptr;
}

}  // namespace

// A view of the table itself, custom row included, so a caller listing the entries meets one that
// has no page.
std::span<const CloudAsrInfo> cloud_asr_infos() { return kInfos; }

// All ids of the user's own recognisers share one row. Which of them is meant is not kept in the
// answer; the row's functions find it again through `asr.provider` in the settings they are given.
const CloudAsrInfo* find_cloud_asr_info(std::string_view provider_id) {
  if (is_custom_asr_provider_id(provider_id)) return info_of_key(kCustomAsrRegistryKey);
  // "custom_asr" itself names no recogniser: only the ids of the user's own do.
  if (provider_id == kCustomAsrRegistryKey) return nullptr;
  // An unknown id gives null, which callers have to test for, as needs_sign_in does.
  return info_of_key(provider_id);
}

// False for an unknown id as well as for the recognisers that work with a key.
bool needs_sign_in(std::string_view provider_id) {
  const auto* info = find_cloud_asr_info(provider_id);
  return info && info->credential == AsrCredential::sign_in;
}

// Looks up the stored key directly. find_cloud_asr_info would answer null for the custom registry
// key, while this finds the custom row.
const CloudAsrInfo* CloudAsrProvider::info() const { return info_of_key(key_); }

}  // namespace dovize::asr::cloud
