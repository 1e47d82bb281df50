// Mono12Packed unpacking of a whole 2048 x 2048 frame (6 MiB in, 8 MiB out):
// the scalar reference against the vector variants. Throughput counts the
// packed source bytes (MB/s = 10^6 bytes per second of wall time); "out_MB/s"
// the 16-bit pixels written.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "control/CustomFeature.h"

using namespace CustomFeatures;

namespace {

constexpr size_t kWidth = 2048, kHeight = 2048;
constexpr size_t kSource = kWidth * kHeight * 3 / 2;
constexpr size_t kOutput = kWidth * kHeight * 2;

struct Frame {
  std::vector<uint8_t> source = std::vector<uint8_t>(kSource);
  uint8_t* out = static_cast<uint8_t*>(std::aligned_alloc(64, kOutput));
  Frame() {
    std::mt19937 rng(1);
    for (auto& b : source) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < kOutput; i += 4096) out[i] = 0;  // fault the pages in before timing
  }
  ~Frame() { std::free(out); }
};

void Run(benchmark::State& state, UnpackFn fn, size_t outputOffset) {
  if (!fn) {
    state.SkipWithError("not supported by this processor");
    return;
  }
  static Frame frame;
  uint8_t* out = frame.out + outputOffset;
  size_t length = kSource - (outputOffset ? 3 : 0);  // stays inside the output when shifted
  for (auto _ : state) {
    fn(frame.source.data(), length, out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  double bytes = static_cast<double>(state.iterations()) * static_cast<double>(length);
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
  state.counters["out_MB/s"] = benchmark::Counter(bytes / 1e6 * 4 / 3, benchmark::Counter::kIsRate);
}

void BM_Scalar(benchmark::State& s) { Run(s, &UnpackMono12PackedScalar, 0); }
void BM_Ssse3(benchmark::State& s) { Run(s, UnpackMono12PackedSsse3(), 0); }
void BM_Avx2(benchmark::State& s) { Run(s, UnpackMono12PackedAvx2(), 0); }
// An output at an odd address: no streaming stores, plain unaligned ones.
void BM_Avx2OddOutput(benchmark::State& s) { Run(s, UnpackMono12PackedAvx2(), 1); }
void BM_Dispatch(benchmark::State& s) { Run(s, &UnpackMono12Packed, 0); }

}  // namespace

BENCHMARK(BM_Scalar)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Ssse3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Avx2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Avx2OddOutput)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Dispatch)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
