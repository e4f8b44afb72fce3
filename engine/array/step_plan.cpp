// The single-position step plan: a list of plain step records run in order by
// every thread of one pool region. Each step ends at a barrier (for_rows ends
// at one), so a step reads only what earlier steps finished writing.
#include "engine/array/step_plan.h"

#include <x86intrin.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#ifdef QUILLEN_STEP_PROBE
#include <map>
#include <mutex>
#endif

#include "engine/array/internal/detail.h"
#include "engine/array/internal/nn_internal.h"
#include "engine/array/internal/quantized.h"
#include "engine/array/kernels/kernels.h"
#include "engine/array/ops.h"
#include "engine/array/pool.h"

namespace quillen::array {

using namespace nn_internal;
using PlanBuffer = StepPlan::Buffer;

namespace {

[[noreturn]] void plan_error(const std::string& message) { throw ArrayError("step plan: " + message); }

#ifdef QUILLEN_STEP_PROBE
thread_local std::uint64_t probe_chunk_ticks = 0;    // this thread's time in chunks of the current step
thread_local std::uint64_t probe_prepare_ticks = 0;  // of which preparing a product's input
// Of this thread's chunks in the current step: how many, its first (the front
// half of its own run, for a product), and those it took from other threads' runs.
struct ProbeChunks {
  std::uint64_t last_end = 0;  // when its last chunk ended
  std::uint64_t count = 0, rows = 0;
  std::uint64_t first_ticks = 0, first_rows = 0, first_start = 0;  // first_start: ticks into the step
  std::uint64_t taken_ticks = 0, taken_rows = 0;
};
thread_local ProbeChunks probe_chunks;
thread_local std::uint64_t probe_step_start = 0;
// Adds its lifetime to probe_chunk_ticks: one per chunk a step runs.
struct ChunkTimer {
  std::uint64_t start = __rdtsc();
  std::int64_t rows = 0;
  bool taken = false;  // from another thread's run
  ~ChunkTimer() {
    const std::uint64_t end = __rdtsc(), ticks = end - start;
    probe_chunk_ticks += ticks;
    ProbeChunks& chunks = probe_chunks;
    chunks.last_end = end;
    if (chunks.count++ == 0) {
      chunks.first_ticks = ticks;
      chunks.first_rows = std::uint64_t(rows);
      chunks.first_start = start - probe_step_start;
    }
    chunks.rows += std::uint64_t(rows);
    if (taken) {
      chunks.taken_ticks += ticks;
      chunks.taken_rows += std::uint64_t(rows);
    }
  }
};
// One thread's time in one step of a run: all of it, and inside chunks.
struct ProbeCell {
  std::uint64_t start = 0, end = 0;  // when the thread entered and left the step
  std::uint64_t total = 0, work = 0, prepare = 0;
  ProbeChunks chunks;
};
struct ProbeTimer {
  explicit ProbeTimer(ProbeCell& cell) : cell(cell) {
    probe_chunk_ticks = probe_prepare_ticks = 0;
    probe_chunks = ProbeChunks();
    probe_step_start = start;
  }
  ~ProbeTimer() {
    cell.start = start;
    cell.end = __rdtsc();
    cell.total = cell.end - start;
    cell.work = probe_chunk_ticks;
    cell.prepare = probe_prepare_ticks;
    cell.chunks = probe_chunks;
  }
  ProbeCell& cell;
  std::uint64_t start = __rdtsc();
};
// Adds a run's cells to the lines step_probe_lines() reports.
void probe_fold(const StepPlan::Steps& plan, const std::vector<ProbeCell>& cells);
#else
struct ChunkTimer {};  // measuring builds only
#endif

// One rotation (head width and base), shared by every attention step that
// rotates the same way; its angles at a run's positions are made per run.
struct Rotation {
  int dims = 0;
  float base = 0;
  std::vector<float> inverse_frequencies;  // dims / 2
  std::size_t angles_at = 0;               // where its angles lie among a part's
};

struct ProductStep {
  PlanBuffer in = -1, residual = -1, out = -1;
  PackedQuantized matrix;
  Fusion fusion = Fusion::plain;
  int64_t inputs = 0, outputs = 0;  // outputs of the result (half the rows when gated)
  int64_t min_rows = 16;
  Dtype product_type = float32;
  bool normed = false;  // rms_norm of the input first
  std::vector<float> norm_weight;
  float eps = 0;
  Dtype normed_type = float32;
  ReadAhead layout;  // what its threads read, for the step before to read ahead
  StepPlan::RowsWritten after_rows;
};

struct AttentionStep {
  StepPlan::Attention attention_step;
  StepPlan::AttentionOutput output;
  std::vector<float> query_norm, key_norm;
  Dtype joined_type = float32, query_type = float32, key_type = float32, out_type = float32;
  Real cache_type = Real::float32;
  int rotation = 0;
  // What a run's set-up reads of the caches, as plain numbers: the plan's
  // records have left the caches by then, and an array's fields cost a miss each.
  const void* key_data = nullptr;
  const void* value_data = nullptr;
  int64_t capacity = 0, head_bytes = 0, row_bytes = 0;  // slots; bytes of a head's slots, of one slot
};

struct NormStep {
  PlanBuffer in = -1, out = -1;
  std::vector<float> weight;
  float eps = 0;
};

}  // namespace

struct StepPlan::Steps {
  enum class Kind { product, attention, norm };
  struct Step {
    Kind kind;
    int index;  // into the list of its kind
  };
  std::vector<Array> buffers;
  std::vector<Step> order;
  std::vector<ProductStep> products;
  std::vector<AttentionStep> attentions;
  std::vector<NormStep> norms;
  std::vector<Rotation> rotations;
  std::size_t angle_values = 0;        // of every rotation, per position
  std::vector<std::size_t> scheduled;  // the steps of the current run, in order
  // Every rotation's angles (cosines, then sines, dims / 2 each) at the rotary
  // positions of recent runs, `angle_values` per entry, so that passes run again
  // and again at the same positions, as the predictor's are, make them once;
  // per scheduled step, those of its rotation at its part's position.
  std::vector<float> cached_angles;
  std::vector<int64_t> cached_rotary;      // per entry: its position
  std::vector<std::uint64_t> cached_used;  // per entry: the last run that used it
  std::uint64_t runs = 0;
  std::vector<std::size_t> part_angles;  // per part of the current run: its entry
  std::vector<const float*> scheduled_angles;
  std::vector<std::size_t> scheduled_part;  // per scheduled step: the part it is of
  // Per scheduled step: what its threads read while they wait at its end (the
  // next product's weights, or the next attention's cache rows).
  std::vector<const ReadAhead*> scheduled_reads;
  // Per scheduled attention step: the cache rows it reads (a thread the heads it
  // will take), then the next product's weights, for the step before to read.
  std::vector<ReadAhead> attention_reads;
  std::vector<StepPlan::Part> one_position_parts;
  int64_t least_capacity = 0;       // of the attention steps' caches; 0: none
  std::size_t inputs_read_for = 0;  // steps whose products' every_thread rows are set

  char* bytes(PlanBuffer b) { return static_cast<char*>(buffers[std::size_t(b)].raw_data()); }
  Dtype type(PlanBuffer b) const { return buffers[std::size_t(b)].dtype(); }
  int64_t size(PlanBuffer b) const { return int64_t(buffers[std::size_t(b)].size()); }
};

namespace {

// This thread's rms_norm of a product's input row, stored as rms_norm stores it,
// made once per call.
const void* thread_normed_input(std::uint64_t call, const ProductStep& step, const char* in, Dtype in_type) {
  thread_local std::uint64_t normed_call = 0;
  thread_local std::vector<float> row, normed;
  thread_local std::vector<char> stored;
  if (normed_call != call) {
    normed_call = call;
    const std::size_t K = std::size_t(step.inputs);
    row.resize(K);
    normed.resize(K);
    stored.resize(K * size_of(step.normed_type));
    detail::convert(in, in_type, row.data(), float32, K);
    kernels::rms_norm_row(row.data(), step.norm_weight.empty() ? nullptr : step.norm_weight.data(), step.eps,
                          step.inputs, normed.data());
    detail::convert(normed.data(), float32, stored.data(), step.normed_type, K);
  }
  return stored.data();
}

void run_product(StepPlan::Steps& plan, const ProductStep& step, std::uint64_t call, const ReadAhead* read_ahead,
                 ParallelRegion& region) {
  const Dtype in_type = step.normed ? step.normed_type : plan.type(step.in);
  const char* in = plan.bytes(step.in);
  const PlanBuffer out = step.out;
  const Epilogue epilogue = step.fusion == Fusion::added
                                ? added_epilogue(plan.bytes(out), plan.type(out), step.outputs,
                                                 plan.bytes(step.residual), plan.type(step.residual), step.product_type)
                                : plain_epilogue(plan.bytes(out), plan.type(out), step.outputs);
  region.for_rows(
      step.outputs, step.min_rows,
      [&](int64_t begin, int64_t end) {
        [[maybe_unused]] ChunkTimer chunk;
#ifdef QUILLEN_STEP_PROBE
        chunk.rows = end - begin;
        {  // this thread's own run, as for_rows splits the blocks
          const int64_t blocks = (step.outputs + step.min_rows - 1) / step.min_rows;
          const int64_t own_begin = blocks * region.thread() / region.threads() * step.min_rows;
          const int64_t own_end = blocks * (region.thread() + 1) / region.threads() * step.min_rows;
          chunk.taken = begin < own_begin || begin >= own_end;
        }
        const std::uint64_t prepare_start = __rdtsc();
#endif
        const void* x = step.normed ? thread_normed_input(call, step, in, plan.type(step.in)) : in;
        const kernels::QuantizedInput& input = thread_quantized_input(
            call, x, real_of(in_type, "step plan", "x"), 1, step.inputs, step.matrix.group_size, step.matrix.bits);
#ifdef QUILLEN_STEP_PROBE
        probe_prepare_ticks += __rdtsc() - prepare_start;
#endif
        write_rows(step.matrix, input, 1, step.outputs, step.product_type, step.fusion, epilogue, plan.bytes(out),
                   plan.type(out), begin, end);
        if (step.after_rows) step.after_rows(region.thread(), begin, end);
      },
      read_ahead);
}

// Asks for bytes [0, bytes) of both at once, a line of each in turn, so that
// they come in at the memory's pace while the caller works on other data.
void read_ahead_both(const char* first, const char* second, int64_t bytes) {
  for (int64_t at = 0; at < bytes; at += 64) {
    _mm_prefetch(first + at, _MM_HINT_T0);
    _mm_prefetch(second + at, _MM_HINT_T0);
  }
}

// One key/value head per task: its key normed, rotated and written to the cache
// with its value, then the attention of the query heads that share it, so no
// barrier is needed between the cache write and the reads.
void run_attention(StepPlan::Steps& plan, const AttentionStep& step, const StepPlan::Position& at, const float* angles,
                   const ReadAhead* read_ahead, ParallelRegion& region) {
  const StepPlan::Attention& attention_step = step.attention_step;
  const int64_t D = attention_step.head_dim, group = attention_step.heads / attention_step.kv_heads;
  const float* cosines = angles;
  const float* sines = cosines + D / 2;
  const char* joined = plan.bytes(attention_step.joined);
  const std::size_t joined_size = size_of(step.joined_type);
  char* queries = plan.bytes(step.output.queries);
  char* out = plan.bytes(step.output.out);
  const std::size_t query_size = size_of(step.query_type), out_size = size_of(step.out_type);
  const std::size_t cache_size = kernels::real_size(step.cache_type);
  const Dtype cache_dtype = attention_step.key_cache.dtype();
  const int64_t capacity = attention_step.key_cache.shape(2);
  char* key_cache = static_cast<char*>(attention_step.key_cache.raw_data());
  char* value_cache = static_cast<char*>(attention_step.value_cache.raw_data());
  const int64_t head_bytes = capacity * D * int64_t(cache_size);
  const int64_t rows_read_bytes = (at.visible >= 0 ? at.visible : at.keys) * D * int64_t(cache_size);
  region.for_rows(
      attention_step.kv_heads, 1,
      [&](int64_t begin, int64_t end) {
        [[maybe_unused]] const ChunkTimer chunk;
        thread_local std::vector<float> row, normed, rotated, scores, query, result;
        thread_local std::vector<char> stored, allow_bytes;
        row.resize(std::size_t(D));
        normed.resize(std::size_t(D));
        rotated.resize(std::size_t(D));
        query.resize(std::size_t(group * D));
        result.resize(std::size_t(group * D));
        scores.resize(std::size_t(group * std::max<int64_t>(at.keys, 1)));
        stored.resize(std::size_t(D) * 4);
        const bool* allow = nullptr;
        if (at.visible >= 0) {
          allow_bytes.resize(std::size_t(std::max<int64_t>(at.keys, 1)));
          bool* visible = reinterpret_cast<bool*>(allow_bytes.data());
          for (int64_t j = 0; j < at.keys; ++j) visible[j] = j < at.visible;
          allow = visible;
        }
        // Head `head` of the joined row, normed and rotated, stored as `type`.
        const auto norm_rotate = [&](int64_t head, const std::vector<float>& weight, Dtype type, char* destination) {
          detail::convert(joined + head * D * int64_t(joined_size), step.joined_type, row.data(), float32,
                          std::size_t(D));
          rms_norm_rope_row(row.data(), weight.empty() ? nullptr : weight.data(), attention_step.eps, D, type, int(D),
                            false, cosines, sines, normed.data(), rotated.data());
          detail::convert(rotated.data(), float32, destination, type, std::size_t(D));
        };
        for (int64_t kv_head = begin; kv_head < end; ++kv_head) {
          const char* key_head = key_cache + kv_head * head_bytes;
          const char* value_head = value_cache + kv_head * head_bytes;
          // The rows in use have left the caches while the weights streamed
          // through since the last run. The first query head's loop alone would
          // fetch them a few lines at a time and wait on each; asked for at once
          // they arrive while the key is normed and written.
          read_ahead_both(key_head, value_head, rows_read_bytes);
          const int64_t cache_row = (kv_head * capacity + at.slot) * D;
          norm_rotate(attention_step.heads + kv_head, step.key_norm, step.key_type, stored.data());
          detail::convert(stored.data(), step.key_type, key_cache + cache_row * int64_t(cache_size), cache_dtype,
                          std::size_t(D));
          detail::convert(
              joined + (attention_step.heads + attention_step.kv_heads + kv_head) * D * int64_t(joined_size),
              step.joined_type, value_cache + cache_row * int64_t(cache_size), cache_dtype, std::size_t(D));
          // The query heads that share this key/value head read its rows together,
          // each as attention_decode_row reads them for it alone.
          const int64_t first_head = kv_head * group;
          for (int64_t member = 0; member < group; ++member) {
            char* rotated_query = queries + (first_head + member) * D * int64_t(query_size);
            norm_rotate(first_head + member, step.query_norm, step.query_type, rotated_query);
            detail::convert(rotated_query, step.query_type, query.data() + member * D, float32, std::size_t(D));
          }
          kernels::attention_rows_shared(query.data(), group, D, D, key_head, value_head, step.cache_type, D, D,
                                         at.keys, attention_step.scale, allow, nullptr, scores.data(), result.data());
          detail::convert(result.data(), float32, out + first_head * D * int64_t(out_size), step.out_type,
                          std::size_t(group * D));
        }
      },
      read_ahead);
}

void run_norm(StepPlan::Steps& plan, const NormStep& step, const ReadAhead* read_ahead, ParallelRegion& region) {
  region.for_rows(
      1, 1,
      [&](int64_t, int64_t) {
        [[maybe_unused]] const ChunkTimer chunk;
        const std::size_t D = std::size_t(plan.size(step.in));
        thread_local std::vector<float> row, normed;
        row.resize(D);
        normed.resize(D);
        detail::convert(plan.bytes(step.in), plan.type(step.in), row.data(), float32, D);
        kernels::rms_norm_row(row.data(), step.weight.empty() ? nullptr : step.weight.data(), step.eps, int64_t(D),
                              normed.data());
        detail::convert(normed.data(), float32, plan.bytes(step.out), plan.type(step.out), D);
      },
      read_ahead);
}

std::vector<float> norm_weight(const Array& weight, int64_t width, const char* what) {
  if (!weight.valid()) return {};
  if (weight.ndim() != 1 || weight.shape(0) != width)
    plan_error(std::string(what) + " of shape " + shape_string(weight.shape()) + " does not fit rows of " +
               std::to_string(width));
  if (!is_floating_point(weight.dtype())) plan_error(std::string(what) + " must be floating");
  return floats_of(weight);
}

Dtype norm_result_type(Dtype x, const Array& weight) { return weight.valid() ? promote_types(x, weight.dtype()) : x; }

}  // namespace

StepPlan::StepPlan() : steps_(std::make_unique<Steps>()) {}
StepPlan::~StepPlan() = default;
StepPlan::StepPlan(StepPlan&&) noexcept = default;
StepPlan& StepPlan::operator=(StepPlan&&) noexcept = default;

StepPlan::Buffer StepPlan::buffer(int64_t values, Dtype dtype) {
  if (!is_floating_point(dtype)) plan_error(std::string("buffers must be floating, not ") + dtype_name(dtype));
  if (values < 1) plan_error("a buffer needs at least one value");
  steps_->buffers.push_back(zeros({int(values)}, dtype));
  return Buffer(steps_->buffers.size() - 1);
}

namespace {

ProductStep make_product(StepPlan::Steps& plan, StepPlan::Buffer in, const StepPlan::QuantizedWeights& weights,
                         const std::optional<StepPlan::RowNorm>& norm, Fusion fusion, const char* op) {
  ProductStep step;
  step.in = in;
  step.fusion = fusion;
  step.matrix = pack_quantized(weights.words, weights.scales, weights.biases, weights.group_size, weights.bits, op);
  if (weights.words.ndim() != 2) plan_error(std::string(op) + ": packed weights must be 2-d");
  step.inputs = int64_t(weights.words.shape(1)) * 32 / weights.bits;
  const int64_t rows = weights.words.shape(0);
  if (weights.scales.ndim() != 2 || weights.scales.shape(0) != rows ||
      int64_t(weights.scales.shape(1)) * weights.group_size != step.inputs)
    plan_error(std::string(op) + ": scales do not fit the packed weights");
  if (plan.size(in) != step.inputs)
    plan_error(std::string(op) + ": an input of " + std::to_string(plan.size(in)) + " values does not fit " +
               std::to_string(step.inputs) + " inputs");
  if (fusion == Fusion::gated && rows % 2 != 0) plan_error(std::string(op) + ": a gated product needs even rows");
  step.outputs = fusion == Fusion::gated ? rows / 2 : rows;
  Dtype x_type = plan.type(in);
  if (norm) {
    step.normed = true;
    step.norm_weight = norm_weight(norm->weight, step.inputs, "norm weight");
    step.eps = norm->eps;
    step.normed_type = norm_result_type(x_type, norm->weight);
    x_type = step.normed_type;
  }
  step.product_type = promote_types(x_type, weights.scales.dtype());
  step.min_rows = small_product_min_rows(step.matrix, 1, step.inputs);
  step.layout =
      small_product_read_ahead(step.matrix, step.inputs, step.outputs, fusion == Fusion::gated, step.min_rows);
  return step;
}

StepPlan::Buffer add_product(StepPlan& owner, StepPlan::Steps& plan, ProductStep step, Dtype out_type) {
  step.out = owner.buffer(step.outputs, out_type);
  plan.products.push_back(std::move(step));
  plan.order.push_back({StepPlan::Steps::Kind::product, int(plan.products.size() - 1)});
  return plan.products.back().out;
}

}  // namespace

StepPlan::Buffer StepPlan::product(Buffer in, const QuantizedWeights& weights, const std::optional<RowNorm>& norm) {
  ProductStep step = make_product(*steps_, in, weights, norm, Fusion::plain, "product");
  const Dtype out_type = step.product_type;
  return add_product(*this, *steps_, std::move(step), out_type);
}

StepPlan::Buffer StepPlan::product_added(Buffer residual, Buffer in, const QuantizedWeights& weights,
                                         const std::optional<RowNorm>& norm) {
  ProductStep step = make_product(*steps_, in, weights, norm, Fusion::added, "product_added");
  if (steps_->size(residual) != step.outputs) plan_error("product_added: the residual does not fit the outputs");
  const Dtype out_type = promote_types(step.product_type, steps_->type(residual));
  if (size_of(step.product_type) > size_of(out_type)) plan_error("product_added: the product is wider than the sum");
  step.residual = residual;
  return add_product(*this, *steps_, std::move(step), out_type);
}

StepPlan::Buffer StepPlan::product_gated(Buffer in, const QuantizedWeights& weights,
                                         const std::optional<RowNorm>& norm) {
  ProductStep step = make_product(*steps_, in, weights, norm, Fusion::gated, "product_gated");
  const Dtype out_type = step.product_type;
  return add_product(*this, *steps_, std::move(step), out_type);
}

StepPlan::Buffer StepPlan::rms_norm(Buffer in, const Array& weight, float eps) {
  NormStep step;
  step.in = in;
  step.weight = norm_weight(weight, steps_->size(in), "rms_norm weight");
  step.eps = eps;
  step.out = buffer(steps_->size(in), norm_result_type(steps_->type(in), weight));
  steps_->norms.push_back(std::move(step));
  steps_->order.push_back({Steps::Kind::norm, int(steps_->norms.size() - 1)});
  return steps_->norms.back().out;
}

namespace {

void check_caches(const StepPlan::Attention& attention_step, const Array& keys, const Array& values) {
  const Shape& shape = keys.shape();
  if (keys.ndim() != 4 || shape[0] != 1 || shape[1] != attention_step.kv_heads || shape[3] != attention_step.head_dim ||
      values.shape() != shape)
    plan_error("attention: caches of shape " + shape_string(keys.shape()) + " and " + shape_string(values.shape()) +
               " do not fit " + std::to_string(attention_step.kv_heads) + " key/value heads of " +
               std::to_string(attention_step.head_dim));
  if (!keys.is_contiguous() || !values.is_contiguous() || keys.offset() != 0 || values.offset() != 0)
    plan_error("attention: the caches must be whole packed arrays");
  if (keys.dtype() != values.dtype()) plan_error("attention: the key and value caches differ in type");
  real_of(keys.dtype(), "step plan", "the caches");
}

}  // namespace

StepPlan::AttentionOutput StepPlan::attention(const Attention& attention_step) {
  if (attention_step.heads < 1 || attention_step.kv_heads < 1 || attention_step.heads % attention_step.kv_heads != 0)
    plan_error(std::to_string(attention_step.heads) + " query heads cannot share " +
               std::to_string(attention_step.kv_heads) + " key/value heads");
  if (attention_step.head_dim < 2 || attention_step.head_dim % 2 != 0)
    plan_error("attention: the head width must be even");
  if (steps_->size(attention_step.joined) !=
      int64_t(attention_step.heads + 2 * attention_step.kv_heads) * attention_step.head_dim)
    plan_error("attention: the joined row does not hold the query, key and value heads");
  AttentionStep step;
  step.attention_step = attention_step;
  step.joined_type = steps_->type(attention_step.joined);
  step.query_norm = norm_weight(attention_step.query_norm, attention_step.head_dim, "query norm");
  step.key_norm = norm_weight(attention_step.key_norm, attention_step.head_dim, "key norm");
  step.query_type = norm_result_type(step.joined_type, attention_step.query_norm);
  step.key_type = norm_result_type(step.joined_type, attention_step.key_norm);
  if (!attention_step.key_cache.valid() && !attention_step.value_cache.valid()) {
    if (attention_step.capacity < 1) plan_error("attention: caches of no slots");
    if (step.key_type != step.joined_type) plan_error("attention: keys and values would differ in type");
    const Shape cache = {1, attention_step.kv_heads, attention_step.capacity, attention_step.head_dim};
    step.attention_step.key_cache = zeros(cache, step.key_type);
    step.attention_step.value_cache = zeros(cache, step.key_type);
  }
  check_caches(step.attention_step, step.attention_step.key_cache, step.attention_step.value_cache);
  step.cache_type = real_of(step.attention_step.key_cache.dtype(), "step plan", "the caches");
  step.out_type = promote_types(step.query_type, step.attention_step.key_cache.dtype());
  std::vector<Rotation>& rotations = steps_->rotations;
  auto same = std::find_if(rotations.begin(), rotations.end(), [&](const Rotation& r) {
    return r.dims == attention_step.head_dim && r.base == attention_step.rope_base;
  });
  if (same == rotations.end()) {
    Rotation rotation;
    rotation.dims = attention_step.head_dim;
    rotation.base = attention_step.rope_base;
    rotation.inverse_frequencies.resize(std::size_t(attention_step.head_dim / 2));
    rope_inverse_frequencies(attention_step.head_dim, attention_step.rope_base, rotation.inverse_frequencies.data());
    rotation.angles_at = steps_->angle_values;
    steps_->angle_values += std::size_t(rotation.dims);
    rotations.push_back(std::move(rotation));
    same = rotations.end() - 1;
  }
  step.rotation = int(same - rotations.begin());
  const int64_t width = int64_t(attention_step.heads) * attention_step.head_dim;
  step.output.queries = buffer(width, step.query_type);
  step.output.out = buffer(width, step.out_type);
  step.output.key_cache = step.attention_step.key_cache;
  step.output.value_cache = step.attention_step.value_cache;
  step.key_data = step.attention_step.key_cache.raw_data();
  step.value_data = step.attention_step.value_cache.raw_data();
  step.capacity = step.attention_step.key_cache.shape(2);
  step.row_bytes = attention_step.head_dim * int64_t(kernels::real_size(step.cache_type));
  step.head_bytes = step.capacity * step.row_bytes;
  steps_->least_capacity = steps_->attentions.empty() ? step.capacity : std::min(steps_->least_capacity, step.capacity);
  steps_->attentions.push_back(std::move(step));
  steps_->order.push_back({Steps::Kind::attention, int(steps_->attentions.size() - 1)});
  return steps_->attentions.back().output;
}

void StepPlan::after_rows(std::size_t step, RowsWritten hook) {
  if (step >= steps_->order.size() || steps_->order[step].kind != Steps::Kind::product)
    plan_error("after_rows: step " + std::to_string(step) + " is not a product step");
  steps_->products[std::size_t(steps_->order[step].index)].after_rows = std::move(hook);
}

void StepPlan::write(Buffer buffer, const Array& values) {
  if (int64_t(values.size()) != steps_->size(buffer))
    plan_error("write: " + std::to_string(values.size()) + " values for a buffer of " +
               std::to_string(steps_->size(buffer)));
  detail::pack_into(values, steps_->bytes(buffer), steps_->type(buffer));
}

Array StepPlan::array(Buffer buffer) const { return steps_->buffers.at(std::size_t(buffer)); }

Dtype StepPlan::dtype(Buffer buffer) const { return steps_->type(buffer); }

std::size_t StepPlan::step_count() const { return steps_->order.size(); }

void StepPlan::run(const Position& position) { run(position, 0, steps_->order.size()); }

void StepPlan::run(const Position& position, std::size_t first, std::size_t end) {
  const Range range{first, end};
  run(position, std::span<const Range>(&range, 1));
}

void StepPlan::run(const Position& position, std::span<const Range> ranges) {
  std::vector<Part>& parts = steps_->one_position_parts;
  parts.clear();
  for (const Range& range : ranges) parts.push_back({position, range});
  run(std::span<const Part>(parts));
}

void StepPlan::run(std::span<const Part> parts) { run(parts, Section()); }

namespace {

bool same_position(const StepPlan::Position& a, const StepPlan::Position& b) {
  return a.rotary == b.rotary && a.slot == b.slot && a.keys == b.keys && a.visible == b.visible;
}

}  // namespace

void StepPlan::run(std::span<const Part> parts, const Section& section) {
  Steps& plan = *steps_;
  std::vector<std::size_t>& scheduled = plan.scheduled;
  std::vector<std::size_t>& part_of = plan.scheduled_part;
  scheduled.clear();
  part_of.clear();
  std::size_t attention_entries = 0;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const Range& range = parts[p].range;
    if (range.first > range.end || range.end > plan.order.size())
      plan_error("run: steps " + std::to_string(range.first) + " to " + std::to_string(range.end) + " of " +
                 std::to_string(plan.order.size()));
    if (parts[p].section_after && !section) plan_error("run: part " + std::to_string(p) + " wants a section");
    // Two parts at one position list a step twice when their ranges meet.
    for (std::size_t before = 0; before < p; ++before) {
      const Range& other = parts[before].range;
      if (std::max(other.first, range.first) < std::min(other.end, range.end) &&
          same_position(parts[before].position, parts[p].position))
        plan_error("run: step " + std::to_string(std::max(other.first, range.first)) +
                   " is listed twice at one position");
    }
    for (std::size_t i = range.first; i < range.end; ++i) {
      scheduled.push_back(i);
      part_of.push_back(p);
      if (plan.order[i].kind == Steps::Kind::attention) ++attention_entries;
    }
  }
  for (const Part& part : parts) {
    const Position& position = part.position;
    const int64_t capacity = plan.least_capacity;
    if (!plan.attentions.empty() &&
        (position.slot < 0 || position.slot >= capacity || position.keys < 1 || position.keys > capacity ||
         position.slot >= position.keys || position.visible > position.keys))
      plan_error("run: slot " + std::to_string(position.slot) + " and " + std::to_string(position.keys) +
                 " keys do not fit a cache of " + std::to_string(capacity));
  }
  // Each product's every_thread rows, once the plan is complete: its input row
  // and norm weights stay where they are from then on.
  if (plan.inputs_read_for != plan.order.size()) {
    for (ProductStep& step : plan.products) {
      step.layout.every_thread[0] = {plan.bytes(step.in), plan.size(step.in) * int64_t(size_of(plan.type(step.in)))};
      step.layout.every_thread[1] = {step.norm_weight.data(), int64_t(step.norm_weight.size() * sizeof(float))};
    }
    plan.inputs_read_for = plan.order.size();
  }
  // As rope computes them: the angles of position * scale, scale 1, at each
  // part's position, from the cache when a recent run made them.
  const std::size_t angle_values = plan.angle_values;
  constexpr std::size_t kCachedPositions = 32;  // beyond the distinct positions of one run
  const std::uint64_t run_number = ++plan.runs;
  plan.part_angles.resize(parts.size());
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const int64_t rotary = parts[p].position.rotary;
    std::size_t entry = 0;
    while (entry < plan.cached_rotary.size() && plan.cached_rotary[entry] != rotary) ++entry;
    if (entry == plan.cached_rotary.size()) {
      // A new entry while there is room, else the least recently used one that
      // this run has not used (a run of many positions makes room for them all).
      if (entry >= kCachedPositions) {
        std::size_t oldest = entry;
        for (std::size_t e = 0; e < plan.cached_used.size(); ++e)
          if (plan.cached_used[e] != run_number &&
              (oldest == plan.cached_used.size() || plan.cached_used[e] < plan.cached_used[oldest]))
            oldest = e;
        entry = oldest;
      }
      if (entry == plan.cached_rotary.size()) {
        plan.cached_rotary.push_back(rotary);
        plan.cached_used.push_back(0);
        plan.cached_angles.resize(plan.cached_rotary.size() * angle_values);
      }
      plan.cached_rotary[entry] = rotary;
      float* angles = plan.cached_angles.data() + entry * angle_values;
      for (const Rotation& rotation : plan.rotations) {
        const int64_t half = rotation.dims / 2;
        kernels::rope_angles(rotation.inverse_frequencies.data(), half, static_cast<float>(rotary) * 1.0f,
                             angles + rotation.angles_at, angles + rotation.angles_at + half);
      }
    }
    plan.cached_used[entry] = run_number;
    plan.part_angles[p] = entry;
  }
  plan.scheduled_angles.assign(scheduled.size(), nullptr);
  plan.scheduled_reads.assign(scheduled.size(), nullptr);
  plan.attention_reads.resize(attention_entries);  // never moved while the run reads them
  // Each step's threads read the next product's weights while they wait at its
  // end, and before an attention step the cache rows it reads first: they have
  // left the caches while the weights streamed through since the last run. As
  // the step ends, each asks for the next product's whole input row and norm
  // weights, which every thread prepares for itself.
  const ReadAhead* next = nullptr;
  for (std::size_t at = scheduled.size(); at-- > 0;) {
    const std::size_t i = scheduled[at];
    const Position& position = parts[part_of[at]].position;
    plan.scheduled_reads[at] = next;
    if (plan.order[i].kind == Steps::Kind::product) next = &plan.products[std::size_t(plan.order[i].index)].layout;
    if (plan.order[i].kind == Steps::Kind::attention) {
      const AttentionStep& step = plan.attentions[std::size_t(plan.order[i].index)];
      plan.scheduled_angles[at] = plan.cached_angles.data() + plan.part_angles[part_of[at]] * angle_values +
                                  plan.rotations[std::size_t(step.rotation)].angles_at;
      const int64_t rows_read = position.visible >= 0 ? position.visible : position.keys;
      const int64_t kv_heads = step.attention_step.kv_heads;
      ReadAhead& before = plan.attention_reads[--attention_entries];
      before = ReadAhead();
      int spans = 0;
      for (const void* cache : {step.key_data, step.value_data})
        before.spans[spans++] = {cache, step.head_bytes * kv_heads, step.head_bytes, kv_heads,
                                 rows_read * step.row_bytes};
      if (next) {
        before.blocks = next->blocks;  // not the product's input rows: this step writes them
        for (const ReadAhead::Span& span : next->spans)
          if (span.data && spans < int(std::size(before.spans))) before.spans[spans++] = span;
      }
      next = &before;
    }
  }
  // One input preparation per scheduled step: a step listed again reads a new input.
  const std::uint64_t first_call = next_product_calls(scheduled.size());
#ifdef QUILLEN_STEP_PROBE
  std::vector<ProbeCell> cells(std::size_t(thread_count()) * scheduled.size());
#endif
  // Once done, the workers read this plan's first weights, for its next run.
  parallel_region(
      [&](ParallelRegion& region) {
        std::size_t at = 0;
        for (std::size_t part = 0; part < parts.size(); ++part) {
          for (; at < scheduled.size() && part_of[at] == part; ++at) {
            const Steps::Step step = plan.order[scheduled[at]];
            const ReadAhead* read_ahead = plan.scheduled_reads[at];
#ifdef QUILLEN_STEP_PROBE
            const ProbeTimer timer(cells[std::size_t(region.thread()) * scheduled.size() + at]);
#endif
            switch (step.kind) {
              case Steps::Kind::product:
                run_product(plan, plan.products[std::size_t(step.index)], first_call + at, read_ahead, region);
                break;
              case Steps::Kind::attention:
                run_attention(plan, plan.attentions[std::size_t(step.index)], parts[part].position,
                              plan.scheduled_angles[at], read_ahead, region);
                break;
              case Steps::Kind::norm:
                run_norm(plan, plan.norms[std::size_t(step.index)], read_ahead, region);
                break;
            }
          }
          if (parts[part].section_after)  // the others read what the next step reads first
            region.serial([&] { section(part); }, at > 0 ? plan.scheduled_reads[at - 1] : next);
        }
      },
      next);
#ifdef QUILLEN_STEP_PROBE
  probe_fold(plan, cells);
#endif
}

#ifdef QUILLEN_STEP_PROBE
namespace {

std::mutex probe_mutex;
std::map<std::string, StepProbeLine>& probe_lines() {
  static std::map<std::string, StepProbeLine> lines;
  return lines;
}

}  // namespace

std::vector<StepProbeLine> step_probe_lines() {
  std::lock_guard lock(probe_mutex);
  std::vector<StepProbeLine> lines;
  for (auto& [name, line] : probe_lines()) {
    StepProbeLine mean = line;
    const double n = double(std::max<int64_t>(line.steps, 1));
    mean.wall_ticks /= n;
    mean.work_ticks /= n;
    mean.wait_ticks /= n;
    mean.max_work_ticks /= n;
    mean.prepare_ticks /= n;
    for (double* value : {&mean.chunks, &mean.first_ticks, &mean.first_rows, &mean.first_start_ticks, &mean.taken_ticks,
                          &mean.taken_rows, &mean.start_spread_ticks, &mean.last_end_late_ticks, &mean.leave_lag_ticks})
      *value /= n;
    lines.push_back(mean);
  }
  return lines;
}

void step_probe_reset() {
  std::lock_guard lock(probe_mutex);
  probe_lines().clear();
}

namespace {

void probe_fold(const StepPlan::Steps& plan, const std::vector<ProbeCell>& cells) {
  const std::size_t steps = plan.scheduled.size(), threads = cells.size() / std::max<std::size_t>(steps, 1);
  std::lock_guard lock(probe_mutex);
  for (std::size_t at = 0; at < steps; ++at) {
    const StepPlan::Steps::Step step = plan.order[plan.scheduled[at]];
    std::string name;
    int64_t bytes = 0;
    if (step.kind == StepPlan::Steps::Kind::product) {
      const ProductStep& product = plan.products[std::size_t(step.index)];
      const char* fusion = product.fusion == Fusion::gated   ? "gated"
                           : product.fusion == Fusion::added ? "added"
                                                             : "plain";
      name = std::string("product_") + fusion + " " + std::to_string(product.inputs) + "x" +
             std::to_string(product.outputs) + (product.normed ? " normed" : "");
      bytes = int64_t(product.matrix.words.nbytes() + product.matrix.scales.nbytes() +
                      (product.matrix.biases.valid() ? product.matrix.biases.nbytes() : 0));
    } else if (step.kind == StepPlan::Steps::Kind::attention) {
      const StepPlan::Attention& attention_step = plan.attentions[std::size_t(step.index)].attention_step;
      name = "attention " + std::to_string(attention_step.heads) + "/" + std::to_string(attention_step.kv_heads) + "x" +
             std::to_string(attention_step.head_dim);
    } else {
      name = "norm";
    }
    StepProbeLine& line = probe_lines()[name];
    line.step = name;
    line.steps += 1;
    line.weight_bytes = bytes;
    line.wall_ticks += double(cells[at].total);
    double work = 0, wait = 0, most = 0, prepare = 0;
    int64_t rows = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      const ProbeCell& cell = cells[t * steps + at];
      const ProbeChunks& chunks = cell.chunks;
      rows += int64_t(chunks.rows);
      line.chunks += double(chunks.count) / double(threads);
      line.first_ticks += double(chunks.first_ticks) / double(threads);
      line.first_rows += double(chunks.first_rows) / double(threads);
      line.first_start_ticks += double(chunks.first_start) / double(threads);
      line.taken_ticks += double(chunks.taken_ticks) / double(threads);
      line.taken_rows += double(chunks.taken_rows) / double(threads);
      work += double(cell.work);
      prepare += double(cell.prepare);
      wait += double(cell.total - std::min(cell.total, cell.work));
      most = std::max(most, double(cell.work));
    }
    // The step's ends: how far apart the threads start, and how long after the
    // last chunk ends they leave (a thread without chunks counts only in those).
    double first_start = 0, last_start = 0, last_end = 0, mean_last_end = 0, mean_leave = 0;
    int with_chunks = 0;
    for (std::size_t t = 0; t < threads; ++t) {
      const ProbeCell& cell = cells[t * steps + at];
      first_start = t == 0 ? double(cell.start) : std::min(first_start, double(cell.start));
      last_start = std::max(last_start, double(cell.start));
      mean_leave += double(cell.end) / double(threads);
      if (cell.chunks.count == 0) continue;
      last_end = std::max(last_end, double(cell.chunks.last_end));
      mean_last_end += double(cell.chunks.last_end);
      ++with_chunks;
    }
    if (with_chunks > 0) {
      mean_last_end /= double(with_chunks);
      line.last_end_late_ticks += last_end - mean_last_end;
      line.leave_lag_ticks += mean_leave - last_end;
    }
    line.start_spread_ticks += last_start - first_start;
    line.work_ticks += work / double(threads);
    line.prepare_ticks += prepare / double(threads);
    line.wait_ticks += wait / double(threads);
    line.max_work_ticks += most;
    line.rows = rows;
  }
}

}  // namespace
#endif

}  // namespace quillen::array
