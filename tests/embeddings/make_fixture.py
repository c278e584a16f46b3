#!/usr/bin/python3
# Builds a small stand-in for the multilingual-e5-small model folder: a
# random-weight BERT-style encoder with the real input names and output shape
# (384 hidden), and a tokenizer.json of the same structure as the real one
# (precompiled character map + regex replace, Metaspace, Unigram, template
# post-processor) from a sentencepiece model trained on a generated corpus.
#
# Needs Debian's python3 with python3-onnx, python3-numpy, python3-sentencepiece.
#
#   make_fixture.py model OUT_DIR [--layers N] [--vocab N] [--intermediate N] [--no-token-types]
#   make_fixture.py tokenizer OUT_DIR [--vocab N] [--rules TSV]
#                                 (the tokenizer files alone; --rules: sentencepiece
#                                 normalisation rules instead of NFKC, for a small map)
#   make_fixture.py encode OUT_DIR TEXTS_JSON     (token ids by sentencepiece, as JSON lines)
import argparse
import base64
import io
import json
import os
import random
import sys

HIDDEN = 384
HEADS = 12


def corpus(seed):
    rnd = random.Random(seed)
    words = ("the news reader saves articles for later reading and search library clip feed "
             "summary topic cluster model embedding vector query passage morning evening city "
             "café naïve résumé über straße garçon déjà vu coöperate ångström señor piñata "
             "日本語 東京 ニュース 記事 検索 図書館 こんにちは 世界 ありがとう "
             "Ｆａｒｒｏｗ ｆｕｌｌ ｗｉｄｔｈ １２３ "
             "привет мир новости статья "
             "123 4567 2026 42").split()
    syllables = "ka ri to mu sen dal or ve na pe lin qu ast ber gon ti shi ma wa ne ko ra".split()
    words += ["".join(rnd.choice(syllables) for _ in range(rnd.randint(1, 4))) for _ in range(400)]
    words += [w.capitalize() for w in words[:200]]
    lines = []
    for _ in range(6000):
        n = rnd.randint(3, 14)
        lines.append(" ".join(rnd.choice(words) for _ in range(n)))
    return lines


def train_tokenizer(out_dir, vocab_size, seed, rules=None):
    import sentencepiece as spm
    from sentencepiece import sentencepiece_model_pb2 as pb

    buf = io.BytesIO()
    normalization = {"normalization_rule_tsv": rules} if rules else {"normalization_rule_name": "nmt_nfkc"}
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(corpus(seed)), model_writer=buf, model_type="unigram",
        vocab_size=vocab_size, hard_vocab_limit=False, character_coverage=1.0, byte_fallback=False,
        num_threads=1, minloglevel=2, **normalization)
    raw = buf.getvalue()
    with open(os.path.join(out_dir, "sentencepiece.model"), "wb") as f:
        f.write(raw)
    proto = pb.ModelProto()
    proto.ParseFromString(raw)

    # The fairseq layout of the real model: four specials first, the
    # sentencepiece pieces after its own three specials, <mask> last.
    vocab = [["<s>", 0.0], ["<pad>", 0.0], ["</s>", 0.0], ["<unk>", 0.0]]
    vocab += [[p.piece, p.score] for p in proto.pieces[3:]]
    vocab.append(["<mask>", 0.0])
    mask_id = len(vocab) - 1

    def special(tid, content, lstrip=False):
        return {"id": tid, "content": content, "single_word": False, "lstrip": lstrip,
                "rstrip": False, "normalized": False, "special": True}

    tok = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": [special(0, "<s>"), special(1, "<pad>"), special(2, "</s>"),
                         special(3, "<unk>"), special(mask_id, "<mask>", lstrip=True)],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled",
             "precompiled_charsmap": base64.b64encode(proto.normalizer_spec.precompiled_charsmap).decode()},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                          "prepend_scheme": "always"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {
                "<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                    "prepend_scheme": "always"},
        "model": {"type": "Unigram", "unk_id": 3, "vocab": vocab, "byte_fallback": False},
    }
    with open(os.path.join(out_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tok, f, ensure_ascii=False)
    with open(os.path.join(out_dir, "config.json"), "w") as f:
        json.dump({"model_type": "bert", "hidden_size": HIDDEN, "vocab_size": len(vocab),
                   "max_position_embeddings": 514}, f)
    with open(os.path.join(out_dir, "special_tokens_map.json"), "w") as f:
        json.dump({"bos_token": "<s>", "eos_token": "</s>", "unk_token": "<unk>", "pad_token": "<pad>",
                   "mask_token": "<mask>", "cls_token": "<s>", "sep_token": "</s>"}, f)
    with open(os.path.join(out_dir, "tokenizer_config.json"), "w") as f:
        json.dump({"model_max_length": 512, "tokenizer_class": "XLMRobertaTokenizer"}, f)
    return len(vocab)


def build_model(path, vocab, layers, intermediate, token_types, seed):
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    rng = np.random.default_rng(seed)
    inits, nodes = [], []
    counter = [0]

    def w(name, *shape, scale=0.05):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr), name))
        return name

    def op(kind, ins, **attrs):
        counter[0] += 1
        out = f"{kind.lower()}_{counter[0]}"
        nodes.append(helper.make_node(kind, ins, [out], **attrs))
        return out

    def ones(name, n):
        inits.append(numpy_helper.from_array(np.ones(n, np.float32), name))
        return name

    def zeros(name, n):
        inits.append(numpy_helper.from_array(np.zeros(n, np.float32), name))
        return name

    def layer_norm(x, name):
        return op("LayerNormalization", [x, ones(name + ".g", HIDDEN), zeros(name + ".b", HIDDEN)],
                  axis=-1, epsilon=1e-5)

    def dense(x, name, n_in, n_out):
        return op("Add", [op("MatMul", [x, w(name + ".w", n_in, n_out)]), w(name + ".b", n_out, scale=0.01)])

    dh = HIDDEN // HEADS
    x = op("Gather", [w("word_emb", vocab, HIDDEN, scale=0.5), "input_ids"])
    seq = op("Gather", [op("Shape", ["input_ids"]), const("one_idx", np.int64(1))])
    positions = op("Range", [const("zero_i", np.int64(0)), seq, const("one_i", np.int64(1))])
    x = op("Add", [x, op("Gather", [w("pos_emb", 514, HIDDEN, scale=0.1), positions])])
    if token_types:
        x = op("Add", [x, op("Gather", [w("type_emb", 2, HIDDEN, scale=0.1), "token_type_ids"])])
    x = layer_norm(x, "emb_ln")

    maskf = op("Cast", ["attention_mask"], to=TensorProto.FLOAT)
    bias = op("Mul", [op("Sub", [const("one_f", np.float32(1.0)), maskf]), const("neg", np.float32(-10000.0))])
    bias = op("Unsqueeze", [bias, const("axes12", np.array([1, 2], np.int64))])
    heads_shape = const("heads_shape", np.array([0, 0, HEADS, dh], np.int64))
    merge_shape = const("merge_shape", np.array([0, 0, HIDDEN], np.int64))
    scale = const("scale", np.float32(1.0 / np.sqrt(dh)))

    for i in range(layers):
        p = f"l{i}"

        def split(t):
            return op("Transpose", [op("Reshape", [t, heads_shape])], perm=[0, 2, 1, 3])

        q = split(dense(x, p + ".q", HIDDEN, HIDDEN))
        k = split(dense(x, p + ".k", HIDDEN, HIDDEN))
        v = split(dense(x, p + ".v", HIDDEN, HIDDEN))
        scores = op("Add", [op("Mul", [op("MatMul", [q, op("Transpose", [k], perm=[0, 1, 3, 2])]), scale]), bias])
        ctx = op("MatMul", [op("Softmax", [scores], axis=-1), v])
        ctx = op("Reshape", [op("Transpose", [ctx], perm=[0, 2, 1, 3]), merge_shape])
        x = layer_norm(op("Add", [x, dense(ctx, p + ".o", HIDDEN, HIDDEN)]), p + ".ln1")
        h = dense(x, p + ".ff1", HIDDEN, intermediate)
        h = op("Mul", [op("Mul", [h, const(p + ".half", np.float32(0.5))]),
                       op("Add", [op("Erf", [op("Div", [h, const(p + ".sqrt2", np.float32(np.sqrt(2.0)))])]),
                                  const(p + ".onef", np.float32(1.0))])])
        x = layer_norm(op("Add", [x, dense(h, p + ".ff2", intermediate, HIDDEN)]), p + ".ln2")

    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch", "sequence"]),
              helper.make_tensor_value_info("attention_mask", TensorProto.INT64, ["batch", "sequence"])]
    if token_types:
        inputs.append(helper.make_tensor_value_info("token_type_ids", TensorProto.INT64, ["batch", "sequence"]))
    outputs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN])]
    graph = helper.make_graph(nodes, "encoder", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="fixture")
    model.ir_version = 8
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    onnx.save(model, path)


def encode(out_dir, texts_path):
    import sentencepiece as spm
    sp = spm.SentencePieceProcessor(model_file=os.path.join(out_dir, "sentencepiece.model"))

    def hf_id(i):
        return 3 if i == sp.unk_id() else i + 1

    with open(texts_path, encoding="utf-8") as f:
        texts = json.load(f)
    for text in texts:
        ids = [hf_id(i) for i in sp.encode(text)]
        # sentencepiece drops trailing white space; the Metaspace pipeline
        # keeps it as one lone "▁" word.
        if text and text.rstrip() != text and text.strip():
            ids.append(hf_id(sp.piece_to_id("\u2581")))
        ids = [0] + ids[:510] + [2]
        print(json.dumps({"ids": ids, "pieces": sp.encode(text, out_type=str)}, ensure_ascii=False))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["model", "tokenizer", "encode"])
    ap.add_argument("out")
    ap.add_argument("texts", nargs="?")
    ap.add_argument("--layers", type=int, default=2)
    ap.add_argument("--vocab", type=int, default=400)
    ap.add_argument("--model-vocab", type=int, default=0, help="rows of the embedding matrix (default: tokenizer's)")
    ap.add_argument("--intermediate", type=int, default=512)
    ap.add_argument("--no-token-types", action="store_true")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--rules", help="normalisation rules (TSV of hex code points) for mode tokenizer")
    a = ap.parse_args()
    if a.mode == "encode":
        encode(a.out, a.texts)
        return
    os.makedirs(a.out, exist_ok=True)
    if a.mode == "tokenizer":
        train_tokenizer(a.out, a.vocab, a.seed, a.rules)
        return
    n = train_tokenizer(a.out, a.vocab, a.seed)
    build_model(os.path.join(a.out, "onnx", "model.onnx"), max(n, a.model_vocab), a.layers, a.intermediate,
                not a.no_token_types, a.seed)


if __name__ == "__main__":
    sys.exit(main())
