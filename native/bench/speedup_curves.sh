#!/usr/bin/env bash
# The speed-up curves of both particle filters: 100 observations at 1e4, 1e5 and 1e6 particles,
# lag 0 and 20, on 1 to all threads, with a STREAM triad of the machine measured in the same run.
# Prints a Markdown table on stdout: per filter, cloud and lag, the fastest time on one thread
# and the speed-up over it on each thread count.
#   bash native/bench/speedup_curves.sh [BENCH] [THREADS]
# BENCH: the native benchmark binary (default build/native/quavlen_bench, made by make bench or
# make native-test); THREADS: a regular expression of the thread counts (default every count).
# MIN_TIME (seconds per case, default 0.2) and REPETITIONS (default 1; the fastest is kept) come
# from the environment. The default run takes a few minutes on 15 quiet cores.
set -euo pipefail
bench=${1:-build/native/quavlen_bench}
threads=${2:-[0-9]+}
min_time=${MIN_TIME:-0.2}
repetitions=${REPETITIONS:-1}
[ -x "$bench" ] || { echo "no benchmark binary at $bench (make bench builds it)" >&2; exit 1; }
csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$bench" --benchmark_filter="^BM_stream_triad/|^BM_speedup_curve/filter:[01]/npart:[0-9]+/lag:(0|20)/threads:(${threads})/" \
  --benchmark_min_time="$min_time" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=false --benchmark_format=csv 2>/dev/null >"$csv"
echo "Load after the run: $(uptime | sed 's/.*load average: //') (1, 5, 15 minutes)"
echo
awk -F, '
  function ms(t, u) { return u == "ns" ? t / 1e6 : u == "us" ? t / 1e3 : u == "s" ? t * 1e3 : t }
  NR > 1 && $1 ~ /BM_stream_triad/ && $1 !~ /_(mean|median|stddev|cv)"/ {
    name = $1; gsub(/"/, "", name); n = split(name, p, "/"); th = p[2]; sub("threads:", "", th)
    triad[th == 0 ? "all" : th] = $6 / 1e9
    next
  }
  NR > 1 && $1 ~ /BM_speedup_curve/ && $1 !~ /_(mean|median|stddev|cv)"/ {
    name = $1; gsub(/"/, "", name); split(name, p, "/")
    filter = p[2]; npart = p[3]; lag = p[4]; th = p[5]
    sub("filter:", "", filter); sub("npart:", "", npart); sub("lag:", "", lag); sub("threads:", "", th)
    t = ms($3, $5)
    key = filter SUBSEP npart SUBSEP lag
    if (!(key in seen)) { seen[key] = 1; keys[++nkeys] = key }
    if (!((key, th) in best) || t < best[key, th]) best[key, th] = t
    if (!(th in counted)) { counted[th] = 1; counts[++ncounts] = th + 0 }
  }
  END {
    for (i = 1; i <= ncounts; ++i) for (j = i + 1; j <= ncounts; ++j)
      if (counts[j] < counts[i]) { x = counts[i]; counts[i] = counts[j]; counts[j] = x }
    header = "| filter | particles | lag | ms on 1 |"; rule = "|---|---:|---:|---:|"
    for (i = 1; i <= ncounts; ++i) if (counts[i] != 1) { header = header " " counts[i] " |"; rule = rule "---:|" }
    print header; print rule
    for (k = 1; k <= nkeys; ++k) {
      split(keys[k], q, SUBSEP)
      one = best[keys[k], 1]
      line = "| " (q[1] == 1 ? "pftnlomp" : "pfiltomp") " | " q[2] " | " q[3] " | " sprintf("%.2f", one) " |"
      for (i = 1; i <= ncounts; ++i) if (counts[i] != 1)
        line = line " " (((keys[k], counts[i]) in best) && one > 0 ? sprintf("%.2f", one / best[keys[k], counts[i]]) : "") " |"
      print line
    }
    print ""
    printf "STREAM triad: %.1f GB/s on one thread, %.1f GB/s on all (bytes as STREAM counts them).\n", triad[1], triad["all"]
    print "Entries after the first time column: the speed-up over one thread, fastest runs."
  }' "$csv"
