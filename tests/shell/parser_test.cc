#include "shell/parser.h"

#include <gtest/gtest.h>

#include <string>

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
      {"CREATE TABLE tbl_1 (a1 int, a2 varchar(20));",
       {"CREATE", "TABLE", "tbl_1", "(a1", "int,", "a2", "varchar(20));"}},
  };
  for (const WordCase& c : cases) EXPECT_EQ(WordList(c.line), c.words) << c.line;
}

TEST(TakeFirstWordsTest, KeepsTheFirstWordsAndCountsThemAll) {
  EXPECT_EQ(TakeFirstWords("USE x; -- a note", 2), (FirstWords{{"USE", "x;"}, 5}));
  EXPECT_EQ(TakeFirstWords(" a\t \t b \r ", 7), (FirstWords{{"a", "b", ""}, 3}));
  EXPECT_EQ(TakeFirstWords("\t\t  \n", 7), (FirstWords{{}, 0}));
  EXPECT_EQ(TakeFirstWords("a b c", 0), (FirstWords{{}, 3}));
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
      // Every "(" of the first name and every "," of the first type go, wherever they stand.
      {"CREATE TABLE t ((a(b ,int,, c x_9(1)) extra words", {"t", "ab", "int", "c", "x", "9"}},
      // The table name is taken as it stands.
      {"CREATE TABLE t; (a int, b varchar(2));", {"t;", "a", "int", "b", "varchar", "2"}},
  };
  for (const ClauseCase& c : cases)
    EXPECT_EQ(MakeColumnClause(WordList(c.line)), c.clause) << c.line;
}

TEST(WordListTest, LongLinesStayLinear) {
  // A quadratic builder would take minutes here; this only has to finish.
  std::string line(4 << 20, ';');
  line += " x";
  EXPECT_EQ(WordList(line).size(), 2u);
  std::string spaces(4 << 20, ' ');
  EXPECT_TRUE(WordList(spaces).empty());
}

}  // namespace
