#!/usr/bin/python3
"""Builds the tiny ONNX models and the numpy references of the on-device
speech tests into the folder given as the only argument.

  frontend/   16-bit input, the dither's random values, and the float32
              reference log-mel and stacked features
  ctc/        a CTC model with the input and output names, shapes and types
              of the SenseVoice model; its scores come from a fixed table
              chosen by the language input (textnorm must be 14)
  transducer/ preprocessor, encoder and decoder-joint models with the names,
              shapes and types of the Parakeet family, test audio and the
              token ids that a numpy mirror of the greedy decoding predicts

Everything is deterministic (fixed seeds); nothing is downloaded.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="dovize-test-fixtures")
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


# ---------------------------------------------------------------- front end

def hamming():
    n = np.arange(400, dtype=np.float32)
    return (np.float32(0.54) - np.float32(0.46) * np.cos(n * np.float32(6.2831855) / np.float32(399))).astype(np.float32)


def mel_edges(n=512, m=80, r=16000):
    mel_low = np.float32(31.748478)
    mel_high = np.float32(2595) * np.log10(np.float32(min(0.5 * r, 8000)) / np.float32(700) + np.float32(1))
    bins = []
    for i in range(m + 2):
        point = mel_low + (mel_high - mel_low) * np.float32(i) / np.float32(m + 1)
        hz = np.float32(700) * (np.power(np.float32(10), point / np.float32(2595)) - np.float32(1))
        b = np.floor(hz * np.float32(n) / np.float32(r))
        bins.append(0 if b <= 0 else int(b))
    for i in range(1, len(bins)):
        if bins[i] <= bins[i - 1]:
            bins[i] = bins[i - 1] + 1
    return bins


def mel_bank(n=512, m=80, r=16000):
    edges = mel_edges(n, m, r)
    cols = n // 2 + 1
    bank = np.zeros((m, cols), dtype=np.float32)
    for i in range(m):
        left, centre, right = edges[i], edges[i + 1], edges[i + 2]
        for c in range(left, centre):
            if c < cols:
                bank[i, c] = np.float32(c - left) / np.float32(centre - left)
        for c in range(centre, right):
            if c < cols:
                bank[i, c] = np.float32(right - c) / np.float32(right - centre)
    return bank


def frontend_reference(samples, rate, rand_u32):
    f32 = np.float32
    x = samples.astype(f32) * f32(1.0 / 32768.0)
    n = len(x)
    if rate != 16000:
        ratio = f32(16000) / f32(rate)
        out_len = int(f32(n) * ratio)
        i = np.arange(out_len).astype(f32)
        p = (i / ratio).astype(f32)
        k = p.astype(np.int64)
        frac = (p - k.astype(f32)).astype(f32)
        y = np.zeros(out_len, dtype=f32)
        inside = k + 1 < n
        y[inside] = x[k[inside]] * (f32(1) - frac[inside]) + x[k[inside] + 1] * frac[inside]
        last = (~inside) & (k < n)
        y[last] = x[k[last]]
        x = y
    n = len(x)
    u = (rand_u32[: 2 * n] >> np.uint32(8)).astype(f32) * f32(1.0 / 16777216.0)
    u1, u2 = u[0::2], u[1::2]
    noise = np.cos(f32(6.2831855) * u2) * np.sqrt(f32(-2) * np.log(np.maximum(u1, f32(1e-10))))
    x = (x * f32(32768) + noise.astype(f32)).astype(f32)
    y = x.copy()
    y[1:] = x[1:] - f32(0.97) * x[:-1]
    frames = 1 if n <= 400 else (n - 400) // 160 + 1
    window = hamming()
    bank = mel_bank()
    mel = np.zeros((frames, 80), dtype=f32)
    for t in range(frames):
        buf = np.zeros(512, dtype=f32)
        seg = y[160 * t: 160 * t + 400]
        buf[: len(seg)] = seg * window[: len(seg)]
        spec = np.fft.rfft(buf.astype(np.float64))
        power = (spec.real ** 2 + spec.imag ** 2).astype(f32)
        e = bank.astype(np.float64) @ power.astype(np.float64)
        mel[t] = np.log(np.maximum(e.astype(f32), f32(1e-20)))
    rows = int(np.ceil(f32(frames) / f32(6)))
    lfr = np.zeros((rows, 560), dtype=f32)
    for i in range(rows):
        for k in range(7):
            src = min(max(6 * i + k - 3, 0), frames - 1)
            lfr[i, 80 * k: 80 * (k + 1)] = mel[src]
    return mel, lfr


def make_frontend(out):
    os.makedirs(out, exist_ok=True)
    edges = mel_edges()
    assert len(edges) == 82 and edges[:23] == list(range(23)) and edges[23:28] == [24, 25, 27, 28, 30], edges
    assert edges[-5:] == [223, 231, 239, 247, 256], edges
    rng = np.random.default_rng(20261219)
    cases = []
    for name, rate, count in (("r48k", 48000, 48000 * 3 // 4 + 17), ("r16k", 16000, 9000), ("short", 16000, 333)):
        t = np.arange(count) / rate
        signal = 6000 * np.sin(2 * np.pi * 440 * t) + 2500 * np.sin(2 * np.pi * 1900 * t)
        signal += rng.uniform(-3000, 3000, count)
        samples = np.clip(np.round(signal), -32768, 32767).astype(np.int16)
        resampled = count if rate == 16000 else int(np.float32(count) * (np.float32(16000) / np.float32(rate)))
        rand = rng.integers(0, 2 ** 32, size=2 * resampled, dtype=np.uint64).astype(np.uint32)
        mel, lfr = frontend_reference(samples, rate, rand)
        samples.tofile(os.path.join(out, name + ".i16"))
        rand.astype("<u4").tofile(os.path.join(out, name + ".u32"))
        mel.astype("<f4").tofile(os.path.join(out, name + ".mel.f32"))
        lfr.astype("<f4").tofile(os.path.join(out, name + ".lfr.f32"))
        cases.append({"name": name, "rate": rate, "samples": int(count), "frames": int(mel.shape[0]),
                      "rows": int(lfr.shape[0])})
    with open(os.path.join(out, "cases.json"), "w") as f:
        json.dump({"cases": cases, "edges": edges}, f)
    bank = mel_bank()
    bank.astype("<f4").tofile(os.path.join(out, "filterbank.f32"))


# ---------------------------------------------------------------- CTC model

CTC_TOKENS = ["<unk>", "<s>", "</s>", "\u2581hello", "\u2581wor", "ld", "你", "好", "<|zh|>", "<|en|>",
              "<|NEUTRAL|>", "<|withitn|>", "。", "<|Speech|>"]
CTC_VOCAB = 16  # scores per frame; ids 14 and 15 are outside the token table
CTC_FRAMES = {
    "zh": [8, 10, 13, 11, 6, 6, 0, 7, 15, 7, 12, 0],
    "en": [9, 3, 3, 0, 4, 5, 5, 0, 0, 0, 0, 0],
    "blank": [0] * 12,
}


def ctc_table(ids, rng):
    rows = rng.uniform(-1, 1, size=(len(ids), CTC_VOCAB)).astype(np.float32)
    for f, i in enumerate(ids):
        rows[f, i] = 5.0
    return rows


def make_ctc(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(7)
    tables = np.stack([ctc_table(CTC_FRAMES[k], rng) for k in ("zh", "en", "blank")])[:, None, :, :]
    nodes = [
        helper.make_node("Equal", ["language", "c3"], ["is_zh"]),
        helper.make_node("Equal", ["language", "c4"], ["is_en"]),
        helper.make_node("Equal", ["textnorm", "c14"], ["norm_ok"]),
        helper.make_node("Where", ["is_en", "i1", "i2"], ["pick_en"]),
        helper.make_node("Where", ["is_zh", "i0", "pick_en"], ["pick_lang"]),
        helper.make_node("Where", ["norm_ok", "pick_lang", "i2"], ["pick"]),
        helper.make_node("Squeeze", ["pick"], ["pick_scalar"]),
        helper.make_node("Gather", ["tables", "pick_scalar"], ["gathered"], axis=0),
        # The stacked feature width is checked by the declared input shape.
        helper.make_node("Identity", ["gathered"], ["ctc_logits"]),
    ]
    inits = [const("c3", np.array([3], np.int32)), const("c4", np.array([4], np.int32)),
             const("c14", np.array([14], np.int32)), const("i0", np.array([0], np.int64)),
             const("i1", np.array([1], np.int64)), const("i2", np.array([2], np.int64)),
             const("tables", tables)]
    graph = helper.make_graph(
        nodes, "ctc_fixture",
        [helper.make_tensor_value_info("speech", TensorProto.FLOAT, [1, "T", 560]),
         helper.make_tensor_value_info("speech_lengths", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("language", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("textnorm", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("ctc_logits", TensorProto.FLOAT, [1, 12, CTC_VOCAB])],
        inits)
    save(graph, os.path.join(out, "model.onnx"))
    with open(os.path.join(out, "tokens.json"), "w", encoding="utf-8", newline="\r\n") as f:
        f.write("[\n" + ",\n".join("    " + json.dumps(t, ensure_ascii=False) for t in CTC_TOKENS) + "\n]\n")
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, t in enumerate(CTC_TOKENS):
            f.write(f"{t} {i}\n")


# ---------------------------------------------------------- transducer trio

T_VOCAB = ["\u2581he", "llo", "\u2581wor", "ld", "<unk>", "\u2581a", "b", "<blk>"]
T_BLANK = 7
T_FEATS = 4
T_HIDDEN = 8
T_EXTRA = 5  # duration scores after the token scores
T_OUT = len(T_VOCAB) + T_EXTRA


def make_preprocessor(path, w_pre, features_name="features"):
    nodes = [
        helper.make_node("Shape", ["waveforms"], ["wshape"]),
        helper.make_node("Gather", ["wshape", "one"], ["n"], axis=0),
        helper.make_node("Div", ["n", "hop"], ["frames"]),
        helper.make_node("Mul", ["frames", "hop"], ["used"]),
        helper.make_node("Slice", ["waveforms", "zero", "used", "one"], ["trimmed"]),
        helper.make_node("Reshape", ["trimmed", "frame_shape"], ["framed"]),
        helper.make_node("MatMul", ["framed", "w_pre"], ["projected"]),
        helper.make_node("Transpose", ["projected"], [features_name], perm=[0, 2, 1]),
        helper.make_node("Div", ["waveforms_lens", "hop"], ["features_lens"]),
    ]
    inits = [const("one", np.array([1], np.int64)), const("zero", np.array([0], np.int64)),
             const("hop", np.array([160], np.int64)), const("frame_shape", np.array([1, -1, 160], np.int64)),
             const("w_pre", w_pre)]
    graph = helper.make_graph(
        nodes, "preprocessor_fixture",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info(features_name, TensorProto.FLOAT, [1, T_FEATS, "F"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1])],
        inits)
    save(graph, path)


def make_encoder(path, w_enc):
    nodes = [
        helper.make_node("Transpose", ["audio_signal"], ["time_major"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["time_major", "w_enc"], ["hidden"]),
        helper.make_node("Tanh", ["hidden"], ["act"]),
        helper.make_node("Transpose", ["act"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Identity", ["length"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder_fixture",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, T_FEATS, "F"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, T_HIDDEN, "F"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
        [const("w_enc", w_enc)])
    save(graph, path)


def make_decoder(path, p, with_states, logits_name="outputs"):
    nodes = [
        helper.make_node("Reshape", ["encoder_outputs", "flat_enc"], ["enc_row"]),
        helper.make_node("MatMul", ["enc_row", "w_joint"], ["enc_part"]),
        helper.make_node("Reshape", ["targets", "flat_one"], ["target_idx"]),
        helper.make_node("Gather", ["emb", "target_idx"], ["tok_part"], axis=0),
        helper.make_node("ReduceMean", ["input_states_1"], ["s1_mean"], keepdims=0),
        helper.make_node("ReduceMean", ["input_states_2"], ["s2_mean"], keepdims=0),
        helper.make_node("Mul", ["s1_mean", "u1"], ["s1_part"]),
        helper.make_node("Mul", ["s2_mean", "u2"], ["s2_part"]),
        helper.make_node("Add", ["enc_part", "tok_part"], ["sum1"]),
        helper.make_node("Add", ["sum1", "s1_part"], ["sum2"]),
        helper.make_node("Add", ["sum2", "s2_part"], ["sum3"]),
        helper.make_node("Add", ["sum3", "bias"], ["logits"]),
        helper.make_node("Reshape", ["logits", "out_shape"], [logits_name]),
    ]
    outputs = [helper.make_tensor_value_info(logits_name, TensorProto.FLOAT, [1, 1, 1, T_OUT])]
    if with_states:
        nodes += [
            helper.make_node("Gather", ["state_emb", "target_idx"], ["state_add"], axis=0),
            helper.make_node("Reshape", ["state_add", "state_shape"], ["state_add3"]),
            helper.make_node("Mul", ["input_states_1", "decay1"], ["s1_decayed"]),
            helper.make_node("Add", ["s1_decayed", "state_add3"], ["output_states_1"]),
            helper.make_node("Mul", ["input_states_2", "decay2"], ["s2_decayed"]),
            helper.make_node("Sub", ["s2_decayed", "state_add3"], ["output_states_2"]),
        ]
        outputs += [helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, 1, 640]),
                    helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, 1, 640])]
    inits = [const("flat_enc", np.array([1, T_HIDDEN], np.int64)), const("flat_one", np.array([1], np.int64)),
             const("out_shape", np.array([1, 1, 1, T_OUT], np.int64)),
             const("w_joint", p["w_joint"]), const("emb", p["emb"]), const("u1", p["u1"]), const("u2", p["u2"]),
             const("bias", p["bias"])]
    if with_states:
        inits += [const("state_shape", np.array([2, 1, 640], np.int64)), const("state_emb", p["state_emb"]),
                  const("decay1", np.float32(0.8)), const("decay2", np.float32(0.6))]
    graph = helper.make_graph(
        nodes, "decoder_joint_fixture",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, [1, T_HIDDEN, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, 1, 640]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, 1, 640])],
        outputs, inits)
    save(graph, path)


def mirror(audio, w_pre, w_enc, p, with_states, limit=10, track_states=True):
    """Numpy mirror of the session: preprocessor, encoder, greedy decoding."""
    x = audio.astype(np.float32) / np.float32(32768)
    frames = len(x) // 160
    feats = (x[: frames * 160].reshape(frames, 160) @ w_pre)  # [frames, feats]
    enc = np.tanh(feats @ w_enc)  # [frames, hidden]
    s1 = np.zeros(1280, np.float32)
    s2 = np.zeros(1280, np.float32)
    last = T_BLANK
    tokens, per_frame, margins = [], [], []
    for t in range(frames):
        emitted = 0
        for _ in range(limit):
            logits = enc[t] @ p["w_joint"] + p["emb"][last] + s1.mean() * p["u1"] + s2.mean() * p["u2"] + p["bias"]
            scores = np.sort(logits[: len(T_VOCAB)])
            margins.append(float(scores[-1] - scores[-2]))
            best = int(np.argmax(logits[: len(T_VOCAB)]))
            if best == T_BLANK:
                break
            tokens.append(best)
            emitted += 1
            if with_states and track_states:
                # The decoder's new state follows from the token it was fed.
                s1 = s1 * np.float32(0.8) + p["state_emb"][last]
                s2 = s2 * np.float32(0.6) - p["state_emb"][last]
            last = best
        per_frame.append(emitted)
    mirror.last_margin = min(margins) if margins else 0.0
    return tokens, per_frame


def decode_text(ids):
    out = ""
    for i in ids:
        tok = T_VOCAB[i]
        if tok.startswith("<") and tok.endswith(">"):
            continue
        out += tok.replace("\u2581", " ")
    return out.strip()


def make_transducer(out):
    rng = np.random.default_rng(12)
    frames = 12
    audio = np.clip(np.round(rng.normal(0, 9000, frames * 160 + 37)), -32768, 32767).astype(np.int16)
    for attempt in range(500):
        w_pre = rng.normal(0, 0.05, (160, T_FEATS)).astype(np.float32)
        w_enc = rng.normal(0, 1.0, (T_FEATS, T_HIDDEN)).astype(np.float32)
        p = {"w_joint": rng.normal(0, 1.0, (T_HIDDEN, T_OUT)).astype(np.float32),
             "emb": rng.normal(0, 1.0, (len(T_VOCAB), T_OUT)).astype(np.float32),
             "u1": rng.normal(0, 2.0, T_OUT).astype(np.float32),
             "u2": rng.normal(0, 2.0, T_OUT).astype(np.float32),
             "bias": np.zeros(T_OUT, np.float32),
             "state_emb": rng.normal(0, 1.0, (len(T_VOCAB), 1280)).astype(np.float32)}
        p["bias"][T_BLANK] = 1.0
        tokens, per_frame = mirror(audio, w_pre, w_enc, p, True)
        margin = mirror.last_margin
        mirror(audio, w_pre, w_enc, p, False)
        margin = min(margin, mirror.last_margin)
        frozen, _ = mirror(audio, w_pre, w_enc, p, True, track_states=False)
        # A useful fixture: several tokens on one frame, frames with no token,
        # decoding that depends on the states, and no frame at the limit.
        if max(per_frame) >= 2 and max(per_frame) < 10 and 0 in per_frame and frozen != tokens \
                and len(tokens) >= 4 and any(T_VOCAB[i][0] != "<" for i in tokens) and margin > 0.05:
            break
    else:
        raise SystemExit("no useful transducer fixture found")
    no_state_tokens, _ = mirror(audio, w_pre, w_enc, p, False)
    never_blank = dict(p)
    never_blank["bias"] = p["bias"].copy()
    never_blank["bias"][T_BLANK] = -1000.0
    nb_tokens, nb_frames = mirror(audio, w_pre, w_enc, never_blank, True)
    assert nb_frames == [10] * frames

    # Constant scores: ids 2 and 5 tie for the best token score, and the
    # duration scores after the vocabulary are higher still (never read).
    tie = {k: np.zeros_like(v) for k, v in p.items()}
    tie["bias"] = np.array([0, 0, 3, 0, 0, 3, 0, -1, 9, 9, 9, 9, 9], np.float32)
    variants = (("trio", p, True, "features", "outputs"), ("nostate", p, False, "features", "outputs"),
                ("neverblank", never_blank, True, "features", "outputs"), ("tie", tie, True, "features", "outputs"),
                ("nofeatures", p, True, "feats", "outputs"), ("nologits", p, True, "features", "scores"))
    for name, params, states, features_name, logits_name in variants:
        d = os.path.join(out, name)
        os.makedirs(d, exist_ok=True)
        make_preprocessor(os.path.join(d, "nemo128.onnx"), w_pre, features_name)
        make_encoder(os.path.join(d, "encoder-model.int8.onnx"), w_enc)
        make_decoder(os.path.join(d, "decoder_joint-model.int8.onnx"), params, states, logits_name)
        with open(os.path.join(d, "vocab.txt"), "w", encoding="utf-8") as f:
            for i, t in enumerate(T_VOCAB):
                f.write(f"{t} {i}\n")
        with open(os.path.join(d, "config.json"), "w") as f:
            f.write('{"fixture": true}\n')
    audio.astype("<i2").tofile(os.path.join(out, "audio16k.i16"))
    expected = {
        "frames": frames,
        "trio": {"tokens": tokens, "text": decode_text(tokens), "per_frame": per_frame},
        "nostate": {"tokens": no_state_tokens, "text": decode_text(no_state_tokens)},
        "neverblank": {"tokens": nb_tokens, "text": decode_text(nb_tokens)},
    }
    with open(os.path.join(out, "expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)


def main():
    out = sys.argv[1]
    make_frontend(os.path.join(out, "frontend"))
    make_ctc(os.path.join(out, "ctc"))
    make_transducer(os.path.join(out, "transducer"))
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
