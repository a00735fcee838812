// The whole word list of a line, as csvdb's parser builds it; for tests and benchmarks, since
// csvdb itself never reads past the seventh word.
#ifndef CSVDB_TESTS_SHELL_WORD_LIST_H_
#define CSVDB_TESTS_SHELL_WORD_LIST_H_

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/parser.h"

using Words = std::vector<std::string>;

// Returns the first `keep` words of `line` and the number of words in the whole line.
inline std::pair<Words, size_t> FirstWordsOf(std::string line, size_t keep) {
  std::vector<std::string_view> views(keep);
  size_t count = SplitWords(&line, views.data(), keep);
  views.resize(std::min(keep, count));
  return {Words(views.begin(), views.end()), count};
}

// Returns every word of `line`.
inline Words WordList(const std::string& line) {
  std::string copy = line;
  size_t count = SplitWords(&copy, nullptr, 0);
  return FirstWordsOf(line, count).first;
}

#endif  // CSVDB_TESTS_SHELL_WORD_LIST_H_
