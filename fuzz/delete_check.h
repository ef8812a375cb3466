// What a delete promises for one data file: a fuzzer only sees crashes and
// sanitizer reports, and this holds each outcome to the rest.
//
// For a delete of KEY from GROUP on a data file of BEFORE, answered with
// STATUS and leaving AFTER:
//
//  - 4 exactly when GLib cannot load BEFORE, 5 exactly when it can but finds
//    no KEY in GROUP, and then AFTER is BEFORE byte for byte;
//  - 0 otherwise, and AFTER is BEFORE with whole lines taken out (each with
//    its LF), as many as GLib lists copies of KEY in GROUP, with those of
//    its translations "KEY[LOCALE]" when KEY is named without a locale;
//  - and GLib reads AFTER as BEFORE, less those keys: the same groups, the
//    same keys in the same order, the same values.
//
// Counting lines against GLib's list of keys, and not reading lines, keeps
// this check clear of the rules by which the program reads them.
#pragma once

#include <string>

// Returns why the outcome breaks a promise, or "" when it keeps them all.
std::string check_delete(const std::string &before, const char *group, const char *key, int status,
                         const std::string &after);
