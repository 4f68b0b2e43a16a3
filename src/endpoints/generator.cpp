#include "endpoints/generator.hpp"

#include <algorithm>
#include <cstring>

namespace brontavel {
namespace {

constexpr std::size_t longLag = Generator::longLag;
constexpr std::size_t shortLag = Generator::shortLag;
constexpr std::size_t lagGap = longLag - shortLag;

// A word stored at any byte address; may_alias keeps the byte buffer legal to write this way.
using UnalignedWord [[gnu::may_alias, gnu::aligned(1)]] = std::uint64_t;

std::uint64_t splitMix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t nextWord(Generator& g) {
  std::uint64_t const value = g.ring[g.next] + g.ring[(g.next + lagGap) % longLag];
  g.ring[g.next] = value;
  g.next = (g.next + 1) % longLag;
  return value;
}

// Writes `count` (at least longLag) words of the sequence to `out` and leaves the last longLag
// of them in the ring. The recurrence reaches back at least shortLag words, so each stretch
// of up to shortLag words is independent and vectorises.
[[gnu::always_inline]] inline void fillWordsBody(std::uint64_t* ring, UnalignedWord* out, std::size_t count) {
  for (std::size_t j = 0; j < shortLag; ++j) out[j] = ring[j] + ring[j + lagGap];
  for (std::size_t j = shortLag; j < longLag; ++j) out[j] = ring[j] + out[j - shortLag];
  for (std::size_t j = longLag; j < count; ++j) out[j] = out[j - longLag] + out[j - shortLag];
  for (std::size_t j = 0; j < longLag; ++j) ring[j] = out[count - longLag + j];
}

[[gnu::target("avx512f")]] void fillWordsAvx512(std::uint64_t* ring, UnalignedWord* out, std::size_t count) {
  fillWordsBody(ring, out, count);
}
[[gnu::target("avx2")]] void fillWordsAvx2(std::uint64_t* ring, UnalignedWord* out, std::size_t count) {
  fillWordsBody(ring, out, count);
}
void fillWordsBaseline(std::uint64_t* ring, UnalignedWord* out, std::size_t count) { fillWordsBody(ring, out, count); }

using FillWords = void (*)(std::uint64_t*, UnalignedWord*, std::size_t);

// Chosen once for the CPU we run on. A plain pointer rather than an ifunc (target_clones),
// whose resolver runs before sanitizer runtimes are up.
FillWords widestFillWords() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return fillWordsAvx512;
  if (__builtin_cpu_supports("avx2")) return fillWordsAvx2;
  return fillWordsBaseline;
}

FillWords const fillWords = widestFillWords();

}  // namespace

Generator seededGenerator(std::int64_t seed) {
  Generator g;
  auto state = static_cast<std::uint64_t>(seed);
  for (auto& word : g.ring) word = splitMix64(state);
  // An odd word in each stream keeps it on its longest period.
  for (std::size_t stream = 0; stream < Generator::streams; ++stream) g.ring[stream] |= 1;
  // Let the lags mix the seed words before anything is handed out.
  for (std::size_t i = 0; i < 20 * longLag; ++i) nextWord(g);
  return g;
}

void fill(Generator& g, std::span<std::byte> out) {
  std::size_t const words = out.size() / sizeof(std::uint64_t);
  std::size_t done = 0;
  if (words >= longLag) {
    // The block path wants the ring in sequence order, oldest first.
    std::rotate(g.ring.begin(), g.ring.begin() + static_cast<std::ptrdiff_t>(g.next), g.ring.end());
    g.next = 0;
    fillWords(g.ring.data(), reinterpret_cast<UnalignedWord*>(out.data()), words);
    done = words * sizeof(std::uint64_t);
  }
  while (done < out.size()) {
    std::uint64_t const value = nextWord(g);
    std::size_t const n = std::min(sizeof value, out.size() - done);
    std::memcpy(out.data() + done, &value, n);
    done += n;
  }
}

}  // namespace brontavel
