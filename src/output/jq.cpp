#include "output/jq.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <mutex>

// libjq's value type and kinds as its 1.6 header (libjq-dev) declares them.
// They are restated here because the header defines a function that calls into
// the library, which would tie the binary to libjq at link time.
enum jv_kind {
  JV_KIND_INVALID,
  JV_KIND_NULL,
  JV_KIND_FALSE,
  JV_KIND_TRUE,
  JV_KIND_NUMBER,
  JV_KIND_STRING,
  JV_KIND_ARRAY,
  JV_KIND_OBJECT
};
struct jv_refcnt;
struct jv {
  unsigned char kind_flags;
  unsigned char pad_;
  unsigned short offset;
  int size;
  union {
    jv_refcnt* ptr;
    double number;
  } u;
};
struct jq_state;
using jq_msg_cb = void (*)(void*, jv);
using jq_input_cb = jv (*)(jq_state*, void*);

#include "json/codec.hpp"
#include "json/filter.hpp"
#include "util/dynlib.hpp"
#include "util/expected.hpp"

namespace quoll::output {
namespace {

// The libjq entry points used here, resolved with dlsym.
struct JqAPI {
  jq_state* (*init)();
  void (*teardown)(jq_state**);
  void (*set_error_cb)(jq_state*, jq_msg_cb, void*);
  void (*set_debug_cb)(jq_state*, jq_msg_cb, void*);
  void (*set_input_cb)(jq_state*, jq_input_cb, void*);
  int (*compile)(jq_state*, const char*);
  void (*start)(jq_state*, jv, int);
  jv (*next)(jq_state*);
  int (*halted)(jq_state*);
  jv (*get_exit_code)(jq_state*);
  jv (*get_error_message)(jq_state*);
  jv_kind (*get_kind)(jv);
  jv (*copy)(jv);
  void (*free)(jv);
  jv (*invalid)();
  jv (*invalid_get_msg)(jv);
  int (*invalid_has_msg)(jv);
  jv (*null)();
  jv (*jtrue)();
  jv (*jfalse)();
  jv (*number)(double);
  double (*number_value)(jv);
  jv (*array)();
  int (*array_length)(jv);
  jv (*array_get)(jv, int);
  jv (*array_append)(jv, jv);
  jv (*string_sized)(const char*, int);
  int (*string_length_bytes)(jv);
  const char* (*string_value)(jv);
  jv (*object)();
  jv (*object_set)(jv, jv, jv);
  int (*object_iter)(jv);
  int (*object_iter_next)(jv, int);
  int (*object_iter_valid)(jv, int);
  jv (*object_iter_key)(jv, int);
  jv (*object_iter_value)(jv, int);
  jv (*dump_string)(jv, int);
};

struct Loaded {
  JqAPI api{};
  bool ok = false;
  std::string err;
};

Loaded LoadOnce() {
  Loaded l;
  util::DynLib lib("libjq.so.1", "libjq");
  JqAPI& a = l.api;
  l.ok =
      lib.Resolve("jq_init", a.init) && lib.Resolve("jq_teardown", a.teardown) &&
      lib.Resolve("jq_set_error_cb", a.set_error_cb) &&
      lib.Resolve("jq_set_debug_cb", a.set_debug_cb) &&
      lib.Resolve("jq_set_input_cb", a.set_input_cb) && lib.Resolve("jq_compile", a.compile) &&
      lib.Resolve("jq_start", a.start) && lib.Resolve("jq_next", a.next) &&
      lib.Resolve("jq_halted", a.halted) && lib.Resolve("jq_get_exit_code", a.get_exit_code) &&
      lib.Resolve("jq_get_error_message", a.get_error_message) &&
      lib.Resolve("jv_get_kind", a.get_kind) && lib.Resolve("jv_copy", a.copy) &&
      lib.Resolve("jv_free", a.free) && lib.Resolve("jv_invalid", a.invalid) &&
      lib.Resolve("jv_invalid_get_msg", a.invalid_get_msg) &&
      lib.Resolve("jv_invalid_has_msg", a.invalid_has_msg) && lib.Resolve("jv_null", a.null) &&
      lib.Resolve("jv_true", a.jtrue) && lib.Resolve("jv_false", a.jfalse) &&
      lib.Resolve("jv_number", a.number) && lib.Resolve("jv_number_value", a.number_value) &&
      lib.Resolve("jv_array", a.array) && lib.Resolve("jv_array_length", a.array_length) &&
      lib.Resolve("jv_array_get", a.array_get) && lib.Resolve("jv_array_append", a.array_append) &&
      lib.Resolve("jv_string_sized", a.string_sized) &&
      lib.Resolve("jv_string_length_bytes", a.string_length_bytes) &&
      lib.Resolve("jv_string_value", a.string_value) && lib.Resolve("jv_object", a.object) &&
      lib.Resolve("jv_object_set", a.object_set) && lib.Resolve("jv_object_iter", a.object_iter) &&
      lib.Resolve("jv_object_iter_next", a.object_iter_next) &&
      lib.Resolve("jv_object_iter_valid", a.object_iter_valid) &&
      lib.Resolve("jv_object_iter_key", a.object_iter_key) &&
      lib.Resolve("jv_object_iter_value", a.object_iter_value) &&
      lib.Resolve("jv_dump_string", a.dump_string);
  if (!l.ok) l.err = lib.error();
  return l;
}

const JqAPI* LoadJq(std::string* err) {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = LoadOnce(); });
  if (!loaded.ok) {
    *err = loaded.err;
    return nullptr;
  }
  return &loaded.api;
}

JqProblem LibraryMissing(const std::string& why) {
  return {"--jq needs the jq library libjq.so.1, which could not be loaded (" + why + ")",
          "install the Debian package libjq1 (apt-get install libjq1)"};
}

// Largest magnitude up to which every integer has an exact double.
constexpr double kExactLimit = 9007199254740992.0;  // 2^53

// The text of a message from the library, which takes the message. One that is
// not a string is shown as its JSON text followed by `nonString`.
std::string TakeMessage(const JqAPI& a, jv msg, std::string_view nonString) {
  if (a.get_kind(msg) == JV_KIND_STRING) {
    std::string text = a.string_value(msg);
    a.free(msg);
    return text;
  }
  jv s = a.dump_string(msg, 0);
  std::string text = std::string(a.string_value(s)).append(nonString);
  a.free(s);
  return text;
}

// The first word of the expression, past white space and comments: import,
// include and module directives make the library read files, which --jq does not.
bool AsksForModules(std::string_view expr) {
  size_t p = 0;
  for (;;) {
    while (p < expr.size() &&
           (expr[p] == ' ' || expr[p] == '\t' || expr[p] == '\n' || expr[p] == '\r')) {
      ++p;
    }
    if (p < expr.size() && expr[p] == '#') {
      while (p < expr.size() && expr[p] != '\n') ++p;
      continue;
    }
    break;
  }
  size_t e = p;
  while (e < expr.size() &&
         (std::isalnum(static_cast<unsigned char>(expr[e])) != 0 || expr[e] == '_')) {
    ++e;
  }
  const std::string_view word = expr.substr(p, e - p);
  return word == "import" || word == "include" || word == "module";
}

// Whether a number literal a double cannot be trusted with (an integer of
// magnitude 2^53 or more, digits its double does not keep) stands in the
// expression outside strings and comments, as the library's lexer reads numbers.
bool HoldsWideLiteral(std::string_view e) {
  auto identChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$' || c == '@';
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Parentheses open inside each string interpolation \( ... ): at 0 the
  // interpolation closes and the string goes on.
  std::vector<int> interpolations;
  size_t p = 0;
  auto inString = [&] {  // from just inside a string to past its end or into \(
    while (p < e.size()) {
      const char c = e[p++];
      if (c == '"') return;
      if (c == '\\' && p < e.size()) {
        if (e[p++] == '(') {
          interpolations.push_back(0);
          return;
        }
      }
    }
  };
  while (p < e.size()) {
    const char c = e[p];
    if (c == '#') {
      while (p < e.size() && e[p] != '\n') ++p;
    } else if (c == '"') {
      ++p;
      inString();
    } else if (c == '(' && !interpolations.empty()) {
      ++interpolations.back();
      ++p;
    } else if (c == ')' && !interpolations.empty()) {
      ++p;
      if (interpolations.back()-- == 0) {
        interpolations.pop_back();
        inString();
      }
    } else if (identChar(c) && !digit(c)) {
      while (p < e.size() && (identChar(e[p]) || e[p] == ':')) ++p;
    } else if (digit(c) || (c == '.' && p + 1 < e.size() && digit(e[p + 1]))) {
      const size_t start = p;
      while (p < e.size() && digit(e[p])) ++p;
      bool integer = true;
      if (p < e.size() && e[p] == '.') {
        integer = false;
        ++p;
        while (p < e.size() && digit(e[p])) ++p;
      }
      if (p < e.size() && (e[p] == 'e' || e[p] == 'E')) {
        size_t q = p + 1;
        if (q < e.size() && (e[q] == '+' || e[q] == '-')) ++q;
        if (q < e.size() && digit(e[q])) {
          integer = false;
          p = q;
          while (p < e.size() && digit(e[p])) ++p;
        }
      }
      if (!integer) {
        // 1790000000000000002.0 is as wide as 1790000000000000002.
        if (json::NumberLiteralIsWide(e.substr(start, p - start))) return true;
        continue;
      }
      std::string_view digits = e.substr(start, p - start);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() > 16 || (digits.size() == 16 && digits >= "9007199254740992")) {
        return true;
      }
    } else {
      ++p;
    }
  }
  return false;
}

// Whether the expression names a builtin that reads numbers out of text
// (tonumber, fromjson); a mention inside a string counts too.
bool ReadsNumbersFromText(std::string_view e) {
  for (std::string_view word : {"tonumber", "fromjson"}) {
    for (size_t at = e.find(word); at != std::string_view::npos; at = e.find(word, at + 1)) {
      auto ident = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
      };
      const size_t end = at + word.size();
      if ((at == 0 || !ident(e[at - 1])) && (end == e.size() || !ident(e[end]))) return true;
    }
  }
  return false;
}

// Whether a string holds a number of magnitude 2^53 or more: a run of digits,
// with a fraction or an exponent, as tonumber and fromjson would read it.
bool TextHoldsWideNumber(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t p = 0; p < s.size();) {
    if (!digit(s[p])) {
      ++p;
      continue;
    }
    const size_t start = p;
    while (p < s.size() && digit(s[p])) ++p;
    if (p + 1 < s.size() && s[p] == '.' && digit(s[p + 1])) {
      ++p;
      while (p < s.size() && digit(s[p])) ++p;
    }
    if (p + 1 < s.size() && (s[p] == 'e' || s[p] == 'E')) {
      size_t q = p + 1;
      if (q < s.size() && (s[q] == '+' || s[q] == '-')) ++q;
      if (q < s.size() && digit(s[q])) {
        p = q;
        while (p < s.size() && digit(s[p])) ++p;
      }
    }
    if (json::NumberLiteralIsWide(s.substr(start, p - start))) return true;
  }
  return false;
}

// Whether some value of the tree, at any depth, satisfies `pred`; without
// recursion, as trees may nest deep.
template <class Pred>
bool AnyInTree(const json::Value& root, const Pred& pred) {
  std::vector<const json::Value*> todo{&root};
  while (!todo.empty()) {
    const json::Value* v = todo.back();
    todo.pop_back();
    if (pred(*v)) return true;
    if (v->is_array()) {
      for (const json::Value& e : v->as_array()) todo.push_back(&e);
    } else if (v->is_object()) {
      for (const auto& m : v->as_object()) todo.push_back(&m.second);
    }
  }
  return false;
}

// Whether any string of the tree holds such a number.
bool StringsHoldWideNumber(const json::Value& root) {
  return AnyInTree(root, [](const json::Value& v) {
    return v.is_string() && TextHoldsWideNumber(v.as_string());
  });
}

// Keeps quoll's own secret out of what the library shows as $ENV and env: a
// filter may come from someone else (an agent's instructions), the key is ours.
class HiddenSecrets {
 public:
  HiddenSecrets() {
    if (const char* v = std::getenv(kName)) {
      saved_ = v;
      ::unsetenv(kName);
    }
  }
  ~HiddenSecrets() {
    if (saved_) ::setenv(kName, saved_->c_str(), 1);
  }
  HiddenSecrets(const HiddenSecrets&) = delete;
  HiddenSecrets& operator=(const HiddenSecrets&) = delete;

 private:
  static constexpr const char* kName = "QUOLL_API_KEY";
  std::optional<std::string> saved_;
};

}  // namespace

struct JqFilter::Impl {
  std::string expr;
  std::optional<json::PathFilter> native;
  const JqAPI* api = nullptr;
  jq_state* state = nullptr;
  std::string messages;  // compile errors reported through the callback
  std::string debug;     // lines written by `debug` during a run
  // The expression holds a number literal a double cannot be trusted with.
  bool wideLiteral = false;
  // The expression reads numbers out of strings.
  bool readsNumbers = false;
  // ToJv met an integer of magnitude 2^53 or more.
  bool wideInput = false;

  ~Impl() {
    if (state != nullptr) api->teardown(&state);
  }

  static void OnError(void* self, jv msg) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->messages.empty()) impl->messages += "; ";
    impl->messages += TakeMessage(*impl->api, msg, "");
  }

  // `debug` writes ["DEBUG:",<value>] as one line.
  static void OnDebug(void* self, jv value) {
    auto* impl = static_cast<Impl*>(self);
    json::Array line;
    line.emplace_back("DEBUG:");
    line.push_back(impl->FromJv(value));
    impl->debug += json::Encode(json::Value(std::move(line)));
    impl->debug += '\n';
  }

  // A run has exactly one input: `input` finds no more, as jq with one input
  // does (its error reads "break"), and `inputs` is empty.
  static jv NoMoreInput(jq_state* /*state*/, void* self) {
    return static_cast<Impl*>(self)->api->invalid();
  }

  // Loads the library and compiles the expression, once.
  std::optional<JqProblem> EnsureCompiled() {
    if (state != nullptr) return std::nullopt;
    std::string err;
    api = LoadJq(&err);
    if (api == nullptr) return LibraryMissing(err);
    state = api->init();
    if (state == nullptr) return JqProblem{"init libjq failed", ""};
    // Every callback is set: libjq leaves the ones it is not given uninitialised.
    api->set_error_cb(state, &Impl::OnError, this);
    api->set_debug_cb(state, &Impl::OnDebug, this);
    api->set_input_cb(state, &Impl::NoMoreInput, this);
    const HiddenSecrets hidden;
    if (!api->compile(state, expr.c_str())) {
      return JqProblem{
          "invalid --jq expression: " + (messages.empty() ? "jq: compile error" : messages),
          "check the jq syntax of --jq"};
    }
    return std::nullopt;
  }

  jv ToJv(const json::Value& v) {
    const JqAPI& a = *api;
    switch (v.kind()) {
      case json::Kind::Null:
        return a.null();
      case json::Kind::Bool:
        return v.as_bool() ? a.jtrue() : a.jfalse();
      case json::Kind::Int:
      case json::Kind::Uint: {
        const double d = v.as_double();
        wideInput = wideInput || std::fabs(d) >= kExactLimit;
        return a.number(d);
      }
      case json::Kind::Double:
        // Run judged these from the text, or refused the tree's.
        return a.number(v.as_double());
      case json::Kind::String: {
        const std::string& s = v.as_string();
        return a.string_sized(s.data(), static_cast<int>(s.size()));
      }
      case json::Kind::Array: {
        jv out = a.array();
        for (const json::Value& e : v.as_array()) out = a.array_append(out, ToJv(e));
        return out;
      }
      case json::Kind::Object: {
        jv out = a.object();
        for (const auto& [k, e] : v.as_object()) {
          out = a.object_set(out, a.string_sized(k.data(), static_cast<int>(k.size())), ToJv(e));
        }
        return out;
      }
    }
    return a.null();
  }

  // Takes ownership of j.
  json::Value FromJv(jv j) {
    const JqAPI& a = *api;
    json::Value out;
    switch (a.get_kind(j)) {
      case JV_KIND_TRUE:
        out = json::Value(true);
        break;
      case JV_KIND_FALSE:
        out = json::Value(false);
        break;
      case JV_KIND_NUMBER: {
        // The double the library computed: its inputs were all exact doubles.
        // Past the largest double it prints the largest.
        const double d = a.number_value(j);
        out = json::Value(std::isinf(d) ? std::copysign(std::numeric_limits<double>::max(), d) : d);
        break;
      }
      case JV_KIND_STRING: {
        const char* p = a.string_value(j);
        int n = a.string_length_bytes(a.copy(j));
        out = json::Value(std::string(p, static_cast<size_t>(n)));
        break;
      }
      case JV_KIND_ARRAY: {
        json::Array arr;
        int n = a.array_length(a.copy(j));
        arr.reserve(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) arr.push_back(FromJv(a.array_get(a.copy(j), i)));
        out = json::Value(std::move(arr));
        break;
      }
      case JV_KIND_OBJECT: {
        json::Object obj;
        for (int it = a.object_iter(j); a.object_iter_valid(j, it);
             it = a.object_iter_next(j, it)) {
          jv key = a.object_iter_key(j, it);
          std::string k(a.string_value(key),
                        static_cast<size_t>(a.string_length_bytes(a.copy(key))));
          a.free(key);
          obj.set(std::move(k), FromJv(a.object_iter_value(j, it)));
        }
        out = json::Value(std::move(obj));
        break;
      }
      default:
        break;  // null (invalid values never reach here)
    }
    a.free(j);
    return out;
  }

  // Why the library does not get the filter: `where` (the input or the
  // expression) holds a number the library's doubles cannot hold.
  Result<JqOutput> Refuse(std::string_view where) const {
    std::string m = native ? "quoll's own evaluation of this filter stopped on this input (an "
                             "error, or a number it cannot keep exact), which it leaves to the jq "
                             "library"
                           : "this filter is not one quoll evaluates itself";
    m += ", and ";
    m += where;
    m += " holds an integer of magnitude 2^53 or more, beyond which the jq library's doubles "
         "cannot tell integers apart, or a number with more digits than a double keeps, which "
         "they would round, so the filter was not run (its answer could be wrong); "
         "quoll evaluates exactly: ";
    m += json::PathFilter::kExactForms;
    return Fail(m);
  }

  Result<JqOutput> RunLibrary(const json::Value& input) {
    if (auto problem = EnsureCompiled()) return Fail(problem->message);
    const JqAPI& a = *api;
    if (wideLiteral) return Refuse("the expression");
    // The library would read such text into a double of its own.
    if (readsNumbers && StringsHoldWideNumber(input)) {
      return Refuse("the text it reads numbers from (tonumber, fromjson)");
    }
    wideInput = false;
    jv in = ToJv(input);
    if (wideInput) {
      a.free(in);
      return Refuse("the input");
    }
    debug.clear();
    JqOutput result;
    const HiddenSecrets hidden;
    a.start(state, in, 0);
    for (;;) {
      jv r = a.next(state);
      if (a.get_kind(r) == JV_KIND_INVALID) {
        if (a.invalid_has_msg(a.copy(r))) {
          return Fail(TakeMessage(a, a.invalid_get_msg(r), " (not a string)"));
        }
        a.free(r);
        if (a.halted(state) != 0) result.halt = TakeHalt();
        break;
      }
      json::Value v = FromJv(r);
      if (v.is_string()) {
        result.lines.push_back(std::move(v.as_string()));
      } else {
        result.lines.push_back(json::Encode(v));
      }
    }
    result.debug = std::move(debug);
    return result;
  }

  // halt: status 0 and no text; halt_error: its status (5 by default) and its input.
  JqOutput::Halt TakeHalt() {
    const JqAPI& a = *api;
    JqOutput::Halt h;
    jv code = a.get_exit_code(state);
    const jv_kind ck = a.get_kind(code);
    h.status = ck == JV_KIND_INVALID  ? 0
               : ck == JV_KIND_NUMBER ? static_cast<int>(a.number_value(code))
                                      : 5;
    a.free(code);
    jv msg = a.get_error_message(state);
    const jv_kind mk = a.get_kind(msg);
    if (mk == JV_KIND_STRING) {
      h.message.assign(a.string_value(msg),
                       static_cast<size_t>(a.string_length_bytes(a.copy(msg))));
      a.free(msg);
    } else if (mk == JV_KIND_INVALID || mk == JV_KIND_NULL) {
      a.free(msg);
    } else {
      h.message = json::Encode(FromJv(msg)) + "\n";
    }
    return h;
  }

  Result<JqOutput> RunRaw(const json::RawValue& input) {
    JqOutput out;
    if (native && native->Run(input, out.lines)) return out;
    // Not ours to run, or jq would raise an error: the library decides, with its
    // own messages, unless it would compute with integers it cannot hold.
    if (!wideLiteral && json::RawHoldsWideInteger(input)) return Refuse("the input");
    return RunLibrary(json::RawDecode(input));
  }
};

std::expected<std::unique_ptr<JqFilter>, JqProblem> JqFilter::Compile(std::string_view expr,
                                                                      JqEngine engine) {
  if (AsksForModules(expr)) {
    return std::unexpected(JqProblem{
        "invalid --jq expression: import, include and module directives are not supported "
        "(--jq reads no jq modules)",
        "write the definitions you need into the expression itself"});
  }
  std::unique_ptr<JqFilter> f(new JqFilter());
  f->impl_ = std::make_unique<Impl>();
  Impl& impl = *f->impl_;
  impl.expr = std::string(expr);
  impl.wideLiteral = HoldsWideLiteral(expr);
  impl.readsNumbers = ReadsNumbersFromText(expr);
  if (engine == JqEngine::Auto) impl.native = json::PathFilter::Parse(expr);
  if (impl.native) return f;
  if (auto problem = impl.EnsureCompiled()) return std::unexpected(std::move(*problem));
  return f;
}

JqFilter::~JqFilter() = default;

bool JqFilter::ReadsRaw() const { return impl_->native.has_value(); }

namespace {

// Whether a tree holds a double of magnitude 2^53 or more: perhaps one written
// 1790000000000000002.0, whose digits are lost. An integer literal beyond 64 bits
// kept its digits, which the tree's text carries to the filter.
bool HoldsWideDouble(const json::Value& root) {
  return AnyInTree(root, [](const json::Value& v) {
    return v.kind() == json::Kind::Double && v.integer_digits() == nullptr &&
           std::fabs(v.as_double()) >= kExactLimit;
  });
}

}  // namespace

Result<JqOutput> JqFilter::Run(const json::Value& input) {
  Impl& impl = *impl_;
  if (HoldsWideDouble(input)) {
    return Fail(
        "the input holds a number of magnitude 2^53 or more that was read as a double before "
        "the filter ran, so its digits may not be the server's; the filter was not run");
  }
  if (!impl.native) return impl.RunLibrary(input);
  // Small local results: as text, so both kinds of input run the same way.
  const std::string text = json::Encode(input);
  json::RawIndex index;
  if (!json::IndexRaw(text, index)) return impl.RunLibrary(input);
  return impl.RunRaw(json::RawRoot(text, index));
}

Result<JqOutput> JqFilter::Run(const json::RawValue& input) { return impl_->RunRaw(input); }

}  // namespace quoll::output
