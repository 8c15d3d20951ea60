// The counts behind every test, taken 64 trials to a word: bit-sliced
// contingency tables.  The textbook way fills each test's table trial by
// trial, L(L + 1) / 2 increments a lottery.  Here each category but the
// last has a bit set of the lotteries it won, and the winners a lotteries
// earlier are the same set read a bits back.  For a pair (a, b) and earlier
// categories (ca, cb), T = A_ca & B_cb holds the row's trials and
// popcount(T & C_c) the ones that c won.  The last category is never
// counted: its rows and wins are what the totals leave (inclusion and
// exclusion, in finish), so that a pair costs (k - 1)^2 k popcounts a word
// rather than k^3; its rows' trials are those of a single lag, moved
// (rows_of_pairs), so it costs (k - 1)^3.
#include "lags.h"

#include "analysis.h"

#include <algorithm>
#include <limits>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__x86_64__)
#define LAGS_X86 1
#include <immintrin.h>
#endif

namespace lottery {

namespace {

using word = std::uint64_t;

// The lotteries of a block when the counts are shared between threads:
// large enough that waking them costs little against the block's work.
// Alone, a block is one stretch: the words of trials counted at a time,
// pair after pair, from the first and second level caches.
constexpr std::size_t shared_block = std::size_t{1} << 16;
constexpr std::size_t stretch_words = 64;
constexpr std::size_t lone_block = 64 * stretch_words;

[[gnu::always_inline]] inline std::int64_t ones(word w) { return __builtin_popcountll(w); }

// Memory on a cache line's boundary: the vectors the kernels load are then
// whole lines, where one that straddles two costs two loads.
template <class T>
struct line_aligned {
    using value_type = T;
    static constexpr std::align_val_t line{64};
    line_aligned() = default;
    template <class U>
    line_aligned(const line_aligned<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(::operator new(n * sizeof(T), line)); }
    void deallocate(T *p, std::size_t) { ::operator delete(p, line); }
    template <class U>
    bool operator==(const line_aligned<U> &) const { return true; }
};
using aligned_words = std::vector<word, line_aligned<word>>;

// The state of the counts, shared by the threads.  With m = k - 1, only
// categories below m are counted directly; the last category's counts are
// what the totals leave (see finish).
struct tally {
    int lags = 0, k = 0, m = 0;
    std::int64_t lotteries = 0;
    std::vector<std::uint8_t> history;  // the categories of the last min(lags, lotteries) winners
    std::vector<std::uint8_t> joined;   // the history, then the block
    // Bit j of row c: lottery j of `joined` won by category c, for c < m;
    // two zero words past the end, for windows that reach over it.
    aligned_words bits;
    std::size_t bit_stride = 0;
    std::size_t trial_words = 0;  // the block's trials, 64 to a word, from bit `lags` of `joined`
    word last_mask = 0;           // the trials of the last of them
    std::vector<std::pair<int, int>> pairs;

    std::vector<std::int64_t> winners;  // [c]: trials won by c, c < m
    // [a - 1][ca][c]: trials whose winner a before is ca (< m) and whose
    // winner is c (< m); [a - 1][ca][m]: all trials whose winner a before is ca.
    std::vector<std::int64_t> singles;
    // [pair][ca][cb][c], the same for both earlier winners (ca, cb < m).
    std::vector<std::int64_t> pair_counts;
    // The pairs' rows' trials are not counted word by word (rows_of_pairs):
    // until `settled`, their places in pair_counts hold only the share of
    // the trace's first L lotteries, added with the first block counted.
    bool head_taken = false, settled = false;

    // [stretch][lag][c][word]: the block's trials of row c moved back by
    // lag (lag 0 the winners themselves), from bit `lags` of `joined`.  A
    // stretch of every lag together, so that its rows share no cache sets.
    aligned_words shifted;
    aligned_words nibbles;  // [stretch][c][low, high][word]: the winners, 4 bits in 8
    struct slice {
        std::size_t pair_begin = 0, pair_end = 0;
    };
    std::vector<slice> slices;
    enum kernel_kind { plain, popcnt, avx2, avx512 } kernel = plain;
};

// 64 bits of a row from bit `at` on.
[[gnu::always_inline]] inline word window(const word *row, std::size_t at)
{
    const std::size_t i = at / 64, shift = at % 64;
    return shift == 0 ? row[i] : (row[i] >> shift) | (row[i + 1] << (64 - shift));
}

// The counts of one pair over a stretch, for the rows and winners below m;
// not the rows' trials, which rows_of_pairs takes from the single lags.
template <int M>
[[gnu::always_inline]] inline void count_pair(const word *sa, const word *sb, const word *now, std::size_t words,
                                              std::int64_t *out)
{
    for (int ca = 0; ca < M; ca++)
        for (int cb = 0; cb < M; cb++) {
            const word *x = sa + static_cast<std::size_t>(ca) * stretch_words;
            const word *y = sb + static_cast<std::size_t>(cb) * stretch_words;
            std::int64_t won[M] = {};
            for (std::size_t i = 0; i < words; i++) {
                const word both = x[i] & y[i];
                for (int c = 0; c < M; c++)
                    won[c] += ones(both & now[static_cast<std::size_t>(c) * stretch_words + i]);
            }
            std::int64_t *o = out + (ca * M + cb) * (M + 1);
            for (int c = 0; c < M; c++)
                o[c] += won[c];
        }
}

#ifdef LAGS_X86
__attribute__((target("avx2"))) inline __m256i load(const word *p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

// The sum of the 32 bytes.
__attribute__((target("avx2"))) inline std::int64_t total(__m256i bytes)
{
    const __m256i sums = _mm256_sad_epu8(bytes, _mm256_setzero_si256());
    const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::int64_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
}

// The same with AVX2, four words at a time, counting with Mula's nibble
// lookup (vpshufb on 4 bits, the two halves of each byte added).  The
// winners come already split into their low and high nibbles, so T & C is
// taken on the halves of T: two ands and no shift per winner category.  A
// stretch is 16 vectors, so the byte sums reach 8 x 16 = 128 at most and
// are widened (vpsadbw) once at its end.
template <int M>
__attribute__((target("avx2,popcnt"), noinline)) void count_pair_avx2(const word *sa, const word *sb,
                                                                       const word *nibbles, std::size_t words,
                                                                       std::int64_t *out)
{
    const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1,
                                           2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
    const std::size_t vectors = (words + 3) / 4;
    for (int ca = 0; ca < M; ca++)
        for (int cb = 0; cb < M; cb++) {
            const word *x = sa + static_cast<std::size_t>(ca) * stretch_words;
            const word *y = sb + static_cast<std::size_t>(cb) * stretch_words;
            __m256i won[M];
            for (int c = 0; c < M; c++)
                won[c] = zero;
            for (std::size_t v = 0; v < vectors; v++) {
                const __m256i both = _mm256_and_si256(load(x + 4 * v), load(y + 4 * v));
                const __m256i lo = _mm256_and_si256(both, low);
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(both, 4), low);
                for (int c = 0; c < M; c++) {
                    const word *n = nibbles + static_cast<std::size_t>(2 * c) * stretch_words + 4 * v;
                    const __m256i l = _mm256_and_si256(lo, load(n));
                    const __m256i h = _mm256_and_si256(hi, load(n + stretch_words));
                    won[c] = _mm256_add_epi8(won[c], _mm256_shuffle_epi8(table, l));
                    won[c] = _mm256_add_epi8(won[c], _mm256_shuffle_epi8(table, h));
                }
            }
            std::int64_t *o = out + (ca * M + cb) * (M + 1);
            for (int c = 0; c < M; c++)
                o[c] += total(won[c]);
        }
}

// With AVX-512's vpopcntq, eight words at a time, each count into a
// vector of eight.  A count over a stretch is at most its trials, 64 x 64
// = 4,096, so at its end four counts share a word, 16 bits each, and a
// vector of them is summed in three steps: four counts for one horizontal
// sum.
// (The shifts and shuffles are the zero-masking forms, every lane kept:
// GCC 12's plain forms warn of the undefined vector they pass on.)
static_assert(stretch_words * 64 < 65536, "a count of a stretch fits in 16 bits");
constexpr __mmask8 every_lane = 0xff;

// The counts come in rows of `Per`, each row's at `Stride` from the last.
template <int Per, int Stride, int N>
__attribute__((target("avx512f"), always_inline)) inline void add_lanes(const __m512i (&counts)[N], std::int64_t *out)
{
    for (int g = 0; g < N; g += 4) {
        __m512i packed = counts[g];
        for (int f = 1; f < 4 && g + f < N; f++)
            packed = _mm512_or_si512(packed,
                                     _mm512_maskz_slli_epi64(every_lane, counts[g + f], static_cast<unsigned>(16 * f)));
        packed = _mm512_add_epi64(packed,
                                  _mm512_maskz_shuffle_i64x2(every_lane, packed, packed, _MM_SHUFFLE(1, 0, 3, 2)));
        packed = _mm512_add_epi64(packed,
                                  _mm512_maskz_shuffle_i64x2(every_lane, packed, packed, _MM_SHUFFLE(2, 3, 0, 1)));
        packed = _mm512_add_epi64(packed, _mm512_maskz_shuffle_epi32(0xffff, packed, _MM_PERM_BADC));
        const word sums = static_cast<word>(packed[0]);
        for (int f = 0; f < 4 && g + f < N; f++)
            out[(g + f) / Per * Stride + (g + f) % Per] += static_cast<std::int64_t>((sums >> (16 * f)) & 0xffff);
    }
}

// A row's trials `both` of vector v counted into counts[M], and those won
// by each category c < M into counts[c].
template <int M>
__attribute__((target("avx512f,avx512vpopcntdq"), always_inline)) inline void count_row(__m512i both, const word *now,
                                                                                       std::size_t v, __m512i *counts)
{
    counts[M] = _mm512_add_epi64(counts[M], _mm512_popcnt_epi64(both));
    for (int c = 0; c < M; c++) {
        const __m512i n = _mm512_loadu_si512(now + static_cast<std::size_t>(c) * stretch_words + 8 * v);
        counts[c] = _mm512_add_epi64(counts[c], _mm512_popcnt_epi64(_mm512_and_si512(both, n)));
    }
}

// A pair's counts over a stretch, a row of a's at a time, but for the
// rows' trials: x & y & C in one ternary-logic instruction.
template <int M>
__attribute__((target("avx512f,avx512vpopcntdq"), noinline)) void count_pair_avx512(const word *sa, const word *sb,
                                                                                  const word *now, std::size_t words,
                                                                                  std::int64_t *out)
{
    const std::size_t vectors = (words + 7) / 8;
    for (int ca = 0; ca < M; ca++) {
        const word *x = sa + static_cast<std::size_t>(ca) * stretch_words;
        __m512i counts[M * M];
        for (__m512i &c : counts)
            c = _mm512_setzero_si512();
        for (std::size_t v = 0; v < vectors; v++) {
            const __m512i earlier = _mm512_loadu_si512(x + 8 * v);
            for (int cb = 0; cb < M; cb++) {
                const __m512i y = _mm512_loadu_si512(sb + static_cast<std::size_t>(cb) * stretch_words + 8 * v);
                for (int c = 0; c < M; c++) {
                    const __m512i n = _mm512_loadu_si512(now + static_cast<std::size_t>(c) * stretch_words + 8 * v);
                    __m512i &to = counts[cb * M + c];
                    to = _mm512_add_epi64(to, _mm512_popcnt_epi64(_mm512_ternarylogic_epi64(earlier, y, n, 0x80)));
                }
            }
        }
        add_lanes<M, M + 1>(counts, out + ca * M * (M + 1));
    }
}

// A single lag's counts over a stretch, the same way.
template <int M>
__attribute__((target("avx512f,avx512vpopcntdq"), noinline)) void count_single_avx512(const word *earlier,
                                                                                    const word *now, std::size_t words,
                                                                                    std::int64_t *out)
{
    const std::size_t vectors = (words + 7) / 8;
    __m512i counts[M * (M + 1)];
    for (__m512i &c : counts)
        c = _mm512_setzero_si512();
    for (std::size_t v = 0; v < vectors; v++)
        for (int ca = 0; ca < M; ca++)
            count_row<M>(_mm512_loadu_si512(earlier + static_cast<std::size_t>(ca) * stretch_words + 8 * v), now, v,
                         counts + ca * (M + 1));
    add_lanes<M + 1, M + 1>(counts, out);
}

// A row moved back, the block's `words` of trials from its bit `from` on,
// eight words at a time, each from two neighbours; `to` holds a stretch of
// them every `stretch` words.  The loads stop at the last word needed, so
// that the words past the trials come out 0.
__attribute__((target("avx512f"))) void move_back_avx512(const word *row, std::size_t from, std::size_t words,
                                                        word last_mask, word *to, std::size_t stretch)
{
    const __m128i right = _mm_cvtsi64_si128(static_cast<long long>(from % 64));
    const __m128i left = _mm_cvtsi64_si128(static_cast<long long>(64 - from % 64));
    row += from / 64;
    auto at = [&](std::size_t i) { return to + i / stretch_words * stretch + i % stretch_words; };
    for (std::size_t i = 0; i < words; i += 8) {
        const auto needed = static_cast<__mmask8>(words - i >= 8 ? 0xffu : (1u << (words - i)) - 1);
        const __m512i low = _mm512_maskz_loadu_epi64(needed, row + i), high = _mm512_maskz_loadu_epi64(needed, row + i + 1);
        _mm512_storeu_si512(at(i), _mm512_or_si512(_mm512_maskz_srl_epi64(every_lane, low, right),
                                                   _mm512_maskz_sll_epi64(every_lane, high, left)));
    }
    *at(words - 1) &= last_mask;
}
#endif

// Slice `j`'s share of a block, in two rounds.  First the rows moved back,
// the lags j, j + slices, ... (lag 0 is the winners themselves, then split
// into nibbles for AVX2); the words past the trials are 0, up to a whole
// vector of either kernel.
// Then, a stretch at a time, its single lags (a - 1 = j modulo the slices),
// its pairs and, for slice 0, the winners.
template <int M, int Kernel>
[[gnu::always_inline]] inline void count_slice_body(tally &t, std::size_t j, int round)
{
    const std::size_t lags = static_cast<std::size_t>(t.lags), m = M, step = m * stretch_words;
    const std::size_t stretch = (lags + 1) * step, slices = t.slices.size(), words = t.trial_words;
    const std::size_t padded = (words + 7) / 8 * 8;
    if (round == 0) {
        for (std::size_t lag = j; lag <= lags; lag += slices)
            for (std::size_t c = 0; c < m; c++) {
                const word *row = t.bits.data() + c * t.bit_stride;
                word *to = t.shifted.data() + lag * step + c * stretch_words;
#ifdef LAGS_X86
                if constexpr (Kernel == tally::avx512) {
                    move_back_avx512(row, lags - lag, words, t.last_mask, to, stretch);
                    continue;
                }
#endif
                auto at = [&](std::size_t i) -> word & { return to[i / stretch_words * stretch + i % stretch_words]; };
                for (std::size_t i = 0; i < words; i++)
                    at(i) = window(row, lags - lag + 64 * i);
                at(words - 1) &= t.last_mask;
                for (std::size_t i = words; i < padded; i++)
                    at(i) = 0;
            }
        if (Kernel == tally::avx2 && j == 0)
            for (std::size_t first = 0; first < words; first += stretch_words)
                for (std::size_t c = 0; c < m; c++) {
                    const word *now = t.shifted.data() + first / stretch_words * stretch + c * stretch_words;
                    word *to = t.nibbles.data() + (first / stretch_words * m + c) * 2 * stretch_words;
                    for (std::size_t i = 0; i < std::min(stretch_words, padded - first); i++) {
                        const word nibble = 0x0f0f0f0f0f0f0f0f;
                        to[i] = now[i] & nibble;
                        to[stretch_words + i] = (now[i] >> 4) & nibble;
                    }
                }
        return;
    }
    const tally::slice &p = t.slices[j];
    for (std::size_t first = 0; first < words; first += stretch_words) {
        const std::size_t n = std::min(stretch_words, words - first);
        const word *base = t.shifted.data() + first / stretch_words * stretch, *now = base;
        if (j == 0)
            for (std::size_t c = 0; c < m; c++)
                for (std::size_t i = 0; i < n; i++)
                    t.winners[c] += ones(now[c * stretch_words + i]);
        for (std::size_t a = j + 1; a <= lags; a += slices) {
            const word *earlier = base + a * step;
            std::int64_t *out = t.singles.data() + (a - 1) * m * (m + 1);
#ifdef LAGS_X86
            if constexpr (Kernel == tally::avx512) {
                count_single_avx512<M>(earlier, now, n, out);
                continue;
            }
#endif
            for (std::size_t ca = 0; ca < m; ca++)
                for (std::size_t i = 0; i < n; i++) {
                    const word e = earlier[ca * stretch_words + i];
                    out[ca * (m + 1) + m] += ones(e);
                    for (std::size_t c = 0; c < m; c++)
                        out[ca * (m + 1) + c] += ones(e & now[c * stretch_words + i]);
                }
        }
        for (std::size_t q = p.pair_begin; q < p.pair_end; q++) {
            const auto [a, b] = t.pairs[q];
            const word *sa = base + static_cast<std::size_t>(a) * step;
            const word *sb = base + static_cast<std::size_t>(b) * step;
            std::int64_t *out = t.pair_counts.data() + q * m * m * (m + 1);
#ifdef LAGS_X86
            if constexpr (Kernel == tally::avx2) {
                count_pair_avx2<M>(sa, sb, t.nibbles.data() + first / stretch_words * 2 * step, n, out);
                continue;
            }
            if constexpr (Kernel == tally::avx512) {
                count_pair_avx512<M>(sa, sb, now, n, out);
                continue;
            }
#endif
            count_pair<M>(sa, sb, now, n, out);
        }
    }
}

// The popcounts are nearly all the work.  Built for plain x86-64,
// __builtin_popcountll is a call into libgcc; the counting is compiled again
// for processors with the instruction, for those with AVX2 and for those
// with AVX-512's vpopcntq, chosen when the counter is made.  The
// environment's LOTTERY_LAGS_KERNEL (scalar, avx2 or avx512) names the
// widest that may be chosen, and a build with LOTTERY_LAGS_SCALAR defined
// leaves the vector kernels out, so that a test can check each kernel's
// counts on a processor that has a wider one.
template <int Kernel>
[[gnu::always_inline]] inline void count_slice_of(tally &t, std::size_t j, int round)
{
    switch (t.m) {
    case 1: count_slice_body<1, Kernel>(t, j, round); break;
    case 2: count_slice_body<2, Kernel>(t, j, round); break;
    case 3: count_slice_body<3, Kernel>(t, j, round); break;
    default: break;
    }
}

#ifdef LAGS_X86
__attribute__((target("popcnt"))) void count_slice_popcnt(tally &t, std::size_t j, int round)
{
    count_slice_of<tally::popcnt>(t, j, round);
}
__attribute__((target("avx2,popcnt"))) void count_slice_avx2(tally &t, std::size_t j, int round)
{
    count_slice_of<tally::avx2>(t, j, round);
}
__attribute__((target("avx512f,avx512vpopcntdq,popcnt"))) void count_slice_avx512(tally &t, std::size_t j, int round)
{
    count_slice_of<tally::avx512>(t, j, round);
}
#endif

void count_slice(tally &t, std::size_t j, int round)
{
    switch (t.kernel) {
#ifdef LAGS_X86
    case tally::avx512: count_slice_avx512(t, j, round); return;
    case tally::avx2: count_slice_avx2(t, j, round); return;
    case tally::popcnt: count_slice_popcnt(t, j, round); return;
#endif
    default: count_slice_of<tally::plain>(t, j, round); return;
    }
}

// The rows' trials of the pairs, which the kernels leave out.  The trials
// of pair (a, b) whose winners a and b before were ca and cb are, moved
// by a, those of the single lag d = b - a won by ca after a cb, over the
// lotteries from L - a to N - a where the lag's are from L to N: lag d's
// counts, less those of the lotteries N - a to N - 1 and plus those of
// L - a to L - 1, each lottery with the one d before it.  So a pair's rows
// cost a few lotteries looked at once, where counting them would take
// (k - 1)^2 popcounts of every word.
//
// For each pair (a, a + d) and ca, cb < m, f(its row's place in
// pair_counts, d, ca, cb, the lotteries end - a to end - 1 of w that ca
// won after a cb d before).
template <class F>
void for_each_moved(const tally &t, const std::uint8_t *w, std::size_t end, F f)
{
    const std::size_t lags = static_cast<std::size_t>(t.lags), m = static_cast<std::size_t>(t.m);
    const std::size_t k = static_cast<std::size_t>(t.k);
    std::vector<std::int64_t> moved(k * k);  // [ca k + cb]
    for (std::size_t d = 1; d < lags; d++) {
        std::fill(moved.begin(), moved.end(), 0);
        for (std::size_t a = 1; a + d <= lags; a++) {
            moved[w[end - a] * k + w[end - a - d]]++;
            const std::size_t pair = (a - 1) * lags - (a - 1) * a / 2 + d - 1;
            for (std::size_t ca = 0; ca < m; ca++)
                for (std::size_t cb = 0; cb < m; cb++)
                    f((pair * m * m + ca * m + cb) * (m + 1) + m, d, ca, cb, moved[ca * k + cb]);
        }
    }
}

// What the pairs' rows' trials lack as they stand: f(place in
// pair_counts, the trials to add), lag d's counts less the last lotteries'
// share, from the history.
template <class F>
void rows_of_pairs(const tally &t, F f)
{
    if (t.settled || !t.head_taken)
        return;
    const std::size_t m = static_cast<std::size_t>(t.m);
    for_each_moved(t, t.history.data(), t.history.size(),
                   [&](std::size_t at, std::size_t d, std::size_t ca, std::size_t cb, std::int64_t last) {
                       f(at, t.singles[((d - 1) * m + cb) * (m + 1) + ca] - last);
                   });
}

// The pairs' rows' trials put in their places, for good: what the counter
// is told after is not counted in them.
void settle(tally &t)
{
    rows_of_pairs(t, [&](std::size_t at, std::int64_t more) { t.pair_counts[at] += more; });
    t.settled = true;
}

tally::kernel_kind best_kernel()
{
#ifdef LAGS_X86
#ifndef LOTTERY_LAGS_SCALAR
    const char *named = std::getenv("LOTTERY_LAGS_KERNEL");
    const std::string widest = named != nullptr ? named : "";
    if (widest != "scalar" && widest != "avx2" && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("popcnt"))
        return tally::avx512;
    if (widest != "scalar" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"))
        return tally::avx2;
#endif
    if (__builtin_cpu_supports("popcnt"))
        return tally::popcnt;
#endif
    return tally::plain;
}

}  // namespace

const char *lag_kernel()
{
    switch (best_kernel()) {
    case tally::avx512: return "avx512";
    case tally::avx2: return "avx2";
    default: return "scalar";
    }
}

namespace {

__extension__ typedef unsigned __int128 wide;

// The columns of every test's table: the categories that won any trial,
// with their wins over all the trials.  A row is kept where its smallest
// expected count, trials x (the fewest wins of a column) / (all the
// trials), is 5 or more: in integers, so that a row on the boundary is
// kept whatever the rounding.  Where the shares changed, a row's expected
// count for column c is its sum of c's shares, times c's wins over its
// sum of c's shares, both over all the trials.
struct columns_of_tests {
    std::vector<int> columns;
    std::vector<std::int64_t> won;  // each category's wins, over all the trials
    std::int64_t least = 0, trials = 0;
    int rarest = -1;  // the column of fewest wins, the first of them
    std::vector<double> entitled;  // where the shares changed, each category's sum of them over the trials

    bool reached(const lag_row &r) const
    {
        if (r.chances.empty())
            return static_cast<wide>(r.trials) * static_cast<wide>(least) >= static_cast<wide>(trials) * 5;
        for (int c : columns) {
            const std::size_t j = static_cast<std::size_t>(c);
            if (r.chances[j] * static_cast<double>(won[j]) < 5 * entitled[j])
                return false;
        }
        return true;
    }
};

// A test's rows judged: the chi-square, its degrees of freedom and its
// p-value, both as it is and as its logarithm; the rows compared; the
// trials of the rows dropped; and whether the p-value is Fisher's.
struct verdict {
    double chi_square = 0;
    int dof = 0;
    double p_value = 1, log10_p_value = 0;
    std::vector<lag_row> kept;
    std::int64_t dropped = 0;
    bool exact = false;
};

// Pearson's chi-square of independence over the rows kept, each against
// the columns' totals over the rows kept; the columns that won none there
// give no degree of freedom.  A row's weight in a column is its trials,
// or where the shares changed its sum of the column's shares.
void independence(verdict &v, const std::vector<int> &columns)
{
    auto weight = [](const lag_row &r, std::size_t c) {
        return r.chances.empty() ? static_cast<double>(r.trials) : r.chances[c];
    };
    std::vector<double> total(columns.size()), all(columns.size());
    for (const lag_row &r : v.kept)
        for (std::size_t j = 0; j < columns.size(); j++) {
            const std::size_t c = static_cast<std::size_t>(columns[j]);
            total[j] += static_cast<double>(r.wins[c]);
            all[j] += weight(r, c);
        }
    int used = 0;
    for (std::size_t j = 0; j < columns.size(); j++) {
        if (total[j] == 0)
            continue;
        used++;
        for (const lag_row &r : v.kept) {
            const double e = weight(r, static_cast<std::size_t>(columns[j])) * total[j] / all[j];
            const double d = static_cast<double>(r.wins[static_cast<std::size_t>(columns[j])]) - e;
            v.chi_square += d * d / e;
        }
    }
    v.dof = (static_cast<int>(v.kept.size()) - 1) * (used - 1);
    if (v.dof > 0) {
        v.p_value = chi_square_p_value(v.chi_square, v.dof);
        v.log10_p_value = log10_chi_square_p_value(v.chi_square, v.dof);
    }
}

// log C(n, k), 0 <= k <= n.
double log_choose(double n, double k)
{
    return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1);
}

// Fisher's exact test of a 2 x 2 table: of n trials, `row` in the first
// row and `column` won by the first column, x of them in both.  Two-sided:
// the chance of every table with these margins as likely as this one or
// less (with R's and SciPy's allowance of 1e-7 for rounding); as its
// natural logarithm.
double log_fisher(std::int64_t n, std::int64_t row, std::int64_t column, std::int64_t x)
{
    const double N = static_cast<double>(n), R = static_cast<double>(row), C = static_cast<double>(column);
    auto log_p = [&](std::int64_t y) {
        const double Y = static_cast<double>(y);
        return log_choose(C, Y) + log_choose(N - C, R - Y) - log_choose(N, R);
    };
    const double cut = log_p(x) + 1e-7;
    const std::int64_t lo = std::max<std::int64_t>(0, row + column - n), hi = std::min(row, column);
    std::vector<double> terms;
    double most = -INFINITY;
    for (std::int64_t y = lo; y <= hi; y++)
        if (const double l = log_p(y); l <= cut) {
            terms.push_back(l);
            most = std::max(most, l);
        }
    double sum = 0;
    for (double l : terms)
        sum += std::exp(l - most);
    return std::min(0.0, most + std::log(sum));
}

// Where a single row is kept and the others are too small, the rows are
// still compared: the small ones together against the one kept, by how
// often the rarest column won in each (Fisher's exact test, whatever the
// counts).  So a dependence that shows only after a rare category's wins
// is not lost.
void exact_comparison(verdict &v, const lag_row &small, const columns_of_tests &g)
{
    const lag_row &kept = v.kept.front();
    const std::size_t rare = static_cast<std::size_t>(g.rarest);
    const std::int64_t n = small.trials + kept.trials, column = small.wins[rare] + kept.wins[rare];
    const double a = static_cast<double>(small.wins[rare]), b = static_cast<double>(small.trials) - a;
    const double c = static_cast<double>(kept.wins[rare]), d = static_cast<double>(kept.trials) - c;
    const double N = static_cast<double>(n);
    // Pearson's chi-square of the same table, for its size: N (ad - bc)^2
    // over the product of the margins.
    const double margins = (a + b) * (c + d) * (a + c) * (b + d);
    v.chi_square = margins > 0 ? N * (a * d - b * c) * (a * d - b * c) / margins : 0;
    v.dof = 1;
    v.exact = true;
    v.log10_p_value = log_fisher(n, small.trials, column, small.wins[rare]) / std::numbers::ln10;
    v.p_value = std::pow(10.0, v.log10_p_value);
    v.kept.push_back(small);
}

verdict judge(std::vector<lag_row> &rows, const columns_of_tests &g)
{
    verdict v;
    const bool changing = !g.entitled.empty();
    lag_row merged;
    merged.wins.assign(g.won.size(), 0);
    if (changing)
        merged.chances.assign(g.won.size(), 0.0);
    bool small = false;
    for (lag_row &r : rows) {
        if (!g.reached(r)) {
            small = true;
            merged.trials += r.trials;
            for (std::size_t c = 0; c < g.won.size(); c++) {
                merged.wins[c] += r.wins[c];
                if (changing)
                    merged.chances[c] += r.chances[c];
            }
        } else {
            v.kept.push_back(std::move(r));
        }
    }
    // Fisher's test takes the same chances in the rows, which a changing
    // pool does not give: there the small rows are dropped.
    if (small && g.reached(merged))
        v.kept.push_back(std::move(merged));
    else if (small && v.kept.size() == 1 && !changing)
        exact_comparison(v, merged, g);
    else
        v.dropped = merged.trials;
    if (!v.exact && v.kept.size() >= 2)
        independence(v, g.columns);
    if (v.dof == 0)
        v.kept.clear();
    return v;
}

// The rows of a test from its counts: one for each earlier category (or
// pair of them, a's first) that any trial fell in; with their sums of
// shares where the shares changed (chances not null, laid out as counts).
std::vector<lag_row> rows_of(bool pair, const std::int64_t *counts, std::size_t k, const double *chances)
{
    std::vector<lag_row> rows;
    const std::size_t earlier = pair ? k * k : k;
    for (std::size_t e = 0; e < earlier; e++) {
        lag_row r;
        r.earlier_a = static_cast<int>(pair ? e / k : e);
        r.earlier_b = pair ? static_cast<int>(e % k) : -1;
        r.wins.assign(counts + e * k, counts + (e + 1) * k);
        r.trials = std::accumulate(r.wins.begin(), r.wins.end(), std::int64_t{0});
        if (chances != nullptr)
            r.chances.assign(chances + e * k, chances + (e + 1) * k);
        if (r.trials > 0)
            rows.push_back(std::move(r));
    }
    return rows;
}

// Each category's share of these tickets, each client's in list order,
// in fixed point (share_sum).
std::vector<share_sum> category_shares(const std::vector<std::uint8_t> &category, std::size_t k,
                                       const std::vector<std::int64_t> &tickets)
{
    if (tickets.size() != category.size())
        throw std::invalid_argument("the pool changed to another number of clients");
    std::vector<std::int64_t> held(k);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < tickets.size(); i++) {
        if (tickets[i] < 0)
            throw std::invalid_argument("a client holds fewer than 0 tickets");
        held[category[i]] += tickets[i];
        total += tickets[i];
    }
    std::vector<share_sum> shares(k, 0);
    for (std::size_t c = 0; c < k; c++)
        if (total > 0) {
            const wide whole = wide(static_cast<std::uint64_t>(held[c])) << share_bits;
            shares[c] = static_cast<share_sum>((whole + static_cast<wide>(total / 2)) / static_cast<wide>(total));
        }
    return shares;
}

double share_of(share_sum fixed) { return std::ldexp(static_cast<double>(fixed), -share_bits); }

// The trials of every row the counts hold directly, in one list: all the
// trials, then the single lags' rows of earlier categories below m, by a
// then by category, then the pairs' likewise.
std::vector<std::int64_t> counted_rows(const tally &t)
{
    const std::size_t m = static_cast<std::size_t>(t.m), k = static_cast<std::size_t>(t.k);
    std::vector<std::int64_t> rows{std::max<std::int64_t>(t.lotteries - t.lags, 0)};
    for (std::size_t e = 0; e < static_cast<std::size_t>(t.lags) * m; e++)
        rows.push_back(t.singles[e * k + m]);
    const std::size_t first = rows.size();
    for (std::size_t e = 0; e < t.pairs.size() * m * m; e++)
        rows.push_back(t.pair_counts[e * k + m]);
    rows_of_pairs(t, [&](std::size_t at, std::int64_t more) { rows[first + at / k] += more; });
    return rows;
}

// A pair's table [(ca k + cb) k + c] whose cells of earlier categories
// both below m are filled: the rest are what the single lags' tables fa
// and fb ([ca k + c]) and the columns' totals over all the trials leave.
// For the counts and for the sums of shares alike, both exact.
template <typename T>
void complete_pair(T *f, const T *fa, const T *fb, const T *total, std::size_t k)
{
    const std::size_t m = k - 1;
    auto at = [&](std::size_t ca, std::size_t cb, std::size_t c) -> T & { return f[(ca * k + cb) * k + c]; };
    for (std::size_t c = 0; c < k; c++) {
        for (std::size_t ca = 0; ca < m; ca++) {
            at(ca, m, c) = fa[ca * k + c];
            for (std::size_t cb = 0; cb < m; cb++)
                at(ca, m, c) -= at(ca, cb, c);
        }
        for (std::size_t cb = 0; cb < m; cb++) {
            at(m, cb, c) = fb[cb * k + c];
            for (std::size_t ca = 0; ca < m; ca++)
                at(m, cb, c) -= at(ca, cb, c);
        }
        at(m, m, c) = total[c];
        for (std::size_t e = 0; e + 1 < k * k; e++)
            at(m, m, c) -= f[e * k + c];
    }
}

// Where the shares changed, each row's sums of the categories' shares,
// [ca k + c] for lag a, from the sums of the rows counted directly
// (`weighted`, [row][c] in the order of counted_rows); the last category's
// rows are what the totals leave, as in full_tables, exactly.
std::vector<share_sum> single_chances(const tally &t, const std::vector<share_sum> &weighted, std::size_t a)
{
    const std::size_t k = static_cast<std::size_t>(t.k), m = k - 1;
    std::vector<share_sum> f(k * k);
    for (std::size_t c = 0; c < k; c++) {
        f[m * k + c] = weighted[c];
        for (std::size_t ca = 0; ca < m; ca++) {
            f[ca * k + c] = weighted[(1 + (a - 1) * m + ca) * k + c];
            f[m * k + c] -= f[ca * k + c];
        }
    }
    return f;
}

// The same for pair q, [(ca k + cb) k + c].
std::vector<share_sum> pair_chances(const tally &t, const std::vector<share_sum> &weighted, std::size_t q)
{
    const std::size_t k = static_cast<std::size_t>(t.k), m = k - 1;
    const std::size_t first = 1 + static_cast<std::size_t>(t.lags) * m + q * m * m;
    const std::vector<share_sum> fa = single_chances(t, weighted, static_cast<std::size_t>(t.pairs[q].first));
    const std::vector<share_sum> fb = single_chances(t, weighted, static_cast<std::size_t>(t.pairs[q].second));
    std::vector<share_sum> f(k * k * k);
    auto at = [&](std::size_t ca, std::size_t cb, std::size_t c) -> share_sum & { return f[(ca * k + cb) * k + c]; };
    for (std::size_t c = 0; c < k; c++)
        for (std::size_t ca = 0; ca < m; ca++)
            for (std::size_t cb = 0; cb < m; cb++)
                at(ca, cb, c) = weighted[(first + ca * m + cb) * k + c];
    complete_pair(f.data(), fa.data(), fb.data(), weighted.data(), k);
    return f;
}

}  // namespace

lag_categories group_for_lags(const std::vector<std::int64_t> &tickets)
{
    lag_categories g;
    std::int64_t total = 0;
    for (std::int64_t t : tickets) {
        if (t < 0)
            throw std::invalid_argument("a client holds fewer than 0 tickets");
        total += t;
    }
    // 4 held >= total, without the product.
    const std::int64_t quarter = total / 4 + (total % 4 != 0);
    bool closed = true;
    std::int64_t held = 0;
    for (std::size_t i = 0; i < tickets.size(); i++) {
        if (closed) {
            g.clients.emplace_back();
            held = 0;
            closed = false;
        }
        g.clients.back().push_back(i);
        held += tickets[i];
        closed = tickets.size() <= 4 || (g.clients.size() < 4 && held >= quarter);
    }
    g.of_client.resize(tickets.size());
    for (std::size_t c = 0; c < g.clients.size(); c++) {
        std::int64_t sum = 0;
        for (std::size_t i : g.clients[c]) {
            g.of_client[i] = static_cast<int>(c);
            sum += tickets[i];
        }
        g.shares.push_back(total > 0 ? static_cast<double>(sum) / static_cast<double>(total) : 0.0);
    }
    return g;
}

// The threads, kept for the counter's life: the calling thread takes slice
// 0 of each round, the others slices 1 on, and it waits for them all.
struct lag_counter::state {
    tally t;
    lag_categories categories;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable go, done;
    std::uint64_t rounds = 0;
    int round = 0;
    std::size_t busy = 0;
    bool stop = false;

    // For a pool that changes: each category's share of the tickets now,
    // in fixed point; once told of a change, the counted rows' trials at
    // the last change and their sums weighted by each category's share in
    // each stretch, [row][c] (see counted_rows); the shares of the first
    // stretch of trials, and whether those of a later one differed.
    std::vector<share_sum> shares, first_shares;
    std::vector<std::int64_t> rows_then;
    std::vector<share_sum> weighted;
    bool told = false, changing = false;

    // Where the counts are shared, a thread of their own counts each block
    // while the reader fills the next one: the block handed over, its
    // lotteries, and the changes of the pool in it (before its lottery
    // `at`, the categories' shares from there on); the changes in the
    // block being filled.
    struct change {
        std::size_t at;
        std::vector<share_sum> shares;
    };
    std::thread counting;
    std::mutex hand;
    std::condition_variable handed_go, handed_done;
    std::vector<std::uint8_t> handed;
    std::size_t handed_size = 0;
    std::vector<change> changes, handed_changes;
    bool handed_work = false, counting_stop = false;
    std::exception_ptr failure;  // what the counting thread threw, for the reader to throw

    ~state()
    {
        if (counting.joinable()) {
            {
                std::lock_guard<std::mutex> hold(hand);
                counting_stop = true;
            }
            handed_go.notify_one();
            counting.join();
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        go.notify_all();
        for (std::thread &th : threads)
            th.join();
    }

    // Starts threads for slices 1 to `wanted`, as many as the system will
    // (ulimit -u and -v bound them), and says how many it started.  They
    // wait for the first round, so the slices may be set up after.
    std::size_t start(std::size_t wanted)
    {
        threads.reserve(wanted);
        try {
            for (std::size_t j = 1; j <= wanted; j++)
                threads.emplace_back([this, j] { serve(j); });
        } catch (const std::system_error &) {
        }
        return threads.size();
    }

    void serve(std::size_t j)
    {
        std::uint64_t seen = 0;
        for (;;) {
            int r;
            {
                std::unique_lock<std::mutex> hold(lock);
                go.wait(hold, [&] { return stop || rounds != seen; });
                if (stop)
                    return;
                seen = rounds;
                r = round;
            }
            count_slice(t, j, r);
            std::lock_guard<std::mutex> hold(lock);
            if (--busy == 0)
                done.notify_one();
        }
    }

    void count_handed()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(hand);
                handed_go.wait(hold, [&] { return counting_stop || handed_work; });
                if (!handed_work)
                    return;
            }
            std::exception_ptr thrown;
            try {
                count_part(handed.data(), handed_size, handed_changes);
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                std::lock_guard<std::mutex> hold(hand);
                handed_work = false;
                failure = thrown;
            }
            handed_done.notify_one();
        }
    }

    void wait_counted()
    {
        std::unique_lock<std::mutex> hold(hand);
        handed_done.wait(hold, [&] { return !handed_work; });
        if (failure)
            std::rethrow_exception(std::exchange(failure, nullptr));
    }

    // The n winners of a block, a stretch at a time between the changes
    // of the pool.  A pool that changes every few thousand lotteries would
    // wake the threads for little work each time: a short stretch is
    // counted by this thread alone.
    void count_part(const std::uint8_t *winners, std::size_t n, const std::vector<change> &within)
    {
        std::size_t from = 0;
        for (const change &c : within) {
            if (c.at > from)
                count(winners + from, c.at - from, c.at - from < shared_block / 4);
            from = c.at;
            told = true;
            end_stretch();
            shares = c.shares;
        }
        if (n > from)
            count(winners + from, n - from, n - from < shared_block / 4);
    }

    void count(const std::uint8_t *winners, std::size_t n, bool alone);
    void end_stretch();
    void add_weights(state &other);

    // Round r of a block, shared by the threads or, `alone`, all of its
    // slices taken by the calling thread.
    void run(int r, bool alone)
    {
        if (alone) {
            for (std::size_t j = 0; j < t.slices.size(); j++)
                count_slice(t, j, r);
            return;
        }
        if (!threads.empty()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                busy = threads.size();
                round = r;
                rounds++;
            }
            go.notify_all();
        }
        count_slice(t, 0, r);
        if (!threads.empty()) {
            std::unique_lock<std::mutex> hold(lock);
            done.wait(hold, [&] { return busy == 0; });
        }
    }
};

lag_counter::lag_counter(int lags, const std::vector<std::int64_t> &tickets, int threads)
    : s_(std::make_unique<state>())
{
    if (lags < 1 || lags > lottery::max_lag)
        throw std::invalid_argument("the largest lag is not between 1 and " + std::to_string(lottery::max_lag));
    state &s = *s_;
    tally &t = s.t;
    s.categories = group_for_lags(tickets);
    for (int c : s.categories.of_client)
        category_.push_back(static_cast<std::uint8_t>(c));
    t.lags = lags;
    t.k = static_cast<int>(s.categories.clients.size());
    t.m = std::max(t.k - 1, 0);
    for (int a = 1; a <= lags; a++)
        for (int b = a + 1; b <= lags; b++)
            t.pairs.emplace_back(a, b);

    // No threads where there is nothing to count (one category) or no pair
    // to share out; a slice for each thread the system starts, and the
    // calling thread's.
    std::size_t slices = t.m == 0 ? 1 : static_cast<std::size_t>(std::max(threads, 1));
    slices = std::min(slices, std::max<std::size_t>(t.pairs.size(), 1));
    slices = 1 + s.start(slices - 1);
    const std::size_t block = slices == 1 ? lone_block : shared_block;
    block_.resize(block);
    const std::size_t m = static_cast<std::size_t>(t.m), lag_count = static_cast<std::size_t>(lags);
    t.joined.reserve(lag_count + block);
    t.bit_stride = (lag_count + block + 63) / 64 + 2;
    t.bits.assign(m * t.bit_stride, 0);
    t.winners.assign(m, 0);
    t.singles.assign(lag_count * m * (m + 1), 0);
    t.pair_counts.assign(t.pairs.size() * m * m * (m + 1), 0);
    t.slices.resize(slices);
    for (std::size_t j = 0; j < slices; j++) {
        t.slices[j].pair_begin = t.pairs.size() * j / slices;
        t.slices[j].pair_end = t.pairs.size() * (j + 1) / slices;
    }
    t.shifted.assign(block / 64 * (lag_count + 1) * m, 0);
    t.nibbles.assign(block / 64 * 2 * m, 0);
    t.kernel = best_kernel();
    s.shares = category_shares(category_, static_cast<std::size_t>(t.k), tickets);
    if (slices > 1) {
        s.handed.resize(block);
        try {
            s.counting = std::thread([&s] { s.count_handed(); });
        } catch (const std::system_error &) {
        }
    }
}

lag_counter::~lag_counter() = default;

void lag_counter::pool_changed(const std::vector<std::int64_t> &tickets)
{
    state &s = *s_;
    s.changes.push_back({filled_, category_shares(category_, static_cast<std::size_t>(s.t.k), tickets)});
}

// The block filled, with the pool's changes in it, to the counting thread
// once it has counted the one before, or counted here.
void lag_counter::count_block()
{
    state &s = *s_;
    if (!s.counting.joinable()) {
        s.count_part(block_.data(), filled_, s.changes);
    } else {
        s.wait_counted();
        {
            std::lock_guard<std::mutex> hold(s.hand);
            std::swap(block_, s.handed);
            std::swap(s.changes, s.handed_changes);
            s.handed_size = filled_;
            s.handed_work = true;
        }
        s.handed_go.notify_one();
    }
    s.changes.clear();
    filled_ = 0;
}

// The trials since the last change were drawn from the pool of `shares`:
// each row counted adds its trials since then times each share.
void lag_counter::state::end_stretch()
{
    const std::size_t k = static_cast<std::size_t>(t.k);
    const std::vector<std::int64_t> now = counted_rows(t);
    if (rows_then.empty()) {
        rows_then.assign(now.size(), 0);
        weighted.assign(now.size() * k, 0);
    }
    if (now.front() > rows_then.front()) {
        if (first_shares.empty())
            first_shares = shares;
        changing = changing || shares != first_shares;
        for (std::size_t r = 0; r < now.size(); r++)
            if (const std::int64_t d = now[r] - rows_then[r]; d != 0)
                for (std::size_t c = 0; c < k; c++)
                    weighted[r * k + c] += static_cast<share_sum>(d) * shares[c];
    }
    rows_then = now;
}

void lag_counter::state::count(const std::uint8_t *block, std::size_t filled, bool alone)
{
    const std::size_t lags = static_cast<std::size_t>(t.lags);
    t.joined.assign(t.history.begin(), t.history.end());
    t.joined.insert(t.joined.end(), block, block + filled);
    t.lotteries += static_cast<std::int64_t>(filled);
    // The history is the last `lags` lotteries once there are as many, so
    // the block's first trial is always bit `lags` of `joined`.
    const std::size_t n = t.joined.size();
    if (n > lags && t.m > 0) {
        const std::size_t m = static_cast<std::size_t>(t.m), used = (n + 63) / 64 + 2;
        for (std::size_t c = 0; c < m; c++)
            std::fill_n(t.bits.begin() + static_cast<std::ptrdiff_t>(c * t.bit_stride), used, 0);
        // Eight lotteries at a time: a category is below 4, so a byte
        // equals c where its two low bits do, and the multiplication
        // gathers the low bit of each byte, in order, into the top byte.
        const word ones_of_bytes = 0x0101010101010101, gather = 0x0102040810204080;
        for (std::size_t from = 0; from < n; from += 64) {
            const std::size_t to = std::min(n, from + 64);
            for (std::size_t c = 0; c < m; c++) {
                word w = 0;
                std::size_t j = from;
                for (; std::endian::native == std::endian::little && j + 8 <= to; j += 8) {
                    word eight;
                    std::memcpy(&eight, t.joined.data() + j, 8);
                    const word x = eight ^ (c * ones_of_bytes), same = ~(x | x >> 1) & ones_of_bytes;
                    w |= (same * gather) >> 56 << (j - from);
                }
                for (; j < to; j++)
                    w |= word{t.joined[j] == c} << (j - from);
                t.bits[c * t.bit_stride + from / 64] = w;
            }
        }
        const std::size_t trials = n - lags;
        t.trial_words = (trials + 63) / 64;
        t.last_mask = trials % 64 == 0 ? ~word{0} : (word{1} << (trials % 64)) - 1;

        if (!t.head_taken) {
            // The block is the trace's first counted, joined from its first lottery.
            for_each_moved(t, t.joined.data(), lags,
                           [&](std::size_t at, std::size_t, std::size_t, std::size_t, std::int64_t first) {
                               t.pair_counts[at] += first;
                           });
            t.head_taken = true;
        }
        run(0, alone);
        run(1, alone);
    }
    const std::size_t keep = std::min(lags, n);
    t.history.assign(t.joined.end() - static_cast<std::ptrdiff_t>(keep), t.joined.end());
}

namespace {

// Every row of the tests' tables, the last category's counts among them,
// derived by inclusion and exclusion from those counted: a row's trials
// less those won by the categories counted; the rows of the last earlier
// category as what the single lag's (or all the winners') leave once the
// others are taken.
class full_tables {
public:
    full_tables(const tally &t, std::int64_t trials)
        : t_(t), k_(static_cast<std::size_t>(t.k)), m_(k_ - 1), won_(k_),
          single_(static_cast<std::size_t>(t.lags) * k_ * k_), pair_(k_ * k_ * k_)
    {
        for (std::size_t c = 0; c < m_; c++)
            won_[c] = t.winners[c];
        won_[m_] = trials - std::accumulate(t.winners.begin(), t.winners.end(), std::int64_t{0});
        for (std::size_t a = 1; a <= static_cast<std::size_t>(t.lags); a++)
            fill_single(a);
    }

    // [ca k + c]: the trials whose winner a before is ca and whose winner is c.
    const std::int64_t *of_lag(std::size_t a) const { return single_.data() + (a - 1) * k_ * k_; }

    // [(ca k + cb) k + c], the same for pair q, in a table the next call
    // writes over.
    const std::int64_t *of_pair(std::size_t q)
    {
        const auto [a, b] = t_.pairs[q];
        const std::int64_t *counted = t_.pair_counts.data() + q * m_ * m_ * k_;
        for (std::size_t ca = 0; ca < m_; ca++)
            for (std::size_t cb = 0; cb < m_; cb++) {
                const std::int64_t *o = counted + (ca * m_ + cb) * k_;
                at(ca, cb, m_) = o[m_];
                for (std::size_t c = 0; c < m_; c++) {
                    at(ca, cb, c) = o[c];
                    at(ca, cb, m_) -= o[c];
                }
            }
        complete_pair(pair_.data(), of_lag(static_cast<std::size_t>(a)), of_lag(static_cast<std::size_t>(b)),
                      won_.data(), k_);
        return pair_.data();
    }

private:
    void fill_single(std::size_t a)
    {
        std::int64_t *f = single_.data() + (a - 1) * k_ * k_;
        const std::int64_t *counted = t_.singles.data() + (a - 1) * m_ * k_;
        for (std::size_t ca = 0; ca < m_; ca++) {
            f[ca * k_ + m_] = counted[ca * k_ + m_];
            for (std::size_t c = 0; c < m_; c++) {
                f[ca * k_ + c] = counted[ca * k_ + c];
                f[ca * k_ + m_] -= counted[ca * k_ + c];
            }
        }
        for (std::size_t c = 0; c < k_; c++) {
            f[m_ * k_ + c] = won_[c];
            for (std::size_t ca = 0; ca < m_; ca++)
                f[m_ * k_ + c] -= f[ca * k_ + c];
        }
    }

    std::int64_t &at(std::size_t ca, std::size_t cb, std::size_t c) { return pair_[(ca * k_ + cb) * k_ + c]; }

    const tally &t_;
    std::size_t k_, m_;
    std::vector<std::int64_t> won_, single_, pair_;
};

// The tests in order of strength: the smallest p-value first, taken by
// its logarithm, which still tells apart those that underflow; the larger
// chi-square on a tie; stable, so that a tie of both keeps the tests'
// order.
std::vector<std::size_t> by_strength(const std::vector<lag_test> &tests)
{
    std::vector<std::size_t> order(tests.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
        const lag_test &u = tests[x], &v = tests[y];
        if (u.log10_p_value != v.log10_p_value)
            return u.log10_p_value < v.log10_p_value;
        return u.chi_square > v.chi_square;
    });
    return order;
}

// The columns of every test: the categories that won a trial, and the
// rarest of them.  A test of whether the rows differ needs two of them.
columns_of_tests columns_of(const std::vector<std::int64_t> &won, std::int64_t trials)
{
    columns_of_tests g;
    g.trials = trials;
    g.won = won;
    g.least = std::numeric_limits<std::int64_t>::max();
    for (std::size_t c = 0; c < won.size(); c++)
        if (won[c] > 0) {
            g.columns.push_back(static_cast<int>(c));
            if (won[c] < g.least) {
                g.least = won[c];
                g.rarest = static_cast<int>(c);
            }
        }
    return g;
}

// Every test judged from its table, counts(a, b, from) (and, where the
// shares changed, its sums of them, chances(b, from)), `from` a single
// lag's a or a pair's place in `pairs`; the tests kept adjusted for how
// many there are and ranked.
template <class Counts, class Chances>
void judge_tests(lag_scan &scan, const columns_of_tests &g, const std::vector<std::pair<int, int>> &pairs,
                 Counts counts, Chances chances_of)
{
    const std::size_t k = g.won.size(), lags = static_cast<std::size_t>(scan.max_lag);
    // Where each test's counts are.
    std::vector<std::size_t> source;
    auto add_test = [&](int a, int b, std::size_t from) {
        const std::vector<double> chances = chances_of(b, from);
        std::vector<lag_row> rows = rows_of(b != 0, counts(b, from), k, chances.empty() ? nullptr : chances.data());
        const verdict v = judge(rows, g);
        if (v.kept.empty())
            return;
        lag_test test;
        test.a = a;
        test.b = b;
        test.chi_square = v.chi_square;
        test.dof = v.dof;
        test.p_value = v.p_value;
        test.log10_p_value = v.log10_p_value;
        test.dropped = v.dropped;
        test.exact = v.exact;
        scan.tests.push_back(test);
        source.push_back(from);
    };
    for (std::size_t a = 1; a <= lags; a++)
        add_test(static_cast<int>(a), 0, a);
    for (std::size_t q = 0; q < pairs.size(); q++)
        add_test(pairs[q].first, pairs[q].second, q);

    const double counted = static_cast<double>(scan.tests.size());
    for (lag_test &test : scan.tests) {
        test.adjusted_p_value = std::min(1.0, test.p_value * counted);
        test.adjusted_log10_p_value = std::min(0.0, test.log10_p_value + std::log10(counted));
        scan.tests_dropping += test.dropped > 0 ? 1 : 0;
        scan.most_dropped = std::max(scan.most_dropped, test.dropped);
    }
    const std::vector<std::size_t> order = by_strength(scan.tests);
    for (std::size_t i = 0; i < order.size() && i < 5; i++)
        scan.strongest.push_back(scan.tests[order[i]]);
    if (!order.empty()) {
        const lag_test &top = scan.tests[order.front()];
        const std::size_t from = source[order.front()];
        const std::vector<double> chances = chances_of(top.b, from);
        std::vector<lag_row> rows = rows_of(top.b != 0, counts(top.b, from), k, chances.empty() ? nullptr : chances.data());
        scan.strongest_rows = judge(rows, g).kept;
    }
}

std::vector<std::pair<int, int>> pairs_of(int lags)
{
    std::vector<std::pair<int, int>> pairs;
    for (int a = 1; a <= lags; a++)
        for (int b = a + 1; b <= lags; b++)
            pairs.emplace_back(a, b);
    return pairs;
}

// Where each test's table starts in lag_tables::counts.
std::size_t table_at(int lags, std::size_t k, int b, std::size_t from)
{
    const std::size_t singles = static_cast<std::size_t>(lags) * k * k;
    return b == 0 ? (from - 1) * k * k : singles + from * k * k * k;
}

}  // namespace

bool lag_tables::add(const lag_tables &t)
{
    if (counts.empty() && chances.empty() && trials == 0 && max_lag == 0) {
        *this = t;
        return true;
    }
    if (t.max_lag != max_lag || t.k != k || t.counts.size() != counts.size() || t.chances.size() != chances.size())
        return false;
    trials += t.trials;
    for (std::size_t i = 0; i < counts.size(); i++)
        counts[i] += t.counts[i];
    for (std::size_t i = 0; i < chances.size(); i++)
        chances[i] += t.chances[i];
    return true;
}

void lag_counter::add(lag_counter &other)
{
    for (lag_counter *c : {this, &other}) {
        if (c->filled_ > 0 || !c->s_->changes.empty())
            c->count_block();
        c->s_->wait_counted();
        settle(c->s_->t);
    }
    if (s_->told || other.s_->told)
        s_->add_weights(*other.s_);
    tally &t = s_->t;
    const tally &o = other.s_->t;
    auto plus = [](std::vector<std::int64_t> &to, const std::vector<std::int64_t> &from) {
        for (std::size_t i = 0; i < to.size(); i++)
            to[i] += from[i];
    };
    plus(t.winners, o.winners);
    plus(t.singles, o.singles);
    plus(t.pair_counts, o.pair_counts);
    t.lotteries = std::max<std::int64_t>(t.lotteries - t.lags, 0) + std::max<std::int64_t>(o.lotteries - o.lags, 0) +
                  t.lags;
    if (s_->told)
        s_->rows_then = counted_rows(t);
}

// The trials of both counters weighted, each by the pools it was told of
// (a counter told of none by its first pool), and other's sums added to
// these; the first shares are either's, and they changed where either's
// did or where the two differ.
void lag_counter::state::add_weights(state &other)
{
    for (state *c : {this, &other}) {
        c->end_stretch();
        c->told = true;
    }
    for (std::size_t e = 0; e < weighted.size(); e++)
        weighted[e] += other.weighted[e];
    if (first_shares.empty())
        first_shares = other.first_shares;
    changing = changing || other.changing || (!other.first_shares.empty() && other.first_shares != first_shares);
}

lag_scan lag_counter::finish()
{
    if (filled_ > 0 || !s_->changes.empty())
        count_block();
    s_->wait_counted();
    if (s_->told)
        s_->end_stretch();
    settle(s_->t);
    const state &s = *s_;
    const tally &t = s.t;
    lag_categories categories = s.categories;
    if (s.told && !s.changing && !s.first_shares.empty())
        for (std::size_t c = 0; c < categories.shares.size(); c++)
            categories.shares[c] = share_of(s.first_shares[c]);
    lag_tables tables;
    tables.max_lag = t.lags;
    tables.k = t.k;
    tables.trials = std::max<std::int64_t>(t.lotteries - t.lags, 0);
    const std::size_t k = static_cast<std::size_t>(t.k), lags = static_cast<std::size_t>(t.lags);
    if (t.k < 2)
        return scan_tables(tables, categories);
    std::vector<std::int64_t> &all = tables.counts;
    if (tables.trials == 0) {
        all.assign(table_at(t.lags, k, 1, t.pairs.size()), 0);
        return scan_tables(tables, categories);
    }
    full_tables full(t, tables.trials);
    all.reserve(table_at(t.lags, k, 1, t.pairs.size()));
    for (std::size_t a = 1; a <= lags; a++)
        all.insert(all.end(), full.of_lag(a), full.of_lag(a) + k * k);
    for (std::size_t q = 0; q < t.pairs.size(); q++) {
        const std::int64_t *p = full.of_pair(q);
        all.insert(all.end(), p, p + k * k * k);
    }
    if (s.changing) {
        tables.chances.reserve(all.size());
        for (std::size_t a = 1; a <= lags; a++) {
            const std::vector<share_sum> f = single_chances(t, s.weighted, a);
            tables.chances.insert(tables.chances.end(), f.begin(), f.end());
        }
        for (std::size_t q = 0; q < t.pairs.size(); q++) {
            const std::vector<share_sum> f = pair_chances(t, s.weighted, q);
            tables.chances.insert(tables.chances.end(), f.begin(), f.end());
        }
    }
    return scan_tables(tables, categories);
}

lag_scan scan_tables(const lag_tables &t, const lag_categories &categories)
{
    lag_scan scan;
    scan.max_lag = t.max_lag;
    scan.categories = categories;
    scan.trials = t.trials;
    scan.tables = t;
    const std::size_t k = static_cast<std::size_t>(t.k);
    if (t.trials == 0 || t.k < 2 || t.counts.size() < k * k)
        return scan;
    // Each trial is in a row of lag 1's table: its columns' sums are the
    // wins, and where the shares changed, the sums of their shares over
    // all the trials.
    std::vector<std::int64_t> won(k, 0);
    std::vector<share_sum> entitled(k, 0);
    const bool changing = !t.chances.empty();
    for (std::size_t e = 0; e < k; e++)
        for (std::size_t c = 0; c < k; c++) {
            won[c] += t.counts[e * k + c];
            if (changing)
                entitled[c] += t.chances[e * k + c];
        }
    columns_of_tests g = columns_of(won, t.trials);
    scan.won = g.won;
    if (changing) {
        scan.changing = true;
        for (std::size_t c = 0; c < k; c++) {
            g.entitled.push_back(share_of(entitled[c]));
            scan.categories.shares[c] = g.entitled[c] / static_cast<double>(t.trials);
        }
    }
    if (g.columns.size() < 2)
        return scan;
    auto counts = [&](int b, std::size_t from) { return t.counts.data() + table_at(t.max_lag, k, b, from); };
    auto chances = [&](int b, std::size_t from) {
        std::vector<double> f;
        if (changing) {
            const share_sum *at = t.chances.data() + table_at(t.max_lag, k, b, from);
            for (std::size_t i = 0; i < k * k * (b == 0 ? 1 : k); i++)
                f.push_back(share_of(at[i]));
        }
        return f;
    };
    judge_tests(scan, g, pairs_of(t.max_lag), counts, chances);
    return scan;
}

}  // namespace lottery
