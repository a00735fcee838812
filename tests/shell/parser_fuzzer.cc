// Feeds arbitrary bytes, as lines, to the statement parser in a scratch start folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/parser.h"
#include "storage/names/paths.h"

namespace {

std::string scratch_folder;

void EmptyScratchFolder() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_folder, ec)) {
    std::filesystem::remove_all(entry.path(), ec);
  }
}

// Memory-backed where it can be, since every CREATE and ALTER syncs its file.
std::string MakeScratchFolder() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string folder = std::string(base) + "/csvdb-fuzz-XXXXXX";
    if (mkdtemp(folder.data()) != nullptr) return folder;
  }
  abort();
}

void RemoveScratchFolder() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_folder, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch_folder = MakeScratchFolder();
  atexit(RemoveScratchFolder);
  // csvdb names its files from its working folder, its start folder: without this, fuzzed
  // statements would act on the folder the fuzzer was started in.
  if (chdir(scratch_folder.c_str()) != 0) abort();
  // The messages are not what is checked, and would flood the fuzzer's output.
  int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, STDOUT_FILENO) < 0) abort();
  close(null);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  EmptyScratchFolder();
  program_path_init = program_path = program_path_copy = scratch_folder;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\n');
    std::string line(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (RunLine(&line) == AfterLine::kExit) break;
  }
  return 0;
}
