// lottery-report: reads a lottery trace, checks it, and reports whether
// each client got its share of the wins.
//
// usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--seed N] [TRACE]

#include "analysis.h"
#include "output.h"
#include "trace.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <unistd.h>

namespace {

// Exit statuses.
const int faulty_trace = 1;
const int trouble = 2;  // bad command line, unreadable input, failed output

const char usage[] = "usage: lottery-report [--json] [--svg FILE] [--csv FILE] [--seed N] [TRACE]\n";

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "lottery-report: %s\n", what.c_str());
    std::exit(trouble);
}

// A seed as lottery takes it, but strictly: an optional minus sign and
// decimal digits within the signed 32-bit range, nothing else.
bool parse_seed(const char *text, std::int32_t &seed)
{
    const char *p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p == '\0')
        return false;
    long long v = 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > 1LL << 31)
            return false;
    }
    v = negative ? -v : v;
    if (v < INT32_MIN || v > INT32_MAX)
        return false;
    seed = static_cast<std::int32_t>(v);
    return true;
}

// Writes a whole output file with the given writer, or dies.
template <class Writer>
void write_file(const char *path, Writer write)
{
    FILE *f = std::fopen(path, "w");
    if (f == nullptr)
        die(std::string(path) + ": " + std::strerror(errno));
    write(f);
    if (std::fflush(f) != 0 || std::ferror(f) || std::fclose(f) != 0)
        die(std::string(path) + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char **argv)
{
    static const option options[] = {{"json", no_argument, nullptr, 'j'},
                                      {"svg", required_argument, nullptr, 's'},
                                      {"csv", required_argument, nullptr, 'c'},
                                      {"seed", required_argument, nullptr, 'r'},
                                      {"help", no_argument, nullptr, 'h'},
                                      {nullptr, 0, nullptr, 0}};
    bool json = false, seeded = false;
    const char *svg = nullptr, *csv = nullptr;
    std::int32_t seed = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (opt) {
        case 'j':
            json = true;
            break;
        case 's':
            svg = optarg;
            break;
        case 'c':
            csv = optarg;
            break;
        case 'r':
            if (!parse_seed(optarg, seed)) {
                std::fprintf(stderr, "lottery-report: --seed: '%s' is not a whole number from %d to %d\n%s", optarg,
                             INT32_MIN, INT32_MAX, usage);
                return trouble;
            }
            seeded = true;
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
    if (name != nullptr && std::strcmp(name, "-") != 0) {
        fd = open(name, O_RDONLY);
        if (fd < 0)
            die(std::string(name) + ": " + std::strerror(errno));
    }
    const char *source = name != nullptr ? name : "standard input";

    trace::reader r;
    report::samples sm;
    if (svg != nullptr || csv != nullptr)
        report::sample_while_reading(r, sm);
    if (seeded)
        r.check_draws(static_cast<std::uint32_t>(seed));
    static char buffer[1 << 17];
    for (;;) {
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
    if (!r.finish()) {
        std::fprintf(stderr, "lottery-report: %s: %s\n", source, r.error().c_str());
        return faulty_trace;
    }
    report::end_samples(sm, r);

    report::stats s = report::compute(r);
    if (json)
        report::print_json(stdout, r, s);
    else
        report::print_table(stdout, r, s);
    if (svg != nullptr)
        write_file(svg, [&](FILE *f) { report::write_svg(f, r, sm); });
    if (csv != nullptr)
        write_file(csv, [&](FILE *f) { report::write_csv(f, r, sm); });
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        die(std::string("standard output: ") + std::strerror(errno));
    return 0;
}
