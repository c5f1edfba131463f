#!/usr/bin/python3
"""Makes the tokenizer and embedding-model fixtures of the knowledge tests.

Run with Debian's python3 (it has onnx, numpy and sentencepiece):
  make_fixtures.py OUT_DIR BERT_TOKENIZER_DIR

OUT_DIR/bert-tiny/      a BERT-shaped ONNX model over the real bert-base-uncased
                        WordPiece vocabulary: bag-of-words embeddings, so that
                        sentences sharing words come out closer
OUT_DIR/unigram/        a SentencePiece Unigram model (nmt_nfkc) trained here,
                        its tokenizer.json and the library's own ids for a
                        table of texts (reference.json)
"""
import base64
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SPECIALS = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"}


def bert_vocab(tokenizer_dir):
    """The bert-base-uncased vocabulary, one token per id.

    The npm package ships it as assets/vocab.json in SentencePiece spelling
    ("▁word" begins a word, a bare piece continues one); vocab.txt, when the
    set-up script made one, is the usual WordPiece spelling.
    """
    txt = os.path.join(tokenizer_dir, "vocab.txt")
    if os.path.exists(txt):
        with open(txt, encoding="utf-8") as f:
            return [line.rstrip("\n") for line in f]
    with open(os.path.join(tokenizer_dir, "assets", "vocab.json"), encoding="utf-8") as f:
        pieces = json.load(f)
    out = []
    for p in pieces:
        if p in SPECIALS or (p.startswith("[unused") and p.endswith("]")):
            out.append(p)
        elif p == "\u2581":
            out.append("[unused0]")
        elif p.startswith("\u2581"):
            out.append(p[1:])
        else:
            out.append("##" + p)
    return out


def bert_tokenizer_json(vocab):
    ids = {t: i for i, t in enumerate(vocab)}
    specials = {t: {"id": t, "ids": [ids[t]], "tokens": [t]} for t in ("[CLS]", "[SEP]")}
    added = [{"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
              "normalized": False, "special": True} for t in ("[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]")]
    return {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}},
                     {"SpecialToken": {"id": "[SEP]", "type_id": 1}}],
            "special_tokens": specials},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }


def side_files(folder, hidden, vocab_size, cls="[CLS]", sep="[SEP]", unk="[UNK]", pad="[PAD]"):
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "bert", "hidden_size": hidden, "vocab_size": vocab_size,
                   "max_position_embeddings": 512, "pad_token_id": 0}, f)
    with open(os.path.join(folder, "special_tokens_map.json"), "w") as f:
        json.dump({"cls_token": cls, "sep_token": sep, "unk_token": unk, "pad_token": pad}, f)
    with open(os.path.join(folder, "tokenizer_config.json"), "w") as f:
        json.dump({"model_max_length": 512, "do_lower_case": True}, f)


def bag_of_words_model(vocab_size, hidden, zero_ids, seed):
    """input_ids/attention_mask/token_type_ids -> last_hidden_state [b, s, hidden]."""
    rng = np.random.RandomState(seed)
    words = rng.standard_normal((vocab_size, hidden)).astype(np.float32)
    for i in zero_ids:
        words[i] = 0
    types = (rng.standard_normal((2, hidden)) * 0.01).astype(np.float32)
    mix = (np.eye(hidden) + rng.standard_normal((hidden, hidden)) * 0.05).astype(np.float32)
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", hidden])
    nodes = [
        helper.make_node("Gather", ["word_embeddings", "input_ids"], ["w"]),
        helper.make_node("Gather", ["type_embeddings", "token_type_ids"], ["t"]),
        helper.make_node("Add", ["w", "t"], ["wt"]),
        helper.make_node("MatMul", ["wt", "mix"], ["h"]),
        helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["maskf", "axis"], ["mask3"]),
        helper.make_node("Mul", ["h", "mask3"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(words, "word_embeddings"), numpy_helper.from_array(types, "type_embeddings"),
             numpy_helper.from_array(mix, "mix"), numpy_helper.from_array(np.array([-1], dtype=np.int64), "axis")]
    graph = helper.make_graph(nodes, "bag_of_words", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    return model


def make_bert_tiny(out, tokenizer_dir):
    folder = os.path.join(out, "bert-tiny")
    os.makedirs(os.path.join(folder, "onnx"), exist_ok=True)
    vocab = bert_vocab(tokenizer_dir)
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(bert_tokenizer_json(vocab), f, ensure_ascii=False)
    side_files(folder, 64, len(vocab))
    ids = {t: i for i, t in enumerate(vocab)}
    model = bag_of_words_model(len(vocab), 64, [ids["[PAD]"], ids["[CLS]"], ids["[SEP]"]], 1234)
    onnx.save(model, os.path.join(folder, "onnx", "model.onnx"))


# ---- SentencePiece Unigram -------------------------------------------------

def read_varint(b, i):
    shift = 0
    v = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if not c & 0x80:
            return v, i


def proto_fields(b):
    """(field, wire type, value) of one protobuf message, values raw."""
    i = 0
    while i < len(b):
        key, i = read_varint(b, i)
        field, wt = key >> 3, key & 7
        if wt == 0:
            v, i = read_varint(b, i)
        elif wt == 1:
            v, i = b[i:i + 8], i + 8
        elif wt == 2:
            n, i = read_varint(b, i)
            v, i = b[i:i + n], i + n
        elif wt == 5:
            v, i = b[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wt)
        yield field, wt, v


def spm_to_tokenizer_json(model_bytes):
    pieces = []
    charsmap = b""
    for field, _wt, v in proto_fields(model_bytes):
        if field == 1:
            piece, score, kind = "", 0.0, 1
            for f2, _w2, v2 in proto_fields(v):
                if f2 == 1:
                    piece = v2.decode("utf-8")
                elif f2 == 2:
                    score = struct.unpack("<f", v2)[0]
                elif f2 == 3:
                    kind = v2
            pieces.append((piece, score, kind))
        elif field == 3:
            for f2, _w2, v2 in proto_fields(v):
                if f2 == 2:
                    charsmap = v2
    unk_id = next(i for i, p in enumerate(pieces) if p[2] == 2)
    specials = [(i, p[0]) for i, p in enumerate(pieces) if p[2] in (2, 3)]
    bos = next(i for i, p in specials if p == "<s>")
    eos = next(i for i, p in specials if p == "</s>")
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": i, "content": p, "single_word": False, "lstrip": False, "rstrip": False,
                          "normalized": False, "special": True} for i, p in specials],
        "normalizer": {"type": "Sequence", "normalizers": [
            {"type": "Precompiled", "precompiled_charsmap": base64.b64encode(charsmap).decode("ascii")},
            {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "}]},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True,
                          "prepend_scheme": "always"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [bos], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [eos], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": True},
        "model": {"type": "Unigram", "unk_id": unk_id, "byte_fallback": False,
                  "vocab": [[p, s] for p, s, _k in pieces]},
    }


CORPUS = [
    "The pump inlet pressure must stay above the vapour pressure to avoid cavitation.",
    "Mesh quality metrics include skewness, aspect ratio and orthogonality.",
    "Boundary conditions define how the flow enters and leaves the domain.",
    "The k-epsilon and k-omega SST turbulence models are widely used in industry.",
    "Convergence is judged by residuals, monitor points and the mass balance.",
    "Transient runs need a time step that keeps the Courant number near one.",
    "Post-processing shows contours, streamlines and the pump performance curve.",
    "网格质量直接影响计算结果的精度和收敛性。",
    "水泵进口压力必须高于汽化压力,以避免发生汽蚀。",
    "湍流模型的选择取决于流动特征和计算资源。",
    "边界条件决定了流体如何进入和离开计算域。",
    "使用 SST 模型时,第一层网格的 y+ 应接近 1。",
    "Ｆｕｌｌ－ｗｉｄｔｈ letters and digits １２３ are folded by NFKC.",
]

REFERENCE_TEXTS = [
    "pump inlet pressure",
    "How do I choose a turbulence model?",
    "Mesh   quality  with   extra spaces",
    "query: k-omega SST near walls",
    "水泵流量",
    "网格无关性验证的判断标准",
    "使用 SST 模型时 y+ 应接近 1",
    "Ｆｕｌｌ－ｗｉｄｔｈ ＡＢＣ １２３",
    "mixed 水泵 pump 流量 flow",
    "café naïve Ωmega ✓ 😀",
    "tab\tand\nnewline",
    "",
]


def make_unigram(out):
    import sentencepiece as spm
    folder = os.path.join(out, "unigram")
    os.makedirs(folder, exist_ok=True)
    corpus = os.path.join(folder, "corpus.txt")
    with open(corpus, "w", encoding="utf-8") as f:
        for _ in range(20):
            for line in CORPUS:
                f.write(line + "\n")
    prefix = os.path.join(folder, "spm")
    spm.SentencePieceTrainer.train(input=corpus, model_prefix=prefix, model_type="unigram", vocab_size=300,
                                   normalization_rule_name="nmt_nfkc", character_coverage=0.995,
                                   hard_vocab_limit=False, minloglevel=2, num_threads=1, seed_sentencepiece_size=1000)
    with open(prefix + ".model", "rb") as f:
        model_bytes = f.read()
    with open(os.path.join(folder, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(spm_to_tokenizer_json(model_bytes), f, ensure_ascii=False)
    sp = spm.SentencePieceProcessor(model_file=prefix + ".model")
    table = [{"text": t, "ids": sp.encode(t), "pieces": sp.encode(t, out_type=str)} for t in REFERENCE_TEXTS]
    with open(os.path.join(folder, "reference.json"), "w", encoding="utf-8") as f:
        json.dump({"bos": sp.bos_id(), "eos": sp.eos_id(), "texts": table}, f, ensure_ascii=False, indent=1)


def main():
    out, tokenizer_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    make_bert_tiny(out, tokenizer_dir)
    make_unigram(out)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
