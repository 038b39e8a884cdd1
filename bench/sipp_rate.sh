#!/usr/bin/env bash
# Call and OPTIONS rates of our SIP answerer against sipp: sipp's built-in caller ("uac") places
# calls, and a scenario of ours sends OPTIONS, at rising rates a few seconds each; first against
# our answerer in the given mode, then, as the reference in the same run, against sipp's own callee
# ("uas") and an OPTIONS scenario of ours answering 200. Modes: "uas" (sipua's bare stack),
# "server" (sipua's engine SIP server, its channels and its event handler), "zvapisrv" (the engine
# program, answering with its real call control: the channels' auto-answer). For each run:
# completed, failed, retransmissions, the CPU the answering process spent per call or OPTIONS, and
# for ours the ratio to the reference beside the share of its CPU that its idle work (measured
# before the run) took.
# - server: 256 channels (sipua's default) answering by themselves, each call opening and closing
#   its RTP session. sipp's caller sends its INVITEs in bursts and catches up after any pause of its
#   own, so a few dozen calls may be open at once at 4000 calls/s: 64 channels would refuse some
#   with 486 however fast each call goes. Its calls are held to no failed call at every rate, and
#   at 4000 calls/s (or OPTIONS) to at most 1.5 times sipp's CPU per call (or OPTIONS).
# - zvapisrv: ZV_SIPP_CHANNELS channels (512 by default, in spans of 128) answering by themselves,
#   each call opening and closing its RTP session (read by the span's media ticks, no poll thread a
#   call) on a free port run of its own; sipp's caller sends no RTP, so these are the figures
#   without media. Its calls are held to no failed call at every rate and at most 1.5 times sipp's
#   CPU per call at 1000 calls/s.
# - flood: the memory of the engine program under a flood of calls: ZV_SIPP_CHANNELS channels
#   answering by themselves at log level ZV_SIPP_LOGLEVEL (2 here by default) take SECONDS (30)
#   of INVITEs at RATE (2000) a second from sipp's caller; the resident set is printed before
#   the flood, at its peak and ZV_SIPP_SETTLE seconds (60) after the flood ended, beside the same
#   figures of sipp's own callee under the same flood. Target: a peak at most 64 MB above the
#   start, and within 8 MB of the start at the end.
# usage: bench/sipp_rate.sh PROGRAM [uas|server|zvapisrv|flood] [SECONDS] [RATE...]
#   PROGRAM: tools/sipua for uas and server, tools/zvapisrv for zvapisrv and flood.
set -uo pipefail
sipua=${1:?usage: sipp_rate.sh PROGRAM [uas|server|zvapisrv|flood] [SECONDS] [RATE...]}
mode=${2:-uas}
seconds=${3:-3}
[ "$mode" = flood ] && seconds=${3:-30}
shift 3 2>/dev/null || shift $#
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1000 4000 8000)
[ "$mode" = flood ] && [ $# -eq 0 ] && rates=(2000)
case "$mode" in uas|server|zvapisrv|flood) ;; *) echo "mode must be uas, server, zvapisrv or flood, not '$mode'" >&2; exit 2 ;; esac
log_level=${ZV_SIPP_LOGLEVEL:-1}
[ "$mode" = flood ] && log_level=${ZV_SIPP_LOGLEVEL:-2}
settle=${ZV_SIPP_SETTLE:-60}
case "$log_level$settle" in *[!0-9]*) echo "ZV_SIPP_LOGLEVEL and ZV_SIPP_SETTLE must be numbers" >&2; exit 2 ;; esac
channels=${ZV_SIPP_CHANNELS:-512}
case "$channels" in ''|*[!0-9]*) echo "ZV_SIPP_CHANNELS must be a number of channels" >&2; exit 2 ;; esac
[ "$channels" -ge 1 ] && [ "$channels" -le 4096 ] || { echo "ZV_SIPP_CHANNELS must lie in 1..4096" >&2; exit 2; }
command -v sipp >/dev/null || { echo "sipp is not installed; skipped"; exit 0; }
here=$(cd "$(dirname "$0")" && pwd)
sipua=$(cd "$(dirname "$sipua")" && pwd)/$(basename "$sipua")
[ -x "$sipua" ] || { echo "$sipua is not a program" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sipprate.XXXXXX")
# sipp writes files of its own (statistics, errors) into its working folder: this one goes.
cd "$work"
answerer=""
cleanup() {
  [ -n "$answerer" ] && kill "$answerer" 2>/dev/null && wait "$answerer" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_udp_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# First of $1 consecutive UDP ports free on loopback a moment ago, the first even, below the
# kernel's ephemeral range (which binds to port 0 draw from) and the engine's default RTP range.
free_udp_run() {
  python3 - "$1" <<'PY'
import random, socket, sys
count = int(sys.argv[1])
try:
    low_ephemeral = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low_ephemeral = 32768
high = min(low_ephemeral, 28400) - count
for _ in range(200):
    if high - 20000 < 2:
        break
    base = random.randrange(20000, high, 2)
    held = []
    try:
        for p in range(base, base + count):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            held.append(s)
            s.bind(("127.0.0.1", p))
    except OSError:
        continue
    finally:
        for s in held:
            s.close()
    print(base)
    sys.exit(0)
sys.exit(1)
PY
}

# Starts the engine program answering on port $1 with its output in $2, and waits (10 s at
# most) for its ready line.
start_zvapisrv() {
  local port=$1 out=$2 per_span spans rtp i
  per_span=$((channels < 128 ? channels : 128))
  spans=$(((channels + per_span - 1) / per_span))
  # Four RTP ports a channel (audio and video, each with RTCP).
  rtp=$(free_udp_run $((channels * 4))) || { echo "no free run of $((channels * 4)) UDP ports" >&2; return 1; }
  "$sipua" --set zvsrv.net.port=0 --set zvsrv.sip.ip.port="$port" \
    --set zvsrv.log.filename="$work/zvapisrv.log" --set zvsrv.log.level="$log_level" \
    --set zvsrv.sip.spannum.per.board="$spans" --set zvsrv.sip.channum.per.span="$per_span" \
    --set zvsrv.sip.rtpstartrange="$rtp" --set zvsrv.sip.rtpendrange=$((rtp + channels * 4 - 1)) \
    --set zvsrv.sip.keep.alive.msg=0 --set zvsrv.sip.rtp.poll=0 \
    --set zvsrv.sip.callcontrol.auto.acceptcall=0 --set zvsrv.sip.callcontrol.auto.ringcall=1 \
    --set zvsrv.sip.callcontrol.auto.answercall=1 >"$out" 2>&1 &
  answerer=$!
  for i in $(seq 100); do
    grep -q "^zvapisrv ready: " "$out" && return 0
    kill -0 "$answerer" 2>/dev/null || break
    sleep 0.1
  done
  echo "zvapisrv did not start:" >&2
  cat "$out" >&2
  return 1
}

# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }

# Value of a column of the last line of sipp's statistics file.
stat_col() {
  awk -F';' -v name="$2" 'NR == 1 { for (i = 1; i <= NF; i++) if ($i == name) c = i } END { print (c ? $c : "?") }' \
    <(grep -E "^(StartTime|[0-9])" "$1" | sed -n '1p;$p')
}

hz=$(getconf CLK_TCK)

# One run: answerer (ours or ref), kind (call or options), rate. Sets ok, failed, retrans,
# elapsed, per_op (us of answerer CPU per completed call or OPTIONS) and idle (% of that CPU the
# answerer spends idle over the same time).
run() {
  local who=$1 kind=$2 rate=$3 port before after quiet start end
  port=$(free_udp_port)
  if [ "$who" = ours ] && [ "$mode" = zvapisrv ]; then
    start_zvapisrv "$port" "$work/answerer.out" || exit 1
  elif [ "$who" = ours ]; then
    local extra=()
    [ "$mode" = server ] && extra=(--channels 256)
    "$sipua" --bind "127.0.0.1:$port" "$mode" "${extra[@]}" >"$work/answerer.out" 2>&1 &
    answerer=$!
  elif [ "$kind" = call ]; then
    sipp -sn uas -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
      -timeout $((seconds + 60))s >"$work/answerer.out" 2>&1 &
  else
    sipp -sf "$here/sipp/options_uas.xml" -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" \
      -nostdin -timeout $((seconds + 60))s >"$work/answerer.out" 2>&1 &
  fi
  [ "$who" = ours ] || answerer=$!
  sleep 0.5
  # The answerer's own cost while nothing comes.
  quiet=$(cpu_ticks "$answerer")
  sleep 1
  before=$(cpu_ticks "$answerer")
  quiet=$((before - quiet))
  local scenario=(-sn uac)
  [ "$kind" = options ] && scenario=(-sf "$here/sipp/options_uac.xml")
  start=$(date +%s.%N)
  # sipp's own time-out does not end a caller whose answerer stopped answering mid-call (it waits
  # for the 200 of its BYE without end): the run is cut 90 s after its calls were due.
  timeout -k 5 $((seconds + 90)) sipp "${scenario[@]}" -i 127.0.0.1 -p "$(free_udp_port)" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
    -r "$rate" -m $((rate * seconds)) -l $((rate * 4)) -timeout $((seconds + 60))s \
    -trace_stat -stf "$work/stats.csv" -fd 1 "127.0.0.1:$port" >"$work/sipp.out" 2>&1
  end=$(date +%s.%N)
  after=$(cpu_ticks "$answerer")
  kill "$answerer" 2>/dev/null
  wait "$answerer" 2>/dev/null
  answerer=""
  ok=$(stat_col "$work/stats.csv" "SuccessfulCall(C)")
  failed=$(stat_col "$work/stats.csv" "FailedCall(C)")
  retrans=$(stat_col "$work/stats.csv" "Retransmissions(C)")
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  per_op=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$ok" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
  idle=$(awk -v q="$quiet" -v e="$elapsed" -v t=$((after - before)) 'BEGIN { if (t > 0) printf "%.0f%%", 100 * q * e / t; else print "-" }')
}

# A row against its target: for the server no failed call or OPTIONS, and at 4000/s CPU per call
# or OPTIONS at most 1.5x sipp's; for zvapisrv no failed call, and at 1000 calls/s CPU per call at
# most 1.5x sipp's. Arguments: kind, rate, failed, our and sipp's CPU per call.
verdict() {
  local limit
  case "$mode" in
    server) [ "$2" = 4000 ] && limit=1.5 || limit=0 ;;
    zvapisrv) [ "$1" = call ] || { echo ""; return; }
              [ "$2" = 1000 ] && limit=1.5 || limit=0 ;;
    *) echo ""; return ;;
  esac
  awk -v f="$3" -v a="$4" -v b="$5" -v limit="$limit" 'BEGIN {
    ok = f != "?" && f + 0 == 0 && a + 0 > 0
    if (ok && limit > 0) ok = b + 0 > 0 && a / b <= limit
    print ok ? "ok" : "MISSED" }'
}

# Resident set of a process in KB (0 once it is gone).
rss_kb() { awk '/^VmRSS:/ { print $2; found = 1 } END { if (!found) print 0 }' "/proc/$1/status" 2>/dev/null || echo 0; }

# One flood against an answerer (ours or ref) at rate for $seconds: sets before, peak and after
# (KB), ok and failed. The flood ends when sipp's caller has placed its calls and is gone; the
# peak is the largest resident set from the start of the flood to the end of the settling time.
flood() {
  local who=$1 rate=$2 port caller r i
  port=$(free_udp_port)
  if [ "$who" = ours ]; then
    start_zvapisrv "$port" "$work/answerer.out" || exit 1
  else
    sipp -sn uas -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
      -timeout $((seconds + settle + 120))s >"$work/answerer.out" 2>&1 &
    answerer=$!
  fi
  sleep 2
  before=$(rss_kb "$answerer")
  peak=$before
  sipp -sn uac -i 127.0.0.1 -p "$(free_udp_port)" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
    -r "$rate" -m $((rate * seconds)) -l $((rate * 4)) -timeout $((seconds + 60))s \
    -trace_stat -stf "$work/stats.csv" -fd 1 "127.0.0.1:$port" >"$work/sipp.out" 2>&1 &
  caller=$!
  while kill -0 "$caller" 2>/dev/null; do
    r=$(rss_kb "$answerer")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.25
  done
  wait "$caller" 2>/dev/null
  for ((i = 0; i < settle * 4; i++)); do
    r=$(rss_kb "$answerer")
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.25
  done
  after=$(rss_kb "$answerer")
  ok=$(stat_col "$work/stats.csv" "SuccessfulCall(C)")
  failed=$(stat_col "$work/stats.csv" "FailedCall(C)")
  kill "$answerer" 2>/dev/null
  wait "$answerer" 2>/dev/null
  answerer=""
}

if [ "$mode" = flood ]; then
  mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
  rate=${rates[0]}
  echo "flood: ${seconds} s of ${rate} INVITEs/s, $channels channels, log level $log_level; resident set in MB"
  printf '%-10s %8s %8s %8s %8s %8s %9s %7s %6s\n' answerer before peak after peak+ after+ completed failed target
  flood ref "$rate"
  ref_growth=$((peak - before))
  printf '%-10s %8s %8s %8s %8s %8s %9s %7s %6s\n' "sipp uas" "$(mb "$before")" "$(mb "$peak")" "$(mb "$after")" \
    "$(mb $((peak - before)))" "$(mb $((after - before)))" "$ok" "$failed" ""
  flood ours "$rate"
  verdict=$(awk -v g=$((peak - before)) -v e=$((after - before)) 'BEGIN { print (g <= 64 * 1024 && e <= 8 * 1024) ? "ok" : "MISSED" }')
  printf '%-10s %8s %8s %8s %8s %8s %9s %7s %6s\n' zvapisrv "$(mb "$before")" "$(mb "$peak")" "$(mb "$after")" \
    "$(mb $((peak - before)))" "$(mb $((after - before)))" "$ok" "$failed" "$verdict"
  awk -v a=$((peak - before)) -v b="$ref_growth" 'BEGIN { if (b > 0) printf "peak growth over sipp uas: %.2fx\n", a / b }'
  echo "log: $(wc -c <"$work/zvapisrv.log" 2>/dev/null || echo 0) bytes;" \
    "$(grep -c "log lines dropped" "$work/zvapisrv.log" 2>/dev/null) notes of dropped lines," \
    "$(grep -c "more lines like" "$work/zvapisrv.log" 2>/dev/null) counts of repeated lines"
  echo "peak+: peak over before; after+: ${settle} s after the flood over before."
  echo "target (zvapisrv): peak+ at most 64 MB, after+ at most 8 MB."
  exit 0
fi

ours_name=sipua-$mode
[ "$mode" = zvapisrv ] && ours_name=zvapisrv
printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' answerer kind rate completed failed retrans seconds "cpu_us/op" ratio idle target
for kind in call options; do
  for rate in "${rates[@]}"; do
    run ref "$kind" "$rate"
    ref_ok=$ok ref_failed=$failed ref_retrans=$retrans ref_elapsed=$elapsed ref_per_op=$per_op
    run ours "$kind" "$rate"
    ratio=$(awk -v a="$per_op" -v b="$ref_per_op" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2fx", a / b; else print "-" }')
    printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' "$ours_name" "$kind" "$rate" "$ok" "$failed" "$retrans" \
      "$elapsed" "$per_op" "$ratio" "$idle" "$(verdict "$kind" "$rate" "$failed" "$per_op" "$ref_per_op")"
    printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' "sipp" "$kind" "$rate" "$ref_ok" "$ref_failed" \
      "$ref_retrans" "$ref_elapsed" "$ref_per_op" "1.00x" "" ""
  done
done
echo "ratio: our answerer's CPU per call or OPTIONS over sipp's in the same run; idle: the share of our CPU"
echo "that the answerer also spends with nothing to do (measured before the run), included in the ratio."
[ "$mode" = server ] && echo "target (server): no failed call or OPTIONS; at 4000/s a ratio of at most 1.50x."
if [ "$mode" = zvapisrv ]; then
  echo "zvapisrv: $channels channels answering by themselves; sipp's caller sends no RTP, our channels open"
  echo "and close their RTP session with each call: the call figures are without media."
  echo "target (zvapisrv calls): no failed call at any rate, a ratio of at most 1.50x at 1000 calls/s."
fi
