// libFuzzer target for the trace reader: any bytes, fed in pieces whose
// sizes the input's first byte chooses, so that lines split at every kind
// of place.  The reader must never crash, hang or read out of bounds, and
// its verdict must not depend on how the trace is split.

#include "trace.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t piece = data[0] % 64 + 1;
    const char *text = reinterpret_cast<const char *>(data + 1);
    std::size_t n = size - 1;

    trace::reader whole;
    whole.feed(text, n);
    whole.finish();

    trace::reader split;
    for (std::size_t at = 0; at < n; at += piece)
        if (!split.feed(text + at, at + piece < n ? piece : n - at))
            break;
    split.finish();

    if (whole.failed() != split.failed() || whole.error() != split.error() ||
        whole.lotteries() != split.lotteries())
        std::abort();
    return 0;
}
