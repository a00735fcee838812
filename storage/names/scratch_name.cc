#include "storage/names/scratch_name.h"

#include <array>
#include <chrono>

#include "storage/os/process.h"

namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kRandomCharacters = 6;

void AppendRandomCharacters(std::string* name, uint64_t random) {
  std::array<char, kRandomCharacters> characters;
  for (char& c : characters) {
    c = kAlphabet[random % kAlphabet.size()];
    random /= kAlphabet.size();
  }
  name->append(characters.data(), characters.size());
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

void ScratchName(std::string_view file, uint64_t random, std::string* name) {
  name->clear();
  name->push_back('.');
  name->append(file);
  name->push_back('.');
  AppendRandomCharacters(name, random);
}

void ShortScratchName(uint64_t random, std::string* name) {
  name->assign(".csvdb.");
  AppendRandomCharacters(name, random);
}

uint64_t ScratchRandom() {
  if (state == 0) state = Seed();
  state += 0x9e3779b97f4a7c15u;
  return Mix(state);
}
