# expect.sh, sourced by the front end's test scripts: a fresh work directory
# $W (from ZEL_WORK), zel ($ZEL) run with its output kept, and the checks of
# its exit status and output; a failed check is counted in $failures and
# described on standard error.
rm -rf "$ZEL_WORK"
mkdir -p "$ZEL_WORK"
W=$(cd "$ZEL_WORK" && pwd)
failures=0

# run ARGS...: runs zel; sets rc, out and err (out and err also in files).
run() {
  last="zel $*"
  "$ZEL" "$@" >"$W/stdout" 2>"$W/stderr"
  rc=$?
  out=$(cat "$W/stdout")
  err=$(cat "$W/stderr")
}

failed() {
  failures=$((failures + 1))
  {
    echo "FAILED: $last: $*"
    echo "  exit status $rc"
    echo "  stdout: $(head -c 600 "$W/stdout")"
    echo "  stderr: $(head -c 600 "$W/stderr")"
  } >&2
}

expect_rc() { [ "$rc" -eq "$1" ] || failed "exit status $rc, expected $1"; }
expect_out() { [ "$out" = "$1" ] || failed "stdout is not: $1"; }
expect_err() { [ "$err" = "$1" ] || failed "stderr is not: $1"; }
expect_out_has() { grep -qF -- "$1" "$W/stdout" || failed "stdout lacks: $1"; }
expect_err_has() { grep -qF -- "$1" "$W/stderr" || failed "stderr lacks: $1"; }
expect_err_lacks() { ! grep -qF -- "$1" "$W/stderr" || failed "stderr has: $1"; }
# expect MESSAGE COMMAND...: COMMAND succeeds.
expect() {
  local message=$1
  shift
  "$@" || failed "$message"
}

# run_case SCRIPT CASE: runs the function case_CASE of the sourcing script
# SCRIPT and exits with its outcome: 1 when a check failed, 2 when there is
# no such case; the work directory goes when every check passed.
run_case() {
  if ! declare -F "case_${2:-}" >/dev/null; then
    echo "usage: $1 CASE (one of: $(declare -F | sed -n 's/^declare -f case_//p' | tr '\n' ' '))" >&2
    exit 2
  fi
  "case_$2"
  if [ "$failures" -ne 0 ]; then
    echo "$1 $2: $failures failed checks" >&2
    exit 1
  fi
  rm -rf "$W"
  echo "$1 $2: all checks passed"
}
