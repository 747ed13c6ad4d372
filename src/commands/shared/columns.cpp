// The columns --table shows for the listing commands, in one place.
#include "commands/shared/columns.hpp"

namespace quoll::commands::shared {

output::TableSpec TaskColumns() {
  // The two lists pair up by position, so a new state needs an entry at the same index in both:
  // index 3 is "running" with 34, index 6 is "failed" with 31.
  output::Column status{
      "STATUS",
      "taskStatus",
      {"", "created", "pending", "running", "deploying", "finished", "failed", "stopped"},
      // running blue, finished green, failed red, stopped yellow
      {"", "", "", "34", "", "32", "31", "33"}};
  // Initializers are positional: the empty braces in the ID column hold the places of the two
  // lists that status fills, so that true lands fifth.
  return {{{"ID", "taskId", {}, {}, true},
           {"NAME", "taskName", {}, {}},
           status,
           {"PROJECT", "projectId", {}, {}},
           {"CREATED", "createTime", {}, {}}},
          "list"};
}

output::TableSpec ProjectColumns() {
  return {{{"ID", "projectId", {}, {}, true},
           {"NAME", "projectName", {}, {}},
           {"TASKS", "taskCount", {}, {}},
           {"CREATED", "createTime", {}, {}}},
          "list"};
}

output::TableSpec ResourceColumns() {
  return {{{"ID", "goodsId", {}, {}, true},
           {"NAME", "goodsName", {}, {}},
           {"GPU", "gpuModel", {}, {}},
           {"PRICE", "price", {}, {}},
           {"STOCK", "stock", {}, {}}},
          "list"};
}

output::TableSpec ImageColumns() {
  return {{{"ID", "imageId", {}, {}, true},
           {"NAME", "imageName", {}, {}},
           {"TYPE", "imageType", {}, {}},
           {"DESCRIPTION", "description", {}, {}}},
          "list"};
}

// Builds the spec step by step because its leading columns depend on withImage: six columns with
// it, four without.
output::TableSpec ImageVersionColumns(bool withImage) {
  output::TableSpec s;
  // These must be pushed before the rest, since push order is column order; VERSION then comes
  // third instead of first.
  if (withImage) {
    s.columns.push_back({"ID", "imageId", {}, {}, true});
    s.columns.push_back({"NAME", "imageName", {}, {}});
  }
  s.columns.push_back({"VERSION", "imageVersion", {}, {}});
  s.columns.push_back({"VERSION NAME", "versionName", {}, {}});
  s.columns.push_back({"STATUS", "versionStatusName", {}, {}});
  s.columns.push_back({"CREATED", "createTime", {}, {}});
  // Only columns is filled here, so the member the other functions set to "list" keeps its
  // default.
  return s;
}

output::TableSpec StorageColumns() {
  return {{{"PATH", "path", {}, {}},
           {"TYPE", "type", {}, {}},
           {"SIZE", "size", {}, {}},
           {"UPDATED", "updateTime", {}, {}}},
          "list"};
}

}  // namespace quoll::commands::shared
