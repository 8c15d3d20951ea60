#!/usr/bin/env bash
# lottery-study-slurm's command line, checked by lottery-study --dry-run
# before anything is written or submitted, with an sbatch and a squeue of
# the test's own on PATH: a study lottery-study would refuse is refused
# with its words and status 2, no folder made and nothing submitted; one it
# takes is submitted as a job array and a merge that checks every seed, the
# default seeds too.  Every spelling of an option the script sets itself is
# refused in --sbatch; a folder that cannot be written, that holds anything
# but a study of the script's own, that another run is using, or whose
# recorded jobs are still queued or running (and still this folder's) is
# refused with status 2; --wait takes a summary for done only when its own
# merge wrote it.  Killed by SIGKILL, the script and the tasks' script
# leave none of the programs they started running.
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
# ";CLUSTER" after it when SBATCH_CLUSTER is set), after SBATCH_DELAY
# seconds when that is set, its process id in the file SBATCH_PID (and
# SIGTERM ends it a second later, as a program that cleans up).  When
# SUMMARY_BY is set, the merge's submission stands for a merge that has run
# at once: the summary is written, the table the command of the tasks'
# script, the chart of lags where the merge pools them, and summary.job
# names SUMMARY_BY ("self": the merge).
cat >"$tmp/bin/sbatch" <<'SBATCH'
#!/bin/bash
if [ -n "${SBATCH_DELAY:-}" ]; then
    [ -z "${SBATCH_PID:-}" ] || echo $$ >"$SBATCH_PID"
    trap 'kill $!; sleep 1; exit 143' TERM
    sleep "$SBATCH_DELAY" &
    wait $!
fi
echo "$*" >>"$SBATCH_CALLS"
id=$((41 + $(wc -l <"$SBATCH_CALLS")))
script=${!#}
if [ -n "${SUMMARY_BY:-}" ] && [[ $script == */merge.sh ]]; then
    dir=${script%/merge.sh}
    grep '^command=' "$dir/task.sh" >"$dir/summary.txt"
    echo '{}' >"$dir/summary.json"
    echo '<!DOCTYPE html>' >"$dir/summary.html"
    ! grep -qx 'lags=true' "$dir/merge.sh" || echo '<svg/>' >"$dir/lags.svg"
    by=$SUMMARY_BY
    [ "$by" != self ] || by=$id
    echo "$by" >"$dir/summary.job"
fi
echo "$id${SBATCH_CLUSTER:+;$SBATCH_CLUSTER}"
SBATCH
# squeue notes each call and answers, for --jobs=ID, the lines "ID STATE
# [SCRIPT]" of the file SQUEUE_STATES as "STATE SCRIPT" for the format
# "%T %o" (or "0 STATE SCRIPT" for "%K %T %o"), SCRIPT being the study's
# task.sh where the line names none; "Invalid job id specified" when there
# are none, and it fails with another message for a job whose state is
# "down".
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
states=$(awk -v job="$job" '$1 == job { $1 = ""; print substr($0, 2) }' "$SQUEUE_STATES" 2>/dev/null)
if [ -z "$states" ]; then
    echo "slurm_load_jobs error: Invalid job id specified" >&2
    exit 1
fi
if [ "$states" = down ]; then
    echo "slurm_load_jobs error: Unable to contact slurm controller (connect failure)" >&2
    exit 1
fi
while read -r state script; do
    script=${script:-$SQUEUE_SCRIPT}
    if [ "$format" = '%K %T %o' ]; then echo "0 $state $script"; else echo "$state $script"; fi
done <<<"$states"
SQUEUE
chmod +x "$tmp/bin/sbatch" "$tmp/bin/squeue"
export SBATCH_CALLS=$tmp/calls SQUEUE_CALLS=$tmp/squeue-calls SQUEUE_STATES=$tmp/states SQUEUE_SCRIPT=$tmp/study/task.sh
export PATH=$tmp/bin:$PATH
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

# The options that only runs take go to every task, in the order given,
# and are checked by lottery-study, which takes a repeated one as it would
# take it itself; the merge takes none of them, but pools the tasks' tables
# of lags when there is --lags.
rm -rf "$tmp/study" "$tmp/calls"
refused "lottery-study: --lags: '0' is not a whole number from 1 to 128" --tasks 2 --lags 0
refused "lottery-study: --lags: 'x' is not a whole number from 1 to 128" --tasks 2 --lags x
refused "lottery-study: --lags: '' is not a whole number from 1 to 128" --tasks 2 --lags=
refused "lottery-study: --lags: '0' is not a whole number from 1 to 128" --tasks 2 --lags 0 --lags 3
refused "lottery-study: --timeout: '-1' is not a number of seconds above 0, at most a year" --tasks 2 --timeout -1
refused "lottery-study: --timeout: '1e3' is not a number of seconds above 0, at most a year" --tasks 2 --timeout=1e3
refused "lottery-study: --builtin holds lottery's lotteries itself and checks them against lottery: it takes no command" \
    --tasks 2 --builtin -- sh -c 'exec lottery "$1" 10' sh '{seed}'
refused "lottery-study: --builtin holds lottery's own lotteries, whose pool never changes: it takes no --changing-pool" \
    --tasks 2 --changing-pool --builtin
refused "lottery-study-slurm: --lags needs a value" --tasks 2 --lags
submitted "--lags 4 --timeout 2.5 --changing-pool " "--seeds 1-1000" --tasks 4 --lags 4 --timeout 2.5 --changing-pool
grep -qx 'lags=true' "$tmp/study/task.sh" && grep -qx 'lags=true' "$tmp/study/merge.sh" ||
    fail "--lags: the scripts do not say lags=true"
submitted "--lotteries 30 --builtin --lags 2 --lags 3 " "--lotteries 30 --seeds 1-1000" \
    --tasks 3 --lotteries 30 --builtin --lags=2 --lags 3
submitted "--timeout 0.5 " "--seeds 1-1000" --tasks 2 --timeout 0.5
grep -qx 'lags=false' "$tmp/study/task.sh" && grep -qx 'lags=false' "$tmp/study/merge.sh" ||
    fail "without --lags: the scripts do not say lags=false"

# The scripts run by hand, as Slurm would run them, without a cluster.
# by_hand WHAT ARG...: the study of ARG (options, then the command if any)
# submitted in two tasks, each task run, then the merge, whose summary
# must be the one lottery-study gives of ARG on one machine, number for
# number but for the command; the table's figures are left in one.json.
by_hand() {
    local what=$1 i
    shift
    rm -rf "$tmp/study" "$tmp/calls"
    if ! (cd "$tmp" && bash "$script" --out study --tasks 2 "$@" >/dev/null); then
        fail "$what: not submitted"
        return
    fi
    for i in 0 1; do
        (cd "$tmp" && SLURM_ARRAY_TASK_ID=$i bash study/task.sh >/dev/null 2>"$tmp/task.err") ||
            fail "$what: task $i failed: $(cat "$tmp/task.err")"
    done
    (cd "$tmp" && bash study/merge.sh >"$tmp/merge.out" 2>&1) || fail "$what: the merge failed: $(cat "$tmp/merge.out")"
    "$LOTTERY_STUDY" --no-progress --json "$@" | jq -S 'del(.command)' >"$tmp/one.json" ||
        fail "$what: lottery-study on its own failed"
    jq -S 'del(.command)' "$tmp/study/summary.json" | cmp -s - "$tmp/one.json" ||
        fail "$what: the merge's summary differs: $(jq -S 'del(.command)' "$tmp/study/summary.json" |
            diff "$tmp/one.json" - | head -n 20)"
    grep -q '</html>' "$tmp/study/summary.html" || fail "$what: no page"
    [ -z "$(find "$tmp/study" -name '.*.??????')" ] || fail "$what: temporary files left: $(find "$tmp/study" -name '.*.??????')"
}
# The scan of lags pooled over the seeds of both tasks, and its chart.
by_hand --lags --seeds 1-6 --lotteries 300 --lags 3
[ "$(jq -c '.lags_pooled.max_lag' "$tmp/one.json")" = 3 ] || fail "--lags: the study on its own pooled no scan"
[ -f "$tmp/study/parts/0.lags" ] && [ -f "$tmp/study/parts/1.lags" ] || fail "--lags: the tasks wrote no tables of lags"
[ "$(cat "$tmp/merge.out")" = "merge.sh: wrote $tmp/study/summary.txt, $tmp/study/summary.json, $tmp/study/summary.html and $tmp/study/lags.svg" ] ||
    fail "--lags: the merge said '$(cat "$tmp/merge.out")'"
grep -q '^<svg' "$tmp/study/lags.svg" || fail "--lags: no chart of the pooled scan"
# A pool that changes, which the parts carry to the merge.
fair=$(dirname -- "$LOTTERY_STUDY")/lottery-fair
printf '40 1 5\n120 3 200\n' >"$tmp/changes"
by_hand --changing-pool --seeds 1-6 --lotteries 300 --changing-pool -- "$fair" --changes "$tmp/changes" '{seed}' '{lotteries}'
[ "$(jq -c '.pool_changes' "$tmp/one.json")" = 2 ] || fail "--changing-pool: the study on its own saw no change"
[ "$(cat "$tmp/merge.out")" = "merge.sh: wrote $tmp/study/summary.txt, $tmp/study/summary.json and $tmp/study/summary.html" ] ||
    fail "--changing-pool: the merge said '$(cat "$tmp/merge.out")'"
# A task whose command runs past --timeout fails, naming its seed, and
# leaves no part.
rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && bash "$script" --out study --tasks 2 --seeds 1-4 --lotteries 10 --timeout 0.2 -- \
    sh -c 'test {seed} -ne 3 || exec sleep 10; exec "$1" {seed} {lotteries}' sh "$fair" >/dev/null) ||
    fail "--timeout: not submitted"
status=0
(cd "$tmp" && SLURM_ARRAY_TASK_ID=1 timeout 20 bash study/task.sh >/dev/null 2>"$tmp/task.err") || status=$?
[ "$status" -eq 1 ] || fail "--timeout: the task whose command sleeps ended with status $status, not 1"
grep -q '^lottery-study: seed 3: .*: ran longer than --timeout 0.2 s' "$tmp/task.err" || fail "--timeout: the task's log does not name seed 3's timeout: $(cat "$tmp/task.err")"
[ ! -e "$tmp/study/parts/1.csv" ] || fail "--timeout: the task that failed wrote a part"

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
    (cd "$tmp" && bash "$script" --out study --tasks 2 >/dev/null) || fail "the earlier study was not submitted"
    rm "$tmp/calls"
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
# recorded instead.  A job that runs another script than the folder's is
# someone else's, that Slurm gave the id again (its controller having lost
# its jobs), and not taken for the study's.
rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && bash "$script" --out study --tasks 3 >/dev/null) || fail "the first study was not submitted"
[ "$(cat "$tmp/study/jobs")" = "array 42
merge 43" ] || fail "study/jobs holds '$(cat "$tmp/study/jobs")'"
touch "$tmp/study/parts/0.csv"
while IFS='|' read -r states alive; do
    sed "s/; /\n/g; s|DIR|$tmp/study|g" <<<"$states" >"$tmp/states"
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
        # The earlier study again, for the next line.
        cp "$tmp/calls.before" "$tmp/calls"
        printf 'array 42\nmerge 43\n' >"$tmp/study/jobs"
        touch "$tmp/study/parts/0.csv"
    fi
done <<'EOF'
42 RUNNING; 42 PENDING; 43 PENDING|42 43
42 COMPLETED; 42 RUNNING; 43 PENDING|42 43
42 COMPLETED; 43 PENDING|43
42 COMPLETING; 43 CANCELLED|42
42 FAILED; 42 COMPLETED; 43 CONFIGURING|43
42 RUNNING /srv/other/task.sh; 42 PENDING /srv/other/task.sh; 43 PENDING /srv/other/merge.sh|
42 RUNNING /srv/other/task.sh; 43 PENDING|43
42 PENDING /srv/other/study/task.sh; 43 PENDING /srv/other/study/merge.sh|
42 COMPLETED; 43 PENDING DIR/merge.sh|43
42 COMPLETED; 43 COMPLETED|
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
COMPLETED|self|0|done: DIR/summary.txt, DIR/summary.json and DIR/summary.html
|self|0|done: DIR/summary.txt, DIR/summary.json and DIR/summary.html
COMPLETED|7|1|lottery-study-slurm: no summary of this study: the merge (job 43) ended COMPLETED, but the summary in DIR is job 7's, not its own; read DIR/logs/merge.out
TIMEOUT|self|1|lottery-study-slurm: no summary of this study: the merge (job 43) wrote the summary but ended TIMEOUT; read DIR/logs/merge.out
CANCELLED|7|1|lottery-study-slurm: to run them again: sbatch --array=0,1,2 DIR/task.sh, then sbatch --dependency=afterok:JOBID --kill-on-invalid-dep=yes DIR/merge.sh
EOF

# What a folder holds, made by SETUP ("study K" submits a study of K tasks
# into it first): used when it is new or empty, or holds a study of the
# script's own and nothing else, whose files alone are then removed; else
# refused, status 2, naming one of the files NAMED that would be lost (in
# the words for a folder of no study, or of one), the folder as it was and
# nothing submitted.
study() { (cd "$tmp" && bash "$script" --out study --tasks "$1" >/dev/null) || fail "$setup: the first study failed"; }
# snapshot: the folder's files, their sizes and times, and the folders.
# The lock's file is rewritten by every run that holds it.
snapshot() {
    (cd "$tmp" && find study -name .lottery-study-slurm.lock -printf 'lock %p\n' -o -type f -printf '%p %s %T@\n' \
        -o -printf '%y %p\n' | sort)
}
while IFS='|' read -r setup kind named; do
    rm -rf "$tmp/study" "$tmp/calls" "$tmp/states"
    (cd "$tmp" && eval "$setup")
    rm -f "$tmp/calls"
    before=$(snapshot)
    status=0
    err=$(cd "$tmp" && bash "$script" --out study --tasks 2 2>&1 >/dev/null) || status=$?
    if [ -z "$named" ]; then
        [ "$status" -eq 0 ] || fail "$setup: status $status: $err"
        [ "$(wc -l <"$tmp/calls")" -eq 2 ] || fail "$setup: not submitted"
        left=$(cd "$tmp/study" && find . -type f ! -name .lottery-study-slurm ! -name .lottery-study-slurm.lock \
            ! -name jobs ! -name task.sh ! -name merge.sh | sort | tr '\n' ' ')
        [ -z "$left" ] || fail "$setup: files of the earlier study were left: $left"
        grep -qx 'tasks 2' "$tmp/study/.lottery-study-slurm" || fail "$setup: the folder is not marked as the study's"
        continue
    fi
    [ "$status" -eq 2 ] || fail "$setup: status $status, not 2: $err"
    said=
    for name in $named; do
        if [ "$kind" = new ]; then
            message="lottery-study-slurm: $tmp/study: not the folder of a study of lottery-study-slurm's, and $tmp/study/$name would be lost: choose a new or empty folder for --out"
        else
            message="lottery-study-slurm: $tmp/study: $tmp/study/$name is not a file of the study in it, and would be lost: move it away, or choose another --out"
        fi
        [ "$err" != "$message" ] || said=$name
    done
    [ -n "$said" ] || fail "$setup: said '$err', naming none of $named"
    [ "$(snapshot)" = "$before" ] || fail "$setup: the folder was changed: $(diff <(echo "$before") <(snapshot))"
    [ ! -e "$tmp/calls" ] || fail "$setup: sbatch was called"
done <<'EOF'
mkdir -p study/parts study/logs; echo a,b >study/parts/mydata.csv; echo t >study/summary.txt; echo keep >study/task.sh|new|parts/mydata.csv summary.txt task.sh
mkdir study; echo t >study/summary.txt|new|summary.txt
mkdir -p study/parts/old|new|parts/old
mkdir study; echo tasks 2 >study/.lottery-study-slurm.d; mkdir study/.lottery-study-slurm|new|.lottery-study-slurm.d .lottery-study-slurm
study 3; echo notes >study/notes.txt|study|notes.txt
study 3; touch study/parts/3.csv|study|parts/3.csv
study 3; touch study/parts/3.lags|study|parts/3.lags
study 3; touch study/parts/0.txt study/lags.csv|study|parts/0.txt lags.csv
study 3; touch study/logs/03.out|study|logs/03.out
study 3; mkdir study/plots|study|plots
study 3; ln -s jobs study/summary.txt|study|summary.txt
mkdir study|new|
mkdir -p study/parts study/logs|new|
study 3|study|
study 3; touch study/parts/0.csv study/parts/2.csv study/logs/2.out study/logs/merge.out study/summary.txt study/summary.json study/summary.job|study|
study 3; touch study/.summary.txt.AbC123 study/parts/.1.csv.Xy9Z_q study/task.sh.0a1B2c study/logs/.lottery-study-slurm.QwErTy|study|
study 3; touch study/parts/1.lags study/parts/.2.lags.a1B2c3 study/summary.html study/lags.svg study/.summary.html.AbC123 study/.lags.svg.AbC123 study/..summary.html.AbC123.dEf456 study/..lags.svg.AbC123.dEf456|study|
study 3; study 1; touch study/parts/0.csv|study|
EOF

# Two runs into one folder at once, sbatch slow to answer, each with
# --wait for its own study: the one that holds the folder submits its
# study and reports the summary its own merge wrote; the other is refused
# at once, status 2, naming the first, and submits nothing.
# words WORD...: the words as the script writes them into its scripts.
words() { (($# == 0)) || printf ' %q' "$@"; }
rm -rf "$tmp/study" "$tmp/calls" "$tmp/states"
commands=("" "sh -c : {seed}") pids=()
for i in 0 1; do
    # shellcheck disable=SC2086
    (cd "$tmp" && SBATCH_DELAY=2 SUMMARY_BY=self exec bash "$script" --out study --tasks 2 --wait --seeds 1-4 \
        --lotteries 500 ${commands[i]:+-- ${commands[i]}} >"$tmp/race$i.out" 2>"$tmp/race$i.err") &
    pids+=($!)
done
statuses=
for i in 0 1; do
    status=0
    wait "${pids[i]}" || status=$?
    statuses+=" $status"
done
case $statuses in
' 0 2') won=0 lost=1 ;;
' 2 0') won=1 lost=0 ;;
*) won= ;;
esac
if [ -z "$won" ]; then
    fail "two runs into one folder: statuses$statuses, not 0 and 2: $(cat "$tmp/race0.err" "$tmp/race1.err")"
else
    [ "$(cat "$tmp/race$lost.err")" = "lottery-study-slurm: $tmp/study: another lottery-study-slurm is using it (process ${pids[won]} on ${HOSTNAME:-$(uname -n)}), submitting a study into it or waiting for one: let it end, or choose another --out" ] ||
        fail "two runs into one folder: the refused one said '$(cat "$tmp/race$lost.err")'"
    [ ! -s "$tmp/race$lost.out" ] || fail "two runs into one folder: the refused one said '$(cat "$tmp/race$lost.out")'"
    [ "$(tail -n 1 "$tmp/race$won.out")" = "done: $tmp/study/summary.txt, $tmp/study/summary.json and $tmp/study/summary.html" ] ||
        fail "two runs into one folder: the submitted one said '$(cat "$tmp/race$won.out")'"
    # shellcheck disable=SC2086
    [ "$(cat "$tmp/study/summary.txt")" = "command=($(words ${commands[won]}) )" ] ||
        fail "two runs into one folder: the summary is '$(cat "$tmp/study/summary.txt")', not that of ${commands[won]:-lottery}"
    [ "$(wc -l <"$tmp/calls")" -eq 2 ] && [ "$(cat "$tmp/study/jobs")" = "array 42
merge 43" ] || fail "two runs into one folder: submitted $(cat "$tmp/calls"), recorded $(cat "$tmp/study/jobs")"
fi

# Killed by SIGKILL, a run leaves nothing of its own running: the sleep
# between two looks at squeue while it waits, the sbatch it waits for
# (which has not the folder's lock: it is free at once), and the
# lottery-study of a task whose starter was killed.
# ended PID: whether process PID has ended within 5 s (a zombie whose
# parent does not reap it has ended too).
ended() {
    local n
    for ((n = 0; n < 50; n++)); do
        [ -e "/proc/$1" ] && ! grep -q '^State:.*zombie' "/proc/$1/status" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -TERM "$1" 2>/dev/null
    return 1
}
# started FILE: the process id written into FILE, within 10 s.
started() {
    local n
    for ((n = 0; n < 100; n++)); do
        [ ! -s "$1" ] || break
        sleep 0.1
    done
    cat "$1" 2>/dev/null || true
}
mkdir "$tmp/slow"
printf '#!/bin/bash\necho $$ >"$SLEEP_PID"\nexec %q 60\n' "$(command -v sleep)" >"$tmp/slow/sleep"
chmod +x "$tmp/slow/sleep"
rm -rf "$tmp/study" "$tmp/calls"
echo "43 RUNNING" >"$tmp/states"
(cd "$tmp" && PATH=$tmp/slow:$PATH SLEEP_PID=$tmp/sleep.pid exec bash "$script" --out study --tasks 2 --wait >/dev/null 2>&1) &
pid=$!
waiting=$(started "$tmp/sleep.pid")
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
[ -n "$waiting" ] && ended "$waiting" || fail "killed while it waits: its sleep ($waiting) goes on"

rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && SBATCH_DELAY=60 SBATCH_PID=$tmp/sbatch.pid exec bash "$script" --out study --tasks 2 >/dev/null 2>&1) &
pid=$!
submitting=$(started "$tmp/sbatch.pid")
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
flock --nonblock "$tmp/study/.lottery-study-slurm.lock" true || fail "killed while it submits: the folder is still locked"
[ -n "$submitting" ] && ended "$submitting" || fail "killed while it submits: its sbatch ($submitting) goes on"
err=$(cd "$tmp" && bash "$script" --out study --tasks 2 2>&1 >/dev/null) || fail "killed while it submits: the next run is refused: $err"

rm -rf "$tmp/study" "$tmp/calls"
(cd "$tmp" && bash "$script" --out study --tasks 1 --seeds 1-2 --lotteries 10 -- sh -c 'sleep 60' sh '{seed}' >/dev/null) ||
    fail "the study of sleeps was not submitted"
(cd "$tmp" && SLURM_ARRAY_TASK_ID=0 exec bash -c 'bash study/task.sh >/dev/null 2>&1 & echo $! >"$1"; wait' sh "$tmp/task.pid") &
pid=$!
task=$(started "$tmp/task.pid")
for ((n = 0; n < 100; n++)); do
    [ "$(cat "/proc/$task/comm" 2>/dev/null)" != lottery-study ] || break
    sleep 0.1
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
[ -n "$task" ] && ended "$task" || fail "a task whose starter was killed: its lottery-study ($task) goes on"

if ((failures > 0)); then
    exit 1
fi
echo "slurm_args: every refusal is lottery-study's or the script's own, before anything is submitted"
