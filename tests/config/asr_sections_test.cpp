// The provider sections of `asr`: cloud recognisers, Volcengine, MiMo, the
// member recogniser and the user's own recognisers.
#include <gtest/gtest.h>

#include "config/asr_sections.hpp"
#include "config/section_cases.hpp"

namespace dovize::config {
namespace {

using testing::Case;
using testing::kReads;
using testing::run_cases;

// Each row pairs an input with either the JSON the record writes back or the error text. An unset
// optional field is left out of that JSON, while an empty string is a set value and stays. Rows
// with a third entry give two outcomes for one input.
TEST(CloudAsrSection, FormsAndErrors) {
  // The array form follows field order: enabled, api_key, endpoint, model. Only the trailing model
  // may be left off, because it has a default: three elements read, while two fail even though
  // endpoint may be null. The duplicate row shows that a null first value still counts as seen.
  // The error points at the closing quote of the second key: the brace, the first key, the colon,
  // null and the comma take columns 1 to 16, and the nine characters of "enabled" with its quotes
  // end at 25.
  run_cases<SonioxAsrConfig>({
      {R"({})", R"({"model":"stt-rt-v5"})"},
      {R"({"enabled":null,"api_key":null,"endpoint":null})", R"({"model":"stt-rt-v5"})"},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"api_key":"","endpoint":"","model":""})", R"({"api_key":"","endpoint":"","model":""})"},
      {R"({"x":{"a":[1,{"b":null}]},"y":null,"Model":"m","z":[]})", R"({"model":"stt-rt-v5"})"},
      {R"({"enabled":null,"enabled":true})", "duplicate field `enabled` at line 1 column 25", kReads},
      {R"({"u":1,"u":2})", R"({"model":"stt-rt-v5"})"},
      {R"([true,"k",null])", R"({"enabled":true,"api_key":"k","model":"stt-rt-v5"})"},
      {R"([true,"k",null,"m"])", R"({"enabled":true,"api_key":"k","model":"m"})"},
      {R"([true,"k"])", "invalid length 2, expected struct SonioxAsrConfig with 4 elements"},
      {R"([true])", "invalid length 1, expected struct SonioxAsrConfig with 4 elements"},
      {R"([true,"k",null,"m",1])", "trailing characters", "invalid length 5, expected fewer elements in array"},
  });
  // Input that is neither an object nor an array is refused with the struct's name. Elements are
  // checked in order, so [1] fails on the type of its first element before its length matters,
  // whereas [null,null] passes both type checks and then fails on length.
  run_cases<OpenAiRealtimeAsrConfig>({
      {R"("x")", "invalid type: string \"x\", expected struct OpenAiRealtimeAsrConfig"},
      {R"(5)", "invalid type: integer `5`, expected struct OpenAiRealtimeAsrConfig"},
      {R"(true)", "invalid type: boolean `true`, expected struct OpenAiRealtimeAsrConfig"},
      {R"(null)", "invalid type: null, expected struct OpenAiRealtimeAsrConfig"},
      {R"([1])", "invalid type: integer `1`, expected a boolean"},
      {R"([null,null])", "invalid length 2, expected struct OpenAiRealtimeAsrConfig with 4 elements"},
  });
  // An object without a model takes the default of its own provider, so this row and the
  // ElevenLabs one below pin the model names apart.
  run_cases<AliyunAsrConfig>({{R"({})", R"({"model":"qwen3-asr-flash"})"}});
  // An empty array is not the same as an empty object: {} reads with defaults, but [] lacks the
  // three elements that must be written out even when null.
  run_cases<StepFunAsrConfig>({{R"([])", "invalid length 0, expected struct StepFunAsrConfig with 4 elements"}});
  run_cases<ElevenLabsAsrConfig>({{R"({})", R"({"model":"scribe_v2_realtime"})"}});
}

TEST(CloudAsrSection, DefaultRecords) {
  // Aliyun's default record has no endpoint set, so the key is missing here, unlike in the other
  // four. In all five, enabled is an explicit false and api_key is unset.
  EXPECT_EQ(json::to_text(default_cloud_asr_section<AliyunAsrKind>()),
            R"({"enabled":false,"model":"qwen3-asr-flash"})");
  EXPECT_EQ(json::to_text(default_cloud_asr_section<SonioxAsrKind>()),
            R"({"enabled":false,"endpoint":"wss://stt-rt.soniox.com/transcribe-websocket","model":"stt-rt-v5"})");
  EXPECT_EQ(json::to_text(default_cloud_asr_section<StepFunAsrKind>()),
            R"({"enabled":false,"endpoint":"https://api.stepfun.com/v1","model":"stepaudio-2.5-asr"})");
  EXPECT_EQ(
      json::to_text(default_cloud_asr_section<ElevenLabsAsrKind>()),
      R"({"enabled":false,"endpoint":"wss://api.elevenlabs.io/v1/speech-to-text/realtime","model":"scribe_v2_realtime"})");
  EXPECT_EQ(json::to_text(default_cloud_asr_section<OpenAiRealtimeAsrKind>()),
            R"({"enabled":false,"endpoint":"wss://api.openai.com/v1/realtime","model":"gpt-realtime-whisper"})");
  // Read back, each gives the same record; an empty section does not.
  auto soniox = default_cloud_asr_section<SonioxAsrKind>();
  // The pretty text is read back, so the added line breaks and spaces must not change the record.
  // The comparison covers the whole record, which includes the unset api_key.
  EXPECT_EQ(*json::from_text<SonioxAsrConfig>(json::to_text(soniox, json::Style::kPretty)), soniox);
  // The same round trip through a JSON value instead of text, since the two routes can give
  // different results for the same data.
  EXPECT_EQ(*json::from_value<SonioxAsrConfig>(json::to_value(soniox)), soniox);
  // Reading {} fills in the model only. It leaves enabled unset rather than false and gives no
  // endpoint, so a caller who wants the provider's full defaults has to start from the default
  // record.
  EXPECT_FALSE(*json::from_text<SonioxAsrConfig>("{}") == soniox);
  auto aliyun = default_cloud_asr_section<AliyunAsrKind>();
  EXPECT_EQ(*json::from_text<AliyunAsrConfig>(json::to_text(aliyun)), aliyun);
  // Pretty output indents by two spaces, leaves no line for the unset api_key and ends without a
  // newline.
  EXPECT_EQ(json::to_text(soniox, json::Style::kPretty),
            "{\n  \"enabled\": false,\n  \"endpoint\": \"wss://stt-rt.soniox.com/transcribe-websocket\",\n"
            "  \"model\": \"stt-rt-v5\"\n}");
}

TEST(VolcengineAsrConfig, FormsAndErrors) {
  // The order here is enabled, auth_mode, api_key, app_id, access_token, model, so five elements
  // are the fewest that read. Text values are kept exactly as given: "LEGACY" is not lower-cased
  // and the spaces around "k" stay, so any normalising has to happen after reading. Output follows
  // field order, not input order, as the row with auth_mode after api_key shows.
  run_cases<VolcengineAsrConfig>({
      {R"({})", R"({"model":"bigmodel_nostream"})"},
      {R"({"enabled":null,"auth_mode":null,"api_key":null,"app_id":null,"access_token":null})",
       R"({"model":"bigmodel_nostream"})"},
      {R"({"auth_mode":null,"auth_mode":"api_key"})", "duplicate field `auth_mode` at line 1 column 29", kReads},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"model":""})", R"({"model":""})"},
      {R"({"api_key":"  k  ","auth_mode":"LEGACY","other":{"x":[]}})",
       R"({"auth_mode":"LEGACY","api_key":"  k  ","model":"bigmodel_nostream"})"},
      {R"({"app_id":"a","access_token":"t","enabled":false})",
       R"({"enabled":false,"app_id":"a","access_token":"t","model":"bigmodel_nostream"})"},
      {R"([true,null,"k",null,null])", R"({"enabled":true,"api_key":"k","model":"bigmodel_nostream"})"},
      {R"([true,null,"k",null])", "invalid length 4, expected struct VolcengineAsrConfig with 6 elements"},
      {R"([true,null,"k",null,null,"m",null])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {R"("volc")", "invalid type: string \"volc\", expected struct VolcengineAsrConfig"},
      {R"(null)", "invalid type: null, expected struct VolcengineAsrConfig"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct VolcengineAsrConfig"},
  });
  // The default differs from a read {} only in its explicit enabled value; auth_mode and the
  // credentials stay unset.
  EXPECT_EQ(json::to_text(default_volcengine_asr_config()), R"({"enabled":false,"model":"bigmodel_nostream"})");
}

TEST(MimoAsrConfig, FormsAndErrors) {
  // The two keys sit side by side in the order enabled, api_key, token_plan_api_key, endpoint,
  // access_method, model, so "t" in third place is the token plan key. Reading accepts "
  // Token_Plan " with its case and spaces untouched.
  run_cases<MimoAsrConfig>({
      {R"({})", R"({"model":"mimo-v2.5-asr"})"},
      {R"({"enabled":null,"api_key":null,"token_plan_api_key":null,"endpoint":null,"access_method":null})",
       R"({"model":"mimo-v2.5-asr"})"},
      {R"({"access_method":null,"access_method":"api"})", "duplicate field `access_method`", kReads},
      {R"({"model":null})", "invalid type: null, expected a string"},
      {R"({"model":"","access_method":" Token_Plan ","token_plan_api_key":""})",
       R"({"token_plan_api_key":"","access_method":" Token_Plan ","model":""})"},
      {R"([false,null,"t",null,"token_plan"])",
       R"({"enabled":false,"token_plan_api_key":"t","access_method":"token_plan","model":"mimo-v2.5-asr"})"},
      {R"([false,null,"t",null])", "invalid length 4, expected struct MimoAsrConfig with 6 elements"},
      {R"([false,null,"t",null,null,"m",null])", "trailing characters",
       "invalid length 7, expected fewer elements in array"},
      {R"(false)", "invalid type: boolean `false`, expected struct MimoAsrConfig"},
  });
  // The default record names "api" as access_method and sets an endpoint, whereas reading {}
  // leaves both unset.
  EXPECT_EQ(
      json::to_text(default_mimo_asr_config()),
      R"({"enabled":false,"endpoint":"https://api.xiaomimimo.com/v1","access_method":"api","model":"mimo-v2.5-asr"})");
}

TEST(DarovorurevuMemberAsrConfig, FormsAndErrors) {
  // With no default for model, {} stays empty when written back, and the array form needs both
  // elements: [null,null] reads, but [null] does not. An api_key is treated like any unknown field
  // and dropped.
  run_cases<DarovorurevuMemberAsrConfig>({
      {R"({})", R"({})"},
      {R"({"enabled":false})", R"({"enabled":false})"},
      {R"({"model":""})", R"({"model":""})"},
      {R"({"model":null,"model":"x"})", "duplicate field `model`", kReads},
      {R"({"enabled":true,"api_key":"k"})", R"({"enabled":true})"},
      {R"([null,null])", R"({})"},
      {R"([true,"m"])", R"({"enabled":true,"model":"m"})"},
      {R"([true])", "invalid length 1, expected struct DarovorurevuMemberAsrConfig with 2 elements"},
      {R"([null])", "invalid length 1, expected struct DarovorurevuMemberAsrConfig with 2 elements"},
      {R"([null,null,null])", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct DarovorurevuMemberAsrConfig"},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(CustomAsrProviderConfig, FormsAndErrors) {
  // Only id and name are required; when both are missing, id is the one reported. Names match by
  // exact case, so "ID" does not count as id. The models list defaults to empty and is written
  // even then, but an explicit null is refused. Repeated entries and empty strings are kept. In
  // array form models comes last and may be left off, so six elements read and five fail.
  run_cases<CustomAsrProviderConfig>({
      {R"({"id":"a","name":"b"})", R"({"id":"a","name":"b","models":[]})"},
      {R"({"id":"a"})", "missing field `name`"},
      {R"({"name":"b"})", "missing field `id`"},
      {R"({})", "missing field `id`"},
      {R"({"ID":"a","name":"b"})", "missing field `id`"},
      {R"({"id":null,"name":"b"})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":"b","enabled":null})", R"({"id":"a","name":"b","models":[]})"},
      {R"({"id":"a","name":"b","enabled":null,"enabled":true})", "duplicate field `enabled`", kReads},
      {R"({"id":"a","name":"b","endpoint":null,"endpoint":"x"})", "duplicate field `endpoint`", kReads},
      {R"({"id":"a","name":"b","models":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","name":"b","models":["m",null]})", "invalid type: null, expected a string"},
      {R"({"id":"","name":"","models":["m","m"],"api_key":"","Api_Key":"x"})",
       R"({"id":"","name":"","api_key":"","models":["m","m"]})"},
      {R"({"id":"a","name":"b","x":{"deep":[[{"n":null,"m":[[[]]]}]]}})", R"({"id":"a","name":"b","models":[]})"},
      {R"(["a","b",true,null,null,"m"])", R"({"id":"a","name":"b","enabled":true,"model":"m","models":[]})"},
      {R"(["a","b",null,null,null,null])", R"({"id":"a","name":"b","models":[]})"},
      {R"(["a","b",false,"e","k","m",["x"]])",
       R"({"id":"a","name":"b","enabled":false,"endpoint":"e","api_key":"k","model":"m","models":["x"]})"},
      {R"(["a","b",true,null,null])", "invalid length 5, expected struct CustomAsrProviderConfig with 7 elements"},
      {R"(["a"])", "invalid length 1, expected struct CustomAsrProviderConfig with 7 elements"},
      {R"([])", "invalid length 0, expected struct CustomAsrProviderConfig with 7 elements"},
      {R"(["a","b",null,null,null,null,[],null])", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      {R"(5)", "invalid type: integer `5`, expected struct CustomAsrProviderConfig"},
  });
}

}  // namespace
}  // namespace dovize::config
