// The outcome of a call to the operating system, as csvdb's own code sees it: asked by predicate,
// never by error number, so that no errno is read outside this layer.
#ifndef CSVDB_STORAGE_OS_STATUS_H_
#define CSVDB_STORAGE_OS_STATUS_H_

#include <cstdint>
#include <string>

namespace os {

// Which lock file stood in the way of a statement, where one did: the lines name it.
enum class Where : uint8_t {
  kCall,          // the call's own file or folder
  kDatabaseLock,  // the lock file of a database
  kNamesLock,     // the start folder's names lock file
};

// The outcome of one call, asked by predicate.
class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  bool ok() const { return code_ == 0; }
  // The name, or a folder on its way, is not there (any more).
  bool IsMissing() const { return Has(kNoEntry | kNotFolder | kStale); }
  // Another machine removed the folder or file held open.
  bool IsStale() const { return Has(kStale); }
  // An entry of that name exists.
  bool IsAlreadyThere() const { return Has(kExists); }
  // A folder to remove still holds entries; POSIX lets rmdir answer so with EEXIST too.
  bool IsNotEmpty() const { return Has(kNotEmpty | kExists); }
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
  bool IsForbidden() const { return Has(kNotPermitted | kDenied); }
  // The call wants a descriptor open for writing.
  bool NeedsWritable() const { return Has(kNeedsWritable); }
  // The name leads to no file that an open could reach.
  bool IsUnopenable() const { return Has(kNoEntry | kNoFile); }
  // An entry is there that csvdb may not or cannot read.
  bool IsUnreadable() const { return Has(kNotPermitted | kDenied | kNoFile | kNoDevice); }
  // The file system is mounted read-only.
  bool IsReadOnly() const { return Has(kReadOnly); }
  // No block, inode or quota is left for a new file.
  bool IsNoSpace() const { return Has(kNoSpace); }

  // Which lock file stood in the way (WordsOnlyAt); kCall for every outcome of a call itself.
  Where where() const { return static_cast<Where>(bits_ >> kWhereShift); }

  // This outcome's words alone: a failure for which no predicate answers true, with the same
  // description. A step after the statement's change answers so: a stale handle then is a
  // failure like any other, never a reason to start over or to take the name for missing.
  Status WordsOnly() const { return Status(code_, 0, Where::kCall); }
  // This outcome's words alone, as WordsOnly, told as one of the lock file `where`.
  Status WordsOnlyAt(Where where) const { return Status(code_, 0, where); }

  // The same outcome: csvdb's own failures (Changed, Uneven, NotKept) are told so.
  bool operator==(const Status& other) const = default;

  // The operating system's text for the outcome, without a final full stop; Changed() and
  // Uneven() have none of the system's: the lines give csvdb's own (Reason, in
  // storage/statements/report.h, and UnevenLinesProblem, in storage/table_file/table_format.h).
  std::string description() const;

 private:
  // Only the layer makes a Status from an error number (storage/os/error.h).
  friend Status FromCode(int code);
  // What an error number is, one bit for each, worked out once, so that asking costs a test of
  // bits; a predicate names every bit it answers true for.
  enum Trait : uint32_t {
    kNoEntry = 1u << 0,
    kNotFolder = 1u << 1,
    kStale = 1u << 2,
    kExists = 1u << 3,
    kNotEmpty = 1u << 4,
    kFolder = 1u << 5,
    kNameTooLong = 1u << 6,
    kLocked = 1u << 7,
    kInterrupted = 1u << 8,
    kUnsupported = 1u << 9,
    kNotPermitted = 1u << 10,
    kDenied = 1u << 11,
    kNoFile = 1u << 12,
    kNoDevice = 1u << 13,
    kReadOnly = 1u << 14,
    kNoSpace = 1u << 15,
    kNeedsWritable = 1u << 16,
  };
  // Where sits above the traits, so that a Status is one word with its code, returned in one
  // register.
  static constexpr int kWhereShift = 24;
  static_assert(kNeedsWritable < (1u << kWhereShift), "every trait lies below where");
  Status(int code, uint32_t trait, Where where)
      : code_(code), bits_(trait | static_cast<uint32_t>(where) << kWhereShift) {}
  bool Has(uint32_t traits) const { return (bits_ & traits) != 0; }
  int code_ = 0;
  uint32_t bits_ = 0;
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
