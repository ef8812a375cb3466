// Tables of cases: one named row per behaviour, run by one parameterised test.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// Makes each row of ROWS, an array of structs with a `const char *name`, a
// case of the parameterised FIXTURE, named Table/FIXTURE.Test/<name>; gtest's
// messages name the row instead of dumping its bytes. Goes after FIXTURE's
// declaration, before or after its TEST_Ps:
//   class Requests : public DataFolder, public testing::WithParamInterface<request_case> {};
//   TABLE_CASES(Requests, REQUEST_CASES);
#define TABLE_CASES(fixture, rows)                                                                                  \
    [[maybe_unused]] void PrintTo(const fixture::ParamType &row, std::ostream *out) { *out << row.name; }         \
    INSTANTIATE_TEST_SUITE_P(Table, fixture, testing::ValuesIn(rows),                                               \
                             [](const testing::TestParamInfo<fixture::ParamType> &info) {                           \
                                 return std::string(info.param.name);                                               \
                             })
