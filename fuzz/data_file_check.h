// What a delete promises, checked on one data file: a fuzzer only sees
// crashes and sanitizer reports, and this holds each input to the rest.
//
// The program runs with the request group=g&key=k on a data file of TEXT, in
// a private folder mounted over its data folder (the program and the folder
// are those of cgi_process.h, DELETE_CGI_COMMAND and DELETE_CGI_DATA_DIR
// included; the caller has entered a private mount namespace). Then:
//
//  - the reply is {"Status": 0}, 4 or 5, the exit status 0, standard error
//    empty (so no sanitizer report and no leak);
//  - 4 exactly when GLib cannot read the file, 5 exactly when it can but the
//    group holds no key "k", and then the file is byte for byte as it was;
//  - 3 exactly when it has the key but GLib's text of it holds a line,
//    other than a copy of the key, that ends in a CR (which GLib would cut
//    off on the next load), and then the file is byte for byte as it was;
//  - 0 otherwise, and the rewritten file reads back with the same groups,
//    the same keys in the same order and the same values, less every copy
//    of "k" in "g";
//  - nothing else is left in the folder.
#pragma once

#include <string>

// Returns why the program broke a promise on TEXT, or "" when it kept them all.
std::string check_data_file(const std::string &text);
