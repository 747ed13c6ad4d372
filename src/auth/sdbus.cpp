/*
 * Loads libsystemd at run time and keeps one session bus connection that later calls reuse.
 * SessionBus gets the function table from Load, returns the shared connection while it is open,
 * and otherwise finds an address, starts a new connection and lets WaitReady drive the handshake.
 * The caller's Budget limits that wait, measured on a replaceable clock. The connection and the
 * clock pointer are process-wide, and nothing here takes BusLock itself.
 */
#include "auth/sdbus.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "util/expected.hpp"

namespace quoll::auth::sdbus {

namespace {

// Accepts either sign, since sd-bus returns errors as negative errno values.
std::string ErrnoText(int r) { return std::strerror(r < 0 ? -r : r); }

[[nodiscard]] Result<Api> LoadOnce() {
  // RTLD_LOCAL keeps libsystemd's symbols out of the global namespace.
  void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Fail(std::string("load libsystemd failed: ") + (why != nullptr ? why : "unknown error"));
  }
  Api api;
// One missing symbol fails the whole load, so a returned Api has every pointer set. On success the
// library stays open, because those pointers lead into it.
#define QUOLL_SDBUS_RESOLVE(name)                                                \
  api.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));             \
  if (api.name == nullptr) {                                                     \
    dlclose(lib);                                                                \
    return Fail(std::string("load libsystemd failed: missing symbol ") + #name); \
  }
  QUOLL_SDBUS_FUNCTIONS(QUOLL_SDBUS_RESOLVE)
#undef QUOLL_SDBUS_RESOLVE
  return api;
}

util::Clock* budgetClock = &util::RealClock();

Error ConnectError(const std::string& why) {
  return Error("connect to session bus failed: " + why);
}

// Drives the handshake (authentication and Hello) until the bus is usable or the
// deadline passes.
[[nodiscard]] Status WaitReady(const Api* api, sd_bus* bus, Budget& budget) {
  const uint64_t deadline = NowUsec() + std::min(kReadyTimeoutUsec, budget.LeftUsec());
  for (;;) {
    int r = api->sd_bus_is_ready(bus);
    if (r > 0) return {};
    if (r < 0) return Fail(ConnectError(ErrnoText(r)));
    r = api->sd_bus_process(bus, nullptr);
    if (r < 0) return Fail(ConnectError(ErrnoText(r)));
    // A positive result means some work was done and more may be queued, so readiness is checked
    // again before any wait.
    if (r > 0) continue;
    const uint64_t now = NowUsec();
    if (now >= deadline) return Fail(ConnectError("no answer from the bus in time"));
    // The deadline check above keeps this subtraction from wrapping. A signal only restarts the
    // loop, with the remaining time recomputed.
    r = api->sd_bus_wait(bus, deadline - now);
    if (r < 0 && r != -EINTR) return Fail(ConnectError(ErrnoText(r)));
  }
}

}  // namespace

uint64_t NowUsec() {
  auto since =
      std::chrono::duration_cast<std::chrono::microseconds>(budgetClock->Now().time_since_epoch());
  return static_cast<uint64_t>(since.count());
}

// Keeps a pointer, so the clock must outlive every later time reading.
void SetClock(util::Clock& clock) { budgetClock = &clock; }

uint64_t Budget::LeftUsec() {
  const uint64_t now = NowUsec();
  if (deadline_ == 0) deadline_ = now + kBudgetUsec;
  // With a first use at 10,000,000 the deadline is 13,000,000: at 12,500,000 this gives 500,000,
  // and from 13,000,000 on it gives 0 instead of wrapping.
  return deadline_ > now ? deadline_ - now : 0;
}

void Budget::Refund(uint64_t usec) {
  // An unstarted budget must stay 0; adding to it would look like a deadline long past.
  if (deadline_ != 0) deadline_ += usec;
}

std::mutex& BusLock() {
  static std::mutex mu;
  return mu;
}

Result<const Api*> Load() {
  // A missing library stays missing, so a failure is kept as well.
  static const Result<Api> loaded = LoadOnce();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

Result<std::string> SessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An autolaunch address names no socket, so it counts as unset and the per-user path is tried,
  // such as /run/user/1000/bus for uid 1000.
  if (env != nullptr && *env != '\0' && std::strncmp(env, "autolaunch:", 11) != 0) {
    return std::string(env);
  }
  const std::string path = "/run/user/" + std::to_string(getuid()) + "/bus";
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + path;
  return Fail(ConnectError("DBUS_SESSION_BUS_ADDRESS is not set and " + path + " does not exist"));
}

Result<Conn> SessionBus(Budget& budget) {
  static sd_bus* shared = nullptr;
  const Api* api = QUOLL_TRY(Load());
  if (shared != nullptr) {
    if (api->sd_bus_is_open(shared) > 0) return Conn{api, shared, &budget};
    // The peer went away since the last use: start over.
    api->sd_bus_close_unref(shared);
    shared = nullptr;
  }
  const std::string address = QUOLL_TRY(SessionBusAddress());
  if (budget.LeftUsec() == 0) return Fail(ConnectError("keyring time budget spent"));

  sd_bus* bus = nullptr;
  int r = api->sd_bus_new(&bus);
  if (r < 0) return Fail(ConnectError(ErrnoText(r)));
  // Not the flushing unref: flushing a half-open connection can block.
  auto fail = [&](Error e) -> Result<Conn> {
    api->sd_bus_close_unref(bus);
    return Fail(std::move(e));
  };
  r = api->sd_bus_set_address(bus, address.c_str());
  // Each step runs only if the previous one succeeded, so the first error reaches the single check
  // below.
  if (r >= 0) r = api->sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = api->sd_bus_set_method_call_timeout(bus, kMethodCallTimeoutUsec);
  if (r >= 0) r = api->sd_bus_start(bus);
  if (r < 0) return fail(ConnectError(ErrnoText(r)));
  if (auto ready = WaitReady(api, bus, budget); !ready) return fail(std::move(ready).error());
  // Shared only once ready, so a failed handshake leaves nothing behind for the next call.
  shared = bus;
  return Conn{api, shared, &budget};
}

Error CallError(const sd_bus_error& error, int r) {
  if (error.name != nullptr && *error.name != '\0') {
    std::string text = error.name;
    if (error.message != nullptr && *error.message != '\0') {
      text += std::string(": ") + error.message;
    }
    return Error(std::move(text));
  }
  return Error(ErrnoText(r));
}

}  // namespace quoll::auth::sdbus
