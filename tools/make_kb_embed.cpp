// Computes embedding vectors for tools/make_kb.py with the same engine the
// program uses: reads a JSON array of texts on standard input and writes a
// JSON array of vectors. Usage: qd_embed_texts <model folder>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "knowledge/embedding.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qd_embed_texts <model folder>\n");
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto texts = qd::json::parse_value(input);
  if (!texts.ok() || !texts->is_array()) {
    std::fprintf(stderr, "qd_embed_texts: standard input is not a JSON array\n");
    return 2;
  }
  auto engine = qd::knowledge::load_embedding_model(std::filesystem::path(argv[1]), "model", {});
  if (!engine.ok()) {
    std::fprintf(stderr, "qd_embed_texts: %s\n", engine.error().c_str());
    return 1;
  }
  qd::json::Value out = qd::json::Value::array();
  for (const auto& t : *texts) {
    if (!t.is_string()) {
      std::fprintf(stderr, "qd_embed_texts: not a text\n");
      return 2;
    }
    auto v = (*engine)->embed({t.get<std::string>()});
    if (!v.ok() || v->empty()) {
      std::fprintf(stderr, "qd_embed_texts: %s\n", v.ok() ? "no vector" : v.error().c_str());
      return 1;
    }
    out.push_back(v->front());
  }
  std::cout << qd::json::dump(out) << "\n";
  return 0;
}
