#include "core/embed/bert.hpp"

#include <cblas.h>
#include <cpuid.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstring>

#include "platform/error.hpp"
#include "platform/json/json.hpp"

// OpenBLAS's initialisation, normally its library constructor (see blas_ready).
extern "C" void gotoblas_init(void);

namespace qb::core::embed {

namespace {

using nlohmann::json;

// ---- configuration ----

std::string json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string \"{}\"", v.get<std::string>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

const json* field(const json& obj, const char* name, bool required) {
  auto it = obj.find(name);
  if (it == obj.end()) {
    if (required) fail("missing field `{}`", name);
    return nullptr;
  }
  return &*it;
}

std::size_t read_usize(const json& obj, const char* name) {
  const json& v = *field(obj, name, true);
  if (!v.is_number_unsigned()) fail("invalid type: {}, expected usize", json_kind(v));
  return v.get<std::size_t>();
}

double read_f64(const json& v) {
  if (!v.is_number()) fail("invalid type: {}, expected f64", json_kind(v));
  return v.get<double>();
}

std::string read_string(const json& v) {
  if (!v.is_string()) fail("invalid type: {}, expected a string", json_kind(v));
  return v.get<std::string>();
}

// ---- numerics ----

constexpr float kSqrtHalf = 0.70710678118654752440f;

void layer_norm(float* x, std::size_t rows, std::size_t width, const BertModel::Norm& n, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    double mean = 0;
    for (std::size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<double>(width);
    double var = 0;
    for (std::size_t i = 0; i < width; ++i) {
      double d = row[i] - mean;
      var += d * d;
    }
    var /= static_cast<double>(width);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float m = static_cast<float>(mean);
    for (std::size_t i = 0; i < width; ++i) row[i] = (row[i] - m) * inv * n.weight[i] + n.bias[i];
  }
}

// Dense weights are kept in panels of kPanel output columns: panel p holds, for each input k,
// the weights of outputs p*kPanel .. p*kPanel+kPanel-1 side by side (zero past the last output).
// The product kernel then reads each panel as a stream of vectors.
constexpr std::size_t kPanel = 16;

std::size_t packed_size(std::size_t out, std::size_t in) { return (out + kPanel - 1) / kPanel * kPanel * in; }

// Writes rows [row0, row0 + rows) of an [*, in] row-major weight into the panels at `dst`.
void pack_rows(const std::uint8_t* src, bool f16, std::size_t rows, std::size_t in, std::size_t row0, float* dst) {
  std::vector<float> row(in);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* from = src + r * in * (f16 ? 2 : 4);
    if (f16) f16_to_f32(from, in, row.data());
    else std::memcpy(row.data(), from, in * sizeof(float));
    const std::size_t g = row0 + r;
    float* panel = dst + (g / kPanel) * kPanel * in + g % kPanel;
    for (std::size_t k = 0; k < in; ++k) panel[k * kPanel] = row[k];
  }
}

// out[r, c0..c1) += x[r, :] . W[c, :] over whole panels [p0, p1), for rows [0, rows).
template <int R>
__attribute__((target("avx2,fma"))) inline void panel_block_avx2(const float* x, std::size_t ldx, const float* panel,
                                                                std::size_t in, float* out, std::size_t ldo,
                                                                std::size_t cols) {
  __m256 acc0[R], acc1[R];
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) acc0[i] = acc1[i] = _mm256_setzero_ps();
  for (std::size_t k = 0; k < in; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanel);
    const __m256 b1 = _mm256_loadu_ps(panel + k * kPanel + 8);
#pragma GCC unroll 6
    for (int i = 0; i < R; ++i) {
      const __m256 a = _mm256_broadcast_ss(x + i * ldx + k);
      acc0[i] = _mm256_fmadd_ps(a, b0, acc0[i]);
      acc1[i] = _mm256_fmadd_ps(a, b1, acc1[i]);
    }
  }
#pragma GCC unroll 6
  for (int i = 0; i < R; ++i) {
    float* o = out + i * ldo;
    if (cols == kPanel) {
      _mm256_storeu_ps(o, _mm256_add_ps(_mm256_loadu_ps(o), acc0[i]));
      _mm256_storeu_ps(o + 8, _mm256_add_ps(_mm256_loadu_ps(o + 8), acc1[i]));
    } else {
      alignas(32) float tmp[kPanel];
      _mm256_store_ps(tmp, acc0[i]);
      _mm256_store_ps(tmp + 8, acc1[i]);
      for (std::size_t j = 0; j < cols; ++j) o[j] += tmp[j];
    }
  }
}

__attribute__((target("avx2,fma"))) void panels_avx2(const float* x, std::size_t rows, const float* w, std::size_t in,
                                                    std::size_t out_cols, float* out, std::size_t p0, std::size_t p1) {
  // Rows in blocks that stay in the second-level cache while the panels stream past.
  const std::size_t row_block = std::max<std::size_t>(6, (96 * 1024 / sizeof(float)) / std::max<std::size_t>(in, 1) / 6 * 6);
  for (std::size_t rb = 0; rb < rows; rb += row_block) {
    const std::size_t re = std::min(rows, rb + row_block);
    for (std::size_t p = p0; p < p1; ++p) {
      const float* panel = w + p * kPanel * in;
      const std::size_t c0 = p * kPanel, cols = std::min(kPanel, out_cols - c0);
      std::size_t r = rb;
      for (; r + 6 <= re; r += 6) panel_block_avx2<6>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols);
      switch (re - r) {
        case 5: panel_block_avx2<5>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols); break;
        case 4: panel_block_avx2<4>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols); break;
        case 3: panel_block_avx2<3>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols); break;
        case 2: panel_block_avx2<2>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols); break;
        case 1: panel_block_avx2<1>(x + r * in, in, panel, in, out + r * out_cols + c0, out_cols, cols); break;
        default: break;
      }
    }
  }
}

void panels_plain(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out_cols, float* out,
                  std::size_t p0, std::size_t p1) {
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t p = p0; p < p1; ++p) {
      const float* panel = w + p * kPanel * in;
      float acc[kPanel] = {};
      for (std::size_t k = 0; k < in; ++k) {
        const float a = x[r * in + k];
        for (std::size_t j = 0; j < kPanel; ++j) acc[j] += a * panel[k * kPanel + j];
      }
      const std::size_t c0 = p * kPanel, cols = std::min(kPanel, out_cols - c0);
      for (std::size_t j = 0; j < cols; ++j) out[r * out_cols + c0 + j] += acc[j];
    }
  }
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
std::atomic<bool> g_portable_kernels{false};

void panels(const float* x, std::size_t rows, const float* w, std::size_t in, std::size_t out_cols, float* out,
            std::size_t p0, std::size_t p1) {
  if (kHasAvx2 && !g_portable_kernels.load(std::memory_order_relaxed)) panels_avx2(x, rows, w, in, out_cols, out, p0, p1);
  else panels_plain(x, rows, w, in, out_cols, out, p0, p1);
}

// A sequential OpenBLAS build shares its work buffers between threads without a lock, so two
// products running at once can corrupt each other; with such a build every product is run under
// one lock and the encoder does not split its work. A threaded build is safe to call from many
// threads (its own pool is kept at one thread; the encoder splits the work itself).
bool blas_thread_safe() {
  static const bool safe = openblas_get_parallel() != 0;
  return safe;
}

std::mutex g_blas_lock;

// The build takes OpenBLAS's library constructor out (it would run in every process, and most
// never embed anything): it runs here, once, before the first product.
void blas_ready() {
  static std::once_flag once;
  std::call_once(once, [] { gotoblas_init(); });
}

void sgemm(CBLAS_TRANSPOSE trans_b, int m, int n, int k, float alpha, const float* a, int lda, const float* b, int ldb,
           float beta, float* c, int ldc) {
  blas_ready();
  if (blas_thread_safe()) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  } else {
    std::lock_guard<std::mutex> lock(g_blas_lock);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
  }
}

// A small pool of worker threads that lets one short sequence use several cores: a call is split
// into a few items, which the caller runs together with whichever workers are idle. The caller
// always takes items itself, so a call finishes even when every worker is busy elsewhere.
class WorkPool {
 public:
  static WorkPool& get() {
    static WorkPool* pool = new WorkPool();  // lives until the process ends; never joined
    return *pool;
  }

  // Runs fn(i) for every i in [0, n) and returns when all have run. fn must not throw.
  void run(std::size_t n, const std::function<void(std::size_t)>& fn) {
    auto batch = std::make_shared<Batch>();
    batch->fn = &fn;
    batch->n = n;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      start_workers();
      queue_.push_back(batch);
    }
    wake_.notify_all();
    for (std::size_t i; (i = batch->next++) < n;) finish(*batch, i);
    std::unique_lock<std::mutex> lock(mutex_);
    std::erase(queue_, batch);
    done_.wait(lock, [&] { return batch->done == n; });
  }

 private:
  struct Batch {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::size_t done = 0;  // guarded by mutex_
  };

  void start_workers() {
    if (started_) return;
    started_ = true;
    const std::size_t count = std::max(1u, std::thread::hardware_concurrency()) - 1;
    for (std::size_t k = 0; k < count; ++k) std::thread([this] { work(); }).detach();
  }

  void finish(Batch& batch, std::size_t i) {
    (*batch.fn)(i);
    std::lock_guard<std::mutex> lock(mutex_);
    if (++batch.done == batch.n) done_.notify_all();
  }

  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Batch> batch = queue_.front();
      const std::size_t i = batch->next++;
      if (i >= batch->n) {
        std::erase(queue_, batch);
        continue;
      }
      lock.unlock();
      (*batch->fn)(i);
      lock.lock();
      if (++batch->done == batch->n) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool started_ = false;
};

// out[rows, d.out] = x[rows, d.in] * weight^T + bias (+ out when `accumulate`), with the output
// panels split into `parts` pieces computed in parallel.
void dense(const float* x, std::size_t rows, const BertModel::Dense& d, float* out, bool accumulate = false,
           std::size_t parts = 1) {
  if (rows == 0) return;
  if (!accumulate) {
    for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * d.out, d.bias, d.out * sizeof(float));
  } else {
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < d.out; ++i) out[r * d.out + i] += d.bias[i];
  }
  const std::size_t n_panels = (d.out + kPanel - 1) / kPanel;
  // Pieces of at least four panels, and only when the product is big enough to repay the hand-off.
  parts = std::min(parts, n_panels / 4);
  if (rows * d.out * d.in < (1u << 20)) parts = 1;
  if (parts <= 1) {
    panels(x, rows, d.weight, d.in, d.out, out, 0, n_panels);
    return;
  }
  WorkPool::get().run(parts, [&](std::size_t k) {
    panels(x, rows, d.weight, d.in, d.out, out, n_panels * k / parts, n_panels * (k + 1) / parts);
  });
}

void activate(float* x, std::size_t count, HiddenAct act) {
  switch (act) {
    case HiddenAct::gelu:
      for (std::size_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kSqrtHalf));
      break;
    case HiddenAct::gelu_approximate:
      for (std::size_t i = 0; i < count; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
      }
      break;
    case HiddenAct::relu:
      for (std::size_t i = 0; i < count; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}

float half_to_float(std::uint16_t h) {
  std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FFu) << 13;
    }
  } else if (exp == 0x1F) {
    bits = sign | 0x7F800000u | mant << 13;
  } else {
    bits = sign | (exp + 112) << 23 | mant << 13;
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

__attribute__((target("avx,f16c"))) void f16_to_f32_f16c(const std::uint8_t* src, std::size_t count, float* dst) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 2));
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + i * 2, 2);
    dst[i] = half_to_float(h);
  }
}

// F16C read from CPUID: not every compiler's __builtin_cpu_supports knows it.
const bool kHasF16c = [] {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}();

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

// Reads tensors in two passes: while the model is described, each read checks the tensor and
// reserves its place in one arena; then all conversions run at once, spread over threads.
class TensorReader {
 public:
  struct Job {
    const std::uint8_t* src;
    bool f16;
    std::size_t count;
    std::size_t at;  // float offset in the arena
    const float** target;
    // A dense weight is stored in panels (see pack_rows): its rows [row0, row0 + count / in)
    // of a matrix `in` wide. in == 0 for plain tensors.
    std::size_t in = 0;
    std::size_t row0 = 0;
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
    jobs_.push_back({v.data, v.dtype == "F16", count, used_, target});
    used_ += count;
  }

  // A dense layer's weight made of the [rows, in] tensors `names` stacked in order, packed into
  // panels; its bias from the same names with ".bias".
  void dense(const std::vector<std::string>& names, BertModel::Dense& d, std::size_t rows, std::size_t in) {
    d.out = rows * names.size();
    d.in = in;
    const std::size_t at = used_;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const SafeTensors::View& v = view(names[i] + ".weight", {rows, in});
      jobs_.push_back({v.data, v.dtype == "F16", rows * in, at, i == 0 ? &d.weight : nullptr, in, i * rows});
    }
    used_ += packed_size(d.out, in);
    for (std::size_t i = 0; i < names.size(); ++i) read(names[i] + ".bias", {rows}, i == 0 ? &d.bias : nullptr);
  }

  void dense(const std::string& name, BertModel::Dense& d, std::size_t out, std::size_t in) {
    dense(std::vector<std::string>{name}, d, out, in);
  }

  void norm(const std::string& name, BertModel::Norm& n, std::size_t width) {
    read(name + ".weight", {width}, &n.weight);
    read(name + ".bias", {width}, &n.bias);
  }

 private:
  const SafeTensors& st_;
  std::string prefix_;
  std::vector<Job>& jobs_;
  std::size_t& used_;
};

std::atomic<std::size_t> g_encoder_threads{std::max(1u, std::thread::hardware_concurrency())};

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

// Maps a range of the executable's image in one call instead of a page fault per page; a
// kernel without this advice simply faults the pages in as they are read.
void prefault(const void* data, std::size_t bytes) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const auto to = reinterpret_cast<std::uintptr_t>(data) + bytes;
  ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_READ);
}

}  // namespace

void use_portable_kernels(bool portable) { g_portable_kernels = portable; }

void set_encoder_threads(std::size_t threads) { g_encoder_threads = std::max<std::size_t>(1, threads); }
std::size_t encoder_threads() { return g_encoder_threads; }

void f16_to_f32(const std::uint8_t* src, std::size_t count, float* dst) {
  if (kHasF16c) return f16_to_f32_f16c(src, count, dst);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t h;
    std::memcpy(&h, src + i * 2, 2);
    dst[i] = half_to_float(h);
  }
}

BertConfig parse_bert_config(std::string_view text) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  if (!j.is_object()) fail("invalid type: {}, expected struct Config", json_kind(j));
  BertConfig c;
  c.vocab_size = read_usize(j, "vocab_size");
  c.hidden_size = read_usize(j, "hidden_size");
  c.num_hidden_layers = read_usize(j, "num_hidden_layers");
  c.num_attention_heads = read_usize(j, "num_attention_heads");
  c.intermediate_size = read_usize(j, "intermediate_size");
  {
    c.hidden_act = parse_variant<HiddenAct>(read_string(*field(j, "hidden_act", true)));
  }
  c.hidden_dropout_prob = read_f64(*field(j, "hidden_dropout_prob", true));
  c.max_position_embeddings = read_usize(j, "max_position_embeddings");
  c.type_vocab_size = read_usize(j, "type_vocab_size");
  c.initializer_range = read_f64(*field(j, "initializer_range", true));
  c.layer_norm_eps = read_f64(*field(j, "layer_norm_eps", true));
  c.pad_token_id = read_usize(j, "pad_token_id");
  if (const json* v = field(j, "position_embedding_type", false)) {
    std::string kind = read_string(*v);
    if (kind != "absolute") fail("unknown variant `{}`, expected `absolute`", kind);
  }
  if (const json* v = field(j, "use_cache", false)) {
    if (!v->is_boolean()) fail("invalid type: {}, expected a boolean", json_kind(*v));
    c.use_cache = v->get<bool>();
  }
  if (const json* v = field(j, "classifier_dropout", false); v && !v->is_null()) c.classifier_dropout = read_f64(*v);
  if (const json* v = field(j, "model_type", false); v && !v->is_null()) c.model_type = read_string(*v);
  if (c.hidden_size == 0 || c.num_attention_heads == 0 || c.hidden_size % c.num_attention_heads != 0)
    fail("hidden size {} is not a multiple of the number of attention heads {}", c.hidden_size,
         c.num_attention_heads);
  return c;
}

SafeTensors SafeTensors::open(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) fail("header too small");
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  if (n > bytes.size() - 8) fail("header too large");
  json header;
  try {
    header = json::parse(bytes.begin() + 8, bytes.begin() + 8 + static_cast<std::ptrdiff_t>(n));
  } catch (const json::exception& e) {
    Error err(e.what());
    err.context("invalid header deserialization");
    throw err;
  }
  if (!header.is_object()) fail("invalid header deserialization");
  const std::uint8_t* data = bytes.data() + 8 + n;
  const std::size_t data_size = bytes.size() - 8 - n;
  SafeTensors st;
  for (auto& [name, info] : header.items()) {
    if (name == "__metadata__") continue;
    View v;
    try {
      v.dtype = info.at("dtype").get<std::string>();
      v.shape = info.at("shape").get<std::vector<std::size_t>>();
      auto offsets = info.at("data_offsets").get<std::vector<std::size_t>>();
      if (offsets.size() != 2) fail("invalid data offsets");
      std::size_t elem = v.dtype == "F16" || v.dtype == "BF16" ? 2 : v.dtype == "F32" || v.dtype == "I32" ? 4
                         : v.dtype == "I64" || v.dtype == "F64" ? 8 : v.dtype == "U8" || v.dtype == "I8" || v.dtype == "BOOL" ? 1 : 0;
      if (elem == 0) fail("unsupported dtype {}", v.dtype);
      std::size_t count = 1;
      for (auto d : v.shape) {
        if (d != 0 && count > SIZE_MAX / d) fail("tensor too large");
        count *= d;
      }
      if (offsets[1] < offsets[0] || offsets[1] > data_size || offsets[1] - offsets[0] != count * elem)
        fail("invalid offsets for tensor {}", name);
      v.data = data + offsets[0];
      v.bytes = offsets[1] - offsets[0];
    } catch (const json::exception& e) {
      Error err(e.what());
      err.context(fmt::format("invalid header for tensor {}", name));
      throw err;
    }
    st.tensors_.emplace_back(name, std::move(v));
  }
  std::sort(st.tensors_.begin(), st.tensors_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return st;
}

const SafeTensors::View* SafeTensors::find(const std::string& name) const {
  auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  if (it == tensors_.end() || it->first != name) return nullptr;
  return &it->second;
}

void BertModel::ArenaFree::operator()(float* p) const { ::munmap(p, bytes); }

std::shared_ptr<const BertModel> BertModel::load(std::string_view config_json, std::span<const std::uint8_t> weights,
                                                 bool with_head, bool in_place) {
  // Parallel work is split by the encoder itself (see forward); BLAS runs on the calling thread.
  static std::once_flag blas_once;
  std::call_once(blas_once, [] {
    blas_ready();
    openblas_set_num_threads(1);
  });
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
    model->pooler_ = BertModel::Dense{};
    model->classifier_ = BertModel::Dense{};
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

  // One anonymous mapping for all other weights, in huge pages where the system allows.
  const std::size_t bytes = std::max<std::size_t>(used, 1) * sizeof(float);
  void* mem = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) throw std::bad_alloc();
  ::madvise(mem, bytes, MADV_HUGEPAGE);
  model->arena_ = std::unique_ptr<float, ArenaFree>(static_cast<float*>(mem), ArenaFree{bytes});
  float* base = model->arena_.get();
  for (const auto& job : jobs)
    if (job.target) *job.target = base + job.at;
  auto convert = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      const auto& job = jobs[i];
      if (in_place) prefault(job.src, job.count * (job.f16 ? 2 : 4));
      if (job.in != 0) pack_rows(job.src, job.f16, job.count / job.in, job.in, job.row0, base + job.at);
      else if (job.f16) f16_to_f32(job.src, job.count, base + job.at);
      else std::memcpy(base + job.at, job.src, job.count * sizeof(float));
    }
  };
  // Split the jobs into runs of about equal size, one per thread.
  const std::size_t threads = std::min<std::size_t>(encoder_threads(), 8);
  std::vector<std::size_t> cuts = {0};
  std::size_t acc = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    acc += jobs[i].count;
    if (acc * threads >= used * cuts.size() && i + 1 < jobs.size() && cuts.size() < threads) cuts.push_back(i + 1);
  }
  cuts.push_back(jobs.size());
  std::vector<std::thread> workers;
  for (std::size_t k = 1; k + 1 < cuts.size(); ++k) workers.emplace_back(convert, cuts[k], cuts[k + 1]);
  convert(cuts[0], cuts[1]);
  for (auto& w : workers) w.join();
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

  // Sequences are split into contiguous groups of about equal token counts, one thread each;
  // BLAS itself runs single-threaded, so a small call never pays for waking a thread pool.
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
  auto run = [&](std::size_t s0, std::size_t s1) {
    // A single group (one short text, or one thread) may still split its products over cores.
    encode_rows(positions.data(), tok.data(), typ.data(), out.offsets.data() + s0, s1 - s0, out.data.data(),
                bounds.size() == 2 ? threads : 1);
  };
  if (bounds.size() == 2) {
    run(0, n);
  } else {
    std::vector<std::thread> workers;
    std::exception_ptr failure;
    std::mutex failure_lock;
    for (std::size_t g = 1; g + 1 < bounds.size(); ++g) {
      workers.emplace_back([&, g] {
        try {
          run(bounds[g], bounds[g + 1]);
        } catch (...) {
          std::lock_guard<std::mutex> lock(failure_lock);
          failure = std::current_exception();
        }
      });
    }
    try {
      run(bounds[0], bounds[1]);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_lock);
      failure = std::current_exception();
    }
    for (auto& w : workers) w.join();
    if (failure) std::rethrow_exception(failure);
  }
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
  std::unique_ptr<float[]> qkv_buf(new float[T * 3 * H]), ctx_buf(new float[T * H]), inter_buf(new float[T * I]),
      scores_buf(new float[std::max<std::size_t>(longest * longest, 1)]);
  float* const qkv = qkv_buf.get();
  float* const ctx = ctx_buf.get();
  float* const inter = inter_buf.get();
  float* const scores = scores_buf.get();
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
        sgemm(CblasTrans, m, m, static_cast<int>(dh), scale, q, ld, k, ld, 0.0f, scores, m);
        for (std::size_t i = 0; i < len; ++i) {
          float* row = scores + i * len;
          const float mx = *std::max_element(row, row + len);
          float sum = 0;
          for (std::size_t j = 0; j < len; ++j) {
            row[j] = std::exp(row[j] - mx);
            sum += row[j];
          }
          const float inv = 1.0f / sum;
          for (std::size_t j = 0; j < len; ++j) row[j] *= inv;
        }
        sgemm(CblasNoTrans, m, static_cast<int>(dh), m, 1.0f, scores, m, v, ld, 0.0f, ctx + r0 * H + h * dh,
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
