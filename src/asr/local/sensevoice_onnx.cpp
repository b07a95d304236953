/*
 * Turns 16-bit audio into text with one ONNX session: feature rows go in, token scores per frame
 * come out, and a greedy CTC pass maps the best ids to text, which is then stripped of tags and
 * tidied. load_sensevoice_model is the way in: it finds the token file, takes the model and the
 * token table from the engine's caches or fills them, and returns a session holding both. Sessions
 * on the same model share it, and its lock is held from inference through decoding. The two caches
 * have a mutex each, taken one after the other and never nested.
 */
#include "asr/local/sensevoice_onnx.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "asr/local/sensevoice_features.hpp"
#include "asr/front/buffered_session.hpp"
#include "asr/local/engine_text.hpp"
#include "core/json/message.hpp"

namespace fs = std::filesystem;

namespace dovize::asr {

namespace {

// Being set is what counts, not the value: an empty string or "0" also turns the output on. A
// value whose decoded text contains U+FFFD counts as unset. The environment is read again on each
// call.
bool debug_onnx() {
  const char* v = std::getenv("DEBUG_ONNX");
  if (v == nullptr) return false;
  for (char32_t c : text::decode(v))
    if (c == 0xFFFD) return false;
  return true;
}

// Binary mode leaves line ends as they are in the file, so parse_tokens_txt deals with carriage
// returns itself. An empty file is a success with an empty string; it is up to the parsers to
// refuse it.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream does not promise to set errno, so a zero is replaced by a plausible code rather
  // than reported as success.
  if (!in) return err(std::generic_category().message(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return err(std::generic_category().message(errno ? errno : EIO));
  return ss.str();
}

// Looks only at the first and last byte, so "<>" is a tag as well, while a lone "<" is not.
bool is_tag(const std::string& t) { return !t.empty() && t.front() == '<' && t.back() == '>'; }

constexpr const char* kWordMark = "\xE2\x96\x81";  // U+2581

// Scans the whole table once per character, and may print two lines for one of them: the bare
// token and the one with the word mark in front.
void print_key_characters(const TokenTable& table) {
  std::printf("[SenseVoice DEBUG] Key character token IDs:\n");
  static const char* chars[] = {"千", "百", "万", "亿", "零", "一", "二", "三",
                                "四", "五", "六", "七", "八", "九", "十"};
  for (const char* ch : chars) {
    for (const auto& [id, tok] : table) {
      if (tok == ch || tok == std::string(kWordMark) + ch)
        std::printf("  '%s' -> Token ID: %llu\n", tok.c_str(), static_cast<unsigned long long>(id));
    }
  }
}

// Stops after `limit` ids without marking the cut: 3, 7, 9 with a limit of 2 gives "[3, 7]".
std::string id_list(const std::vector<uint64_t>& ids, size_t limit) {
  std::string s = "[";
  for (size_t i = 0; i < ids.size() && i < limit; ++i) {
    if (i) s += ", ";
    s += std::to_string(ids[i]);
  }
  return s + "]";
}

class SenseVoiceSession final : public BufferedAsrSession {
 public:
  SenseVoiceSession(LocalModelOptions options, std::shared_ptr<SenseVoiceModel> model,
                    std::shared_ptr<const TokenTable> tokens)
      : options_(std::move(options)), model_(std::move(model)), tokens_(std::move(tokens)) {}

 private:
  Result<std::string> recognise(const std::vector<int16_t>& samples) override {
    // The features are computed before the lock is taken, so sessions sharing a model can do this
    // part in parallel and queue only for the network.
    DOVIZE_TRY_ASSIGN(auto features, compute_fbank_lfr(samples, options_.sample_rate));
    std::lock_guard lock(model_->lock);
    return recognise_features(features);
  }

  Result<std::string> recognise_features(FeatureMatrix& features) {
    const int64_t t = static_cast<int64_t>(features.rows);
    if (debug_onnx()) {
      // These starting values give way to the first number seen. With no features they are printed
      // as they stand, inf and -inf.
      float lo = std::numeric_limits<float>::infinity(), hi = -lo;
      double sum = 0;
      for (float v : features.values) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        sum += v;
      }
      double mean = features.values.empty() ? 0.0 : sum / static_cast<double>(features.values.size());
      std::printf(
          "[SenseVoice DEBUG] Input tensor stats:\n  Shape: (1, %lld, 560)\n  Value range: [%.3f, %.3f]\n  Mean: "
          "%.3f\n",
          static_cast<long long>(t), lo, hi, mean);
    }
    // These three locals stay in scope until after session.run, so a tensor that merely refers to
    // their memory remains valid. Moving them into a narrower scope would put that at risk.
    int32_t lengths = static_cast<int32_t>(t);
    int32_t language = sensevoice_language_id(options_.language);
    int32_t textnorm = 14;
    auto speech = ort::tensor_over<float>(features.values, {1, t, kLfrWidth});
    if (!speech) return err("Failed to create features tensor: " + speech.error());
    auto len_v = ort::tensor_over<int32_t>(std::span(&lengths, 1), {1});
    if (!len_v) return err("Failed to create lengths tensor: " + len_v.error());
    auto lang_v = ort::tensor_over<int32_t>(std::span(&language, 1), {1});
    if (!lang_v) return err("Failed to create language tensor: " + lang_v.error());
    auto norm_v = ort::tensor_over<int32_t>(std::span(&textnorm, 1), {1});
    if (!norm_v) return err("Failed to create textnorm tensor: " + norm_v.error());
    const auto& session = *model_->session;
    std::vector<std::string> first_output;
    // Only the first output is asked for, since the decoder reads no other. A model that declares
    // none is turned away before any inference.
    if (!session.output_names().empty()) first_output.push_back(session.output_names().front());
    if (first_output.empty()) return err("No output from model");
    // Names and tensors are paired by position, so the two lists must be changed together.
    auto outputs = session.run({"speech", "speech_lengths", "language", "textnorm"},
                               {speech->get(), len_v->get(), lang_v->get(), norm_v->get()}, first_output);
    if (!outputs) return err("Failed to run inference: " + outputs.error());
    return ctc_greedy_decode(*outputs, options_, *tokens_);
  }

  LocalModelOptions options_;
  // Shared ownership keeps the model alive for this session even after the engine's cache has
  // replaced its entry.
  std::shared_ptr<SenseVoiceModel> model_;
  std::shared_ptr<const TokenTable> tokens_;
};

}  // namespace

// The match is exact and case-sensitive. No language, or one not listed such as "EN", gives 0.
int32_t sensevoice_language_id(const std::optional<std::string>& language) {
  if (!language) return 0;
  const std::string& l = *language;
  if (l == "zh" || l == "zh-CN" || l == "zh-TW" || l == "zh-Hant" || l == "chinese") return 3;
  if (l == "en" || l == "english") return 4;
  if (l == "yue" || l == "cantonese") return 7;
  if (l == "ja" || l == "japanese") return 11;
  if (l == "ko" || l == "korean") return 12;
  if (l == "nospeech") return 13;
  return 0;
}

// Accepts two layouts. An object maps token to id and is turned round, so {"a": 5} becomes 5 ->
// "a"; an array uses each string's position as its id. One entry of the wrong type rejects the
// whole file, and an empty object or array gives an empty table, not an error.
Result<TokenTable> parse_tokens_json(const std::string& text) {
  nlohmann::json j = dovize::json::parse_outside(text, false);
  if (!j.is_discarded()) {
    if (j.is_object()) {
      TokenTable table;
      bool ok = true;
      for (auto it = j.begin(); it != j.end() && ok; ++it) {
        // Negative and fractional ids fail both tests. If two tokens carry the same id, the one
        // visited later replaces the earlier.
        if (it->is_number_unsigned())
          table[it->get<uint64_t>()] = it.key();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
          table[static_cast<uint64_t>(it->get<int64_t>())] = it.key();
        else
          ok = false;
      }
      if (ok) return table;
    } else if (j.is_array()) {
      TokenTable table;
      bool ok = true;
      uint64_t pos = 0;
      for (const auto& v : j) {
        if (!v.is_string()) {
          ok = false;
          break;
        }
        table[pos++] = v.get<std::string>();
      }
      if (ok) return table;
    }
  }
  return err("Failed to parse tokens.json: unsupported format");
}

// The id is the line's position counted from 0, and a number written after the token is dropped
// without being compared with it. Blank lines therefore use up an id too; skipping them would
// shift every token that follows. A newline at the very end adds no entry.
Result<TokenTable> parse_tokens_txt(const std::string& text) {
  TokenTable table;
  uint64_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    std::string token = line;
    size_t space = line.find(' ');
    // Splits at the first space and cuts only if everything after it is numeric: "ab 12" gives
    // "ab", but "a b 12" stays whole because its rest is "b 12". Nothing after the space counts as
    // numeric, so "ab " also gives "ab".
    if (space != std::string::npos) {
      std::string rest = text::trim(std::string_view(line).substr(space + 1));
      bool numeric = true;
      for (char32_t c : text::decode(rest)) numeric = numeric && text::is_numeric(c);
      if (numeric) token = line.substr(0, space);
    }
    table[line_no++] = std::move(token);
  }
  if (table.empty()) return err("Token file is empty");
  return table;
}

std::string filter_special_tokens(std::string s, const LocalModelOptions& options) {
  static const char* control[] = {"<|nospeech|><|Event_UNK|>", "<|startoftranscript|>", "<|endoftext|>", "<|nospeech|>",
                                  "<|endofsentence|>"};
  static const char* language[] = {"<|zh|>",      "<|en|>",      "<|yue|>",       "<|ja|>",       "<|ko|>",
                                   "<|chinese|>", "<|english|>", "<|cantonese|>", "<|japanese|>", "<|korean|>"};
  static const char* emotion[] = {"<|HAPPY|>",       "<|SAD|>",     "<|ANGRY|>",     "<|NEUTRAL|>",
                                  "<|EMO_UNKNOWN|>", "<|FEARFUL|>", "<|DISGUSTED|>", "<|SURPRISED|>"};
  static const char* events[] = {"<|BGM|>",  "<|Speech|>",       "<|Applause|>",  "<|Laughter|>",
                                 "<|Cry|>",  "<|Sneeze|>",       "<|Cough|>",     "<|Breath|>",
                                 "<|Sing|>", "<|Speech_Noise|>", "<|Event_UNK|>", "<|GBG|>"};
  static const std::pair<const char*, const char*> punctuation[] = {{"。。", "。"}, {"，，", "，"}, {"？？", "？"},
                                                                    {"！！", "！"}, {"...", "."},   {",,", ","},
                                                                    {"??", "?"},    {"!!", "!"}};
  for (const char* tag : control) text::replace_all(s, tag, "");
  for (const char* tag : language) text::replace_all(s, tag, "");
  // An option left unset counts as false, so the tags go unless the caller asked to keep them.
  if (!options.keep_emotion_tags.value_or(false))
    for (const char* tag : emotion) text::replace_all(s, tag, "");
  if (!options.keep_event_tags.value_or(false))
    for (const char* tag : events) text::replace_all(s, tag, "");
  // Repeats until the pattern is gone, because a replacement can form a new match: five dots
  // become three, then one. Four dots become two and stay so. Each replacement shortens the text,
  // so the loop ends.
  for (const auto& [from, to] : punctuation)
    while (s.find(from) != std::string::npos) text::replace_all(s, from, to);
  text::replace_all(s, "<|withitn|>", "");
  text::replace_all(s, "<|woitn|>", "");
  s = text::collapse_whitespace(s);
  // Works on code points, since the limit of 15 is in characters and the ideographic full stop
  // takes three bytes in UTF-8.
  auto cps = text::decode(s);
  if (cps.size() < 15 && !cps.empty()) {
    if (cps.back() == U'。') {
      cps.pop_back();
    } else if (cps.back() == U'.') {
      // An ASCII dot after a numeric character stays, so "3." is left alone while "ok." loses its
      // dot. The size test comes first because a lone dot has no character before it; it is
      // removed and the text becomes empty.
      if (cps.size() == 1 || !text::is_numeric(cps[cps.size() - 2])) cps.pop_back();
    }
    s = text::encode(std::u32string(cps.begin(), cps.end()));
  }
  return text::trim(s);
}

Result<std::string> ctc_greedy_decode_scores(const float* scores, size_t frames, size_t vocab,
                                             const LocalModelOptions& options, const TokenTable& tokens) {
  const bool debug = debug_onnx();
  // The largest id in the table, which relies on the table being ordered by id. An empty table has
  // none, hence the fixed bound.
  const uint64_t max_id = tokens.empty() ? 25055 : tokens.rbegin()->first;
  std::vector<uint64_t> raw;
  std::vector<std::pair<size_t, uint64_t>> dropped;
  for (size_t f = 0; f < frames; ++f) {
    const float* row = scores + f * vocab;
    // Stays 0 if no score beats minus infinity, as in a row of NaN, and the frame then counts as
    // blank.
    uint64_t best = 0;
    float best_score = -std::numeric_limits<float>::infinity();
    for (size_t v = 0; v < vocab; ++v) {
      // Strictly greater: the lowest id wins a tie and NaN never wins.
      if (row[v] > best_score) {
        best = v;
        best_score = row[v];
      }
    }
    // Ids beyond the table leave no trace in `raw`, so they do not separate repeats: with a
    // largest id of 99, the frames 5, 120, 5 collapse to a single 5.
    if (best > max_id)
      dropped.emplace_back(f, best);
    else
      raw.push_back(best);
  }
  if (debug && !dropped.empty()) {
    std::printf("[SenseVoice DEBUG] Filtered %zu tokens:\n", dropped.size());
    for (auto [f, id] : dropped)
      std::printf("  Time %zu: Token ID %llu (outside range 2-25054)\n", f, static_cast<unsigned long long>(id));
  }
  std::vector<uint64_t> kept;
  bool have_prev = false;
  uint64_t prev = 0;
  for (uint64_t id : raw) {
    // Id 0 is the blank. It emits nothing but ends the current run, which is how a doubled token
    // survives: 5 5 0 5 7 becomes 5 5 7.
    if (id == 0) {
      have_prev = false;
      continue;
    }
    if (have_prev && id == prev) continue;
    kept.push_back(id);
    prev = id;
    have_prev = true;
  }
  if (debug) {
    std::printf("[SenseVoice DEBUG] Standard CTC deduplication (unique_consecutive)\n");
    std::printf("[SenseVoice DEBUG] Raw tokens: %zu -> Deduped tokens: %zu\n", raw.size(), kept.size());
    if (raw.size() != kept.size()) std::printf("  Removed %zu consecutive duplicates\n", raw.size() - kept.size());
    std::printf("[SenseVoice DEBUG] Decoded %zu tokens\n", kept.size());
    if (kept.size() > 50) {
      std::printf("  First 50 Token IDs: %s\n", id_list(kept, 50).c_str());
    } else {
      std::printf("  Token IDs: %s\n", id_list(kept, kept.size()).c_str());
      std::string chars;
      for (uint64_t id : kept) {
        auto it = tokens.find(id);
        if (it == tokens.end()) continue;
        chars += (chars.empty() ? "" : ", ") + text::quoted(it->second);
      }
      if (!chars.empty()) std::printf("  Token chars: [%s]\n", chars.c_str());
    }
  }
  std::string s;
  for (uint64_t id : kept) {
    auto it = tokens.find(id);
    // The bound above only checks the largest id, so an id in a gap of the table can still get
    // here and is skipped.
    if (it == tokens.end()) continue;
    const std::string& tok = it->second;
    if (is_tag(tok)) continue;
    // The mark is three bytes long and stands for a space before the word, left out at the start
    // of the text: the mark with "hi", then the mark with "you", gives "hi you".
    if (tok.size() >= 3 && tok.compare(0, 3, kWordMark) == 0) {
      if (!s.empty()) s += ' ';
      s.append(tok, 3, std::string::npos);
    } else {
      s += tok;
    }
  }
  s = text::collapse_whitespace(s);
  // Tested before the postprocessing, which can itself empty the text. A lone "." passes here and
  // the call succeeds with an empty string.
  if (s.empty()) return err("Failed to decode tokens: no valid text found");
  if (debug) std::printf("[SenseVoice DEBUG] Before postprocess: %s\n", s.c_str());
  s = filter_special_tokens(std::move(s), options);
  if (debug) std::printf("[SenseVoice DEBUG] After postprocess: %s\n", s.c_str());
  return s;
}

Result<std::string> ctc_greedy_decode(const std::vector<ort::Value>& outputs, const LocalModelOptions& options,
                                      const TokenTable& tokens) {
  if (outputs.empty() || !outputs.front()) return err("No output from model");
  auto view = ort::read_floats(outputs.front().get());
  if (!view) return err("Failed to extract tensor: " + view.error());
  // The dimensions are read as batch, frames and vocabulary. Decoding starts at the first value
  // and covers one batch entry.
  if (view->shape.size() != 3) return err("Unexpected output shape: " + ort::format_shape(view->shape));
  // A negative dimension would turn into a huge count when cast to size_t, so it is raised to 0,
  // which leads to the "no valid text" error.
  const size_t frames = static_cast<size_t>(std::max<int64_t>(view->shape[1], 0));
  const size_t vocab = static_cast<size_t>(std::max<int64_t>(view->shape[2], 0));
  return ctc_greedy_decode_scores(view->data, frames, vocab, options, tokens);
}

Result<std::unique_ptr<StreamingAsrSession>> load_sensevoice_model(LocalAsrEngine& engine,
                                                                   const LocalModelOptions& options,
                                                                   const std::string& model_id, const fs::path& folder,
                                                                   const fs::path& model_path) {
  std::error_code ec;
  fs::path token_file;
  // tokens.json wins if both exist. With the error code passed in, a failing lookup counts as
  // absent instead of throwing. This comes before the model so that a folder without tokens fails
  // before the costly session build.
  if (fs::exists(folder / "tokens.json", ec))
    token_file = folder / "tokens.json";
  else if (fs::exists(folder / "tokens.txt", ec))
    token_file = folder / "tokens.txt";
  else
    return err("Neither tokens.json nor tokens.txt found in " + text::quoted(folder.string()));

  std::shared_ptr<SenseVoiceModel> model;
  {
    // Held during the build as well, so two loads of one model at the same time create a single
    // session; loads of other models wait meanwhile.
    std::lock_guard lock(engine.sensevoice_models.mutex);
    auto& entries = engine.sensevoice_models.entries;
    auto it = entries.find(model_id);
    if (it != entries.end() && it->second.model_path == model_path) {
      model = it->second.model;
    } else {
      // An entry built from another path is dropped before the build. If the build then fails, no
      // entry is left and the next load tries again.
      if (it != entries.end()) entries.erase(it);
      DOVIZE_TRY_ASSIGN(auto session, build_onnx_session(model_path, options));
      model = std::make_shared<SenseVoiceModel>();
      model->session = std::move(session);
      entries[model_id] = SenseVoiceEntry{model_path, model};
    }
  }

  std::shared_ptr<const TokenTable> table;
  bool print_keys = false;
  {
    std::lock_guard lock(engine.token_tables.mutex);
    auto& entries = engine.token_tables.entries;
    auto it = entries.find(model_id);
    if (it != entries.end()) {
      table = it->second;
    } else {
      const std::string ext = token_file.extension().string();
      // Holds an error only until one of the branches below assigns the real result.
      Result<TokenTable> parsed = err("");
      if (ext == ".json") {
        auto content = read_text(token_file);
        if (!content) return err("Failed to read tokens.json: " + content.error());
        parsed = parse_tokens_json(*content);
        // Of the JSON layouts only the array sets this, recognised by its first character after
        // white space. The parse result is tested first, so a file that failed never reaches the
        // lookup.
        print_keys = parsed.ok() && content->find_first_not_of(" \t\r\n") != std::string::npos &&
                     (*content)[content->find_first_not_of(" \t\r\n")] == '[';
      } else if (ext == ".txt") {
        auto content = read_text(token_file);
        if (!content) return err("Failed to read tokens.txt: " + content.error());
        parsed = parse_tokens_txt(*content);
        print_keys = parsed.ok();
      } else {
        return err("Unsupported token file format: " + token_file.string());
      }
      // Returns before the cache is written, so a file that failed to parse is read afresh on the
      // next load.
      if (!parsed) return err(parsed.error());
      table = std::make_shared<const TokenTable>(std::move(parsed).value());
      entries[model_id] = table;
    }
  }
  // Runs after the mutex is released, and only in the call that parsed the table, so a cached one
  // is not printed again. It must stay ahead of the return, which moves the table away.
  if (print_keys && debug_onnx()) print_key_characters(*table);
  return std::unique_ptr<StreamingAsrSession>(
      std::make_unique<SenseVoiceSession>(clone_local_model_options(options), std::move(model), std::move(table)));
}

}  // namespace dovize::asr
