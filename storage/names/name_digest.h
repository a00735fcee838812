// A fixed-length stand-in for a name too long to be put in a longer one: the hexadecimal SHA-256
// digest of its bytes, so that two names share it only where one is made for the purpose, which
// no one can do.
#ifndef CSVDB_STORAGE_NAMES_NAME_DIGEST_H_
#define CSVDB_STORAGE_NAMES_NAME_DIGEST_H_

#include <string>
#include <string_view>

// Returns the SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string NameDigest(std::string_view bytes);

#endif  // CSVDB_STORAGE_NAMES_NAME_DIGEST_H_
