/*
 * Turns series of points into a text chart, returned as one string. Each series is first reduced
 * to its counts, ranges and last value, which give its fact lines and, merged, the axes all series
 * share. Each one's points are then traced into a range of rows per column, and those ranges are
 * painted into a grid of cells that is printed from the top row down. Points with a non-finite
 * step or value are counted but take no part in the ranges or the drawing.
 */
#include "output/chart.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include "util/width.hpp"

namespace quoll::output {
namespace {

using Real = long double;  // differences of huge values stay finite

// Series i takes entry i % kMarkCount of both tables, so kColours needs at least as many entries
// as kMarks; the seventh series looks like the first again.
constexpr const char* kMarks[] = {"\u2022", "+", "x", "o", "*", "#"};
constexpr const char* kColours[] = {"34", "32", "31", "33", "35", "36"};
constexpr size_t kMarkCount = sizeof kMarks / sizeof kMarks[0];

// With finite == 0 the doubles are still their initial zeros and must not be read as data.
struct Stats {
  size_t finite = 0;
  size_t other = 0;
  double minStep = 0, maxStep = 0, min = 0, max = 0, last = 0;
};

// One pass in the given order; the points need not be sorted by step.
Stats StatsOf(const ChartSeries& s) {
  Stats st;
  for (const ChartPoint& p : s.points) {
    if (!std::isfinite(p.value) || !std::isfinite(p.step)) {
      ++st.other;
      continue;
    }
    // The first finite point seeds every range, so the initial zeros never count as a minimum or
    // maximum.
    if (st.finite++ == 0) {
      st.minStep = st.maxStep = p.step;
      st.min = st.max = st.last = p.value;
      continue;
    }
    st.minStep = std::min(st.minStep, p.step);
    st.min = std::min(st.min, p.value);
    st.max = std::max(st.max, p.value);
    // The last value is the one at the greatest step; of equal steps, the later.
    if (p.step >= st.maxStep) {
      st.maxStep = p.step;
      st.last = p.value;
    }
  }
  return st;
}

// Whole steps below 2^53 print all their digits: 1234567 stays "1234567", where ChartNumber would
// give "1.23457e+06".
std::string StepText(double s) {
  if (s == std::trunc(s) && std::fabs(s) < 9007199254740992.0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", s == 0 ? 0.0 : s);
    return buf;
  }
  return ChartNumber(s);
}

// Where v falls in [lo, hi] on n slots, 0 at lo.
size_t Slot(Real v, Real lo, Real hi, size_t n) {
  // Without a range to divide by, everything lands in the middle, as when all points share one
  // step.
  if (n <= 1 || hi <= lo) return n / 2;
  Real t = (v - lo) / (hi - lo) * static_cast<Real>(n - 1);
  long long i = std::llround(static_cast<double>(t));
  // Five slots over 0 to 10 put 7.4 at 2.96, rounded to slot 3; the clamp keeps the result a valid
  // index.
  return static_cast<size_t>(std::clamp<long long>(i, 0, static_cast<long long>(n) - 1));
}

// For each of cols columns the lowest and highest of rows slots the series
// passes through, the points joined by straight lines in step order.
struct Trace {
  // Row 0 is the lowest value; an empty entry is a column the series does not reach.
  std::vector<std::optional<std::pair<size_t, size_t>>> cols;
};

// Non-finite points are dropped first, so the line runs straight across the gap they leave.
// Columns are clamped by Slot but rows are not: y0 and y1 must enclose every finite value, because
// the caller indexes its grid with the rows returned.
Trace TraceOf(const ChartSeries& s, size_t cols, size_t rows, Real x0, Real x1, Real y0, Real y1) {
  std::vector<ChartPoint> pts;
  pts.reserve(s.points.size());
  for (const ChartPoint& p : s.points) {
    if (std::isfinite(p.value) && std::isfinite(p.step)) pts.push_back(p);
  }
  // Stable, so points of equal step keep their given order and the line leaves that step from the
  // later one, matching the last value in StatsOf.
  std::stable_sort(pts.begin(), pts.end(),
                   [](const ChartPoint& a, const ChartPoint& b) { return a.step < b.step; });
  Trace t;
  t.cols.assign(cols, std::nullopt);
  auto mark = [&](size_t c, size_t r) {
    auto& slot = t.cols[c];
    if (!slot) {
      slot = std::pair{r, r};
    } else {
      slot->first = std::min(slot->first, r);
      slot->second = std::max(slot->second, r);
    }
  };
  // The row stays unrounded, so rounding happens once per mark and does not add up along the line.
  std::optional<std::pair<size_t, Real>> prev;  // column, row as a real number
  for (const ChartPoint& p : pts) {
    const size_t c = Slot(p.step, x0, x1, cols);
    const Real r = rows <= 1 || y1 <= y0 ? static_cast<Real>(rows) / 2
                                         : (p.value - y0) / (y1 - y0) * static_cast<Real>(rows - 1);
    if (prev && prev->first + 1 < c) {
      // The columns in between get the line's rows there.
      for (size_t k = prev->first + 1; k < c; ++k) {
        // From column 2, row 0 to column 6, row 8, column 3 has f = 1/4 and gets row 2.
        const Real f = static_cast<Real>(k - prev->first) / static_cast<Real>(c - prev->first);
        mark(k, static_cast<size_t>(
                    std::llround(static_cast<double>(prev->second + (r - prev->second) * f))));
      }
    }
    if (prev && prev->first + 1 == c) {
      // Adjacent columns meet halfway, so a steep step shows as a line, not two dots.
      const Real mid = (prev->second + r) / 2;
      // Rows 2 and 8 meet at 5: the left column covers 2 to 5, the right one 5 to 8.
      mark(prev->first, static_cast<size_t>(std::llround(static_cast<double>(mid))));
      mark(c, static_cast<size_t>(std::llround(static_cast<double>(mid))));
    }
    // A point in the same column as the one before only widens that column's range.
    mark(c, static_cast<size_t>(std::llround(static_cast<double>(r))));
    prev = std::pair{c, r};
  }
  return t;
}

std::string Coloured(const std::string& s, size_t i, bool colour) {
  if (!colour) return s;
  return std::string("\x1b[") + kColours[i % kMarkCount] + "m" + s + "\x1b[0m";
}

// Cut to w columns, never inside a character.
std::string Fit(const std::string& s, size_t w) {
  if (util::DisplayWidth(s) <= w) return s;
  if (w == 0) return {};
  // One column is kept back for the ellipsis.
  return std::string(util::PrefixOfWidth(s, w - 1)) + "\u2026";
}

std::string PadLeft(const std::string& s, size_t w) {
  size_t have = util::DisplayWidth(s);
  return have >= w ? s : std::string(w - have, ' ') + s;
}

}  // namespace

std::string ChartNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", v == 0 ? 0.0 : v);
  return buf;
}

std::string RenderChart(const std::vector<ChartSeries>& series, const ChartStyle& style) {
  std::string out;
  const bool several = series.size() > 1;
  std::vector<Stats> stats;
  // Only the step and value ranges are merged; the counts and last value stay those of the first
  // drawable series.
  std::optional<Stats> all;
  for (size_t i = 0; i < series.size(); ++i) {
    const Stats st = StatsOf(series[i]);
    stats.push_back(st);
    const std::string mark = several ? kMarks[i % kMarkCount] + std::string(" ") : "";
    std::string facts;
    if (st.finite == 0) {
      facts = "no finite values";
    } else {
      facts = "steps " + StepText(st.minStep) + "\u2026" + StepText(st.maxStep) + "  min " +
              ChartNumber(st.min) + "  max " + ChartNumber(st.max) + "  last " +
              ChartNumber(st.last);
    }
    facts += "  (" + std::to_string(st.finite) + (st.finite == 1 ? " point" : " points");
    if (st.other > 0) facts += ", " + std::to_string(st.other) + " not finite";
    facts += ")";
    // The facts go on a line of their own when the key leaves them no room.
    std::string one = mark;
    one += series[i].label;
    one += "  ";
    one += facts;
    const std::string colouredMark =
        several ? Coloured(kMarks[i % kMarkCount], i, style.colour) + " " : "";
    // Measured on the uncoloured text, so switching colour on does not change the layout.
    if (util::DisplayWidth(one) <= style.width) {
      out += colouredMark;
      out += series[i].label;
      out += "  ";
      out += facts;
      out += '\n';
    } else {
      out += colouredMark + Fit(series[i].label, style.width > 2 ? style.width - 2 : 1) + "\n";
      out += Fit("  " + facts, style.width) + "\n";
    }
    // A series without finite points would otherwise pull the shared ranges towards its zeros.
    if (st.finite == 0) continue;
    if (!all) {
      all = st;
    } else {
      all->minStep = std::min(all->minStep, st.minStep);
      all->maxStep = std::max(all->maxStep, st.maxStep);
      all->min = std::min(all->min, st.min);
      all->max = std::max(all->max, st.max);
    }
  }
  if (!all) return out;

  Real y0 = all->min, y1 = all->max;
  // A constant 8 gets the range 4 to 12, a constant 0 gets -1 to 1.
  if (y0 == y1) {
    // A flat series sits in the middle of a range around it.
    const Real pad = y0 == 0 ? 1 : std::fabs(y0) / 2;
    y0 -= pad;
    y1 += pad;
  }
  // At least two rows, so the top and bottom labels each have their own.
  const size_t rows = std::clamp<size_t>(style.height, 2, 200);
  const std::string top = ChartNumber(static_cast<double>(y1));
  const std::string bottom = ChartNumber(static_cast<double>(y0));
  const std::string middle = ChartNumber(static_cast<double>((y0 + y1) / 2));
  const size_t labelWidth =
      std::max({util::DisplayWidth(top), util::DisplayWidth(bottom), util::DisplayWidth(middle)});
  // Besides the label, a row spends two columns on the space and the axis; the third stays free.
  // Width 80 with labels of 4 gives 73 plot columns. Comparing before subtracting keeps the
  // unsigned result from wrapping.
  const size_t cols = style.width > labelWidth + 3 + 10 ? style.width - labelWidth - 3 : 10;

  // Cells: each holds braille dot bits (one series) or the mark of the last series there.
  std::vector<unsigned> dots(cols * rows, 0);
  // Index of the series shown in each cell, -1 for none.
  std::vector<int> owner(cols * rows, -1);
  if (!several) {
    // series[0] exists here, since all is only set from a series.
    const Trace t = TraceOf(series[0], cols * 2, rows * 4, all->minStep, all->maxStep, y0, y1);
    // Dot bits of a braille cell by row (top to bottom) and column.
    static constexpr unsigned kBit[4][2] = {{0x01, 0x08}, {0x02, 0x10}, {0x04, 0x20}, {0x40, 0x80}};
    for (size_t x = 0; x < t.cols.size(); ++x) {
      if (!t.cols[x]) continue;
      for (size_t y = t.cols[x]->first; y <= t.cols[x]->second; ++y) {
        // Trace rows count upwards, printed rows downwards: with 12 rows, y = 0 gives 47, the last
        // dot row of cell row 11.
        const size_t fromTop = rows * 4 - 1 - y;
        dots[(fromTop / 4) * cols + x / 2] |= kBit[fromTop % 4][x % 2];
      }
    }
  } else {
    for (size_t i = 0; i < series.size(); ++i) {
      if (stats[i].finite == 0) continue;
      const Trace t = TraceOf(series[i], cols, rows, all->minStep, all->maxStep, y0, y1);
      for (size_t x = 0; x < cols; ++x) {
        if (!t.cols[x]) continue;
        for (size_t y = t.cols[x]->first; y <= t.cols[x]->second; ++y) {
          // Where series cross, the later one replaces the earlier.
          owner[(rows - 1 - y) * cols + x] = static_cast<int>(i);
        }
      }
    }
  }

  for (size_t r = 0; r < rows; ++r) {
    std::string label = r == 0                         ? top
                        : r == rows - 1                ? bottom
                        : (rows >= 5 && r == rows / 2) ? middle
                                                       : "";
    // Rows with a label get a tick on the axis.
    std::string line = PadLeft(label, labelWidth) + (label.empty() ? " \u2502" : " \u2524");
    for (size_t c = 0; c < cols; ++c) {
      const size_t at = r * cols + c;
      if (!several) {
        if (dots[at] == 0) {
          line += ' ';
        } else {
          // The bits are at most 0xFF, so the character is always three UTF-8 bytes: bits 0x01
          // give U+2801, written E2 A0 81.
          const char32_t cp = 0x2800 + dots[at];
          line += static_cast<char>(0xE0 | (cp >> 12));
          line += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          line += static_cast<char>(0x80 | (cp & 0x3F));
        }
      } else if (owner[at] < 0) {
        line += ' ';
      } else {
        const size_t i = static_cast<size_t>(owner[at]);
        line += Coloured(kMarks[i % kMarkCount], i, style.colour);
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  std::string axis = std::string(labelWidth + 1, ' ') + "\u2514";
  for (size_t c = 0; c < cols; ++c) axis += "\u2500";
  out += axis + "\n";
  const std::string from = StepText(all->minStep), to = StepText(all->maxStep);
  std::string steps = std::string(labelWidth + 2, ' ') + from;
  const size_t used = util::DisplayWidth(from);
  if (all->maxStep != all->minStep) {
    const size_t toWidth = util::DisplayWidth(to);
    // Right-aligns the last step with the plot's edge: 73 columns, "0" and "1000" leave 68 spaces.
    // At least one space keeps the two apart.
    steps += std::string(cols > used + toWidth ? cols - used - toWidth : 1, ' ') + to;
  }
  out += steps + "\n";
  return out;
}

}  // namespace quoll::output
