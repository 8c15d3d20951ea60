#include "format.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace lottery {

bool whole_number(const char *text, std::int64_t lo, std::int64_t hi, std::int64_t &value)
{
    const char *p = text;
    const bool negative = *p == '-';
    if (negative)
        p++;
    if (*p == '\0')
        return false;
    std::int64_t v = 0;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10)
            return false;
        v = v * 10 + (*p - '0');
    }
    v = negative ? -v : v;
    if (v < lo || v > hi)
        return false;
    value = v;
    return true;
}

std::string with_commas(std::int64_t n)
{
    std::string digits = std::to_string(n), out;
    const std::size_t sign = n < 0 ? 1 : 0;
    for (std::size_t i = 0; i < digits.size(); i++) {
        if (i > sign && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string cell(const char *how, double x)
{
    if (std::isnan(x))
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, how, x);
    return text;
}

std::string json_number(double x)
{
    if (!std::isfinite(x))
        return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", x);
    return text;
}

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    for (char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string shortest(double x, const char *undefined)
{
    if (!std::isfinite(x))
        return undefined;
    char text[64];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, x);
    return std::string(text, ec == std::errc() ? end : text);
}

std::string shell_words(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty())
            out += ' ';
        const bool plain = !w.empty() && w.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                             "0123456789-_./=:,+@%{}") == std::string::npos;
        if (plain) {
            out += w;
            continue;
        }
        out += '\'';
        for (char c : w)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        out += '\'';
    }
    return out;
}

bool flush_stdout(const char *program)
{
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno != 0 ? errno : EIO));
    return false;
}

std::string clock(double seconds)
{
    long s = static_cast<long>(seconds + 0.5);
    char text[64];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string short_count(double n)
{
    static const char *suffix[] = {"", "k", "M", "G", "T", "P", "E"};
    int k = 0;
    while (n >= 1000 && k < 6) {
        n /= 1000;
        k++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g%s", n, suffix[k]);
    return text;
}

}  // namespace lottery
