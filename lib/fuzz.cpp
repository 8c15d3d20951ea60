// libFuzzer target for the trace reader: any bytes, fed in pieces whose
// sizes the input's first byte chooses, so that lines split at every kind
// of place.  Where that byte's top bit is set, the second byte is a seed
// and every draw is checked against it too.  The reader must never crash,
// hang or read out of bounds, and its verdict must not depend on how the
// trace is split.

#include "trace.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool seeded = (data[0] & 0x80) != 0;
    if (seeded && size < 2)
        return 0;
    const std::size_t piece = data[0] % 64 + 1, skip = seeded ? 2 : 1;
    const std::uint32_t seed = seeded ? data[1] : 0;
    const char *text = reinterpret_cast<const char *>(data + skip);
    const std::size_t n = size - skip;

    // One after the other: a seeded reader takes the process's generator.
    trace::reader whole;
    if (seeded)
        whole.check_draws(seed);
    whole.feed(text, n);
    whole.finish();

    trace::reader split;
    if (seeded)
        split.check_draws(seed);
    for (std::size_t at = 0; at < n; at += piece)
        if (!split.feed(text + at, at + piece < n ? piece : n - at))
            break;
    split.finish();

    if (whole.failed() != split.failed() || whole.error() != split.error() ||
        whole.lotteries() != split.lotteries())
        std::abort();
    return 0;
}
