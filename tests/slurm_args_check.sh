#!/usr/bin/env bash
# lottery-study-slurm's command line, checked by lottery-study --dry-run
# before anything is written or submitted, with an sbatch and a squeue of
# the test's own on PATH: a study lottery-study would refuse is refused
# with its words and status 2, no folder made and nothing submitted; one it
# takes is submitted as a job array and a merge that checks every seed, the
# default seeds too.  Every spelling of an option the script sets itself is
# refused in --sbatch; a folder that cannot be written, or whose recorded
# jobs are still queued or running, is refused with status 2; --wait takes
# a summary for done only when its own merge wrote it.
#
# usage: slurm_args_check.sh LOTTERY_STUDY LOTTERY_STUDY_SLURM
set -euo pipefail
LOTTERY_STUDY=$(readlink -f -- "$1")
export LOTTERY_STUDY
script=$(readlink -f -- "$2")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lottery-slurm-args.XXXXXX")
root=false
[ "$(id -u)" -ne 0 ] || root=true
trap '! $root || chattr -R -i "$tmp" 2>/dev/null; chmod -R u+w "$tmp"; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
# sbatch notes each call and answers job 42, then 43, and so on (with
# ";CLUSTER" after it when SBATCH_CLUSTER is set).  When SUMMARY_BY is set,
# the merge's submission stands for a merge that has run at once: the
# summary is written, and summary.job names SUMMARY_BY ("self": the merge).
cat >"$tmp/bin/sbatch" <<'SBATCH'
#!/bin/bash
echo "$*" >>"$SBATCH_CALLS"
id=$((41 + $(wc -l <"$SBATCH_CALLS")))
script=${!#}
if [ -n "${SUMMARY_BY:-}" ] && [[ $script == */merge.sh ]]; then
    dir=${script%/merge.sh}
    echo table >"$dir/summary.txt"
    echo '{}' >"$dir/summary.json"
    by=$SUMMARY_BY
    [ "$by" != self ] || by=$id
    echo "$by" >"$dir/summary.job"
fi
echo "$id${SBATCH_CLUSTER:+;$SBATCH_CLUSTER}"
SBATCH
# squeue notes each call and answers, for --jobs=ID, the lines "ID STATE"
# of the file SQUEUE_STATES as STATE (or "0 STATE" for the format %K %T),
# "Invalid job id specified" when there are none, and fails with another
# message for a job whose state is "down".
cat >"$tmp/bin/squeue" <<'SQUEUE'
#!/bin/bash
echo "$*" >>"$SQUEUE_CALLS"
job= format=
for word; do
    case $word in
    --jobs=*) job=${word#--jobs=} ;;
    --format=*) format=${word#--format=} ;;
    esac
done
states=$(awk -v job="$job" '$1 == job { print $2 }' "$SQUEUE_STATES" 2>/dev/null)
if [ -z "$states" ]; then
    echo "slurm_load_jobs error: Invalid job id specified" >&2
    exit 1
fi
if [ "$states" = down ]; then
    echo "slurm_load_jobs error: Unable to contact slurm controller (connect failure)" >&2
    exit 1
fi
while read -r state; do
    if [ "$format" = '%K %T' ]; then echo "0 $state"; else echo "$state"; fi
done <<<"$states"
SQUEUE
chmod +x "$tmp/bin/sbatch" "$tmp/bin/squeue"
export SBATCH_CALLS=$tmp/calls SQUEUE_CALLS=$tmp/squeue-calls SQUEUE_STATES=$tmp/states PATH=$tmp/bin:$PATH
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

# Every spelling sbatch reads as an option set here: the long options
# whole, with a value joined or not, their abbreviations (sbatch takes any
# prefix no other of its options starts with, and calls the others
# ambiguous), the short ones alone, with a value, and after short options
# that take none.
rm -rf "$tmp/study" "$tmp/calls"
while read -r word means; do
    refused "lottery-study-slurm: --sbatch: '$word' is read by sbatch as $means, which lottery-study-slurm sets itself" \
        --tasks 2 --sbatch "$word"
done <<'EOF'
--array --array
--array=0-3 --array
--arr=0 --array
--ar --array
--a=0 --array
--output=x --output
--ou=x --output
--o=x --output
--error=x --error
--er=x --error
--dependency=afterok:1 --dependency
--dep=afterok:1 --dependency
--d=afterok:1 --dependency
--kill-on-invalid-dep=no --kill-on-invalid-dep
--k=no --kill-on-invalid-dep
--parsable --parsable
--pars --parsable
--wait --wait
--wa --wait
--wrap=true --wrap
--wr=true --wrap
--w --wait or --wrap
-a -a
-a0 -a
-a=0 -a
-Ha0 -a
-kQsvOa1 -a
-o -o
-ox.out -o
-e -e
-Herr.out -e
-d -d
-dafterok:1 -d
-W -W
-vW -W
EOF
refused "lottery-study-slurm: --sbatch: '--array' is read by sbatch as --array, which lottery-study-slurm sets itself" \
    --tasks 2 --sbatch --array --sbatch 0-3
refused "lottery-study-slurm: --sbatch: '--ar' is read by sbatch as --array, which lottery-study-slurm sets itself" \
    --tasks 2 --sbatch=--ar --sbatch=-5

# Words that only look like those: options of their own, and short options
# whose value holds the letters.  Both submissions carry them.
for word in --wait-all-nodes=1 --dea=now --account=a --open-mode=append --exclusive -Jaoed -pdebug -t5 -kJx-a; do
    rm -rf "$tmp/study" "$tmp/calls"
    status=0
    (cd "$tmp" && bash "$script" --out study --tasks 2 --sbatch "$word" >/dev/null) || status=$?
    [ "$status" -eq 0 ] || fail "--sbatch $word: status $status"
    [ "$(grep -cF -- " $word " "$tmp/calls")" -eq 2 ] || fail "--sbatch $word: not passed twice: $(cat "$tmp/calls")"
done

# A folder that cannot be written: status 2, in the script's own words,
# nothing submitted.  As root, whom no mode stops, the folder is made
# immutable.
lock() { if $root; then chattr +i "$@"; else chmod a-w "$@"; fi; }
unlock() { if $root; then chattr -i "$@"; else chmod u+w "$@"; fi; }
for where in "" /parts /logs; do
    rm -rf "$tmp/study" "$tmp/calls"
    mkdir -p "$tmp/study/parts" "$tmp/study/logs"
    if ! lock "$tmp/study$where" 2>/dev/null; then
        echo "slurm_args: not checked: $tmp/study$where cannot be made unwritable here"
        continue
    fi
    status=0
    err=$(cd "$tmp" && bash "$script" --out study --tasks 2 2>&1 >/dev/null) || status=$?
    unlock "$tmp/study$where"
    [ "$status" -eq 2 ] || fail "unwritable study$where: status $status, not 2: $err"
    [[ $err =~ ^"lottery-study-slurm: $tmp/study$where: cannot be written: "(Permission denied|Operation not permitted)$ ]] ||
        fail "unwritable study$where: said '$err'"
    [ ! -e "$tmp/calls" ] || fail "unwritable study$where: sbatch was called"
done
# A folder that cannot be made, under a file.
rm -rf "$tmp/calls"
touch "$tmp/file"
status=0
err=$(cd "$tmp" && bash "$script" --out file/study --tasks 2 2>&1 >/dev/null) || status=$?
[ "$status" -eq 2 ] || fail "a folder under a file: status $status, not 2: $err"
[ "$err" = "lottery-study-slurm: file/study: the folder cannot be made: Not a directory" ] ||
    fail "a folder under a file: said '$err'"
[ ! -e "$tmp/calls" ] || fail "a folder under a file: sbatch was called"
if $root; then
    # A part of the earlier study that cannot be removed.
    rm -rf "$tmp/study" "$tmp/calls"
    mkdir -p "$tmp/study/parts" "$tmp/study/logs"
    touch "$tmp/study/parts/0.csv"
    if chattr +i "$tmp/study/parts/0.csv" 2>/dev/null; then
        status=0
        err=$(cd "$tmp" && bash "$script" --out study --tasks 2 2>&1 >/dev/null) || status=$?
        chattr -i "$tmp/study/parts/0.csv"
        [ "$status" -eq 2 ] || fail "a part that cannot be removed: status $status, not 2: $err"
        [ "$err" = "lottery-study-slurm: $tmp/study: the earlier study's files cannot be removed: Operation not permitted" ] ||
            fail "a part that cannot be removed: said '$err'"
        [ ! -e "$tmp/calls" ] || fail "a part that cannot be removed: sbatch was called"
    fi
fi

# The folder of a study whose jobs (42 and 43, recorded in study/jobs) are
# in STATES: refused, status 2, naming the ones still queued or running,
# the folder left as it is and nothing submitted; or taken, the new jobs
# recorded instead.
rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && bash "$script" --out study --tasks 3 >/dev/null) || fail "the first study was not submitted"
[ "$(cat "$tmp/study/jobs")" = "array 42
merge 43" ] || fail "study/jobs holds '$(cat "$tmp/study/jobs")'"
touch "$tmp/study/parts/0.csv"
while IFS='|' read -r states alive; do
    # shellcheck disable=SC2086
    printf '%s\n' $states | paste -d ' ' - - >"$tmp/states"
    cp "$tmp/calls" "$tmp/calls.before"
    status=0
    err=$(cd "$tmp" && bash "$script" --out study --tasks 3 2>&1 >/dev/null) || status=$?
    if [ -n "$alive" ]; then
        [ "$status" -eq 2 ] || fail "jobs $states: status $status, not 2: $err"
        [ "$err" = "lottery-study-slurm: $tmp/study: the jobs of the study submitted before into it are still queued or running: $alive; they would write into it over this study: cancel them first (scancel $alive), or choose another --out" ] ||
            fail "jobs $states: said '$err'"
        cmp -s "$tmp/calls" "$tmp/calls.before" || fail "jobs $states: sbatch was called"
        [ -e "$tmp/study/parts/0.csv" ] && [ "$(cat "$tmp/study/jobs")" = "array 42
merge 43" ] || fail "jobs $states: the folder was changed"
    else
        [ "$status" -eq 0 ] || fail "jobs $states: status $status: $err"
        [ "$(cat "$tmp/study/jobs")" = "array 44
merge 45" ] || fail "jobs $states: study/jobs holds '$(cat "$tmp/study/jobs")'"
        [ ! -e "$tmp/study/parts/0.csv" ] || fail "jobs $states: the earlier part was left"
    fi
done <<'EOF'
42 RUNNING 42 PENDING 43 PENDING|42 43
42 COMPLETED 42 RUNNING 43 PENDING|42 43
42 COMPLETED 43 PENDING|43
42 COMPLETING 43 CANCELLED|42
42 FAILED 42 COMPLETED 43 CONFIGURING|43
42 COMPLETED 43 COMPLETED|
EOF
# Jobs Slurm no longer knows have ended; a squeue that cannot answer stops
# the study, which is not submitted.
rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && bash "$script" --out study --tasks 3 >/dev/null) || fail "the study was not submitted"
: >"$tmp/states"
(cd "$tmp" && bash "$script" --out study --tasks 3 >/dev/null 2>&1) || fail "jobs Slurm no longer knows: refused"
[ "$(wc -l <"$tmp/calls")" -eq 4 ] || fail "jobs Slurm no longer knows: not submitted"
echo "44 down" >"$tmp/states"
status=0
err=$(cd "$tmp" && bash "$script" --out study --tasks 3 2>&1 >/dev/null) || status=$?
[ "$status" -eq 1 ] || fail "squeue down: status $status, not 1: $err"
[ "$err" = "lottery-study-slurm: cannot tell whether the jobs submitted before into $tmp/study have ended: slurm_load_jobs error: Unable to contact slurm controller (connect failure)" ] ||
    fail "squeue down: said '$err'"
[ "$(wc -l <"$tmp/calls")" -eq 4 ] || fail "squeue down: submitted"
# A job sent to another cluster is asked for there.
rm -rf "$tmp/study" "$tmp/calls" "$tmp/squeue-calls"
(cd "$tmp" && SBATCH_CLUSTER=far bash "$script" --out study --tasks 3 >/dev/null) || fail "the study was not submitted"
[ "$(cat "$tmp/study/jobs")" = "array 42;far
merge 43;far" ] || fail "study/jobs holds '$(cat "$tmp/study/jobs")'"
echo "42 RUNNING" >"$tmp/states"
status=0
(cd "$tmp" && bash "$script" --out study --tasks 3 >/dev/null 2>&1) || status=$?
[ "$status" -eq 2 ] || fail "a job on another cluster: status $status, not 2"
grep -q -- '--clusters=far .*--jobs=42 ' "$tmp/squeue-calls" || fail "squeue was not asked on the cluster: $(cat "$tmp/squeue-calls")"

# --wait, the merge having ended in STATE and summary.job naming BY: done
# only when the merge wrote the summary and ended COMPLETED (or Slurm no
# longer knows it).
while IFS='|' read -r state by status said; do
    rm -rf "$tmp/study" "$tmp/calls"
    echo "42 ${state:-}" >"$tmp/states"
    [ -z "$state" ] || echo "43 $state" >>"$tmp/states"
    [ -n "$state" ] || : >"$tmp/states"
    got=0
    out=$(cd "$tmp" && SUMMARY_BY=$by bash "$script" --out study --tasks 3 --wait 2>&1) || got=$?
    [ "$got" -eq "$status" ] || fail "--wait, merge ${state:-unknown}, summary by $by: status $got, not $status: $out"
    [ "$(tail -n 1 <<<"$out")" = "${said//DIR/$tmp/study}" ] ||
        fail "--wait, merge ${state:-unknown}, summary by $by: said '$(tail -n 1 <<<"$out")'"
done <<'EOF'
COMPLETED|self|0|done: DIR/summary.txt and DIR/summary.json
|self|0|done: DIR/summary.txt and DIR/summary.json
COMPLETED|7|1|lottery-study-slurm: no summary of this study: the merge (job 43) ended COMPLETED, but the summary in DIR is job 7's, not its own; read DIR/logs/merge.out
TIMEOUT|self|1|lottery-study-slurm: no summary of this study: the merge (job 43) wrote the summary but ended TIMEOUT; read DIR/logs/merge.out
CANCELLED|7|1|lottery-study-slurm: to run them again: sbatch --array=0,1,2 DIR/task.sh, then sbatch --dependency=afterok:JOBID --kill-on-invalid-dep=yes DIR/merge.sh
EOF

if ((failures > 0)); then
    exit 1
fi
echo "slurm_args: every refusal is lottery-study's or the script's own, before anything is submitted"
