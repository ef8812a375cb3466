// What a delete promises, checked on one data file by running the program
// as a process: delete_check.h for the data file, and the process's own part.
#pragma once

#include <string>

// Runs delete.cgi with the request group=g&key=k on a data file of TEXT, in
// a private folder mounted over its data folder (the program and the folder
// are those of cgi_process.h, DELETE_CGI_COMMAND and DELETE_CGI_DATA_DIR
// included; the caller has entered a private mount namespace). Holds the
// outcome to check_delete() (delete_check.h), and the process to the rest:
// exit status 0, nothing on standard error (so no sanitizer report and no
// leak), the reply of a status, and nothing but the data file left in the
// folder.
// Returns why it broke a promise, or "" when it kept them all.
std::string check_data_file(const std::string &text);
