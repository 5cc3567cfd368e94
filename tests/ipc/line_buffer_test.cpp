#include "ipc/line_buffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace velkor::ipc {
namespace {

std::string pattern(size_t bytes, char first) {
  std::string out(bytes, ' ');
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(first + i % 26);
  return out;
}

TEST(LineBuffer, KeepsEveryByteAcrossGrowthAndDropsFromTheFront) {
  LineBuffer buffer;
  EXPECT_EQ(buffer.held(), 0u);
  std::string expected;
  // Pieces that cross the first mapping and several growths, of uneven sizes.
  for (const size_t piece : {1u, 4095u, 65536u, 100000u, 3u << 20, 17u}) {
    const std::string bytes = pattern(piece, static_cast<char>('a' + piece % 7));
    const size_t predicted = buffer.held_after(piece);
    ASSERT_TRUE(buffer.append(bytes.data(), bytes.size()));
    EXPECT_EQ(buffer.held(), predicted);
    expected += bytes;
    ASSERT_EQ(buffer.view(), expected);
  }
  EXPECT_LT(buffer.held(), expected.size() * 3 / 2 + (64u << 10));
  buffer.drop_front(5000);
  expected.erase(0, 5000);
  EXPECT_EQ(buffer.view(), expected);
  // Little left of a large buffer: its pages go back, its bytes stay.
  buffer.drop_front(expected.size() - 10);
  expected.erase(0, expected.size() - 10);
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_LE(buffer.held(), 64u << 10);
  buffer.drop_front(100);  // more than it holds
  EXPECT_EQ(buffer.size(), 0u);
  ASSERT_TRUE(buffer.append("x\n", 2));
  EXPECT_EQ(buffer.view(), "x\n");
  buffer.release();
  EXPECT_EQ(buffer.held(), 0u);
  EXPECT_EQ(buffer.view(), "");
}

TEST(LineBuffer, ADrainedLargeBufferGivesItsMemoryBackAndASmallOneIsKept) {
  LineBuffer buffer;
  const std::string small = pattern(1000, 'a');
  ASSERT_TRUE(buffer.append(small.data(), small.size()));
  const size_t small_held = buffer.held();
  buffer.drop_front(small.size());
  EXPECT_EQ(buffer.held(), small_held);
  const std::string large = pattern(8u << 20, 'b');
  ASSERT_TRUE(buffer.append(large.data(), large.size()));
  buffer.drop_front(large.size());
  EXPECT_EQ(buffer.held(), 0u);
}

size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoul(line.substr(key.size()));
  }
  return 0;
}

// The reason for the buffer: growing to a long line's size never holds the line twice.
TEST(LineBuffer, ALongLineCostsAboutItsOwnBytes) {
  constexpr size_t kLine = 96u << 20;
  const std::string piece = pattern(64u << 10, 'c');
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the peak starts again from what the process holds now
  }
  const size_t before = status_kib("VmRSS");
  LineBuffer buffer;
  while (buffer.size() < kLine) ASSERT_TRUE(buffer.append(piece.data(), piece.size()));
  const size_t rise = (status_kib("VmHWM") - before) << 10;
  EXPECT_LT(rise, kLine + kLine / 8) << "the peak rose " << (rise >> 20) << " MiB for a " << (kLine >> 20)
                                     << " MiB line";
}

}  // namespace
}  // namespace velkor::ipc
