#!/usr/bin/env bash
# Resident memory and CPU of the program idling with its tray graph, side by side with an
# empty Qt program that wakes once a second (the floor), all on one virtual X display and
# D-Bus session. Each program build given runs at the same time with a fresh home folder of
# its own and a private /tmp, so builds can be compared in one run on a shared machine.
#
# Usage: bench/idle/measure-idle.sh [-g] [-a] [-n COPIES] [-s SECONDS] [-w SECONDS]
#                                   [-d DISPLAY_NUMBER] BUILD_DIR...
#   -g  a graph window open (the adapter's graph pinned) besides the tray graph
#   -a  applications mode: the Applications adapter active and counted; its capture helper
#       (velquar-capture beside velquar) must be allowed to capture
#   -n  run each build and the floor this many times at once and compare medians (1): on a
#       shared machine two copies of one program differ by a third from run to run
#   -s  the seconds measured (60)
#   -w  the seconds waited after the start before measuring (15; with -a, 75 lets a minute
#       without traffic pass, after which the Applications adapter stops passing each second)
# Each BUILD_DIR must hold velquar; the first also bench/vq_idle_floor (Release builds for
# real figures). Besides each process's total, every thread's CPU and wake-ups per second are
# listed (the capture helper's too, which the total counts). Needs root: each program's CPU is
# read from an accounting group of its own (cgroup v2, or cgroup v1's cpuacct).
set -euo pipefail

graph=0 applications=0 copies=1 seconds=60 warmup=15 display=123
while getopts gan:s:w:d: option; do
    case $option in
    g) graph=1 ;;
    a) applications=1 ;;
    n) copies=$OPTARG ;;
    s) seconds=$OPTARG ;;
    w) warmup=$OPTARG ;;
    d) display=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# > 0)) || {
    echo "usage: $0 [-g] [-a] [-n COPIES] [-s SECONDS] [-w SECONDS] [-d DISPLAY_NUMBER]" \
        "BUILD_DIR..." >&2
    exit 2
}
fail() {
    echo "$0: $*" >&2
    exit 1
}
builds=()
for build in "$@"; do
    build=$(realpath "$build")
    # Each program runs with a private /tmp, which hides a build kept there.
    [[ $build == /tmp || $build == /tmp/* ]] && fail "$build: the programs run with a private" \
        "/tmp, which hides a build there; use a build folder elsewhere"
    [[ -x $build/velquar ]] || fail "$build/velquar: no such program"
    builds+=("$build")
done
[[ -x ${builds[0]}/bench/vq_idle_floor ]] || fail "${builds[0]}/bench/vq_idle_floor: no such program"

if [[ -z "${VQ_IDLE_INNER:-}" ]]; then
    work=$(mktemp -d -p /var/tmp velquar-idle.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    export VQ_IDLE_INNER=1 VQ_IDLE_WORK="$work" NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
    # Not exec: the trap above removes the work folder when the measurement ends.
    status=0
    xvfb-run -n "$display" -f "$work/Xauthority" -s "-screen 0 1280x800x24 -nolisten tcp" \
        dbus-run-session -- "$0" -n "$copies" -s "$seconds" -w "$warmup" -d "$display" \
        $( ((graph)) && echo -g) \
        $( ((applications)) && echo -a) \
        "${builds[@]}" || status=$?
    exit "$status"
fi

# Fails, naming the program and its exit status, when one of the processes has ended.
check_running() {
    local i pid status
    for i in "${!pids[@]}"; do
        pid=${pids[$i]}
        kill -0 "$pid" 2>/dev/null && continue
        status=0
        wait "$pid" || status=$?
        fail "${names[$i]} (${programs[$i]}) ended with status $status; the measurement is void"
    done
}

# Runs a command with a private /tmp (the single-instance lock lives there), in place of the
# calling (background) shell, so $! is the program's process.
private_tmp() { exec unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec "$@"' sh "$@"; }

# A database that knows an active interface (no welcome window) and shows the tray graph (the
# column graph); with -g or -a the program makes its schema once, then the interface's graph is
# pinned (-g) or the Applications adapter made active and counted (-a).
database=$VQ_IDLE_WORK/Velquar.DB
sqlite3 "$database" <<'SQL'
CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);
INSERT INTO CONFIG VALUES ('GraphIconShow', 1);
INSERT INTO CONFIG VALUES ('GraphIconKind', 3);
CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, KIND INTEGER NOT NULL,
  DESC TEXT NOT NULL, ACTIVE BOOLEAN NOT NULL CHECK (ACTIVE IN (0, 1)) DEFAULT 0,
  LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, GRAPH_TOP INTEGER, GRAPH_WIDTH INTEGER,
  GRAPH_HEIGHT INTEGER);
INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('eth0', 0, 'Ethernet', 1);
SQL
if ((graph || applications)); then
    home=$VQ_IDLE_WORK/schema
    mkdir -p "$home/.config/Harrowgleam/Velquar"
    cp "$database" "$home/.config/Harrowgleam/Velquar/"
    HOME=$home private_tmp "${builds[0]}/velquar" >/dev/null 2>&1 &
    maker=$!
    until [[ $(sqlite3 "$home/.config/Harrowgleam/Velquar/Velquar.DB" 'PRAGMA user_version' \
        2>/dev/null) == 8 ]]; do
        if ! kill -0 "$maker" 2>/dev/null; then
            status=0
            wait "$maker" || status=$?
            fail "${builds[0]}/velquar ended with status $status before making its database"
        fi
        sleep 0.5
    done
    sleep 2
    kill "$maker" && wait "$maker" || true
    cp "$home/.config/Harrowgleam/Velquar/Velquar.DB" "$database"
fi
if ((graph)); then
    sqlite3 "$database" "UPDATE ADAPTER SET GRAPH_PINNED = 1, GRAPH_LEFT = 100, GRAPH_TOP = 100,
        GRAPH_WIDTH = 400, GRAPH_HEIGHT = 200 WHERE NAME = 'eth0'"
fi
if ((applications)); then
    sqlite3 "$database" "INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES
        ('{FD3C622F-5474-4170-962E-5109B8816378}', 3, 'Applications', 1);
        INSERT OR REPLACE INTO CONFIG VALUES ('TrackMode', 1);"
fi

# Each program runs in a CPU accounting group of its own, so its total counts every thread it
# had (threads that ended during the span too) and its child processes (the capture helper):
# a cgroup-v2 group where the machine mounts that hierarchy, else one of cgroup v1's cpuacct.
# Without either the threads alive at each end would be all it saw: no figure then.
accounting=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
[[ -n $accounting && -w $accounting ]] || accounting=/sys/fs/cgroup/cpuacct
[[ -w $accounting ]] || fail "no CPU accounting group can be made (neither a cgroup-v2" \
    "hierarchy nor cgroup v1's cpuacct is writable here); run as root"
account() {
    local group=$accounting/velquar-idle-$$-$1
    mkdir "$group" && echo "$1" >"$group/cgroup.procs" ||
        fail "process $1 cannot be put into the accounting group $group"
}
# Nanoseconds of CPU of the group of a process, whole (mawk's integers end at 2^31).
cpu_ns() {
    local group=$accounting/velquar-idle-$$-$1
    if [[ -r $group/cpu.stat ]]; then
        awk '$1 == "usage_usec" { printf "%.0f\n", $2 * 1000; found = 1 }
             END { exit !found }' "$group/cpu.stat"
    elif [[ -r $group/cpuacct.usage ]]; then
        cat "$group/cpuacct.usage"
    else
        fail "$group: no CPU usage to read"
    fi
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
# One line per thread of a process and of its child processes (the capture helper): process
# name, thread id and name, nanoseconds of CPU, context switches (each a wake-up or a
# preemption).
threads() {
    local pid=$1 task
    for task in /proc/"$pid"/task/*; do
        printf '%s %s %s %s %s\n' "$2" "${task##*/}" "$(tr ' ' _ <"$task/comm")" \
            "$(awk '{ print $1 }' "$task/schedstat")" \
            "$(awk '/ctxt_switches/ { sum += $2 } END { print sum }' "$task/status")"
    done 2>/dev/null
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do threads "$child" "$2"; done
}
gl_driver() {
    if grep -qE '_dri\.so|libLLVM|libGLX_mesa' "/proc/$1/maps"; then echo loaded; else echo no; fi
}

# Copy c of program k (the builds, then the floor) is process k * copies + c.
names=() pids=() programs=()
trap 'kill "${pids[@]}" 2>/dev/null || true; sleep 1; rmdir "$accounting"/velquar-idle-$$-* 2>/dev/null || true' EXIT
for i in "${!builds[@]}"; do
    for ((c = 0; c < copies; c++)); do
        home=$VQ_IDLE_WORK/home$i.$c
        mkdir -p "$home/.config/Harrowgleam/Velquar"
        cp "$database" "$home/.config/Harrowgleam/Velquar/"
        HOME=$home private_tmp "${builds[$i]}/velquar" >/dev/null 2>&1 &
        account $!
        names+=("velquar$i") pids+=($!) programs+=("${builds[$i]}/velquar")
    done
done
for ((c = 0; c < copies; c++)); do
    "${builds[0]}/bench/vq_idle_floor" >/dev/null 2>&1 &
    account $!
    names+=(floor) pids+=($!) programs+=("${builds[0]}/bench/vq_idle_floor")
done

sleep "$warmup" # start-up done, first minute's save behind in the measured span's rhythm
check_running
declare -A start
for pid in "${pids[@]}"; do start[$pid]=$(cpu_ns "$pid") || exit 1; done
for i in "${!pids[@]}"; do threads "${pids[$i]}" "${names[$i]}"; done >"$VQ_IDLE_WORK/threads.start"
sleep "$seconds"
check_running
declare -A used
for pid in "${pids[@]}"; do
    now=$(cpu_ns "$pid") || exit 1
    used[$pid]=$((now - ${start[$pid]}))
done
for i in "${!pids[@]}"; do threads "${pids[$i]}" "${names[$i]}"; done >"$VQ_IDLE_WORK/threads.end"

# The CPU nanoseconds of each copy of program k, and the median of such a list.
copies_used() { for ((c = 0; c < copies; c++)); do echo "${used[${pids[$1 * copies + c]}]}"; done; }
median() {
    sort -n | awk '{ v[NR] = $1 }
        END { printf "%.0f\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
floor_used=$(copies_used "${#builds[@]}" | median)
ratio() { ((floor_used > 0)) && echo "scale=2; $1 / $floor_used" | bc -l || echo -; }

for i in "${!builds[@]}"; do echo "velquar$i: ${builds[$i]}"; done
((copies == 1)) || echo "median of $copies copies each; each copy's x floor in brackets"
printf '%-10s %10s %10s %12s %10s\n' process 'RSS (MB)' 'CPU (%)' 'x floor' 'GL driver'
for ((k = 0; k <= ${#builds[@]}; k++)); do
    pid=${pids[$k * copies]}
    program_used=$(copies_used "$k" | median)
    spread=""
    ((copies == 1)) ||
        spread=" [$(for u in $(copies_used "$k" | sort -n); do ratio "$u"; done | paste -sd ' ')]"
    printf '%-10s %10.1f %10.3f %12s %10s%s\n' "${names[$k * copies]}" \
        "$(echo "$(rss_kb "$pid") / 1024" | bc -l)" \
        "$(echo "100 * $program_used / 10^9 / $seconds" | bc -l)" \
        "$(ratio "$program_used")" "$(gl_driver "$pid")" "$spread"
done
printf '\n%-10s %8s %-16s %14s %14s\n' process thread name 'CPU (us/s)' 'wake-ups/s'
awk -v seconds="$seconds" 'NR == FNR { cpu[$2] = $4; switches[$2] = $5; next }
    $2 in cpu { printf "%-10s %8s %-16s %14.1f %14.2f\n", $1, $2, $3,
                       ($4 - cpu[$2]) / 1000 / seconds, ($5 - switches[$2]) / seconds }' \
    "$VQ_IDLE_WORK/threads.start" "$VQ_IDLE_WORK/threads.end"
