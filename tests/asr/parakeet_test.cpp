/*
 * Checks the transducer recogniser from its vocabulary file to the recognised text. The first
 * tests call the pure helpers for vocabulary, text and audio. The fixture tests then run small
 * models, first step by step (preprocessor, encoder, greedy decoding) and then through a session,
 * and compare with values stored beside the models. The last ones cover what a session does with
 * missing outputs, too little audio, cached models and broken files.
 */
#include <gtest/gtest.h>

#include "asr/local/onnx_adapter.hpp"
#include "asr/local/parakeet_onnx.hpp"
#include "core/log.hpp"
#include "fixtures.hpp"
#include "support/run_sync.hpp"

namespace dovize::asr {
namespace {

using dovize::testing::run_sync;

namespace fs = std::filesystem;
using dovize::testing::TempDir;
using testing::fixtures;

// Sets only what these tests depend on and leaves the other options at their defaults.
LocalModelOptions route(uint32_t rate, std::string id = kParakeetV3Id) {
  LocalModelOptions o;
  o.route_key = "local";
  o.model_id = std::move(id);
  o.sample_rate = rate;
  return o;
}

TEST(ParakeetVocab, Forms) {
  log::ScopedCapture cap;
  // The last field of a line is the id and the rest is the token, so "two words 7" keeps its inner
  // space. Line ends with \r, blank lines and outer spaces are dropped.
  auto v = parse_parakeet_vocab("\u2581he 0\r\nllo 1\n\n  two words 7  \n<blk> 9\n<blk> 8\n");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(*v->vocab, (ParakeetVocab{{0, "\u2581he"}, {1, "llo"}, {7, "two words"}, {8, "<blk>"}, {9, "<blk>"}}));
  EXPECT_EQ(v->blank_id, 8u);  // a later <blk> line wins
  EXPECT_TRUE(cap.contains("Found <blk> token at ID 9"));
  EXPECT_TRUE(cap.contains("Parakeet vocab loaded: 5 tokens, blank_id=8"));

  // Bare tokens: ids are line numbers counted with blank lines.
  auto bare = parse_parakeet_vocab("a\n\nb\n<blk>\nc d\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare->vocab, (ParakeetVocab{{0, "a"}, {2, "b"}, {3, "<blk>"}, {4, "c d"}}));
  // A single-part <blk> does not set the blank: the largest id does.
  EXPECT_EQ(bare->blank_id, 4u);
  EXPECT_TRUE(cap.contains("<blk> token not found in vocab, defaulting to max ID: 4"));

  // "+3" is read as the id 3. The twenty digits do not fit into 64 bits, so the whole second line
  // becomes a bare token with its line number, 1, as id.
  auto plus = parse_parakeet_vocab("x +3\ny 99999999999999999999\n");
  ASSERT_TRUE(plus.ok());
  EXPECT_EQ(*plus->vocab, (ParakeetVocab{{1, "y 99999999999999999999"}, {3, "x"}}));

  auto empty = parse_parakeet_vocab("\n  \n");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Vocabulary file is empty");
  TempDir tmp;
  auto missing = load_parakeet_vocab(tmp / "vocab.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("Failed to read vocab.txt: ", 0), 0u);
}

TEST(ParakeetText, TokensToText) {
  // The mark U+2581 stands for a space, also inside a token, and the leading space of the result
  // is trimmed. Tokens in angle brackets add no text.
  ParakeetVocab vocab{{0, "\u2581hello"}, {1, "\u2581world"}, {2, "a\u2581b"}, {3, "<unk>"}, {4, "<|x|>"}};
  EXPECT_EQ(decode_parakeet_tokens({0, 1}, vocab), "hello world");
  EXPECT_EQ(decode_parakeet_tokens({2}, vocab), "a b");
  EXPECT_EQ(decode_parakeet_tokens({3, 4}, vocab), "");
  log::ScopedCapture cap;
  // An unknown id is logged and left out; the known tokens around it still give their text.
  EXPECT_EQ(decode_parakeet_tokens({0, 42}, vocab), "hello");
  EXPECT_TRUE(cap.contains("Token ID 42 not found in vocab"));
}

TEST(ParakeetAudio, Preparation) {
  std::vector<int16_t> s{16384, -32768, 0};
  // Samples are divided by 32768, so 16384 becomes 0.5 and -32768 exactly -1. At 16000 Hz their
  // number does not change.
  EXPECT_EQ(prepare_parakeet_audio(s, 16000), (std::vector<float>{0.5f, -1.0f, 0.0f}));
  // The output is at 16000 Hz, a third of 48000: 4800 samples give 1600, and a single one gives
  // none.
  EXPECT_TRUE(prepare_parakeet_audio(std::vector<int16_t>{1}, 48000).empty());
  auto down = prepare_parakeet_audio(std::vector<int16_t>(4800, 16384), 48000);
  EXPECT_EQ(down.size(), 1600u);
  EXPECT_FLOAT_EQ(down[0], 0.5f);
  // Doubling the rate interpolates between neighbours: 0 and 0.5 get 0.25 between them. The last
  // position has no right neighbour and repeats 0.5.
  auto up = prepare_parakeet_audio(std::vector<int16_t>{0, 16384}, 8000);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(up, (std::vector<float>{0.0f, 0.25f, 0.5f, 0.5f}));
}

// Holds the shared recording and the stored expectations, plus an empty models folder with its
// engine. Tests that go through several variants make a folder and an engine for each one instead,
// since a cached model would otherwise answer for the next variant under the same id.
class ParakeetModelTest : public ::testing::Test {
 protected:
  std::vector<int16_t> audio = testing::read_raw<int16_t>(fixtures() / "transducer" / "audio16k.i16");
  nlohmann::json expected = testing::read_json(fixtures() / "transducer" / "expected.json");
  TempDir tmp;
  std::shared_ptr<ModelManager> manager = ModelManager::create(make_download_state(), tmp / "models");
  LocalAsrEngine engine{manager};

  // `exact`: the mirror's token ids are compared one by one (the fixture
  // generator keeps clear margins between the best scores for those).
  void check_variant(const std::string& variant, bool exact = true) {
    SCOPED_TRACE(variant);
    TempDir root;
    auto mgr = ModelManager::create(make_download_state(), root / "models");
    LocalAsrEngine eng{mgr};
    testing::install_transducer(root / "models", variant);
    auto s = create_local_session(eng, route(16000));
    ASSERT_TRUE(s.ok()) << s.error();
    // The decoding steps on their own give the mirror's token ids.
    auto& model = *eng.parakeet_models.entries.at(kParakeetV3Id);
    // Uses the sessions that create_local_session() has just put into the cache, so the steps run
    // on the same models as the dictation below.
    auto features = run_parakeet_preprocessor(*model.preprocessor, prepare_parakeet_audio(audio, 16000));
    ASSERT_TRUE(features.ok()) << features.error();
    // Has to be checked here, as the features are moved into the encoder next.
    EXPECT_EQ(features->shape, (std::vector<int64_t>{1, 4, expected["frames"].get<int64_t>()}));
    auto encoded = run_parakeet_encoder(*model.encoder, std::move(*features));
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    // The frame count moves from the last axis to the middle one, so the decoder gets one row of 8
    // values per frame.
    EXPECT_EQ(encoded->shape, (std::vector<int64_t>{1, expected["frames"].get<int64_t>(), 8}));
    auto ids = greedy_transducer_decode(*model.decoder_joint, *encoded, 7, 8, kParakeetSymbolLimit);
    ASSERT_TRUE(ids.ok()) << ids.error();
    if (exact)
      EXPECT_EQ(*ids, expected[variant]["tokens"].get<std::vector<uint64_t>>());
    else
      EXPECT_EQ(ids->size(), expected[variant]["tokens"].size());
    // Without exact ids the text cannot be expected to match either, so only the number of tokens
    // is compared.
    if (!exact) return;
    // And the session gives the mirror's text.
    ASSERT_TRUE(run_sync((*s)->send_audio(audio)).ok());
    auto ev = run_sync((*s)->next_event());
    ASSERT_TRUE(ev.ok()) << ev.error();
    ASSERT_TRUE(ev->has_value());
    EXPECT_EQ((*ev)->text, expected[variant]["text"].get<std::string>());
  }
};

TEST_F(ParakeetModelTest, TrioDecodesWhatTheMirrorPredicts) { check_variant("trio"); }
TEST_F(ParakeetModelTest, WithoutStateOutputsStatesStayZero) { check_variant("nostate"); }
TEST_F(ParakeetModelTest, FrameWithoutBlankAdvancesAfterTenTokens) {
  // Checks the stored data first: a frame that never gives a blank is left after ten tokens, so
  // five frames would give fifty.
  EXPECT_EQ(expected["neverblank"]["tokens"].size(), 10u * expected["frames"].get<size_t>());
  check_variant("neverblank", false);
}

TEST_F(ParakeetModelTest, TiedScoresPickTheFirstIdAndDurationScoresAreIgnored) {
  testing::install_transducer(tmp / "models", "tie");
  auto s = create_local_session(engine, route(16000));
  ASSERT_TRUE(s.ok()) << s.error();
  auto& model = *engine.parakeet_models.entries.at(kParakeetV3Id);
  auto features = run_parakeet_preprocessor(*model.preprocessor, prepare_parakeet_audio(audio, 16000));
  ASSERT_TRUE(features.ok());
  auto encoded = run_parakeet_encoder(*model.encoder, std::move(*features));
  ASSERT_TRUE(encoded.ok());
  auto ids = greedy_transducer_decode(*model.decoder_joint, *encoded, 7, 8, kParakeetSymbolLimit);
  ASSERT_TRUE(ids.ok()) << ids.error();
  // Id 2 is the first of the equal best scores. No blank is ever chosen, so each frame runs to the
  // limit of ten.
  EXPECT_EQ(*ids, std::vector<uint64_t>(10 * expected["frames"].get<size_t>(), 2));
}

// Output names are looked up when the model runs, not when it is loaded: the session is created
// without error and next_event() fails. The message lists the names the model does have.
TEST_F(ParakeetModelTest, MissingNamedOutputsAreReported) {
  struct Case {
    const char* variant;
    const char* error;
  };
  for (auto c :
       {Case{"nofeatures",
             "Preprocessor output 'features' not found. Available outputs: [\"feats\", \"features_lens\"]"},
        Case{"nologits",
             "Output 'outputs' not found. Available: [\"scores\", \"output_states_1\", \"output_states_2\"]"}}) {
    SCOPED_TRACE(c.variant);
    TempDir root;
    auto mgr = ModelManager::create(make_download_state(), root / "models");
    LocalAsrEngine eng{mgr};
    testing::install_transducer(root / "models", c.variant);
    auto s = create_local_session(eng, route(16000));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(run_sync((*s)->send_audio(audio)).ok());
    auto ev = run_sync((*s)->next_event());
    ASSERT_FALSE(ev.ok());
    EXPECT_EQ(ev.error(), c.error);
    // The audio stays for another try.
    EXPECT_FALSE(run_sync((*s)->next_event()).ok());
  }
}

TEST_F(ParakeetModelTest, SessionContractAndCache) {
  testing::install_transducer(tmp / "models", "trio", kParakeetV2Id);
  const auto before = onnx_sessions_built();
  auto a = create_local_session(engine, route(48000, kParakeetV2Id));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(onnx_sessions_built(), before + 3);
  auto ev = run_sync((*a)->next_event());
  ASSERT_TRUE(ev.ok());
  // With no audio sent, the answer is an event with empty text, not an error.
  EXPECT_EQ((*ev)->text, "");
  // One sample at 48000 Hz shrinks to none at 16000 Hz. The buffer is not empty, but the prepared
  // audio is, and that is an error.
  ASSERT_TRUE(run_sync((*a)->send_audio(std::vector<int16_t>{5})).ok());
  auto tiny = run_sync((*a)->next_event());
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), "Empty audio samples");
  // The buffer still holds the sample; more audio makes a recognisable run.
  ASSERT_TRUE(run_sync((*a)->send_audio(std::vector<int16_t>(4800, 300))).ok());
  EXPECT_TRUE(run_sync((*a)->next_event()).ok());

  // A second session reads vocab.txt again but builds no inference session.
  testing::write_file_text(tmp / "models" / kParakeetV2Id / "vocab.txt", "x 0\n<blk> 1\n");
  log::ScopedCapture cap;
  auto b = create_local_session(engine, route(48000, kParakeetV2Id));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(onnx_sessions_built(), before + 3);
  EXPECT_TRUE(cap.contains("Parakeet vocab loaded: 2 tokens, blank_id=1"));

  // The encoder file decides the family, whatever the id.
  testing::install_transducer(tmp / "models", "trio", kSenseVoiceId);
  // Complete by file names for Sense Voice too, but "not read" is no model: choosing that family
  // would fail to load.
  testing::write_file_text(tmp / "models" / kSenseVoiceId / "model.onnx", "not read");
  testing::write_file_text(tmp / "models" / kSenseVoiceId / "tokens.json", "[]");
  testing::write_file_text(tmp / "models" / kSenseVoiceId / "config.yaml", "x");
  auto c = create_local_session(engine, route(16000, kSenseVoiceId));
  ASSERT_TRUE(c.ok()) << c.error();
  // One entry is the model loaded at the start, the other the transducer stored under the Sense
  // Voice id.
  EXPECT_EQ(engine.parakeet_models.size(), 2u);
  EXPECT_EQ(engine.sensevoice_models.size(), 0u);
}

TEST_F(ParakeetModelTest, BrokenModelFileFailsAndCachesNothing) {
  testing::install_transducer(tmp / "models");
  // Only one of the three model files is broken, yet nothing is cached: an entry needs all three
  // sessions.
  testing::write_file_text(tmp / "models" / kParakeetV3Id / "decoder_joint-model.int8.onnx", "garbage");
  auto s = create_local_session(engine, route(16000));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), local_model_not_loading_text(kParakeetV3Id, tmp / "models" / kParakeetV3Id)) << s.error();
  EXPECT_EQ(engine.parakeet_models.size(), 0u);
}

}  // namespace
}  // namespace dovize::asr
