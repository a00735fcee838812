#include "storage/table_writer.h"

#include <cerrno>

#include "storage/paths.h"
#include "storage/table_reader.h"

namespace {

constexpr std::string_view kTableSuffix = ".csv";

using MoveFunction = disk::Status (*)(const std::string&, const std::string&);

disk::Status WriteSyncClose(int fd, std::string_view text) {
  disk::Status s = disk::WriteAll(fd, text);
  if (s.ok()) s = disk::Sync(fd);
  disk::Status closed = disk::Close(fd);
  return s.ok() ? closed : s;
}

disk::Status WriteThroughScratch(const std::string& target, std::string_view text,
                                 MoveFunction move, std::string* scratch) {
  int fd = -1;
  auto create = [&fd](const std::string& path) { return disk::CreateExclusive(path, &fd); };
  disk::Status s = WithScratchPath(target, kTableSuffix, create, scratch);
  if (!s.ok()) return s;
  s = WriteSyncClose(fd, text);
  if (s.ok()) s = move(*scratch, target);
  // The statement fails with the first error; a scratch file that will not go either is left
  // beside the whole table file, and the next change takes another name.
  if (!s.ok()) (void)disk::RemoveEntry(*scratch);
  return s;
}

}  // namespace

std::string NewTableText(std::string_view first_name, std::string_view first_type,
                         std::string_view second_name, std::string_view second_type,
                         std::string_view second_size) {
  std::string text;
  text.append(first_name).append(",").append(second_name).append("\n");
  text.append(first_type).append(",").append(second_type);
  if (!second_size.empty()) text.append("(").append(second_size).append(")");
  text.append("\n");
  return text;
}

std::string AppendColumnText(std::string_view bytes, std::string_view name, std::string_view type) {
  TableLines lines = SplitTableLines(bytes);
  std::string text;
  if (!lines.has_names) return text.append(name).append("\n").append(type).append("\n");
  size_t names = CountFields(lines.names);
  size_t types = lines.has_types ? CountFields(lines.types) : 0;
  // A short line 2 (edited by hand) is padded so that the type lands on the new column.
  size_t commas = types < names ? names - types + (types > 0 ? 1 : 0) : 1;
  text.reserve(bytes.size() + name.size() + type.size() + commas + 3);
  text.append(lines.names).append(",").append(name).append("\n");
  text.append(lines.types).append(commas, ',').append(type).append("\n");
  text.append(lines.rest);
  return text;
}

std::string CommaProblem(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  for (const auto& [what, value] : fields) {
    if (value.find(',') == std::string_view::npos) continue;
    std::string problem(what);
    return problem.append(" ").append(value).append(" holds a comma");
  }
  return "";
}

disk::Status CreateTableFile(const std::string& target, std::string_view text) {
  std::string scratch;
  return WriteThroughScratch(target, text, disk::RenameNoReplace, &scratch);
}

disk::Status ReplaceTableFile(const std::string& target, std::string_view text,
                              std::string* scratch) {
  return WriteThroughScratch(target, text, disk::Rename, scratch);
}
