# Reads a brick's statedump and prints "MACHINE STACK UNIQUE OP" for each removal (a rename or an
# unlink) whose innermost frame is in the translator `locks` and not complete: a removal that
# waits there. A frame of that translator further out only passes a call on, and a lock call
# there waits for another client's lock, as it may. Run as
#   awk -v machine=SERVER -v locks=VOLUME-locks -f held_removals.awk DUMP
/^\[global\.callpool\.stack\.[0-9]+\]$/ { stack = ""; unique = ""; op = "" }
/^\[/ { innermost = ($0 ~ /^\[global\.callpool\.stack\.[0-9]+\.frame\.1\]$/); translator = "" }
/^stack=/ { stack = substr($0, 7) }
/^unique=/ { unique = substr($0, 8) }
/^op=/ { op = substr($0, 4) }
innermost && /^translator=/ { translator = substr($0, 12) }
innermost && $0 == "complete=0" && translator == locks && (op == "RENAME" || op == "UNLINK") {
  print machine, stack, unique, op
}
