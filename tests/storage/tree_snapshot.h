// What a folder holds, everything below it, to compare a run with its fixture or another run.
#ifndef CSVDB_TESTS_STORAGE_TREE_SNAPSHOT_H_
#define CSVDB_TESTS_STORAGE_TREE_SNAPSHOT_H_

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

// One entry: a link and its target, a folder, or a file and its bytes; with its access.
struct Snapshotted {
  char kind = 'f';  // 'l', 'd' or 'f'
  std::string bytes;
  unsigned permissions = 0;
  unsigned owner = 0;
  unsigned group = 0;
  std::map<std::string, std::string> attributes = {};  // extended, its ACLs among them
  bool operator==(const Snapshotted& other) const = default;
};

// The extended attributes of `path` itself; none where its file system keeps none.
inline std::map<std::string, std::string> AttributesOf(const std::string& path) {
  std::map<std::string, std::string> attributes;
  std::string names(65536, '\0');
  ssize_t size = ::llistxattr(path.c_str(), names.data(), names.size());
  // A list or a value that could not be read shows as such, so that it never passes for an
  // empty one.
  if (size < 0 && errno != ENOTSUP) attributes["(not listed)"] = std::strerror(errno);
  names.resize(size > 0 ? static_cast<size_t>(size) : 0);
  for (size_t begin = 0; begin < names.size(); begin = names.find('\0', begin) + 1) {
    std::string name = names.c_str() + begin;
    std::string value(65536, '\0');
    ssize_t got = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(got > 0 ? static_cast<size_t>(got) : 0);
    attributes[name] = got < 0 ? std::string("(not read) ") + std::strerror(errno) : value;
  }
  return attributes;
}

using Tree = std::map<std::string, Snapshotted>;

// Maps each path below `folder`, relative to it, to what is there; links are not followed.
inline Tree Snapshot(const std::string& folder) {
  Tree tree;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info;
    if (::lstat(entry.path().c_str(), &info) != 0) continue;
    Snapshotted& got = tree[fs::relative(entry.path(), folder).string()];
    if (S_ISLNK(info.st_mode)) {
      got = Snapshotted{'l', fs::read_symlink(entry.path()).string()};
      continue;
    }
    got = Snapshotted{
        S_ISDIR(info.st_mode) ? 'd' : 'f', "", info.st_mode & 07777u, info.st_uid, info.st_gid,
        AttributesOf(entry.path())};
    if (got.kind == 'f') {
      std::ifstream file(entry.path(), std::ios::binary);
      got.bytes.assign(std::istreambuf_iterator<char>(file), {});
    }
  }
  return tree;
}

#endif  // CSVDB_TESTS_STORAGE_TREE_SNAPSHOT_H_
