#!/usr/bin/env bash
# lottery-study-slurm's command line, checked by lottery-study --dry-run
# before anything is written or submitted, with an sbatch of the test's own
# on PATH that notes each call and answers a job id: a study lottery-study
# would refuse is refused with its words and status 2, no folder made and
# nothing submitted; one it takes is submitted as a job array and a merge
# that checks every seed, the default seeds too.
#
# usage: slurm_args_check.sh LOTTERY_STUDY LOTTERY_STUDY_SLURM
set -euo pipefail
LOTTERY_STUDY=$(readlink -f -- "$1")
export LOTTERY_STUDY
script=$(readlink -f -- "$2")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lottery-slurm-args.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cat >"$tmp/bin/sbatch" <<'SBATCH'
#!/bin/sh
echo "$*" >>"$SBATCH_CALLS"
echo 42
SBATCH
chmod +x "$tmp/bin/sbatch"
export SBATCH_CALLS=$tmp/calls PATH=$tmp/bin:$PATH
failures=0
fail() {
    echo "slurm_args: FAILED: $*" >&2
    failures=$((failures + 1))
}

# refused SAID ARG...: status 2, SAID on the first line of standard error,
# the script's usage after it, no folder and no submission.
refused() {
    local said=$1 err status=0
    shift
    err=$(cd "$tmp" && bash "$script" --out study "$@" 2>&1 >/dev/null) || status=$?
    [ "$status" -eq 2 ] || fail "$*: status $status, not 2"
    [ "$(head -n 1 <<<"$err")" = "$said" ] || fail "$*: said '$(head -n 1 <<<"$err")', not '$said'"
    grep -q '^usage: lottery-study-slurm ' <<<"$err" || fail "$*: no usage after the message"
    ! grep -q '^usage: lottery-study ' <<<"$err" || fail "$*: lottery-study's usage shown"
    [ ! -e "$tmp/study" ] || fail "$*: the folder was made"
    [ ! -e "$tmp/calls" ] || fail "$*: sbatch was called: $(cat "$tmp/calls")"
}
refused "lottery-study: --shard: 2000 shards of 1000 seeds would leave some without a seed" --tasks 2000
refused "lottery-study: --shard: 3 shards of 2 seeds would leave some without a seed" --tasks 3 --seeds 1-2
refused "lottery-study: --seeds: '5' is not FIRST-LAST with FIRST <= LAST, both from -2147483648 to 2147483647" \
    --tasks 2 --seeds 5
refused "lottery-study: --lotteries: '0' is not a whole number from 1 to 2147483647" --tasks 2 --lotteries 0
refused "lottery-study: the command holds no {seed}: every seed would run the same" --tasks 2 -- sh -c 'exit 0'
refused "lottery-study: /nonexistent/simulator: No such file or directory" --tasks 2 -- /nonexistent/simulator '{seed}'

# submitted OPTIONS SEEDS ARG...: status 0, two submissions, the tasks'
# options as given and the merge's with the seeds of the whole study.
submitted() {
    local tasks=$1 merge=$2 status=0
    shift 2
    rm -rf "$tmp/study" "$tmp/calls"
    (cd "$tmp" && bash "$script" --out study "$@" >/dev/null) || status=$?
    [ "$status" -eq 0 ] || fail "$*: status $status"
    [ "$(wc -l <"$tmp/calls")" -eq 2 ] || fail "$*: not two submissions: $(cat "$tmp/calls")"
    [ "$(grep '^options=' "$tmp/study/task.sh")" = "options=( $tasks)" ] ||
        fail "$*: task.sh has $(grep '^options=' "$tmp/study/task.sh")"
    [ "$(grep '^options=' "$tmp/study/merge.sh")" = "options=( $merge )" ] ||
        fail "$*: merge.sh has $(grep '^options=' "$tmp/study/merge.sh")"
}
submitted "" "--seeds 1-1000" --tasks 4
submitted "--seeds -5-14 --lotteries 30 " "--seeds -5-14 --lotteries 30" --tasks 20 --seeds -5-14 --lotteries 30

if ((failures > 0)); then
    exit 1
fi
echo "slurm_args: every refusal is lottery-study's, before anything is submitted"
