// Command input: --data/--file bodies, paging keys, confirmation, path segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "json/value.hpp"
#include "util/error.hpp"

namespace quoll::commands::shared {

struct Runtime;

// --data / --file
struct RawBodyFlags {
  std::string Data;
  std::string File;
};
void AddRawBodyFlags(cli::Command& cmd, RawBodyFlags& f);
// nullopt: no body (blank flags, or the literal null).
[[nodiscard]] Result<std::optional<json::Object>> ParseRawBody(std::string_view data,
                                                               std::string_view file);

// ParseRawBody for a command's --data/--file; a bad body is reported as an
// INVALID_ARGUMENT envelope with the command's hint, and what printing it returned
// is the error, ready to be returned by the command.
[[nodiscard]] Result<std::optional<json::Object>> ReadRawBody(Runtime& rt, std::string_view label,
                                                              const RawBodyFlags& f,
                                                              std::string_view hint);

// A key the platform reads in camel and in snake case ("taskId" and "task_id");
// the commands write both.
struct KeyPair {
  std::string_view camel, snake;
};
inline constexpr KeyPair kTaskIDKeys{"taskId", "task_id"};
inline constexpr KeyPair kProjectIDKeys{"projectId", "project_id"};
// Sets the value under both spellings, camel case first.
void SetBoth(json::Object& body, KeyPair keys, const json::Value& value);
// True when either spelling holds a value other than null.
bool HasEither(const json::Object& body, KeyPair keys);
// An id flag that must not be blank: without a value an INVALID_ARGUMENT
// envelope ("task-id is required", "use --task-id <id>", the value as given) is
// printed and returned as its exit error.
[[nodiscard]] Status RequireID(Runtime& rt, std::string_view label, std::string_view flag,
                               const std::string& value);
// The id of an id flag (--task-id) in a body that may also come from --data or
// --file: the trimmed flag value, when not blank, replaces the body's under both
// spellings; then either spelling must name one. Without one an INVALID_ARGUMENT
// envelope ("task-id is required") is printed and returned as its exit error.
[[nodiscard]] Status PutRequiredID(Runtime& rt, std::string_view label, json::Object& body,
                                   KeyPair keys, std::string_view flag, const std::string& given);

// What a command makes of one item of a list flag of ids or keys (a flag's
// item_values): a blank item is left out; TrimmedItem also drops the blanks
// around an id.
std::vector<std::string> NonBlankItem(std::string_view item);
std::vector<std::string> TrimmedItem(std::string_view item);

// ReadRawBody for the commands that add keys of their own: no body is an empty object.
[[nodiscard]] Result<json::Object> ReadRawObject(Runtime& rt, std::string_view label,
                                                 const RawBodyFlags& f, std::string_view hint);

// Writes the paging values under both spellings (pageNum/page_num,
// pageSize/page_size), replacing whatever the body held there.
void SetPagingKeys(json::Object& body, int64_t page, int64_t limit);

// true: go on; false: declined (the "skipped" envelope was printed); error: return it.
// Asks on the runtime's streams.
[[nodiscard]] Result<bool> ConfirmDangerous(Runtime& rt, std::string_view prompt,
                                            std::string_view label);

// Percent-encodes an id as one path segment (letters, digits and -_.~$&+:=@ stay).
std::string EscapePathSegment(std::string_view id);

}  // namespace quoll::commands::shared
