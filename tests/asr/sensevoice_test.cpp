/*
 * Checks the local SenseVoice recogniser from its text rules up to whole sessions. The
 * SenseVoiceText tests call plain functions: the tag and punctuation filter, the language ids, the
 * token file parsers and the greedy decode. The SenseVoiceModelTest tests install a small model
 * under a temporary folder, open a session through the engine, feed it with send_audio and read
 * one completed event back. Sessions of one engine share its cached models and token tables, so
 * within a test an earlier load changes the counts seen later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "asr/local/onnx_adapter.hpp"
#include "asr/local/sensevoice_onnx.hpp"
#include "core/log.hpp"
#include "fixtures.hpp"
#include "support/run_sync.hpp"

namespace dovize::asr {
namespace {

using dovize::testing::run_sync;

namespace fs = std::filesystem;
using dovize::testing::TempDir;
using testing::fixtures;

// The language decides the text here: with the same tone the installed model gives 你好 for zh,
// hello world for en and no text at all for auto. At 48 kHz the usual 4800 samples are 100 ms.
LocalModelOptions route(std::optional<std::string> language, std::string model_id = kSenseVoiceId) {
  LocalModelOptions o;
  o.route_key = "local";
  o.language = std::move(language);
  o.model_id = std::move(model_id);
  o.sample_rate = 48000;
  return o;
}

// A sine with a peak of 8000 and a step of 0.05 radians a sample, about 382 Hz at 48 kHz. The
// input is the same on every run, so the expected texts can be exact.
std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(8000 * std::sin(0.05 * static_cast<double>(i)));
  return v;
}

// Hands a failure back as the result instead of asserting on it. Callers then use
// value_or("<error>"), which keeps a failed run apart from one that rightly gives an empty text.
Result<std::string> recognise(StreamingAsrSession& s) {
  auto ev = run_sync(s.next_event());
  if (!ev) return err(ev.error());
  EXPECT_TRUE(ev->has_value());
  EXPECT_EQ((*ev)->kind, AsrStreamEvent::Kind::Completed);
  return (*ev)->text;
}

// A short text loses its final full stop, a long one keeps it, and so does one ending in a digit,
// including the Arabic-Indic digit of the last row. Dots shrink by pairs in these rows: six or
// four leave two, five leave one. Thus the six dots after a become two, and the short-text rule
// takes one more, giving "a.". Other repeated marks shrink to one.
TEST(SenseVoiceText, FilterSpecialTokens) {
  LocalModelOptions plain;
  LocalModelOptions keep;
  keep.keep_emotion_tags = true;
  keep.keep_event_tags = true;
  struct Case {
    std::string in, out;
    // Picks the options that leave emotion and event tags in. With them on, even Event_UNK stays,
    // while the default options drop it.
    bool keep = false;
  };
  const std::vector<Case> cases{
      {"好的。", "好的"},
      {"3.5.", "3.5."},
      {"Hello world, this is a test.", "Hello world, this is a test."},
      {"Hi there.", "Hi there"},
      {".", ""},
      {"a，，，b", "a，b"},
      {"long enough text......", "long enough text.."},
      {"long enough text....", "long enough text.."},
      {"long enough text.....", "long enough text."},
      {"a......", "a."},
      {"x!!!?? ok", "x!? ok"},
      {"<|nospeech|><|Event_UNK|>hi", "hi"},
      {"<|zh|><|HAPPY|><|BGM|><|withitn|>今天  天气\t好。。", "今天 天气 好"},
      {"<|HAPPY|><|BGM|>yes", "<|HAPPY|><|BGM|>yes", true},
      {"<|Event_UNK|>x", "<|Event_UNK|>x", true},
      {"value ٣.", "value ٣."},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_special_tokens(c.in, c.keep ? keep : plain), c.out) << c.in;
}

// Matching takes regional and spelled-out forms (zh-Hant, chinese) but minds the case: ZH is not
// recognised and gets 0, the same id as auto and as no language.
TEST(SenseVoiceText, LanguageIds) {
  struct Case {
    std::optional<std::string> lang;
    int32_t id;
  };
  for (auto c : std::vector<Case>{{"zh", 3},
                                  {"zh-Hant", 3},
                                  {"chinese", 3},
                                  {"en", 4},
                                  {"english", 4},
                                  {"yue", 7},
                                  {"ja", 11},
                                  {"ko", 12},
                                  {"nospeech", 13},
                                  {"auto", 0},
                                  {"ZH", 0},
                                  {std::nullopt, 0}})
    EXPECT_EQ(sensevoice_language_id(c.lang), c.id) << c.lang.value_or("<none>");
}

// The array form takes the id from the position, the object form from the value. The text form
// goes by line position and refuses an empty file, whereas an empty JSON array is accepted.
TEST(SenseVoiceText, TokenFiles) {
  auto json_array = parse_tokens_json("[\"<unk>\", \"a\"]  \n");
  ASSERT_TRUE(json_array.ok());
  EXPECT_EQ(*json_array, (TokenTable{{0, "<unk>"}, {1, "a"}}));
  auto json_object = parse_tokens_json(R"({"<unk>": 0, "b": 7})");
  ASSERT_TRUE(json_object.ok());
  EXPECT_EQ(*json_object, (TokenTable{{0, "<unk>"}, {7, "b"}}));
  EXPECT_TRUE(parse_tokens_json("[]").ok());
  // A negative id, entries that are not strings, text after the array, something that is not JSON
  // and a fractional id share one message, so the caller can't tell them apart by it.
  for (const char* bad : {R"({"a": -1})", "[1, 2]", "[\"a\"] x", "nope", R"({"a": 1.5})"}) {
    auto r = parse_tokens_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "Failed to parse tokens.json: unsupported format");
  }
  // The id is the line's position, not the number written on it: "▁the 5" becomes id 1. A last
  // field that is a number is cut off, also in non-ASCII digits, but the b of "a b" is not one and
  // stays. The blank line must keep its place as id 3, or later tokens would shift. The final
  // newline adds no entry.
  auto txt = parse_tokens_txt("<unk> 0\r\n\u2581the 5\na b\n\nplain\nnum \u0663\u0664\n");
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(*txt, (TokenTable{{0, "<unk>"}, {1, "\u2581the"}, {2, "a b"}, {3, ""}, {4, "plain"}, {5, "num"}}));
  auto empty = parse_tokens_txt("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Token file is empty");
}

TEST(SenseVoiceText, GreedyDecodeCollapsesAndSkips) {
  // The frames below have eight scores but the table has six entries, so ids 6 and 7 can win a
  // frame without having a text.
  TokenTable tokens{{0, "<unk>"}, {1, "<|zh|>"}, {2, "\u2581hello"}, {3, "\u2581wor"}, {4, "ld"}, {5, "\u2581"}};
  // Lays the frames end to end, the layout the decoder reads. The width comes from the first
  // frame, so the others must have the same length.
  auto decode = [&](const std::vector<std::vector<float>>& frames) {
    std::vector<float> flat;
    for (auto& f : frames) flat.insert(flat.end(), f.begin(), f.end());
    return ctc_greedy_decode_scores(flat.data(), frames.size(), frames.empty() ? 0 : frames[0].size(), {}, tokens);
  };
  auto one_hot = [](size_t id, size_t v = 8) {
    std::vector<float> f(v, 0.0f);
    f[id] = 1.0f;
    return f;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // 2,2,0,2 gives two "hello"; 7 is beyond the table and dropped before the collapse.
  auto r = decode(
      {one_hot(1), one_hot(2), one_hot(2), one_hot(0), one_hot(2), one_hot(3), one_hot(7), one_hot(3), one_hot(4)});
  ASSERT_TRUE(r.ok()) << r.error();
  // With 7 gone the ids are 1,2,2,0,2,3,3,4, which collapse to 1,2,0,2,3,4. The language tag and
  // the blank add no text, each ▁ turns into a space, and the leading space is trimmed.
  EXPECT_EQ(*r, "hello hello world");
  // Ties go to the lowest id; NaN never wins.
  auto tie = decode({{0, 2, 2, 0, 0, 0, 0, 0}, {nan, nan, nan, 5, nan, nan, nan, nan}});
  ASSERT_TRUE(tie.ok());
  // In the first frame ids 1 and 2 both score 2. The lower one is the language tag, which leaves
  // no text; had 2 won, the result would be "hello wor".
  EXPECT_EQ(*tie, "wor");
  // A blank, a tag and a frame of nothing but NaN give no text, which is an error here and not an
  // empty string.
  auto blanks = decode({one_hot(0), one_hot(1), std::vector<float>(8, nan)});
  ASSERT_FALSE(blanks.ok());
  EXPECT_EQ(blanks.error(), "Failed to decode tokens: no valid text found");
  auto word_mark = decode({one_hot(2), one_hot(5), one_hot(4)});
  ASSERT_TRUE(word_mark.ok());
  // Token 5 is the word mark alone: it adds just the space, so ld does not join hello.
  EXPECT_EQ(*word_mark, "hello ld");
}

// Members are built in this order and destroyed in reverse: the manager needs the folder's path
// and the engine needs the manager, so the folder must come first and goes last.
class SenseVoiceModelTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<ModelManager> manager = ModelManager::create(make_download_state(), tmp / "models");
  LocalAsrEngine engine{manager};
};

TEST_F(SenseVoiceModelTest, DecodesThroughBothTokenTableForms) {
  testing::install_ctc_model(tmp / "models");
  // The audio is the same in both rounds, so the differing texts show that the language of the
  // options reaches the model.
  for (auto [lang, text] : std::vector<std::pair<std::string, std::string>>{{"zh", "你好"}, {"en", "hello world"}}) {
    auto s = create_local_session(engine, route(lang));
    ASSERT_TRUE(s.ok()) << s.error();
    ASSERT_TRUE(run_sync((*s)->send_audio(tone(4800))).ok());
    auto got = recognise(**s);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, text);
  }
  // tokens.txt, when there is no tokens.json.
  testing::install_ctc_model(tmp / "models", "txt-only", false, true);
  const auto txt_dir = tmp / "models" / "txt-only";
  auto t = load_sensevoice_model(engine, route("zh", "txt-only"), "txt-only", txt_dir, txt_dir / "model.onnx");
  ASSERT_TRUE(t.ok()) << t.error();
  ASSERT_TRUE(run_sync((*t)->send_audio(tone(4800))).ok());
  EXPECT_EQ(recognise(**t).value_or("<error>"), "你好");
  // Both files: tokens.json wins (the txt table here would give other text).
  testing::install_ctc_model(tmp / "models", "both", true, false);
  const auto both_dir = tmp / "models" / "both";
  testing::write_file_text(both_dir / "tokens.txt", "<unk>\na\nb\nc\nd\ne\nf\ng\n");
  auto b = load_sensevoice_model(engine, route("en", "both"), "both", both_dir, both_dir / "model.onnx");
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(run_sync((*b)->send_audio(tone(4800))).ok());
  EXPECT_EQ(recognise(**b).value_or("<error>"), "hello world");
}

TEST_F(SenseVoiceModelTest, SessionContract) {
  testing::install_ctc_model(tmp / "models");
  LocalModelOptions no_id = route("en");
  // Without a model id the session still opens and later gives hello world, so the engine falls
  // back to the model installed here.
  no_id.model_id.reset();
  auto s = create_local_session(engine, no_id);
  ASSERT_TRUE(s.ok()) << s.error();
  auto& session = **s;
  // Nothing buffered: empty text, no model run.
  EXPECT_EQ(recognise(session).value_or("<error>"), "");
  EXPECT_TRUE(run_sync(session.finish()).ok());
  EXPECT_TRUE(run_sync(session.keepalive(std::chrono::seconds(10))).ok());
  EXPECT_FALSE(session.take_model_time());
  EXPECT_FALSE(session.take_text_pair());
  EXPECT_FALSE(session.trace_id());
  // close empties the buffer.
  ASSERT_TRUE(run_sync(session.send_audio(tone(4800))).ok());
  EXPECT_TRUE(run_sync(session.close()).ok());
  EXPECT_EQ(recognise(session).value_or("<error>"), "");
  // Two runs are recognised together, then the buffer is empty again.
  ASSERT_TRUE(run_sync(session.send_audio(tone(2400))).ok());
  // The two runs of 2400 make the same 100 ms as a single 4800. The second read then finds
  // nothing, because a successful recognition uses the audio up.
  ASSERT_TRUE(run_sync(session.send_audio(tone(2400))).ok());
  EXPECT_EQ(recognise(session).value_or("<error>"), "hello world");
  EXPECT_EQ(recognise(session).value_or("<error>"), "");
}

// With auto the model yields no text. The second call must fail in the same way: had the first one
// emptied the buffer, it would complete with an empty text, as SessionContract shows.
TEST_F(SenseVoiceModelTest, FailedRecognitionKeepsTheAudio) {
  testing::install_ctc_model(tmp / "models");
  auto s = create_local_session(engine, route("auto"));
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(run_sync((*s)->send_audio(tone(4800))).ok());
  auto first = run_sync((*s)->next_event());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "Failed to decode tokens: no valid text found");
  auto again = run_sync((*s)->next_event());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Failed to decode tokens: no valid text found");
  // One sample at 48 kHz leaves nothing after resampling.
  auto t = create_local_session(engine, route("en"));
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(run_sync((*t)->send_audio(std::vector<int16_t>{7})).ok());
  auto tiny = run_sync((*t)->next_event());
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error(), "Empty audio samples");
}

TEST_F(SenseVoiceModelTest, CachedModelAndTableAreShared) {
  testing::install_ctc_model(tmp / "models");
  // The count is not tied to this engine and may hold builds of earlier tests, so the checks
  // compare with this reading.
  const auto before = onnx_sessions_built();
  auto a = create_local_session(engine, route("zh"));
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(onnx_sessions_built(), before + 1);
  // The second session asks for another language, which belongs to the session and not to the
  // cached model. The final recognition proves that it did not inherit zh from the first.
  auto b = create_local_session(engine, route("en"));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(onnx_sessions_built(), before + 1);
  EXPECT_EQ(engine.sensevoice_models.size(), 1u);
  EXPECT_EQ(engine.token_tables.size(), 1u);
  ASSERT_TRUE(run_sync((*b)->send_audio(tone(4800))).ok());
  EXPECT_EQ(recognise(**b).value_or("<error>"), "hello world");
}

TEST_F(SenseVoiceModelTest, ConcurrentFirstSessionsBuildTheModelOnce) {
  testing::install_ctc_model(tmp / "models");
  const auto before = onnx_sessions_built();
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes its own element and the vector never grows,
  // so no lock is needed.
  std::vector<std::string> texts(4);
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      auto s = create_local_session(engine, route(i % 2 ? "en" : "zh"));
      // A session that fails to open leaves its text empty, and the comparison after the joins
      // reports it on the main thread.
      if (!s.ok()) return;
      (void)run_sync((*s)->send_audio(tone(9600)));
      auto ev = run_sync((*s)->next_event());
      if (ev.ok() && ev->has_value()) texts[i] = (*ev)->text;
    });
  for (auto& t : threads) t.join();
  // The four threads may all ask before anything is cached. One build in total shows that the
  // later ones wait for the first instead of building their own.
  EXPECT_EQ(onnx_sessions_built(), before + 1);
  EXPECT_EQ(texts, (std::vector<std::string>{"你好", "hello world", "你好", "hello world"}));
}

TEST_F(SenseVoiceModelTest, DebugOutputGoesToStandardOutput) {
  testing::install_ctc_model(tmp / "models", kSenseVoiceId, false, true);
  const auto dir = tmp / "models" / kSenseVoiceId;
  dovize::testing::ScopedEnv debug("DEBUG_ONNX", "1");
  ::testing::internal::CaptureStdout();
  auto s = load_sensevoice_model(engine, route("zh"), kSenseVoiceId, dir, dir / "model.onnx");
  ASSERT_TRUE(s.ok()) << s.error();
  ASSERT_TRUE(run_sync((*s)->send_audio(tone(4800))).ok());
  auto ev = run_sync((*s)->next_event());
  // Ends the capture before the result is asserted, so that a failure message reaches the real
  // output.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ev.ok()) << ev.error();
  // The counts fit together: 11 raw tokens less 4 repeats leave 7. The last two lines show the
  // filter taking the full stop from a short text. Each line is searched for by itself, so their
  // order is not checked.
  for (const char* line :
       {"[SenseVoice DEBUG] Key character token IDs:\n", "[SenseVoice DEBUG] Input tensor stats:\n",
        "  Shape: (1, 2, 560)\n", "[SenseVoice DEBUG] Filtered 1 tokens:\n",
        "  Time 8: Token ID 15 (outside range 2-25054)\n", "[SenseVoice DEBUG] Raw tokens: 11 -> Deduped tokens: 7\n",
        "  Removed 4 consecutive duplicates\n", "[SenseVoice DEBUG] Before postprocess: 你好。\n",
        "[SenseVoice DEBUG] After postprocess: 你好\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n--- output:\n" << out;
}

TEST_F(SenseVoiceModelTest, LoadFailures) {
  EXPECT_EQ(create_local_session(engine, route("zh")).error(),
            "Local speech model is not downloaded. Download it from the Model page before use.");

  const auto dir = tmp / "models" / "bare";
  fs::create_directories(dir);
  // The folder lacks model.onnx as well, yet the error names the token files: their presence is
  // checked before the model is opened. Their content is parsed after it, as the next case shows.
  auto none = load_sensevoice_model(engine, route("zh"), "bare", dir, dir / "model.onnx");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Neither tokens.json nor tokens.txt found in \"" + dir.string() + "\"");

  // A bad token file fails the load; the model built before it stays cached.
  testing::install_ctc_model(tmp / "models", "badjson");
  testing::write_file_text(tmp / "models" / "badjson" / "tokens.json", "{\"a\": \"b\"}");
  auto bad = create_local_session(engine, route("zh", "badjson"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(engine.sensevoice_models.size(), 1u);
  EXPECT_EQ(engine.token_tables.size(), 0u);

  // A model file that is not a model: the user is told its name, its folder
  // and to download it again; the builder's text goes to the log; nothing
  // cached.
  for (const std::string& id : {std::string("broken"), std::string(kSenseVoiceId)}) {
    // One id is unknown and one is built in; both must give the same kind of message and log line.
    testing::install_ctc_model(tmp / "models", id);
    testing::write_file_text(tmp / "models" / id / "model.onnx", "garbage");
    log::ScopedCapture logs;
    auto broken = create_local_session(engine, route("zh", id));
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error(), local_model_not_loading_text(id, tmp / "models" / id));
    EXPECT_TRUE(logs.contains("[ASR] Local model " + id + " in " + (tmp / "models" / id).string() +
                              " does not load: Failed to create session: "));
    // The one model is still that of badjson. A failed build must add no entry, or later sessions
    // would be handed a broken model.
    EXPECT_EQ(engine.sensevoice_models.size(), 1u);
  }
  // For a built-in id the message uses the display name, not the id.
  EXPECT_EQ(
      local_model_not_loading_text(kSenseVoiceId, "/home/ada/.config/Dovize/models/sensevoice-small"),
      "The local model SenseVoice Small could not be loaded from /home/ada/.config/Dovize/models/sensevoice-small: "
      "its files may be damaged. Download it again from the Model page");
  EXPECT_EQ(local_model_not_loading_text(kParakeetV3Id, "/m/p"),
            "The local model Parakeet V3 could not be loaded from /m/p: its files may be damaged. Download it again "
            "from the Model page");

  // An empty array table loads; recognition finds no text.
  testing::install_ctc_model(tmp / "models", "emptyarray");
  testing::write_file_text(tmp / "models" / "emptyarray" / "tokens.json", "[]");
  auto empty = create_local_session(engine, route("zh", "emptyarray"));
  ASSERT_TRUE(empty.ok()) << empty.error();
  // With no entries in the table, any id the model picks lies beyond it and is dropped, so the
  // failure comes at decoding and not at loading.
  ASSERT_TRUE(run_sync((*empty)->send_audio(tone(4800))).ok());
  EXPECT_EQ(run_sync((*empty)->next_event()).error(), "Failed to decode tokens: no valid text found");
}

}  // namespace
}  // namespace dovize::asr
