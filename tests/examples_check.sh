#!/usr/bin/env bash
# Runs every example a document shows, as a reader would type it, and
# compares what it prints with what the document shows.
#
# An example is a line that starts with the prompt "$ " in a code block: in
# the README and the guide's pages (docs/*.md) a block indented by four
# spaces, in a man page the lines between .nf and .fi, read as roff shows
# them (\- is -, \e a backslash, \(aq a quote, \& nothing).  A line that ends in a backslash goes on on the
# next.  The lines after it, up to the next prompt or the end of the block,
# are what it prints, standard output and standard error together, as a
# terminal shows them; a line "..." stands for any number of lines, none
# too, and is the only place where lines may be left out.  Empty lines at
# the end are not compared, nor, in a man page, blanks at the end of a line:
# neither can be shown there.  A host's prompt, "host1$ ", is a command for
# another machine that shares the folder; this machine stands in for it.
#
# The commands run one after the other, in the order shown, each with
# bash -c (no pipefail, as in a user's shell), the build's bin/ first on
# PATH and standard input from /dev/null, in one scratch folder: for the
# README and each page of the guide a copy of the source tree, since their
# examples run from the clone's root, for a man page an empty folder.
# "$ cat FILE" where FILE is not there yet first writes FILE from the lines
# shown, so that a script the document shows can be run after it.  An
# example of those pages that writes over a file of the source tree (a
# chart) must write it as the tree holds it.
#
# The examples that cannot run here (they need other hosts, a Slurm cluster
# or a scheduler of the reader's own) are listed below, each with its
# reason, and are printed, not run; an entry that no longer names an
# example of its document is a failure, so that the list cannot go stale.
#
# usage: examples_check.sh NAME BIN_DIR SOURCE_DIR DOCUMENT [SKIP_REASON]
#   NAME         the test's name, in its messages and its skip note
#   DOCUMENT     README.md, a page of docs/ or a man page, relative to SOURCE_DIR
#   SKIP_REASON  if given and not empty, the test is skipped (status 77)
set -euo pipefail
name=$1 bin=$(readlink -f -- "$2") src=$(readlink -f -- "$3") doc=$4

skip() {
    echo "$name: skipped: $*"
    [ -z "${LOTTERY_SKIPPED:-}" ] || echo "$name: $*" >"$LOTTERY_SKIPPED/$name" || true
    exit 77
}
[ -z "${5:-}" ] || skip "$5"

# The examples that are not run, three words a row: the document, the
# start of the command as the document shows it (without its prompt), and
# the reason.
not_run=(
    docs/clusters.md "seq 0 15 | parallel --sshlogin 1/host1,1/host2" "runs the shards on host1 and host2 over ssh"
    docs/clusters.md "lottery-study --from parts/*.csv --seeds 1-100000" "sums the 16 parts that the example above brings back from host1 and host2"
    docs/clusters.md "lottery-study-slurm " "submits its jobs to a Slurm cluster (the test slurm runs it on a cluster of its own)"
    docs/clusters.md "sbatch " "submits a job to a Slurm cluster, for a study that ran there"
    study/lottery-study.1 "lottery-study --lotteries 1000 -- \\" "runs my-sched, a scheduler of the reader's own"
    study/lottery-study.1 "parallel -S 1/host1,1/host2" "runs the shards on host1 and host2 over ssh"
    study/lottery-study.1 "lottery-study --from seeds-*.csv --seeds 1-20000" "sums the 4 files that the example above brings back from host1 and host2"
    study/lottery-study.1 "sbatch " "submits a job array to a Slurm cluster"
    study/lottery-study-slurm.1 "lottery-study-slurm " "submits its jobs to a Slurm cluster (the test slurm runs it on a cluster of its own)"
    study/lottery-study-slurm.1 "head -n 1 study/summary.txt" "reads the summary of the study that ran on the cluster"
    study/lottery-study-slurm.1 "cat study2/logs/3.out" "reads the log of a task that failed on the cluster"
    study/lottery-study-slurm.1 "sbatch " "submits a job to a Slurm cluster, for a study that ran there"
    study/lottery-study-slurm.1 "jq '.clients[].dispersion_p_value' study/summary.json" "reads the summary of the study that ran on the cluster"
)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/lottery-examples.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/examples" "$tmp/work"
work=$tmp/work
case $doc in
*.md) man=0 ;;
*) man=1 ;;
esac

# The examples, one set of files each in $tmp/examples: N.where
# (DOCUMENT:LINE), N.prompt, N.cmd (the command as bash reads it), N.raw (its
# lines as the document holds them), N.shown (the output shown) and N.lines
# (the document's line of each line shown).
awk -v man=$man -v doc="$doc" -v dir="$tmp/examples" '
function fail(message) {
    printf "%s:%d: %s\n", doc, NR, message > "/dev/stderr"
    failed = 1
}
# The text roff shows for a line of no-fill mode.
function unescape(s,    out, i, c) {
    out = ""
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c != "\\") {
            out = out c
            continue
        }
        c = substr(s, ++i, 1)
        if (c == "-" || c == " ")
            out = out c
        else if (c == "e" || c == "\\")
            out = out "\\"
        else if (c == "&" || c == "%")
            continue
        else if (c == "f")
            i += substr(s, i + 1, 1) == "(" ? 3 : 1
        else if (c == "(" && (substr(s, i + 1, 2) in glyph)) {
            out = out glyph[substr(s, i + 1, 2)]
            i += 2
        } else
            fail("an escape this check does not read: \\" c)
    }
    return out
}
function add(text, raw) {
    n++
    line[n] = text
    source[n] = raw
    number[n] = NR
}
function end_example() {
    if (cmd == "")
        return
    close(file ".shown")
    close(file ".lines")
    printf "%s:%d\n", doc, where > (file ".where"); close(file ".where")
    printf "%s\n", prompt > (file ".prompt"); close(file ".prompt")
    printf "%s\n", cmd > (file ".cmd"); close(file ".cmd")
    printf "%s", raw > (file ".raw"); close(file ".raw")
    cmd = ""
}
# Splits a block into its examples.
function end_block(    i, t, going_on) {
    while (n > 0 && line[n] == "")
        n--
    going_on = 0
    for (i = 1; i <= n; i++) {
        t = line[i]
        if (going_on) {
            cmd = cmd "\n" t
            raw = raw source[i] "\n"
            going_on = t ~ /\\$/
        } else if (t ~ /^(host[0-9]+)?\$ /) {
            end_example()
            file = sprintf("%s/%03d", dir, ++examples)
            prompt = substr(t, 1, index(t, "$ ") + 1)
            cmd = substr(t, length(prompt) + 1)
            raw = source[i] "\n"
            where = number[i]
            going_on = t ~ /\\$/
            printf "" > (file ".shown")
            printf "" > (file ".lines")
        } else if (cmd != "") {
            print t > (file ".shown")
            print number[i] > (file ".lines")
        }
    }
    end_example()
    n = 0
    block = 0
}
BEGIN {
    glyph["aq"] = "\047"; glyph["dq"] = "\""; glyph["ga"] = "`"; glyph["ti"] = "~"
    glyph["ha"] = "^"; glyph["rs"] = "\\"; glyph["hy"] = "-"; glyph["em"] = "—"; glyph["en"] = "–"
    glyph["lq"] = "“"; glyph["rq"] = "”"; glyph["bu"] = "•"; glyph["mu"] = "×"
    blank = 1
}
man && /^\.nf/ { block = 1; next }
man && /^\.fi/ { end_block(); next }
man && block && /^[.\047]/ { next }
man && block { add(unescape($0), $0); next }
man { next }
block && /^    / { add(substr($0, 5), $0); next }
block && /^[ \t]*$/ { add("", $0); next }
block { end_block() }
blank && /^    / { block = 1; add(substr($0, 5), $0); next }
{ blank = $0 ~ /^[ \t]*$/ }
END {
    if (block)
        end_block()
    exit failed
}' "$src/$doc" || { echo "$name: $doc: cannot read its examples" >&2; exit 1; }

# compare SHOWN LINES OUTPUT: whether OUTPUT is what SHOWN shows, "..."
# standing for any lines; if not, says where they part.  Each stretch of
# lines between two "..." is found at its first place after the one
# before, which finds a match wherever there is one.
compare() {
    awk -v trim=$man -v shown="$1" -v lines="$2" -v doc="$doc" '
    function say(message) {
        print message
        exit 1
    }
    function at(k) { return sprintf("\"%s\" (%s:%d)", s[k], doc, number[k]) }
    # The stretch k is not in lines pos to limit: says where it comes
    # nearest, the place where most of its first lines are.
    function missing(k, pos, limit,    j, i, best, at_best) {
        best = 0
        for (j = pos; j <= limit; j++) {
            for (i = from[k]; i <= to[k] && j + i - from[k] <= limit && s[i] == a[j + i - from[k]]; i++)
                ;
            if (i - from[k] > best) {
                best = i - from[k]
                at_best = j
            }
        }
        if (best == 0)
            say(sprintf("%s is not in it after output line %d", at(from[k]), pos - 1))
        j = at_best + best
        say(sprintf("output line %d is %s, where the document shows %s", j, j > limit ? "past the lines the document leaves room for" : "\"" a[j] "\"", at(from[k] + best)))
    }
    FILENAME == lines { number[FNR] = $0; next }
    { t = $0; if (trim) sub(/[ \t]+$/, "", t) }
    FILENAME == shown { s[++n] = t; next }
    { a[++m] = t }
    END {
        while (n > 0 && s[n] == "") n--
        while (m > 0 && a[m] == "") m--
        # The stretches of lines between the marks: from[k] to to[k].
        k = 1
        from[1] = 1
        for (i = 1; i <= n; i++)
            if (s[i] == "...") {
                to[k] = i - 1
                from[++k] = i + 1
            }
        to[k] = n
        stretches = k
        if (stretches == 1) {
            for (i = 1; i <= n && i <= m; i++)
                if (s[i] != a[i])
                    say(sprintf("output line %d is \"%s\", where the document shows %s", i, a[i], at(i)))
            if (m > n && n == 0)
                say(sprintf("the document shows no output, and output line 1 is \"%s\"", a[1]))
            if (m > n)
                say(sprintf("it goes on after %s: output line %d is \"%s\"", at(n), n + 1, a[n + 1]))
            if (n > m)
                say(sprintf("it ends after %d lines, before %s", m, at(m + 1)))
            exit 0
        }
        # The first stretch at the start, the last at the end.
        for (i = from[1]; i <= to[1]; i++)
            if (i > m || s[i] != a[i])
                say(sprintf("output line %d is %s, where the document shows %s", i, i > m ? "missing" : "\"" a[i] "\"", at(i)))
        pos = to[1] + 1
        last = to[stretches] - from[stretches] + 1
        limit = m - last
        if (limit + 1 < pos)
            say(sprintf("it has %d lines, fewer than the document shows around its \"...\"", m))
        for (i = from[stretches]; i <= to[stretches]; i++)
            if (s[i] != a[limit + 1 + i - from[stretches]])
                say(sprintf("output line %d is \"%s\", where the document shows %s", limit + 1 + i - from[stretches],
                            a[limit + 1 + i - from[stretches]], at(i)))
        for (k = 2; k < stretches; k++) {
            if (from[k] > to[k])
                continue
            for (j = pos; j + to[k] - from[k] <= limit; j++) {
                for (i = from[k]; i <= to[k] && s[i] == a[j + i - from[k]]; i++)
                    ;
                if (i > to[k])
                    break
            }
            if (j + to[k] - from[k] > limit)
                missing(k, pos, limit)
            pos = j + to[k] - from[k] + 1
        }
    }' "$2" "$1" "$3"
}

# The output as the document would show it: indented by four spaces in the
# README, in roff in a man page.
in_document_form() {
    if [ $man = 1 ]; then
        sed -e 's/[ \t]*$//' -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/'/\\\\(aq/g" -e 's/^\./\\\&./' "$1"
    else
        sed -e 's/^./    &/' "$1"
    fi
}

# The README's examples run in a copy of the source tree (its tracked files
# where it is a git work tree), the man pages' in an empty folder.
if [ $man = 0 ]; then
    if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$src" && git ls-files -z | tar --null -T - -cf -) | tar -C "$work" -xf -
    else
        tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work" -xf -
    fi
fi

ran=0 shown=0 skipped=0
declare -A used
failures=()
for where_file in "$tmp"/examples/*.where; do
    [ -e "$where_file" ] || break
    e=${where_file%.where}
    where=$(cat "$e.where") prompt=$(cat "$e.prompt") cmd=$(cat "$e.cmd")
    reason=
    for ((i = 0; i < ${#not_run[@]}; i += 3)); do
        if [ "${not_run[i]}" = "$doc" ] && [[ $cmd == "${not_run[i + 1]}"* ]]; then
            reason=${not_run[i + 2]}
            used[$i]=1
            break
        fi
    done
    if [ -n "$reason" ]; then
        echo "not run: $where: $prompt${cmd%%$'\n'*}: $reason"
        skipped=$((skipped + 1))
        continue
    fi
    if [[ $cmd =~ ^cat\ ([A-Za-z0-9._/-]+)$ ]] && [ ! -e "$work/${BASH_REMATCH[1]}" ] &&
        ! grep -qx '\.\.\.' "$e.shown"; then
        cp "$e.shown" "$work/${BASH_REMATCH[1]}" 2>/dev/null || true
    fi
    start=$EPOCHREALTIME
    set +e
    (cd "$work" && PATH="$bin:$PATH" bash -c "$cmd" </dev/null >"$e.out" 2>&1)
    status=$?
    set -e
    took=$(awk -v a="${start/,/.}" -v b="${EPOCHREALTIME/,/.}" 'BEGIN { printf "%.1f s", b - a }')
    ran=$((ran + 1))
    if difference=$(compare "$e.shown" "$e.lines" "$e.out"); then
        echo "as shown ($took): $where: $prompt${cmd%%$'\n'*}"
        shown=$((shown + 1))
    else
        failures+=("$where")
        {
            echo "DIFFERS ($took): $where: $prompt${cmd%%$'\n'*}"
            echo "  what it printed differs from what the document shows: $difference"
            echo "  it printed this (exit status $status), as $doc would show it:"
            echo "---- $where"
            cat "$e.raw"
            in_document_form "$e.out"
            echo "----"
        } >&2
    fi
done
echo "$name: $doc: $ran examples run, $shown of them as shown; $skipped not run (above)"

# The files of the source tree that the examples wrote over must be as the
# tree holds them: a chart the README shows is the one its command makes.
if [ $man = 0 ]; then
    left=()
    while IFS= read -r -d '' f; do
        f=${f#./}
        if [ ! -f "$src/$f" ]; then
            left+=("$f")
        elif ! cmp -s "$work/$f" "$src/$f"; then
            failures+=("$f")
            writers=$(grep -lF -- "$f" "$tmp"/examples/*.cmd | sed 's/cmd$/where/' | xargs -r cat | tr '\n' ' ')
            echo "DIFFERS: $f: the examples write it anew, and it differs from the source tree's;" \
                "to make it anew, run in the clone's root the example that writes it: ${writers:-none names it}" >&2
        fi
    done < <(cd "$work" && find . -type f -print0 | sort -z)
    ((${#left[@]} == 0)) || echo "$name: the examples leave files the source tree does not hold: ${left[*]}"
fi

for ((i = 0; i < ${#not_run[@]}; i += 3)); do
    if [ "${not_run[i]}" = "$doc" ] && [ -z "${used[$i]:-}" ]; then
        echo "$name: the list of examples not run names one that $doc does not show: ${not_run[i + 1]}" >&2
        failures+=("the list of examples not run")
    fi
done

if ((${#failures[@]})); then
    echo "$name: FAILED: ${failures[*]}" >&2
    exit 1
fi
