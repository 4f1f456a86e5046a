"""The checks of the tool's script tests: each check counted, each failure printed as it happens, and
one closing line "N passed, N failed" with the exit code (non-zero when a check failed or none ran)."""

passed = 0
failed = 0


def check(condition, what):
    global passed, failed
    if condition:
        passed += 1
    else:
        failed += 1
        print("FAILED:", what)


def summary():
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0
