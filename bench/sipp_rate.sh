#!/usr/bin/env bash
# Call rate of the SIP stack against sipp: sipp's built-in caller ("uac") places calls at rising
# rates, a few seconds each, first against "sipua uas" (our stack), then, as the reference in the
# same run, against sipp's own built-in callee ("uas"). For each run: calls completed, failed
# calls, retransmissions, and the CPU time the answering process spent per call.
# usage: bench/sipp_rate.sh SIPUA [SECONDS] [RATE...]
set -uo pipefail
sipua=${1:?usage: sipp_rate.sh SIPUA [SECONDS] [RATE...]}
seconds=${2:-3}
shift 2 2>/dev/null || shift $#
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(1000 4000 8000)
command -v sipp >/dev/null || { echo "sipp is not installed; skipped"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/sipprate.XXXXXX")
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
printf '%-10s %6s %9s %8s %7s %8s %14s\n' answerer rate completed failed retrans seconds "cpu_us/call"
for who in sipua sipp-uas; do
  for rate in "${rates[@]}"; do
    port=$(free_udp_port)
    if [ "$who" = sipua ]; then
      "$sipua" --bind "127.0.0.1:$port" uas >"$work/answerer.out" 2>&1 &
    else
      sipp -sn uas -i 127.0.0.1 -p "$port" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
        -timeout $((seconds + 60))s >"$work/answerer.out" 2>&1 &
    fi
    answerer=$!
    sleep 0.5
    before=$(cpu_ticks "$answerer")
    calls=$((rate * seconds))
    start=$(date +%s.%N)
    sipp -sn uac -i 127.0.0.1 -p "$(free_udp_port)" -mp "$(free_udp_port)" -cp "$(free_udp_port)" -nostdin \
      -r "$rate" -m "$calls" -l $((rate * 4)) -timeout $((seconds + 60))s \
      -trace_stat -stf "$work/stats.csv" -fd 1 "127.0.0.1:$port" >"$work/sipp.out" 2>&1
    end=$(date +%s.%N)
    after=$(cpu_ticks "$answerer")
    kill "$answerer" 2>/dev/null
    wait "$answerer" 2>/dev/null
    answerer=""
    ok=$(stat_col "$work/stats.csv" "SuccessfulCall(C)")
    failed=$(stat_col "$work/stats.csv" "FailedCall(C)")
    retrans=$(stat_col "$work/stats.csv" "Retransmissions(C)")
    per_call=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$ok" 'BEGIN { if (n > 0) printf "%.1f", t * 1e6 / hz / n; else print "-" }')
    elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
    printf '%-10s %6s %9s %8s %7s %8s %14s\n' "$who" "$rate" "$ok" "$failed" "$retrans" "$elapsed" "$per_call"
  done
done
