# Sourced by the system tests: their test folder. The sourcing script sets
# failed (not 0: the test has failed so far) and keeps it up to date.
# shellcheck shell=sh disable=SC2154

# make_test_folder NAME: work, a new folder, kept at the exit (and named on
# standard error) when the test failed or ORVA_KEEP_TEST_FOLDERS is set,
# removed otherwise.
make_test_folder() {
    work=$(mktemp -d "${TMPDIR:-/tmp}/orva-$1.XXXXXX")
    trap finish_test_folder EXIT
}

finish_test_folder() {
    if [ "$failed" -ne 0 ] || [ -n "${ORVA_KEEP_TEST_FOLDERS:-}" ]; then
        echo "kept the test folder $work" >&2
    else
        rm -rf "$work"
    fi
}
