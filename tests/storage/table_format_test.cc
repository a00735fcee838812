#include "storage/table_file/table_format.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The line and the texts, each put in a buffer that held something before, as csvdb's buffers
// do from statement to statement.
std::string ColumnsOf(std::string_view bytes) {
  std::string line = "left from before";
  ColumnsLine(bytes, &line);
  return line;
}

std::string Appended(std::string_view bytes, std::string_view name, std::string_view type) {
  std::string text = "left from before";
  AppendColumnText(SplitTableLines(bytes), name, type, &text);
  return text;
}

std::string NewText(std::string_view first_name, std::string_view first_type,
                    std::string_view second_name, std::string_view second_type,
                    std::string_view second_size) {
  std::string text = "left from before";
  NewTableText(first_name, first_type, second_name, second_type, second_size, &text);
  return text;
}

TEST(ColumnsLineTest, PairsEachNameWithItsType) {
  const std::pair<std::string, std::string> cases[] = {
      {"a1,a2\nint,varchar(20)\n", "a1 int | a2 varchar(20)"},
      {"a1,a2,a3\nint,varchar(20),float\n", "a1 int | a2 varchar(20) | a3 float"},
      {"", ""},
      {"\n", " "},
      {"a\n", "a "},
      // A missing type is empty; a spare type is not shown.
      {"a,b,c\nint\n", "a int | b  | c "},
      {"a\nint,char\n", "a int"},
      {"a,b\nint,int", "a int | b int"},
      // Lines after the second are not shown.
      {"a,b\nint,int\nhand,written\n", "a int | b int"},
      {"1,2,3,4,5,6,7\nA,B,C,D,E,F,G\n", "1 A | 2 B | 3 C | 4 D | 5 E | 6 F | 7 G"},
  };
  for (const auto& [bytes, line] : cases) EXPECT_EQ(ColumnsOf(bytes), line) << bytes;
}

struct AppendCase {
  std::string before;
  std::string after;
};

TEST(AppendColumnTextTest, AddsTheColumnToBothLines) {
  const AppendCase cases[] = {
      {"a1,a2\nint,varchar(20)\n", "a1,a2,c\nint,varchar(20),t\n"},
      {"", "c\nt\n"},
      {"a1,a2\nint,int", "a1,a2,c\nint,int,t\n"},
      {"a1,a2\nint,int\nx,y\nlast", "a1,a2,c\nint,int,t\nx,y\nlast"},
      {"\n\n", ",c\n,t\n"},
  };
  for (const AppendCase& c : cases) {
    std::string after = Appended(c.before, "c", "t");
    EXPECT_EQ(after, c.after) << c.before;
  }
}

// A name or type longer than the whole table, and the shortest table there is.
TEST(AppendColumnTextTest, AnyLengthsAddUp) {
  const std::string name(300, 'n');
  const std::string type(300, 't');
  EXPECT_EQ(Appended("a\nb\n", name, "t"), "a," + name + "\nb,t\n");
  EXPECT_EQ(Appended("a\nb\n", "c", type), "a,c\nb," + type + "\n");
  EXPECT_EQ(Appended("a", "c", "t"), "a,c\n,t\n");
}

TEST(AppendColumnTextTest, TheNewColumnIsDescribedWithItsType) {
  for (const char* before : {"", "a1,a2\nint,int\n", "a\nint\n", "\n\nrest"}) {
    std::string described = ColumnsOf(Appended(before, "c", "t"));
    EXPECT_TRUE(described.ends_with("c t")) << before << " gives " << described;
  }
}

// Commas are counted 16 bytes at a time, in runs of up to 4,064 bytes, and the last bytes one at a
// time: each count is right across and at the bounds of each, and with a run of nothing else.
TEST(CountFieldsTest, CountsEveryComma) {
  auto commas_at = [](size_t size, std::initializer_list<size_t> at) {
    std::string line(size, 'a');
    for (size_t i : at) line[i] = ',';
    return line;
  };
  const std::pair<std::string, size_t> cases[] = {
      {"", 1},
      {",", 2},
      {"int,varchar(20)", 2},
      {std::string(255, ','), 256},
      {std::string(256, ','), 257},
      {std::string(100000, ','), 100001},
      {commas_at(600, {0, 254, 255, 256, 509, 510, 599}), 8},
      {commas_at(100000, {99999}), 2},
      {std::string(31, ','), 32},
      {std::string(32, ','), 33},
      {std::string(4064, ','), 4065},
      {std::string(2 * 4064 + 31, ','), 2 * 4064 + 32},
      {commas_at(5000, {0, 15, 16, 31, 32, 33, 4063, 4064, 4095, 4096, 4999}), 12},
  };
  for (const auto& [line, fields] : cases) EXPECT_EQ(CountFields(line), fields) << line.size();
}

TEST(UnevenLinesTest, LinesMustHoldAsManyTypesAsNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a1,a2\nint,varchar(20)\n", ""},
      {"a,b\nint,int", ""},
      {"a,b\nint,int\nx\n", ""},
      {"\n\n", ""},
      // A missing line 2 holds no types; an empty one holds one, empty. Each count agrees with
      // its noun, 0 taking the plural.
      {"a1,a2\n", "its lines hold 2 names and 0 types"},
      {"a\n", "its lines hold 1 name and 0 types"},
      {"a1,a2\n\n", "its lines hold 2 names and 1 type"},
      {"a1,a2,a3\nint\n", "its lines hold 3 names and 1 type"},
      {"a\nint,char\n", "its lines hold 1 name and 2 types"},
      {"a,b,c\nint,int\n", "its lines hold 3 names and 2 types"},
      {"\nint,int\n", "its lines hold 1 name and 2 types"},
      {"a,b,c,d,e,f,g,h,i,j,k\nint\n", "its lines hold 11 names and 1 type"},
  };
  for (const auto& [bytes, problem] : cases) {
    EXPECT_EQ(UnevenLinesProblem(bytes), problem) << bytes;
    EXPECT_EQ(LinesEven(SplitTableLines(bytes)), problem.empty()) << bytes;
  }
}

TEST(NewTableTextTest, WritesTwoLines) {
  EXPECT_EQ(NewText("a1", "int", "a2", "varchar", "20"), "a1,a2\nint,varchar(20)\n");
  EXPECT_EQ(NewText("a", "char(5)", "b", "char", ""), "a,b\nchar(5),char\n");
}

TEST(CommaProblemTest, NamesTheFirstFieldWithAComma) {
  EXPECT_EQ(CommaProblem({{"column name", "a"}, {"column type", "int"}}), "");
  // Split at its comma, this type would count as two: "decimal(10" and "2)".
  EXPECT_EQ(CommaProblem({{"column name", "a"}, {"column type", "decimal(10,2)"}}),
            "column type decimal(10,2) holds a comma");
  // Both fields hold commas, so the order given decides which is reported.
  EXPECT_EQ(CommaProblem({{"column name", "a,b"}, {"column type", "x,y"}}),
            "column name a,b holds a comma");
}

}  // namespace
