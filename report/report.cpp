// lottery-report: reads a lottery trace, checks it, and reports whether
// each client got its share of the wins.
//
// usage: lottery-report [--json] [--svg FILE] [TRACE]

#include "trace.h"

#include <boost/math/distributions/chi_squared.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Exit statuses.
const int faulty_trace = 1;
const int trouble = 2;  // bad command line, unreadable input, failed output

const char usage[] = "usage: lottery-report [--json] [--svg FILE] [TRACE]\n";

// The caller builds the whole text, strerror(errno) included, before the fprintf here can change
// errno. As it never returns, callers need no path after it.
[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "lottery-report: %s\n", what.c_str());
    std::exit(trouble);
}

// The running wins at log-spaced numbers of lotteries, for the chart.
struct samples {
    // Entry j is the number of lotteries held at sample j; it goes with row j of wins.
    std::vector<std::int64_t> lotteries;
    std::vector<std::int64_t> wins;  // clients' wins, one row per sample
};

// Appends one count and one full row of wins together, which keeps wins.size() equal to
// lotteries.size() times the number of clients. write_svg() relies on that to index the rows.
void record(samples &s, const trace::reader &r)
{
    s.lotteries.push_back(r.lotteries());
    for (const trace::client &c : r.clients())
        s.wins.push_back(c.wins);
}

// The reader's callback: context is the samples object main() stored in r.context. Each call
// records the present state and then sets the count at which the next one is due.
void take_sample(void *context, trace::reader &r)
{
    record(*static_cast<samples *>(context), r);
    // Every lottery up to 100, then about 47 a decade.
    std::int64_t n = r.lotteries();
    // Rounding up keeps the next count above n: 99 gives 100, 100 gives 105, and 105 gives 110.25,
    // so 111.
    r.notify_at = n < 100 ? n + 1 : static_cast<std::int64_t>(std::ceil(static_cast<double>(n) * 1.05));
}

struct client_stats {
    double expected;  // entitled share: tickets / total
    double observed;  // wins / lotteries; NaN without lotteries
    double z;         // deviation in binomial standard errors; NaN where undefined
};

// The NaN defaults stand for a test that could not be made; the table then shows "-" and the JSON
// null.
struct stats {
    std::vector<client_stats> clients;
    double chi_square = NAN;
    int dof = 0;
    double p_value = NAN;
};

// Compares each client's wins with its share of the tickets, then all clients at once by Pearson's
// chi-square. One entry is pushed per client of the reader, in order, and the printers index both
// lists together. Take 100 lotteries, shares of 0.25 and 0.75, and wins of 30 and 70: chi-square
// is 25 / 25 + 25 / 75 = 1.333 with 1 degree of freedom, and the p-value is about 0.25.
stats compute(const trace::reader &r)
{
    stats s;
    const double n = static_cast<double>(r.lotteries());
    const double total = static_cast<double>(r.total());
    int holders = 0;
    double chi = 0;
    for (const trace::client &c : r.clients()) {
        client_stats cs{};
        cs.expected = static_cast<double>(c.tickets) / total;
        cs.observed = n > 0 ? static_cast<double>(c.wins) / n : NAN;
        double variance = cs.expected * (1 - cs.expected) / n;
        // The variance is zero for a client with no tickets or with all of them, where the outcome
        // is certain and z has no meaning. With a share of 0.25 and 30 wins in 100, z is 0.05 /
        // 0.0433 = 1.155.
        cs.z = n > 0 && variance > 0 ? (cs.observed - cs.expected) / std::sqrt(variance) : NAN;
        if (c.tickets > 0) {
            // Clients without tickets cannot win and take no part in the test.
            holders++;
            // The expected number of wins; it is the divisor below, and positive because this
            // client holds tickets and n is checked.
            double e = n * cs.expected;
            if (n > 0)
                chi += (static_cast<double>(c.wins) - e) * (static_cast<double>(c.wins) - e) / e;
        }
        s.clients.push_back(cs);
    }
    // The wins add up to the lotteries, so one holder's count follows from the others'. A single
    // holder leaves 0 degrees, and the test is skipped.
    s.dof = holders - 1;
    if (n > 0 && s.dof > 0) {
        s.chi_square = chi;
        boost::math::chi_squared_distribution<double> d(s.dof);
        // The complement asks for the upper tail directly; 1 - cdf would lose the digits of a very
        // small p-value.
        s.p_value = boost::math::cdf(boost::math::complement(d, chi));
    }
    return s;
}

// The format must take exactly one double. The result is text so that "-" can fill a column in
// place of a number.
std::string format(const char *how, double x)
{
    if (std::isnan(x))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, how, x);
    return text;
}

std::string json_number(double x)
{
    // JSON has no notation for NaN or infinity, so both become null.
    if (std::isnan(x) || std::isinf(x))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", x);
    return text;
}

void print_table(const trace::reader &r, const stats &s)
{
    std::printf("%6s %12s %10s %12s %10s %10s\n", "client", "tickets", "entitled", "wins", "observed", "z");
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const trace::client &c = r.clients()[i];
        const client_stats &cs = s.clients[i];
        std::printf("%6zu %12lld %10s %12lld %10s %10s\n", i + 1, static_cast<long long>(c.tickets),
                    format("%.6f", cs.expected).c_str(), static_cast<long long>(c.wins),
                    format("%.6f", cs.observed).c_str(), format("%+.3f", cs.z).c_str());
    }
    std::printf("\nlotteries: %lld\n", static_cast<long long>(r.lotteries()));
    std::printf("chi-square: %s with %d degree%s of freedom, p-value %s\n", format("%.4f", s.chi_square).c_str(), s.dof,
                s.dof == 1 ? "" : "s", format("%.4g", s.p_value).c_str());
    std::printf("(entitled = tickets / total; observed = wins / lotteries; z = (observed - entitled) in binomial "
                "standard errors)\n");
}

// The object goes out on one line, with the separator put before every client but the first.
void print_json(const trace::reader &r, const stats &s)
{
    std::printf("{\"lotteries\": %lld, \"clients\": [", static_cast<long long>(r.lotteries()));
    for (std::size_t i = 0; i < s.clients.size(); i++) {
        const trace::client &c = r.clients()[i];
        const client_stats &cs = s.clients[i];
        std::printf("%s{\"tickets\": %lld, \"wins\": %lld, \"expected_share\": %s, \"observed_share\": %s, \"z\": %s}",
                    i == 0 ? "" : ", ", static_cast<long long>(c.tickets), static_cast<long long>(c.wins),
                    json_number(cs.expected).c_str(), json_number(cs.observed).c_str(), json_number(cs.z).c_str());
    }
    std::printf("], \"chi_square\": %s, \"dof\": %d, \"p_value\": %s}\n", json_number(s.chi_square).c_str(), s.dof,
                json_number(s.p_value).c_str());
}

// Labels for the powers of ten on the axis: 10000 is divided once and gives "10k", 1000000 twice
// and gives "1M".
std::string short_count(double n)
{
    static const char *suffix[] = {"", "k", "M", "G", "T", "P", "E"};
    int k = 0;
    // The bound on k keeps it within the seven suffixes; a larger number stays in units of E.
    while (n >= 1000 && k < 6) {
        n /= 1000;
        k++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g%s", n, suffix[k]);
    return text;
}

std::string with_commas(std::int64_t n)
{
    std::string digits = std::to_string(n), out;
    for (std::size_t i = 0; i < digits.size(); i++) {
        // A comma goes where the digits still to come make whole groups of three: 1234567 gets one
        // before index 1 (6 left) and index 4 (3 left), giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Writes the convergence chart: each client's running share of wins against
// the number of lotteries on a log axis, its entitled share dashed, and the
// band of two standard errors around that share.
void write_svg(FILE *f, const trace::reader &r, const samples &sm)
{
    static const char *palette[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"};
    const std::size_t k = r.clients().size();
    const double width = 960, left = 70, plot_w = 620, top = 50, plot_h = 420;
    const double legend_x = left + plot_w + 30;
    // The legend has a row of 22 per client and two more for the dashed line and the band. Up to
    // 18 clients the plot sets the height, 540; with 19 the legend does, 90 + 22 * 21 = 552.
    const double height = std::max(top + plot_h + 70, top + 40 + 22.0 * static_cast<double>(k + 2));
    const double n = static_cast<double>(r.lotteries());
    // The axis runs to the next whole power of ten, so 5000 lotteries give 4 decades. The inner
    // max keeps the logarithm defined for an empty trace, the outer one keeps x() from dividing by
    // zero.
    const double decades = std::max(1.0, std::ceil(std::log10(std::max(n, 1.0))));
    // Needs at least one lottery, which falls on the left edge. With 4 decades, 100 lotteries are
    // at 70 + 620 * 2 / 4 = 380.
    auto x = [&](double lotteries) { return left + plot_w * std::log10(lotteries) / decades; };
    // SVG's y grows downwards, hence the 1 - share: a share of 0.25 is at 50 + 420 * 0.75 = 365.
    // The clamp keeps band edges below 0 or above 1 inside the frame.
    auto y = [&](double share) { return top + plot_h * (1 - std::clamp(share, 0.0, 1.0)); };

    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    std::fprintf(f, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
                    "font-family=\"sans-serif\" font-size=\"13\">\n",
                 width, height, width, height);
    std::fprintf(f, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
    std::fprintf(f, "<text x=\"%.0f\" y=\"28\" font-size=\"17\" text-anchor=\"middle\">Running share of wins over %s "
                    "lotteries</text>\n",
                 left + plot_w / 2, with_commas(r.lotteries()).c_str());

    // Grid and axes.
    std::fprintf(f, "<g stroke=\"#dddddd\" stroke-width=\"1\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", left, y(t / 10.0), left + plot_w,
                     y(t / 10.0));
    // decades is a whole number held in a double, so the last line falls on the right edge.
    for (int d = 0; d <= decades; d++)
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>\n", x(std::pow(10, d)), top,
                     x(std::pow(10, d)), top + plot_h);
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<g font-size=\"12\">\n");
    for (int t = 0; t <= 10; t++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%.1f</text>\n", left - 8, y(t / 10.0) + 4,
                     t / 10.0);
    for (int d = 0; d <= decades; d++)
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x(std::pow(10, d)),
                     top + plot_h + 18, short_count(std::pow(10, d)).c_str());
    std::fprintf(f, "</g>\n");
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"black\"/>\n", left,
                 top, plot_w, plot_h);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">lotteries (log scale)</text>\n",
                 left + plot_w / 2, top + plot_h + 42);
    std::fprintf(f, "<text transform=\"translate(20 %.1f) rotate(-90)\" text-anchor=\"middle\">share of wins</text>\n",
                 top + plot_h / 2);

    // Bands, entitled shares and running shares, one group per client.
    const double total = static_cast<double>(r.total());
    const std::size_t count = sm.lotteries.size();
    for (std::size_t i = 0; i < k; i++) {
        const char *colour = palette[i % 10];
        double p = static_cast<double>(r.clients()[i].tickets) / total;
        std::fprintf(f, "<g class=\"client\" data-client=\"%zu\">\n", i + 1);
        // The band at many points along the axis, upper edge then lower.
        std::string band;
        const int steps = 200;
        // The second pass runs backwards, from right to left, so that the points go round the band
        // as one outline; two passes in the same direction would make the polygon cross itself.
        for (int side = 0; side < 2; side++)
            for (int j = 0; j <= steps; j++) {
                int at = side == 0 ? j : steps - j;
                // Equal steps in the exponent are equal steps on the log axis: with 4 decades,
                // step 100 of 200 is 100 lotteries.
                double lotteries = std::pow(10, decades * at / steps);
                // At a share of 0.25 and 100 lotteries this is 2 * 0.0433 = 0.087, a band from
                // about 0.163 to 0.337. It narrows with the root of the lotteries.
                double e = 2 * std::sqrt(p * (1 - p) / lotteries);
                char point[64];
                std::snprintf(point, sizeof point, "%.1f,%.1f ", x(lotteries), y(side == 0 ? p + e : p - e));
                band += point;
            }
        std::fprintf(f, "<polygon class=\"band\" points=\"%s\" fill=\"%s\" fill-opacity=\"0.12\" stroke=\"none\"/>\n",
                     band.c_str(), colour);
        std::fprintf(f, "<line class=\"entitled\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                        "stroke-width=\"1.5\" stroke-dasharray=\"7 5\"/>\n",
                     left, y(p), left + plot_w, y(p), colour);
        std::string line;
        for (std::size_t j = 0; j < count; j++) {
            double lotteries = static_cast<double>(sm.lotteries[j]);
            // The recorded counts are at least 1, as sampling starts at the first lottery and
            // main() adds a last sample only when there are lotteries. The index picks client i
            // from row j.
            double share = static_cast<double>(sm.wins[j * k + i]) / lotteries;
            char point[64];
            std::snprintf(point, sizeof point, "%.1f,%.1f ", x(lotteries), y(share));
            line += point;
        }
        std::fprintf(f, "<polyline class=\"series\" points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.8\"/>\n",
                     line.c_str(), colour);
        std::fprintf(f, "</g>\n");
    }

    // Legend.
    double ly = top + 10;
    // ly moves on with each client and is used further by the two rows below the loop.
    for (std::size_t i = 0; i < k; i++, ly += 22) {
        double p = static_cast<double>(r.clients()[i].tickets) / total;
        std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"3\"/>\n",
                     legend_x, ly, legend_x + 24, ly, palette[i % 10]);
        std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">client %zu: %lld tickets (%.1f%%)</text>\n", legend_x + 32, ly + 4,
                     i + 1, static_cast<long long>(r.clients()[i].tickets), 100 * p);
    }
    std::fprintf(f, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\" stroke-dasharray=\"7 5\"/>\n",
                 legend_x, ly, legend_x + 24, ly);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">entitled share</text>\n", legend_x + 32, ly + 4);
    ly += 22;
    std::fprintf(f, "<rect x=\"%.1f\" y=\"%.1f\" width=\"24\" height=\"12\" fill=\"black\" fill-opacity=\"0.12\"/>\n",
                 legend_x, ly - 6);
    std::fprintf(f, "<text x=\"%.1f\" y=\"%.1f\">two standard errors</text>\n", legend_x + 32, ly + 4);
    std::fprintf(f, "</svg>\n");
}

}  // namespace

int main(int argc, char **argv)
{
    // The letters are only tags for the switch: the short option string given to getopt_long() is
    // empty, so -j is refused.
    static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                      {"svg", required_argument, nullptr, 's'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    bool json = false;
    const char *svg = nullptr;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'j':
            json = true;
            break;
        case 's':
            svg = optarg;
            break;
        case 'h':
            std::fputs(usage, stdout);
            return 0;
        default:
            std::fputs(usage, stderr);
            return trouble;
        }
    }
    if (argc - optind > 1) {
        std::fprintf(stderr, "lottery-report: more than one trace given\n%s", usage);
        return trouble;
    }
    const char *name = optind < argc ? argv[optind] : nullptr;
    int fd = STDIN_FILENO;
    // A lone "-" means standard input, as does no name at all.
    if (name != nullptr && std::strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY);
        if (fd < 0)
            die(std::string(name) + ": " + std::strerror(errno));
    }
    const char *source = name != nullptr ? name : "standard input";

    trace::reader r;
    samples sm;
    // The hook must be in place before the first feed(). Without --svg no samples are taken and sm
    // stays empty.
    if (svg != nullptr) {
        r.on_lottery = take_sample;
        r.context = &sm;
        r.notify_at = 1;
    }
    static char buffer[1 << 17];
    for (;;) {
        // A read cut short by a signal is tried again, and any other failure ends the run with
        // status 2. The loop ends at the end of the input or as soon as feed() returns false.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            die(std::string(source) + ": " + std::strerror(errno));
        if (n == 0)
            break;
        if (!r.feed(buffer, static_cast<std::size_t>(n)))
            break;
    }
    // Both ways out of the loop lead here, and the statistics are computed only for a trace that
    // passes.
    if (!r.finish()) {
        std::fprintf(stderr, "lottery-report: %s: %s\n", source, r.error().c_str());
        return faulty_trace;
    }
    // The chart ends at the last lottery, wherever the last sample fell.
    if (svg != nullptr && r.lotteries() > 0 && (sm.lotteries.empty() || sm.lotteries.back() != r.lotteries()))
        record(sm, r);

    stats s = compute(r);
    if (json)
        print_json(r, s);
    else
        print_table(r, s);
    if (svg != nullptr) {
        // Opening for writing empties an existing file, so it waits until the trace has been
        // accepted; a faulty one leaves an old chart as it was.
        FILE *f = std::fopen(svg, "w");
        if (f == nullptr)
            die(std::string(svg) + ": " + std::strerror(errno));
        write_svg(f, r, sm);
        // stdio buffers its output, so a full disk may show only at the flush or the close.
        if (std::fflush(f) != 0 || std::ferror(f) || std::fclose(f) != 0)
            die(std::string(svg) + ": " + std::strerror(errno));
    }
    // The report may still be in the buffer here; without this check a failed write could end with
    // status 0.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        die(std::string("standard output: ") + std::strerror(errno));
    return 0;
}
