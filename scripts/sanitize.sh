#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ (warnings are errors) and runs the whole test suite there.
set -euo pipefail
cd "$(dirname "$0")/.."

# Leak checking is off: LeakSanitizer needs a readable /proc/PID/task, which
# the tests that run the launcher in a private mount namespace take away (it
# then ends the process with a fatal error), and the launcher keeps its new
# LD_LIBRARY_PATH value to the end on purpose. allocator_may_return_null: an
# allocation that cannot be served returns null as glibc's does, so the
# decoder's allocation failure is reached.
# The options also reach every sanitised child that the tests start, and the
# test binaries that gtest_discover_tests runs while building.
export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

bash scripts/install-deps.sh
# gcc 12 with -fsanitize=address reports -Wmaybe-uninitialized inside
# libstdc++'s std::function (std::regex in the tests), a false positive; the
# plain build of scripts/test.sh keeps the warning. CXXFLAGS is read at the
# first configure only and goes in front of the -m32 of the top CMakeLists.txt.
CXXFLAGS=-Wno-maybe-uninitialized cmake -S . -B build-asan -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON >/dev/null
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)"
