/*
 * Reads, writes and deletes one profile's API key by exchanging D-Bus messages with the desktop's
 * Secret Service. The public methods hold the bus lock for the whole operation and hand their
 * store's budget to an entry function, which takes the shared connection and runs the calls in
 * sequence. A collection is picked and unlocked before it is searched or written, and a secret
 * travels only inside an open transfer session. Service method calls go through one sender that
 * limits each to the remaining budget, while waiting for a user prompt is unlimited and credited
 * back afterwards.
 */
#include "auth/store.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/sdbus.hpp"

namespace quoll::auth {

namespace {

using sdbus::Api;
using sdbus::Conn;
using sdbus::Message;

// The match rule in RunPrompt spells this name out again in its arg0, so the two must change
// together.
constexpr const char* kBusName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPromptIface = "org.freedesktop.Secret.Prompt";
constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
// Besides being an address, this value tells Unlock to skip the path comparison.
constexpr const char* kDefaultAlias = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kContentType = "text/plain; charset=utf8";

// The answer of the service did not have the documented shape.
Error ReplyError(int r) {
  return Error(std::string("unexpected reply from secret service: ") + std::strerror(-r));
}
// Returns from the enclosing function on a negative result, so it fits only functions returning
// Status or Result. ChooseCollection and the signal callbacks return other types and test their
// results by hand.
#define QUOLL_READ(expr)                                           \
  do {                                                             \
    int quoll_read_r_ = (expr);                                    \
    if (quoll_read_r_ < 0) return Fail(ReplyError(quoll_read_r_)); \
  } while (0)

// A request could not be encoded, e.g. a profile name that is not valid UTF-8.
Error EncodeError(int r) {
  return Error(std::string("encode secret service request failed: ") + std::strerror(-r));
}
#define QUOLL_ENCODE(expr)                                              \
  do {                                                                  \
    int quoll_encode_r_ = (expr);                                       \
    if (quoll_encode_r_ < 0) return Fail(EncodeError(quoll_encode_r_)); \
  } while (0)

// Failures here are local, before anything is sent, so there is no D-Bus error to report and the
// empty sd_bus_error leaves CallError with the errno text.
[[nodiscard]] Result<Message> NewCall(const Conn& c, const char* path, const char* iface,
                                      const char* member) {
  sd_bus_message* m = nullptr;
  int r = c.api->sd_bus_message_new_method_call(c.bus, &m, kBusName, path, iface, member);
  if (r < 0) return Fail(sdbus::CallError(sd_bus_error{}, r));
  return Message(c.api, m);
}

[[nodiscard]] Result<Message> Send(const Conn& c, const Message& call) {
  // Each call gets what is left of the invocation's keyring budget.
  const uint64_t left = c.budget->LeftUsec();
  // Zero must not reach sd_bus_call, which takes a timeout of 0 as a request for its default
  // timeout, not as no time left.
  if (left == 0) return Fail("secret service did not answer in time");
  sd_bus_error error{};
  sd_bus_message* reply = nullptr;
  int r = c.api->sd_bus_call(c.bus, call.get(), left, &error, &reply);
  if (r < 0) {
    Error e = sdbus::CallError(error, r);
    // Freed only after CallError has read the name and message out of it.
    c.api->sd_bus_error_free(&error);
    return Fail(std::move(e));
  }
  return Message(c.api, reply);
}

// Reads an "ao" at the current position.
[[nodiscard]] Status ReadPaths(const Api* api, sd_bus_message* m, std::vector<std::string>& out) {
  QUOLL_READ(api->sd_bus_message_enter_container(m, 'a', "o"));
  for (;;) {
    const char* p = nullptr;
    // Inside an array, 0 means the end and a positive value means one element was read. The
    // pointer refers to memory of the message, so each path is copied into out.
    int r = api->sd_bus_message_read_basic(m, 'o', &p);
    QUOLL_READ(r);
    if (r == 0) break;
    out.emplace_back(p);
  }
  QUOLL_READ(api->sd_bus_message_exit_container(m));
  return {};
}

// Returns a copy because the string read belongs to the message and dies with it. Each call moves
// the read position on by one field, so callers must read the fields of a reply in order.
[[nodiscard]] Result<std::string> ReadPath(const Api* api, sd_bus_message* m) {
  const char* p = nullptr;
  QUOLL_READ(api->sd_bus_message_read_basic(m, 'o', &p));
  return std::string(p);
}

// The login collection when the service lists it, else whatever the default alias
// points at (also when the list cannot be read).
std::string ChooseCollection(const Conn& c) {
  auto call = NewCall(c, kServicePath, "org.freedesktop.DBus.Properties", "Get");
  if (!call) return kDefaultAlias;
  if (c.api->sd_bus_message_append(call->get(), "ss", kServiceIface, "Collections") < 0) {
    return kDefaultAlias;
  }
  auto reply = Send(c, *call);
  if (!reply) return kDefaultAlias;
  std::vector<std::string> paths;
  // Properties.Get wraps its answer in a variant, which has to be entered before the array in it
  // can be read. A variant of another type fails here and also leads to the alias.
  if (c.api->sd_bus_message_enter_container(reply->get(), 'v', "ao") < 0 ||
      !ReadPaths(c.api, reply->get(), paths)) {
    return kDefaultAlias;
  }
  for (const auto& p : paths) {
    if (p == kLoginCollection) return kLoginCollection;
  }
  return kDefaultAlias;
}

// Filled in by the two signal callbacks while RunPrompt processes the bus. The callbacks get its
// address, so it must stay in place for as long as the matches exist.
struct PromptState {
  const Api* api = nullptr;
  bool completed = false;
  bool dismissed = false;
  bool service_gone = false;
  std::vector<std::string> paths;
};

// Completed(b dismissed, v result): result is "ao" after Unlock, "o" after
// CreateItem; any object paths in it are collected.
int OnCompleted(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<PromptState*>(userdata);
  const Api* api = st->api;
  // Set before the body is read, so that a signal with an unexpected body still ends the wait in
  // RunPrompt.
  st->completed = true;
  // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for the write.
  int dismissed = 0;
  if (api->sd_bus_message_read_basic(m, 'b', &dismissed) < 0) return 0;
  st->dismissed = dismissed != 0;
  const char* contents = nullptr;
  // The variant's content signature decides how the result is read. Any signature other than the
  // two below leaves paths empty.
  if (api->sd_bus_message_peek_type(m, nullptr, &contents) < 0 || contents == nullptr) return 0;
  if (api->sd_bus_message_enter_container(m, 'v', contents) < 0) return 0;
  if (std::strcmp(contents, "o") == 0) {
    if (auto p = ReadPath(api, m)) st->paths.push_back(*p);
  } else if (std::strcmp(contents, "ao") == 0) {
    (void)ReadPaths(api, m, st->paths);
  }
  return 0;
}

// The service losing its bus name means no Completed signal will ever come.
int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* st = static_cast<PromptState*>(userdata);
  const Api* api = st->api;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (api->sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A new owner that is not empty means the name was handed over, which does not end the wait.
  if (std::strcmp(name, kBusName) == 0 && *new_owner == '\0') st->service_gone = true;
  return 0;
}

// Shows the prompt (headless, the service dismisses it at once) and waits for its
// outcome. No time limit: on a desktop the user may take a while to type a password.
[[nodiscard]] Result<PromptState> RunPrompt(const Conn& c, const std::string& prompt) {
  // Declared before the slots so that it is destroyed after them: the matches are gone before the
  // state they point to.
  PromptState st;
  st.api = c.api;
  // Both matches are in place before Prompt is called so the signal cannot be missed.
  sdbus::Slot completed(c.api);
  int r = c.api->sd_bus_match_signal(c.bus, completed.out(), nullptr, prompt.c_str(), kPromptIface,
                                     "Completed", OnCompleted, &st);
  if (r < 0) return Fail(sdbus::CallError(sd_bus_error{}, r));
  sdbus::Slot owner(c.api);
  r = c.api->sd_bus_add_match(c.bus, owner.out(),
                              "type='signal',sender='org.freedesktop.DBus',"
                              "path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
                              "member='NameOwnerChanged',arg0='org.freedesktop.secrets'",
                              OnOwnerChanged, &st);
  if (r < 0) return Fail(sdbus::CallError(sd_bus_error{}, r));

  Message call = QUOLL_TRY(NewCall(c, prompt.c_str(), kPromptIface, "Prompt"));
  QUOLL_ENCODE(c.api->sd_bus_message_append(call.get(), "s", ""));
  QUOLL_TRY(Send(c, call));

  // The user may take a while at the prompt; that time is not the service's.
  const uint64_t waitStart = sdbus::NowUsec();
  while (!st.completed && !st.service_gone) {
    // Processing comes before waiting because the signal may already be queued, having arrived
    // while the Prompt call awaited its reply. A positive result means something was handled and
    // more may be queued, so the loop waits only once there is nothing left to do.
    r = c.api->sd_bus_process(c.bus, nullptr);
    if (r < 0) return Fail(sdbus::CallError(sd_bus_error{}, r));
    if (r > 0) continue;
    r = c.api->sd_bus_wait(c.bus, UINT64_MAX);
    // An interrupted wait is no failure; the loop checks the state and carries on.
    if (r < 0 && r != -EINTR) return Fail(sdbus::CallError(sd_bus_error{}, r));
  }
  // NowUsec counts microseconds, so a prompt left open for 30 s refunds 30000000.
  c.budget->Refund(sdbus::NowUsec() - waitStart);
  if (!st.completed) return Fail("secret service left the bus while prompting");
  return st;
}

// Takes a collection or an item. The reply lists what was unlocked at once and names a prompt for
// the rest, with "/" standing for no prompt.
[[nodiscard]] Status Unlock(const Conn& c, const std::string& path) {
  Message call = QUOLL_TRY(NewCall(c, kServicePath, kServiceIface, "Unlock"));
  QUOLL_ENCODE(c.api->sd_bus_message_append(call.get(), "ao", 1, path.c_str()));
  Message reply = QUOLL_TRY(Send(c, call));
  std::vector<std::string> unlocked;
  QUOLL_TRY(ReadPaths(c.api, reply.get(), unlocked));
  std::string prompt = QUOLL_TRY(ReadPath(c.api, reply.get()));
  if (prompt != "/") {
    PromptState st = QUOLL_TRY(RunPrompt(c, prompt));
    unlocked.insert(unlocked.end(), st.paths.begin(), st.paths.end());
  }
  // The service answers an alias with the alias itself, so only a real path is
  // compared.
  if (unlocked.size() != 1 || (path != kDefaultAlias && unlocked.front() != path)) {
    return Fail("failed to unlock correct collection '" + path + "'");
  }
  return {};
}

// A "plain" transfer session, closed when the holder goes out of scope.
class Session {
 public:
  [[nodiscard]] static Result<Session> Open(const Conn& c) {
    Message call = QUOLL_TRY(NewCall(c, kServicePath, kServiceIface, "OpenSession"));
    QUOLL_ENCODE(c.api->sd_bus_message_append(call.get(), "sv", "plain", "s", ""));
    Message reply = QUOLL_TRY(Send(c, call));
    const char* contents = nullptr;
    // The session path follows a variant this code has no use for. Its type is peeked so that it
    // can be entered, skipped and left, whatever it holds.
    QUOLL_READ(c.api->sd_bus_message_peek_type(reply.get(), nullptr, &contents));
    QUOLL_READ(c.api->sd_bus_message_enter_container(reply.get(), 'v', contents));
    QUOLL_READ(c.api->sd_bus_message_skip(reply.get(), contents));
    QUOLL_READ(c.api->sd_bus_message_exit_container(reply.get()));
    return Session(c, QUOLL_TRY(ReadPath(c.api, reply.get())));
  }
  // The source's path is cleared explicitly because a moved-from string has no guaranteed content,
  // and a path left there would make both destructors close the session.
  Session(Session&& o) noexcept : c_(o.c_), path_(std::move(o.path_)) { o.path_.clear(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session& operator=(Session&&) = delete;
  ~Session() {
    if (path_.empty()) return;
    // A failed Close changes nothing for the caller: the session ends with the
    // connection anyway.
    if (auto call = NewCall(c_, path_.c_str(), kSessionIface, "Close")) (void)Send(c_, *call);
  }
  const std::string& path() const { return path_; }

 private:
  Session(const Conn& c, std::string path) : c_(c), path_(std::move(path)) {}
  // A copy of three pointers, not of the connection: the bus and the budget must outlive the
  // session.
  Conn c_;
  std::string path_;
};

// Shared by reading and deleting. The two attributes searched for must be the ones SetEntry
// writes, or stored keys are no longer found. No match gives an empty list, not an error.
[[nodiscard]] Result<std::vector<std::string>> FindItems(const Conn& c,
                                                         const std::string& account) {
  const std::string collection = ChooseCollection(c);
  QUOLL_TRY(Unlock(c, collection));
  Message call = QUOLL_TRY(NewCall(c, collection.c_str(), kCollectionIface, "SearchItems"));
  QUOLL_ENCODE(c.api->sd_bus_message_append(call.get(), "a{ss}", 2, "service", kService, "username",
                                            account.c_str()));
  Message reply = QUOLL_TRY(Send(c, call));
  std::vector<std::string> items;
  QUOLL_TRY(ReadPaths(c.api, reply.get(), items));
  return items;
}

[[nodiscard]] Result<GetResult> GetEntry(const std::string& profile, sdbus::Budget& budget) {
  const Conn c = QUOLL_TRY(sdbus::SessionBus(budget));
  auto items = QUOLL_TRY(FindItems(c, keyName(profile)));
  if (items.empty()) return GetResult{};
  // With several matches, the first one the service lists is used.
  const std::string* item = &items.front();
  Session session = QUOLL_TRY(Session::Open(c));
  // The collection is already unlocked by FindItems, but an item can be locked on its own.
  QUOLL_TRY(Unlock(c, *item));
  Message call = QUOLL_TRY(NewCall(c, item->c_str(), kItemIface, "GetSecret"));
  QUOLL_ENCODE(c.api->sd_bus_message_append(call.get(), "o", session.path().c_str()));
  Message reply = QUOLL_TRY(Send(c, call));
  sd_bus_message* m = reply.get();
  const void* value = nullptr;
  size_t size = 0;
  // The secret is a struct of session path, parameters, value and content type. The first two are
  // read only to reach the value, and the last is left unread.
  QUOLL_READ(c.api->sd_bus_message_enter_container(m, 'r', "oayays"));
  QUOLL_TRY(ReadPath(c.api, m));
  QUOLL_READ(c.api->sd_bus_message_read_array(m, 'y', &value, &size));  // parameters
  QUOLL_READ(c.api->sd_bus_message_read_array(m, 'y', &value, &size));
  // The value points into the reply, so it is copied before the reply is released. The explicit
  // size keeps zero bytes in the key intact.
  return GetResult{std::string(static_cast<const char*>(value), size), true};
}

[[nodiscard]] Status SetEntry(const std::string& profile, const std::string& key,
                              sdbus::Budget& budget) {
  const Conn c = QUOLL_TRY(sdbus::SessionBus(budget));
  Session session = QUOLL_TRY(Session::Open(c));
  const std::string collection = ChooseCollection(c);
  QUOLL_TRY(Unlock(c, collection));

  const std::string account = keyName(profile);
  // For the profile "work" the account is "profile:work", and that is what the label quotes. The
  // label is not searched on; lookups use the attributes.
  const std::string label = "Password for '" + account + "' on '" + kService + "'";
  Message call = QUOLL_TRY(NewCall(c, collection.c_str(), kCollectionIface, "CreateItem"));
  sd_bus_message* m = call.get();
  // Attributes before Label: given the other way round, the service adds a schema
  // attribute of its own.
  QUOLL_ENCODE(c.api->sd_bus_message_append(
      m, "a{sv}", 2, "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "service", kService,
      "username", account.c_str(), "org.freedesktop.Secret.Item.Label", "s", label.c_str()));
  // The secret has the same four fields GetEntry reads back. It is built by hand so that the key
  // can be appended as one byte array with its length, and the container must be closed before the
  // replace flag that follows it.
  QUOLL_ENCODE(c.api->sd_bus_message_open_container(m, 'r', "oayays"));
  QUOLL_ENCODE(c.api->sd_bus_message_append(m, "o", session.path().c_str()));
  QUOLL_ENCODE(c.api->sd_bus_message_append_array(m, 'y', "", 0));
  QUOLL_ENCODE(c.api->sd_bus_message_append_array(m, 'y', key.data(), key.size()));
  QUOLL_ENCODE(c.api->sd_bus_message_append(m, "s", kContentType));
  QUOLL_ENCODE(c.api->sd_bus_message_close_container(m));
  QUOLL_ENCODE(c.api->sd_bus_message_append(m, "b", 1));  // replace an entry with these attributes
  Message reply = QUOLL_TRY(Send(c, call));
  // Discarded, but it has to be read to get to the prompt path behind it.
  QUOLL_TRY(ReadPath(c.api, reply.get()));  // the item
  std::string prompt = QUOLL_TRY(ReadPath(c.api, reply.get()));
  if (prompt != "/") {
    PromptState st = QUOLL_TRY(RunPrompt(c, prompt));
    // A dismissed prompt still completes normally, so without this check a key that was not stored
    // would be reported as saved.
    if (st.dismissed) return Fail("secret service prompt dismissed");
  }
  return {};
}

// Needs no transfer session, since no secret is exchanged. With no matching item the loop does not
// run and the result is success. The first failure stops the loop, leaving earlier items deleted;
// a repeated call searches afresh and continues with what remains.
[[nodiscard]] Status DeleteEntry(const std::string& profile, sdbus::Budget& budget) {
  const Conn c = QUOLL_TRY(sdbus::SessionBus(budget));
  // Other clients may have stored more than one item with these attributes;
  // any one left behind would still be found and sent.
  for (const std::string& item : QUOLL_TRY(FindItems(c, keyName(profile)))) {
    Message call = QUOLL_TRY(NewCall(c, item.c_str(), kItemIface, "Delete"));
    Message reply = QUOLL_TRY(Send(c, call));
    std::string prompt = QUOLL_TRY(ReadPath(c.api, reply.get()));
    if (prompt != "/") {
      PromptState st = QUOLL_TRY(RunPrompt(c, prompt));
      if (st.dismissed) return Fail("secret service prompt dismissed");
    }
  }
  return {};
}

}  // namespace

// The result is the stored "username" attribute, so changing the prefix would leave existing
// entries unfound.
std::string keyName(const std::string& profile) { return "profile:" + profile; }

Keyring& SystemKeyring() {
  // Created on first use and kept for the life of the process, so all calls made through it draw
  // on one budget.
  static Store store;
  return store;
}

Result<GetResult> Store::Get(const std::string& profile) const {
  // Held until the entry function has returned, which includes closing its session and any wait at
  // a prompt; other threads' stores queue behind it.
  std::lock_guard lock(sdbus::BusLock());
  auto r = GetEntry(profile, budget_);
  if (!r) return WrapFail("read keyring failed", std::move(r).error());
  return r;
}

Status Store::Set(const std::string& profile, const std::string& key) const {
  std::lock_guard lock(sdbus::BusLock());
  // The cause is passed on without a prefix, unlike in Get and Delete.
  return SetEntry(profile, key, budget_);
}

Status Store::Delete(const std::string& profile) const {
  std::lock_guard lock(sdbus::BusLock());
  auto r = DeleteEntry(profile, budget_);
  if (!r) return WrapFail("delete keyring entry failed", std::move(r).error());
  return r;
}

}  // namespace quoll::auth
