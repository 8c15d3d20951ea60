#!/usr/bin/env bash
# lottery-study-slurm on a real Slurm: starts a single-node cluster of its
# own (munged with a key made here, slurmctld and slurmd in the
# foreground, everything in one temporary folder, on ports nothing else
# listens on), then
#   - runs a study of 8 tasks with --wait and checks that its summary, as
#     JSON and as a table, is number for number the one lottery-study
#     gives on one machine, and that its page is there;
#   - runs a study whose command fails on seed 13: --wait fails, the merge
#     is cancelled and writes nothing, and the log of the task that held
#     seed 13 names it;
#   - submits that task alone again, once its command works, and the merge
#     after it, as a user would, and checks the summary again;
#   - submits a study into a folder while the jobs of the one before in it
#     run: it is refused, naming them, until they are cancelled as it says;
#     but not into a folder whose record names those jobs, as after Slurm
#     gave their ids again: they run another folder's scripts; then one
#     whose task fails, while another study's summary is put into its
#     folder: --wait fails, naming its own merge's state;
#   - runs a scan of lags over 2 tasks, then one of them again by hand,
#     and the same with --builtin: the pooled scan of lags, and the whole
#     summary, are the ones lottery-study --lags gives on one machine.
# It stops every daemon it started, by its process id, and removes the
# folder.  Without Slurm, or not as root, it is skipped (status 77).
#
# usage: slurm_check.sh LOTTERY_STUDY LOTTERY LOTTERY_STUDY_SLURM
set -euo pipefail
study=$(readlink -f -- "$1") lottery=$(readlink -f -- "$2") script=$(readlink -f -- "$3")

skip() {
    echo "slurm: skipped: $*"
    [ -z "${LOTTERY_SKIPPED:-}" ] || echo "slurm: $*" >"$LOTTERY_SKIPPED/slurm" || true
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "not root: slurmd runs the jobs as root here"
PATH=$PATH:/usr/sbin:/sbin
for program in munged munge unmunge slurmctld slurmd sbatch squeue sinfo scancel; do
    command -v "$program" >/dev/null || skip "$program is not installed (tools/deps --slurm installs Slurm and munge)"
done
command -v jq >/dev/null || skip "jq is not installed (tools/deps installs it)"

# The folder, which munged wants open to all for its socket (the key stays
# readable by root alone).
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lottery-slurm.XXXXXX")
chmod 755 "$tmp"
mkdir "$tmp/munge" "$tmp/state" "$tmp/spool" "$tmp/log" "$tmp/run"
pids=()

# Dumps the daemons' logs, for a failure.
logs() {
    local f
    for f in "$tmp"/log/*.log "$tmp/log/munged.out"; do
        [ -f "$f" ] || continue
        echo "---- $(basename "$f") (last lines)" >&2
        tail -n 30 "$f" >&2
    done
}
fail() {
    echo "slurm: FAILED: $*" >&2
    logs
    exit 1
}

# Stops what was started, by process id: the jobs first (cancelled, then
# waited for, bounded) while slurmctld runs, then the daemons, each sent
# SIGTERM and waited for (SIGKILL after 30 s), then whatever of the jobs
# is left, if anything, and its slurmstepd (both have this cluster's
# slurm.conf in their environment, the jobs its name too); and removes the
# folder.
stop() {
    local status=$? pid n i jobs
    trap - EXIT
    if ((${#pids[@]} >= 2)) && kill -0 "${pids[1]}" 2>/dev/null; then
        mapfile -t jobs < <(timeout 30 squeue -h -o %A 2>/dev/null | sort -u)
        ((${#jobs[@]} == 0)) || timeout 30 scancel --full "${jobs[@]}" >/dev/null 2>&1 || true
        for ((n = 0; n < 60; n++)); do
            [ -z "$(timeout 30 squeue -h -o %A 2>/dev/null)" ] && break
            sleep 0.5
        done
    fi
    for ((n = ${#pids[@]} - 1; n >= 0; n--)); do
        pid=${pids[n]}
        kill "$pid" 2>/dev/null || continue
        for ((i = 0; i < 60; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.5
        done
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    for pid in $(grep -lsxFz "SLURM_CONF=$tmp/slurm.conf" /proc/[0-9]*/environ | cut -d/ -f3); do
        if grep -qsxFz SLURM_CLUSTER_NAME=lottery-check "/proc/$pid/environ" ||
            [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = slurmstepd ]; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    rm -rf "$tmp"
    exit "$status"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Two ports in a row that nothing on this machine listens on.
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=
for ((n = 0; n < 50; n++)); do
    p=$((20000 + RANDOM % 40000))
    if ! listening "$p" && ! listening $((p + 1)); then
        port=$p
        break
    fi
done
[ -n "$port" ] || fail "no two free ports found"

# munged, with a key of its own.
head -c 1024 /dev/urandom >"$tmp/munge/munge.key"
chmod 600 "$tmp/munge/munge.key"
socket=$tmp/munge/munge.socket
munged --foreground --key-file="$tmp/munge/munge.key" --socket="$socket" \
    --pid-file="$tmp/run/munged.pid" --log-file="$tmp/log/munged.log" --seed-file="$tmp/munge/munged.seed" \
    >"$tmp/log/munged.out" 2>&1 &
pids+=($!)
for ((n = 0; ; n++)); do
    munge --socket="$socket" --no-input 2>/dev/null | unmunge --socket="$socket" >/dev/null 2>&1 && break
    kill -0 "${pids[0]}" 2>/dev/null || fail "munged ended"
    ((n < 120)) || fail "munged does not answer on $socket after 60 s"
    sleep 0.5
done

# slurmctld and slurmd, on this host as a node with its processors.
node=$(hostname -s)
cpus=$(slurmd -C 2>/dev/null | sed -n 's/.* CPUs=\([0-9][0-9]*\) .*/\1/p' | head -n 1)
[ -n "$cpus" ] || cpus=$(nproc)
export SLURM_CONF=$tmp/slurm.conf
cat >"$SLURM_CONF" <<EOF
ClusterName=lottery-check
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$socket
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MailProg=/bin/true
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/run/slurmctld.pid
SlurmdPidFile=$tmp/run/slurmd.pid
SlurmctldLogFile=$tmp/log/slurmctld.log
SlurmdLogFile=$tmp/log/slurmd.log
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=check Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -f "$SLURM_CONF" >"$tmp/log/slurmctld.out" 2>&1 &
pids+=($!)
slurmd -D -f "$SLURM_CONF" -N "$node" >"$tmp/log/slurmd.out" 2>&1 &
pids+=($!)
for ((n = 0; ; n++)); do
    [ "$(sinfo -h -N -n "$node" -o %T 2>/dev/null)" = idle ] && break
    kill -0 "${pids[1]}" 2>/dev/null || fail "slurmctld ended"
    kill -0 "${pids[2]}" 2>/dev/null || fail "slurmd ended"
    ((n < 120)) || fail "the node $node is not idle after 60 s: $(sinfo -h -N -o '%N %T' 2>&1)"
    sleep 0.5
done
echo "slurm: cluster up: node $node, $cpus processors, ports $port and $((port + 1))"

# The summary of seeds 1 to 40 of 2,000 lotteries, on one machine; the
# merge's has no command.
seeds=1-40 lotteries=2000
"$study" --seeds $seeds --lotteries $lotteries --no-progress >"$tmp/one.txt" || fail "lottery-study on one machine"
"$study" --seeds $seeds --lotteries $lotteries --no-progress --json >"$tmp/one.json" ||
    fail "lottery-study --json on one machine"
grep -v '^command: ' "$tmp/one.txt" >"$tmp/one-merged.txt"
jq -S 'del(.command)' "$tmp/one.json" >"$tmp/one-merged.json"

# same_summary DIR: DIR's summary is the one-machine one.
same_summary() {
    [ -f "$1/summary.txt" ] && [ -f "$1/summary.json" ] || fail "no summary in $1: $(ls -A "$1")"
    [ "$(jq -c .command "$1/summary.json")" = null ] || fail "the merged summary has a command"
    jq -S 'del(.command)' "$1/summary.json" | cmp -s - "$tmp/one-merged.json" ||
        fail "$1/summary.json differs from the one-machine study: $(jq -S 'del(.command)' "$1/summary.json" |
            diff "$tmp/one-merged.json" - | head -n 20)"
    cmp -s "$1/summary.txt" "$tmp/one-merged.txt" ||
        fail "$1/summary.txt differs from the one-machine study: $(diff "$tmp/one-merged.txt" "$1/summary.txt" | head -n 20)"
    grep -q '</html>' "$1/summary.html" || fail "no page of the summary in $1: $(ls -A "$1")"
    [ ! -e "$1/lags.svg" ] || fail "a chart of lags in $1, a study without --lags"
}

# job_state JOB: its state, once it has ended (bounded).
job_state() {
    local state n
    for ((n = 0; n < 600; n++)); do
        state=$(squeue -h -j "$1" -t all -o %T 2>/dev/null | sort -u | tr '\n' ' ')
        state=${state% }
        case $state in
        '' | *PENDING* | *RUNNING* | *CONFIGURING* | *COMPLETING* | *SUSPENDED* | *REQUEUE*) sleep 0.5 ;;
        *)
            echo "$state"
            return
            ;;
        esac
    done
    fail "job $1 has not ended after 300 s: $(squeue -h -j "$1" -t all -o '%i %T %r' 2>&1)"
}

export LOTTERY_STUDY=$study
cd "$tmp"

# 1. The whole study, in a folder whose name needs quoting everywhere.
dir1="$tmp/study 1: it's \"quoted\" \$HOME 100%"
timeout 300 "$script" --tasks 8 --out "$dir1" --wait --seeds $seeds --lotteries $lotteries --sbatch --time=10 \
    >"$tmp/run1.out" 2>"$tmp/run1.err" ||
    fail "the study ended with status $?: $(cat "$tmp/run1.out" "$tmp/run1.err")
task 0's log: $(head -n 5 "$dir1/logs/0.out" 2>&1)"
same_summary "$dir1"
for ((i = 0; i < 8; i++)); do
    [ -f "$dir1/parts/$i.csv" ] || fail "no part from task $i"
    grep -q "^5 seeds ($((5 * i + 1)) to $((5 * i + 5))) of 2,000 lotteries each" "$dir1/logs/$i.out" ||
        fail "task $i's log does not show its shard: $(head -n 3 "$dir1/logs/$i.out")"
done
grep -q '^merge.sh: wrote ' "$dir1/logs/merge.out" || fail "the merge's log: $(cat "$dir1/logs/merge.out")"
task=$(sed -n 's/^tasks: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run1.out")
merge=$(sed -n 's/^merge: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run1.out")
[ -n "$task" ] && [ -n "$merge" ] || fail "no job ids in the output: $(cat "$tmp/run1.out")"
[ "$(cat "$dir1/jobs")" = "array $task
merge $merge" ] || fail "the folder's record of the jobs is '$(cat "$dir1/jobs")', not $task and $merge"
[ "$(cat "$dir1/summary.job")" = "$merge" ] || fail "summary.job names '$(cat "$dir1/summary.job")', not the merge $merge"
[ "$(squeue -h -j "$task,$merge" -t all -o %l | sort -u)" = 10:00 ] ||
    fail "--sbatch --time=10 did not reach both jobs: $(squeue -h -j "$task,$merge" -t all -o '%i %l')"
echo "slurm: 8 tasks and the merge give the one-machine summary"

# 2. Seed 13, in task 2 (seeds 11 to 15), fails while the flag file is
# there.  The command's words would create $tmp/injected (the jobs run in
# $tmp) if the scripts did not quote them.
flag="$tmp/fail on 13; \$(touch injected)"
touch "$flag"
dir2=$tmp/study2
set +e
comment='lottery "check" #2, it'"'"'s $HOME'
timeout 300 "$script" --tasks 8 --out "$dir2" --wait --seeds $seeds --lotteries $lotteries --sbatch "--comment=$comment" -- \
    sh -c 'test ! -e "$1" || test {seed} -ne 13 || exit 3; exec "$2" {seed} {lotteries}' \
    'sh $(touch injected)' "$flag" "$lottery" >"$tmp/run2.out" 2>"$tmp/run2.err"
status=$?
set -e
[ $status -ne 0 ] && [ $status -ne 124 ] || fail "the failing study ended with status $status: $(cat "$tmp/run2.err")"
[ ! -e "$dir2/summary.txt" ] && [ ! -e "$dir2/summary.json" ] || fail "a summary was written: $(ls -A "$dir2")"
[ -z "$(find "$dir2" -maxdepth 1 -name '.summary*')" ] || fail "the merge left a temporary file"
[ ! -e "$tmp/injected" ] || fail "a word of the command was run as code"
merge=$(sed -n 's/^merge: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run2.out")
[ -n "$merge" ] || fail "no merge job in the output: $(cat "$tmp/run2.out")"
[ "$(job_state "$merge")" = CANCELLED ] || fail "the merge job $merge is $(job_state "$merge"), not CANCELLED"
[ ! -s "$dir2/logs/merge.out" ] || fail "the merge ran: $(cat "$dir2/logs/merge.out")"
grep -q '^lottery-study: seed 13: ' "$dir2/logs/2.out" || fail "task 2's log does not name seed 13: $(cat "$dir2/logs/2.out")"
grep -qF "$dir2/logs/2.out" "$tmp/run2.err" || fail "the message does not name task 2's log: $(cat "$tmp/run2.err")"
grep -qF "wrote no part: 2 (FAILED)" "$tmp/run2.err" || fail "the message does not name task 2: $(cat "$tmp/run2.err")"
for ((i = 0; i < 8; i++)); do
    [ $i -eq 2 ] || [ -f "$dir2/parts/$i.csv" ] || fail "no part from task $i"
done
[ ! -e "$dir2/parts/2.csv" ] || fail "task 2 wrote a part"
echo "slurm: a failed task cancels the merge, and its log names seed 13"

# 3. Task 2 alone again, once its command works, then the merge after it,
# from another folder: the scripts' #SBATCH lines give the logs, the
# folder to run in and the --sbatch options.
rm "$flag"
cd /
task=$(sbatch --parsable --array=2 "$dir2/task.sh") || fail "sbatch --array=2 task.sh"
task=${task%%;*}
merge=$(sbatch --parsable "--dependency=afterok:$task" --kill-on-invalid-dep=yes "$dir2/merge.sh") ||
    fail "sbatch merge.sh"
merge=${merge%%;*}
[ "$(job_state "$merge")" = COMPLETED ] ||
    fail "the merge job $merge is $(job_state "$merge"): $(cat "$dir2/logs/merge.out" "$dir2/logs/2.out")"
[ "$(job_state "$task")" = COMPLETED ] || fail "the task job $task is $(job_state "$task")"
[ "$(squeue -h -j "$task,$merge" -t all -o %k | sort -u)" = "$comment" ] ||
    fail "task.sh and merge.sh do not carry the --sbatch option: $(squeue -h -j "$task,$merge" -t all -o '%i %k')"
same_summary "$dir2"
! grep -q 'seed 13' "$dir2/logs/2.out" || fail "task 2's log is the failed run's: $(cat "$dir2/logs/2.out")"
[ ! -e "$tmp/injected" ] || fail "a word of the command was run as code"
echo "slurm: task 2 submitted again, then the merge: the one-machine summary"

# 4. A study submitted into the folder of one whose jobs are still queued
# or running is refused, naming them, and leaves the folder as it is.
dir4=$tmp/study4
cd "$tmp"
"$script" --tasks 3 --out "$dir4" --seeds 1-9 --lotteries 50 -- sh -c 'sleep 60; exec "$1" {seed} {lotteries}' \
    sh "$lottery" >"$tmp/run4a.out" 2>&1 || fail "the first study in $dir4 was not submitted: $(cat "$tmp/run4a.out")"
task=$(sed -n 's/^tasks: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run4a.out")
merge=$(sed -n 's/^merge: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run4a.out")
[ -n "$task" ] && [ -n "$merge" ] || fail "no job ids in the output: $(cat "$tmp/run4a.out")"
cp "$dir4/task.sh" "$tmp/task4a.sh"
# The second study, its task 0 (seeds 1 to 3) failing on seed 2.
second=(--tasks 3 --out "$dir4" --wait --seeds 1-9 --lotteries 50 --
    sh -c 'sleep 1; test {seed} -ne 2 || exit 3; exec "$1" {seed} {lotteries}' sh "$lottery")
set +e
timeout 60 "$script" "${second[@]}" >"$tmp/run4b.out" 2>"$tmp/run4b.err"
status=$?
set -e
[ $status -eq 2 ] || fail "a study into a folder whose jobs run ended with status $status: $(cat "$tmp/run4b.err")"
said="lottery-study-slurm: $dir4: the jobs of the study submitted before into it are still queued or running: $task $merge;"
grep -qF "$said" "$tmp/run4b.err" || fail "the refusal does not name the jobs $task $merge: $(cat "$tmp/run4b.err")"
[ ! -s "$tmp/run4b.out" ] || fail "the refused study said: $(cat "$tmp/run4b.out")"
cmp -s "$dir4/task.sh" "$tmp/task4a.sh" || fail "the refused study wrote its task.sh over the first's"
[ "$(squeue -h -o %F | sort -u)" = "$(printf '%s\n' "$task" "$merge" | sort)" ] ||
    fail "jobs were submitted: $(squeue -h -o '%F %i %j %T')"

# A folder whose record of its jobs names those, as when a controller that
# lost its jobs has given their ids again, is not refused for them: squeue
# shows that they run the scripts of another folder.
dir5=$tmp/study5
timeout 120 "$script" --tasks 1 --out "$dir5" --wait --seeds 1-2 --lotteries 50 >"$tmp/run5a.out" 2>&1 ||
    fail "the first study in $dir5 failed: $(cat "$tmp/run5a.out")"
printf 'array %s\nmerge %s\n' "$task" "$merge" >"$dir5/jobs"
timeout 120 "$script" --tasks 1 --out "$dir5" --wait --seeds 1-2 --lotteries 50 >"$tmp/run5b.out" 2>&1 ||
    fail "a folder whose record names the jobs of $dir4 was refused: $(cat "$tmp/run5b.out")"

# Cancelled as the refusal says, the jobs let the folder be used again.
# The summary of study 1, put into the folder while the second study's
# jobs run, stands for one an earlier job writes there: --wait fails on
# its own merge's state, CANCELLED, and names its failed task.
cancel=$(sed -n 's/.*(scancel \([0-9 ]*\)).*/\1/p' "$tmp/run4b.err")
[ "$cancel" = "$task $merge" ] || fail "the refusal does not say to scancel $task $merge: $(cat "$tmp/run4b.err")"
# shellcheck disable=SC2086
scancel $cancel
[ "$(job_state "$task")" = CANCELLED ] || fail "the task job $task is $(job_state "$task"), not CANCELLED"
[ "$(job_state "$merge")" = CANCELLED ] || fail "the merge job $merge is $(job_state "$merge"), not CANCELLED"
set +e
timeout 120 "$script" "${second[@]}" >"$tmp/run4c.out" 2>"$tmp/run4c.err" &
pid=$!
for ((n = 0; n < 120; n++)); do
    grep -q '^summary: ' "$tmp/run4c.out" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.5
done
cp "$dir1/summary.txt" "$dir1/summary.json" "$dir1/summary.job" "$dir4/"
wait $pid
status=$?
set -e
[ $status -eq 1 ] || fail "the study whose task failed ended with status $status: $(cat "$tmp/run4c.out" "$tmp/run4c.err")"
! grep -q '^done: ' "$tmp/run4c.out" || fail "the study whose task failed says it is done: $(cat "$tmp/run4c.out")"
merge=$(sed -n 's/^merge: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run4c.out")
[ -n "$merge" ] || fail "no merge job in the output: $(cat "$tmp/run4c.out")"
grep -qF "the merge (job $merge) ended CANCELLED;" "$tmp/run4c.err" ||
    fail "the message does not name the merge's state: $(cat "$tmp/run4c.err")"
grep -qF "wrote no part: 0 (FAILED)" "$tmp/run4c.err" || fail "the message does not name task 0: $(cat "$tmp/run4c.err")"
echo "slurm: a folder whose jobs run is refused until they are cancelled; --wait fails on its own merge's state"

# 5. The scan of lags 1 to 4 over 2 tasks: the tasks write their tables
# of lags, and the merge pools them into the one-machine scan of all the
# seeds (lags_pooled, number for number), with the page and the chart;
# then task 1 again alone, its parts lost, and the merge after it.  With
# --builtin, the tasks hold the lotteries themselves: the same summary.
"$study" --seeds $seeds --lotteries $lotteries --lags 4 --no-progress --json >"$tmp/lags.json" ||
    fail "lottery-study --lags 4 on one machine"
[ "$(jq -c .lags_pooled.max_lag "$tmp/lags.json")" = 4 ] || fail "lottery-study --lags 4 on one machine pooled no scan"
jq -S 'del(.command)' "$tmp/lags.json" >"$tmp/lags-merged.json"
# same_lags DIR: DIR's summary is the one-machine one of the scan of lags.
same_lags() {
    [ -f "$1/summary.json" ] || fail "no summary in $1: $(ls -A "$1")"
    [ "$(jq -c .lags_pooled "$1/summary.json")" = "$(jq -c .lags_pooled "$tmp/lags.json")" ] ||
        fail "$1: lags_pooled is $(jq -c .lags_pooled "$1/summary.json"), not the one-machine $(jq -c .lags_pooled "$tmp/lags.json")"
    jq -S 'del(.command)' "$1/summary.json" | cmp -s - "$tmp/lags-merged.json" ||
        fail "$1/summary.json differs from the one-machine study: $(jq -S 'del(.command)' "$1/summary.json" |
            diff "$tmp/lags-merged.json" - | head -n 20)"
    grep -q '^<svg' "$1/lags.svg" || fail "$1: no chart of the pooled scan"
    grep -q '</html>' "$1/summary.html" || fail "$1: no page"
}
# Both studies at once, without --wait: job_state looks more often.
dir6=$tmp/lags dir7=$tmp/builtin
"$script" --tasks 2 --out "$dir6" --seeds $seeds --lotteries $lotteries --lags 4 >"$tmp/run6.out" 2>&1 ||
    fail "the study of lags was not submitted: $(cat "$tmp/run6.out")"
"$script" --tasks 2 --out "$dir7" --seeds $seeds --lotteries $lotteries --lags 4 --builtin >"$tmp/run7.out" 2>&1 ||
    fail "the study of --builtin was not submitted: $(cat "$tmp/run7.out")"
for run in 6 7; do
    merge=$(sed -n 's/^merge: job \([0-9][0-9]*\),.*/\1/p' "$tmp/run$run.out")
    [ -n "$merge" ] || fail "no merge job in the output: $(cat "$tmp/run$run.out")"
    [ "$(job_state "$merge")" = COMPLETED ] || fail "the merge job $merge is $(job_state "$merge"): $(cat "$tmp/run$run.out")"
done
same_lags "$dir6"
[ -f "$dir6/parts/0.lags" ] && [ -f "$dir6/parts/1.lags" ] || fail "the tasks wrote no tables of lags: $(ls "$dir6/parts")"
same_lags "$dir7"
for i in 0 1; do
    grep -qx 'command: --builtin' "$dir7/logs/$i.out" || fail "task $i did not run --builtin: $(head -n 3 "$dir7/logs/$i.out")"
done
echo "slurm: 2 tasks of --lags 4, with lottery or --builtin, pool the one-machine scan of lags"

rm "$dir6/parts/1.csv" "$dir6/parts/1.lags" "$dir6/lags.svg"
task=$(sbatch --parsable --array=1 "$dir6/task.sh") || fail "sbatch --array=1 task.sh"
task=${task%%;*}
merge=$(sbatch --parsable "--dependency=afterok:$task" --kill-on-invalid-dep=yes "$dir6/merge.sh") || fail "sbatch merge.sh"
merge=${merge%%;*}
[ "$(job_state "$merge")" = COMPLETED ] ||
    fail "the merge job $merge is $(job_state "$merge"): $(cat "$dir6/logs/merge.out" "$dir6/logs/1.out")"
[ "$(cat "$dir6/summary.job")" = "$merge" ] || fail "summary.job names '$(cat "$dir6/summary.job")', not the merge $merge"
same_lags "$dir6"
echo "slurm: task 1 of the study of lags again, then the merge: the one-machine scan"
