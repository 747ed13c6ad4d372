// One line of progress that a person at a terminal sees redrawn in place: it is
// erased before anything else is written, so it never mixes with other output.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace quoll::commands::shared {

class StatusLine {
 public:
  StatusLine() = default;
  ~StatusLine() { Clear(); }
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  // Draws text (one line, already safe for the terminal) over the line shown on
  // f, cut to width columns; dim unless plain.
  void Show(std::FILE* f, std::string_view text, size_t width, bool plain);
  // Erases the line, when one is shown. Safe from any thread.
  void Clear();
  bool Shown();

 private:
  std::mutex mu_;
  std::FILE* shown_ = nullptr;
  std::string text_;  // what is on the line now
};

}  // namespace quoll::commands::shared
