#include "per_seed.h"

#include "format.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

namespace study {

const char per_seed_header_without_waits[] =
    "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,chi_square,p_value";
const char per_seed_header[] = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,"
                               "chi_square,p_value,memory_chi_square,memory_p_value,waits";

void write_per_seed(FILE *f, const results &r)
{
    const std::size_t k = r.clients();
    std::fprintf(f, "%s\n", per_seed_header);
    for (std::size_t j = 0; j < r.seeds.size(); j++) {
        const seed_result &s = r.seeds[j];
        const std::string chi = lottery::shortest(s.chi_square, ""), p = lottery::shortest(s.p_value, "");
        for (std::size_t i = 0; i < k; i++) {
            const std::int64_t wins = r.wins[j * k + i];
            std::fprintf(f, "%d,%lld,%zu,%lld,%lld,%s,%lld,%s,%s,%s,%s,%s,%s\n", s.seed,
                         static_cast<long long>(r.lotteries), i + 1, static_cast<long long>(r.tickets[i]),
                         static_cast<long long>(wins),
                         lottery::shortest(static_cast<double>(wins) / static_cast<double>(r.lotteries), "").c_str(),
                         static_cast<long long>(r.droughts[j * k + i]),
                         lottery::shortest(r.drought_p[j * k + i], "").c_str(), chi.c_str(), p.c_str(),
                         lottery::shortest(r.memory_chi[j * k + i], "").c_str(),
                         lottery::shortest(r.memory_p[j * k + i], "").c_str(), r.waits[j * k + i].c_str());
        }
    }
}

namespace {

struct row {
    std::int64_t seed, lotteries, client, tickets, wins, drought;
    double drought_p, chi_square, p_value, memory_chi, memory_p;
    std::size_t file;
    std::int64_t line;
};

// A whole number written plainly: no leading zero, no -0.
bool whole(const std::string &field, std::int64_t &v, std::int64_t lo, std::int64_t hi)
{
    const std::size_t sign = !field.empty() && field[0] == '-' ? 1 : 0;
    const bool plain = field.size() <= sign || field[sign] != '0' || field.size() == 1;
    return plain && lottery::whole_number(field.c_str(), lo, hi, v);
}

// A number, or NaN for an empty field; within [lo, hi].
bool real(const std::string &field, double &v, double lo, double hi)
{
    if (field.empty()) {
        v = NAN;
        return true;
    }
    const char *end = field.data() + field.size();
    const auto [p, ec] = std::from_chars(field.data(), end, v);
    return ec == std::errc() && p == end && v >= lo && v <= hi;
}

// Reads one row; on a fault says what is wrong.  With `pooled`, the row
// has the waits' columns, and its waits are added there.
bool parse(const std::string &line, row &r, std::string &why, std::map<std::int64_t, lottery::client_waits> *pooled)
{
    std::vector<std::string> f;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = line.find(',', start);
        f.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    const std::size_t fields = pooled != nullptr ? 13 : 10;
    if (f.size() != fields) {
        why = std::to_string(f.size()) + " fields; a row has " + std::to_string(fields);
        return false;
    }
    const std::int64_t most = INT32_MAX;
    struct check {
        bool ok;
        const char *what;
    };
    const check checks[] = {
        {whole(f[0], r.seed, INT32_MIN, INT32_MAX), "the seed is not a whole number in the signed 32-bit range"},
        {whole(f[1], r.lotteries, 1, most), "the lotteries are not a whole number from 1 to 2147483647"},
        {whole(f[2], r.client, 1, most), "the client is not a whole number from 1"},
        {whole(f[3], r.tickets, 0, 1'000'000'000'000'000'000), "the tickets are not a whole number from 0"},
        {whole(f[4], r.wins, 0, most), "the wins are not a whole number from 0"},
        {whole(f[6], r.drought, 0, most), "the longest drought is not a whole number from 0"},
        {real(f[7], r.drought_p, 0, 1), "the drought's p-value is not a number from 0 to 1"},
        {real(f[8], r.chi_square, 0, INFINITY), "the chi-square is not a number from 0"},
        {real(f[9], r.p_value, 0, 1), "the p-value is not a number from 0 to 1"},
    };
    for (const check &c : checks)
        if (!c.ok) {
            why = c.what;
            return false;
        }
    if (r.wins > r.lotteries || r.drought > r.lotteries) {
        why = "more wins or a longer drought than lotteries";
        return false;
    }
    double share = 0;
    if (!real(f[5], share, 0, 1) || f[5].empty() ||
        share != static_cast<double>(r.wins) / static_cast<double>(r.lotteries)) {
        why = "the observed share is not the wins over the lotteries";
        return false;
    }
    r.memory_chi = r.memory_p = NAN;
    if (pooled == nullptr)
        return true;
    if (!real(f[10], r.memory_chi, 0, INFINITY)) {
        why = "the memory chi-square is not a number from 0";
        return false;
    }
    if (!real(f[11], r.memory_p, 0, 1)) {
        why = "the memory p-value is not a number from 0 to 1";
        return false;
    }
    // The waits must account for the row's wins, fit in its lotteries and
    // give its longest drought, counting the stretch after the last win.
    lottery::wait_list waits;
    if (!lottery::read_waits_text(f[12], waits, why))
        return false;
    std::int64_t count = 0, longest = -1;
    long double trials = 0;
    for (const auto &[wait, n] : waits) {
        // Counts past any the row could hold stop at the largest.
        if (__builtin_add_overflow(count, n, &count))
            count = INT64_MAX;
        trials += (static_cast<long double>(wait) + 1) * static_cast<long double>(n);
        longest = wait;
    }
    if (count != r.wins) {
        why = "the waits count " + std::to_string(count) + " wins; the row has " + std::to_string(r.wins);
        return false;
    }
    if (trials > static_cast<long double>(r.lotteries)) {
        why = "the waits and their wins take more than the " + std::to_string(r.lotteries) + " lotteries";
        return false;
    }
    const std::int64_t unfinished = r.lotteries - static_cast<std::int64_t>(trials);
    if (std::max(longest, unfinished) != r.drought) {
        why = "the waits give a longest drought of " + std::to_string(std::max(longest, unfinished)) +
              "; the row has " + std::to_string(r.drought);
        return false;
    }
    lottery::client_waits &pool = (*pooled)[r.client];
    for (const auto &[wait, n] : waits)
        pool.complete.add(wait, n);
    if (unfinished > 0)
        pool.unfinished.add(unfinished);
    return true;
}

bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

}  // namespace

bool read_per_seed(const std::vector<std::string> &files, results &out, std::string &why, bool &unreadable,
                   std::string &note)
{
    unreadable = false;
    std::vector<row> rows;
    std::map<std::int64_t, lottery::client_waits> pooled;  // by client
    bool waits_known = true;
    for (std::size_t file = 0; file < files.size(); file++) {
        const std::string &name = files[file];
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            why = name + ": " + std::strerror(errno);
            unreadable = true;
            return false;
        }
        std::string line;
        std::int64_t number = 0;
        bool with_waits = true;
        while (std::getline(in, line)) {
            number++;
            if (number == 1) {
                with_waits = line == per_seed_header;
                if (!with_waits && line != per_seed_header_without_waits) {
                    why = name + ": line 1: not the header of a per-seed file (" + per_seed_header + ")";
                    return false;
                }
                if (!with_waits && waits_known) {
                    waits_known = false;
                    note = name + ": written without the waits between wins: their figures are null";
                }
                continue;
            }
            row r{};
            if (!parse(line, r, why, with_waits ? &pooled : nullptr)) {
                why = name + ": line " + std::to_string(number) + ": " + why;
                return false;
            }
            r.file = file;
            r.line = number;
            rows.push_back(r);
        }
        if (in.bad()) {
            why = name + ": " + std::strerror(errno);
            unreadable = true;
            return false;
        }
        if (number == 0) {
            why = name + ": the file is empty: no header";
            return false;
        }
    }
    if (rows.empty()) {
        why = files.back() + ": no rows";
        return false;
    }

    std::stable_sort(rows.begin(), rows.end(),
                     [](const row &a, const row &b) { return a.seed != b.seed ? a.seed < b.seed : a.client < b.client; });
    auto where = [&](const row &r) { return files[r.file] + ": line " + std::to_string(r.line) + ": "; };
    const row &first = rows.front();
    out = results{};
    out.lotteries = first.lotteries;
    out.waits_known = waits_known;
    for (std::size_t at = 0; at < rows.size();) {
        // The rows of one seed: clients 1 to k, each once.
        std::size_t end = at;
        while (end < rows.size() && rows[end].seed == rows[at].seed)
            end++;
        const row &lead = rows[at];
        std::int64_t wins = 0;
        for (std::size_t j = at; j < end; j++) {
            const row &r = rows[j];
            const std::int64_t client = static_cast<std::int64_t>(j - at) + 1;
            if (r.client < client) {
                const row &other = rows[j - 1];
                why = where(r) + "seed " + std::to_string(r.seed) + " client " + std::to_string(r.client) +
                      " is given twice (also at " + files[other.file] + ": line " + std::to_string(other.line) + ")";
                return false;
            }
            if (r.client > client) {
                why = where(r) + "seed " + std::to_string(r.seed) + " has no row for client " + std::to_string(client);
                return false;
            }
            if (r.lotteries != out.lotteries) {
                why = where(r) + "seed " + std::to_string(r.seed) + " has " + std::to_string(r.lotteries) +
                      " lotteries; seed " + std::to_string(first.seed) + " has " + std::to_string(out.lotteries);
                return false;
            }
            if (!same(r.chi_square, lead.chi_square) || !same(r.p_value, lead.p_value)) {
                why = where(r) + "seed " + std::to_string(r.seed) + "'s rows give different chi-squares or p-values";
                return false;
            }
            if (r.tickets == 0 && r.wins > 0) {
                why = where(r) + "client " + std::to_string(r.client) + " wins without tickets";
                return false;
            }
            wins += r.wins;
        }
        const std::size_t k = end - at;
        if (out.seeds.empty()) {
            std::int64_t total = 0;
            for (std::size_t j = at; j < end; j++) {
                out.tickets.push_back(rows[j].tickets);
                total += rows[j].tickets;
                if (total > 1'000'000'000'000'000'000) {
                    why = where(rows[j]) + "the pool holds more than 10^18 tickets";
                    return false;
                }
            }
            if (total == 0) {
                why = where(lead) + "the pool holds no tickets";
                return false;
            }
        } else {
            bool pool = k == out.clients();
            for (std::size_t j = at; pool && j < end; j++)
                pool = rows[j].tickets == out.tickets[j - at];
            if (!pool) {
                std::vector<std::int64_t> these;
                for (std::size_t j = at; j < end; j++)
                    these.push_back(rows[j].tickets);
                why = where(lead) + "seed " + std::to_string(lead.seed) + "'s pool (tickets " + tickets_text(these) +
                      ") differs from seed " + std::to_string(first.seed) + "'s (tickets " + tickets_text(out.tickets) + ")";
                return false;
            }
        }
        if (wins != out.lotteries) {
            why = where(rows[end - 1]) + "seed " + std::to_string(lead.seed) + "'s wins add up to " +
                  std::to_string(wins) + ", not to its " + std::to_string(out.lotteries) + " lotteries";
            return false;
        }
        seed_result s;
        s.seed = static_cast<std::int32_t>(lead.seed);
        s.chi_square = lead.chi_square;
        s.p_value = lead.p_value;
        out.seeds.push_back(s);
        for (std::size_t j = at; j < end; j++) {
            out.wins.push_back(rows[j].wins);
            out.droughts.push_back(rows[j].drought);
            out.drought_p.push_back(rows[j].drought_p);
            out.memory_chi.push_back(rows[j].memory_chi);
            out.memory_p.push_back(rows[j].memory_p);
        }
        at = end;
    }
    // Every seed has the same clients, 1 to k, which the waits were added under.
    out.pooled.resize(out.clients());
    if (waits_known)
        for (auto &[client, w] : pooled)
            out.pooled[static_cast<std::size_t>(client - 1)] = std::move(w);
    return true;
}

}  // namespace study
