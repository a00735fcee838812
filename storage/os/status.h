// The outcome of a call to the operating system, as csvdb's own code sees it: asked by predicate,
// never by error number, so that no errno is read outside this layer.
#ifndef CSVDB_STORAGE_OS_STATUS_H_
#define CSVDB_STORAGE_OS_STATUS_H_

#include <string>

namespace os {

// The outcome of one call, asked by predicate.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  bool ok() const { return code_ == 0; }
  bool IsMissing() const;            // the name, or a folder on its way, is not there (any more)
  bool IsStale() const;              // another machine removed the folder or file held open
  bool IsAlreadyThere() const;       // an entry of that name exists
  bool IsNotEmpty() const;           // a folder to remove still holds entries
  bool IsFolder() const;             // a file call met a folder
  bool IsNameTooLong() const;        // a name passes the file system's limit
  bool IsLocked() const;             // another process holds the lock
  bool IsInterrupted() const;        // a signal arrived before anything was read
  bool IsUnsupported() const;        // the file system lacks the call or one of its flags
  bool IsNotPermitted() const;       // refused whoever asks, as link on a file system without links
  bool IsForbidden() const;          // refused to this process: not permitted, or access denied
  bool NeedsWritable() const;        // the call wants a descriptor open for writing
  bool IsUnopenable() const;         // the name leads to no file that an open could reach
  bool IsUnreadable() const;         // an entry is there that csvdb may not or cannot read
  bool IsReadOnly() const;           // the file system is mounted read-only
  bool IsNoSpace() const;            // no block, inode or quota is left for a new file
  bool IsDatabaseLockFault() const;  // the database's lock file stood in the way (OfDatabaseLock)
  bool IsNamesLockFault() const;     // the start folder's names lock stood in the way
  bool IsChanged() const;            // csvdb's own: a file changed while it was read (Changed)
  bool IsNotKept() const;            // csvdb's own: a file did not keep its access (NotKept)

  // This outcome as one of the lock file of a database, or of the start folder's names: a
  // failure no caller takes for what the call's own predicates say (none but these answer
  // true), with the same description.
  Status OfDatabaseLock() const;
  Status OfNamesLock() const;
  // This outcome as one of a step after the statement's change was made: a stale handle then is
  // a failure like any other, never a reason to start over or to take the name for missing.
  Status AfterChange() const;

  // The operating system's text for the outcome, without a final full stop; Changed() has none
  // of the system's, and the lines give csvdb's own (Reason, storage/statements/report.h).
  std::string description() const;

 private:
  // Only the layer makes a Status from an error number (storage/os/error.h).
  friend Status FromCode(int code);
  // Whose failure the code is: a call's, to be asked by the predicates, or one set apart.
  enum class Origin { kCall, kDatabaseLock, kNamesLock, kAfterChange };
  explicit Status(int code, Origin origin = Origin::kCall) : code_(code), origin_(origin) {}
  // Tells whether this is the call's own failure with the error number `code`.
  bool Is(int code) const { return origin_ == Origin::kCall && code_ == code; }
  int code_ = 0;
  Origin origin_ = Origin::kCall;
};

// The failures that csvdb states itself, with the system's words for them (Changed: csvdb's own).
Status Missing();       // "No such file or directory"
Status AlreadyThere();  // "File exists"
Status FolderError();   // "Is a directory"
Status NotAFile();      // "Invalid argument": a FIFO, a device or a socket
Status Locked();        // "Resource temporarily unavailable"
Status Interrupted();   // "Interrupted system call": a stop signal ended a wait
Status Changed();       // a file ended before or grew past its size while it was read
Status NotKept();       // "Operation not supported": a file did not keep what it was given
Status ReadOnly();      // "Read-only file system"

}  // namespace os

#endif  // CSVDB_STORAGE_OS_STATUS_H_
