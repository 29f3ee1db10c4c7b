#!/bin/sh
# Runs inside the test machine (run-in-vm --with seq_smoke <build-dir> smoke-test.sh):
# seq_capture records what "Midi Through" echoes while seq_smoke plays to it, then the
# capture is compared with what was sent.
#   smoke-test.sh [clocks] [interval-us]
set -eu
clocks=${1:-20}
interval_us=${2:-5000}
events=$((clocks + 7))
work=/tmp/smoke
mkdir -p $work

seq_capture --count $events --idle 5000 --ready $work/ready >$work/capture 2>$work/capture.err &
capture=$!
waited=0
while [ ! -e $work/ready ]; do
    if ! kill -0 $capture 2>/dev/null || [ $waited -ge 100 ]; then
        echo "FAIL: seq_capture did not subscribe to 14:0" >&2
        cat $work/capture.err >&2
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done

seq_smoke --clocks "$clocks" --interval-us "$interval_us" >$work/ports
capture_status=0
wait $capture || capture_status=$?
cat $work/capture.err >&2

echo "listed ports:"
sed 's/^/  /' $work/ports
grep -qx 'Midi Through:Midi Through Port-0 14:0' $work/ports ||
    { echo "FAIL: 'Midi Through:Midi Through Port-0 14:0' not listed" >&2; exit 1; }
grep -qx 'seq_capture:capture [0-9]*:0' $work/ports || { echo "FAIL: seq_capture's own port not listed" >&2; exit 1; }
grep -q 'seq_smoke' $work/ports && { echo "FAIL: seq_smoke's read-only port was listed" >&2; exit 1; }
[ "$capture_status" -eq 0 ] || { echo "FAIL: seq_capture exited with $capture_status" >&2; exit 1; }

{
    printf '%s\n' 'note-on ch=0 note=60 vel=100' 'control ch=0 param=7 value=64' \
        'note-off ch=0 note=60 vel=0' 'note-on ch=9 note=36 vel=127' \
        'note-off ch=9 note=36 vel=64' 'start'
    i=0
    while [ $i -lt "$clocks" ]; do echo clock; i=$((i + 1)); done
    echo stop
} >$work/expected
cut -d' ' -f2- $work/capture >$work/received
if ! diff $work/expected $work/received >$work/diff; then
    echo "FAIL: the capture differs from what was sent (- sent, + received):" >&2
    cat $work/diff >&2
    exit 1
fi

# Kernel stamps: real time of the capture's queue, never going back.
awk -v nominal="$interval_us" '
    function root(x,   r, i) { r = x > 1 ? x : 1; for (i = 0; i < 60; i++) r = (r + x / r) / 2; return x > 0 ? r : 0 }
    $1 !~ /^[0-9]+\.[0-9]+$/ { print "FAIL: line without a real-time stamp: " $0; bad = 1; exit }
    NR > 1 {
        d = ($1 - prev) * 1000
        if (d < 0) { print "FAIL: stamps go back at line " NR; bad = 1; exit }
        n++; sum += d; sq += d * d
        if (n == 1 || d < min) min = d
        if (n == 1 || d > max) max = d
        dev = d - nominal / 1000; if (dev < 0) dev = -dev; if (dev > maxdev) maxdev = dev
    }
    { prev = $1 }
    END {
        if (bad) exit 1
        mean = sum / n; sd = root(sq / n - mean * mean)
        printf "stamp intervals (nominal %.3f ms): n=%d min=%.3f mean=%.3f max=%.3f sd=%.3f max-deviation=%.3f ms\n",
            nominal / 1000, n, min, mean, max, sd, maxdev
    }' $work/capture
echo "PASS: $events events sent and captured in order"
