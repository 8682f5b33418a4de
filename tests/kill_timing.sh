# Sourced by the kill tests (tests/kill_test.sh, tests/kill_container_test.sh).
#
# next_span SPAN BEFORE AFTER TOTAL: the span in milliseconds to draw the
# next kill's delay from, after a kill that found BEFORE of TOTAL files in
# place when the run started and left AFTER. The first span is the time of
# one uninterrupted run, measured once, maybe while the machine was busier
# (other tests starting beside it) than for the runs killed later: a kill
# that came after the run had written everything makes the next ones
# earlier, one that came before it wrote anything makes them later. A kill
# of a run over a complete folder says nothing.
next_span() {
  local span=$1 before=$2 after=$3 total=$4
  if [ "$before" -lt "$total" ]; then
    if [ "$after" -eq "$total" ]; then
      span=$(( span * 2 / 3 ))
      [ "$span" -ge 20 ] || span=20
    elif [ "$after" -eq "$before" ]; then
      span=$(( span * 3 / 2 ))
    fi
  fi
  echo "$span"
}
