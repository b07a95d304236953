/*
 * Turns recorded 16-bit audio into text with three ONNX models and a vocabulary file. Samples are
 * scaled and resampled to 16 kHz, the preprocessor makes features, the encoder turns them into one
 * vector per time step, and a greedy loop over the decoder-joint model picks token ids that the
 * vocabulary maps to text. The models are cached per model id and shared between sessions, with a
 * lock held during recognition, while each session has its own vocabulary. Tensors borrow the
 * vectors they are made from, so each stage keeps its buffers alive until its run is over.
 */
#include "asr/local/parakeet_onnx.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "asr/front/buffered_session.hpp"
#include "asr/local/engine_text.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;

namespace dovize::asr {

namespace {

// Process-wide, so the decoder's input and output names are logged for the first decode only,
// whichever session runs it.
std::atomic<bool> g_logged_decoder_names{false};

// Relies on fmt's range formatting, which quotes strings: two names come out as ["a", "b"].
std::string join_names(const std::vector<std::string>& names) { return fmt::format("{}", names); }

// Accepts decimal digits with an optional leading plus. Empty text, a lone "+", a minus sign or
// any other character gives false, and the output is written only on success.
bool parse_u64(const std::string& s, uint64_t& out) {
  size_t i = 0;
  if (!s.empty() && s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161 a next digit of 5 is
    // accepted and gives the largest 64-bit value, while 6 lowers the bound to 1844674407370955160
    // and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Splits on code points and not bytes, so multi-byte tokens stay whole and whitespace outside
// ASCII counts too. Runs of whitespace yield no empty parts: "a  b" gives two.
std::vector<std::string> split_ws(const std::string& line) {
  std::vector<std::string> parts;
  auto cps = text::decode(line);
  std::u32string cur;
  for (char32_t c : cps) {
    if (text::is_whitespace(c)) {
      if (!cur.empty()) parts.push_back(text::encode(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(text::encode(cur));
  return parts;
}

// One recognition session. It shares the models with other sessions of the same model id through
// the pointer, which keeps them alive for as long as the session exists.
class ParakeetSession final : public BufferedAsrSession {
 public:
  ParakeetSession(LocalModelOptions options, std::shared_ptr<ParakeetModel> model, LoadedVocab vocab)
      : options_(std::move(options)), model_(std::move(model)), vocab_(std::move(vocab)) {}

 private:
  Result<std::string> recognise(const std::vector<int16_t>& samples) override {
    auto audio = prepare_parakeet_audio(samples, options_.sample_rate);
    // Held until the text is ready, so sessions sharing these models take turns through all three
    // inference stages.
    std::lock_guard lock(model_->lock);
    // Reached for an empty recording, for a sample rate of zero, and for a clip so short that
    // resampling leaves no samples.
    if (audio.empty()) return err("Empty audio samples");
    const size_t vocab_size = vocab_.vocab->size();
    log::debug("Running Parakeet inference with blank_id={}, vocab_size={}", vocab_.blank_id, vocab_size);
    DOVIZE_TRY_ASSIGN(auto features, run_parakeet_preprocessor(*model_->preprocessor, std::move(audio)));
    DOVIZE_TRY_ASSIGN(auto encoded, run_parakeet_encoder(*model_->encoder, std::move(features)));
    // The symbol limit bounds the tokens taken from one encoder frame, so a model that never
    // answers blank cannot loop forever.
    DOVIZE_TRY_ASSIGN(auto ids, greedy_transducer_decode(*model_->decoder_joint, encoded, vocab_.blank_id, vocab_size,
                                                         kParakeetSymbolLimit));
    return decode_parakeet_tokens(ids, *vocab_.vocab);
  }

  LocalModelOptions options_;
  std::shared_ptr<ParakeetModel> model_;
  LoadedVocab vocab_;
};

}  // namespace

// Accepts two line forms: a token followed by its id, or a bare token whose id is its line number.
// A later line with the same id replaces the earlier token.
Result<LoadedVocab> parse_parakeet_vocab(const std::string& content) {
  auto vocab = std::make_shared<ParakeetVocab>();
  std::optional<uint64_t> blank;
  uint64_t line_no = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line = content.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? content.size() : nl + 1;
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    // Counted from zero and advanced for blank lines as well, so bare tokens keep their place in
    // the file: "a", an empty line and "b" get ids 0 and 2.
    const uint64_t this_line = line_no++;
    std::string trimmed = text::trim(line);
    if (trimmed.empty()) continue;
    auto parts = split_ws(trimmed);
    uint64_t id = 0;
    // A number alone on a line is a token and not an id, hence the need for two parts. A last part
    // that is no valid number makes the whole line a bare token.
    if (parts.size() >= 2 && parse_u64(parts.back(), id)) {
      std::string token;
      // Joins all parts but the last with single spaces, so "a  b 7" stores "a b" under id 7.
      for (size_t i = 0; i + 1 < parts.size(); ++i) token += (i ? " " : "") + parts[i];
      // Only the form with an explicit id sets the blank; a bare "<blk>" line is stored as an
      // ordinary token and leaves the blank to the fallback below.
      if (token == "<blk>") {
        blank = id;
        log::info("Found <blk> token at ID {}", id);
      }
      (*vocab)[id] = std::move(token);
    } else {
      (*vocab)[this_line] = trimmed;
    }
  }
  if (vocab->empty()) return err("Vocabulary file is empty");
  const uint64_t min_id = vocab->begin()->first, max_id = vocab->rbegin()->first;
  if (!blank) {
    // Without a marked blank the highest id is used: for ids 0 to 1024 that is 1024.
    blank = max_id;
    log::warn("<blk> token not found in vocab, defaulting to max ID: {}", max_id);
  }
  log::debug("Vocab loaded: {} tokens, ID range [{}, {}], blank_id={}", vocab->size(), min_id, max_id, *blank);
  std::vector<std::string> sample;
  // Picks the ids below 10 plus the blank and the highest id, for the log only.
  for (const auto& [id, tok] : *vocab) {
    if (sample.size() >= 15) break;
    if (id < 10 || id == *blank || id == max_id) sample.push_back(fmt::format("({}, {:?})", id, tok));
  }
  log::debug("Sample tokens: {}", fmt::join(sample, ", "));
  log::debug("Loaded {} tokens from vocab.txt, blank_id={}", vocab->size(), *blank);
  log::info("Parakeet vocab loaded: {} tokens, blank_id={}", vocab->size(), *blank);
  return LoadedVocab{std::move(vocab), *blank};
}

Result<LoadedVocab> load_parakeet_vocab(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A stream need not set errno when it fails to open, so a zero is replaced by a plausible code
  // to avoid a message that reads like success.
  if (!in) return err("Failed to read vocab.txt: " + std::generic_category().message(errno ? errno : ENOENT));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file is not an error here; it gives empty text, which the parser then rejects.
  if (in.bad()) return err("Failed to read vocab.txt: " + std::generic_category().message(errno ? errno : EIO));
  return parse_parakeet_vocab(ss.str());
}

// Scales samples to the range -1 to just under 1 and resamples to 16 kHz by linear interpolation
// between neighbours. Audio already at 16 kHz is returned after scaling alone.
std::vector<float> prepare_parakeet_audio(std::span<const int16_t> samples, uint32_t rate) {
  const size_t n = samples.size();
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = static_cast<float>(samples[i]) / 32768.0f;
  if (rate == 16000) return x;
  // Must come before the ratio, which divides by the rate. The empty result becomes an error in
  // the session.
  if (rate == 0) return {};
  const float ratio = 16000.0f / static_cast<float>(rate);
  const size_t out_len = static_cast<size_t>(static_cast<float>(n) * ratio);
  std::vector<float> y(out_len, 0.0f);
  for (size_t i = 0; i < out_len; ++i) {
    // Maps an output index back to a position in the source. From 8000 Hz the ratio is 2, so
    // output 3 falls at 1.5 and is the mean of samples 1 and 2.
    const float p = static_cast<float>(i) / ratio;
    const size_t k = static_cast<size_t>(p);
    const float f = p - static_cast<float>(k);
    // The last source sample has no right neighbour and is repeated: with 4 samples at 8000 Hz,
    // output 7 falls at 3.5 and takes sample 3.
    if (k + 1 < n)
      y[i] = x[k] * (1.0f - f) + x[k + 1] * f;
    else if (k < n)
      y[i] = x[k];
  }
  return y;
}

Result<Dense3> run_parakeet_preprocessor(const ort::Session& session, std::vector<float> waveform) {
  log::debug("Preprocessor input names: {}", join_names(session.input_names()));
  // The length tensor points at this variable, so it must stay in scope and unchanged until the
  // run is over.
  int64_t n = static_cast<int64_t>(waveform.size());
  auto wave = ort::tensor_over<float>(waveform, {1, n});
  if (!wave) return err("Failed to create waveforms tensor: " + wave.error());
  auto lens = ort::tensor_over<int64_t>(std::span(&n, 1), {1});
  if (!lens) return err("Failed to create waveforms_lens tensor: " + lens.error());
  auto outputs = session.run({"waveforms", "waveforms_lens"}, {wave->get(), lens->get()});
  if (!outputs) return err("Preprocessor inference failed: " + outputs.error());
  log::debug("Preprocessor output names: {}", join_names(session.output_names()));
  const OrtValue* features = nullptr;
  // Outputs come back in the order of the session's output names, because run was given no list of
  // its own, so one index serves both.
  for (size_t i = 0; i < session.output_names().size() && i < outputs->size(); ++i)
    if (session.output_names()[i] == "features") features = (*outputs)[i].get();
  if (features == nullptr)
    return err("Preprocessor output 'features' not found. Available outputs: " + join_names(session.output_names()));
  auto view = ort::read_floats(features);
  if (!view) return err("Failed to extract preprocessor features: " + view.error());
  log::debug("Preprocessor features shape: {}", ort::format_shape(view->shape));
  // The encoder stage reads three dimensions without checking, so the rank has to be settled here.
  if (view->shape.size() != 3)
    return err("Unexpected preprocessor output shape: " + ort::format_shape(view->shape) + ", expected 3 dimensions");
  log::debug("Preprocessor output: batch={}, features={}, time={}", view->shape[0], view->shape[1], view->shape[2]);
  // Copies the floats, because the view points into outputs that are destroyed on return.
  Dense3 out{view->shape, std::vector<float>(view->data, view->data + view->count)};
  return out;
}

Result<Dense3> run_parakeet_encoder(const ort::Session& session, Dense3 features) {
  log::debug("Encoder input: batch={}, feat_dim={}, time={}", features.shape[0], features.shape[1], features.shape[2]);
  // One length per batch entry, each set to the full frame count. At least one entry is made even
  // if the batch dimension is zero or negative.
  std::vector<int64_t> length(static_cast<size_t>(std::max<int64_t>(features.shape[0], 1)), features.shape[2]);
  auto signal = ort::tensor_over<float>(features.values, features.shape);
  if (!signal) return err("Failed to create encoder input tensor: " + signal.error());
  auto len_v = ort::tensor_over<int64_t>(std::span(length), {static_cast<int64_t>(length.size())});
  if (!len_v) return err("Failed to create encoder length tensor: " + len_v.error());
  if (session.output_names().empty()) return err("No output from encoder");
  auto outputs = session.run({"audio_signal", "length"}, {signal->get(), len_v->get()});
  if (!outputs) return err("Encoder inference failed: " + outputs.error());
  if (outputs->empty() || !outputs->front()) return err("No output from encoder");
  auto view = ort::read_floats(outputs->front().get());
  if (!view) return err("Failed to extract encoder output: " + view.error());
  if (view->shape.size() != 3) return err("Unexpected encoder output shape: " + ort::format_shape(view->shape));
  const int64_t b = view->shape[0], d = view->shape[1], t = view->shape[2];
  log::debug("Encoder raw output shape: batch={}, hidden_dim={}, time={}", b, d, t);
  Dense3 out;
  // The model returns batch, hidden size, time. Swapping the last two puts each time step's vector
  // in one contiguous run, which the decoder copies as a block.
  out.shape = {b, t, d};
  out.values.resize(view->count);
  for (int64_t bi = 0; bi < b; ++bi)
    for (int64_t di = 0; di < d; ++di)
      for (int64_t ti = 0; ti < t; ++ti)
        out.values[static_cast<size_t>((bi * t + ti) * d + di)] = view->data[(bi * d + di) * t + ti];
  log::debug("Encoder output shape after permute: {}, strides={}", ort::format_shape(out.shape),
             ort::format_shape({t * d, d, 1}));
  return out;
}

// For each encoder frame the decoder-joint model is run repeatedly, keeping the best-scoring token
// each time, until it answers blank or the limit is reached. Only batch entry 0 is decoded. An
// encoder result that is not three-dimensional has no frames and gives an empty token list.
Result<std::vector<uint64_t>> greedy_transducer_decode(const ort::Session& dj, const Dense3& enc, uint64_t blank_id,
                                                       size_t vocab_size, size_t limit) {
  // The exchange returns the old value, so just one of several concurrent callers gets to log.
  if (!g_logged_decoder_names.exchange(true)) {
    log::debug("Decoder-joint model inputs: {}", join_names(dj.input_names()));
    log::debug("Decoder-joint model outputs: {}", join_names(dj.output_names()));
  }
  const int64_t t_max = enc.shape.size() == 3 ? enc.shape[1] : 0;
  const int64_t d = enc.shape.size() == 3 ? enc.shape[2] : 0;
  log::debug("Starting transducer decode: t_max={}, hidden_dim={}, blank_id={}", t_max, d, blank_id);
  if (t_max > 0 && !enc.values.empty()) {
    float lo = std::numeric_limits<float>::infinity(), hi = -lo;
    double sum = 0;
    for (float v : enc.values) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    std::vector<std::string> first;
    for (size_t i = 0; i < 5 && i < enc.values.size(); ++i) first.push_back(fmt::format("{:.4f}", enc.values[i]));
    log::debug("Encoder output stats: min={:.4f}, max={:.4f}, mean={:.4f}, first 5 values: [{}]", lo, hi,
               sum / static_cast<double>(enc.values.size()), fmt::join(first, ", "));
  }
  // Recurrent state carried from token to token, starting at zero. Both are passed with shape {2,
  // 1, 640}, so each must hold 1280 floats.
  std::vector<float> state1(kParakeetStateSize, 0.0f), state2(kParakeetStateSize, 0.0f);
  // No token precedes the first one, so the blank id stands in as the previous token.
  int32_t last = static_cast<int32_t>(blank_id);
  std::vector<uint64_t> tokens;
  std::vector<float> frame(static_cast<size_t>(d));
  int32_t target_length = 1;
  const std::vector<std::string> in_names{"encoder_outputs", "targets", "target_length", "input_states_1",
                                          "input_states_2"};
  const auto& out_names = dj.output_names();
  auto index_of = [&](const char* name) -> int {
    for (size_t i = 0; i < out_names.size(); ++i)
      if (out_names[i] == name) return static_cast<int>(i);
    return -1;
  };
  // Looked up once before the loop; -1 marks a missing name. The logits are required, while a
  // missing state output simply leaves that state as it was.
  const int logits_at = index_of("outputs"), s1_at = index_of("output_states_1"), s2_at = index_of("output_states_2");
  for (int64_t t = 0; t < t_max; ++t) {
    const size_t offset = static_cast<size_t>(t * d);
    // Guards the copy below: if the values run out before a full frame, the decode fails instead
    // of reading past the end.
    const size_t available =
        enc.values.size() > offset ? std::min<size_t>(static_cast<size_t>(d), enc.values.size() - offset) : 0;
    if (t == 0) log::debug("First encoder slice shape: [{}], len: {}", d, available);
    if (available != static_cast<size_t>(d))
      return err(
          fmt::format("Encoder frame length mismatch: got {}, expected {}. Slice shape: [{}], encoder_out shape: {}",
                      available, d, available, ort::format_shape(enc.shape)));
    std::copy_n(enc.values.begin() + static_cast<std::ptrdiff_t>(offset), d, frame.begin());
    // Each pass emits at most one token. A limit of 3 would allow three tokens from a frame before
    // moving on without a blank.
    for (size_t step = 0; step < limit; ++step) {
      int32_t target = last;
      // The tensors are rebuilt on each pass but borrow the same buffers, so they see the token
      // and state left by the pass before.
      auto enc_v = ort::tensor_over<float>(frame, {1, d, 1});
      if (!enc_v) return err("Failed to create encoder_outputs tensor: " + enc_v.error());
      auto tgt_v = ort::tensor_over<int32_t>(std::span(&target, 1), {1, 1});
      if (!tgt_v) return err("Failed to create targets tensor: " + tgt_v.error());
      auto len_v = ort::tensor_over<int32_t>(std::span(&target_length, 1), {1});
      if (!len_v) return err("Failed to create target_length tensor: " + len_v.error());
      auto s1_v = ort::tensor_over<float>(state1, {2, 1, 640});
      if (!s1_v) return err("Failed to create input_states_1 tensor: " + s1_v.error());
      auto s2_v = ort::tensor_over<float>(state2, {2, 1, 640});
      if (!s2_v) return err("Failed to create input_states_2 tensor: " + s2_v.error());
      auto outs = dj.run(in_names, {enc_v->get(), tgt_v->get(), len_v->get(), s1_v->get(), s2_v->get()});
      if (!outs) return err("Decoder-joint inference failed: " + outs.error());
      if (logits_at < 0) return err("Output 'outputs' not found. Available: " + join_names(out_names));
      auto logits = ort::read_floats((*outs)[static_cast<size_t>(logits_at)].get());
      if (!logits) return err("Failed to extract logits: " + logits.error());
      // Scores past the vocabulary size are ignored: 1030 scores with 1025 entries means indexes 0
      // to 1024 are compared.
      const size_t scanned = std::min(logits->count, vocab_size);
      uint64_t best = 0;
      float best_score = -std::numeric_limits<float>::infinity();
      bool have = false;
      for (size_t i = 0; i < scanned; ++i) {
        const float v = logits->data[i];
        // A NaN in first place would otherwise stay the best, as no comparison with it is true. On
        // equal scores the lower index wins.
        if (std::isnan(v)) continue;
        if (!have || v > best_score) {
          best = i;
          best_score = v;
          have = true;
        }
      }
      if (t == 0 && step == 0) {
        log::debug("Decoder output shape: {}, total_len={}, vocab_size={}", ort::format_shape(logits->shape),
                   logits->count, vocab_size);
        std::vector<std::pair<size_t, float>> top;
        for (size_t i = 0; i < scanned; ++i) top.emplace_back(i, logits->data[i]);
        std::stable_sort(top.begin(), top.end(), [](auto& a, auto& b) { return a.second > b.second; });
        if (top.size() > 5) top.resize(5);
        std::vector<std::string> parts;
        for (auto& [i, v] : top) parts.push_back(fmt::format("({}, {:.4f})", i, v));
        log::debug("Top-5 logits (idx, val): [{}], blank_id={}", fmt::join(parts, ", "), blank_id);
        // Keeps both neighbouring indexes in range for the log. With blank 1024 and 1025 scores
        // the upper neighbour is clamped to 1024, so the blank's own score is printed twice.
        if (blank_id > 2 && blank_id < scanned) {
          const size_t hi_i = std::min<size_t>(blank_id + 1, scanned - 1);
          log::debug("Logits around blank_id {}: [{}: {:.4f}, {}: {:.4f}, {}: {:.4f}]", blank_id, blank_id - 1,
                     logits->data[blank_id - 1], blank_id, logits->data[blank_id], hi_i, logits->data[hi_i]);
        }
      }
      // Blank means nothing more to emit for this frame. The break comes before the updates below,
      // so the state and previous token carry over: after 7, 9 and blank on frame 0, frame 1
      // starts with 9 and the state from the run that chose 9.
      if (best == blank_id) break;
      tokens.push_back(best);
      auto take_state = [&](int at, std::vector<float>& state) {
        if (at < 0) return;
        auto v = ort::read_floats((*outs)[static_cast<size_t>(at)].get());
        // Copied into the existing buffer because the outputs die at the end of this pass. A state
        // that is unreadable or of another size is ignored and the old one stays.
        if (v && v->count == kParakeetStateSize) std::copy_n(v->data, kParakeetStateSize, state.begin());
      };
      take_state(s1_at, state1);
      take_state(s2_at, state2);
      last = static_cast<int32_t>(best);
    }
  }
  log::debug("Transducer decode complete: {} tokens", tokens.size());
  return tokens;
}

// Concatenates the token texts in order. Ids missing from the vocabulary are logged and skipped,
// so one of them does not lose the rest of the text.
std::string decode_parakeet_tokens(const std::vector<uint64_t>& ids, const ParakeetVocab& vocab) {
  std::vector<uint64_t> first(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(20, ids.size())));
  log::debug("Decoding {} token IDs: {}", ids.size(), fmt::format("{}", first));
  std::string out;
  size_t special = 0, not_found = 0;
  for (uint64_t id : ids) {
    auto it = vocab.find(id);
    if (it == vocab.end()) {
      ++not_found;
      log::warn("Token ID {} not found in vocab", id);
      continue;
    }
    const std::string& tok = it->second;
    // Drops tokens wrapped in angle brackets, such as "<blk>". A lone "<" is kept, since it does
    // not end in ">".
    if (!tok.empty() && tok.front() == '<' && tok.back() == '>') {
      ++special;
      continue;
    }
    std::string piece = tok;
    // These bytes are U+2581 in UTF-8, which marks the start of a word. Pieces are joined without
    // separators, so spaces come from this mark, and the trim below removes the one before the
    // first word.
    text::replace_all(piece, "\xE2\x96\x81", " ");
    out += piece;
  }
  log::debug("Token decoding: {} total, {} special skipped, {} not found, result len={}", ids.size(), special,
             not_found, out.size());
  out = text::trim(out);
  if (out.empty())
    log::debug("No speech detected: {} tokens decoded, {} special skipped, {} not found", ids.size(), special,
               not_found);
  return out;
}

Result<std::unique_ptr<StreamingAsrSession>> load_parakeet_model(LocalAsrEngine& engine,
                                                                 const LocalModelOptions& options,
                                                                 const std::string& model_id, const fs::path& folder) {
  // Read on each call, even when the models are cached, so a missing or empty vocabulary fails
  // before any model is loaded.
  DOVIZE_TRY_ASSIGN(auto vocab, load_parakeet_vocab(folder / "vocab.txt"));
  std::shared_ptr<ParakeetModel> model;
  {
    // Held while the models are built, so two callers asking for the same id do not load them
    // twice. Callers for other ids wait as well.
    std::lock_guard lock(engine.parakeet_models.mutex);
    auto& entries = engine.parakeet_models.entries;
    auto it = entries.find(model_id);
    if (it != entries.end()) {
      // The cache is keyed by model id alone, so the folder and options given here have no effect
      // on models that are already loaded.
      model = it->second;
    } else {
      DOVIZE_TRY_ASSIGN(auto encoder, build_onnx_session(folder / "encoder-model.int8.onnx", options));
      DOVIZE_TRY_ASSIGN(auto decoder, build_onnx_session(folder / "decoder_joint-model.int8.onnx", options));
      DOVIZE_TRY_ASSIGN(auto pre, build_onnx_session(folder / "nemo128.onnx", options));
      model = std::make_shared<ParakeetModel>();
      model->encoder = std::move(encoder);
      model->decoder_joint = std::move(decoder);
      model->preprocessor = std::move(pre);
      // Stored only after all three sessions were built, so a failed load leaves no partial entry
      // and the next call tries again.
      entries[model_id] = model;
    }
  }
  return std::unique_ptr<StreamingAsrSession>(
      std::make_unique<ParakeetSession>(clone_local_model_options(options), std::move(model), std::move(vocab)));
}

}  // namespace dovize::asr
