// The slice of sd-bus the keyring store uses, resolved from libsystemd at run time
// so that programs which never touch the keyring do not pay for loading it.
#pragma once

#include <systemd/sd-bus.h>

#include <mutex>
#include <string>

#include "auth/budget.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"

namespace quoll::auth::sdbus {

#define QUOLL_SDBUS_FUNCTIONS(X)    \
  X(sd_bus_new)                     \
  X(sd_bus_set_address)             \
  X(sd_bus_set_bus_client)          \
  X(sd_bus_set_method_call_timeout) \
  X(sd_bus_start)                   \
  X(sd_bus_is_ready)                \
  X(sd_bus_is_open)                 \
  X(sd_bus_process)                 \
  X(sd_bus_wait)                    \
  X(sd_bus_close_unref)             \
  X(sd_bus_call)                    \
  X(sd_bus_match_signal)            \
  X(sd_bus_add_match)               \
  X(sd_bus_slot_unref)              \
  X(sd_bus_error_free)              \
  X(sd_bus_message_new_method_call) \
  X(sd_bus_message_unref)           \
  X(sd_bus_message_append)          \
  X(sd_bus_message_append_array)    \
  X(sd_bus_message_open_container)  \
  X(sd_bus_message_close_container) \
  X(sd_bus_message_read)            \
  X(sd_bus_message_read_basic)      \
  X(sd_bus_message_read_array)      \
  X(sd_bus_message_enter_container) \
  X(sd_bus_message_exit_container)  \
  X(sd_bus_message_peek_type)       \
  X(sd_bus_message_skip)

// Function pointers typed from the declarations in <systemd/sd-bus.h>.
struct Api {
// The argument names a declaration, which parentheses would break.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define QUOLL_SDBUS_FIELD(name) decltype(&::name) name = nullptr;
  QUOLL_SDBUS_FUNCTIONS(QUOLL_SDBUS_FIELD)
#undef QUOLL_SDBUS_FIELD
};

// Loads libsystemd once per process; later calls return the same table.
[[nodiscard]] Result<const Api*> Load();

// Deadlines for an unresponsive bus: a bus that accepts the connection but never
// completes the handshake would otherwise block for the library default of 90 s.
inline constexpr uint64_t kReadyTimeoutUsec = 2'000'000;
inline constexpr uint64_t kMethodCallTimeoutUsec = 5'000'000;

// The budget's time, on the clock SetClock names (the real one by default).
uint64_t NowUsec();
// The clock the budget is kept on; tests give a FakeClock. The waits on the
// bus itself stay real: they are bounded by what the budget has left.
void SetClock(util::Clock& clock);

// The session bus address: DBUS_SESSION_BUS_ADDRESS unless empty or an autolaunch
// address, else the per-user socket if it exists. Never starts a bus.
[[nodiscard]] Result<std::string> SessionBusAddress();

// The process's session bus connection, opened on first use and reused while it
// stays open, with the budget of the invocation using it. sd-bus objects are not
// thread-safe: hold BusLock() from SessionBus until the last use of the Conn.
struct Conn {
  const Api* api;
  sd_bus* bus;
  Budget* budget;
};
[[nodiscard]] Result<Conn> SessionBus(Budget& budget);
std::mutex& BusLock();

// "<error name>: <error message>" for a D-Bus error, else the errno text.
Error CallError(const sd_bus_error& error, int r);

// Owns one sd_bus_message reference.
class Message {
 public:
  Message() = default;
  Message(const Api* api, sd_bus_message* m) : api_(api), m_(m) {}
  Message(Message&& o) noexcept : api_(o.api_), m_(o.m_) { o.m_ = nullptr; }
  Message& operator=(Message&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = o.api_;
      m_ = o.m_;
      o.m_ = nullptr;
    }
    return *this;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  ~Message() { reset(); }

  sd_bus_message* get() const { return m_; }

 private:
  void reset() {
    if (m_ != nullptr) api_->sd_bus_message_unref(m_);
    m_ = nullptr;
  }
  const Api* api_ = nullptr;
  sd_bus_message* m_ = nullptr;
};

// Owns one sd_bus_slot reference; dropping it removes the match.
class Slot {
 public:
  explicit Slot(const Api* api) : api_(api) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (s_ != nullptr) api_->sd_bus_slot_unref(s_);
  }
  sd_bus_slot** out() { return &s_; }

 private:
  const Api* api_;
  sd_bus_slot* s_ = nullptr;
};

}  // namespace quoll::auth::sdbus
