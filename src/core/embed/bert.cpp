#include "core/embed/bert.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "core/embed/safetensors.hpp"
#include "platform/async/processors.hpp"
#include "platform/async/work_pool.hpp"
#include "platform/error.hpp"
#include "platform/proc/populated_memory.hpp"

namespace qb::core::embed {

namespace {

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Reads tensors in two passes: while the model is described, each read checks the tensor and
// reserves its place in one arena; then all conversions run at once, spread over threads.
// Each tensor starts on a cache line of its own, unless it is stacked onto the previous one.
class TensorReader {
 public:
  struct Job {
    const std::uint8_t* src;
    bool f16;
    std::size_t count;
    std::size_t at;  // byte offset in the arena
    // Receives the tensor's address once the arena exists (none: stacked onto the previous job).
    const float** floats = nullptr;
    Dense* dense = nullptr;
    // A dense weight is stored in panels (see pack_rows): its rows [row0, row0 + count / in)
    // of a matrix `in` wide, as 16-bit floats when `half`. in == 0 for plain tensors, which
    // are widened to 32-bit floats.
    std::size_t in = 0;
    std::size_t row0 = 0;
    bool half = false;
  };

  TensorReader(const SafeTensors& st, std::string prefix, std::vector<Job>& jobs, std::size_t& used)
      : st_(st), prefix_(std::move(prefix)), jobs_(jobs), used_(used) {}

  const SafeTensors::View& view(const std::string& name, const std::vector<std::size_t>& shape) const {
    const std::string full = prefix_ + name;
    const SafeTensors::View* v = st_.find(full);
    if (!v) fail("cannot find tensor {}", full);
    if (v->shape != shape)
      fail("shape mismatch for {}, expected {}, got {}", full, shape_text(shape), shape_text(v->shape));
    if (v->dtype != "F16" && v->dtype != "F32") fail("unsupported dtype {} for tensor {}", v->dtype, full);
    return *v;
  }

  // Reserves the tensor's floats; `target` receives their address once the arena exists (null:
  // the place directly follows the previous read, as for stacked query/key/value).
  void read(const std::string& name, const std::vector<std::size_t>& shape, const float** target) {
    const SafeTensors::View& v = view(name, shape);
    std::size_t count = 1;
    for (auto d : shape) count *= d;
    jobs_.push_back({v.data, v.dtype == "F16", count, reserve(count * sizeof(float), target == nullptr), target});
  }

  // A dense layer's weight made of the [rows, in] tensors `names` stacked in order, packed into
  // panels (16-bit ones when every part is stored so); its bias from the same names with ".bias".
  void dense(const std::vector<std::string>& names, Dense& d, std::size_t rows, std::size_t in) {
    d.out = rows * names.size();
    d.in = in;
    std::vector<const SafeTensors::View*> views;
    d.half = true;
    for (const std::string& name : names) {
      views.push_back(&view(name + ".weight", {rows, in}));
      d.half = d.half && views.back()->dtype == "F16";
    }
    const std::size_t at = reserve(packed_size(d.out, in) * (d.half ? 2 : 4), false);
    for (std::size_t i = 0; i < names.size(); ++i)
      jobs_.push_back({views[i]->data, views[i]->dtype == "F16", rows * in, at, nullptr, i == 0 ? &d : nullptr, in,
                       i * rows, d.half});
    for (std::size_t i = 0; i < names.size(); ++i) read(names[i] + ".bias", {rows}, i == 0 ? &d.bias : nullptr);
  }

  void dense(const std::string& name, Dense& d, std::size_t out, std::size_t in) {
    dense(std::vector<std::string>{name}, d, out, in);
  }

  void norm(const std::string& name, Norm& n, std::size_t width) {
    read(name + ".weight", {width}, &n.weight);
    read(name + ".bias", {width}, &n.bias);
  }

 private:
  static constexpr std::size_t kAlign = 64;

  std::size_t reserve(std::size_t bytes, bool stacked) {
    if (!stacked) used_ = (used_ + kAlign - 1) / kAlign * kAlign;
    const std::size_t at = used_;
    used_ += bytes;
    return at;
  }

  const SafeTensors& st_;
  std::string prefix_;
  std::vector<Job>& jobs_;
  std::size_t& used_;
};

std::atomic<std::size_t> g_encoder_threads{0};  // 0: the usable processors

// Scratch floats for one encoder call. A short text's call reuses its thread's buffer:
// allocating it afresh each time had the heap hand the pages back and fault them in again on
// every call. A large batch takes a buffer of its own, so no thread keeps megabytes idle.
class Scratch {
 public:
  explicit Scratch(std::size_t count) {
    if (count <= kKept && !kept_in_use_) {
      if (!kept_) kept_.reset(new float[kKept]);
      kept_in_use_ = true;
      data_ = kept_.get();
    } else {
      own_.reset(new float[count]);
      data_ = own_.get();
    }
  }
  ~Scratch() {
    if (!own_) kept_in_use_ = false;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  float* data() const { return data_; }

 private:
  static constexpr std::size_t kKept = std::size_t{1} << 20;
  static thread_local std::unique_ptr<float[]> kept_;
  static thread_local bool kept_in_use_;
  std::unique_ptr<float[]> own_;
  float* data_ = nullptr;
};
thread_local std::unique_ptr<float[]> Scratch::kept_;
thread_local bool Scratch::kept_in_use_ = false;

}  // namespace

void set_encoder_threads(std::size_t threads) { g_encoder_threads = std::max<std::size_t>(1, threads); }
std::size_t encoder_threads() {
  const std::size_t set = g_encoder_threads;
  return set > 0 ? set : async::usable_processors();
}

std::shared_ptr<const BertModel> BertModel::load(std::string_view config_json, std::span<const std::uint8_t> weights,
                                                 bool with_head, bool in_place, const ConvertedArena* converted) {
  // Parallel work is split by the encoder itself (see forward); BLAS runs on the calling thread.
  blas_setup();
  auto model = std::make_shared<BertModel>();
  model->config_ = parse_bert_config(config_json);
  const BertConfig& c = model->config_;
  const SafeTensors st = SafeTensors::open(weights);
  const std::size_t H = c.hidden_size, I = c.intermediate_size;

  std::vector<TensorReader::Job> jobs;
  std::size_t used = 0;
  const SafeTensors::View* word = nullptr;
  auto build = [&](const std::string& prefix) {
    jobs.clear();
    used = 0;
    TensorReader r(st, prefix, jobs, used);
    word = &r.view("embeddings.word_embeddings.weight", {c.vocab_size, H});
    r.read("embeddings.position_embeddings.weight", {c.max_position_embeddings, H}, &model->position_);
    r.read("embeddings.token_type_embeddings.weight", {c.type_vocab_size, H}, &model->token_type_);
    r.norm("embeddings.LayerNorm", model->embedding_norm_, H);
    model->layers_.assign(c.num_hidden_layers, Layer{});
    for (std::size_t l = 0; l < c.num_hidden_layers; ++l) {
      const std::string p = fmt::format("encoder.layer.{}.", l);
      Layer& layer = model->layers_[l];
      // Query, key and value are stacked into one [3H, H] weight, so one product computes all three.
      r.dense({p + "attention.self.query", p + "attention.self.key", p + "attention.self.value"}, layer.qkv, H, H);
      r.dense(p + "attention.output.dense", layer.attention_out, H, H);
      r.norm(p + "attention.output.LayerNorm", layer.attention_norm, H);
      r.dense(p + "intermediate.dense", layer.intermediate, I, H);
      r.dense(p + "output.dense", layer.output, H, I);
      r.norm(p + "output.LayerNorm", layer.output_norm, H);
    }
  };
  try {
    build("");
  } catch (Error& first) {
    if (!c.model_type) throw;
    try {
      build(*c.model_type + ".");
    } catch (const Error&) {
      throw first;
    }
  }
  if (with_head) {
    TensorReader r(st, "", jobs, used);
    model->pooler_ = Dense{};
    model->classifier_ = Dense{};
    r.dense("bert.pooler.dense", *model->pooler_, H, H);
    r.dense("classifier", *model->classifier_, 1, H);
  }

  // The word embeddings stay in their stored form and are widened row by row when looked up.
  model->word_f16_ = word->dtype == "F16";
  if (in_place) {
    model->word_data_ = word->data;
  } else {
    model->word_copy_.assign(word->data, word->data + word->bytes);
    model->word_data_ = model->word_copy_.data();
  }

  const std::size_t bytes = std::max<std::size_t>(used, 1);
  model->arena_bytes_ = bytes;
  auto place = [&](const std::byte* base) {
    for (const auto& job : jobs) {
      if (job.floats) *job.floats = reinterpret_cast<const float*>(base + job.at);
      if (job.dense) job.dense->weight = base + job.at;
    }
  };
  if (converted) {
    if (converted->bytes.size() != bytes)
      fail("the converted weights hold {} bytes where the model needs {}", converted->bytes.size(), bytes);
    model->arena_ = std::shared_ptr<const std::byte>(converted->owner, converted->bytes.data());
    place(model->arena_.get());
    return model;
  }

  // One anonymous mapping for all other weights, in huge pages where the system allows.
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mem, bytes, MADV_HUGEPAGE);
  auto* base = static_cast<std::byte*>(mem);
  model->arena_ =
      std::shared_ptr<const std::byte>(base, [bytes](const std::byte* p) { ::munmap(const_cast<std::byte*>(p), bytes); });
  place(base);
  auto convert = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& job = jobs[i];
      if (in_place) populate_for_reading(job.src, job.count * (job.f16 ? 2 : 4));
      if (job.in != 0) pack_rows(job.src, job.f16, job.count / job.in, job.in, job.row0, base + job.at, job.half);
      else if (job.f16) f16_to_f32(job.src, job.count, reinterpret_cast<float*>(base + job.at));
      else std::memcpy(base + job.at, job.src, job.count * sizeof(float));
    }
  };
  // Split the jobs into runs of about equal size, one per thread.
  const std::size_t threads = std::min<std::size_t>(encoder_threads(), 8);
  std::size_t total = 0;
  for (const auto& job : jobs) total += job.count;
  std::vector<std::size_t> cuts = {0};
  std::size_t acc = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    acc += jobs[i].count;
    if (acc * threads >= total * cuts.size() && i + 1 < jobs.size() && cuts.size() < threads) cuts.push_back(i + 1);
  }
  cuts.push_back(jobs.size());
  async::WorkPool::shared().run(cuts.size() - 1, [&](std::size_t k) { convert(cuts[k], cuts[k + 1]); });
  return model;
}

void BertModel::word_row(std::uint32_t id, float* out) const {
  const std::size_t H = config_.hidden_size;
  if (word_f16_) {
    f16_to_f32(word_data_ + static_cast<std::size_t>(id) * H * 2, H, out);
  } else {
    std::memcpy(out, word_data_ + static_cast<std::size_t>(id) * H * 4, H * sizeof(float));
  }
}

PackedHidden BertModel::forward(const U32Tensor& ids, const U32Tensor& type_ids, const U32Tensor& mask) const {
  const BertConfig& c = config_;
  const std::size_t H = c.hidden_size;
  const std::size_t n = ids.rows, L = ids.cols;
  if (type_ids.rows != n || type_ids.cols != L || mask.rows != n || mask.cols != L)
    fail("shape mismatch: ids [{}, {}], type ids [{}, {}], mask [{}, {}]", n, L, type_ids.rows, type_ids.cols,
         mask.rows, mask.cols);
  if (L > c.max_position_embeddings)
    fail("sequence length {} exceeds the {} position embeddings", L, c.max_position_embeddings);

  // Pack the real tokens of every sequence.
  PackedHidden out;
  out.width = H;
  out.offsets.assign(n + 1, 0);
  out.first_is_real.assign(n, false);
  std::vector<std::size_t> positions;
  std::vector<std::uint32_t> tok, typ;
  for (std::size_t s = 0; s < n; ++s) {
    out.offsets[s] = positions.size();
    for (std::size_t j = 0; j < L; ++j) {
      if (mask.data[s * L + j] == 0) continue;
      const std::uint32_t id = ids.data[s * L + j], tt = type_ids.data[s * L + j];
      if (id >= c.vocab_size) fail("index out of range: token id {} is not below the vocabulary size {}", id, c.vocab_size);
      if (tt >= c.type_vocab_size) fail("index out of range: type id {} is not below {}", tt, c.type_vocab_size);
      if (j == 0) out.first_is_real[s] = true;
      positions.push_back(j);
      tok.push_back(id);
      typ.push_back(tt);
    }
  }
  out.offsets[n] = positions.size();
  const std::size_t T = positions.size();
  out.data.assign(T * H, 0.0f);

  // Sequences are split into contiguous groups of about equal token counts, run side by side on
  // the work pool; BLAS itself runs single-threaded, so a small call never pays for waking BLAS's
  // own thread pool.
  const std::size_t threads = std::max<std::size_t>(1, encoder_threads());
  const std::size_t groups = std::min({threads, n, std::max<std::size_t>(1, T / 48)});
  std::vector<std::size_t> bounds = {0};
  for (std::size_t g = 1; g < groups; ++g) {
    const std::size_t target = T * g / groups;
    std::size_t s = bounds.back() + 1;
    while (s < n && out.offsets[s] < target) ++s;
    if (s < n) bounds.push_back(s);
  }
  bounds.push_back(n);
  // A single group (one short text, or one thread) may still split its products over cores.
  const std::size_t parts = bounds.size() == 2 ? threads : 1;
  async::WorkPool::shared().run(bounds.size() - 1, [&](std::size_t g) {
    encode_rows(positions.data(), tok.data(), typ.data(), out.offsets.data() + bounds[g], bounds[g + 1] - bounds[g],
                out.data.data(), parts);
  });
  return out;
}

void BertModel::encode_rows(const std::size_t* positions, const std::uint32_t* tok, const std::uint32_t* typ,
                            const std::size_t* offsets, std::size_t count, float* hidden, std::size_t parts) const {
  const BertConfig& c = config_;
  const std::size_t H = c.hidden_size, I = c.intermediate_size, heads = c.num_attention_heads;
  const std::size_t dh = H / heads;
  const std::size_t first = offsets[0], T = offsets[count] - first;
  float* x = hidden + first * H;
  for (std::size_t t = 0; t < T; ++t) {
    float* row = x + t * H;
    word_row(tok[first + t], row);
    const float* p = position_ + positions[first + t] * H;
    const float* y = token_type_ + typ[first + t] * H;
    for (std::size_t i = 0; i < H; ++i) row[i] += p[i] + y[i];
  }
  const float eps = static_cast<float>(c.layer_norm_eps);
  layer_norm(x, T, H, embedding_norm_, eps);

  std::size_t longest = 0;
  for (std::size_t s = 0; s < count; ++s) longest = std::max(longest, offsets[s + 1] - offsets[s]);
  // Scratch space, every element written before it is read (so left uninitialised).
  const std::size_t qkv_size = T * 3 * H, ctx_size = T * H, inter_size = T * I,
                    scores_size = std::max<std::size_t>(longest * longest, 1);
  const Scratch scratch(qkv_size + ctx_size + inter_size + scores_size);
  float* const qkv = scratch.data();
  float* const ctx = qkv + qkv_size;
  float* const inter = ctx + ctx_size;
  float* const scores = inter + inter_size;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (const Layer& layer : layers_) {
    dense(x, T, layer.qkv, qkv, false, parts);
    for (std::size_t s = 0; s < count; ++s) {
      const std::size_t r0 = offsets[s] - first, len = offsets[s + 1] - offsets[s];
      if (len == 0) continue;
      const int ld = static_cast<int>(3 * H), m = static_cast<int>(len);
      for (std::size_t h = 0; h < heads; ++h) {
        const float* q = qkv + r0 * 3 * H + h * dh;
        const float* k = q + H;
        const float* v = q + 2 * H;
        sgemm(/*transpose_b=*/true, m, m, static_cast<int>(dh), scale, q, ld, k, ld, 0.0f, scores, m);
        softmax(scores, len, len);
        sgemm(/*transpose_b=*/false, m, static_cast<int>(dh), m, 1.0f, scores, m, v, ld, 0.0f, ctx + r0 * H + h * dh,
              static_cast<int>(H));
      }
    }
    dense(ctx, T, layer.attention_out, x, /*accumulate=*/true, parts);  // residual
    layer_norm(x, T, H, layer.attention_norm, eps);
    dense(x, T, layer.intermediate, inter, false, parts);
    activate(inter, T * I, c.hidden_act);
    dense(inter, T, layer.output, x, /*accumulate=*/true, parts);  // residual
    layer_norm(x, T, H, layer.output_norm, eps);
  }
}

std::vector<float> BertModel::classify(const PackedHidden& hidden) const {
  if (!pooler_ || !classifier_) fail("the model has no classifier");
  const std::size_t n = hidden.offsets.size() - 1, H = hidden.width;
  std::vector<float> cls(n * H), pooled(n * H), scores(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (!hidden.first_is_real[s]) fail("sequence {} has no token at position 0", s);
    std::memcpy(cls.data() + s * H, hidden.data.data() + hidden.offsets[s] * H, H * sizeof(float));
  }
  dense(cls.data(), n, *pooler_, pooled.data());
  for (float& v : pooled) v = std::tanh(v);
  dense(pooled.data(), n, *classifier_, scores.data());
  return scores;
}

}  // namespace qb::core::embed

