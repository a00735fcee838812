#include "storage/table_file/table_format.h"

#include <algorithm>

#include "storage/messages.h"

namespace {

// Removes and returns the bytes of `*text` before the first `separator`, dropping it too;
// `*found` tells whether there was one.
std::string_view Take(std::string_view* text, char separator, bool* found) {
  size_t end = text->find(separator);
  *found = end != std::string_view::npos;
  std::string_view piece = text->substr(0, end);
  text->remove_prefix(*found ? end + 1 : text->size());
  return piece;
}

// Removes and returns the first line of `*text` without its line feed; a last line without one
// counts all the same.
std::string_view TakeLine(std::string_view* text) {
  size_t end = std::min(text->find('\n'), text->size());
  std::string_view line = text->substr(0, end);
  text->remove_prefix(std::min(end + 1, text->size()));
  return line;
}

// The fields of one line, taken from the left; a line that is not there has none.
class Fields {
 public:
  Fields(std::string_view line, bool present) : rest_(line), left_(present) {}

  bool empty() const { return !left_; }

  // Returns the next field, or "" once none is left.
  std::string_view Take() {
    if (!left_) return {};
    return ::Take(&rest_, ',', &left_);
  }

 private:
  std::string_view rest_;
  bool left_;
};

// Appends the count, a space and `noun`, plural but for 1: "1 name", "0 names".
void AppendCount(std::string* text, size_t count, std::string_view noun) {
  text->append(std::to_string(count)).append(" ").append(noun);
  if (count != 1) text->append(kPlural);
}

}  // namespace

TableLines SplitTableLines(std::string_view bytes) {
  TableLines lines;
  lines.has_names = !bytes.empty();
  lines.names = TakeLine(&bytes);
  lines.has_types = !bytes.empty();
  lines.types = TakeLine(&bytes);
  lines.rest = bytes;
  return lines;
}

size_t CountFields(std::string_view line) {
  // Counted in runs of bytes that a byte-wide count cannot pass, which the compiler makes a
  // count of many bytes at once; a count as wide as the total costs several times more a byte.
  constexpr size_t kRun = 255;
  size_t commas = 0;
  while (!line.empty()) {
    std::string_view run = line.substr(0, kRun);
    unsigned char in_run = 0;
    for (char c : run) in_run = static_cast<unsigned char>(in_run + (c == ','));
    commas += in_run;
    line.remove_prefix(run.size());
  }
  return commas + 1;
}

void ColumnsLine(std::string_view bytes, std::string* line) {
  TableLines lines = SplitTableLines(bytes);
  Fields names(lines.names, lines.has_names);
  Fields types(lines.types, lines.has_types);
  line->clear();
  // Each column adds its name, its type (at most all of line 2) and four bytes of separators.
  line->reserve(lines.names.size() + lines.types.size() + 4 * CountFields(lines.names));
  std::string_view separator;
  while (!names.empty()) {
    line->append(separator).append(names.Take()).append(kBetweenNameAndType).append(types.Take());
    separator = kBetweenColumns;
  }
}

void NewTableText(std::string_view first_name, std::string_view first_type,
                  std::string_view second_name, std::string_view second_type,
                  std::string_view second_size, std::string* text) {
  text->clear();
  text->append(first_name).append(",").append(second_name).append("\n");
  text->append(first_type).append(",").append(second_type);
  if (!second_size.empty()) text->append("(").append(second_size).append(")");
  text->append("\n");
}

std::string UnevenLinesProblem(std::string_view bytes) {
  TableLines lines = SplitTableLines(bytes);
  if (!lines.has_names) return "";
  size_t names = CountFields(lines.names);
  size_t types = lines.has_types ? CountFields(lines.types) : 0;
  if (names == types) return "";
  std::string problem(kLinesHold);
  AppendCount(&problem, names, kName);
  problem.append(kAnd);
  AppendCount(&problem, types, kType);
  return problem;
}

void AppendColumnText(std::string_view bytes, std::string_view name, std::string_view type,
                      std::string* text) {
  TableLines lines = SplitTableLines(bytes);
  text->clear();
  if (!lines.has_names) {
    text->append(name).append("\n").append(type).append("\n");
    return;
  }
  text->reserve(bytes.size() + name.size() + type.size() + 4);
  text->append(lines.names).append(",").append(name).append("\n");
  text->append(lines.types).append(",").append(type).append("\n");
  text->append(lines.rest);
}

std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [what, value] : fields) {
    if (value.find(',') == std::string_view::npos) continue;
    std::string problem(what);
    return problem.append(" ").append(value).append(kHoldsAComma);
  }
  return "";
}
