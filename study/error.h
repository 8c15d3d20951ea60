// Absolute error: how far a client's wins after n decisions stray from
// its entitlement n p, p = tickets / total.  The lottery's is measured
// over the seeds; beside it stand the binomial law's figure, the mean
// error a fair lottery gives, and the error of stride scheduling, the
// deterministic proportional-share scheduler, on the same pool.
//
// Stride scheduling here: after w wins a client's pass is (w + 1) /
// tickets; each decision goes to the client with the smallest pass, the
// first in list order on a tie.  Clients without tickets never run.  Its
// error W - n p lies in (-1, (k - 1) p], k the clients holding tickets;
// the first of them reaches the upper end when it holds most of the
// tickets and the others one each, and on 25 100 50 the error never
// passes 6/7 of a win.
#pragma once

#include <cstdint>
#include <vector>

namespace study {

__extension__ typedef unsigned __int128 wide;

// |wins total - n tickets|, exactly: the error times the total.
wide abs_deviation(std::int64_t wins, std::int64_t n, std::int64_t tickets, std::int64_t total);

// |wins - n tickets / total|, and the mean of `count` of them from the
// sum of their deviations.
double abs_error(std::int64_t wins, std::int64_t n, std::int64_t tickets, std::int64_t total);
double mean_abs_error(wide deviations, std::int64_t total, std::int64_t count);

// E|X - n p| for X binomial with n trials and success chance tickets /
// total, by de Moivre's closed form: 2 n p q times the chance of
// floor(n p) successes in n - 1 trials.
double binomial_abs_error(std::int64_t n, std::int64_t tickets, std::int64_t total);

// Each client's wins after n decisions of stride scheduling, in
// O(clients log clients) whatever n.
std::vector<std::int64_t> stride_wins(const std::vector<std::int64_t> &tickets, std::int64_t n);

// The work the largest errors of stride scheduling may take: `additions`
// for following each client's turns one client at a time (clients - 1 a
// decision), or else `levels` steps of a heap for following the decisions
// in order (about log2 of the clients a decision).
struct stride_budget {
    std::int64_t additions = std::int64_t{1} << 32;
    std::int64_t levels = std::int64_t{1} << 29;
};

// Each client's largest |W - m p| of stride scheduling over m from 1 to
// n, for each n of `points` (increasing): the error's running maximum,
// error[point][client].  The schedule repeats every total / gcd(tickets)
// decisions, so it is followed up to the last point or that period,
// whichever comes first, one client at a time where that takes no more
// than the budget's additions; else decision by decision, for as many
// decisions as the budget's levels allow.  A point past the decisions
// followed gets the largest error over them and the errors at the points
// up to it, a lower bound of the true figure, and is not exact.
struct stride_maxima {
    std::vector<std::vector<double>> error;
    std::vector<bool> exact;  // one per point
};
stride_maxima stride_running_max(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points,
                                 const stride_budget &budget = {});

// The same at the last point alone, in one row, however many points.
stride_maxima stride_max_at_last(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &points);

// The running maximum at `decisions` alone.
std::vector<double> stride_max_abs_error(const std::vector<std::int64_t> &tickets, std::int64_t decisions);

}  // namespace study
