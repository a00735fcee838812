#include "storage/names/scratch_name.h"

#include <algorithm>
#include <chrono>

#include "storage/os/process.h"

namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kRandomCharacters = 6;

// Writes the kRandomCharacters characters drawn from `random` at `at`. Each half of `random`
// gives half of them, as a division of 32 bits costs a few instructions where one of 64 bits
// costs many.
void WriteRandomCharacters(char* at, uint64_t random) {
  constexpr uint32_t kBase = kAlphabet.size();
  uint32_t half = static_cast<uint32_t>(random);
  for (size_t i = 0; i < kRandomCharacters; ++i) {
    if (i == kRandomCharacters / 2) half = static_cast<uint32_t>(random >> 32);
    at[i] = kAlphabet[half % kBase];
    half /= kBase;
  }
}

// The finaliser of splitmix64: every bit of the result depends on every bit of `x`.
uint64_t Mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

uint64_t Seed() {
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return Mix(static_cast<uint64_t>(now) ^ (static_cast<uint64_t>(os::ProcessId()) << 32));
}

// Seeded at the first call rather than at the start, so that a process that makes no scratch
// name asks for no clock and no process number. Zero stands for not seeded: a state that is
// zero by chance is seeded again, which costs one more look at the clock.
uint64_t state = 0;

}  // namespace

// The name is sized once and its pieces written in, as it is made for every change.
void ScratchName(std::string_view file, uint64_t random, std::string* name) {
  name->resize(file.size() + 2 + kRandomCharacters);
  char* at = name->data();
  *at++ = '.';
  at = std::copy(file.begin(), file.end(), at);
  *at++ = '.';
  WriteRandomCharacters(at, random);
}

void ShortScratchName(uint64_t random, std::string* name) {
  constexpr std::string_view kShortStart = ".csvdb.";
  name->resize(kShortStart.size() + kRandomCharacters);
  WriteRandomCharacters(std::copy(kShortStart.begin(), kShortStart.end(), name->data()), random);
}

uint64_t ScratchRandom() {
  if (state == 0) state = Seed();
  state += 0x9e3779b97f4a7c15u;
  return Mix(state);
}
