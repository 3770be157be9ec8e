#!/usr/bin/env bash
# Resident memory and CPU of the program idling with its tray graph, side by side with an
# empty Qt program that wakes once a second (the floor), all on one virtual X display and
# D-Bus session. Each program build given runs at the same time with a fresh home folder of
# its own and a private /tmp, so builds can be compared in one run on a shared machine.
#
# Usage: bench/idle/measure-idle.sh [-g] [-s SECONDS] [-d DISPLAY_NUMBER] BUILD_DIR...
#   -g  a graph window open (the adapter's graph pinned) besides the tray graph
# Each BUILD_DIR must hold velquar; the first also bench/vq_idle_floor (Release builds for
# real figures).
set -euo pipefail

graph=0 seconds=60 display=123
while getopts gs:d: option; do
    case $option in
    g) graph=1 ;;
    s) seconds=$OPTARG ;;
    d) display=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
(($# > 0)) || { echo "usage: $0 [-g] [-s SECONDS] [-d DISPLAY_NUMBER] BUILD_DIR..." >&2; exit 2; }
builds=()
for build in "$@"; do builds+=("$(realpath "$build")"); done

if [[ -z "${VQ_IDLE_INNER:-}" ]]; then
    work=$(mktemp -d -p /var/tmp velquar-idle.XXXXXX)
    trap 'rm -rf "$work"' EXIT
    export VQ_IDLE_INNER=1 VQ_IDLE_WORK="$work" NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
    exec xvfb-run -n "$display" -f "$work/Xauthority" -s "-screen 0 1280x800x24 -nolisten tcp" \
        dbus-run-session -- "$0" -s "$seconds" -d "$display" $( ((graph)) && echo -g) \
        "${builds[@]}"
fi

# Runs a command with a private /tmp (the single-instance lock lives there), in place of the
# calling (background) shell, so $! is the program's process.
private_tmp() { exec unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec "$@"' sh "$@"; }

# A database that knows an active interface (no welcome window) and has the tray graph on;
# with -g the program makes its schema once and the interface's graph is pinned.
database=$VQ_IDLE_WORK/Velquar.DB
sqlite3 "$database" <<'SQL'
CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);
INSERT INTO CONFIG VALUES ('GraphIconShow', 1);
CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, KIND INTEGER NOT NULL,
  DESC TEXT NOT NULL, ACTIVE BOOLEAN NOT NULL CHECK (ACTIVE IN (0, 1)) DEFAULT 0,
  LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, GRAPH_TOP INTEGER, GRAPH_WIDTH INTEGER,
  GRAPH_HEIGHT INTEGER);
INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('eth0', 0, 'Ethernet', 1);
SQL
if ((graph)); then
    home=$VQ_IDLE_WORK/schema
    mkdir -p "$home/.config/Harrowgleam/Velquar"
    cp "$database" "$home/.config/Harrowgleam/Velquar/"
    HOME=$home private_tmp "${builds[0]}/velquar" >/dev/null 2>&1 &
    maker=$!
    until [[ $(sqlite3 "$home/.config/Harrowgleam/Velquar/Velquar.DB" 'PRAGMA user_version' \
        2>/dev/null) == 8 ]]; do sleep 0.5; done
    sleep 2
    kill "$maker" && wait "$maker" || true
    cp "$home/.config/Harrowgleam/Velquar/Velquar.DB" "$database"
    sqlite3 "$database" "UPDATE ADAPTER SET GRAPH_PINNED = 1, GRAPH_LEFT = 100, GRAPH_TOP = 100,
        GRAPH_WIDTH = 400, GRAPH_HEIGHT = 200 WHERE NAME = 'eth0'"
fi

# Nanoseconds of CPU used so far by the threads of a process.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ sum += $1 } END { print sum }'; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
gl_driver() {
    if grep -qE '_dri\.so|libLLVM|libGLX_mesa' "/proc/$1/maps"; then echo loaded; else echo no; fi
}

names=() pids=()
for i in "${!builds[@]}"; do
    home=$VQ_IDLE_WORK/home$i
    mkdir -p "$home/.config/Harrowgleam/Velquar"
    cp "$database" "$home/.config/Harrowgleam/Velquar/"
    HOME=$home private_tmp "${builds[$i]}/velquar" >/dev/null 2>&1 &
    names+=("velquar$i") pids+=($!)
done
"${builds[0]}/bench/vq_idle_floor" >/dev/null 2>&1 &
names+=(floor) pids+=($!)
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT

sleep 15 # start-up done, first minute's save behind in the measured span's rhythm
declare -A start
for pid in "${pids[@]}"; do start[$pid]=$(cpu_ns "$pid"); done
sleep "$seconds"
declare -A used
for pid in "${pids[@]}"; do used[$pid]=$(($(cpu_ns "$pid") - ${start[$pid]})); done
floor_used=${used[${pids[-1]}]}
for i in "${!builds[@]}"; do echo "velquar$i: ${builds[$i]}"; done
printf '%-10s %10s %10s %12s %10s\n' process 'RSS (MB)' 'CPU (%)' 'x floor' 'GL driver'
for i in "${!pids[@]}"; do
    pid=${pids[$i]}
    printf '%-10s %10.1f %10.3f %12s %10s\n' "${names[$i]}" \
        "$(echo "$(rss_kb "$pid") / 1024" | bc -l)" \
        "$(echo "100 * ${used[$pid]} / 10^9 / $seconds" | bc -l)" \
        "$( ((floor_used > 0)) && echo "scale=2; ${used[$pid]} / $floor_used" | bc -l || echo -)" \
        "$(gl_driver "$pid")"
done
