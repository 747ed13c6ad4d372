// Line charts in terminal cells: one series in braille dots (2 x 4 per cell),
// several with a mark of their own each, on one pair of axes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace quoll::output {

struct ChartPoint {
  double step = 0;
  double value = 0;  // NaN and infinities are counted, not drawn
};

struct ChartSeries {
  std::string label;               // shown as given: already safe for the terminal
  std::vector<ChartPoint> points;  // in any order; equal steps allowed
};

struct ChartStyle {
  size_t width = 80;   // columns the lines must fit
  size_t height = 12;  // rows of the plot area
  bool colour = false;
};

// Per series: a line with its step range, min, max and last value (the value at
// the greatest step), then the plot with its axes, then a legend for several series.
// Any number of points: each column is drawn from the range of values it holds.
std::string RenderChart(const std::vector<ChartSeries>& series, const ChartStyle& style);

// Six significant digits, "-0" as "0": the chart's labels.
std::string ChartNumber(double v);

}  // namespace quoll::output
