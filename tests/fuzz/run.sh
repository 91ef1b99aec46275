#!/bin/sh
# Builds the attribute format's fuzz target with clang's libFuzzer and runs it for a bounded
# time, starting from the corpus kept beside this script. New inputs it finds go to WORKDIR/found,
# never into the kept corpus; to keep them, merge them in with
#   WORKDIR/attribute_format_fuzz -merge=1 tests/fuzz/corpus WORKDIR/found
# Usage: run.sh CLANGXX WORKDIR SECONDS
set -eu
here=$(cd "$(dirname "$0")" && pwd)
cxx=$1
work=$2
seconds=$3
mkdir -p "$work/found"
# clang links libFuzzer only where its runtime is installed; exit status 77 tells ctest the test
# was skipped.
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
  "$cxx" -fsanitize=fuzzer -x c++ - -o "$work/probe" 2>/dev/null || {
  echo "SKIP: $cxx cannot link libFuzzer (package libclang-rt-dev)"
  exit 77
}
"$cxx" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$here/../../src" "$here/AttributeFormatFuzz.cpp" "$here/../../src/storage/AttributeFormat.cpp" \
  -o "$work/attribute_format_fuzz"
exec "$work/attribute_format_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  "$work/found" "$here/corpus"
