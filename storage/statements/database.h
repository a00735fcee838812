// The database statements. A database is a folder directly inside the start folder, or a
// symbolic link there to a folder elsewhere.
#ifndef CSVDB_STORAGE_STATEMENTS_DATABASE_H_
#define CSVDB_STORAGE_STATEMENTS_DATABASE_H_

#include <string>

class Database {
 public:
  // Creates the folder `name` in the start folder and prints "Database NAME created." once the
  // new name is durable, or prints why not ("!Failed to create database ...").
  void CreateDB(std::string name);

  // Removes the database folder `name` with all it holds and prints "Database NAME deleted."
  // once that is durable; a link to a folder loses the link only. A removal that fails prints
  // "Error deleting folder: ..." on standard error and leaves the folder under its name, holding
  // whole the tables not yet removed; a failure before it (the look, the database's lock) prints
  // a "!" line and removes nothing.
  void DropDB(std::string name);

  // Makes `name` the database in use and prints "Using Database NAME", or prints why not and
  // keeps the database in use.
  void UseDB(std::string name);
};

extern Database db;

#endif  // CSVDB_STORAGE_STATEMENTS_DATABASE_H_
