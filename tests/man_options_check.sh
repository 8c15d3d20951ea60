#!/usr/bin/env bash
# The OPTIONS section of every man page against its program's table of
# options, as the completion generator reads it: every option of the table
# is there, under a .TP, with its value's name (the page's in italics and
# small letters, "\-\-svg " file"" for --svg FILE), and no other option.
#
# usage: man_options_check.sh GENERATOR SOURCE_DIR SLURM_HELP
set -euo pipefail
generator=$1 src=$2 slurm_help=$3
pages="lottery lottery.1
lottery-report report/lottery-report.1
lottery-study study/lottery-study.1
lottery-study-slurm study/lottery-study-slurm.1
lottery-fair fair/lottery-fair.1"

# The tags of the .TP paragraphs of a page's OPTIONS section that name an
# option, as "--NAME VALUE", the value in capitals: the words of a .B, .BI
# or .BR line joined as roff sets them (a quoted word as it is, the
# others without spaces between), or a line of \fB...\fR and \fI...\fR.
page_options() {
    awk '
    /^\.SH/ { in_options = ($0 ~ /^\.SH +"?OPTIONS"?$/); next }
    !in_options { next }
    /^\.TP/ { tag = 1; next }
    tag {
        tag = 0
        line = $0
        text = ""
        if (line ~ /^\.(B|BI|BR|IR|I) /) {
            sub(/^\.[A-Z]+ /, "", line)
            while (line != "") {
                if (line ~ /^"/) {
                    match(line, /^"[^"]*"/)
                    text = text substr(line, 2, RLENGTH - 2)
                    line = substr(line, RLENGTH + 1)
                } else {
                    match(line, /^[^ ]+/)
                    text = text substr(line, 1, RLENGTH)
                    line = substr(line, RLENGTH + 1)
                }
                sub(/^ +/, "", line)
            }
        } else {
            text = line
            gsub(/\\f[BIRP]/, "", text)
        }
        gsub(/\\-/, "-", text)
        gsub(/\\&/, "", text)
        if (text !~ /^-/)
            next
        name = text
        sub(/ .*/, "", name)
        value = substr(text, length(name) + 1)
        sub(/^ +/, "", value)
        print name (value == "" ? "" : " " toupper(value))
    }' "$1"
}

failures=0
while read -r program page; do
    help=()
    [ "$program" != lottery-study-slurm ] || help=("$slurm_help")
    table=$("$generator" options "$program" "${help[@]}" | awk '{ print $1 (NF > 1 ? " " toupper($2) : "") }')
    shown=$(page_options "$src/$page")
    missing=$(comm -23 <(sort <<<"$table") <(sort <<<"$shown"))
    extra=$(comm -13 <(sort <<<"$table") <(sort <<<"$shown"))
    if [ -n "$missing" ]; then
        echo "man_options: $page does not show, as the table has them:" $missing >&2
        failures=$((failures + 1))
    fi
    if [ -n "$extra" ]; then
        echo "man_options: $page shows options its program's table does not have:" $extra >&2
        failures=$((failures + 1))
    fi
    echo "man_options: $page: $(grep -c . <<<"$table" || true) options in the table"
done <<<"$pages"
((failures == 0))
