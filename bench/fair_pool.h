// What the benchmarks of a test's size share: reading a pool from words
// such as "1..100 250", and the holder of every ticket, so that a fair
// draw is one look-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A whole number, the whole of s.
inline bool whole(const char *s, long long &v)
{
    char *end = nullptr;
    v = std::strtoll(s, &end, 10);
    return end != s && *end == '\0';
}

// The pool of words[0..count): each a number of tickets or a range
// FROM..TO of clients with those tickets, up to 1,000,000 each; `named`
// the words as given.  False for a word that is neither.
inline bool read_pool(char **words, int count, std::vector<std::int64_t> &pool, std::string &named)
{
    for (int i = 0; i < count; i++) {
        long long from = 0, to = 0;
        const char *dots = std::strstr(words[i], "..");
        if (dots != nullptr) {
            const std::string first(words[i], static_cast<std::size_t>(dots - words[i]));
            if (!whole(first.c_str(), from) || !whole(dots + 2, to))
                return false;
        } else if (!whole(words[i], from)) {
            return false;
        } else {
            to = from;
        }
        if (from <= 0 || to < from || to > 1000000)
            return false;
        for (long long t = from; t <= to; t++)
            pool.push_back(t);
        if (!named.empty())
            named += ' ';
        named += words[i];
    }
    return true;
}

// The client of every ticket, in list order.
inline std::vector<std::uint32_t> holders(const std::vector<std::int64_t> &pool)
{
    std::vector<std::uint32_t> holder;
    for (std::size_t c = 0; c < pool.size(); c++)
        holder.insert(holder.end(), static_cast<std::size_t>(pool[c]), static_cast<std::uint32_t>(c));
    return holder;
}

}  // namespace bench
