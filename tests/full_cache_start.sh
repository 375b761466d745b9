#!/bin/sh
# Starts a program on the X display with its cache folder ($XDG_CACHE_HOME) on a full file
# system of its own, waits until its window is on the screen and has been drawn, and ends it
# with SIGTERM. Run in a mount namespace of its own (unshare -m), as root.
#   full_cache_start.sh <work folder> <program> [arguments...]
# Prints "shown yes|no" and "status <exit status>" (128 + n: ended by signal n; 137 also when it
# had not ended 90 s after its start).
work=$1
shift
cache=$work/cache
mkdir -p "$cache" "$work/home" "$work/config" "$work/data" "$work/runtime" || exit 90
chmod 700 "$work/runtime"
mount -t tmpfs -o size=64k tmpfs "$cache" || exit 91
head -c 1048576 /dev/zero >"$cache/filler" 2>/dev/null
# Under timeout, which passes the SIGTERM below on to the program alone and ends one that hangs.
HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$cache \
  XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb timeout --foreground -s KILL 90 "$@" >"$work/log" 2>&1 &
runner=$!
pid=
i=0
while [ -z "$pid" ] && [ $i -lt 100 ]; do
  pid=$(cat /proc/$runner/task/$runner/children 2>/dev/null | tr -d ' ')
  [ -z "$pid" ] && sleep 0.05
  i=$((i + 1))
done
# A window of its own (Qt sets _NET_WM_PID) that is mapped: the first frame follows at once.
shown=no
i=0
while [ -n "$pid" ] && [ $i -lt 600 ] && kill -0 $pid 2>/dev/null; do
  for w in $(xwininfo -root -children 2>/dev/null | awk '/^ +0x/ {print $1}'); do
    if xprop -id "$w" _NET_WM_PID 2>/dev/null | grep -q "= $pid\$" &&
       xwininfo -id "$w" 2>/dev/null | grep -q "IsViewable"; then
      shown=yes
    fi
  done
  [ $shown = yes ] && break
  sleep 0.1
  i=$((i + 1))
done
# Its first frames, and the driver's first shaders, come within moments of the map.
[ $shown = yes ] && sleep 2
kill -TERM $runner 2>/dev/null
wait $runner
status=$?
echo "shown $shown"
echo "status $status"
