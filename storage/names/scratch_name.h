// Names of scratch files. A scratch name never ends in ".csv", so no statement can take a
// scratch file for a table, and a crash can leave one behind without adding a table.
#ifndef CSVDB_STORAGE_NAMES_SCRATCH_NAME_H_
#define CSVDB_STORAGE_NAMES_SCRATCH_NAME_H_

#include <cstdint>
#include <string>
#include <string_view>

// Puts in `*name` the scratch name for the table file `file`: "." + `file` + "." + six letters
// and digits drawn from `random`, as in ".t.csv.x3Fq9a".
void ScratchName(std::string_view file, uint64_t random, std::string* name);

// Puts in `*name` a scratch name of fixed length, ".csvdb." + six letters and digits drawn from
// `random`, for a table file whose own scratch name would pass the file system's name limit.
void ShortScratchName(uint64_t random, std::string* name);

// Returns a number for a scratch name: another at every call, and another in every process.
uint64_t ScratchRandom();

#endif  // CSVDB_STORAGE_NAMES_SCRATCH_NAME_H_
