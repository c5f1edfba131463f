// The sentence-embedding engine: our tokenizer, the ONNX model on ONNX
// Runtime's CPU provider, and mean pooling over the attention mask.
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <mutex>

#include "knowledge/embedding.h"
#include "knowledge/tokenizer.h"

namespace qd::knowledge {

namespace {

// Token limit that embed_one passes to the tokenizer with each text.
constexpr size_t kMaxTokens = 512;

// Never destroyed: sessions owned by process-lifetime state may outlive any
// static, and ONNX Runtime needs its environment while a session exists.
Ort::Env& ort_env() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_ERROR, "quorin-desk");
  return *env;
}

// Construction only stores the tokenizer and the model bytes. init() must succeed before embed()
// is called, because session_ is null and the input and output names are unset until then.
class OnnxEngine final : public EmbeddingEngine {
 public:
  OnnxEngine(std::shared_ptr<const Tokenizer> tokenizer, std::string model_bytes)
      : tokenizer_(std::move(tokenizer)), model_bytes_(std::move(model_bytes)) {}

  Status init() {
    try {
      Ort::SessionOptions options;
      // The session is built straight from the bytes in memory, so model_bytes_ must stay intact
      // until this constructor returns.
      session_ = std::make_unique<Ort::Session>(ort_env(), model_bytes_.data(), model_bytes_.size(), options);
      // The session holds its own copy of the weights.
      model_bytes_.clear();
      model_bytes_.shrink_to_fit();
      Ort::AllocatorWithDefaultOptions alloc;
      for (size_t i = 0; i < session_->GetInputCount(); ++i) {
        // The returned name is an owning pointer that is freed at the end of the statement, so the
        // text is copied into a std::string here.
        input_names_.push_back(session_->GetInputNameAllocated(i, alloc).get());
      }
      for (size_t i = 0; i < session_->GetOutputCount(); ++i) {
        output_names_.push_back(session_->GetOutputNameAllocated(i, alloc).get());
      }
      // embed_one treats a name other than input_ids and attention_mask as token_type_ids, so a
      // model with some further input must be refused here or it would be fed the wrong data.
      for (const std::string& n : input_names_) {
        if (n != "input_ids" && n != "attention_mask" && n != "token_type_ids") {
          return err("the model has an unexpected input " + n);
        }
      }
      // Only input_ids is required. A model without attention_mask or token_type_ids is accepted,
      // and embed_one then does not pass them.
      if (std::find(input_names_.begin(), input_names_.end(), "input_ids") == input_names_.end()) {
        return err("the model has no input_ids input");
      }
      if (output_names_.empty()) return err("the model has no output");
      auto hidden = std::find(output_names_.begin(), output_names_.end(), "last_hidden_state");
      // With the outputs "logits" and "last_hidden_state" the second is chosen; with
      // "sentence_embedding" alone, that one is.
      output_ = hidden == output_names_.end() ? output_names_.front() : *hidden;
      return {};
    } catch (const Ort::Exception& e) {
      return err(e.what());
    }
  }

  // Runs the model once per text, so no padding between texts of different length is needed. The
  // vectors keep the order of the input, and the first failure discards those already made.
  Result<std::vector<std::vector<float>>> embed(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      auto v = embed_one(t);
      if (!v.ok()) return err(std::move(v).error());
      out.push_back(std::move(v).value());
    }
    return out;
  }

 private:
  Result<std::vector<float>> embed_one(const std::string& text) {
    Encoding enc = tokenizer_->encode(text, kMaxTokens);
    // Without this check an empty encoding would reach the model as a tensor of shape 1 x 0.
    if (enc.ids.empty()) return err("the text gave no tokens");
    try {
      const int64_t n = static_cast<int64_t>(enc.ids.size());
      const std::array<int64_t, 2> shape{1, n};
      Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
      std::vector<Ort::Value> inputs;
      std::vector<const char*> names;
      for (const std::string& name : input_names_) {
        std::vector<int64_t>* data = name == "input_ids"        ? &enc.ids
                                     : name == "attention_mask" ? &enc.attention_mask
                                                                : &enc.type_ids;
        // The tensor refers to the vector's memory and does not copy it, so enc must live,
        // unchanged, until Run has returned.
        inputs.push_back(Ort::Value::CreateTensor<int64_t>(mem, data->data(), data->size(), shape.data(), 2));
        names.push_back(name.c_str());
      }
      const char* out_name = output_.c_str();
      auto outputs = session_->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), &out_name, 1);
      if (outputs.empty() || !outputs[0].IsTensor()) return err("the model gave no tensor");
      auto info = outputs[0].GetTensorTypeAndShapeInfo();
      if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return err("the model's output is not float");
      std::vector<int64_t> dims = info.GetShape();
      const float* data = outputs[0].GetTensorData<float>();
      if (dims.size() == 2 && dims[0] == 1) {
        return std::vector<float>(data, data + dims[1]);  // already pooled
      }
      // The loop below reads n rows of dims[2] floats by pointer, so the shape must match exactly
      // or it would read past the tensor.
      if (dims.size() != 3 || dims[0] != 1 || dims[1] != n || dims[2] <= 0) {
        return err("unexpected output shape of " + output_);
      }
      const size_t hidden = static_cast<size_t>(dims[2]);
      std::vector<float> sum(hidden, 0.0f);
      float count = 0.0f;
      for (int64_t i = 0; i < n; ++i) {
        if (enc.attention_mask[static_cast<size_t>(i)] == 0) continue;
        // Rows lie one after another: with hidden = 384, the row of token 2 starts at float 768.
        const float* row = data + static_cast<size_t>(i) * hidden;
        for (size_t j = 0; j < hidden; ++j) sum[j] += row[j];
        count += 1.0f;
      }
      // The lower bound avoids dividing by zero: if the mask excludes every token, the result is a
      // vector of zeros. The mean is not scaled to unit length.
      for (float& v : sum) v /= std::max(count, 1e-9f);
      return sum;
    } catch (const Ort::Exception& e) {
      return err(e.what());
    }
  }

  std::shared_ptr<const Tokenizer> tokenizer_;
  std::string model_bytes_;
  std::unique_ptr<Ort::Session> session_;
  std::vector<std::string> input_names_;
  std::vector<std::string> output_names_;
  std::string output_;
};

}  // namespace

// The three small JSON files are only checked to be objects; their contents are not used here.
// This runs before the tokenizer and the session are built, so a damaged file is reported by name
// without the cost of opening the model.
Result<std::unique_ptr<EmbeddingEngine>> create_onnx_engine(ModelFiles files) {
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"config.json", &files.config_json},
                                   {"special_tokens_map.json", &files.special_tokens_map_json},
                                   {"tokenizer_config.json", &files.tokenizer_config_json}}) {
    auto v = json::parse_value(*text);
    if (!v.ok() || !v->is_object()) return err(std::string(name) + " is not a JSON object");
  }
  auto tokenizer = Tokenizer::from_json(files.tokenizer_json);
  if (!tokenizer.ok()) return err(std::move(tokenizer).error());
  // The model bytes are moved, not copied, so that init() can release the only buffer held here.
  auto engine = std::make_unique<OnnxEngine>(std::move(tokenizer).value(), std::move(files.model_onnx));
  Status st = engine->init();
  if (!st.ok()) return err(std::move(st).error());
  return std::unique_ptr<EmbeddingEngine>(std::move(engine));
}

}  // namespace qd::knowledge
