// The table statements. A table is the file NAME.csv in the folder of the database in use.
#ifndef CSVDB_STORAGE_STATEMENTS_TABLE_H_
#define CSVDB_STORAGE_STATEMENTS_TABLE_H_

#include <string>

class Table {
 public:
  // Writes a new table file of two columns and prints "Table NAME created." once it is durable,
  // or prints why not ("!Failed to create table ...") and leaves every table file as it was.
  void CreateTB(std::string name, std::string first_name, std::string first_type,
                std::string second_name, std::string second_type, std::string second_size);

  // Removes the table file, holding its lock, and prints "Table NAME deleted." once that is
  // durable, or prints why not and leaves it.
  void DropTB(std::string name);

  // Prints the table's columns as "name type | name type ...", or why not; prints nothing for a
  // table file that is there but cannot be opened.
  void SelectTB(std::string name);

  // Adds the column `column` of type `type` to the table, holding its lock, and prints "Table
  // NAME modified." once that is durable, or prints why not and leaves the table file as it was.
  void AppendTB(std::string name, std::string column, std::string type);
};

extern Table tb;

#endif  // CSVDB_STORAGE_STATEMENTS_TABLE_H_
