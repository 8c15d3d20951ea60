/*
 * Turns numbers, strings and lengths of time into the text that tables, JSON, messages and
 * commands need, and reads whole numbers back strictly. The functions keep no state and build on
 * each other: plain_whole_number() narrows whole_number(), the cells with a width or a p-value
 * start from the plain cell(), and json_number() goes through shortest() to append_shortest().
 * Undefined values get a text of their own, such as "-" or null, instead of printf's "nan".
 * flush_stdout() alone does input or output.
 */
#include "format.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace lottery {

bool whole_number(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t &value)
{
    std::int64_t v = 0;
    const char *end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, v);
    // from_chars takes no leading space or plus sign and reports an empty text or an overflow as
    // an error; at != end refuses anything left over, as in "12x". On every refusal value is left
    // as it was.
    if (error != std::errc() || at != end || v < lo || v > hi)
        return false;
    value = v;
    return true;
}

bool plain_whole_number(std::string_view text, std::int64_t lo, std::int64_t hi, std::int64_t &value)
{
    const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
    // Wants a digit's place after the sign, and a leading 0 only as the whole number: "0" passes,
    // while "-", "007" and "-0" do not. Whether the characters are digits at all is left to
    // whole_number().
    const bool plain = text.size() > sign && (text[sign] != '0' || text.size() == sign + 1) &&
                       !(sign == 1 && text == "-0");
    return plain && whole_number(text, lo, hi, value);
}

std::string not_a_whole_number(std::string_view name, std::string_view quoted, std::int64_t lo, std::int64_t hi)
{
    std::string what(name);
    what.append(": ").append(quoted).append(" is not a whole number from ");
    what.append(std::to_string(lo)).append(" to ").append(std::to_string(hi));
    return what;
}

std::string with_commas(std::int64_t n)
{
    std::string digits = std::to_string(n), out;
    const std::size_t sign = n < 0 ? 1 : 0;
    for (std::size_t i = 0; i < digits.size(); i++) {
        // A comma goes where a multiple of three characters remains, but not right after the sign:
        // -123456 becomes -123,456, not -,123,456.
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

std::string cell(const char *how, double x, std::size_t width)
{
    std::string text = cell(how, x);
    // Gives up one digit at a time: 1e9 by "%.2f" takes 13 characters, and for a width of 9 the
    // loop stops at "1.000e+09". With no digits left to drop, the text stays wider than asked.
    for (int digits = 6; text.size() > width && digits >= 0; digits--) {
        char shorter[64];
        std::snprintf(shorter, sizeof shorter, "%.*e", digits, x);
        text = shorter;
    }
    return text;
}

std::string p_value_cell(const char *how, double p, double log10_p)
{
    // Written as a negation so that a NaN p also goes to cell() and becomes "-". Without a finite
    // logarithm p is all there is to print.
    if (!(p < 1e-300) || !std::isfinite(log10_p))
        return cell(how, p);
    // Two significant digits of 10^log10_p: m x 10^e with 1 <= m < 10.
    double e = std::floor(log10_p);
    // For log10_p = -4522.5, e is -4523 and 10^0.5 = 3.16 rounds to 3.2, giving "3.2e-4523".
    double m = std::round(std::pow(10.0, log10_p - e) * 10) / 10;
    // Rounding can reach 10: -400.001 gives 9.98, rounded to 10.0, which is written 1.0e-400.
    if (m >= 10) {
        m /= 10;
        e += 1;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1fe%.0f", m, e);
    return text;
}

std::string json_number(double x)
{
    return shortest(x, "null");
}

namespace {

// How many bytes of text from p make one piece: a well-formed UTF-8
// sequence (`valid`), or what is replaced by one U+FFFD as jq replaces it.
// A byte that cannot start a sequence is a piece alone; a sequence cut
// short is one piece up to where it stops; one that reads as an overlong
// form, a surrogate or a code point past U+10FFFF is one piece whole.
std::size_t utf8_piece(const unsigned char *p, std::size_t n, bool &valid)
{
    const unsigned char c = p[0];
    // 0x80 to 0xc1 and 0xf5 to 0xff start no sequence: continuation bytes, overlong two-byte forms
    // and code points past the last.
    const std::size_t length = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    valid = false;
    if (length == 0)
        return 1;
    std::uint32_t code = c & (length == 2 ? 0x1fu : length == 3 ? 0x0fu : 0x07u);
    std::size_t i = 1;
    // Each continuation byte adds six bits: e2 82 ac gives 0x2, 0x82, then 0x20ac. The test of n
    // keeps the read within the text.
    for (; i < length && i < n && (p[i] & 0xc0) == 0x80; i++)
        code = code << 6 | (p[i] & 0x3fu);
    if (i < length)
        return i;
    // The least code point that needs this length; a smaller one is overlong. The bytes ed a0 80
    // pass the loop but give 0xd800, a surrogate, and are refused here.
    const std::uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    valid = code >= least && code <= 0x10ffff && (code < 0xd800 || code > 0xdfff);
    return length;
}

}  // namespace

std::string json_string(const std::string &text)
{
    std::string out = "\"";
    // Read as unsigned, since with a signed char the bytes from 0x80 on would compare as less than
    // 0x20.
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
            i++;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            i++;
        } else {
            // Bytes that are not UTF-8 become U+FFFD, as jq writes them.
            bool valid = false;
            const std::size_t length = utf8_piece(p + i, text.size() - i, valid);
            if (valid)
                out.append(text, i, length);
            else
                out += "\xef\xbf\xbd";
            // A piece is at least one byte, so the loop moves on whatever the bytes are.
            i += length;
        }
    }
    return out + "\"";
}

void append_shortest(std::string &text, double x, const char *undefined)
{
    if (!std::isfinite(x)) {
        text += undefined;
        return;
    }
    char digits[64];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, x);
    // On an error from to_chars nothing is appended; 64 characters are more than the shortest form
    // of a double takes.
    text.append(digits, ec == std::errc() ? end : digits);
}

std::string shortest(double x, const char *undefined)
{
    std::string text;
    append_shortest(text, x, undefined);
    return text;
}

std::string shell_words(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words) {
        if (!out.empty())
            out += ' ';
        // An empty word is not plain: unquoted, it would vanish from the command.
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
    // ferror also catches a write that failed earlier, after which this flush may succeed. errno
    // may then be 0, and EIO stands in for it.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return true;
    std::fprintf(stderr, "%s: standard output: %s\n", program, std::strerror(errno != 0 ? errno : EIO));
    return false;
}

std::string clock(double seconds)
{
    // Rounded to whole seconds before it is split, so that 59.5 becomes 1:00 and not 0:60.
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
    // Stops at the last suffix, so 1e21 is written 1000E. %g then drops trailing zeros: 1500 gives
    // 1.5k.
    while (n >= 1000 && k < 6) {
        n /= 1000;
        k++;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%g%s", n, suffix[k]);
    return text;
}

std::string lotteries_text(std::int64_t n)
{
    return with_commas(n) + (n == 1 ? " lottery" : " lotteries");
}

}  // namespace lottery
