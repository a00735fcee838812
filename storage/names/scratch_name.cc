#include "storage/names/scratch_name.h"

#include <chrono>

#include "storage/os/process.h"

namespace {

constexpr std::string_view kAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kRandomCharacters = 6;

void AppendRandomCharacters(std::string* name, uint64_t random) {
  for (int i = 0; i < kRandomCharacters; ++i) {
    name->push_back(kAlphabet[random % kAlphabet.size()]);
    random /= kAlphabet.size();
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

}  // namespace

std::string ScratchName(std::string_view file, uint64_t random) {
  std::string name;
  name.reserve(file.size() + 2 + kRandomCharacters);
  name.push_back('.');
  name.append(file).push_back('.');
  AppendRandomCharacters(&name, random);
  return name;
}

std::string ShortScratchName(uint64_t random) {
  std::string name = ".csvdb.";
  AppendRandomCharacters(&name, random);
  return name;
}

uint64_t ScratchRandom() {
  static uint64_t state = Seed();
  state += 0x9e3779b97f4a7c15u;
  return Mix(state);
}
