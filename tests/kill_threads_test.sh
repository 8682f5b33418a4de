#!/usr/bin/env bash
# The kill test with two worker threads imaging ahead of the thread that
# names the files.
WFX_KILL_THREADS=2 exec bash "$(dirname "$0")/kill_test.sh" "$@"
