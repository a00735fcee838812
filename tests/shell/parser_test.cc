#include "shell/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/shell/word_list.h"

namespace {

struct WordCase {
  std::string line;
  Words words;
};

TEST(WordListTest, SplitsAndCleansLikeTheLanguageSays) {
  const WordCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"\t\t", {}},
      {"CREATE DATABASE db_1;", {"CREATE", "DATABASE", "db_1;"}},
      {"  CREATE   DATABASE  x;  ", {"CREATE", "DATABASE", "x;"}},
      // A tab is deleted, not turned into a space.
      {"CREATE\tDATABASE x;", {"CREATEDATABASE", "x;"}},
      {"USE x;\n", {"USE", "x;"}},
      // A carriage return is deleted from its word; after a space it leaves an empty word.
      {"USE x;\r", {"USE", "x;"}},
      {"USE x; \r", {"USE", "x;", ""}},
      {"\r", {""}},
      {std::string("a\0b \x7f\x80\xff", 8), {"ab", ""}},
      // Every byte from the space to the tilde stays, the bytes around them go.
      {"\x1f!a~\x7f", {"!a~"}},
      {" !\"#/09:@AZ[`az{~", {"!\"#/09:@AZ[`az{~"}},
      {"CREATE TABLE tbl_1 (a1 int, a2 varchar(20));",
       {"CREATE", "TABLE", "tbl_1", "(a1", "int,", "a2", "varchar(20));"}},
  };
  for (const WordCase& c : cases) EXPECT_EQ(WordList(c.line), c.words) << c.line;
}

// The words of `line` as the language states them, a piece between spaces at a time.
Words WordsByTheRule(const std::string& line) {
  Words words;
  for (size_t at = 0; at <= line.size();) {
    size_t end = std::min(line.find(' ', at), line.size());
    std::string piece = line.substr(at, end - at);
    if (piece.find_first_not_of("\t\n") != std::string::npos) {
      std::string kept;
      for (char c : piece) {
        if (c >= 0x20 && c <= 0x7e) kept.push_back(c);
      }
      words.push_back(kept);
    }
    at = end + 1;
  }
  return words;
}

// Words are looked through several bytes at a time, so each byte value is tried at each place
// of a line longer than a few such steps.
TEST(WordListTest, EveryByteAtEveryPlaceSplitsAsTheRuleSays) {
  const std::string base = "CREATE TABLE tbl_1 (a1 int, a2 varchar(20));";
  for (size_t place = 0; place < base.size(); ++place) {
    for (int byte = 0; byte < 256; ++byte) {
      std::string line = base;
      line[place] = static_cast<char>(byte);
      ASSERT_EQ(WordList(line), WordsByTheRule(line)) << "byte " << byte << " at " << place;
    }
  }
}

TEST(SplitWordsTest, KeepsTheFirstWordsAndCountsThemAll) {
  EXPECT_EQ(FirstWordsOf("USE x; -- a note", 2), (std::pair<Words, size_t>{{"USE", "x;"}, 5}));
  EXPECT_EQ(FirstWordsOf(" a\t \t b \r ", 7), (std::pair<Words, size_t>{{"a", "b", ""}, 3}));
  EXPECT_EQ(FirstWordsOf("\t\t  \n", 7), (std::pair<Words, size_t>{{}, 0}));
  EXPECT_EQ(FirstWordsOf("a b c", 0), (std::pair<Words, size_t>{{}, 3}));
}

TEST(TakeFirstWordsTest, ViewsTheCleanedWordsInTheLine) {
  std::string line = std::string("SELECT\x01 * FROM t\x7f; -- note\xff \xfe");
  FirstWords first = TakeFirstWords(&line);
  EXPECT_EQ(first, (FirstWords{{"SELECT", "*", "FROM", "t;", "--", "note", ""}, 7}));
  for (std::string_view word : first.words) {
    if (word.empty()) continue;
    EXPECT_TRUE(word.data() >= line.data() && word.data() < line.data() + line.size());
  }
}

TEST(FirstDigitsTest, TakesTheFirstRunOfDigits) {
  const std::pair<std::string, std::string> cases[] = {
      {"varchar(20));", "20"},
      {"decimal(10,2));", "10"},
      {"int8(4));", "8"},
      {"char);", ""},
      {"", ""},
      {"x1y22", "1"},
      {"007", "007"},
  };
  for (const auto& [word, digits] : cases) EXPECT_EQ(FirstDigits(word), digits) << word;
}

struct ClauseCase {
  std::string line;
  ColumnClause clause;
};

TEST(ColumnClauseTest, CleansEachFixedPosition) {
  const ClauseCase cases[] = {
      {"CREATE TABLE tbl_1 (a1 int, a2 varchar(20));",
       {"tbl_1", "a1", "int", "a2", "varchar", "20"}},
      // The first type keeps its brackets; the second keeps only its letters.
      {"CREATE TABLE t (a char(5), b decimal(10,2));", {"t", "a", "char(5)", "b", "decimal", "10"}},
      {"CREATE TABLE t (a int, b int8(4));", {"t", "a", "int", "b", "int", "8"}},
      {"CREATE TABLE t (a int, b char);", {"t", "a", "int", "b", "char", ""}},
      // Letters of either case, and nothing beside them in the character set.
      {"CREATE TABLE t (a int, b @AZ[`az{~(7));", {"t", "a", "int", "b", "AZaz", "7"}},
      // A first type with no comma after it is kept whole.
      {"CREATE TABLE t (a int b int);", {"t", "a", "int", "b", "int", ""}},
      // Every "(" of the first name goes, wherever it stands; the first type loses only the
      // clause's own comma, so that one holding another is refused, not changed.
      {"CREATE TABLE t ((a(b ,int,, c x_9(1)) extra words", {"t", "ab", ",int,", "c", "x", "9"}},
      {"CREATE TABLE t (a decimal(10,2), b int(1));", {"t", "a", "decimal(10,2)", "b", "int", "1"}},
      // The table name is taken as it stands.
      {"CREATE TABLE t; (a int, b varchar(2));", {"t;", "a", "int", "b", "varchar", "2"}},
  };
  for (const ClauseCase& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(MakeColumnClause(TakeFirstWords(&line)), c.clause) << c.line;
  }
}

TEST(WordListTest, HugeLinesGiveTheirFewWords) {
  // A quadratic builder would take minutes here; this only has to finish.
  std::string line(4 << 20, ';');
  line += " x";
  EXPECT_EQ(WordList(line).size(), 2u);
  std::string spaces(4 << 20, ' ');
  EXPECT_TRUE(WordList(spaces).empty());
}

}  // namespace
