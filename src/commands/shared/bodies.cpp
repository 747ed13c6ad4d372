/*
 * Builds the reference documentation for the JSON bodies of the task and project commands. Each
 * function takes no input and returns a fresh cli::BodyDoc made of literals, so they share no
 * mutable state and can be called in any order. A member row holds the name, the JSON type,
 * whether it is required and the text, and a nested member is named by its dotted path after its
 * parent's row. Nothing here parses or checks a body: limits and allowed values are only text, so
 * rows and sample have to be kept in step by hand.
 */
#include "commands/shared/bodies.hpp"

namespace quoll::commands::shared::bodies {
namespace {

// Names for the third field of a member row, so that a long table reads without looking up what a
// bare true or false means there.
constexpr bool kRequired = true;
constexpr bool kOptional = false;

// Shared by TaskNote and TaskTag, whose member is spelled taskId. TaskParams words its own text
// because its member is already task_id, so the remark on the other spelling would not fit.
// Adjacent literals join without a separator, hence the space at the end of the first piece.
constexpr const char* kTaskIDFromFlag =
    "The task (also accepted as task_id). Required unless --task-id is given, which "
    "replaces it.";

}  // namespace

// In the sample, codeUrl is JSON inside a JSON string: the raw literal keeps the backslashes, one
// parse of the sample turns \" into plain quotes, and a second parse of that string gives an array
// of one object. Codes such as taskType are quoted strings, while enableRuntimeReminder is a bare
// boolean and reminderDurations holds bare integers. The sample shows each documented member
// except the optional personalDataPath.
cli::BodyDoc TaskCreate() {
  // Designated initializers must follow the order in which BodyDoc declares its fields, so these
  // four cannot be reordered here alone. The raw literal ends at the first parenthesis followed by
  // a double quote, so a sample must not contain that pair.
  return {
      .summary =
          "The task to create: its settings, its code and, optionally, run-time "
          "reminders. Numeric codes are written as JSON strings, as in the sample.",
      .members =
          {
              {"taskBaseInfo", "object", kRequired, "The task's settings, below."},
              {"taskBaseInfo.projectId", "string", kRequired,
               "The project the task belongs to (quoll project list)."},
              {"taskBaseInfo.taskName", "string", kRequired, "The task's name."},
              {"taskBaseInfo.taskType", "string", kRequired, "The task type, e.g. \"1\"."},
              {"taskBaseInfo.trainType", "string", kRequired, "The training type, e.g. \"1\"."},
              {"taskBaseInfo.goodsId", "string", kRequired,
               "The compute resource (quoll task resource list)."},
              {"taskBaseInfo.imageId", "string", kRequired,
               "The container image (quoll task image official, quoll task image personal)."},
              {"taskBaseInfo.imageVersion", "string", kRequired,
               "The image's version (quoll task image versions)."},
              {"taskBaseInfo.taskDescription", "string", kOptional, "A description."},
              {"taskBaseInfo.personalDataPath", "string", kOptional,
               "A path in personal storage the task reads (quoll task storage list)."},
              {"taskCodeInfo", "object", kRequired, "The code the task runs, below."},
              {"taskCodeInfo.codeType", "string", kRequired, "The code source type, e.g. \"2\"."},
              {"taskCodeInfo.codeUrl", "string", kRequired,
               "A JSON array written as one string: objects with codeUrl (the Git "
               "address), versionType and versionName (e.g. the branch)."},
              {"taskCodeInfo.isOpen", "string", kRequired, "\"1\" or \"0\"."},
              {"taskCodeInfo.startScript", "string", kRequired,
               "The start command; it must start with \"qz-run\"."},
              {"taskCodeInfo.hparamsPath", "string", kOptional,
               "The hyper-parameter file in the code."},
              {"runtimeReminderConfig", "object", kOptional, "Reminders while the task runs."},
              {"runtimeReminderConfig.enableRuntimeReminder", "boolean", kOptional,
               "Whether to remind."},
              {"runtimeReminderConfig.reminderDurations", "array of integers", kOptional,
               "After how many minutes: 15, 30, 60, 120, 180, 240 or 300."},
          },
      .sample = R"({
  "taskBaseInfo": {
    "projectId": "PRO_xxx",
    "taskName": "my-task",
    "taskType": "1",
    "trainType": "1",
    "goodsId": "ESKxxx",
    "imageId": "BJXxxx",
    "imageVersion": "V0000xx",
    "taskDescription": "PPO baseline"
  },
  "taskCodeInfo": {
    "codeType": "2",
    "codeUrl": "[{\"codeUrl\":\"https://git.example.com/org/repo.git\",\"versionType\":\"1\",\"versionName\":\"main\"}]",
    "isOpen": "1",
    "startScript": "qz-run rl/train.py --task=ant --headless --max_iterations=3000",
    "hparamsPath": "configs/ppo.yaml"
  },
  "runtimeReminderConfig": {
    "enableRuntimeReminder": true,
    "reminderDurations": [60, 120]
  }
})",
      .sample_file = "create.json",
  };
}

// Only taskId is required. The two objects list their members in prose, without dotted rows, and
// lean on TaskCreate for the meanings, so a change to an editable member there has to be carried
// over here. projectId and runtimeReminderConfig are not among the members offered. The sample is
// a partial edit: it leaves out taskType and codeUrl, for instance, which therefore keep their
// values.
cli::BodyDoc TaskEdit() {
  return {
      .summary =
          "The task to change and the settings that change; members left out keep "
          "their value. A task that is pending, deploying or running cannot be edited: "
          "stop it first.",
      .members =
          {
              {"taskId", "string", kRequired, "The task to edit."},
              {"taskBaseInfo", "object", kOptional,
               "Any of taskName, taskDescription, personalDataPath, taskType, trainType, "
               "goodsId, imageId and imageVersion, as for quoll task create."},
              {"taskCodeInfo", "object", kOptional,
               "Any of codeType, codeUrl, isOpen, startScript and hparamsPath, as for quoll task "
               "create."},
          },
      .sample = R"({
  "taskId": "task_xxx",
  "taskBaseInfo": {
    "taskName": "my-task-v2",
    "taskDescription": "PPO, lower learning rate",
    "goodsId": "ESKxxx",
    "imageId": "BJXxxx",
    "imageVersion": "V0000xx"
  },
  "taskCodeInfo": {
    "startScript": "qz-run rl/train.py --task=ant --headless --max_iterations=5000",
    "hparamsPath": "configs/ppo-lr1e-4.yaml"
  }
})",
      .sample_file = "edit.json",
  };
}

// The sample gives the optional taskName to show how a copy is told apart from its source; a body
// with taskId alone is complete too.
cli::BodyDoc TaskCopy() {
  return {
      .summary = "The task to copy; the copy is a new task that has not run yet.",
      .members =
          {
              {"taskId", "string", kRequired, "The task to copy."},
              {"taskName", "string", kOptional,
               "The copy's name; when left out, the platform names it."},
          },
      .sample = R"({
  "taskId": "task_xxx",
  "taskName": "my-task-seed2"
})",
      .sample_file = "copy.json",
  };
}

// taskId is marked required although --task-id can supply it; the row's text carries that
// exception. The \n in the sample is a JSON escape kept as two characters by the raw literal, and
// it becomes a line break when the body is parsed, giving a note of two lines.
cli::BodyDoc TaskNote() {
  return {
      .summary = "The task and its new note; the flags, when given, replace these members.",
      .members =
          {
              {"taskId", "string", kRequired, kTaskIDFromFlag},
              {"taskNote", "string", kOptional,
               "The note, replacing the one before (also accepted as task_note; --note replaces "
               "it). Left out, the note stays as it is."},
          },
      .sample = R"({
  "taskId": "task_xxx",
  "taskNote": "iter-1: lr=3e-4, reward=850, converged at step 2000\niter-2: lr=1e-4"
})",
      .sample_file = "note.json",
  };
}

// The member has three cases: left out keeps the tags, [] clears them, and a list replaces the
// whole set. To add ppo to a task tagged baseline, the body must therefore name both, as the
// sample does.
cli::BodyDoc TaskTag() {
  return {
      .summary = "The task and its new tags; the flags, when given, replace these members.",
      .members =
          {
              {"taskId", "string", kRequired, kTaskIDFromFlag},
              {"taskTag", "array of strings", kOptional,
               "The tags, replacing the ones before (also accepted as task_tag; --tags replaces "
               "it); [] removes them all. Left out, the tags stay as they are."},
          },
      .sample = R"({
  "taskId": "task_xxx",
  "taskTag": ["baseline", "ppo"]
})",
      .sample_file = "tag.json",
  };
}

// One document serves both submit and update. The member text is an ordinary literal, so \\n is
// needed to show the reader \n, while the raw sample writes \n directly. Parsed, the sample's
// hp_file_content is four lines, each ending in a line break.
cli::BodyDoc TaskParams() {
  return {
      .summary =
          "The task's hyper-parameter file. submit adds it to a task that has none; "
          "update replaces it.",
      .members =
          {
              {"task_id", "string", kRequired,
               "The task. Required unless --task-id is given, which replaces it."},
              {"hp_file_content", "string", kRequired,
               "The text of the hyper-parameter file, line breaks written as \\n."},
          },
      .sample = R"({
  "task_id": "task_xxx",
  "hp_file_content": "algorithm: ppo\nlearning_rate: 0.0003\ngamma: 0.99\nnum_envs: 4096\n"
})",
      .sample_file = "params.json",
  };
}

// The limit of 64 characters is stated again in ProjectEdit, so both texts must change together.
cli::BodyDoc ProjectCreate() {
  return {
      .summary = "The project to create.",
      .members =
          {
              {"projectName", "string", kRequired,
               "The project's name, at most 64 characters, not used by another project."},
              {"projectDescription", "string", kOptional, "A description."},
          },
      .sample = R"({
  "projectName": "rl-experiments",
  "projectDescription": "PPO and SAC baselines"
})",
      .sample_file = "project.json",
  };
}

// Here projectId is the required member and the name becomes optional, the reverse of creating.
// The sample's file name differs from ProjectCreate's project.json, as it must for both samples to
// fit in one directory.
cli::BodyDoc ProjectEdit() {
  return {
      .summary = "The project to change and what changes; members left out keep their value.",
      .members =
          {
              {"projectId", "string", kRequired, "The project to edit."},
              {"projectName", "string", kOptional, "The new name, at most 64 characters."},
              {"projectDescription", "string", kOptional, "The new description."},
          },
      .sample = R"({
  "projectId": "PRO_xxx",
  "projectName": "rl-experiments-2024",
  "projectDescription": "PPO and SAC baselines, rerun"
})",
      .sample_file = "project-edit.json",
  };
}

}  // namespace quoll::commands::shared::bodies
