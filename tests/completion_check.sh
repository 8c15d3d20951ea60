#!/usr/bin/env bash
# The bash completion of every program, loaded in a bash of its own as
# bash-completion loads it, and asked for the words it offers at the end
# of partial command lines: the options, file names for a value that
# names a file, folder names for one that names a folder, nothing for a
# number, and for lottery-study's command the commands on PATH, then file
# names for its arguments.
#
# usage: completion_check.sh COMPLETIONS_DIR BIN_DIR
set -euo pipefail
completions=$(readlink -f -- "$1") bin=$(readlink -f -- "$2")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/lottery-completion.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
touch shares.svg trace.txt a.csv b.csv
mkdir parts
programs="lottery
lottery-fair
lottery-report
lottery-study
lottery-study-slurm"

# The words offered for the command line LINE (its words split at spaces,
# the last one the word being completed, empty where LINE ends in a
# space), sorted, one a line.
offered() {
    local line=$1 words
    read -ra words <<<"$line"
    [[ $line != *' ' ]] || words+=('')
    local function=_${words[0]//-/_}
    PATH="$bin:/usr/bin:/bin" bash --norc -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1));
        '"$function"'; ((${#COMPREPLY[@]} == 0)) || printf "%s\n" "${COMPREPLY[@]}"' \
        completion "$completions/${words[0]}" "${words[@]}" | sort -u
}

# A command line, then the words it is offered, separated by commas.
cases=(
    'lottery-report --la' '--lag-csv,--lag-svg,--lags'
    'lottery-report --lags' '--lags'
    'lottery-report --js' '--json'
    'lottery-report --svg sh' 'shares.svg'
    'lottery-report --svg = sh' 'shares.svg'
    'lottery-report --lags ' ''
    'lottery-report --seed 7 --lags 4 tr' 'trace.txt'
    'lottery-report --lags 4 --no' '--no-progress'
    'lottery-study --from a.csv ' 'a.csv,b.csv,parts,shares.svg,trace.txt'
    'lottery-study --from a.csv --js' '--json'
    'lottery-study --jobs ' ''
    'lottery-study --shard = ' ''
    'lottery-study --per-seed b' 'b.csv'
    'lottery-study -- lott' 'lottery,lottery-fair,lottery-report,lottery-study,lottery-study-slurm'
    'lottery-study --seeds 1-10 -- lottery-f' 'lottery-fair'
    'lottery-study lottery-r' 'lottery-report'
    'lottery-study -- lottery {seed} tr' 'trace.txt'
    'lottery-study --jobs 4 lottery --x tr' 'trace.txt'
    'lottery-fair --changes tr' 'trace.txt'
    'lottery-fair --tickets ' ''
    'lottery-fair --st' '--stride'
    'lottery-fair 7 ' ''
    'lottery-study-slurm --out pa' 'parts'
    'lottery-study-slurm --out tr' ''
    'lottery-study-slurm --ver' '--version'
    'lottery-study-slurm --sbatch --partition = debug lottery-s' 'lottery-study,lottery-study-slurm'
    'lottery-study-slurm --tasks ' ''
    'lottery-study-slurm --la' '--lags'
    'lottery-study-slurm --lags ' ''
    'lottery-study-slurm --timeout = ' ''
    'lottery-study-slurm --bu' '--builtin'
    'lottery-study-slurm --ch' '--changing-pool'
    'lottery-study-slurm --lags 4 --builtin --seeds 1-9 lottery-s' 'lottery-study,lottery-study-slurm'
    'lottery ' ''
    'lottery 7 ' ''
)
failures=0
for program in $programs; do
    [ -f "$completions/$program" ] || { echo "completion: no completion for $program" >&2; failures=$((failures + 1)); }
    bound=$(bash --norc -c 'source "$1"; complete -p "$2"' completion "$completions/$program" "$program" 2>&1) || true
    [[ $bound == "complete "*"-F _${program//-/_} $program" ]] ||
        { echo "completion: $program is not bound to its function: $bound" >&2; failures=$((failures + 1)); }
done
for ((i = 0; i < ${#cases[@]}; i += 2)); do
    line=${cases[i]} expected=${cases[i + 1]//,/$'\n'}
    got=$(offered "$line")
    if [ "$got" != "$expected" ]; then
        echo "completion: '$line' offers:" ${got:-nothing} "; expected:" ${expected:-nothing} >&2
        failures=$((failures + 1))
    fi
done
echo "completion: $((${#cases[@]} / 2)) command lines, $failures failures"
((failures == 0))
