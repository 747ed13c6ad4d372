// The outcome port: what a command has to say, reported as values to whoever
// runs it. The command line prints each value as its bytes (PrintedOutcomes);
// a front door that runs commands in process (mcp, batch) keeps the values and
// builds its answers from them, so nothing a command prints is ever read back.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "output/error_code.hpp"
#include "output/output.hpp"
#include "util/error.hpp"

namespace quoll::client {
struct Result;
}

namespace quoll::commands::shared {

struct Streams;

// Who a notice is for: whoever reads the call's outcome, or a person at a
// terminal (the command line says it only when its error stream is one).
enum class NoticeFor { Everyone, Person };

// Every method is called on the thread that runs the command. A command that
// polls reports one envelope per round; the last one is the command's own.
class Outcomes {
 public:
  virtual ~Outcomes() = default;

  // An envelope in the rendering the run asked for (--human, --quiet, JSON).
  // Returns what output::Print returns: a write failure, the exit error of a
  // failed envelope, or nothing for a success.
  [[nodiscard]] virtual Status OnEnvelope(const output::Envelope& env, output::Rendering how) = 0;
  // OnEnvelope for an envelope whose data is still the text of the answer it
  // came in (its RawData lies in answer.RawBody). A port that keeps envelopes
  // past the call may keep the answer itself in place of a copy of its data,
  // leaving `answer` empty; the caller uses it no more.
  [[nodiscard]] virtual Status OnAnswer(const output::Envelope& env, output::Rendering how,
                                        client::Result& /*answer*/) {
    return OnEnvelope(env, how);
  }
  // Text a command writes instead of an envelope: a raw log, --jq lines, a
  // table. Pieces arrive as written; `end` marks the last piece of one output,
  // which must then be out. A write failure is returned.
  [[nodiscard]] virtual Status OnText(std::string_view text, bool end) = 0;
  // A failure that has no envelope (a setting that cannot be used, a file that
  // cannot be read, a parser's finding), the exit status it gives and the code
  // a front door that answers with envelopes files it under.
  virtual void OnPlainFailure(int exitStatus, output::ErrorCode code, std::string_view message) = 0;
  // A change a poll saw, as one line with its line feed ("t1: pending → running
  // (12 s)"). An error ends the poll: nobody is reading any more.
  [[nodiscard]] virtual Status OnStatus(std::string_view line) = 0;
  // Something said beside the outcome that changes how it is read (a list cut
  // short, a key stored in a file), as one line of text without "notice: " and
  // without a line feed.
  virtual void OnNotice(std::string_view text, NoticeFor who) = 0;
  // A remark on how a follow reads its log (it was rewritten, it shrank), one line
  // without "quoll: " and without a line feed. The command line writes it on its
  // error stream, where a failed write ends the follow; others give it as a notice.
  [[nodiscard]] virtual Status OnRemark(std::string_view /*text*/) { return {}; }
  // The log text a follow round adds to what earlier rounds showed (the whole
  // log again when it was rewritten: `again`). Asked for only when
  // WantsLogDeltas().
  virtual bool WantsLogDeltas() const { return false; }
  virtual void OnLogDelta(std::string&& /*text*/, bool /*again*/) {}
  // A poll starts a round that reports an envelope in place of the last one
  // (or fails): a port that keeps the last envelope may let it go now, before
  // the round's answer arrives, so that a long log is not held twice.
  virtual void OnRoundStart() {}
};

// The command line's outcomes: envelopes and text on the run's streams, plain
// failures as one line on its error stream, status lines there when it is a
// terminal.
class PrintedOutcomes final : public Outcomes {
 public:
  explicit PrintedOutcomes(const Streams* io = nullptr) : io_(io) {}
  void SetStreams(const Streams* io) { io_ = io; }

  [[nodiscard]] Status OnEnvelope(const output::Envelope& env, output::Rendering how) override;
  [[nodiscard]] Status OnText(std::string_view text, bool end) override;
  void OnPlainFailure(int exitStatus, output::ErrorCode code, std::string_view message) override;
  [[nodiscard]] Status OnStatus(std::string_view line) override;
  // "notice: <text>\n" on the error stream, escaped.
  void OnNotice(std::string_view text, NoticeFor who) override;
  // "quoll: <text>\n" on the error stream.
  [[nodiscard]] Status OnRemark(std::string_view text) override;

 private:
  const Streams* io_;
};

}  // namespace quoll::commands::shared
