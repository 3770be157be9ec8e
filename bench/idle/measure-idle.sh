#!/usr/bin/env bash
# Resident memory and CPU of the program idling with its tray graph and no window open, side
# by side with an empty Qt program that wakes once a second (the floor), both on one virtual
# X display and D-Bus session, with a private /tmp and a fresh home folder.
#
# Usage: bench/idle/measure-idle.sh BUILD_DIR [SECONDS] [DISPLAY_NUMBER]
# BUILD_DIR must hold velquar and bench/vq_idle_floor (a Release build for real figures).
set -euo pipefail

build=$(realpath "${1:?usage: $0 BUILD_DIR [SECONDS] [DISPLAY_NUMBER]}")
seconds=${2:-60}
display=${3:-123}

if [[ -z "${VQ_IDLE_INNER:-}" ]]; then
    home=$(mktemp -d -p /var/tmp velquar-idle.XXXXXX)
    trap 'rm -rf "$home"' EXIT
    # A home whose database already knows an active interface (no welcome window) and has
    # the tray graph switched on; the program creates the rest of the schema.
    mkdir -p "$home/.config/Harrowgleam/Velquar"
    sqlite3 "$home/.config/Harrowgleam/Velquar/Velquar.DB" <<'SQL'
CREATE TABLE CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT);
INSERT INTO CONFIG VALUES ('GraphIconShow', 1);
CREATE TABLE ADAPTER (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL, KIND INTEGER NOT NULL,
  DESC TEXT NOT NULL, ACTIVE BOOLEAN NOT NULL CHECK (ACTIVE IN (0, 1)) DEFAULT 0,
  LAST_SEEN DATETIME, GRAPH_LEFT INTEGER, GRAPH_TOP INTEGER, GRAPH_WIDTH INTEGER,
  GRAPH_HEIGHT INTEGER);
INSERT INTO ADAPTER (NAME, KIND, DESC, ACTIVE) VALUES ('eth0', 0, 'Ethernet', 1);
SQL
    export VQ_IDLE_INNER=1 HOME="$home" NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
    exec xvfb-run -n "$display" -f "$home/Xauthority" -s "-screen 0 1280x800x24 -nolisten tcp" \
        unshare -m sh -c 'mount -t tmpfs tmpfs /tmp && exec dbus-run-session -- "$0" "$@"' \
        "$0" "$build" "$seconds" "$display"
fi

# Clock ticks of CPU (user + system) used so far by a process.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
gl_driver() {
    if grep -qE '_dri\.so|libLLVM|libGLX_mesa' "/proc/$1/maps"; then echo loaded; else echo no; fi
}

"$build/velquar" >/dev/null 2>&1 &
program=$!
"$build/bench/vq_idle_floor" >/dev/null 2>&1 &
floor=$!
trap 'kill $program $floor 2>/dev/null || true' EXIT

sleep 15 # start-up done, first minute's save behind in the measured span's rhythm
declare -A start
for pid in $program $floor; do start[$pid]=$(cpu_ticks "$pid"); done
sleep "$seconds"
hz=$(getconf CLK_TCK)
printf '%-10s %10s %10s %10s\n' process 'RSS (MB)' 'CPU (%)' 'GL driver'
for entry in "velquar:$program" "floor:$floor"; do
    name=${entry%%:*} pid=${entry##*:}
    used=$(($(cpu_ticks "$pid") - ${start[$pid]}))
    printf '%-10s %10.1f %10.3f %10s\n' "$name" "$(echo "$(rss_kb "$pid") / 1024" | bc -l)" \
        "$(echo "100 * $used / $hz / $seconds" | bc -l)" "$(gl_driver "$pid")"
done
