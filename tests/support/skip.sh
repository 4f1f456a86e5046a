# Sourced by the test scripts: a test that can't run because a tool is missing is skipped (exit 77) on a
# developer's machine, but fails in CI (CI=true), where every tool is installed and a skip would hide that
# a suite never ran.
skip_for_missing() {  # what is missing, and how to get it
  if [ "${CI:-}" = true ]; then
    echo "FAIL: $1 is not installed; CI runs every test ($2)"
    exit 1
  fi
  echo "SKIPPED: $1 is not installed ($2)"
  exit 77
}
