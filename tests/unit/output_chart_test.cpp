#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "output/chart.hpp"
#include "util/width.hpp"

namespace quoll::output {
namespace {

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The plot rows: the lines that carry the y axis (label, then a tick or a bar).
std::vector<std::string> PlotRows(const std::vector<std::string>& lines) {
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    if (l.find("\u2524") != std::string::npos || l.find("\u2502") != std::string::npos) {
      rows.push_back(l);
    }
  }
  return rows;
}

size_t Dots(const std::string& s) {
  // Braille cells are U+2801..U+28FF: E2 A0..A3 xx.
  size_t n = 0;
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xE2 &&
        (static_cast<unsigned char>(s[i + 1]) & 0xFC) == 0xA0) {
      ++n;
    }
  }
  return n;
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Chart, HostileSeriesDrawWithinTheWidthAndSayWhatTheyHold) {
  std::vector<ChartPoint> million;
  million.reserve(1000000);
  for (int i = 0; i < 1000000; ++i) million.push_back({double(i), std::sin(i / 1000.0)});
  struct Case {
    const char* name;
    std::vector<ChartPoint> points;
    std::string facts;  // the header's text after the key
    bool drawn;
  };
  const Case cases[] = {
      {"single point", {{5, 2.5}}, "steps 5\u20265  min 2.5  max 2.5  last 2.5  (1 point)", true},
      {"all equal",
       {{0, 7}, {1, 7}, {2, 7}},
       "steps 0\u20262  min 7  max 7  last 7  (3 points)",
       true},
      {"not finite values are counted, not drawn",
       {{0, 1}, {1, kNaN}, {2, kInf}, {3, -kInf}, {4, 3}},
       "steps 0\u20264  min 1  max 3  last 3  (2 points, 3 not finite)",
       true},
      {"nothing finite", {{0, kNaN}}, "no finite values  (0 points, 1 not finite)", false},
      // Unsorted, with a duplicate step: last is the later value at the greatest step.
      {"unsorted and duplicate steps",
       {{9, 1}, {2, 5}, {9, 4}, {0, -3}},
       "steps 0\u20269  min -3  max 5  last 4  (4 points)",
       true},
      {"huge and negative steps",
       {{-9.2e18, 1}, {9.2e18, 2}},
       "steps -9.2e+18\u20269.2e+18  min 1  max 2  last 2  (2 points)",
       true},
      {"extreme values",
       {{0, -1.7e308}, {1, 1.7e308}},
       "steps 0\u20261  min -1.7e+308  max 1.7e+308  last 1.7e+308  (2 points)",
       true},
      {"a million points", million, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = RenderChart({{"key", c.points}}, {80, 6, false});
    const auto lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    if (!c.facts.empty()) {
      EXPECT_EQ(lines[0], "key  " + c.facts);
    }
    for (const auto& l : lines) EXPECT_LE(util::DisplayWidth(l), 80u) << l;
    const auto rows = PlotRows(lines);
    EXPECT_EQ(rows.size(), c.drawn ? 6u : 0u);
    if (c.drawn) {
      EXPECT_GT(Dots(text), 0u);
    }
  }
}

TEST(Chart, ALineIsDrawnWhereItsValuesAre) {
  // Rising from 0 to 1: the first column is low, the last one high.
  std::vector<ChartPoint> rising;
  for (int i = 0; i <= 100; ++i) rising.push_back({double(i), i / 100.0});
  const auto rows = PlotRows(Lines(RenderChart({{"up", rising}}, {40, 4, false})));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.front().substr(0, 7), "  1 \u2524");
  EXPECT_EQ(rows.back().substr(0, 7), "  0 \u2524");
  // The top row ends in dots and starts blank; the bottom row the other way round.
  const std::string topCells = rows.front().substr(rows.front().find("\u2524") + 3);
  const std::string bottomCells = rows.back().substr(rows.back().find("\u2524") + 3);
  EXPECT_EQ(topCells.front(), ' ');
  EXPECT_EQ(bottomCells.front(), '\xE2');
  EXPECT_GT(Dots(topCells), 0u);
  // A flat series sits on the middle row.
  const auto flat = PlotRows(Lines(RenderChart({{"flat", {{0, 3}, {10, 3}}}}, {40, 5, false})));
  ASSERT_EQ(flat.size(), 5u);
  for (size_t r = 0; r < flat.size(); ++r) EXPECT_EQ(Dots(flat[r]) > 0, r == 2) << r;
}

TEST(Chart, SeveralSeriesHaveMarksOfTheirOwnAndALegend) {
  const std::string text =
      RenderChart({{"a", {{0, 0}, {10, 0}}}, {"b", {{0, 10}, {10, 10}}}}, {60, 4, false});
  const auto lines = Lines(text);
  EXPECT_EQ(lines[0].rfind("\u2022 a  ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("+ b  ", 0), 0u) << lines[1];
  const auto rows = PlotRows(lines);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows.front().find('+'), std::string::npos);      // b on top
  EXPECT_NE(rows.back().find("\u2022"), std::string::npos);  // a at the bottom
  EXPECT_EQ(Dots(text), 0u);
  // Colour only when asked for.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_NE(RenderChart({{"a", {{0, 0}}}, {"b", {{0, 1}}}}, {40, 4, true}).find("\x1b[32m+"),
            std::string::npos);
}

TEST(Chart, ALongKeyLeavesItsFactsALineOfTheirOwn) {
  const std::string key(100, 'k');
  const auto lines = Lines(RenderChart({{key, {{0, 1}, {1, 2}}}}, {50, 3, false}));
  EXPECT_EQ(util::DisplayWidth(lines[0]), 48u);  // the key, cut, with room for a mark
  EXPECT_EQ(lines[1], "  steps 0\u20261  min 1  max 2  last 2  (2 points)");
}

}  // namespace
}  // namespace quoll::output
