// The client's line reading: pieces as fgets cuts them, every byte kept.
#include "apps/line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Every piece read_line gives for input, with a 1000-byte buffer; each must
// be followed in the buffer by its zero byte.
std::vector<std::string> pieces_of(const std::string& input) {
  std::vector<std::string> pieces;
  std::string copy = input;
  std::FILE* in = fmemopen(copy.data(), copy.size(), "r");
  if (in == nullptr) return pieces;
  char buf[1000];
  for (long n; (n = read_line(in, buf, sizeof(buf))) > 0;) {
    EXPECT_EQ(buf[n], '\0');
    pieces.emplace_back(buf, static_cast<size_t>(n));
  }
  std::fclose(in);
  return pieces;
}

struct LineCase {
  const char* name;
  std::string input;
  std::vector<std::string> pieces;
};

class ReadLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ReadLine, CutsAsFgetsAndKeepsEveryByte) {
  EXPECT_EQ(pieces_of(GetParam().input), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReadLine,
    ::testing::Values(
        LineCase{"Empty", "", {}}, LineCase{"EmptyLine", "\n", {"\n"}},
        LineCase{"TwoLines", "bonjour\nété\n", {"bonjour\n", "été\n"}},
        LineCase{"LastWithoutNewline", "a\nfin", {"a\n", "fin"}},
        LineCase{"ZeroBytesInside", "ab\0cd\n\0\n"s, {"ab\0cd\n"s, "\0\n"s}},
        LineCase{"OnlyAZeroByte", "\0"s, {"\0"s}},
        LineCase{"Fits998AndNewline", std::string(998, 'a') + "\n", {std::string(998, 'a') + "\n"}},
        LineCase{"Cut999", std::string(999, 'b') + "\n", {std::string(999, 'b'), "\n"}},
        LineCase{
            "CutWithZeroBytes",
            std::string(500, 'c') + '\0' + std::string(700, 'd') + "\n",
            {std::string(500, 'c') + '\0' + std::string(498, 'd'), std::string(202, 'd') + "\n"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
