#!/usr/bin/env bash
# Builds the Debian package from a build tree, checks what it holds, runs
# its programs from a scratch root, and where the test runs as root (and
# no package of this name is installed already) installs it with dpkg,
# runs the programs from PATH and removes it again, checking that nothing
# of it is left.
#
# usage: package_check.sh BUILD_DIR SCRATCH_DIR VERSION
set -euo pipefail
build=$1 scratch=$2 version=$3
fail() { echo "package: $*" >&2; exit 1; }
skip() {
    echo "package: skipped: $*"
    [ -z "${LOTTERY_SKIPPED:-}" ] || echo "package: $*" >"$LOTTERY_SKIPPED/package" || true
    exit 77
}
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (tools/deps installs it)"

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/root"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "cpack made ${#debs[@]} packages: ${debs[*]}"
deb=${debs[0]}
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "lottery_${version}_${arch}.deb" ] || fail "the package is named $(basename "$deb")"

# What it holds: the programs, their bash completions, their compressed
# man pages, the copyright, the changelog and the guide with its charts,
# and nothing else.
expected="usr/bin/lottery
usr/bin/lottery-fair
usr/bin/lottery-report
usr/bin/lottery-study
usr/bin/lottery-study-slurm
usr/share/bash-completion/completions/lottery
usr/share/bash-completion/completions/lottery-fair
usr/share/bash-completion/completions/lottery-report
usr/share/bash-completion/completions/lottery-study
usr/share/bash-completion/completions/lottery-study-slurm
usr/share/doc/lottery/README.md
usr/share/doc/lottery/changelog.gz
usr/share/doc/lottery/copyright
usr/share/doc/lottery/docs/README.md
usr/share/doc/lottery/docs/clusters.md
usr/share/doc/lottery/docs/fair.md
usr/share/doc/lottery/docs/performance.md
usr/share/doc/lottery/docs/report.md
usr/share/doc/lottery/docs/statistics.md
usr/share/doc/lottery/docs/study.md
usr/share/doc/lottery/docs/trace-format.md
usr/share/doc/lottery/docs/your-scheduler.md
usr/share/doc/lottery/report/changing-stride.svg
usr/share/doc/lottery/report/changing.svg
usr/share/doc/lottery/report/lags.svg
usr/share/doc/lottery/report/shares.svg
usr/share/doc/lottery/study/fan.svg
usr/share/doc/lottery/study/waits.svg
usr/share/man/man1/lottery-fair.1.gz
usr/share/man/man1/lottery-report.1.gz
usr/share/man/man1/lottery-study-slurm.1.gz
usr/share/man/man1/lottery-study.1.gz
usr/share/man/man1/lottery.1.gz"
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '/$' | sort)
[ "$files" = "$(sort <<<"$expected")" ] || fail "the package holds:
$files"
[ "$(dpkg-deb -f "$deb" Package)" = lottery ] || fail "the package is not called lottery"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is not $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* ]] || fail "Depends does not name libc6: '$depends'"
[[ $depends != *slurm* ]] || fail "Depends names Slurm: '$depends'"
[ "$(dpkg-deb -f "$deb" Suggests)" = slurm-client ] || fail "Suggests is not slurm-client: '$(dpkg-deb -f "$deb" Suggests)'"
for page in lottery lottery-report lottery-study lottery-study-slurm lottery-fair; do
    dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/man/man1/$page.1.gz" | gzip -t ||
        fail "$page.1.gz is not gzip"
done

# Its programs run from where it was unpacked, lottery-study finding the
# lottery beside it without PATH.
dpkg-deb -x "$deb" "$scratch/root"
bin=$scratch/root/usr/bin
[ "$("$bin/lottery" 42 10 | tail -n 2 | head -n 1)" = "winner: 168 50" ] || fail "lottery 42 10 misbehaves"
[ "$("$bin/lottery-report" --version | head -n 1)" = "lottery-report $version" ] || fail "lottery-report --version"
[ "$("$bin/lottery-study" --version | head -n 1)" = "lottery-study $version" ] || fail "lottery-study --version"
PATH=/nonexistent "$bin/lottery-study" --seeds 1-3 --lotteries 10 --no-progress >"$scratch/study.out" ||
    fail "the unpacked lottery-study cannot run the lottery beside it"
[ "$("$bin/lottery-fair" 7 3 | tail -n 2 | head -n 1)" = "winner: 135 50" ] || fail "lottery-fair 7 3 misbehaves"
PATH=/nonexistent "$bin/lottery-study" --seeds 1-3 --lotteries 10 --no-progress -- "$bin/lottery-fair" --stride \
    {seed} {lotteries} >"$scratch/fair-study.out" || fail "the unpacked lottery-study cannot run lottery-fair"
[ -x "$bin/lottery-study-slurm" ] || fail "lottery-study-slurm is not executable"
[ "$("$bin/lottery-study-slurm" --version)" = "lottery-study-slurm $version" ] || fail "lottery-study-slurm --version"
# The whole help first: head or grep -q ending the pipe early would break
# it, and pipefail would count that as a failure.
slurm_help=$("$bin/lottery-study-slurm" --help) || fail "lottery-study-slurm --help failed"
[[ ${slurm_help%%$'\n'*} == "usage: lottery-study-slurm "* ]] || fail "lottery-study-slurm --help: $slurm_help"
# lottery-study-slurm writes the lottery-study beside it into its scripts;
# an sbatch that fails stops it there, before anything is submitted.
mkdir "$scratch/no-sbatch"
printf '#!/bin/sh\nexit 1\n' >"$scratch/no-sbatch/sbatch"
chmod 755 "$scratch/no-sbatch/sbatch"
if env -u LOTTERY_STUDY PATH="$scratch/no-sbatch:/usr/bin:/bin" "$bin/lottery-study-slurm" --tasks 2 \
    --out "$scratch/slurm" >"$scratch/slurm.out" 2>&1; then
    fail "lottery-study-slurm succeeded with an sbatch that fails"
fi
grep -qxF "study=$(printf %q "$bin/lottery-study")" "$scratch/slurm/task.sh" ||
    fail "lottery-study-slurm does not run the lottery-study beside it: $(grep '^study=' "$scratch/slurm/task.sh")"

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
    echo "package: not root: dpkg -i not tried"
    exit 0
fi
if dpkg-query -W -f='${Status}' lottery 2>/dev/null | grep -q 'install ok'; then
    echo "package: a lottery package is installed already: dpkg -i not tried"
    exit 0
fi
# dpkg, waiting up to two minutes for a lock another dpkg or apt holds
# (an unattended upgrade, a second build's test): that is no fault here.
dpkg_waiting() {
    local tries=0
    until dpkg "$@" >"$scratch/dpkg.log" 2>&1; do
        grep -q "lock" "$scratch/dpkg.log" && [ $tries -lt 120 ] || return 1
        tries=$((tries + 1))
        sleep 1
    done
}
dpkg_waiting -i "$deb" || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i failed"; }
trap 'dpkg -r lottery >/dev/null 2>&1 || true' EXIT
cd "$scratch"
[ "$(env PATH=/usr/bin:/bin lottery 42 10 | tail -n 2 | head -n 1)" = "winner: 168 50" ] || fail "lottery from PATH"
[ "$(env PATH=/usr/bin:/bin lottery-report --version | head -n 1)" = "lottery-report $version" ] ||
    fail "lottery-report from PATH"
env PATH=/usr/bin:/bin lottery-study --seeds 1-3 --lotteries 10 --no-progress >/dev/null || fail "lottery-study from PATH"
env PATH=/usr/bin:/bin lottery-study-slurm --help >/dev/null || fail "lottery-study-slurm from PATH"
[ "$(env PATH=/usr/bin:/bin lottery-fair 7 3 | tail -n 2 | head -n 1)" = "winner: 135 50" ] ||
    fail "lottery-fair from PATH"
if command -v man >/dev/null; then
    man -w lottery lottery-report lottery-study lottery-study-slurm lottery-fair >/dev/null ||
        fail "man -w does not find the pages"
fi
dpkg_waiting -r lottery || { cat "$scratch/dpkg.log" >&2; fail "dpkg -r failed"; }
trap - EXIT
for f in $expected; do
    [ ! -e "/$f" ] || fail "/$f is left after dpkg -r"
done
[ ! -e /usr/share/doc/lottery ] || fail "/usr/share/doc/lottery is left after dpkg -r"
echo "package: $(basename "$deb") installed, run and removed"
