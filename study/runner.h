// Running the study's command for every seed, J at a time.  Each command
// runs in its own process group with standard input from /dev/null, its
// standard output read through a pipe by the trace reader, its standard
// error passed on in whole lines after its seed.  The first fault, or any
// of the plan's stopping signals (for lottery-study every signal that
// ends a program from outside, lib/signals.h's stopping_signals(), but
// those it was started with ignored), stops the study: no command is
// started after it, and every running one is ended (its whole process
// group) and reaped.  What becomes of each trace is its keeper's affair.
#pragma once

#include "analysis.h"
#include "lags.h"
#include "plan.h"
#include "results.h"
#include "trace.h"

#include <cstdint>
#include <string>

namespace study {

struct outcome {
    std::string fault;  // "seed 7: ...": the first fault; empty without one
    int signal = 0;     // the signal that stopped the study, if any
};

// What the study makes of the traces, told by the threads that read
// them, many at once.  A false return is a fault of the seed, which
// stops the study.
class keeper {
public:
    virtual ~keeper() = default;
    // Whether each trace's running wins are to be sampled for add().
    virtual bool wants_samples() const = 0;
    // A seed's pool, once its trace has listed its clients and before it
    // is read further.  It may wait (for another seed's) until stop().
    virtual bool pool(std::int32_t seed, const trace::reader &rd, std::string &fault) = 0;
    // A seed's whole trace, sound and of the lotteries asked for, its
    // scan of lags where the plan asks for one (null otherwise) and the
    // hash of its winners.
    virtual bool add(std::int32_t seed, const trace::reader &rd, const lottery::samples &sm,
                     const lottery::lag_scan *lags, const trace_hash &hash, std::string &fault) = 0;
    // The study is stopping (told once or more): pool() waits no more.
    virtual void stop() = 0;
};

// Runs every seed of the plan, each trace handed to the keeper.  With the
// plan's builtin, each seed's lotteries are held by lottery's own rule in
// the runner's threads instead (builtin.h), and handed to the keeper as a
// trace's; the command runs only for the seeds checked, and a seed whose
// trace gives other figures than the simulation is a fault.
outcome run(const plan &p, keeper &k);

// Whether --builtin checks the seed against its command: the first, the
// last and one in builtin_check_every; and how many seeds it checks.
bool checked(const plan &p, std::int32_t seed);
std::int64_t builtin_checks(const plan &p);

}  // namespace study
