#!/usr/bin/env bash
# Runs a JVM command and fails when it fails or when the JVM reports any JNI misuse, which
# -Xcheck:jni prints as a warning and lets the program go on.
set -u
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if grep -E -n 'WARNING in native method|WARNING: JNI|FATAL ERROR in native method|JNI DETECTED' "$log" >&2; then
  echo "the JVM reported JNI misuse (above)" >&2
  exit 1
fi
exit "$status"
