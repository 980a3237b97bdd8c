#!/usr/bin/env bash
# Finds the largest payload one launcher run can hold: builds launchers around
# the example stream padded to chosen lengths (the padding after the end marker
# is copied but never decoded), runs each with the example setup in the full
# 4 GiB address space and under a 3 GiB limit, for a dynamic and a static
# build side by side, bisects to the largest length that still runs setup and
# prints a table.
#   bash bench/payload_limit.sh
# LIMIT_BUILD_DIR: build directory (default build-limit/, removed at the end
# unless LIMIT_KEEP=1); LIMIT_STEP_MIB: resolution (16); LIMIT_RUNS: runs per
# length and address space, all of which must reach setup (10: the layout is
# randomised, so a length close to the limit may fit in one run and not the next).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LIMIT_BUILD_DIR:-$root/build-limit}
step_mib=${LIMIT_STEP_MIB:-16}
runs=${LIMIT_RUNS:-10}

mib=$((1024 * 1024))
ceiling_mib=2048   # 2^31 bytes: the first length a signed 32-bit int cannot hold
kinds=(dynamic static)
spaces=(4g 3g)
declare -A space_name=([4g]="4 GiB (64-bit kernel)" [3g]="3 GiB (setarch i386 --3gb)")
declare -A space_prefix=([4g]="" [3g]="setarch i386 --3gb")
declare -A link_flags=([dynamic]="" [static]="-static")

bash "$root/scripts/install-deps.sh"
mkdir -p "$build"
quiet() {
  local log=$1
  shift
  "$@" >>"$log" 2>&1 || { echo "failed: $*; see $log" >&2; tail -n 30 "$log" >&2; exit 1; }
}

if ! setarch i386 --3gb true 2>/dev/null; then
  echo "setarch i386 --3gb is refused here; only the 4 GiB address space is measured" >&2
  spaces=(4g)
fi

echo "building the example stream and configuring the launchers..." >&2
quiet "$build/example.log" cmake -S "$root" -B "$build/example" -DCMAKE_BUILD_TYPE=Release
quiet "$build/example.log" cmake --build "$build/example" -j"$(nproc)" --target example_stream
example=$build/example/example_payload.lzma
example_size=$(stat -c %s "$example")
for kind in "${kinds[@]}"; do
  quiet "$build/example.log" cmake -S "$root" -B "$build/$kind" -DCMAKE_BUILD_TYPE=Release \
    -DPAYLOAD_STREAM="$build/$kind/padded.lzma" -DCMAKE_EXE_LINKER_FLAGS="${link_flags[$kind]}"
done

now() { date +%s.%N; }
seconds_since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

# Payload length in bytes of a launcher padded to $1 MiB (0: the bare example stream).
length_of() { if [ "$1" -eq 0 ]; then echo "$example_size"; else echo $(($1 * mib)); fi; }

# Links $build/$kind/launcher around the example stream padded to $size MiB and
# notes how long the assembler and linker took and, where GNU time is at hand,
# the build's peak resident memory.
declare -A build_note=()
build_at() {
  local dir=$build/$kind peak=""
  cp "$example" "$dir/padded.lzma"
  [ "$size" -eq 0 ] || truncate -s "$(length_of "$size")" "$dir/padded.lzma"
  local start
  start=$(now)
  if [ -x /usr/bin/time ]; then
    quiet "$dir/build.log" /usr/bin/time -f "peak %M" -o "$dir/build.time" \
      cmake --build "$dir" -j"$(nproc)" --target launcher
    peak=$(awk '/^peak/ { printf ", peak %.0f MiB", $2 / 1024 }' "$dir/build.time")
  else
    quiet "$dir/build.log" cmake --build "$dir" -j"$(nproc)" --target launcher
  fi
  build_note[$size]="built in $(seconds_since "$start") s$peak"
  rm -f "$dir/padded.lzma"
}

# Reads a system call trace of one failing run: the exec refused, or an
# allocation the address space could not hold.
reason_in_trace() {
  if grep -q '^execve(.*= -1 ENOMEM' "$1"; then
    echo "exec refused: ENOMEM, killed by SIGSEGV"
  elif grep -q 'ENOMEM' "$1"; then
    echo "allocation: Can not allocate memory ($(grep -c ENOMEM "$1") mmap2/brk ENOMEM)"
  else
    echo "status $2, no ENOMEM"
  fi
}

# Why a run that did not reach setup failed, from its status and, when strace
# is at hand, the trace of that very run (the layout is randomised, so another
# run may not fail).
failure_of() {
  local status=$1 trace=$2
  if [ "$(length_of "$size")" -ge $((ceiling_mib * mib)) ] && [ "$status" -eq 1 ]; then
    echo "negative length: Can not read input file"
  elif [ -n "$trace" ]; then
    reason_in_trace "$trace" "$status"
  else
    case $status in
      1) echo "status 1: Can not allocate memory (inferred, no strace)" ;;
      139) echo "killed by SIGSEGV: exec refused (inferred, no strace)" ;;
      *) echo "status $status" ;;
    esac
  fi
}

# Runs the launcher in every address space, $runs times each (under strace,
# tracing only exec and memory mapping, when it is at hand), and records "ok"
# or the reason of the first failure.
declare -A result=()
try_size() {
  build_at
  local trace="" tracer=()
  if command -v strace >/dev/null; then
    trace=$build/$kind/strace.log
    tracer=(strace -o "$trace" -e "trace=execve,mmap2,brk")
  fi
  local space verdict i status
  for space in "${spaces[@]}"; do
    verdict=ok
    for ((i = 0; i < runs; i++)); do
      status=0
      # shellcheck disable=SC2086
      { ${space_prefix[$space]} "${tracer[@]}" "$build/$kind/launcher" exit=7; } >/dev/null 2>&1 || status=$?
      if [ "$status" -ne 7 ]; then
        verdict="$(failure_of "$status" "$trace"), run $((i + 1)) of $runs"
        break
      fi
    done
    result[$space,$size]=$verdict
  done
  [ -z "$trace" ] || rm -f "$trace"
  local line
  line="$kind $(length_of "$size") bytes (${build_note[$size]}):"
  for space in "${spaces[@]}"; do line+=" $space: ${result[$space,$size]};"; done
  echo "$line" >&2
}

verdict_at() {
  size=$1
  [ -n "${result[$space,$size]+set}" ] || try_size
  [ "${result[$space,$size]}" = ok ]
}

# Bisects between the bare stream (must run) and the 2 GiB ceiling (must fail)
# to the largest multiple of the step that runs setup. Every length already
# tried narrows the bracket first: a longer payload never fits where a shorter
# one failed.
bisect() {
  local lo=0 hi=$ceiling_mib key tried
  verdict_at "$lo" || { echo "$space|none|$(length_of 0)|${result[$space,0]}"; return; }
  if verdict_at "$hi"; then
    echo "the $kind launcher ran setup with a $ceiling_mib MiB payload" >&2
    exit 1
  fi
  for key in "${!result[@]}"; do
    [[ $key == "$space,"* ]] || continue
    tried=${key#*,}
    if [ "${result[$key]}" = ok ]; then
      [ "$tried" -le "$lo" ] || lo=$tried
    else
      [ "$tried" -ge "$hi" ] || hi=$tried
    fi
  done
  local mid
  while [ $((hi - lo)) -gt "$step_mib" ]; do
    mid=$(((lo + hi) / 2 / step_mib * step_mib))
    [ "$mid" -gt "$lo" ] || mid=$((lo + step_mib))
    if verdict_at "$mid"; then lo=$mid; else hi=$mid; fi
  done
  echo "$space|$(length_of "$lo") ($lo MiB)|$(length_of "$hi") ($hi MiB)|${result[$space,$hi]}"
}

# One link kind's bisections, one row per address space, then the ceiling
# build's cost; the big files go when it is done.
measure_kind() {
  kind=$1
  local space
  for space in "${spaces[@]}"; do bisect; done
  echo "ceiling|${build_note[$ceiling_mib]}"
  rm -f "$build/$kind/launcher"
  find "$build/$kind" -name '*.S.o' -delete
}

start=$(now)
pids=()
for kind in "${kinds[@]}"; do
  measure_kind "$kind" > "$build/$kind.rows" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

echo
echo "Largest payload length in bytes (step $step_mib MiB, $runs runs each) whose launcher runs setup"
printf '%-28s %-8s %-24s %-24s %s\n' "address space" "link" "largest that runs" "smallest that fails" "what fails"
for space in "${spaces[@]}"; do
  for kind in "${kinds[@]}"; do
    IFS='|' read -r _ largest smallest what < <(grep "^$space|" "$build/$kind.rows")
    printf '%-28s %-8s %-24s %-24s %s\n' "${space_name[$space]}" "$kind" "$largest" "$smallest" "$what"
  done
done
echo "Hard ceiling: the length reaches decode_payload as a signed 32-bit int, so 2147483647"
echo "bytes (2 GiB - 1) is the most it can carry; from 2147483648 on it is negative."
for kind in "${kinds[@]}"; do
  echo "$kind launcher with a $ceiling_mib MiB payload: $(sed -n 's/^ceiling|//p' "$build/$kind.rows")"
done
echo "Total time: $(seconds_since "$start") s"

if [ "${LIMIT_KEEP:-0}" != 1 ]; then rm -rf "$build"; fi
