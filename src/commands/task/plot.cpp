// Chart data drawn at a terminal (`task data plot`) and runs set side by side
// (`task compare`): the same requests as the commands that read them, shown for a
// person, and the same data as an envelope for anyone else.
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands/shared/input.hpp"
#include "commands/shared/pipeline.hpp"
#include "commands/shared/runtime.hpp"
#include "commands/shared/terminal.hpp"
#include "commands/shared/tree.hpp"
#include "commands/task/internal.hpp"
#include "json/codec.hpp"
#include "output/chart.hpp"
#include "output/table.hpp"
#include "util/strings.hpp"
#include "util/write.hpp"

namespace quoll::commands::task_cmd {
namespace {

namespace sh = shared;

// Shared by the requests and the local errors of RunPlot, so both name the same command.
constexpr std::string_view kPlotLabel = "quoll task data plot";

// A number the server sent, as a number or as text; NaN for anything else.
double NumberOf(const json::Value* v) {
  // NaN stands for a missing or unreadable number, so one bad value does not fail the whole series
  // and is not mistaken for a real 0.
  if (v == nullptr) return std::nan("");
  if (v->is_number()) return v->as_double();
  if (v->is_string()) {
    // Copied into a string because strtod needs a terminating null, which a trimmed view does not
    // promise.
    const std::string s(util::TrimSpace(v->as_string()));
    if (s.empty()) return std::nan("");
    char* end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // The whole text must be the number: "1e3" gives 1000, but "12abc" stops after two of five
    // characters and gives NaN.
    if (end != s.c_str() + s.size()) return std::nan("");
    return d;
  }
  return std::nan("");
}

// The points of a data answer: its points member, else the answer itself when a list.
const json::Array* PointsOf(const json::Value& data) {
  // The result points into data and copies nothing, so data has to outlive it. Null covers both a
  // missing points member and one that is not a list; RunPlot tells the two apart.
  if (data.is_array()) return &data.as_array();
  if (!data.is_object()) return nullptr;
  const json::Value* p = data.find("points");
  return p != nullptr && p->is_array() ? &p->as_array() : nullptr;
}

// Keeps one chart point per input point, in the order received. An unreadable value stays in as
// NaN and is not dropped, so the positions of later points do not shift.
output::ChartSeries SeriesOf(const json::Array& points, std::string label) {
  output::ChartSeries s;
  s.label = std::move(label);
  s.points.reserve(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const json::Value& p = points[i];
    const json::Value* step = p.is_object() ? p.find("step") : nullptr;
    const json::Value* value = p.is_object() ? p.find("value") : nullptr;
    // A point without a step is placed by its position.
    const double x = step != nullptr ? NumberOf(step) : static_cast<double>(i);
    // Without steps the third point lands at x = 2. A step that is present but unreadable gives x
    // = NaN, not the position. An element that is not an object gets its position and a NaN value.
    s.points.push_back({x, NumberOf(value)});
  }
  return s;
}

// Zero for maxDataPoints and empty text for endTime and samplingMode mean not given, and such
// fields are left out of the request.
struct PlotFlags {
  std::vector<std::string> taskIDs;
  std::vector<std::string> dataKeys;
  std::string endTime;
  std::string samplingMode;
  int64_t maxDataPoints = 0;
  int64_t height = 12;
};

// Checks every flag before the first request, fetches one series per task and key in turn, and
// merges them into a single envelope, which is then either presented or drawn. The first request
// that fails ends the run, and the series fetched before it are not shown.
Status RunPlot(cli::Command& self, const PlotFlags& f) {
  sh::Runtime& rt = *QUOLL_TRY(sh::RuntimeOf(self));
  // One flag item can expand to several values or to none, so the checks below look at these lists
  // and not at the raw flags. Repeated ids or keys are not merged here.
  std::vector<std::string> ids, keys;
  for (const std::string& t : f.taskIDs) {
    for (std::string& id : sh::TrimmedItem(t)) ids.push_back(std::move(id));
  }
  for (const std::string& k : f.dataKeys) {
    for (std::string& key : sh::NonBlankItem(k)) keys.push_back(std::move(key));
  }
  // Shared exit for bad flags: it reports the message, the hint and the offending input, and its
  // status becomes the result of the run.
  auto refuse = [&](const std::string& message, const std::string& hint, json::Value input) {
    return sh::EmitLocalError(rt, {.label = kPlotLabel,
                                   .code = output::ErrorCode::InvalidArgument,
                                   .message = message,
                                   .hint = hint,
                                   .input = std::move(input)});
  };
  if (ids.empty()) {
    return refuse("task-id is required", "use --task-id <id>", json::Object{{"task-id", ""}});
  }
  if (keys.empty()) {
    return refuse("data-key is required", "use --data-key <key>; quoll task data keys lists them",
                  json::Object{{"data-key", ""}});
  }
  // An empty mode passes, since it means the flag was not given and the choice is left to the
  // server.
  if (!f.samplingMode.empty() && f.samplingMode != "precise" && f.samplingMode != "accelerate") {
    return refuse(
        "invalid sampling-mode " + util::Quote(f.samplingMode) + ", must be precise|accelerate",
        "use --sampling-mode precise or --sampling-mode accelerate",
        json::Object{{"sampling-mode", f.samplingMode}});
  }
  if (f.height < 2 || f.height > 200) {
    return refuse("height must be from 2 to 200", "e.g. --height 12",
                  json::Object{{"height", json::Value(f.height)}});
  }
  json::Array series;
  output::Envelope last;
  int64_t requests = 0;
  // Tasks form the outer loop: tasks a and b with keys x and y are fetched as a/x, a/y, b/x, b/y,
  // which is four requests and also the order of the series in the output.
  for (const std::string& id : ids) {
    for (const std::string& key : keys) {
      // The body task data get sends for the same flags.
      json::Object body{{"task_id", id}, {"data_key", key}};
      if (!util::IsBlank(f.endTime)) body.set("end_time", std::string(util::TrimSpace(f.endTime)));
      if (!f.samplingMode.empty()) body.set("sampling_mode", f.samplingMode);
      if (f.maxDataPoints > 0) body.set("max_data_points", json::Value(f.maxDataPoints));
      sh::Fetched got = QUOLL_TRY(sh::Fetch(rt, {.label = std::string(kPlotLabel),
                                                 .method = "POST",
                                                 .path = "/task/data/info",
                                                 .body = json::Value(std::move(body))}));
      ++requests;
      // A refusal from the server is presented with its own envelope, so its code and message
      // reach the user unchanged.
      if (!got.env.Success) return sh::Present(rt, got.env);
      // Data is moved out of the envelope and kept in a local, because points refers into it until
      // the copy below is made.
      json::Value data = got.env.Data ? std::move(*got.env.Data) : json::Value();
      const json::Array* points = PointsOf(data);
      // No points member is no data; one that is not a list is not chart data.
      if (points == nullptr && data.is_object() && data.find("points") != nullptr) {
        return sh::EmitLocalError(
            rt, {.label = kPlotLabel,
                 .code = output::ErrorCode::UnexpectedResponse,
                 .message = "the points of " + util::Quote(key) + " of task " + util::Quote(id) +
                            " are not a list",
                 .hint = "quoll task data get shows the answer as the server sent it"});
      }
      json::Object one{
          {"task_id", id},
          {"data_key", key},
          {"points", points != nullptr ? json::Value(*points) : json::Value(json::Array{})}};
      // The total is passed on only when the server sent one; a bare list has no place for it.
      if (data.is_object()) {
        if (const json::Value* total = data.find("total")) one.set("total", *total);
      }
      series.emplace_back(std::move(one));
      // Keeps the envelope of the latest answer as the base of the merged one. Its Data has been
      // moved from by now and is replaced after the loops.
      last = std::move(got.env);
    }
  }
  // Both lists are known to be non-empty here, so at least one request has succeeded and last
  // holds a real answer.
  output::Envelope env = std::move(last);
  env.Success = true;
  env.Data = json::Value(json::Object{{"series", std::move(series)}});
  // The raw data belongs to the last answer alone and would disagree with the merged series.
  env.RawData.reset();
  env.Meta.RequestCount = requests;
  // At a terminal, and unless another rendering was asked for, the chart.
  const bool draw =
      rt.io.isTerminal(::fileno(rt.io.out)) && !rt.Jq && !rt.Table && !rt.Quiet && !rt.Human;
  if (!draw) return sh::Present(rt, env);
  std::vector<output::ChartSeries> chart;
  // Reads the series back from the envelope, so chart and envelope show the same data. The lookups
  // go unchecked because the loop above sets data_key, task_id and points on every entry.
  for (const json::Value& s : env.Data->find("series")->as_array()) {
    std::string label =
        util::EscapeForTerminal(s.find("data_key")->as_string(), util::TerminalLayout::Cell);
    // The task id is added only when several tasks are drawn; with one task it would repeat in
    // each label. Both parts are escaped so that control characters in them cannot act on the
    // terminal.
    if (ids.size() > 1) {
      label += " \u00b7 " +
               util::EscapeForTerminal(s.find("task_id")->as_string(), util::TerminalLayout::Cell);
    }
    chart.push_back(SeriesOf(s.find("points")->as_array(), std::move(label)));
  }
  // Width and colour are the run's, as for --table.
  const output::ChartStyle style{output::TerminalWidth(::fileno(rt.io.out), true),
                                 static_cast<size_t>(f.height), output::ColourWanted(true)};
  // The progress display has to go before the chart is written, or the two would mix on the
  // screen.
  sh::ClearProgress(rt);
  return rt.Outcome().OnText(output::RenderChart(chart, style), true);
}

}  // namespace

// Declares the flags and leaves the rest to RunPlot, which also validates them. The closure shares
// ownership of the flag storage, since the parser writes to it through raw pointers.
std::unique_ptr<cli::Command> newDataPlotCommand() {
  auto f = std::make_shared<PlotFlags>();
  auto cmd = sh::NewLeaf(
      {.use = "plot",
       .short_help = "Draw task chart data as a line chart in the terminal",
       .long_help =
           "Draw task chart data as a line chart in the terminal.\n\n"
           "Fetches each series as task data get does (one request per task and key) and,\n"
           "when standard output is a terminal, draws them on one pair of axes fitted to\n"
           "COLUMNS and --height: the key, the step range, min, max and the last value of\n"
           "each, and for several series a mark of its own each. Otherwise (a pipe, a file,\n"
           "--jq, --table, --human, --quiet) it prints the envelope: data.series, one object\n"
           "per task and key with task_id, data_key, total and the points as the server sent "
           "them.\n"
           "A key that holds a comma is given in double quotes.",
       .example = "  quoll task data plot --task-id \"task_xxx\" --data-key \"Train/mean_reward\"\n"
                  "  quoll task data plot --task-id \"task_a\" --task-id \"task_b\" "
                  "--data-key \"Train/loss\" --height 20",
       .reads = true});
  cli::Flag& ids =
      cmd->StringListFlag(&f->taskIDs, "task-id", "task id, repeated for several tasks (required)");
  ids.required = true;
  // The same function RunPlot applies to each item, so that both places read a value alike; change
  // them together. The same holds for NonBlankItem on the keys.
  ids.item_values = sh::TrimmedItem;
  cli::Flag& keys = cmd->StringListFlag(&f->dataKeys, "data-key",
                                        "chart data key, repeated for several (required)");
  keys.required = true;
  keys.item_values = sh::NonBlankItem;
  cmd->StringFlag(&f->endTime, "end-time", "", "end time, format: YYYY-MM-DD HH:mm:ss");
  cmd->StringFlag(&f->samplingMode, "sampling-mode", "", "precise | accelerate").complete = [] {
    return cli::CompletionList{{"precise", "every data point"},
                               {"accelerate", "sampled down to --max-data-points"}};
  };
  cmd->IntFlag(&f->maxDataPoints, "max-data-points", 0, "max sampled data points");
  // The default repeats the initial value in PlotFlags, and the range in the help text repeats the
  // check in RunPlot.
  cmd->IntFlag(&f->height, "height", 12, "rows of the chart (2 to 200)");
  cmd->run = [f](cli::Command& self, const cli::Args&) { return RunPlot(self, *f); };
  return cmd;
}

}  // namespace quoll::commands::task_cmd
