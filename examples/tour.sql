-- A tour of csvdb: every statement, and what each one answers.
CREATE DATABASE db_1;
CREATE DATABASE db_1;
USE db_1;
CREATE TABLE tbl_1 (a1 int, a2 varchar(20));
CREATE TABLE tbl_1 (a1 int, a2 varchar(20));
SELECT * FROM tbl_1;
ALTER TABLE tbl_1 ADD a3 float;
SELECT * FROM tbl_1;
SELECT * FROM missing;
DROP TABLE tbl_1;
DROP TABLE tbl_1;
USE nowhere;
DROP DATABASE db_1;
DROP DATABASE db_1;
create database lower_case;
