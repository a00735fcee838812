#include "storage/table_file/table_format.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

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

// Copies `piece` to `at`, which has room for it, and returns the place after it.
char* Put(char* at, std::string_view piece) {
  if (piece.empty()) return at;
  std::memcpy(at, piece.data(), piece.size());
  return at + piece.size();
}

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

namespace {

// Sixteen bytes of a line, or sixteen counts of a byte each.
using Block = unsigned char __attribute__((vector_size(16)));

// Takes one to each count of `*counts` where the block of `bytes` holds a comma at its place.
void CountCommas(const char* bytes, Block* counts) {
  const Block commas = Block{} + static_cast<unsigned char>(',');
  Block block;
  std::memcpy(&block, bytes, sizeof block);
  // A comparison gives all ones, minus one, where it holds.
  *counts -= reinterpret_cast<Block>(block == commas);
}

// Returns the sum of the sixteen counts of `counts`, each at most 255: eight at a time, added in
// pairs into four sums of 16 bits, which one multiplication adds up into its top 16 bits.
size_t Total(Block counts) {
  constexpr uint64_t kLowBytes = 0x00ff00ff00ff00ff;
  constexpr uint64_t kEveryPair = 0x0001000100010001;
  std::array<uint64_t, 2> halves{};
  std::memcpy(halves.data(), &counts, sizeof counts);
  size_t total = 0;
  for (uint64_t half : halves) {
    uint64_t pairs = (half & kLowBytes) + ((half >> 8) & kLowBytes);
    total += (pairs * kEveryPair) >> 48;
  }
  return total;
}

}  // namespace

size_t CountFields(std::string_view line) {
  // Two blocks of sixteen bytes at a time, each byte taken by one of sixteen counts of a byte in
  // one of two blocks of counts, then a last block; the two hold at most 255 commas at a place
  // together when a run's counts are added to the total. A count as wide as the total costs
  // several times more a byte.
  constexpr size_t kStep = 2 * sizeof(Block);
  constexpr size_t kRun = sizeof(Block) * 254;
  size_t commas = 0;
  while (line.size() >= sizeof(Block)) {
    size_t run = std::min(line.size(), kRun) / sizeof(Block) * sizeof(Block);
    Block first = {};
    Block second = {};
    size_t at = 0;
    for (; at + kStep <= run; at += kStep) {
      CountCommas(line.data() + at, &first);
      CountCommas(line.data() + at + sizeof(Block), &second);
    }
    if (at < run) CountCommas(line.data() + at, &first);
    commas += Total(first + second);
    line.remove_prefix(run);
  }
  // Fewer than sixteen bytes are left, which a count of a byte takes.
  unsigned char last = 0;
  for (char c : line) last = static_cast<unsigned char>(last + (c == ','));
  return commas + last + 1;
}

void ColumnsLine(std::string_view bytes, std::string* line) {
  TableLines lines = SplitTableLines(bytes);
  Fields names(lines.names, lines.has_names);
  Fields types(lines.types, lines.has_types);
  // Each column adds its name, its type (at most all of line 2) and four bytes of separators: the
  // line is sized for that at once, written without a look at its room, and cut to what it holds.
  line->resize(lines.names.size() + lines.types.size() + 4 * CountFields(lines.names));
  char* const begin = line->data();
  char* at = begin;
  std::string_view separator;
  while (!names.empty()) {
    at = Put(at, separator);
    at = Put(at, names.Take());
    at = Put(at, kBetweenNameAndType);
    at = Put(at, types.Take());
    separator = kBetweenColumns;
  }
  line->resize(static_cast<size_t>(at - begin));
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

bool LinesEven(const TableLines& lines) {
  if (!lines.has_names) return true;
  return lines.has_types && CountFields(lines.names) == CountFields(lines.types);
}

void AppendColumnText(const TableLines& lines, std::string_view name, std::string_view type,
                      std::string* text) {
  text->clear();
  if (!lines.has_names) {
    text->append(name).append("\n").append(type).append("\n");
    return;
  }
  // Both lines, the rest, and the new column's two commas and two line feeds.
  text->reserve(lines.names.size() + lines.types.size() + lines.rest.size() + name.size() +
                type.size() + 4);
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
