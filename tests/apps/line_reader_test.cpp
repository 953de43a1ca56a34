// The client's line reading: pieces as fgets cuts them, every byte kept.
#include "apps/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

// A piece is waiting only when reading it cannot block: the whole line, or a
// full buffer of it, read ahead already; a pipe's writer may be slow with
// the rest.
TEST(LineWaiting, OnlyWhenTheWholePieceHasBeenReadAhead) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::FILE* in = fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  EXPECT_FALSE(line_waiting(in, 100));
  const std::string text = "un\ndeux\ntr";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  char buf[100];
  ASSERT_EQ(read_line(in, buf, sizeof(buf)), 3);
  EXPECT_TRUE(line_waiting(in, sizeof(buf)));
  ASSERT_EQ(read_line(in, buf, sizeof(buf)), 5);
  EXPECT_FALSE(line_waiting(in, sizeof(buf)));  // "tr" without its end
  EXPECT_TRUE(line_waiting(in, 3));             // "tr" fills a 3-byte buffer
  close(fds[1]);
  std::fclose(in);
}

}  // namespace
