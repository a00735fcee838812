// The outcome of a call to the operating system, as csvdb's own code sees it: asked by predicate,
// never by error number, so that no errno is read outside this layer.
#ifndef CSVDB_STORAGE_OS_STATUS_H_
#define CSVDB_STORAGE_OS_STATUS_H_

#include <cstdint>
#include <string>

namespace os {

// The outcome of one call, asked by predicate.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  bool ok() const { return code_ == 0; }
  // The name, or a folder on its way, is not there (any more).
  bool IsMissing() const { return Has(kMissing); }
  // Another machine removed the folder or file held open.
  bool IsStale() const { return Has(kStale); }
  // An entry of that name exists.
  bool IsAlreadyThere() const { return Has(kAlreadyThere); }
  // A folder to remove still holds entries.
  bool IsNotEmpty() const { return Has(kNotEmpty); }
  // A file call met a folder.
  bool IsFolder() const { return Has(kFolder); }
  // A name passes the file system's limit.
  bool IsNameTooLong() const { return Has(kNameTooLong); }
  // Another process holds the lock.
  bool IsLocked() const { return Has(kLocked); }
  // A signal arrived before anything was read.
  bool IsInterrupted() const { return Has(kInterrupted); }
  // The file system lacks the call or one of its flags.
  bool IsUnsupported() const { return Has(kUnsupported); }
  // Refused whoever asks, as link on a file system without links.
  bool IsNotPermitted() const { return Has(kNotPermitted); }
  // Refused to this process: not permitted, or access denied.
  bool IsForbidden() const { return Has(kForbidden); }
  // The call wants a descriptor open for writing.
  bool NeedsWritable() const { return Has(kNeedsWritable); }
  // The name leads to no file that an open could reach.
  bool IsUnopenable() const { return Has(kUnopenable); }
  // An entry is there that csvdb may not or cannot read.
  bool IsUnreadable() const { return Has(kUnreadable); }
  // The file system is mounted read-only.
  bool IsReadOnly() const { return Has(kReadOnly); }
  // No block, inode or quota is left for a new file.
  bool IsNoSpace() const { return Has(kNoSpace); }
  // The database's lock file stood in the way (OfDatabaseLock).
  bool IsDatabaseLockFault() const { return Has(kDatabaseLockFault); }
  // The start folder's names lock stood in the way.
  bool IsNamesLockFault() const { return Has(kNamesLockFault); }
  // Csvdb's own: a file changed while it was read (Changed).
  bool IsChanged() const { return Has(kChanged); }
  // Csvdb's own: a file did not keep its access (NotKept).
  bool IsNotKept() const { return Has(kNotKept); }
  // Csvdb's own: a table's lines hold more names than types, or fewer (Uneven).
  bool IsUneven() const { return Has(kUneven); }

  // This outcome as one of the lock file of a database, or of the start folder's names: a
  // failure no caller takes for what the call's own predicates say (none but these answer
  // true), with the same description.
  Status OfDatabaseLock() const { return Status(code_, kDatabaseLockFault); }
  Status OfNamesLock() const { return Status(code_, kNamesLockFault); }
  // This outcome as one of a step after the statement's change was made: a stale handle then is
  // a failure like any other, never a reason to start over or to take the name for missing.
  Status AfterChange() const { return Status(code_, 0); }

  // The operating system's text for the outcome, without a final full stop; Changed() and
  // Uneven() have none of the system's: the lines give csvdb's own (Reason, in
  // storage/statements/report.h, and UnevenLinesProblem, in storage/table_file/table_format.h).
  std::string description() const;

 private:
  // Only the layer makes a Status from an error number (storage/os/error.h).
  friend Status FromCode(int code);
  // What an outcome is, a bit for each predicate, worked out once from the error number, so
  // that asking costs a test of a bit.
  enum Trait : uint32_t {
    kMissing = 1u << 0,
    kStale = 1u << 1,
    kAlreadyThere = 1u << 2,
    kNotEmpty = 1u << 3,
    kFolder = 1u << 4,
    kNameTooLong = 1u << 5,
    kLocked = 1u << 6,
    kInterrupted = 1u << 7,
    kUnsupported = 1u << 8,
    kNotPermitted = 1u << 9,
    kForbidden = 1u << 10,
    kNeedsWritable = 1u << 11,
    kUnopenable = 1u << 12,
    kUnreadable = 1u << 13,
    kReadOnly = 1u << 14,
    kNoSpace = 1u << 15,
    kDatabaseLockFault = 1u << 16,
    kNamesLockFault = 1u << 17,
    kChanged = 1u << 18,
    kNotKept = 1u << 19,
    kUneven = 1u << 20,
  };
  Status(int code, uint32_t traits) : code_(code), traits_(traits) {}
  bool Has(uint32_t trait) const { return (traits_ & trait) != 0; }
  int code_ = 0;
  uint32_t traits_ = 0;
};

// The failures that csvdb states itself, with the system's words for them (Changed: csvdb's own).
Status Missing();          // "No such file or directory"
Status AlreadyThere();     // "File exists"
Status FolderError();      // "Is a directory"
Status InvalidArgument();  // "Invalid argument", no predicate's: a FIFO, device or socket as a file
Status Locked();           // "Resource temporarily unavailable"
Status Interrupted();      // "Interrupted system call": a stop signal ended a wait
Status Changed();          // a file ended before or grew past its size while it was read
Status NotKept();          // "Operation not supported": a file did not keep what it was given
Status Uneven();           // a table's lines hold more names than types, or fewer
Status ReadOnly();         // "Read-only file system"

}  // namespace os

#endif  // CSVDB_STORAGE_OS_STATUS_H_
