// The durable floor: runs the workload script that bench/workload.py writes with the fewest
// system calls that leave each change on disk as csvdb's file protocol does, and nothing else.
// It tells the statements apart by their fixed shape only, and stops at a line of any other
// shape rather than skip work that csvdb would do.
//
// Usage: floor SCRIPT   (run in the start folder, as csvdb is)
//
// Unlike csvdb it calls the operating system directly and does not check every close: it is a
// yardstick of what the calls cost with nothing around them, not a program to trust with data.

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "storage/messages.h"

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kTableFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
constexpr int kScratchFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr int kLockFlags = O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kNewLockFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int kNamesLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr const char* kNamesLock = ".csvdb-lock-names";
constexpr mode_t kNewFilePermissions = 0666;
constexpr mode_t kPermissionBits = 07777;

// One block of a table file, or one batch of folder entries, at a time.
std::array<char, size_t{64} * 1024> block;

// The folder of the database in use, relative to the start folder, which is never left.
std::string folder = ".";

[[noreturn]] void Fail(std::string_view what, std::string_view detail) {
  std::string line = "floor: ";
  line.append(what).append(": ").append(detail).append("\n");
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::exit(2);
}

// Returns `returned` when it is not negative; a failure the workload never causes ends the run,
// since going on would do less work than csvdb does.
template <typename T>
T Check(T returned, std::string_view call) {
  if (returned < 0) Fail(call, ::strerror(errno));
  return returned;
}

void Write(int fd, std::string_view bytes) {
  if (Check(::write(fd, bytes.data(), bytes.size()), "write") !=
      static_cast<ssize_t>(bytes.size())) {
    Fail("write", "short write");
  }
}

// Prints the concatenation of `parts` and a line feed with one write.
void Say(std::initializer_list<std::string_view> parts) {
  static std::string line;
  line.clear();
  for (std::string_view part : parts) line.append(part);
  line.push_back('\n');
  Write(STDOUT_FILENO, line);
}

void FailedBecause(std::string_view action, std::string_view name, std::string_view reason) {
  Say({kFailedTo, action, " ", name, kBecause, reason, kFullStop});
}

// Removes and returns the text of `*rest` before the first `separator`, dropping it too.
std::string_view Take(std::string_view* rest, std::string_view separator) {
  size_t end = rest->find(separator);
  if (end == std::string_view::npos) end = rest->size();
  std::string_view piece = rest->substr(0, end);
  rest->remove_prefix(std::min(end + separator.size(), rest->size()));
  return piece;
}

// Returns the name that ends a statement with its ";".
std::string_view LastName(std::string_view rest) { return Take(&rest, ";"); }

std::string TableFile(std::string_view name) { return std::string(name).append(".csv"); }

// Only this program writes in the run's folders, so one scratch name per table is free.
std::string ScratchFor(const std::string& file) { return "." + file + ".new"; }

// Reads the open table `fd` into `*head` as far as the end of line 2; a table of `size` bytes is
// known to end there, so the read that would see its end is not made. Returns the bytes read.
size_t ReadHead(int fd, size_t size, std::string* head) {
  size_t feeds = 0;
  while (feeds < 2 && head->size() < size) {
    auto got = static_cast<size_t>(Check(::read(fd, block.data(), block.size()), "read"));
    if (got == 0) break;
    std::string_view piece(block.data(), got);
    // The end of line 2 is searched for, not every line feed of the block counted.
    for (size_t at = piece.find('\n'); at != std::string_view::npos && feeds < 2;
         at = piece.find('\n', at + 1)) {
      ++feeds;
    }
    head->append(piece);
  }
  return head->size();
}

// Splits `head` into its first two lines and what follows them.
void SplitHead(std::string_view head, std::string_view* names, std::string_view* types,
               std::string_view* rest) {
  *names = Take(&head, "\n");
  *types = Take(&head, "\n");
  *rest = head;
}

std::string LockFile(std::string_view database) {
  return std::string(".").append(database).append(".csvdb-lock");
}

// Opens the database lock file of `database` and takes its lock with `operation`, checking that
// the file still has its name, as every statement in a database (LOCK_SH) and every drop
// (LOCK_EX) must.
int LockDatabase(std::string_view database, int operation) {
  int lock = Check(::open(LockFile(database).c_str(), kLockFlags, kNewFilePermissions), "open");
  Check(::flock(lock, operation | LOCK_NB), "flock");
  struct stat st;
  Check(::fstat(lock, &st), "fstat");
  struct stat named;
  Check(::lstat(LockFile(database).c_str(), &named), "lstat");
  if (named.st_ino != st.st_ino || named.st_dev != st.st_dev) Fail("lstat", "lock file replaced");
  return lock;
}

// Looks at the lock held through `lock` before a change that it guards, as a client that a
// network file system let go of meanwhile must not make the change.
void CheckHeld(int lock) {
  struct stat st;
  if (lock >= 0) Check(::fstat(lock, &st), "fstat");
}

// Takes the start folder's names lock, held around each change of a database's names.
int LockNames() {
  int names = ::open(kNamesLock, kNamesLockFlags & ~O_CREAT);
  if (names < 0) {
    // Made once a run, with the start folder's read and write bits, as csvdb makes it.
    if (errno != ENOENT) Fail("open", ::strerror(errno));
    names = Check(::open(kNamesLock, kNamesLockFlags | O_EXCL, kNewFilePermissions), "open");
    struct stat start;
    Check(::stat(".", &start), "stat");
    Check(::fchmod(names, start.st_mode & 0666), "fchmod");
  }
  Check(::flock(names, LOCK_EX | LOCK_NB), "flock");
  CheckHeld(names);
  return names;
}

// Takes the names lock shared, around a look at a database's name that another machine may be
// making or removing; returns it, for Unlock, or -1 where no names lock was made yet.
int LookUnderNames() {
  int names = ::open(kNamesLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (names < 0 && errno != ENOENT) Fail("open", ::strerror(errno));
  if (names >= 0) Check(::flock(names, LOCK_SH | LOCK_NB), "flock");
  return names;
}

// Takes the shared lock of the database in use, or none in the start folder; returns it, or -1.
int LockInUse() { return folder == "." ? -1 : LockDatabase(folder, LOCK_SH); }

void Unlock(int lock) {
  if (lock >= 0) ::close(lock);
}

void CreateDatabase(std::string_view name) {
  std::string db(name);
  int start = Check(::open(".", kFolderFlags), "open");
  int names = LockNames();
  if (::mkdirat(start, db.c_str(), 0777) != 0) {
    if (errno != EEXIST) Fail("mkdirat", ::strerror(errno));
    ::close(names);
    FailedBecause(kCreateDatabase, name, kAlreadyExists);
  } else {
    ::close(Check(::open(LockFile(name).c_str(), kNewLockFlags, kNewFilePermissions), "open"));
    Check(::fsync(start), "fsync");
    ::close(names);
    Say({kDatabaseCreated.before, name, kDatabaseCreated.after});
  }
  ::close(start);
}

// Removes every entry of the folder `db`; one listing is enough unless more entries arrived
// than it held, which the removal of the folder then tells.
void RemoveEntries(int db) {
  auto got = Check(::getdents64(db, block.data(), block.size()), "getdents64");
  for (ssize_t at = 0; at < got;) {
    const auto* entry = reinterpret_cast<const struct dirent64*>(block.data() + at);
    at += entry->d_reclen;
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    if (entry->d_type == DT_DIR) Fail("drop database", "a folder inside a database");
    Check(::unlinkat(db, entry->d_name, 0), "unlinkat");
  }
}

void DropDatabase(std::string_view name) {
  std::string path(name);
  int start = Check(::open(".", kFolderFlags), "open");
  int look = LookUnderNames();
  int db = ::openat(start, path.c_str(), kFolderFlags | O_NOFOLLOW);
  Unlock(look);
  if (db < 0) {
    if (errno != ENOENT) Fail("openat", ::strerror(errno));
    FailedBecause(kDropDatabase, name, kDoesNotExist);
    ::close(start);
    return;
  }
  int lock = LockDatabase(name, LOCK_EX);
  CheckHeld(lock);
  // A drop that could not remove the folder's name would only empty it.
  Check(::faccessat(start, ".", W_OK | X_OK, AT_EACCESS), "faccessat");
  int names = -1;
  for (;;) {
    RemoveEntries(db);
    names = LockNames();
    CheckHeld(lock);
    if (::unlinkat(start, path.c_str(), AT_REMOVEDIR) == 0) break;
    if (errno != ENOTEMPTY) Fail("unlinkat", ::strerror(errno));
    ::close(names);
    Check(::lseek(db, 0, SEEK_SET), "lseek");
  }
  Check(::fsync(start), "fsync");
  // The lock file goes only while its lock is held.
  CheckHeld(lock);
  Check(::unlinkat(start, LockFile(name).c_str(), 0), "unlinkat");
  ::close(names);
  Say({kDatabaseDeleted.before, name, kDatabaseDeleted.after});
  ::close(lock);
  ::close(db);
  ::close(start);
}

void Use(std::string_view name) {
  std::string db(name);
  struct stat st;
  int look = LookUnderNames();
  int found = ::stat(db.c_str(), &st);
  Unlock(look);
  if (found != 0 || !S_ISDIR(st.st_mode)) {
    return FailedBecause(kUseDatabase, name, kDoesNotExist);
  }
  folder = db;
  Say({kUsingDatabase.before, name, kUsingDatabase.after});
}

// Whether renameat2 may still refuse to replace a name here. Where it cannot (FUSE), the table
// gets its name by a hard link instead, as csvdb does, which costs the failed call once a run.
bool rename_refuses = true;

// Gives the synced scratch file the name `file` unless that is taken; returns whether it did.
bool Publish(int dir, const std::string& scratch, const std::string& file) {
  if (rename_refuses) {
    if (::renameat2(dir, scratch.c_str(), dir, file.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) {
      if (errno != EEXIST) Fail("renameat2", ::strerror(errno));
      Check(::unlinkat(dir, scratch.c_str(), 0), "unlinkat");
      return false;
    }
    rename_refuses = false;
  }
  bool linked = ::linkat(dir, scratch.c_str(), dir, file.c_str(), 0) == 0;
  if (!linked && errno != EEXIST) Fail("linkat", ::strerror(errno));
  Check(::unlinkat(dir, scratch.c_str(), 0), "unlinkat");
  return linked;
}

// CREATE TABLE name (a type, b type);
void CreateTable(std::string_view rest) {
  std::string_view name = Take(&rest, " (");
  std::string_view columns = Take(&rest, ");");
  std::string_view first_name = Take(&columns, " ");
  std::string_view first_type = Take(&columns, ", ");
  std::string_view second_name = Take(&columns, " ");
  std::string text;
  text.append(first_name).append(",").append(second_name).append("\n");
  text.append(first_type).append(",").append(columns).append("\n");

  std::string file = TableFile(name);
  std::string scratch = ScratchFor(file);
  int lock = LockInUse();
  int dir = Check(::open(folder.c_str(), kFolderFlags), "open");
  int fd = Check(::openat(dir, scratch.c_str(), kScratchFlags, kNewFilePermissions), "openat");
  Write(fd, text);
  Check(::fsync(fd), "fsync");
  Check(::close(fd), "close");
  CheckHeld(lock);
  if (!Publish(dir, scratch, file)) {
    FailedBecause(kCreateTable, name, kAlreadyExists);
  } else {
    Check(::fsync(dir), "fsync");
    Say({kTableCreated.before, name, kTableCreated.after});
  }
  ::close(dir);
  Unlock(lock);
}

// Opens the table file `file` in `dir`, locks it and checks that the name still holds the locked
// file, as every statement that replaces or removes a table must; `*st` describes it. Where
// there is none, says so for `action`, closes `dir` and `lock` and returns -1.
int OpenLockedOrSay(int lock, int dir, const std::string& file, std::string_view action,
                    std::string_view name, struct stat* st) {
  int table = ::openat(dir, file.c_str(), kTableFlags);
  if (table < 0) {
    if (errno != ENOENT) Fail("openat", ::strerror(errno));
    FailedBecause(action, name, kDoesNotExist);
    ::close(dir);
    Unlock(lock);
    return -1;
  }
  Check(::flock(table, LOCK_EX | LOCK_NB), "flock");
  Check(::fstat(table, st), "fstat");
  struct stat named;
  Check(::fstatat(dir, file.c_str(), &named, 0), "fstatat");
  if (named.st_ino != st->st_ino || named.st_dev != st->st_dev) Fail("fstatat", "replaced");
  return table;
}

void DropTable(std::string_view name) {
  std::string file = TableFile(name);
  int lock = LockInUse();
  int dir = Check(::open(folder.c_str(), kFolderFlags), "open");
  struct stat st;
  int table = OpenLockedOrSay(lock, dir, file, kDropTable, name, &st);
  if (table < 0) return;
  CheckHeld(table);
  Check(::unlinkat(dir, file.c_str(), 0), "unlinkat");
  Check(::fsync(dir), "fsync");
  Say({kTableDeleted.before, name, kTableDeleted.after});
  ::close(table);
  ::close(dir);
  Unlock(lock);
}

void Select(std::string_view name) {
  std::string path = folder + "/" + TableFile(name);
  int lock = LockInUse();
  int table = ::open(path.c_str(), kTableFlags);
  if (table < 0) {
    if (errno != ENOENT) Fail("open", ::strerror(errno));
    Unlock(lock);
    return FailedBecause(kSelectTable, name, kDoesNotExist);
  }
  std::string head;
  ReadHead(table, std::string::npos, &head);
  ::close(table);
  std::string_view names, types, rest;
  SplitHead(head, &names, &types, &rest);
  std::string line;
  for (std::string_view separator; !names.empty(); separator = kBetweenColumns) {
    line.append(separator)
        .append(Take(&names, ","))
        .append(kBetweenNameAndType)
        .append(Take(&types, ","));
  }
  Say({line});
  Unlock(lock);
}

// Reads the extended attributes of the open table `fd`, its ACL among them, which a new file in
// its place must be given; a file system that keeps none has none to read. They are asked for
// with as short a buffer as csvdb's first try, since the kernel allocates, and for a value
// clears, what it is asked for at every call; an answer that did not fit would end the run.
constexpr char kAclName[] = "system.posix_acl_access";
constexpr size_t kAttributeBytes = 4096;

void ReadAttributes(int fd) {
  static std::array<char, kAttributeBytes> names;
  static std::array<char, kAttributeBytes> value;
  ssize_t size = ::flistxattr(fd, names.data(), names.size());
  if (size < 0 && errno == EOPNOTSUPP) return;
  std::string_view list(names.data(), static_cast<size_t>(Check(size, "flistxattr")));
  while (!list.empty()) {
    std::string name(Take(&list, std::string_view("\0", 1)));
    if (name == kAclName) continue;
    Check(::fgetxattr(fd, name.c_str(), value.data(), value.size()), "fgetxattr");
  }
  // Asked for by name, since a file system may leave it out of the list.
  ssize_t acl = ::fgetxattr(fd, kAclName, value.data(), value.size());
  if (acl < 0 && errno != ENODATA && errno != EOPNOTSUPP) Check(acl, "fgetxattr");
}

// ALTER TABLE name ADD column type;
void Alter(std::string_view rest) {
  std::string_view name = Take(&rest, " ADD ");
  std::string_view column = Take(&rest, " ");
  std::string_view type = LastName(rest);

  std::string file = TableFile(name);
  int lock = LockInUse();
  int dir = Check(::open(folder.c_str(), kFolderFlags), "open");
  struct stat st;
  int table = OpenLockedOrSay(lock, dir, file, kSelectTable, name, &st);
  if (table < 0) return;
  auto size = static_cast<size_t>(st.st_size);
  std::string head;
  size_t read = ReadHead(table, size, &head);
  ReadAttributes(table);
  std::string_view names, types, after;
  SplitHead(head, &names, &types, &after);
  std::string text;
  text.append(names).append(",").append(column).append("\n");
  text.append(types).append(",").append(type).append("\n").append(after);

  std::string scratch = ScratchFor(file);
  int fd =
      Check(::openat(dir, scratch.c_str(), kScratchFlags, st.st_mode & kPermissionBits), "openat");
  Write(fd, text);
  while (read < size) {
    auto got = static_cast<size_t>(Check(::read(table, block.data(), block.size()), "read"));
    if (got == 0) break;
    read += got;
    Write(fd, std::string_view(block.data(), got));
  }
  Check(::fsync(fd), "fsync");
  Check(::close(fd), "close");
  CheckHeld(table);
  Check(::renameat(dir, scratch.c_str(), dir, file.c_str()), "renameat");
  Check(::fsync(dir), "fsync");
  Say({kTableModified.before, name, kTableModified.after});
  ::close(table);
  ::close(dir);
  Unlock(lock);
}

bool Run(std::string_view line) {
  struct Form {
    std::string_view prefix;
    void (*run)(std::string_view rest);
  };
  static constexpr Form kForms[] = {
      {"CREATE DATABASE ", [](std::string_view rest) { CreateDatabase(LastName(rest)); }},
      {"DROP DATABASE ", [](std::string_view rest) { DropDatabase(LastName(rest)); }},
      {"USE ", [](std::string_view rest) { Use(LastName(rest)); }},
      {"CREATE TABLE ", CreateTable},
      {"DROP TABLE ", [](std::string_view rest) { DropTable(LastName(rest)); }},
      {"SELECT * FROM ", [](std::string_view rest) { Select(LastName(rest)); }},
      {"ALTER TABLE ", Alter},
  };
  if (line.empty() || line.starts_with("--")) return true;
  for (const Form& form : kForms) {
    if (!line.starts_with(form.prefix)) continue;
    form.run(line.substr(form.prefix.size()));
    return true;
  }
  return false;
}

// Maps the script whole; an empty one gets a mapping too, so that the calls of an empty script
// are those of every run and the count of each line is what it adds.
std::string_view MapScript(const char* path) {
  int fd = Check(::open(path, O_RDONLY | O_CLOEXEC), "open");
  struct stat st;
  Check(::fstat(fd, &st), "fstat");
  auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, std::max(size, size_t{1}), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) Fail("mmap", ::strerror(errno));
  ::close(fd);
  return std::string_view(static_cast<const char*>(map), size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) Fail("usage", "floor SCRIPT");
  std::string_view rest = MapScript(argv[1]);
  while (!rest.empty()) {
    std::string_view line = Take(&rest, "\n");
    if (!Run(line)) Fail("not a workload statement", line);
  }
  Say({kAllDone});
  return 0;
}
