// The symbolic error codes and the exit status each one gives. The program's own
// failure envelopes carry one of these; a server may send some of them too
// (CONFLICT, NOT_FOUND, ...), which is why the envelope keeps the code as text.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace quoll::output {

enum class ErrorCode {
  // Sent by a server as well as by the program.
  Conflict,
  NotFound,
  AlreadyExists,
  PermissionDenied,
  // The program's own.
  InvalidArgument,
  NonInteractive,
  ClientConfigError,
  NetworkError,
  ConfigSaveFailed,
  TaskFailed,
  TaskStopped,
  WaitTimeout,
  WaitUnreachable,
  UnexpectedResponse,
  BatchFailed,
  Interrupted,
  Last = Interrupted,  // keep on the last value: the table's size is checked against it
};

struct ErrorCodeRow {
  ErrorCode code;
  std::string_view wire;  // the text of the envelope's error.code
  int exit;               // the exit status of a failed envelope with this code
};

// One row per ErrorCode, in enum order.
inline constexpr ErrorCodeRow kErrorCodes[] = {
    {ErrorCode::Conflict, "CONFLICT", 5},
    {ErrorCode::NotFound, "NOT_FOUND", 3},
    {ErrorCode::AlreadyExists, "ALREADY_EXISTS", 5},
    {ErrorCode::PermissionDenied, "PERMISSION_DENIED", 4},
    {ErrorCode::InvalidArgument, "INVALID_ARGUMENT", 2},
    {ErrorCode::NonInteractive, "NON_INTERACTIVE", 2},
    {ErrorCode::ClientConfigError, "CLIENT_CONFIG_ERROR", 2},
    {ErrorCode::NetworkError, "NETWORK_ERROR", 1},
    {ErrorCode::ConfigSaveFailed, "CONFIG_SAVE_FAILED", 1},
    {ErrorCode::TaskFailed, "TASK_FAILED", 1},
    {ErrorCode::TaskStopped, "TASK_STOPPED", 1},
    {ErrorCode::WaitTimeout, "WAIT_TIMEOUT", 1},
    // The task finished without showing a wanted status; it moves no more.
    {ErrorCode::WaitUnreachable, "WAIT_UNREACHABLE", 1},
    {ErrorCode::UnexpectedResponse, "UNEXPECTED_RESPONSE", 1},
    {ErrorCode::BatchFailed, "BATCH_FAILED", 1},
    // A stop signal ended the work; the command ends with 128 + its number.
    {ErrorCode::Interrupted, "INTERRUPTED", 130},
};

constexpr bool RowsInEnumOrder() {
  int i = 0;
  for (const ErrorCodeRow& row : kErrorCodes) {
    if (static_cast<int>(row.code) != i++) return false;
  }
  return true;
}
static_assert(RowsInEnumOrder(), "kErrorCodes must list the ErrorCode values in order");
static_assert(std::size(kErrorCodes) == static_cast<std::size_t>(ErrorCode::Last) + 1,
              "every ErrorCode needs a row in kErrorCodes");

constexpr const ErrorCodeRow& RowOf(ErrorCode c) { return kErrorCodes[static_cast<int>(c)]; }

constexpr std::string_view WireName(ErrorCode c) { return RowOf(c).wire; }

// The row whose wire name is exactly (case-sensitively) `wire`.
constexpr const ErrorCodeRow* FindErrorCode(std::string_view wire) {
  for (const ErrorCodeRow& row : kErrorCodes) {
    if (row.wire == wire) return &row;
  }
  return nullptr;
}

}  // namespace quoll::output
