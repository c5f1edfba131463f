#!/usr/bin/python3
"""Makes the knowledge benchmark's data (Debian's python3: onnx, numpy).

  make_bench_data.py OUT_DIR BERT_TOKENIZER_DIR MAKE_KB

OUT_DIR/e5-small-random/   a BERT encoder the size of a small e5 model
                           (12 layers, 384 wide, 12 heads, 1536 feed-forward,
                           the bert-base-uncased vocabulary), random weights
OUT_DIR/keyword/QUORIN.qkb the package of 4,000 chunks, with no model installed
OUT_DIR/hybrid/QUORIN.qkb  the same package, the model installed beside it
OUT_DIR/keyword40k/QUORIN.qkb  40,000 chunks made the same way, without vectors

Each chunk text mixes words of the domain (most chunks hold most of them, so
every query token matches nearly every chunk) with a long tail of made-up
words drawn by a Zipf law, so that the vocabulary grows with the corpus as a
real one does.
"""
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "knowledge"))
import make_fixtures  # noqa: E402

HIDDEN, LAYERS, HEADS, FFN, MAX_POS = 384, 12, 12, 1536, 512


def encoder(vocab_size, seed=7):
    rng = np.random.RandomState(seed)
    inits, nodes = [], []

    def w(name, *shape, scale=0.02):
        inits.append(numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name))
        return name

    def const(name, values, dtype=np.int64):
        inits.append(numpy_helper.from_array(np.array(values, dtype=dtype), name))
        return name

    def ones(name, n):
        inits.append(numpy_helper.from_array(np.ones(n, dtype=np.float32), name))
        return name

    def zeros(name, n):
        inits.append(numpy_helper.from_array(np.zeros(n, dtype=np.float32), name))
        return name

    def node(op, ins, out, **kw):
        nodes.append(helper.make_node(op, ins, [out], **kw))
        return out

    def layer_norm(x, p):
        return node("LayerNormalization", [x, ones(p + ".g", HIDDEN), zeros(p + ".b", HIDDEN)], p + ".out",
                    axis=-1, epsilon=1e-12)

    def linear(x, p, n_in, n_out):
        return node("Add", [node("MatMul", [x, w(p + ".w", n_in, n_out)], p + ".mm"), zeros(p + ".bias", n_out)],
                    p + ".out")

    const("zero", 0)
    const("one", 1)
    const("idx1", 1)
    const("shape_heads", [0, 0, HEADS, HIDDEN // HEADS])
    const("shape_hidden", [0, 0, HIDDEN])
    const("axes12", [1, 2])
    inits.append(numpy_helper.from_array(np.array(1.0 / np.sqrt(HIDDEN // HEADS), dtype=np.float32), "scale"))
    inits.append(numpy_helper.from_array(np.array(-10000.0, dtype=np.float32), "neg"))
    inits.append(numpy_helper.from_array(np.array(1.0, dtype=np.float32), "onef"))
    inits.append(numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half"))
    inits.append(numpy_helper.from_array(np.array(1.0 / np.sqrt(2.0), dtype=np.float32), "rsqrt2"))

    seq = node("Gather", [node("Shape", ["input_ids"], "ids_shape"), "idx1"], "seq_len", axis=0)
    pos = node("Range", ["zero", seq, "one"], "pos_ids")
    emb = node("Add", [node("Gather", [w("word", vocab_size, HIDDEN), "input_ids"], "we"),
                       node("Gather", [w("pos", MAX_POS, HIDDEN), pos], "pe")], "e1")
    emb = node("Add", [emb, node("Gather", [w("type", 2, HIDDEN), "token_type_ids"], "te")], "e2")
    x = layer_norm(emb, "emb_ln")
    maskf = node("Cast", ["attention_mask"], "maskf", to=TensorProto.FLOAT)
    bias = node("Mul", [node("Sub", ["onef", maskf], "inv_mask"), "neg"], "mask_bias0")
    bias = node("Unsqueeze", [bias, "axes12"], "mask_bias")
    for i in range(LAYERS):
        p = "l%d" % i
        q = node("Transpose", [node("Reshape", [linear(x, p + ".q", HIDDEN, HIDDEN), "shape_heads"], p + ".qr")],
                 p + ".qt", perm=[0, 2, 1, 3])
        k = node("Transpose", [node("Reshape", [linear(x, p + ".k", HIDDEN, HIDDEN), "shape_heads"], p + ".kr")],
                 p + ".kt", perm=[0, 2, 3, 1])
        v = node("Transpose", [node("Reshape", [linear(x, p + ".v", HIDDEN, HIDDEN), "shape_heads"], p + ".vr")],
                 p + ".vt", perm=[0, 2, 1, 3])
        s = node("Add", [node("Mul", [node("MatMul", [q, k], p + ".qk"), "scale"], p + ".qks"), bias], p + ".sc")
        a = node("MatMul", [node("Softmax", [s], p + ".sm", axis=-1), v], p + ".av")
        a = node("Reshape", [node("Transpose", [a], p + ".avt", perm=[0, 2, 1, 3]), "shape_hidden"], p + ".ctx")
        x = layer_norm(node("Add", [x, linear(a, p + ".o", HIDDEN, HIDDEN)], p + ".res1"), p + ".ln1")
        h = linear(x, p + ".f1", HIDDEN, FFN)
        erf = node("Erf", [node("Mul", [h, "rsqrt2"], p + ".hs")], p + ".erf")
        h = node("Mul", [node("Mul", [h, "half"], p + ".hh"), node("Add", [erf, "onef"], p + ".erf1")], p + ".gelu")
        x = layer_norm(node("Add", [x, linear(h, p + ".f2", FFN, HIDDEN)], p + ".res2"), p + ".ln2")
    nodes.append(helper.make_node("Identity", [x], ["last_hidden_state"]))
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
              for n in ("input_ids", "attention_mask", "token_type_ids")]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", HIDDEN])
    graph = helper.make_graph(nodes, "e5_small_random", inputs, [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


WORDS = ("pump inlet pressure outlet mesh skewness boundary layer turbulence model k-epsilon SST "
         "convergence residual monitor mass balance time step courant number contour streamline "
         "impeller volute cavitation head efficiency wall function y+ prism growth ratio").split()
ZH = ["水泵", "流量", "扬程", "网格", "湍流", "边界", "收敛", "压力"]


SYLLABLES = "ka ro mi te sul van dor pel ix qua bri zen lo fa tum gri ost neb ur cha".split()


def tail_word(rank):
    word = ""
    while True:
        word += SYLLABLES[rank % len(SYLLABLES)]
        rank //= len(SYLLABLES)
        if rank == 0:
            return word


def rows(n, dim, seed=11, vectors=True):
    rng = np.random.RandomState(seed)
    out = []
    for i in range(n):
        words = [WORDS[j] for j in rng.randint(0, len(WORDS), 45)]
        words += [tail_word(int(r)) for r in rng.zipf(1.3, 15) % 200000]
        rng.shuffle(words)
        if i % 5 == 0:
            words += [ZH[j] for j in rng.randint(0, len(ZH), 10)]
        row = {"text": " ".join(words) + ".", "document_name": "Doc %d" % (i // 20),
               "chapter": "Chapter %d" % (i % 20), "section": "Section %d" % i,
               "source": "docs/doc-%d.md" % (i // 20)}
        if vectors:
            row["embedding"] = [float(x) for x in rng.standard_normal(dim).astype(np.float32)]
        out.append(row)
    return out


def main():
    out, tokenizer_dir, make_kb = sys.argv[1], sys.argv[2], sys.argv[3]
    model_dir = os.path.join(out, "e5-small-random")
    os.makedirs(os.path.join(model_dir, "onnx"), exist_ok=True)
    vocab = make_fixtures.bert_vocab(tokenizer_dir)
    with open(os.path.join(model_dir, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(make_fixtures.bert_tokenizer_json(vocab), f, ensure_ascii=False)
    make_fixtures.side_files(model_dir, HIDDEN, len(vocab))
    onnx.save(encoder(len(vocab)), os.path.join(model_dir, "onnx", "model.onnx"))

    with open(os.path.join(out, "rows.json"), "w", encoding="utf-8") as f:
        json.dump(rows(4000, HIDDEN), f, ensure_ascii=False)
    for kind in ("keyword", "hybrid"):
        subprocess.run([sys.executable, make_kb, "--rows", os.path.join(out, "rows.json"),
                        "--out", os.path.join(out, kind, "QUORIN.qkb"), "--version", "bench",
                        "--model", "e5-small-random", "--dimension", str(HIDDEN)], check=True)
    with open(os.path.join(out, "rows.json"), "w", encoding="utf-8") as f:
        json.dump(rows(40000, HIDDEN, seed=13, vectors=False), f, ensure_ascii=False)
    subprocess.run([sys.executable, make_kb, "--rows", os.path.join(out, "rows.json"),
                    "--out", os.path.join(out, "keyword40k", "QUORIN.qkb"), "--version", "bench",
                    "--model", "e5-small-random", "--dimension", str(HIDDEN)], check=True)
    os.remove(os.path.join(out, "rows.json"))
    link = os.path.join(out, "hybrid", "models", "e5-small-random")
    os.makedirs(os.path.dirname(link), exist_ok=True)
    if not os.path.islink(link):
        os.symlink(os.path.abspath(model_dir), link)
    with open(os.path.join(out, "stamp"), "w") as f:
        f.write("ok\n")


if __name__ == "__main__":
    main()
