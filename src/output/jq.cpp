#include "output/jq.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <unordered_map>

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

#include "json/codec.hpp"
#include "util/dynlib.hpp"

namespace quoll::output {
namespace {

// The libjq entry points used here, resolved with dlsym.
struct JqAPI {
  jq_state* (*init)();
  void (*teardown)(jq_state**);
  void (*set_error_cb)(jq_state*, jq_msg_cb, void*);
  int (*compile)(jq_state*, const char*);
  void (*start)(jq_state*, jv, int);
  jv (*next)(jq_state*);
  jv_kind (*get_kind)(jv);
  jv (*copy)(jv);
  void (*free)(jv);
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
      lib.Resolve("jq_set_error_cb", a.set_error_cb) && lib.Resolve("jq_compile", a.compile) &&
      lib.Resolve("jq_start", a.start) && lib.Resolve("jq_next", a.next) &&
      lib.Resolve("jv_get_kind", a.get_kind) && lib.Resolve("jv_copy", a.copy) &&
      lib.Resolve("jv_free", a.free) && lib.Resolve("jv_invalid_get_msg", a.invalid_get_msg) &&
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

}  // namespace

struct JqFilter::Impl {
  const JqAPI* api = nullptr;
  jq_state* state = nullptr;
  std::string messages;  // compile errors reported through the callback
  // Integers of the input that lose digits as doubles, by the double they became.
  std::unordered_map<uint64_t, json::Value> wide;

  static void OnError(void* self, jv msg) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->messages.empty()) impl->messages += "; ";
    impl->messages += TakeMessage(*impl->api, msg, "");
  }

  jv ToJv(const json::Value& v) {
    const JqAPI& a = *api;
    switch (v.kind()) {
      case json::Kind::Null:
        return a.null();
      case json::Kind::Bool:
        return v.as_bool() ? a.jtrue() : a.jfalse();
      case json::Kind::Int:
      case json::Kind::Uint:
      case json::Kind::Double: {
        double d = v.as_double();
        if (v.kind() != json::Kind::Double && std::fabs(d) >= kExactLimit) {
          wide.try_emplace(std::bit_cast<uint64_t>(d), v.kind() == json::Kind::Int
                                                           ? json::Value(v.as_int())
                                                           : json::Value(v.as_uint()));
        }
        return a.number(d);
      }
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
        double d = a.number_value(j);
        auto it = wide.find(std::bit_cast<uint64_t>(d));
        out = it != wide.end() ? CopyNumber(it->second) : json::Value(d);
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

  static json::Value CopyNumber(const json::Value& v) {
    return v.kind() == json::Kind::Int ? json::Value(v.as_int()) : json::Value(v.as_uint());
  }
};

Result<std::unique_ptr<JqFilter>> JqFilter::Compile(std::string_view expr) {
  std::string err;
  const JqAPI* api = LoadJq(&err);
  if (api == nullptr) return Fail(err);
  std::unique_ptr<JqFilter> f(new JqFilter());
  f->impl_ = std::make_unique<Impl>();
  Impl& impl = *f->impl_;
  impl.api = api;
  impl.state = api->init();
  if (impl.state == nullptr) return Fail("init libjq failed");
  api->set_error_cb(impl.state, &Impl::OnError, &impl);
  std::string text(expr);
  if (!api->compile(impl.state, text.c_str())) {
    std::string msg = impl.messages.empty() ? "jq: compile error" : impl.messages;
    return Fail(msg);
  }
  return f;
}

JqFilter::~JqFilter() {
  if (impl_ && impl_->state != nullptr) impl_->api->teardown(&impl_->state);
}

Result<std::vector<std::string>> JqFilter::Run(const json::Value& input) {
  Impl& impl = *impl_;
  const JqAPI& a = *impl.api;
  impl.wide.clear();
  a.start(impl.state, impl.ToJv(input), 0);
  std::vector<std::string> lines;
  for (;;) {
    jv r = a.next(impl.state);
    if (a.get_kind(r) == JV_KIND_INVALID) {
      if (!a.invalid_has_msg(a.copy(r))) {
        a.free(r);
        break;
      }
      return Fail(TakeMessage(a, a.invalid_get_msg(r), " (not a string)"));
    }
    json::Value v = impl.FromJv(r);
    if (v.is_string()) {
      lines.push_back(std::move(v.as_string()));
    } else {
      lines.push_back(json::Encode(v));
    }
  }
  return lines;
}

}  // namespace quoll::output
