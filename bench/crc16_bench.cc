// CRC-16/MODBUS throughput: the byte-at-a-time reference, the project's
// crc16_modbus and the candidate forms, measured side by side in one run.
//
// Two modes share the implementations, sizes and JSON output:
//  - Google Benchmark (when built with it): the usual --benchmark_* flags;
//  - --plain: a std::chrono loop for targets that lack the library.
// crc16_ratios.py turns either JSON into per-size speedups.

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crc16_reference.h"
#include "crc16_variants.h"
#include "image/crc16.h"

#ifdef IMGWRITE_BENCH_GBENCH
#include <benchmark/benchmark.h>
#endif

namespace {
using crc_fn = uint16_t (*)(const uint8_t *, size_t);

struct implementation {
  const char *name;
  crc_fn fn;
};

// Plain functions behind one pointer type, so that every form is called the
// way the intake calls crc16_modbus: out of line, over one whole buffer.
uint16_t run_reference(const uint8_t *p, size_t n) { return crc16_reference(p, n); }
uint16_t run_project(const uint8_t *p, size_t n) { return crc16_modbus(p, n); }
uint16_t run_slice8(const uint8_t *p, size_t n) { return crc16_variants::slice8(p, n); }
uint16_t run_slice16_load32(const uint8_t *p, size_t n) {
  return crc16_variants::slice16_load32(p, n);
}
uint16_t run_slice32_load32(const uint8_t *p, size_t n) {
  return crc16_variants::slice32_load32(p, n);
}
uint16_t run_streams3(const uint8_t *p, size_t n) { return crc16_variants::streams3<256>(p, n); }

const implementation kImplementations[] = {
    {"reference", run_reference},           {"project", run_project},
    {"slice8", run_slice8},                 {"slice16_load32", run_slice16_load32},
    {"slice32_load32", run_slice32_load32}, {"streams3", run_streams3},
};

const size_t kSizes[] = {64, 4 << 10, 64 << 10, 1 << 20, 16 << 20};
constexpr size_t kMaxSize = 16 << 20;

const std::vector<uint8_t> &buffer() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kMaxSize + 64);
    std::mt19937 rng(2024);
    for (auto &x : v) x = uint8_t(rng());
    return v;
  }();
  return b;
}

std::string size_label(size_t n) {
  if (n >= (1 << 20)) return std::to_string(n >> 20) + "MiB";
  if (n >= (1 << 10)) return std::to_string(n >> 10) + "KiB";
  return std::to_string(n) + "B";
}

// A wrong CRC that runs fast would make every figure below meaningless.
bool all_agree() {
  const uint8_t *b = buffer().data();
  bool ok = true;
  for (size_t n : {size_t(0), size_t(1), size_t(15), size_t(31), size_t(33), size_t(4099),
                   size_t(1 << 20)}) {
    for (size_t offset = 0; offset < 4; offset++) {
      uint16_t want = crc16_reference(b + offset, n);
      for (const auto &impl : kImplementations) {
        if (impl.fn(b + offset, n) == want) continue;
        fprintf(stderr, "crc16_bench: %s disagrees with the reference at length %zu offset %zu\n",
                impl.name, n, offset);
        ok = false;
      }
    }
  }
  return ok;
}

// ---- plain mode ------------------------------------------------------------

struct plain_options {
  int repetitions = 9;
  double min_seconds = 0.02;  // per sample
  std::string out;            // JSON file; none when empty
  std::string filter;         // substring of the implementation name
};

volatile uint16_t g_sink;

double seconds_for(crc_fn fn, const uint8_t *p, size_t n, uint64_t iterations) {
  auto t0 = std::chrono::steady_clock::now();
  uint16_t acc = 0;
  for (uint64_t i = 0; i < iterations; i++) acc ^= fn(p, n);
  auto t1 = std::chrono::steady_clock::now();
  g_sink = acc;
  return std::chrono::duration<double>(t1 - t0).count();
}

uint64_t calibrate(crc_fn fn, const uint8_t *p, size_t n, double min_seconds) {
  uint64_t iterations = 1;
  for (;;) {
    double s = seconds_for(fn, p, n, iterations);
    if (s >= min_seconds || iterations >= (uint64_t(1) << 40)) return iterations;
    double grow = s > 0 ? 1.4 * min_seconds / s : 100.0;
    iterations = std::max(iterations + 1, uint64_t(double(iterations) * std::min(grow, 100.0)));
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct plain_result {
  std::string name;
  size_t size;
  uint64_t iterations;
  double median_bytes_per_second;
  double median_ns_per_call;
};

void write_json(const std::vector<plain_result> &results, const plain_options &o) {
  FILE *f = fopen(o.out.c_str(), "w");
  if (!f) {
    perror(o.out.c_str());
    exit(1);
  }
  // The same shape as Google Benchmark's median aggregates, so one reader
  // serves both modes.
  fprintf(f, "{\n  \"context\": {\"mode\": \"plain\", \"repetitions\": %d},\n", o.repetitions);
  fprintf(f, "  \"benchmarks\": [\n");
  for (size_t i = 0; i < results.size(); i++) {
    const auto &r = results[i];
    fprintf(f,
            "    {\"name\": \"crc16/%s/%zu_median\", \"run_name\": \"crc16/%s/%zu\", "
            "\"run_type\": \"aggregate\", \"aggregate_name\": \"median\", "
            "\"iterations\": %" PRIu64 ", \"real_time\": %.3f, \"time_unit\": \"ns\", "
            "\"bytes_per_second\": %.1f}%s\n",
            r.name.c_str(), r.size, r.name.c_str(), r.size, r.iterations, r.median_ns_per_call,
            r.median_bytes_per_second, i + 1 < results.size() ? "," : "");
  }
  fprintf(f, "  ]\n}\n");
  fclose(f);
}

int run_plain(const plain_options &o) {
  std::vector<const implementation *> chosen;
  for (const auto &impl : kImplementations)
    if (o.filter.empty() || std::strstr(impl.name, o.filter.c_str()) ||
        std::strcmp(impl.name, "reference") == 0)
      chosen.push_back(&impl);

  const uint8_t *p = buffer().data();
  // Under an emulator the first call of a function also translates it; that
  // belongs to no measurement.
  for (auto *impl : chosen)
    for (size_t n : kSizes) seconds_for(impl->fn, p, n, 1);
  std::vector<plain_result> results;
  printf("%-10s %-14s %12s %10s\n", "size", "implementation", "MB/s", "speedup");
  for (size_t n : kSizes) {
    std::vector<uint64_t> iterations;
    for (auto *impl : chosen) iterations.push_back(calibrate(impl->fn, p, n, o.min_seconds));
    std::vector<std::vector<double>> rates(chosen.size());
    // Every repetition visits every implementation, in a rotated order, so a
    // slow spell of the machine lands on all of them alike.
    for (int r = 0; r < o.repetitions; r++)
      for (size_t k = 0; k < chosen.size(); k++) {
        size_t i = (k + size_t(r)) % chosen.size();
        double s = seconds_for(chosen[i]->fn, p, n, iterations[i]);
        rates[i].push_back(double(n) * double(iterations[i]) / s);
      }
    double reference_rate = 0;
    for (size_t i = 0; i < chosen.size(); i++) {
      double rate = median(rates[i]);
      if (std::strcmp(chosen[i]->name, "reference") == 0) reference_rate = rate;
      results.push_back({chosen[i]->name, n, iterations[i], rate, 1e9 * double(n) / rate});
    }
    for (size_t i = 0; i < chosen.size(); i++) {
      const auto &r = results[results.size() - chosen.size() + i];
      printf("%-10s %-14s %12.1f %9.2fx\n", size_label(n).c_str(), r.name.c_str(),
             r.median_bytes_per_second / 1e6,
             reference_rate > 0 ? r.median_bytes_per_second / reference_rate : 0.0);
    }
    fflush(stdout);
  }
  if (!o.out.empty()) write_json(results, o);
  return 0;
}

bool parse_plain(int argc, char **argv, plain_options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](const char *flag) -> const char * {
      size_t len = std::strlen(flag);
      if (a.compare(0, len, flag) == 0 && a.size() > len && a[len] == '=') return argv[i] + len + 1;
      return nullptr;
    };
    if (a == "--plain") continue;
    if (const char *v = value("--repetitions")) {
      o->repetitions = std::max(1, atoi(v));
    } else if (const char *v = value("--min-seconds")) {
      o->min_seconds = atof(v);
    } else if (const char *v = value("--out")) {
      o->out = v;
    } else if (const char *v = value("--filter")) {
      o->filter = v;
    } else {
      fprintf(stderr,
              "usage: crc16_bench --plain [--repetitions=N] [--min-seconds=S] [--out=FILE.json] "
              "[--filter=NAME]\n");
      return false;
    }
  }
  return true;
}

#ifdef IMGWRITE_BENCH_GBENCH
void register_benchmarks() {
  for (const auto &impl : kImplementations)
    for (size_t n : kSizes) {
      std::string name = std::string("crc16/") + impl.name + "/" + std::to_string(n);
      benchmark::RegisterBenchmark(name.c_str(), [fn = impl.fn, n](benchmark::State &state) {
        const uint8_t *p = buffer().data();
        for (auto _ : state) {
          uint16_t crc = fn(p, n);
          benchmark::DoNotOptimize(crc);
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
      });
    }
}
#endif
}  // namespace

int main(int argc, char **argv) {
  if (!all_agree()) return 1;
  bool plain = true;
#ifdef IMGWRITE_BENCH_GBENCH
  plain = false;
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--plain") == 0) plain = true;
#endif
  if (plain) {
    plain_options o;
    if (!parse_plain(argc, argv, &o)) return 2;
    return run_plain(o);
  }
#ifdef IMGWRITE_BENCH_GBENCH
  register_benchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#endif
  return 0;
}
