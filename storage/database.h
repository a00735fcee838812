// The database statements. A database is a folder directly inside the start folder.
#ifndef CSVDB_STORAGE_DATABASE_H_
#define CSVDB_STORAGE_DATABASE_H_

#include <string>

class Database {
 public:
  // Creates the folder `name` in the start folder and prints "Database NAME created.", or prints
  // why not ("!Failed to create database ...") and leaves the disk as it was.
  void CreateDB(std::string name);

  // Removes the database folder `name` with all it holds and prints "Database NAME deleted.".
  // A removal that fails prints "Error deleting folder: ..." on standard error and leaves the
  // folder whole, or partly emptied under a scratch name (NAME_temp); any other failure prints
  // a "!" line and removes nothing.
  void DropDB(std::string name);

  // Makes `name` the database in use and prints "Using Database NAME", or prints why not and
  // keeps the database in use.
  void UseDB(std::string name);
};

extern Database db;

#endif  // CSVDB_STORAGE_DATABASE_H_
