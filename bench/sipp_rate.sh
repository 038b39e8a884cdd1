#!/usr/bin/env bash
# Call and OPTIONS rates of our SIP answerer against sipp: sipp's built-in caller ("uac") places
# calls, and a scenario of ours sends OPTIONS, at rising rates a few seconds each; first against
# sipua in the given mode ("uas": the bare stack; "server": the engine's SIP server, its channels
# and its event handler), then, as the reference in the same run, against sipp's own callee
# ("uas") and an OPTIONS scenario of ours answering 200. For each run: completed, failed,
# retransmissions, the CPU the answering process spent per call or OPTIONS, and for ours the
# ratio to the reference beside the share of its CPU that its idle work (the 1 ms passes of its
# threads, measured before the run) took. The server runs 64 channels answering by themselves,
# each call opening and closing its RTP session; its calls are held to no failed call and at most
# 4 times sipp's CPU per call.
# usage: bench/sipp_rate.sh SIPUA [uas|server] [SECONDS] [RATE...]
set -uo pipefail
sipua=${1:?usage: sipp_rate.sh SIPUA [uas|server] [SECONDS] [RATE...]}
mode=${2:-uas}
seconds=${3:-3}
shift 3 2>/dev/null || shift $#
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1000 4000 8000)
case "$mode" in uas|server) ;; *) echo "mode must be uas or server, not '$mode'" >&2; exit 2 ;; esac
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
  if [ "$who" = ours ]; then
    local extra=()
    [ "$mode" = server ] && extra=(--channels 64)
    "$sipua" --bind "127.0.0.1:$port" "$mode" "${extra[@]}" >"$work/answerer.out" 2>&1 &
  elif [ "$kind" = call ]; then
    sipp -sn uas -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
      -timeout $((seconds + 60))s >"$work/answerer.out" 2>&1 &
  else
    sipp -sf "$here/sipp/options_uas.xml" -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" \
      -nostdin -timeout $((seconds + 60))s >"$work/answerer.out" 2>&1 &
  fi
  answerer=$!
  sleep 0.5
  # The answerer's own cost while nothing comes.
  quiet=$(cpu_ticks "$answerer")
  sleep 1
  before=$(cpu_ticks "$answerer")
  quiet=$((before - quiet))
  local scenario=(-sn uac)
  [ "$kind" = options ] && scenario=(-sf "$here/sipp/options_uac.xml")
  start=$(date +%s.%N)
  sipp "${scenario[@]}" -i 127.0.0.1 -p "$(free_udp_port)" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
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

# The server's calls against their target: no failed call, CPU per call at most 4x sipp's.
verdict() {
  [ "$mode" = server ] && [ "$1" = call ] || { echo ""; return; }
  awk -v f="$2" -v a="$3" -v b="$4" 'BEGIN { if (f + 0 == 0 && a + 0 > 0 && b + 0 > 0 && a / b <= 4) print "ok"; else print "MISSED" }'
}

printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' answerer kind rate completed failed retrans seconds "cpu_us/op" ratio idle target
for kind in call options; do
  for rate in "${rates[@]}"; do
    run ref "$kind" "$rate"
    ref_ok=$ok ref_failed=$failed ref_retrans=$retrans ref_elapsed=$elapsed ref_per_op=$per_op
    run ours "$kind" "$rate"
    ratio=$(awk -v a="$per_op" -v b="$ref_per_op" 'BEGIN { if (a + 0 > 0 && b + 0 > 0) printf "%.2fx", a / b; else print "-" }')
    printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' "sipua-$mode" "$kind" "$rate" "$ok" "$failed" "$retrans" \
      "$elapsed" "$per_op" "$ratio" "$idle" "$(verdict "$kind" "$failed" "$per_op" "$ref_per_op")"
    printf '%-12s %-7s %6s %9s %7s %7s %7s %11s %7s %6s %6s\n' "sipp" "$kind" "$rate" "$ref_ok" "$ref_failed" \
      "$ref_retrans" "$ref_elapsed" "$ref_per_op" "1.00x" "" ""
  done
done
echo "ratio: our answerer's CPU per call or OPTIONS over sipp's in the same run; idle: the share of our CPU"
echo "that the answerer also spends with nothing to do (its threads' 1 ms passes), included in the ratio."
[ "$mode" = server ] && echo "target (server calls): no failed call and a ratio of at most 4.00x."
