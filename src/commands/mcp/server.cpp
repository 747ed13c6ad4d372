#include "commands/mcp/server.hpp"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands/mcp/consent.hpp"
#include "commands/mcp/era.hpp"
#include "commands/mcp/handles.hpp"
#include "commands/mcp/result.hpp"
#include "commands/mcp/tools.hpp"
#include "commands/mcp/wire.hpp"
#include "commands/task/poll.hpp"
#include "config/fs.hpp"
#include "json/codec.hpp"
#include "log/logger.hpp"
#include "output/error_code.hpp"
#include "util/cancel.hpp"
#include "util/strings.hpp"

namespace quoll::commands::mcp {
namespace {

// Versions from which a message may not be a JSON array of messages.
constexpr std::string_view kFirstWithoutBatches = "2025-06-18";
// A message longer than this is refused unread: a tool's arguments are small,
// and a request body of a few MiB is already far beyond what the platform takes.
constexpr size_t kMaxMessage = size_t{4} << 20;
constexpr size_t kToolsPerPage = 100;
// The reason a call cancelled by the client is ended with: no signal, so that it
// is never taken for the server's own ending. Nothing of it is shown: a cancelled
// call gets no answer.
constexpr int kCancelledByClient = 1001;

// Whether a call was ended by the server's ending (the end of its input, a stop
// signal): its answer is still written, naming that cause.
bool EndedByServer(int why) {
  return why == util::kInputEnded || why == SIGINT || why == SIGTERM || why == SIGHUP;
}

// Ends a poll as the server ends for `why`: at the end of input at its next pause,
// so that a round begun or due is still made; on a stop signal at once.
void EndPoll(util::Cancel& cancel, int why) {
  if (why == util::kInputEnded) {
    cancel.RequestAtPause(why);
  } else {
    cancel.Request(why);
  }
}

constexpr const char* kInstructions =
    "Each tool is one quoll command. A tool's result is the command's JSON envelope "
    "(success, data, meta, error) as structuredContent and as text; _meta.exitStatus is the "
    "exit status the command line would give (0 success, 1 general error, 2 invalid "
    "argument, 3 not found, 4 permission denied, 5 conflict, 10 dry run passed). "
    "Every tool takes \"dry_run\": true to preview its request without sending it; "
    "a destructive tool runs only with consent, given as the server is set to take it. A body "
    "argument is the request document --data takes; the other arguments are merged into it.";

// The answer to a question put through the stateless revision, as the retried call carries it.
struct ConsentAnswer {
  bool given = false;  // the call carried a requestState
  std::string state;
  json::Object responses;
};

// How often a client is asked to look at a wait it holds as a task.
constexpr int64_t kPollIntervalMs = 2000;

// A batch call names this many of its tasks in the question; the rest are counted.
constexpr size_t kTargetsShown = 20;

// Keeps a long call audible: hosts give up on a call they hear nothing of for a
// while (a minute, often), and some wait longer for each progress notification.
class Heartbeat {
 public:
  Heartbeat(std::chrono::milliseconds every, std::function<void(std::chrono::seconds)> beat)
      : thread_([this, every, beat = std::move(beat)] {
          const auto start = std::chrono::steady_clock::now();
          std::unique_lock<std::mutex> lock(mu_);
          while (!done_.wait_for(lock, every, [&] { return stop_; })) {
            lock.unlock();
            beat(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                  start));
            lock.lock();
          }
        }) {}
  ~Heartbeat() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    done_.notify_all();
    thread_.join();
  }
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable done_;
  bool stop_ = false;
  std::thread thread_;
};

struct ServerOptions {
  bool allow_config_writes = false;
  DestructivePolicy destructive = DestructivePolicy::Ask;
  // How long a question put to the person stays answerable.
  std::chrono::milliseconds consent_ttl = std::chrono::minutes(10);
  log::Logger* audit = nullptr;  // where the audit lines go; nullptr: nowhere
  // A waiting call with a progressToken says how it goes at least this often.
  std::chrono::milliseconds heartbeat = std::chrono::seconds(10);
  size_t concurrency = static_cast<size_t>(config::kDefaultConcurrency);
  // The mcp command, whose global flags say which profile a refusal names.
  const cli::Command* runner = nullptr;
  std::string version;
};

class Server {
 public:
  Server(cli::Args globals, TreeFactory tree, std::vector<Tool> tools, ServerOptions opts,
         Writer& out)
      : runner_(std::move(globals), std::move(tree)),
        tools_(std::move(tools)),
        opts_(std::move(opts)),
        out_(out),
        era_(opts_.version) {
    for (size_t i = 0; i < tools_.size(); ++i) byName_[tools_[i].name] = i;
  }

  ~Server() { EndWaits(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // One line from the client.
  void Handle(std::string_view line) {
    if (!ValidUTF8(line)) {
      Send(ErrorMessage(nullptr, kParseError, "Parse error: the message is not valid UTF-8"));
      return;
    }
    auto msg = json::Decode(line);
    if (!msg) {
      Send(ErrorMessage(nullptr, kParseError, "Parse error: " + msg.error().text()));
      return;
    }
    KeepExactIds(line, *msg);
    lone_ = HoldsLoneSurrogate(line);
    if (msg->is_array()) {
      HandleArray(msg->as_array());
      return;
    }
    if (auto reply = HandleOne(*msg, nullptr)) Send(*reply);
  }

  void TooLong() {
    Send(ErrorMessage(nullptr, kInvalidRequest,
                      "Invalid Request: message longer than " + std::to_string(kMaxMessage) +
                          " bytes, not read"));
  }

  // At the end of input the host has gone or asked the server to shut down:
  // the waits given as tasks end (a later server resolves their handles), a
  // wait to give as a task that never had a place gets its handle and starts
  // nothing, a poll (a follow, a wait) in flight or not started yet ends now
  // with what it has and its answer is written; the other calls finish and
  // are answered. Returns once every call taken has been answered, or false as
  // soon as `stopped` says a stop signal came: the caller then stops instead.
  bool Drain(const std::function<bool()>& stopped = {}) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      EndPolls(util::kInputEnded);
    }
    wake_.notify_all();
    answered_.notify_all();
    EndWaits();
    {
      std::unique_lock<std::mutex> lock(mu_);
      while (busy_ != 0 || !queue_.empty()) {
        if (stopped) {
          lock.unlock();
          if (stopped()) return false;
          lock.lock();
        }
        finished_.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    return true;
  }

  // After a stop signal: calls not started are refused; the running ones get
  // `grace` to finish. True when all were answered; otherwise the unfinished ones
  // get an error answer and the caller ends the process without waiting for them.
  // After the answers' stream has gone: nothing can be answered any more, so
  // calls not started are dropped and the running ones cancelled; returns once
  // they have ended.
  void Abandon() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
      for (Job& job : queue_) inFlight_.erase(job.key);
      queue_.clear();
      for (auto& [key, call] : running_) call.cancel->Request(SIGPIPE);
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

  // `sig` is the stop signal that came.
  bool Stop(std::chrono::milliseconds grace, int sig) {
    std::unique_lock<std::mutex> lock(mu_);
    closing_ = true;
    // A poll would outlast any grace: it ends now with what it has.
    EndPolls(sig);
    for (Job& job : queue_) {
      if (job.resumes.empty()) NotStarted(job);
    }
    queue_.clear();
    wake_.notify_all();
    finished_.notify_all();
    lock.unlock();
    // The waits given as tasks send nothing more.
    EndWaits();
    lock.lock();
    if (!finished_.wait_for(lock, grace, [&] { return busy_ == 0; })) {
      for (const auto& [key, call] : running_) {
        if (call.cancel->Reason() != 0) continue;
        Send(ErrorMessage(call.id, kInternalError,
                          "the server is stopping; the call did not finish"));
      }
      return false;
    }
    lock.unlock();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    return true;
  }

 private:
  struct Job {
    json::Value id{};
    std::string key{};  // the id as JSON text: 1 and "1" are two ids
    const Tool* tool = nullptr;
    json::Object args{};
    json::Value progressToken{};  // null: no progress asked for
    Caller caller{};
    ConsentAnswer consent{};
    // Requested when the client cancels the call; the call then ends early and
    // its answer is not sent.
    std::shared_ptr<util::Cancel> cancel = std::make_shared<util::Cancel>();
    // A wait to give the client as a task: answered with its handle once it has
    // a place, it then holds the place for as long as it polls.
    bool task = false;
    // The task id of a wait an earlier server handed out, asked for here: it
    // starts once it has a place, and nobody waits for an answer.
    std::string resumes{};
  };

  // A call answered without being run: it never had a place before the server
  // began to end. Under mu_.
  void NotStarted(const Job& job) {
    Send(ErrorMessage(job.id, kInternalError, "the server is stopping; the call was not started"));
    inFlight_.erase(job.key);
  }

  // Queues a call for the next free place; under mu_. Workers start as calls
  // come, up to the limit, and stay for the next ones.
  void Enqueue(Job job) {
    queue_.push_back(std::move(job));
    // As many for the waits' places as for the calls': a wait to start is never
    // held back by calls that run long.
    if (workers_.size() < 2 * opts_.concurrency && busy_ + queue_.size() > workers_.size()) {
      workers_.emplace_back([this] { Work(); });
    }
    wake_.notify_one();
  }

  // A wait given as a task: it takes a place among the waits, not among the calls.
  static bool IsWait(const Job& job) { return job.task || !job.resumes.empty(); }

  // A place of the limit given back; under mu_.
  void Release(bool wait) {
    --(wait ? heldWaits_ : heldCalls_);
    wake_.notify_all();
    finished_.notify_all();
  }

  // Under mu_: ends the polls running, and those not started yet once they start,
  // for `why`. A stop signal after the end of input ends them at once all the same.
  void EndPolls(int why) {
    endedBy_ = why;
    for (auto& [key, call] : running_) {
      if (call.poll) EndPoll(*call.cancel, why);
    }
  }

  // The first queued job whose kind has a free place; under mu_.
  std::deque<Job>::iterator NextJob() {
    return std::find_if(queue_.begin(), queue_.end(), [&](const Job& job) {
      return (IsWait(job) ? heldWaits_ : heldCalls_) < opts_.concurrency;
    });
  }

  // Each call holds one of the --concurrency places while it runs, and each wait
  // given as a task one of as many places of the waits for as long as it polls:
  // waits that never end cannot hold back the calls, and no more than that many
  // of each are ever in flight.
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return NextJob() != queue_.end() || (closing_ && queue_.empty()); });
      if (queue_.empty()) return;
      auto next = NextJob();
      Job job = std::move(*next);
      queue_.erase(next);
      const bool wait = IsWait(job);
      ++(wait ? heldWaits_ : heldCalls_);
      if (wait) {
        StartTask(job, lock);
        continue;
      }
      ++busy_;
      const bool poll = Waits(*job.tool, job.args);
      running_[job.key] = {job.id, job.cancel, poll};
      if (poll && endedBy_ != 0) EndPoll(*job.cancel, endedBy_);
      lock.unlock();
      json::Value result = era_.Finish(job.caller, Run(*job.tool, job.args, job.progressToken,
                                                       job.cancel.get(), job.caller, job.consent));
      // The client has stopped waiting for a cancelled call: it gets no answer.
      // A cancellation that comes after this look finds the call done, as the
      // protocol allows for. A poll the server ended is answered.
      const int why = job.cancel->Reason();
      if (why == 0 || EndedByServer(why)) Send(ResultMessage(job.id, std::move(result)));
      lock.lock();
      --busy_;
      inFlight_.erase(job.key);
      running_.erase(job.key);
      Release(false);
    }
  }

  // Starts a wait that has its place (taken under mu_, held by `lock`); the
  // place goes back when the wait ends, or now when it does not start.
  void StartTask(Job& job, std::unique_lock<std::mutex>& lock) {
    if (!job.resumes.empty()) {
      auto it = waits_.find(job.resumes);
      if (closing_ || it == waits_.end() || it->second->cancelled) {
        Release(true);
        return;
      }
      Launch(*it->second, *job.tool, job.args, job.caller);
      return;
    }
    lock.unlock();
    auto [handle, started] = StartWait(*job.tool, job.args, job.caller);
    Send(ResultMessage(job.id, era_.Finish(job.caller, std::move(handle))));
    lock.lock();
    if (!started) Release(true);
    inFlight_.erase(job.key);
  }

  // Everything sent is inert for the model: text from the platform is written
  // by people and programs the user of the agent does not control.
  void Send(json::Value m) { out_.Send(Inert(std::move(m))); }

  void HandleArray(const json::Array& items) {
    const std::string negotiated = era_.Negotiated();
    if (negotiated.empty() || negotiated >= kFirstWithoutBatches) {
      Send(ErrorMessage(nullptr, kInvalidRequest,
                        "Invalid Request: a JSON array of messages is not allowed in protocol "
                        "version " +
                            (negotiated.empty() ? EraAdapter::Versions()[0] : negotiated)));
      return;
    }
    if (items.empty()) {
      Send(ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: empty batch"));
      return;
    }
    // Older versions allow them: the answers go back as one array, calls run in turn.
    json::Array replies;
    for (const json::Value& item : items) {
      json::Value sync;
      if (auto reply = HandleOne(item, &sync)) replies.push_back(std::move(*reply));
    }
    if (!replies.empty()) Send(json::Value(std::move(replies)));
  }

  // The immediate answer to one message, if any. A tool call is answered later
  // from its own thread, unless sync is given (then it runs here).
  std::optional<json::Value> HandleOne(const json::Value& msg, json::Value* sync) {
    if (!msg.is_object()) {
      return ErrorMessage(nullptr, kInvalidRequest, "Invalid Request: a message is a JSON object");
    }
    const json::Value* version = msg.find("jsonrpc");
    const json::Value* method = msg.find("method");
    const json::Value* id = msg.find("id");
    const json::Value replyId =
        id != nullptr && (id->is_string() || id->is_number()) ? *id : nullptr;
    if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
      return ErrorMessage(replyId, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    if (method == nullptr) {
      // A response to a question of ours; one to nothing we asked is dropped.
      const json::Value* result = msg.find("result");
      if (result != nullptr || msg.find("error") != nullptr) {
        Answered(replyId, result != nullptr ? *result : json::Value());
        return std::nullopt;
      }
      return ErrorMessage(replyId, kInvalidRequest, "Invalid Request: no method");
    }
    if (!method->is_string()) {
      return ErrorMessage(replyId, kInvalidRequest, "Invalid Request: method must be a string");
    }
    const std::string& name = method->as_string();
    const json::Value* params = msg.find("params");
    if (params != nullptr && !params->is_object() && !params->is_null()) {
      // A notification gets no answer, not even this one.
      if (id == nullptr) return std::nullopt;
      return ErrorMessage(replyId, kInvalidParams, "Invalid params: params must be an object");
    }
    static const json::Object kNone;
    const json::Object& p = params != nullptr && params->is_object() ? params->as_object() : kNone;
    if (id == nullptr) {
      Notify(name, p);
      return std::nullopt;
    }
    if (!id->is_string() && !id->is_number()) {
      return ErrorMessage(nullptr, kInvalidRequest,
                          "Invalid Request: id must be a string or a number");
    }
    auto admitted = era_.Admit(*id, name, p);
    if (auto* refused = std::get_if<json::Value>(&admitted)) return std::move(*refused);
    const Caller& caller = std::get<Caller>(admitted);
    if (name == "initialize") return ResultMessage(*id, era_.Initialize(p, kInstructions));
    if (name == "server/discover") return ResultMessage(*id, era_.Discover(kInstructions));
    if (name == "ping") return ResultMessage(*id, era_.Finish(caller, json::Object{}));
    if (name == "tools/list") return ListTools(*id, p, caller);
    if (name == "tools/call") {
      // A lone surrogate reads as U+FFFD: the call would name what nobody sent.
      const json::Value* args = p.find("arguments");
      if (lone_ && args != nullptr &&
          json::Encode(*args).find("\xEF\xBF\xBD") != std::string::npos) {
        return ErrorMessage(*id, kInvalidParams,
                            "Invalid params: an argument holds a lone surrogate escape (half of "
                            "a UTF-16 pair), which is not text; nothing was sent");
      }
      return CallTool(*id, p, caller, sync);
    }
    if (caller.stateless && (name == "tasks/get" || name == "tasks/cancel")) {
      return TaskAnswer(*id, name, p, caller);
    }
    return ErrorMessage(*id, kMethodNotFound, "Method not found: " + name);
  }

  void Notify(const std::string& name, const json::Object& p) {
    if (name != "notifications/cancelled") return;
    const json::Value* id = p.find("requestId");
    if (id == nullptr || !(id->is_string() || id->is_number())) return;
    const std::string key = json::Encode(*id);
    std::lock_guard<std::mutex> lock(mu_);
    // A call still waiting for a worker is dropped unanswered, as the client
    // expects of a cancelled request; a running one is told to end (its request
    // in flight is abandoned, its poll ends in its pause) and its answer is not
    // sent. An id that names no call in flight (unknown, or already answered)
    // changes nothing, and so does a second cancellation.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->key != key) continue;
      queue_.erase(it);
      inFlight_.erase(key);
      return;
    }
    if (auto running = running_.find(key); running != running_.end()) {
      running->second.cancel->Request(kCancelledByClient);
    }
  }

  json::Value ListTools(const json::Value& id, const json::Object& p, const Caller& caller) {
    size_t from = 0;
    if (const json::Value* c = p.find("cursor"); c != nullptr && !c->is_null()) {
      const std::string text = c->is_string() ? c->as_string() : "";
      auto v = json::Decode(text);
      if (!v || !v->is_number() || v->kind() != json::Kind::Int || v->as_int() < 0 ||
          static_cast<size_t>(v->as_int()) > tools_.size()) {
        return ErrorMessage(id, kInvalidParams, "Invalid params: unknown cursor");
      }
      from = static_cast<size_t>(v->as_int());
    }
    json::Array list;
    const size_t to = std::min(tools_.size(), from + kToolsPerPage);
    for (size_t i = from; i < to; ++i) list.push_back(tools_[i].definition);
    json::Object result{{"tools", std::move(list)}};
    if (to < tools_.size()) result.set("nextCursor", std::to_string(to));
    return ResultMessage(id, era_.FinishList(caller, std::move(result)));
  }

  std::optional<json::Value> CallTool(const json::Value& id, const json::Object& p,
                                      const Caller& caller, json::Value* sync) {
    const json::Value* name = p.find("name");
    if (name == nullptr || !name->is_string()) {
      return ErrorMessage(id, kInvalidParams, "Invalid params: name must be a string");
    }
    auto found = byName_.find(name->as_string());
    if (found == byName_.end()) {
      return ErrorMessage(id, kInvalidParams,
                          "Invalid params: unknown tool " + util::Quote(name->as_string()));
    }
    const json::Value* args = p.find("arguments");
    if (args != nullptr && !args->is_object() && !args->is_null()) {
      return ErrorMessage(id, kInvalidParams, "Invalid params: arguments must be an object");
    }
    const Tool& tool = tools_[found->second];
    static const json::Object kNone;
    json::Object given = args != nullptr && args->is_object() ? args->as_object() : kNone;
    const std::string key = json::Encode(id);
    json::Value token;
    if (const json::Value* meta = p.find("_meta"); meta != nullptr && meta->is_object()) {
      const json::Value* t = meta->find("progressToken");
      if (t != nullptr && (t->is_string() || t->is_number())) token = *t;
    }
    ConsentAnswer consent;
    if (const json::Value* st = p.find("requestState"); st != nullptr && st->is_string()) {
      consent.state = st->as_string();
      consent.given = true;
    }
    if (const json::Value* r = p.find("inputResponses"); r != nullptr && r->is_object()) {
      consent.responses = r->as_object();
    }
    if (sync != nullptr) {
      // Calls in an array run on the reading thread: nothing could read an answer.
      Caller alone = caller;
      alone.elicitation = alone.elicitation && caller.stateless;
      return ResultMessage(id,
                           era_.Finish(caller, Run(tool, given, token, nullptr, alone, consent)));
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (!inFlight_.insert(key).second) {
      return ErrorMessage(id, kInvalidRequest,
                          "Invalid Request: id " + key + " is already used by a call in flight");
    }
    // A wait, to a client that takes task handles: answered with one as soon as
    // it has a place.
    const bool task = caller.tasks && Waits(tool, given);
    Enqueue({.id = id,
             .key = key,
             .tool = &tool,
             .args = std::move(given),
             .progressToken = std::move(token),
             .caller = caller,
             .consent = std::move(consent),
             .task = task});
    return std::nullopt;
  }

  // A question to the client (the handshake era's elicitation): its answer, or
  // nothing when the call was cancelled or the server is closing first.
  std::optional<json::Value> AskClient(std::string method, json::Value params,
                                       util::Cancel* cancel) {
    std::unique_lock<std::mutex> lock(mu_);
    const json::Value id = "quoll-" + std::to_string(++asked_);
    const std::string key = json::Encode(id);
    asks_[key];
    lock.unlock();
    Send(json::Object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", std::move(method)},
                      {"params", std::move(params)}});
    lock.lock();
    for (;;) {
      auto it = asks_.find(key);
      if (it->second) {
        json::Value answer = std::move(*it->second);
        asks_.erase(it);
        return answer;
      }
      if (closing_ || (cancel != nullptr && cancel->Reason() != 0)) {
        asks_.erase(it);
        return std::nullopt;
      }
      answered_.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  void Answered(const json::Value& id, json::Value result) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = asks_.find(json::Encode(id));
    if (it == asks_.end() || it->second) return;
    it->second = std::move(result);
    answered_.notify_all();
  }

  // The ids a destructive call names, as its arguments give them: an item of an
  // array is one id (the converter let through only items the command takes as
  // they are), an id argument is one id; a body's may be a list in one string.
  static std::vector<std::string> TargetIds(const Tool& tool, const json::Object& given) {
    const bool project = tool.name == "project_delete";
    std::vector<std::string> ids;
    bool split = false;
    auto add = [&](const json::Value* v) {
      auto one = [&](const json::Value& item) {
        if (!item.is_string()) return;
        for (const std::string& part :
             split ? util::Split(item.as_string(), ',') : std::vector{item.as_string()}) {
          if (!util::IsBlank(part)) ids.emplace_back(util::TrimSpace(part));
        }
      };
      if (v != nullptr && v->is_array()) {
        for (const json::Value& item : v->as_array()) one(item);
      } else if (v != nullptr) {
        one(*v);
      }
    };
    add(given.find(project ? "project_id" : "task_id"));
    add(given.find("task_ids"));
    split = true;
    if (const json::Value* body = given.find("body"); ids.empty() && body && body->is_object()) {
      for (const char* key :
           {"projectId", "project_id", "taskId", "task_id", "taskIds", "task_ids"}) {
        add(body->find(key));
      }
    }
    return ids;
  }

  // A wait given to the client as a task. Its id holds the call itself (the tool,
  // its arguments, when it began), so a server started later resolves it too:
  // it is nothing the client could not ask for by calling the tool again.
  struct Wait {
    std::string created;
    std::shared_ptr<util::Cancel> cancel = std::make_shared<util::Cancel>();
    std::optional<json::Value> result;
    bool cancelled = false;
    std::thread thread;
  };

  static std::string WallTime() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  // The handle of a wait, and whether it started on the place it holds. Once
  // the server has begun to end it starts none and sends nothing: the handle
  // is still given, for a later server to resolve, as are those of the waits
  // the end stopped.
  std::pair<json::Value, bool> StartWait(const Tool& tool, const json::Object& given,
                                         const Caller& caller) {
    const std::string created = WallTime();
    const json::Value call = json::Object{
        {"tool", tool.name}, {"args", given}, {"at", created}, {"n", NowMs()}, {"for", MadeFor()}};
    const std::string taskId = "quoll-wait." + handles_.Seal(Base64Url(json::Encode(call)));
    std::lock_guard<std::mutex> lock(mu_);
    Wait unstarted;
    unstarted.created = created;
    Wait* wait = &unstarted;
    if (!closing_) {
      auto w = std::make_unique<Wait>();
      w->created = created;
      wait = w.get();
      waits_[taskId] = std::move(w);
      Launch(*wait, tool, given, caller);
    }
    json::Value handle = TaskState(taskId, *wait);
    handle.as_object().set("resultType", "task");
    return {std::move(handle), wait != &unstarted};
  }

  // What a wait is made for: the profile, the platform's origin and the key the
  // call sends there, as a call resolves them now. A handle says it as a
  // fingerprint under the seal's key, never the key: the host sees the handle.
  // Settings that cannot be read name no platform; the call itself says why.
  json::Value MadeFor() {
    runner::Platform p;
    if (opts_.runner != nullptr) {
      if (auto got = runner::ResolvePlatform(*opts_.runner)) p = std::move(*got);
    }
    return json::Object{{"profile", std::move(p.profile)},
                        {"origin", std::move(p.base_url)},
                        {"key", handles_.Fingerprint(p.api_key)}};
  }

  // Beside the configuration file: the user's own.
  static std::string HandlesDir() {
    auto path = config::DefaultPath();
    return path ? config::fs::DirName(*path) : std::string();
  }

  // Runs a wait on a thread of its own, on the place it holds; under mu_.
  void Launch(Wait& wait, const Tool& tool, const json::Object& given, const Caller& caller) {
    wait.thread = std::thread([this, wait = &wait, &tool, given, caller] {
      Caller plain = caller;
      plain.tasks = false;
      json::Value result = era_.Finish(
          plain, Run(tool, given, json::Value(), wait->cancel.get(), plain, ConsentAnswer{}));
      std::lock_guard<std::mutex> lock(mu_);
      if (!wait->cancelled) wait->result = std::move(result);
      Release(true);
    });
  }

  json::Value TaskState(const std::string& taskId, const Wait& w) const {
    json::Object t{{"taskId", taskId},
                   {"createdAt", w.created},
                   {"lastUpdatedAt", WallTime()},
                   {"ttlMs", nullptr},
                   {"pollIntervalMs", kPollIntervalMs}};
    if (w.cancelled) {
      t.set("status", "cancelled");
    } else if (w.result) {
      t.set("status", "completed");
      t.set("result", *w.result);
    } else {
      t.set("status", "working");
    }
    return t;
  }

  json::Value TaskAnswer(const json::Value& id, const std::string& method, const json::Object& p,
                         const Caller& caller) {
    const json::Value* idv = p.find("taskId");
    const std::string taskId = idv != nullptr && idv->is_string() ? idv->as_string() : "";
    // What this server would make the handle for, read before the lock is taken
    // (the keyring may take its time), and only for a handle it could have made.
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = waits_.contains(taskId);
    }
    std::optional<std::string> body;
    if (!known && taskId.starts_with("quoll-wait.")) {
      body = handles_.Open(std::string_view(taskId).substr(11));
    }
    const std::optional<json::Value> here = body ? std::optional(MadeFor()) : std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    auto it = waits_.find(taskId);
    if (it == waits_.end()) {
      // A task of an earlier server: its id says what to wait for, under a seal
      // only a server of this user could make, and for which platform.
      const Tool* tool = nullptr;
      json::Object given;
      std::string created;
      auto text = body ? FromBase64Url(*body) : std::nullopt;
      auto call = text ? json::Decode(*text) : json::Decode("");
      const json::Value* name = call && call->is_object() ? call->find("tool") : nullptr;
      const json::Value* args = call && call->is_object() ? call->find("args") : nullptr;
      const json::Value* at = call && call->is_object() ? call->find("at") : nullptr;
      // A handle made for another profile, platform or key, or before handles
      // said which, is none of this server's.
      const json::Value* made = call && call->is_object() ? call->find("for") : nullptr;
      if (made != nullptr && here && *made == *here && name != nullptr && name->is_string() &&
          args != nullptr && args->is_object()) {
        auto found = byName_.find(name->as_string());
        if (found != byName_.end()) tool = &tools_[found->second];
        given = args->as_object();
        created = at != nullptr && at->is_string() ? at->as_string() : WallTime();
      }
      if (tool == nullptr || !Waits(*tool, given) || closing_) {
        return ErrorMessage(id, kInvalidParams, "Invalid params: unknown taskId");
      }
      if (handles_.Cancelled(taskId)) {
        // Cancelled in an earlier server: it stays so, and nothing is asked.
        auto w = std::make_unique<Wait>();
        w->created = created;
        w->cancelled = true;
        it = waits_.emplace(taskId, std::move(w)).first;
      } else {
        // Working from now on; it polls once it has a place.
        auto w = std::make_unique<Wait>();
        w->created = created;
        it = waits_.emplace(taskId, std::move(w)).first;
        Enqueue({.tool = tool, .args = std::move(given), .caller = caller, .resumes = taskId});
      }
    }
    Wait& w = *it->second;
    if (method == "tasks/cancel") {
      // Ends the wait; the training it watches goes on.
      if (!w.result) {
        w.cancelled = true;
        w.cancel->Request(kCancelledByClient);
        handles_.Cancel(taskId);
        // One still waiting for its place gives up its turn.
        std::erase_if(queue_, [&](const Job& job) { return job.resumes == taskId; });
      }
      return ResultMessage(id, era_.Finish(caller, json::Object{}));
    }
    return ResultMessage(id, era_.Finish(caller, TaskState(taskId, w)));
  }

  void EndWaits() {
    std::map<std::string, std::unique_ptr<Wait>> waits;
    {
      std::lock_guard<std::mutex> lock(mu_);
      waits.swap(waits_);
      for (auto& [id, w] : waits) w->cancel->Request(kCancelledByClient);
    }
    for (auto& [id, w] : waits) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

  // What the platform says now of what a destructive call acts on: read-only calls.
  std::vector<Target> Targets(const Tool& tool, const json::Object& given, util::Cancel* cancel) {
    const bool project = tool.name == "project_delete";
    std::vector<Target> out;
    for (const std::string& id : TargetIds(tool, given)) {
      if (out.size() == kTargetsShown) break;
      Target t;
      t.id = id;
      const cli::Args words = project ? cli::Args{"project", "info", "--project-id", id}
                                      : cli::Args{"task", "info", "--task-id", id};
      const runner::CallResult got =
          runner_.Run(words, {.consent_argument = "", .conceal_key = true, .cancel = cancel});
      const json::Value* data = got.envelope && got.envelope->Data ? &*got.envelope->Data : nullptr;
      if (got.exit_status == 3) t.found = false;
      if (data != nullptr && data->is_object()) {
        const json::Value* name = data->find(project ? "projectName" : "taskName");
        if (name != nullptr && name->is_string()) t.name = name->as_string();
        const json::Value* st = data->find("taskStatus");
        if (!project && st != nullptr) {
          auto code = st->is_string()                 ? util::ParseStrictInt64(st->as_string())
                      : st->kind() == json::Kind::Int ? std::optional<int64_t>(st->as_int())
                                                      : std::nullopt;
          if (code) t.status = task_cmd::StatusName(static_cast<int>(*code));
        }
      }
      out.push_back(std::move(t));
    }
    if (out.empty()) {
      Target unnamed;
      unnamed.id = "(not named)";
      out.push_back(std::move(unnamed));
    }
    return out;
  }

  struct Gate {
    std::optional<json::Value> answer;  // set: the call ends with it, nothing sent
    bool consented = false;
    std::string path;  // how consent was given or refused, for the audit line
  };

  Gate Consent(const Tool& tool, const std::string& label, const json::Object& given,
               bool confirmed, const Caller& caller, const ConsentAnswer& consent,
               util::Cancel* cancel) {
    auto refuse = [&](const std::string& message) {
      return Gate{ToolResult(ConsentRefusedEnvelope(label, RefusalProfile(), message)), false,
                  "refused"};
    };
    switch (opts_.destructive) {
      case DestructivePolicy::Argument:
        // Without the argument, the command itself refuses, as it always has.
        return Gate{std::nullopt, confirmed, confirmed ? "argument" : "refused"};
      case DestructivePolicy::Refuse:
        return refuse(label + " was not run: this server does not run destructive commands");
      case DestructivePolicy::Ask:
        break;
    }
    if (!caller.elicitation) {
      return refuse(label +
                    " was not run: it needs the consent of the person at the client, "
                    "and this client cannot ask for it");
    }
    const int64_t now = NowMs();
    if (caller.stateless && !consent.given) {
      json::Value ask = ConsentRequest(tool.name, Targets(tool, given, cancel));
      ask.as_object().set("mode", "form");
      return Gate{
          json::Object{
              {"resultType", "input_required"},
              {"inputRequests",
               json::Object{{"confirm", json::Object{{"method", "elicitation/create"},
                                                     {"params", std::move(ask)}}}}},
              {"requestState", seal_.Issue(tool.name, given, now, opts_.consent_ttl.count())}},
          false, "elicitation:asked"};
    }
    json::Value reply;
    if (caller.stateless) {
      switch (seal_.Redeem(consent.state, tool.name, given, now)) {
        case ConsentSeal::Verdict::Good:
          break;
        case ConsentSeal::Verdict::Expired:
          return refuse(label + " was not run: the confirmation expired");
        case ConsentSeal::Verdict::Replayed:
          return refuse(label + " was not run: the confirmation was already used");
        case ConsentSeal::Verdict::OtherCall:
          return refuse(label + " was not run: the confirmation was given for another call");
        case ConsentSeal::Verdict::Altered:
          return refuse(label + " was not run: the confirmation is not one this server issued");
      }
      if (const json::Value* r = consent.responses.find("confirm")) reply = *r;
    } else {
      json::Value ask = ConsentRequest(tool.name, Targets(tool, given, cancel));
      if (caller.version >= "2025-11-25") ask.as_object().set("mode", "form");
      auto answer = AskClient("elicitation/create", std::move(ask), cancel);
      if (answer) reply = std::move(*answer);
    }
    if (Accepted(reply)) return Gate{std::nullopt, true, "elicitation:accept"};
    const std::string action = ActionOf(reply);
    return Gate{ToolResult(SkippedEnvelope(
                    label, RefusalProfile(),
                    action == "decline" ? "declined by the user" : "cancelled by the user")),
                false, "elicitation:decline"};
  }

  // One line per destructive call: who asked, how consent went, whether the
  // platform was called; of the arguments only the ids.
  void Audit(const Tool& tool, const json::Object& given, const Caller& caller, const Gate& gate) {
    if (opts_.audit == nullptr) return;
    const json::Value* asked = given.find("dry_run");
    const cli::Flag* global =
        opts_.runner != nullptr ? opts_.runner->LookupFlag("dry-run") : nullptr;
    const bool dry =
        (asked != nullptr && asked->is_bool() && asked->as_bool()) ||
        (global != nullptr && global->changed && global->boolean != nullptr && *global->boolean);
    json::Array ids;
    for (std::string& id : TargetIds(tool, given)) ids.emplace_back(std::move(id));
    json::Object line{{"event", "mcp_destructive_call"},
                      {"tool", tool.name},
                      {"client", caller.client},
                      {"consent", gate.path},
                      {"platform_called", gate.consented && !dry},
                      {"ids", std::move(ids)}};
    // A dry run consented to sends nothing: the line says it was one.
    if (dry) line.set("dry_run", true);
    opts_.audit->Info(line);
  }

  // The profile an answer the server gives itself names, as a call's pre-run
  // would have named it.
  std::string RefusalProfile() const {
    if (opts_.runner == nullptr) return {};
    auto r = runner::ResolveSettings(*opts_.runner);
    return r ? r->name : std::string();
  }

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  json::Value Run(const Tool& tool, const json::Object& given, const json::Value& token,
                  util::Cancel* cancel, const Caller& caller, const ConsentAnswer& consent) {
    std::string label = "quoll";
    for (const std::string& w : tool.words) label += " " + w;
    // A misspelt or mistyped argument is named first: its suggestion says more than
    // the missing one it stands for.
    auto words = ArgumentsToWords(tool, given);
    if (auto missing = MissingRequired(tool, given);
        missing && std::holds_alternative<CallWords>(words)) {
      words = std::move(*missing);
    }
    if (auto* refused = std::get_if<RefusedArgument>(&words)) {
      return ToolResult(RefusalEnvelope({.label = label,
                                         .profile = RefusalProfile(),
                                         .code = output::ErrorCode::InvalidArgument,
                                         .message = refused->message,
                                         .hint = "see the tool's inputSchema",
                                         .argument = refused->argument,
                                         .given = given.find(refused->argument)}));
    }
    auto& call = std::get<CallWords>(words);
    if (tool.destructive) {
      Gate gate = Consent(tool, label, given, call.confirmed, caller, consent, cancel);
      // The first round of a stateless question decides nothing yet.
      if (gate.path != "elicitation:asked") Audit(tool, given, caller, gate);
      if (gate.answer) return std::move(*gate.answer);
      if (gate.consented) call.words.emplace_back("--yes");
    }
    // No tool result, progress message or error carries the API key.
    runner::CallOptions opts{
        .consent_argument = "\"confirm\": true", .conceal_key = true, .cancel = cancel};
    // Following for new text only, the answer holds all of it, a window at a time.
    if (const json::Value* only = given.find("new_only");
        Waits(tool, given) && only != nullptr && only->is_bool() && only->as_bool()) {
      opts.gather_log = static_cast<uint64_t>(kAgentWindow);
    }
    // A follow answers, and reports progress, a window at a time.
    if (Waits(tool, given) && tool.windowed && given.find("max_bytes") == nullptr) {
      opts.log_window = static_cast<uint64_t>(kAgentWindow);
    }
    int64_t count = 0;
    std::mutex progressMu;  // one notification at a time, numbered in order
    std::string status = "waiting";
    // Each status change of a poll and each log text a follow round adds is
    // one progress notification.
    auto progress = [&](std::string message) {
      if (cancel != nullptr && cancel->Reason() != 0) return;  // nobody is listening
      std::lock_guard<std::mutex> lock(progressMu);
      json::Object params{{"progressToken", token}, {"progress", ++count}};
      params.set("message", std::move(message));
      Send(Notification("notifications/progress", std::move(params)));
    };
    std::optional<Heartbeat> heartbeat;
    if (!token.is_null()) {
      opts.on_status = [&](std::string_view line) {
        if (auto now = ReportedStatus(line)) {
          std::lock_guard<std::mutex> lock(progressMu);
          status = *now;
        }
        progress(std::string(line));
      };
      opts.on_log_delta = progress;
      if (Waits(tool, given)) {
        const json::Value* id = given.find("task_id");
        const std::string who =
            util::EscapeForTerminal(id != nullptr && id->is_string() ? id->as_string() : tool.name,
                                    util::TerminalLayout::Cell);
        heartbeat.emplace(opts_.heartbeat, [&, who](std::chrono::seconds elapsed) {
          std::string now;
          {
            std::lock_guard<std::mutex> lock(progressMu);
            now = status;
          }
          // A wait reports changes only: a status it never saw change is read once.
          if (now == "waiting") {
            const std::string read = Targets(tool, given, cancel).front().status;
            std::lock_guard<std::mutex> lock(progressMu);
            if (status == "waiting" && !read.empty()) status = read;
            now = status;
          }
          progress(who + ": " + now + ", " + std::to_string(elapsed.count()) + " s elapsed");
        });
      }
    }
    runner::CallResult result = runner_.Run(call.words, opts);
    heartbeat.reset();  // its last beat goes before the answer
    const int why = cancel != nullptr ? cancel->Reason() : 0;
    if (EndedByServer(why) && !result.envelope && result.text.empty() && !result.plain) {
      // Ended before its first round was read: nothing of the platform's to show.
      CallEnvelope env = RefusalEnvelope(
          {.label = label,
           .profile = RefusalProfile(),
           .code = output::ErrorCode::Interrupted,
           .message = "ended by " + util::SignalName(why) +
                      " as the server ends, before the first answer came; the request may have "
                      "reached the server",
           .hint = "call it again on a running server"});
      env.exit_status = result.exit_status;
      return ToolResult(std::move(env));
    }
    CallEnvelope env = EnvelopeOf(std::move(result), label);
    if (tool.listed) WindowList(env, call.item_offset, kAgentWindow);
    return ToolResult(std::move(env));
  }

  // Calls that may wait for longer than a host waits for an answer.
  static bool Waits(const Tool& tool, const json::Object& given) {
    if (tool.name == "task_wait") return true;
    const json::Value* follow = given.find("follow");
    return tool.name == "task_logs" && follow != nullptr && follow->is_bool() && follow->as_bool();
  }

  // The status a wait's change line ("t1: pending \u2192 running (12 s)") reports.
  static std::optional<std::string> ReportedStatus(std::string_view line) {
    static constexpr std::string_view kArrow = "\u2192 ";
    const size_t arrow = line.rfind(kArrow);
    if (arrow == std::string_view::npos) return std::nullopt;
    std::string_view rest = line.substr(arrow + kArrow.size());
    rest = rest.substr(0, rest.find(" ("));
    return util::EscapeForTerminal(util::TrimSpace(rest), util::TerminalLayout::Cell);
  }

  runner::Runner runner_;
  std::vector<Tool> tools_;
  std::map<std::string, size_t> byName_;
  ServerOptions opts_;
  Writer& out_;
  EraAdapter era_;
  ConsentSeal seal_;
  // Whether the line being handled holds a lone surrogate escape (the reader's
  // thread alone reads and writes it).
  bool lone_ = false;
  WaitHandles handles_{HandlesDir(), [](std::string_view line) {
                         std::fwrite(line.data(), 1, line.size(), stderr);
                         std::fflush(stderr);
                       }};

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<std::thread> workers_;
  size_t busy_ = 0;       // calls running on a worker
  size_t heldCalls_ = 0;  // places of --concurrency taken by calls running
  size_t heldWaits_ = 0;  // and those of the waits given as tasks, polling
  bool closing_ = false;
  // Polls end as they start, for this reason, once the server is ending; 0 before.
  int endedBy_ = 0;
  std::set<std::string> inFlight_;
  struct Running {
    json::Value id;
    std::shared_ptr<util::Cancel> cancel;
    bool poll = false;  // a follow or a wait
  };
  std::map<std::string, Running> running_;
  std::condition_variable finished_;
  // Waits given to the client as tasks, by task id.
  std::map<std::string, std::unique_ptr<Wait>> waits_;
  // Questions to the client awaiting an answer, by id as JSON text.
  uint64_t asked_ = 0;
  std::map<std::string, std::optional<json::Value>> asks_;
  std::condition_variable answered_;
};

// SIGTERM, SIGINT and SIGHUP end the server: read through a descriptor, so that
// reading stops at once and the calls in flight are answered before the exit.
int StopSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

// Whether a stop signal waits to be read on the descriptor.
bool Pending(int fd) {
  if (fd < 0) return false;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

// The stop signal waiting on the descriptor, read off it.
int TakeSignal(int fd) {
  signalfd_siginfo info{};
  if (fd >= 0 && ::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    return static_cast<int>(info.ssi_signo);
  }
  return SIGTERM;
}

}  // namespace

void ServeStream(int in, int out, std::vector<Tool> tools, cli::Args globals, TreeFactory tree) {
  Writer writer(out);
  ServerOptions opts;
  Server server(std::move(globals), std::move(tree), std::move(tools), opts, writer);
  LineReader reader(in, kMaxMessage);
  std::string line;
  for (;;) {
    const LineReader::Got got = reader.Next(line);
    if (got == LineReader::Got::End || got == LineReader::Got::Stopped) break;
    if (got == LineReader::Got::TooLong) {
      server.TooLong();
    } else if (!util::IsBlank(line)) {
      server.Handle(line);
    }
  }
  server.Drain();
}

std::unique_ptr<cli::Command> NewCommand(TreeFactory tree) {
  struct Flags {
    bool allowConfigWrites = false;
    std::string destructive;
    std::chrono::nanoseconds consentTtl{};
    std::chrono::nanoseconds heartbeat{};
    bool readOnly = false;
    std::vector<std::string> toolsets;
    std::vector<std::string> tools;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->use = "mcp";
  cmd->short_help = "Serve the commands as tools to an agent (MCP over stdin/stdout)";
  cmd->long_help =
      "Starts a Model Context Protocol server on standard input and output: one JSON-RPC "
      "message per line. Each command that works with the platform or reads the local "
      "settings is one tool (task info is task_info); a call runs the command in this "
      "process and returns its envelope, with _meta.exitStatus set to the exit status the "
      "command line would give. The global flags given here (--profile, --base-url, "
      "--api-key, --timeout, --retry, --concurrency, --log-file, --debug, --dry-run) hold for "
      "every call. Up to --concurrency calls run at once, each answered by its id; a wait "
      "answered with a task (tasks extension) holds, for as long as it polls, one of as many "
      "places "
      "of their own, so waits never hold back calls; a call or wait beyond its places waits for "
      "one before it runs. A call the "
      "client cancels ends at once and gets no answer. A destructive tool runs only with the "
      "consent --destructive names: ask (the default) puts the question, with what the call "
      "will do, to the person at the client through a form, and refuses when the client cannot "
      "show one; argument takes \"confirm\": true from the caller; refuse runs none. "
      "Commands that change the configuration or a stored key are tools only with "
      "--allow-config-writes. The tools offered are those of the toolsets named by --toolsets "
      "(core: the task lifecycle, wait and logs; batch: stopping and deleting many tasks; records: "
      "models, params, hyper-parameters, "
      "environment, chart data, notes and tags; catalogue: resources, images and storage; "
      "projects; config: the settings and the login; all: every one), default core, records "
      "and projects, and those named by --tools; --read-only leaves out every tool that "
      "changes something, even one named by --tools. A tool not offered is unknown to the "
      "server. Ends with status 0 at the end of input or on SIGTERM, after "
      "answering the calls in flight; the waits answered with a task end then.";
  cmd->example =
      "  quoll mcp\n"
      "  quoll mcp --read-only --toolsets core,catalogue\n"
      "  quoll mcp --allow-config-writes";
  cmd->exact_args = 0;
  // Each call runs the pre-run itself, with the configuration as it is then.
  cmd->needs_pre_run = false;
  cmd->BoolFlag(&f->allowConfigWrites, "allow-config-writes", false,
                "also offer the commands that change the configuration or a stored API key");
  cli::Flag& destructive = cmd->StringFlag(&f->destructive, "destructive", "ask",
                                           "who consents to a destructive tool: ask, argument or "
                                           "refuse");
  destructive.complete = [] {
    return cli::CompletionList{{"ask", "the person at the client, through a form"},
                               {"argument", "the caller, by \"confirm\": true"},
                               {"refuse", "nobody: destructive tools do not run"}};
  };
  cmd->DurationFlag(&f->consentTtl, "consent-ttl", std::chrono::minutes(10),
                    "how long a question put to the person stays answerable")
      .hidden = true;
  cmd->DurationFlag(&f->heartbeat, "heartbeat", std::chrono::seconds(10),
                    "how often a waiting call with a progressToken reports how it goes")
      .hidden = true;
  cmd->BoolFlag(&f->readOnly, "read-only", false, "offer only the tools that change nothing");
  cli::Flag& sets = cmd->StringListFlag(
      &f->toolsets, "toolsets",
      "comma-separated toolsets to offer: core, batch, records, catalogue, projects, config, "
      "all "
      "(default core,records,projects)");
  sets.complete_csv = true;
  sets.complete = [] {
    cli::CompletionList out;
    for (const std::string& n : ToolsetNames()) out.push_back({n, ""});
    out.push_back({"all", ""});
    return out;
  };
  cmd->StringListFlag(&f->tools, "tools", "comma-separated tools to offer, by name (task_logs)");
  cmd->run = [f, tree = std::move(tree)](cli::Command& self, const cli::Args&) -> Status {
    if (runner::InsideCall()) return Fail("mcp does not run inside mcp or batch");
    ServerOptions opts;
    if (f->destructive == "ask") {
      opts.destructive = DestructivePolicy::Ask;
    } else if (f->destructive == "argument") {
      opts.destructive = DestructivePolicy::Argument;
    } else if (f->destructive == "refuse") {
      opts.destructive = DestructivePolicy::Refuse;
    } else {
      // A choice not offered: a usage mistake, as below.
      const std::string line = "quoll mcp: invalid value " +
                               util::EscapeForTerminal(util::Quote(f->destructive)) +
                               " for --destructive: use ask, argument or refuse\n";
      std::fwrite(line.data(), 1, line.size(), self.Err());
      return std::unexpected(Error::Exit(2));
    }
    opts.consent_ttl = std::chrono::duration_cast<std::chrono::milliseconds>(f->consentTtl);
    opts.heartbeat = std::max(std::chrono::milliseconds(10),
                              std::chrono::duration_cast<std::chrono::milliseconds>(f->heartbeat));
    auto chosen = ChooseTools(
        MakeTools(self.Root(),
                  {.allow_config_writes = f->allowConfigWrites,
                   .confirm_argument = opts.destructive == DestructivePolicy::Argument}),
        {.read_only = f->readOnly, .toolsets = f->toolsets, .tools = f->tools});
    if (auto* why = std::get_if<std::string>(&chosen)) {
      // A usage mistake, said before any protocol starts.
      const std::string line = "quoll mcp: " + util::EscapeForTerminal(*why) + "\n";
      std::fwrite(line.data(), 1, line.size(), self.Err());
      return std::unexpected(Error::Exit(2));
    }
    // A person who typed it at a terminal learns what it is; a host starts it
    // with its input on a pipe.
    if (::isatty(STDIN_FILENO) == 1) {
      static constexpr std::string_view kAtTerminal =
          "quoll mcp: a Model Context Protocol server reading JSON-RPC messages on standard "
          "input; an agent host starts it as a command, e.g. {\"command\": \"quoll\", "
          "\"args\": [\"mcp\"]}\n";
      std::fwrite(kAtTerminal.data(), 1, kAtTerminal.size(), self.Err());
      std::fflush(self.Err());
    }
    // Only protocol goes to standard output: anything else the process writes
    // there by mistake lands on standard error instead.
    int protocol = ::dup(STDOUT_FILENO);
    if (protocol < 0) return Fail("mcp: cannot reserve standard output");
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int stop = StopSignalFd();

    opts.allow_config_writes = f->allowConfigWrites;
    opts.version = self.Root().version;
    // As many calls at once as one call's --all would use: flag, QUOLL_CONCURRENCY,
    // profile, default. Settings that cannot be read leave it to each call to say so.
    if (auto r = runner::ResolveSettings(self)) {
      opts.concurrency = static_cast<size_t>(std::max<int64_t>(1, r->profile.Concurrency));
    }
    opts.runner = &self;
    const cli::Flag* logFile = self.LookupFlag("log-file");
    const cli::Flag* debug = self.LookupFlag("debug");
    auto logger = log::New(logFile != nullptr && logFile->str != nullptr ? *logFile->str : "",
                           debug != nullptr && debug->boolean != nullptr && *debug->boolean);
    if (!logger) return Fail("init logger failed: " + logger.error().text());
    opts.audit = logger->logger.get();
    // Closes the log file once the server below is gone.
    struct Closer {
      std::function<void()> close;
      ~Closer() {
        if (close) close();
      }
    } closer{logger->closer};
    Writer out(protocol);
    Server server(runner::PassedGlobalFlags(self), tree,
                  std::move(std::get<std::vector<Tool>>(chosen)), opts, out);
    LineReader in(STDIN_FILENO, kMaxMessage, stop);
    in.WatchOutput(protocol);
    std::string line;
    for (;;) {
      LineReader::Got got = in.Next(line);
      if (got == LineReader::Got::OutputClosed || out.Broken()) {
        // As the command line ends on a closed pipe: nothing more is read or run.
        server.Abandon();
        return std::unexpected(Error::Exit(1));
      }
      if (got == LineReader::Got::Stopped) {
        // Calls still running after the grace are left behind: the process ends.
        if (!server.Stop(std::chrono::seconds(5), TakeSignal(stop))) std::_Exit(0);
        return {};
      }
      if (got == LineReader::Got::End) break;
      if (got == LineReader::Got::TooLong) {
        server.TooLong();
        continue;
      }
      if (util::IsBlank(line)) continue;
      server.Handle(line);
    }
    // A stop signal still ends the server while it finishes the calls taken.
    if (!server.Drain([stop] { return Pending(stop); })) {
      if (!server.Stop(std::chrono::seconds(5), TakeSignal(stop))) std::_Exit(0);
      return {};
    }
    if (out.Broken()) return std::unexpected(Error::Exit(1));
    return {};
  };
  return cmd;
}

}  // namespace quoll::commands::mcp
