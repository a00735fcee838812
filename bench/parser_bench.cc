/*
 * Times splitting a line into words separately from building the CREATE TABLE arguments out of
 * words already split. Each has a short statement and one grown to 1 KiB and 1 MiB, so cost per
 * byte shows whether time stays linear in length.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "shell/parser.h"
#include "tests/shell/word_list.h"

namespace {

// Overshoots `bytes` by up to 8: 1024 gives 33 + 166 * 6 + 3 = 1032, so throughput is computed
// from the real size.
std::string LongLine(size_t bytes) {
  std::string line = "CREATE TABLE t (a int, b varchar(";
  while (line.size() < bytes) line += "12345 ";
  return line + "));";
}

void BM_WordListShort(benchmark::State& state) {
  const std::string line = "CREATE TABLE tbl_1 (a1 int, a2 varchar(20));";
  for (auto _ : state) benchmark::DoNotOptimize(WordList(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_WordListShort);

void BM_WordListLong(benchmark::State& state) {
  const std::string line = LongLine(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(WordList(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_WordListLong)->Arg(1 << 10)->Arg(1 << 20);

void BM_ColumnClauseShort(benchmark::State& state) {
  std::string line = "CREATE TABLE tbl_1 (a1 int, a2 varchar(20));";
  // The words are views into `line`, which must stay alive and unchanged through the loop.
  const FirstWords words = TakeFirstWords(&line);
  for (auto _ : state) benchmark::DoNotOptimize(MakeColumnClause(words));
}
BENCHMARK(BM_ColumnClauseShort);

void BM_ColumnClauseLongSeventhWord(benchmark::State& state) {
  std::string line = "CREATE TABLE t (a int, b x";
  // Without spaces the digits stay in word seven, which is scanned for letters and then for
  // digits.
  line += std::string(static_cast<size_t>(state.range(0)), '7') + "));";
  const FirstWords words = TakeFirstWords(&line);
  for (auto _ : state) benchmark::DoNotOptimize(MakeColumnClause(words));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ColumnClauseLongSeventhWord)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
