// A stand-in scheduler for the tests of lottery-study: writes a trace in
// lottery's format for any pool, with draws that are deliberately faulty:
// biased, not random at all, or remembering the waits.  The fair lottery
// the tests compare them with is lottery-fair's.
//
// usage: scheduler biased|stride|memory|weak|lcg SEED LOTTERIES [TICKETS...]
//   biased  as lottery-fair, but 5 of the first client's tickets can never
//           be drawn
//   stride  the draw of lottery k is (SEED + 37 k) modulo the ticket total:
//           shares as exact as they can be, no randomness at all.  (Not
//           stride scheduling, whose trace lottery-fair --stride writes:
//           this one steps through the tickets.)
//   memory  as lottery-fair, but the draws remember the waits: a client
//           with tickets that has lost the last 20 lotteries or more in a
//           row wins the next with its share plus 0.01.  With b such
//           clients, the 0.01 b is taken from the others in proportion to
//           their shares: a client of share p among others whose shares
//           sum to s wins with p (1 - 0.01 b / s).  The winner is chosen
//           with these chances (from the top 53 bits of one value of the
//           generator), then its draw uniformly among its own tickets.
//           Where 0.01 b reaches s the scheduler stops with status 2.
//   weak    as lottery-fair, but seeded with SEED modulo 16: sixteen
//           different traces whatever the seeds, each seed's the same as
//           the seeds' 16 apart.
//   lcg     a weak generator: the 32-bit linear congruential generator
//           x' = 81 x + 12345 modulo 2^32, from x = SEED, the draw
//           x' times the ticket total over 2^32 (its high bits).  The
//           shares are right; each winner leans on the earlier ones.
// The pool defaults to lottery's: 25 100 50.  The generator is
// lottery-fair's, seeded as it seeds it.

#include "splitmix.h"


#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t state;

std::uint64_t next()
{
    return lottery::splitmix64(state);
}

std::uint64_t below(std::uint64_t n)
{
    return lottery::splitmix64_below(state, n);
}

// The memory mode's draw: the winner by the chances the usage describes,
// then one of its tickets; -1 where the others hold too little to give.
long long remembering_draw(const std::vector<long long> &pool, long long total, const std::vector<long long> &lost)
{
    const double rise = 0.01;
    double raised = 0, others = 0;
    for (std::size_t i = 0; i < pool.size(); i++) {
        const double p = static_cast<double>(pool[i]) / static_cast<double>(total);
        if (pool[i] > 0 && lost[i] >= 20)
            raised += rise;
        else
            others += p;
    }
    if (raised >= others)
        return -1;
    const double u = static_cast<double>(next() >> 11) * 0x1p-53;
    double below_u = 0;
    std::size_t w = pool.size();
    for (std::size_t i = 0; i < pool.size(); i++) {
        if (pool[i] == 0)
            continue;
        const double p = static_cast<double>(pool[i]) / static_cast<double>(total);
        below_u += lost[i] >= 20 ? p + rise : p * (1 - raised / others);
        w = i;  // the last client with tickets takes what rounding leaves
        if (u < below_u)
            break;
    }
    long long start = 0;
    for (std::size_t i = 0; i < w; i++)
        start += pool[i];
    return start + static_cast<long long>(below(static_cast<std::uint64_t>(pool[w])));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fputs("usage: scheduler biased|stride|memory|weak|lcg SEED LOTTERIES [TICKETS...]\n", stderr);
        return 2;
    }
    const std::string mode = argv[1];
    const long long seed = std::atoll(argv[2]), lotteries = std::atoll(argv[3]);
    std::vector<long long> pool;
    for (int i = 4; i < argc; i++)
        pool.push_back(std::atoll(argv[i]));
    if (pool.empty())
        pool = {25, 100, 50};
    long long total = 0;
    for (long long t : pool)
        total += t;
    state = lottery::splitmix64_state(mode == "weak" ? (seed % 16 + 16) % 16 : seed);

    std::uint32_t lcg = static_cast<std::uint32_t>(seed);
    std::vector<long long> wins(pool.size(), 0);
    // The lotteries each client has lost in a row, for the memory mode.
    std::vector<long long> lost(pool.size(), 0);
    std::string out;
    auto listing = [&] {
        out += "List: ";
        for (std::size_t i = 0; i < pool.size(); i++)
            out.append("[").append(std::to_string(pool[i])).append(":").append(std::to_string(wins[i])).append("] ");
        out += "\n";
    };
    listing();
    for (long long k = 0; k < lotteries; k++) {
        long long draw;
        if (mode == "biased") {
            draw = static_cast<long long>(below(static_cast<std::uint64_t>(total - 5)));
            if (draw >= pool[0] - 5)
                draw += 5;
        } else if (mode == "weak") {
            draw = static_cast<long long>(below(static_cast<std::uint64_t>(total)));
        } else if (mode == "lcg") {
            lcg = lcg * 81u + 12345u;
            draw = static_cast<long long>((std::uint64_t{lcg} * static_cast<std::uint64_t>(total)) >> 32);
        } else if (mode == "stride") {
            draw = ((seed % total + total) % total + 37 * (k % total)) % total;
        } else if (mode == "memory") {
            draw = remembering_draw(pool, total, lost);
            if (draw < 0) {
                std::fputs("scheduler: memory: the raised chances take more than the other clients hold\n", stderr);
                return 2;
            }
        } else {
            std::fprintf(stderr, "scheduler: unknown mode %s\n", mode.c_str());
            return 2;
        }
        std::size_t w = 0;
        for (long long sum = pool[0]; sum <= draw; sum += pool[++w]) {
        }
        listing();
        out += "winner: " + std::to_string(draw) + " " + std::to_string(pool[w]) + "\n\n";
        wins[w]++;
        for (std::size_t i = 0; i < pool.size(); i++)
            lost[i] = i == w ? 0 : lost[i] + 1;
        if (out.size() > (1 << 16)) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size())
                return 1;
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0)
        return 1;
    return 0;
}
