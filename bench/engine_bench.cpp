// pca's engine part for one engine build: monitor::Evaluation over every row into the places for
// its results, as the module runs it, without the result document. bench/bench_engines.py builds
// this once per build and compares them on the same data.
//
// Usage: engine_bench FILE CALLS ROUNDS. FILE holds n, m and k as 64-bit integers, then as doubles
// the samples (n x m, row-major), the mean and the std (m each) and the loadings (m x m). Prints
// the seconds per call of each round, one line a round.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <vector>

#include "monitor/pca.hpp"

namespace {

using kelvane::monitor::Broadcast;
using kelvane::monitor::broadcast_over;
using kelvane::monitor::Element;
using kelvane::monitor::Evaluation;
using kelvane::monitor::Model;
using kelvane::monitor::Outputs;
using kelvane::monitor::Samples;

std::vector<double> read_doubles(std::ifstream& in, std::int64_t count) {
  std::vector<double> values(static_cast<std::size_t>(count));
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * 8));
  if (!in) throw std::runtime_error("the data file ends early");
  return values;
}

int run(const char* path, long calls, long rounds) {
  std::ifstream in(path, std::ios::binary);
  std::int64_t header[3];
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (!in) throw std::runtime_error("cannot read the data file");
  const std::ptrdiff_t n = header[0], m = header[1], k = header[2];
  const std::vector<double> x = read_doubles(in, n * m), mean = read_doubles(in, m),
                            std_dev = read_doubles(in, m), loadings = read_doubles(in, m * m);

  const Samples samples{x.data(), Element::kFloat64, n, m, m * 8, 8};
  const Broadcast centre = broadcast_over(mean.data(), {m}, n, m);
  const Broadcast scale = broadcast_over(std_dev.data(), {m}, n, m);
  const Model model{centre, scale, scale, centre, loadings.data(), m, k, false};
  // The results go per variable into places of their own, as into the document's lists.
  std::vector<double> recon(n * m), error(n * m), spe(n);
  std::vector<double*> recon_at(m), error_at(m);
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    recon_at[j] = recon.data() + j * n;
    error_at[j] = error.data() + j * n;
  }
  const Outputs out{recon_at.data(), error_at.data(), spe.data()};

  auto call = [&] {
    Evaluation evaluation(samples, model);
    const std::ptrdiff_t chunk = evaluation.chunk_rows();
    for (std::ptrdiff_t first = 0; first < n; first += chunk) {
      evaluation.run(first, std::min(chunk, n - first), out);
    }
  };
  call();
  for (long r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (long c = 0; c < calls; ++c) call();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("%.9g\n", spent.count() / static_cast<double>(calls));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE CALLS ROUNDS\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1], std::max(1L, std::atol(argv[2])), std::max(1L, std::atol(argv[3])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine_bench: %s\n", e.what());
    return 1;
  }
}
