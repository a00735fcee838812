/*
 * csvdb's lock protocol, as the statements of storage/statements/ run it on one start folder.
 * Each inline is named after the function of storage/ it stands for (model/check.sh fails where
 * one no longer exists); README.md says what the model leaves out, and why a step is as coarse
 * as it is.
 *
 * Three csvdb processes run statements on two database names: CREATE DATABASE, DROP DATABASE,
 * USE, and one table statement standing for CREATE TABLE, DROP TABLE, SELECT and ALTER TABLE.
 * Another program makes and removes folders by hand. A csvdb process may be killed once it has
 * changed something (before that, a kill is a statement not run: its flocks go, its files stay),
 * the file system may let go of a database lock that a process holds (the process goes on until
 * it next looks), and the wait after a change may end by the budget running out or by a stop
 * signal (one before a change that ends so is a statement not run).
 *
 * -DPLANT=N puts back one fault that the protocol excludes; each must give an error.
 */

#ifndef PLANT
#define PLANT 0
#endif
#ifndef STATEMENTS
#define STATEMENTS 2 /* statements each csvdb process runs at most */
#endif
#ifndef KILLS
#define KILLS 1
#endif
#ifndef LOSSES
#define LOSSES 1
#endif
#ifndef HAND
#define HAND 1 /* folders made or removed by the other program */
#endif

#define NP 3 /* csvdb processes */
#define ND 2 /* database names */
#define NI 16 /* lock file inodes, 1 .. NI - 1 */

/* How a wait ended. */
#define GOT 0
#define BUDGET 1
#define STOP 2

/* --- the start folder --- */
byte folder[ND]; /* the generation of the folder at the name; 0: none */
bool entries[ND]; /* that folder holds entries */
bool by_hand[ND]; /* the other program made it */
byte generations;
byte lock_file[ND]; /* the inode at the name of the database's lock file; 0: none */
byte inodes;

/* --- flocks --- */
byte exclusive[NI]; /* holder + 1 */
byte shared[NI]; /* number of shared holders */
byte names_exclusive; /* holder + 1 */
byte names_shared;

/* --- each csvdb process --- */
byte lock[NP]; /* the inode of the database lock it holds; 0: none */
bool lock_exclusive[NP];
bool lost[NP]; /* the file system let go of that lock; the process does not know yet */
byte inside[NP]; /* the folder generation a table statement is in, past its lock check */
byte emptying[NP]; /* the folder generation a drop empties or removes */
bool changed[NP]; /* the statement under way changed something */

byte kills = KILLS;
byte losses = LOSSES;

/* No drop empties or removes the folder that a table statement is in past its lock check,
   unless the file system let go of the lock of one of them. */
#define CLASH(p, q) (inside[p] != 0 && inside[p] == emptying[q] && !lost[p] && !lost[q])
#define UNSAFE (CLASH(0, 1) || CLASH(0, 2) || CLASH(1, 0) || CLASH(1, 2) || CLASH(2, 0) || \
                CLASH(2, 1))

active proctype Monitor() {
end:
  atomic { UNSAFE -> assert(false) }
}

/* Once a statement has changed something, its process may be killed: its flocks go, and it runs
   no more. Before that, a kill is the same as a statement that was not run, whose locks are let
   go of: the model runs that too. */
#define KILLED atomic { kills > 0 -> kills--; goto killed }

/* The line of a statement: a success only with its change, and a failure ("!Failed", which says
   nothing changed) or the silence of a stop only without one. */
#define SUCCEED assert(changed[me])
#define FAIL assert(!changed[me])

/* A wait (storage/locks/lock_wait): it takes the lock, or the budget runs out or a stop comes.
   Before a statement's change, both end it with nothing changed and nothing held, as if it had
   not been run, which the model runs too (a process may end before any statement), so that such
   a wait only takes its lock. The one wait after a change tells the three apart. */
#define WAIT(take) atomic { take; waited = GOT }

#define WAIT_AFTER_CHANGE(take) \
  if \
  :: atomic { take; waited = GOT } \
  :: waited = BUDGET \
  :: waited = STOP \
  fi

/* Lets go of the database lock, unless the file system did. */
inline Release() {
  atomic {
    if
    :: lock[me] != 0 && !lost[me] && lock_exclusive[me] -> exclusive[lock[me]] = 0
    :: lock[me] != 0 && !lost[me] && !lock_exclusive[me] -> shared[lock[me]]--
    :: else -> skip
    fi;
    lock[me] = 0; lost[me] = false; inside[me] = 0; emptying[me] = 0
  }
}

inline LockNames() {
  WAIT(names_exclusive == 0 && names_shared == 0 -> names_exclusive = me + 1)
}

inline unlock_names() {
  atomic {
    if
    :: names_exclusive == me + 1 -> names_exclusive = 0
    :: else -> skip
    fi
  }
}

/* A look at the name `d` under the names lock, shared; the lock is let go of in the same step,
   as nothing else is done while it is held. */
inline LookUnderNames(d) {
  WAIT(names_exclusive == 0 -> found = folder[d] != 0)
}

inline LockSharedWithin(inode) {
  WAIT(exclusive[inode] == 0 -> shared[inode]++; lock[me] = inode; lock_exclusive[me] = false)
}

inline LockWithin(inode) {
  WAIT(exclusive[inode] == 0 && shared[inode] == 0 -> exclusive[inode] = me + 1;
       lock[me] = inode; lock_exclusive[me] = true)
}

/* --- the database lock (storage/locks/database_lock) --- */

/* The lock file of a database: its own, whatever its name's length. Planted fault 2: long
   names share one. */
#if PLANT == 2
#define LOCK_NAME(d) 0
#else
#define LOCK_NAME(d) d
#endif

/* Makes the lock file of a database that has none, under the names lock, only while the
   database is there; one that another process made first is opened. The names lock is held
   for this step alone. */
inline MakeOnDemand(d) {
  WAIT(names_exclusive == 0 && names_shared == 0 ->
       if
       :: folder[d] == 0 -> found = false
       :: else -> found = true;
          if
          :: lock_file[LOCK_NAME(d)] == 0 -> inodes++; lock_file[LOCK_NAME(d)] = inodes
          :: else -> skip
          fi;
          inode = lock_file[LOCK_NAME(d)]
       fi);
  if
  :: !found -> goto missing
  :: found
  fi
}

/* Opens the lock file of `d`, making it where the database is there without one. */
inline OpenLock(d) {
  inode = lock_file[LOCK_NAME(d)];
  if
  :: inode == 0 -> MakeOnDemand(d)
  :: inode != 0
  fi
}

/* The locked file still holds the lock file's name; else it is let go of, and tried again. */
inline StillNamed(d, retry) {
  if
  :: atomic { lock_file[LOCK_NAME(d)] != inode -> Release() }; goto retry
  :: lock_file[LOCK_NAME(d)] == inode
  fi
}

/* A table statement's shared lock of the database in use. */
inline LockDatabaseInUse(d) {
  skip;
again_shared:
  OpenLock(d);
  LockSharedWithin(inode);
  if
  :: waited != GOT -> goto waited_out
  :: else -> skip
  fi;
  StillNamed(d, again_shared)
}

/* A drop's exclusive lock. Planted fault 1: a drop that finds the lock held shared puts a new
   lock file in its place, takes it, and goes on without waiting for the holders of the old one,
   as a drop's turn did once it lost track of an earlier lock file. */
inline LockDatabase(d) {
  skip;
again_exclusive:
  OpenLock(d);
#if PLANT == 1
  atomic {
    if
    :: exclusive[inode] == 0 && shared[inode] != 0 -> inodes++; lock_file[LOCK_NAME(d)] = inodes;
       inode = inodes
    :: else -> skip
    fi
  }
#endif
  LockWithin(inode);
  if
  :: waited != GOT -> goto waited_out
  :: else -> skip
  fi;
  StillNamed(d, again_exclusive)
#if PLANT == 3
  /* Planted fault 3: the drop needs a second name beside the lock file's (the turn's earlier
     lock file), which the name of database 1, as long as CREATE DATABASE allows, cannot have. */
  ;
  if
  :: d == 1 -> goto name_too_long
  :: else -> skip
  fi
#endif
}

/* The fstat of the lock's descriptor before a change that the lock guards: a lock that the file
   system let go of fails the statement. It is one step with the change. */
#define StatLock (!lost[me])

/* --- the statements (storage/statements/) --- */

/* A table statement in the database `d`: its folder is opened under the lock, and its change
   made only while the lock is held. */
inline EnterDatabaseInUse(d) {
  LockDatabaseInUse(d);
  atomic {
    if
    :: folder[d] == 0 -> goto missing
    :: else -> inside[me] = folder[d]
    fi
  }
  if
  :: atomic {
       if
       :: StatLock -> changed[me] = true;
          if
          :: inside[me] == folder[d] -> entries[d] = true
          :: else -> skip
          fi
       :: else -> goto failed
       fi
     }
     if
     :: KILLED
     :: atomic { SUCCEED; Release() }
     fi
  /* SELECT, which changes nothing; also a statement that fails, or is killed, before its
     change */
  :: atomic { true; Release() }
  fi
}

/* CREATE DATABASE's folder, under the names lock. Where another program made the folder between
   the look and the mkdir, it is taken for this statement's own only where it holds nothing and
   is the user's (here: the other program put nothing in it). Planted fault 4: any folder there
   is taken. */
inline MakeDatabase(d) {
  atomic {
    assert(names_exclusive == me + 1);
    if
    /* the mkdir fails (no space, no permission), or the process is killed before it */
    :: goto failed
    :: folder[d] == 0 -> generations++; folder[d] = generations; entries[d] = false;
       by_hand[d] = false; changed[me] = true
#if PLANT == 4
    /* a folder that holds another program's entries is no change of this statement's */
    :: folder[d] != 0 -> changed[me] = !entries[d]
#else
    :: folder[d] != 0 && !entries[d] -> changed[me] = true
    :: folder[d] != 0 && entries[d] -> goto exists
#endif
    fi
  }
  if
  :: KILLED
  :: MakeDatabaseLock(d)
  fi
}

/* The lock file beside the new folder; one already there (left by a drop that was killed, or
   made by a statement that raced a drop) is kept, since its holders may be about to enter the
   new folder. Planted fault 2 (with the shared name above): it is made anew, as for a file left
   beside no database. */
inline MakeDatabaseLock(d) {
  atomic {
    assert(names_exclusive == me + 1);
    if
    :: lock_file[LOCK_NAME(d)] == 0 -> inodes++; lock_file[LOCK_NAME(d)] = inodes
#if PLANT == 2
    :: else -> inodes++; lock_file[LOCK_NAME(d)] = inodes
#else
    :: else -> skip
#endif
    fi;
    unlock_names();
    SUCCEED
  }
}

inline CreateDB(d) {
  WAIT(names_exclusive == 0 && names_shared == 0 -> names_exclusive = me + 1;
       found = folder[d] != 0);
  if
  :: waited != GOT -> goto waited_out
  :: found -> goto exists
  :: else -> skip
  fi;
  MakeDatabase(d)
}

/* The removal of the folder's entries, the first change, made after the look at the lock; the
   folder itself is left for the statement to remove under the names lock. */
inline RemoveEntries(d) {
  atomic {
    if
    :: StatLock -> changed[me] = true;
       if
       :: emptying[me] == folder[d] -> entries[d] = false
       :: else -> skip
       fi
    :: else -> goto failed
    fi
  }
}

/* DROP DATABASE's removal: the folder opened, emptied, then its name removed; where entries
   came meanwhile, the statement empties it again (RemoveDatabaseName says what the model keeps
   of that). */
inline RemoveDatabase(d) {
  atomic {
    if
    :: folder[d] == 0 -> goto missing
    :: else -> emptying[me] = folder[d]
    fi
  }
  if
  /* the start folder may not be changed (CheckChangeableAt), or the process is killed first */
  :: goto failed
  :: RemoveEntries(d)
  fi;
  if
  :: KILLED
  :: RemoveDatabaseName(d)
  fi
}

/* Under the names lock: the folder's rmdir, then the lock file's removal, each after a look at
   the database's lock. A wait that the budget or a stop ends here, with the tables gone, prints
   the error line. Planted fault 5: a stop there prints nothing. */
inline RemoveDatabaseName(d) {
  WAIT_AFTER_CHANGE(names_exclusive == 0 && names_shared == 0 -> names_exclusive = me + 1);
  if
#if PLANT == 5
  :: waited == STOP -> goto waited_out
#endif
  :: waited != GOT -> goto half_done
  :: else -> skip
  fi;
  atomic {
    if
    :: !StatLock -> unlock_names(); goto half_done
    /* ENOTEMPTY from a folder that is not the one emptied (the other program put another one
       in its place): listing the emptied one again finds nothing, and the drop gives up */
    :: StatLock && folder[d] != 0 && folder[d] != emptying[me] && entries[d] -> unlock_names();
       goto half_done
    /* the rmdir; a folder gone already (the other program removed it) is found gone */
    :: else -> folder[d] = 0; entries[d] = false
    fi
  }
  /* The lock file goes only while its lock is held: where the file system let go of it, another
     drop may hold the file by now, and needs its name. */
  if
  :: KILLED
  :: atomic {
       if
       :: lock_file[LOCK_NAME(d)] == inode && StatLock -> lock_file[LOCK_NAME(d)] = 0
       :: else -> skip
       fi;
       unlock_names();
       SUCCEED;
       Release()
     }
  fi
}

/* USE is this look alone, and its line changes nothing: a drop that ends after it (the budget)
   is a USE, so that the model runs USE as the first step of DROP DATABASE. */
inline UseDB(d) {
  LookUnderNames(d);
  if
  :: waited != GOT -> goto waited_out
  :: else -> skip
  fi
}

inline DropDB(d) {
  UseDB(d);
  if
  :: !found -> goto missing
  :: else -> skip
  fi;
  LockDatabase(d);
  RemoveDatabase(d)
}

proctype Csvdb(byte me) {
  byte ran = 0;
  byte d;
  byte inode;
  byte waited;
  bool found;
  do
  :: break
  :: ran < STATEMENTS ->
     atomic {
       ran++;
       changed[me] = false;
       if
       :: d = 0
       :: d = 1
       fi
     }
     if
     :: true -> CreateDB(d)
     :: true -> DropDB(d)
     :: true -> EnterDatabaseInUse(d)
     fi;
     goto done;
exists:
     atomic { unlock_names(); FAIL };
     goto done;
missing:
     /* "does not exist" */
     atomic { Release(); FAIL };
     goto done;
failed:
     /* a lock that the file system let go of, or a call's failure */
     atomic { unlock_names(); Release(); FAIL };
     goto done;
waited_out:
     /* "locked by another process", or nothing at all for a stop */
     atomic { Release(); FAIL };
     goto done;
half_done:
     /* "Error deleting folder: REASON": the tables may be gone */
     atomic { unlock_names(); Release() };
     goto done;
#if PLANT == 3
name_too_long:
     /* Every name that CREATE DATABASE takes can be used and dropped. */
     assert(by_hand[d]);
#endif
killed:
     atomic { unlock_names(); Release() };
done:
     atomic { d = 0; inode = 0; waited = 0; found = false }
  od
}

/* The other program: makes the folder of database 0, with a file in it or not, or removes it
   with all it holds (the two names are alike to it). It takes no lock. */
active proctype Hand() {
  byte actions = 0;
  byte d = 0;
  do
  :: actions == HAND -> break
  :: else ->
     atomic {
       actions++;
       if
       :: folder[d] == 0 -> generations++; folder[d] = generations; by_hand[d] = true;
          if
          :: entries[d] = true
          :: entries[d] = false
          fi
       :: folder[d] != 0 -> folder[d] = 0; entries[d] = false
       fi
     }
  od
}

/* The file system lets go of a database lock that a process holds, as of a client cut off. */
#define LOSE(p) atomic { losses > 0 && lock[p] != 0 && !lost[p] -> \
  if \
  :: lock_exclusive[p] -> exclusive[lock[p]] = 0 \
  :: else -> shared[lock[p]]-- \
  fi; \
  lost[p] = true; \
  losses-- }

active proctype Network() {
end:
  do
  :: LOSE(0)
  :: LOSE(1)
  :: LOSE(2)
  od
}

init {
  atomic {
    run Csvdb(0);
    run Csvdb(1);
    run Csvdb(2)
  }
}
