// The evaluation's results must not depend on where the heap puts its memory: this binary's
// operator new hands memory out at a chosen offset within a cache line (any multiple of the
// 16 bytes it promises), and the results at every offset must be the same, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "monitor/pca.hpp"

namespace {
std::size_t new_offset = 0;  // bytes past a 64-byte boundary, a multiple of 16
}  // namespace

void* operator new(std::size_t size) {
  // A cache line's room for the pointer free() takes, kept just below the block, and another
  // for the shift.
  void* raw = std::malloc(size + 192);
  if (raw == nullptr) throw std::bad_alloc();
  const auto boundary = (reinterpret_cast<std::uintptr_t>(raw) + 127) & ~std::uintptr_t{63};
  auto* block = reinterpret_cast<char*>(boundary + new_offset);
  std::memcpy(block - sizeof raw, &raw, sizeof raw);
  return block;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // Read through the address as a number: the compiler knows what new gave the caller and
  // would call the word below it out of bounds.
  void* raw;
  std::memcpy(&raw, reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) - sizeof raw),
              sizeof raw);
  std::free(raw);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace kelvane::monitor {
namespace {

struct Outcome {
  std::vector<double> spe, recon, error;
  double r = 0.0;
};

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

Outcome evaluate(const std::vector<double>& x, std::ptrdiff_t n, std::ptrdiff_t m,
                 const std::vector<double>& mean, const std::vector<double>& std_dev,
                 const std::vector<double>& loadings, std::ptrdiff_t k) {
  const Samples samples{x.data(), Element::kFloat64, n, m, m * 8, 8};
  const Broadcast centre = broadcast_over(mean.data(), {m}, n, m);
  const Broadcast scale = broadcast_over(std_dev.data(), {m}, n, m);
  const Model model{centre, scale, scale, centre, loadings.data(), m, k, false};
  Outcome out;
  out.spe.assign(n, 0.0);
  out.recon.assign(n * m, 0.0);
  out.error.assign(n * m, 0.0);
  std::vector<double*> recon(m), error(m);
  for (std::ptrdiff_t j = 0; j < m; ++j) {
    recon[j] = out.recon.data() + j * n;
    error[j] = out.error.data() + j * n;
  }
  Evaluation e(samples, model);
  for (std::ptrdiff_t first = 0; first < n; first += e.chunk_rows()) {
    e.run(first, std::min(e.chunk_rows(), n - first),
          Outputs{recon.data(), error.data(), out.spe.data()});
  }
  out.r = e.r();
  return out;
}

// Every sample is 0.25 and four values of 2^-29 (mean 0, scale 1, nothing retained): its SPE is
// 0.0625 + 4 * 2^-58, which sums to 0.0625 one term after another and to the next double above
// it when the four small terms are added first, on either side of the rounding tie at 0.0625.
TEST(ScratchAlignment, TieAtEveryOffsetAndRow) {
  const std::ptrdiff_t n = 37, m = 5;
  const double tiny = std::ldexp(1.0, -29);
  std::vector<double> x;
  for (std::ptrdiff_t i = 0; i < n; ++i) x.insert(x.end(), {0.25, tiny, tiny, tiny, tiny});
  const std::vector<double> mean(m, 0.0), one(m, 1.0), eye = [&] {
    std::vector<double> v(m * m, 0.0);
    for (std::ptrdiff_t j = 0; j < m; ++j) v[j * m + j] = 1.0;
    return v;
  }();
  std::vector<Outcome> outcomes;
  for (std::size_t offset : {0, 16, 32, 48}) {
    new_offset = offset;
    outcomes.push_back(evaluate(x, n, m, mean, one, eye, 0));
  }
  new_offset = 0;
  for (double spe : outcomes[0].spe) EXPECT_EQ(spe, outcomes[0].spe[0]);
  for (const Outcome& o : outcomes) {
    EXPECT_TRUE(same_bits(o.spe, outcomes[0].spe));
    EXPECT_TRUE(same_bits(o.recon, outcomes[0].recon));
    EXPECT_TRUE(same_bits(o.error, outcomes[0].error));
  }
}

}  // namespace
}  // namespace kelvane::monitor
