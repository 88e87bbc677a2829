#pragma once
// Records, enums and tagged variants: declared once as a field table, read
// from JSON text or from a parsed nlohmann::json, written compact or pretty.
//
// ---------------------------------------------------------------- Usage ----
//
// 1. A record is a plain struct. Declare its field table with the hook
//    `json_record(qox::json::Tag<T>)` in the record's own namespace (found by
//    argument-dependent lookup). Declare it in the header and define it in a
//    .cpp, so that the reading code is compiled once:
//
//      // chat_note.h
//      struct ChatNote {
//        std::string cwd;
//        std::string title;
//        std::uint64_t at = 0;
//        std::optional<std::string> group;
//      };
//      const qox::json::RecordDesc<ChatNote>& json_record(qox::json::Tag<ChatNote>);
//
//      // chat_note.cpp
//      const qox::json::RecordDesc<ChatNote>& json_record(qox::json::Tag<ChatNote>) {
//        using namespace qox::json;
//        static const auto desc = record<ChatNote>("ChatNote",     // "struct ChatNote"
//            required<&ChatNote::cwd>("cwd"),                      // absent: missing field
//            defaulted<&ChatNote::title>("title"),                 // absent: T{}'s value
//            defaulted<&ChatNote::at>("at", 7),                    // absent: 7
//            optional<&ChatNote::group>("group").omit_if_none());  // null/absent: none
//        return desc;
//      }
//
//    Fields are listed in declaration order: it is the key order of the
//    writer and the value order of the array form ("struct ChatNote with 4
//    elements" is made from the name and the number of fields). A record
//    whose error texts say something else than "struct <Name>" takes
//    `record_named<T>("struct Saved", "struct Saved with 2 elements", …)`;
//    a struct variant of a tagged enum takes `struct_variant<T>("Trigger::Panel", …)`.
//
//    Reading rules per field:
//      required<&T::m>(key)      absent key: "missing field `key`"; array form
//                                that ends before it: "invalid length i, …".
//      defaulted<&T::m>(key[, v]) absent key (or array form ended): the value
//                                of a default-constructed T, or v. Null is an
//                                invalid type unless m is a std::optional.
//      optional<&T::m>(key)      m is std::optional<X>: null and an absent key
//                                give none; still a needed element of the
//                                array form (where it may be null).
//    Writing rules: every field is written, none as null, unless
//      .omit_if_none()   leaves the key out when the optional is none;
//      .omit_if_empty()  leaves the key out when the text/list/map is empty.
//
// 2. Field kinds follow the member's C++ type:
//      std::string (text), bool, std::uint8_t/16/32/64, std::int32_t/64
//      ("u16", "i64"... in errors; out of range is an invalid value, a
//      fraction an invalid type), double (f64: any number; written 50.0),
//      std::optional<X> (X or null), std::vector<X> (list), std::map<K, X> /
//      std::unordered_map<K, X> with K std::string or an enum (map; a key met
//      twice keeps the later value), nested records, enums, tagged variants,
//      and nlohmann::json (any value, kept as parsed).
//
// 3. An enum without data (index order = declaration order):
//      enum class Provider : std::uint8_t { supabase, vercel };
//      const qox::json::EnumDesc& json_enum(qox::json::Tag<Provider>);
//      // .cpp
//      const qox::json::EnumDesc& json_enum(qox::json::Tag<Provider>) {
//        static const qox::json::EnumDesc desc{{"supabase", "vercel"}};
//        return desc;
//      }
//    Read from a string or from {"name": null}; written as the string.
//
// 4. A tagged variant: a std::variant whose JSON object names its variant in
//    a tag key ("kind") that may stand anywhere among the members:
//      struct Manual {};                                  // unit variant: no hook
//      struct Panel { std::string what, target; };        // struct variant
//      const qox::json::RecordDesc<Panel>& json_record(qox::json::Tag<Panel>);
//        // = struct_variant<Panel>("Trigger::Panel", required<&Panel::what>("what"), …)
//      using Trigger = std::variant<Manual, Panel>;
//      const qox::json::TaggedDesc<Trigger>& json_tagged(qox::json::Tag<Trigger>);
//        // = tagged<Trigger>("Trigger", "kind", {"manual", "panel"})
//    Written {"kind":"panel","what":…,"target":…}; a unit variant ignores
//    every other member. The array form puts the variant name first.
//    Declare json_tagged in the namespace of the alternatives: lookup finds
//    it through the variant's template arguments. Errors inside the chosen
//    variant's body are placed after the record that holds the variant.
//
// 5. Entry points:
//      qox::Result<T> read<T>(text)        errors end " at line L column C"
//      qox::Result<T> from_value<T>(json)  same rules and texts, no position
//      std::string write<T>(v, Style::compact | Style::pretty)
//      nlohmann::json to_value<T>(v)       (ordered_json: to_ordered_value)
//    For free-form values: parse(text) and write_value(json, style) (value.h)
//    keep the same syntax errors and the same number and string layout.
//    A document that fails anywhere is not used at all. Records that are
//    only written (command results) use the same tables. Worked examples:
//    records/args.cpp (Message, Request, Policy, Pref, ChatNote) and
//    records/enums.cpp (AgentKind, Provider).
// ---------------------------------------------------------------------------
#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/result.h"

namespace qox::json {

/// Names a type for the hooks json_record / json_enum / json_tagged.
template <class T>
struct Tag {};

/// How an absent key (or an array form that ended early) is taken.
enum class Presence : std::uint8_t { required, defaulted, optional };
/// When the writer leaves a key out.
enum class Omit : std::uint8_t { never, if_none, if_empty };

/// One field of a record's table, with its operations bound to the member.
struct FieldDesc {
  std::string key;
  Presence presence = Presence::required;
  Omit omit = Omit::never;
  void (*read)(TextReader&, void*) = nullptr;
  void (*from)(const nlohmann::json&, void*) = nullptr;
  void (*write)(Writer&, const void*) = nullptr;
  void (*to)(nlohmann::json&, const void*) = nullptr;
  void (*to_ordered)(nlohmann::ordered_json&, const void*) = nullptr;
  bool (*is_none)(const void*) = nullptr;
  bool (*is_empty)(const void*) = nullptr;
  void (*reset)(void*) = nullptr;  // sets an optional member to none
  std::function<void(void*)> fill_default;  // empty: keep the member as constructed

  /// Leaves the key out when the optional member is none.
  FieldDesc&& omit_if_none() && {
    omit = Omit::if_none;
    return std::move(*this);
  }
  /// Leaves the key out when the text, list or map is empty.
  FieldDesc&& omit_if_empty() && {
    omit = Omit::if_empty;
    return std::move(*this);
  }
};

/// A record's field table and the texts its errors name.
struct RecordDescBase {
  std::string expected;      // "struct Message"
  std::string expected_len;  // "struct Message with 11 elements"
  std::vector<FieldDesc> fields;
};
template <class T>
struct RecordDesc : RecordDescBase {};

/// An enum without data: its JSON names in index order.
struct EnumDesc {
  std::vector<std::string> names;
  /// The index of `name`, or none.
  std::optional<std::size_t> find(std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return std::nullopt;
  }
};

/// A tagged variant: names and bodies per alternative (null body: unit).
struct TaggedDescBase {
  std::string expected;  // "internally tagged enum Trigger"
  std::string tag;       // "kind"
  EnumDesc variants;
  std::vector<const RecordDescBase*> bodies;
};
template <class V>
struct TaggedDesc : TaggedDescBase {};

template <class T>
concept HasRecord = requires { { json_record(Tag<T>{}) } -> std::convertible_to<const RecordDescBase&>; };
template <class T>
concept HasEnum = std::is_enum_v<T> && requires { { json_enum(Tag<T>{}) } -> std::convertible_to<const EnumDesc&>; };
template <class T>
concept HasTagged = requires { { json_tagged(Tag<T>{}) } -> std::convertible_to<const TaggedDescBase&>; };

// ------------------------------------------------- non-template workers ----

/// Runs `body` inside an array or object of the text and closes it; an error
/// without a position gets the position reached after trying to close.
template <class F>
void in_container(TextReader& r, bool object, F&& body) {
  try {
    body();
  } catch (Fail& f) {
    try {
      object ? r.end_object() : r.end_array();
    } catch (Fail&) {
    }
    if (!f.error.positioned()) r.place(f);
    throw;
  }
  object ? r.end_object() : r.end_array();
}

/// What a parsed value is, in the words of the errors.
Unexpected unexpected_of(const nlohmann::json& v);
/// A parsed number as the reader sees it; other values fail as an invalid
/// type naming `expected`.
Number number_of(const nlohmann::json& v, std::string_view expected);

void read_record(TextReader& r, const RecordDescBase& d, void* obj);
void from_record(const nlohmann::json& v, const RecordDescBase& d, void* obj);
void write_record(Writer& w, const RecordDescBase& d, const void* obj);
void to_record(nlohmann::json& out, const RecordDescBase& d, const void* obj);
void to_record(nlohmann::ordered_json& out, const RecordDescBase& d, const void* obj);

std::size_t read_enum(TextReader& r, const EnumDesc& d);
std::size_t read_enum_key(TextReader& r, const EnumDesc& d);  // the key's quote is ahead
std::size_t from_enum(const nlohmann::json& v, const EnumDesc& d);
std::size_t enum_key_index(std::string_view key, const EnumDesc& d);  // from a parsed map key

/// The members of a tagged variant as read, before its body is known.
struct TaggedContent {
  std::size_t index = 0;
  bool array_form = false;
  std::vector<std::pair<std::string, nlohmann::json>> members;  // object form, in order
  std::vector<nlohmann::json> items;                            // array form, after the name
};
TaggedContent read_tagged(TextReader& r, const TaggedDescBase& d);
TaggedContent from_tagged(const nlohmann::json& v, const TaggedDescBase& d);
/// Reads the chosen variant's body (errors come without a position).
void read_tagged_body(const TaggedContent& c, const TaggedDescBase& d, void* alt);
void write_tagged(Writer& w, const TaggedDescBase& d, std::size_t index, const void* alt);
void to_tagged(nlohmann::json& out, const TaggedDescBase& d, std::size_t index, const void* alt);
void to_tagged(nlohmann::ordered_json& out, const TaggedDescBase& d, std::size_t index, const void* alt);

/// Free-form values with the reader's rules (numbers: unsigned, negative or
/// float, -0 a float; a key met twice keeps the later value).
nlohmann::json read_any(TextReader& r);
void write_any(Writer& w, const nlohmann::json& v);
void write_any(Writer& w, const nlohmann::ordered_json& v);
nlohmann::ordered_json to_ordered_any(const nlohmann::json& v);

// ------------------------------------------------------------- codecs ----

template <class T, class = void>
struct Codec;  // no JSON form for this type

template <class T>
constexpr const char* int_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <>
struct Codec<std::string> {
  static void read(TextReader& r, std::string& out) {
    const int c = r.ws();
    if (c == '"') {
      r.eat();
      r.str_into(out);
      return;
    }
    if (c < 0) r.fail_peek(Syntax::eof_value);
    r.fail_invalid_type("a string");
  }
  static void from(const nlohmann::json& v, std::string& out) {
    if (!v.is_string()) TextReader::fail_later(invalid_type(unexpected_of(v), "a string"));
    out = v.get_ref<const std::string&>();
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  template <class J>
  static void to(J& out, const std::string& v) { out = v; }
  static bool empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void read(TextReader& r, bool& out) {
    const int c = r.ws();
    if (c == 't') {
      r.eat();
      r.ident("rue");
      out = true;
      return;
    }
    if (c == 'f') {
      r.eat();
      r.ident("alse");
      out = false;
      return;
    }
    if (c < 0) r.fail_peek(Syntax::eof_value);
    r.fail_invalid_type("a boolean");
  }
  static void from(const nlohmann::json& v, bool& out) {
    if (!v.is_boolean()) TextReader::fail_later(invalid_type(unexpected_of(v), "a boolean"));
    out = v.get<bool>();
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  template <class J>
  static void to(J& out, bool v) { out = v; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr const char* name = int_name<T>();
  // Range check shared by both readers: the message, or empty when it fits.
  static bool fits(const Number& n, T& out, std::string& message) {
    using L = std::numeric_limits<T>;
    switch (n.kind) {
      case Number::Kind::u64:
        if (n.u <= static_cast<std::uint64_t>(L::max())) {
          out = static_cast<T>(n.u);
          return true;
        }
        message = invalid_value(Unexpected::unsigned_int(n.u), name);
        return false;
      case Number::Kind::i64:
        if constexpr (std::is_signed_v<T>) {
          if (n.i >= static_cast<std::int64_t>(L::min())) {
            out = static_cast<T>(n.i);
            return true;
          }
        }
        message = invalid_value(Unexpected::signed_int(n.i), name);
        return false;
      default:
        message = invalid_type(Unexpected::floating(n.f), name);
        return false;
    }
  }
  static void read(TextReader& r, T& out) {
    const Number n = r.number_or_fail(name);
    std::string message;
    if (!fits(n, out, message)) r.fail_here(std::move(message));
  }
  static void from(const nlohmann::json& v, T& out) {
    const Number n = number_of(v, name);
    std::string message;
    if (!fits(n, out, message)) TextReader::fail_later(std::move(message));
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.i64(v);
    else
      w.u64(v);
  }
  template <class J>
  static void to(J& out, T v) {
    if constexpr (std::is_signed_v<T>)
      out = static_cast<std::int64_t>(v);
    else
      out = static_cast<std::uint64_t>(v);
  }
};

template <>
struct Codec<double> {
  static double of(const Number& n) {
    switch (n.kind) {
      case Number::Kind::u64: return static_cast<double>(n.u);
      case Number::Kind::i64: return static_cast<double>(n.i);
      default: return n.f;
    }
  }
  static void read(TextReader& r, double& out) { out = of(r.number_or_fail("f64")); }
  static void from(const nlohmann::json& v, double& out) { out = of(number_of(v, "f64")); }
  static void write(Writer& w, double v) { w.f64(v); }
  template <class J>
  static void to(J& out, double v) {
    if (v - v == 0)  // finite
      out = v;
    else
      out = nullptr;
  }
};

template <>
struct Codec<nlohmann::json> {
  static void read(TextReader& r, nlohmann::json& out) { out = read_any(r); }
  static void from(const nlohmann::json& v, nlohmann::json& out) { out = v; }
  static void write(Writer& w, const nlohmann::json& v) { write_any(w, v); }
  template <class J>
  static void to(J& out, const nlohmann::json& v) {
    if constexpr (std::is_same_v<J, nlohmann::json>)
      out = v;
    else
      out = to_ordered_any(v);
  }
};

template <class X>
struct Codec<std::optional<X>> {
  static void read(TextReader& r, std::optional<X>& out) {
    if (r.ws() == 'n') {
      r.eat();
      r.ident("ull");
      out.reset();
      return;
    }
    out.emplace();
    Codec<X>::read(r, *out);
  }
  static void from(const nlohmann::json& v, std::optional<X>& out) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    out.emplace();
    Codec<X>::from(v, *out);
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v)
      Codec<X>::write(w, *v);
    else
      w.null();
  }
  template <class J>
  static void to(J& out, const std::optional<X>& v) {
    if (v)
      Codec<X>::to(out, *v);
    else
      out = nullptr;
  }
};

template <class X, class A>
struct Codec<std::vector<X, A>> {
  using V = std::vector<X, A>;
  static void read(TextReader& r, V& out) {
    const int c = r.ws();
    if (c != '[') {
      if (c < 0) r.fail_peek(Syntax::eof_value);
      r.fail_invalid_type("a sequence");
    }
    r.enter();
    r.eat();
    out.clear();
    in_container(r, false, [&] {
      bool first = true;
      while (r.next_element(first)) {
        out.emplace_back();
        Codec<X>::read(r, out.back());
      }
    });
    r.leave();
  }
  static void from(const nlohmann::json& v, V& out) {
    if (!v.is_array()) TextReader::fail_later(invalid_type(unexpected_of(v), "a sequence"));
    out.clear();
    out.reserve(v.size());
    for (const auto& e : v) {
      out.emplace_back();
      Codec<X>::from(e, out.back());
    }
  }
  static void write(Writer& w, const V& v) {
    w.begin_array();
    for (const auto& e : v) Codec<X>::write(w, e);
    w.end_array();
  }
  template <class J>
  static void to(J& out, const V& v) {
    out = J::array();
    for (const auto& e : v) {
      J item;
      Codec<X>::to(item, e);
      out.push_back(std::move(item));
    }
  }
};

template <class M>
concept MapLike = requires(M m, typename M::key_type k, typename M::mapped_type v) {
  m.insert_or_assign(std::move(k), std::move(v));
  m.begin()->first;
  m.begin()->second;
};

template <class M>
struct Codec<M, std::enable_if_t<MapLike<M> && (std::is_same_v<typename M::key_type, std::string> ||
                                                HasEnum<typename M::key_type>)>> {
  using K = typename M::key_type;
  using X = typename M::mapped_type;
  static constexpr bool enum_keys = !std::is_same_v<K, std::string>;

  static void read(TextReader& r, M& out) {
    const int c = r.ws();
    if (c != '{') {
      if (c < 0) r.fail_peek(Syntax::eof_value);
      r.fail_invalid_type("a map");
    }
    r.enter();
    r.eat();
    out.clear();
    in_container(r, true, [&] {
      bool first = true;
      while (r.next_key(first)) {
        K k{};
        if constexpr (enum_keys)
          k = static_cast<K>(read_enum_key(r, json_enum(Tag<K>{})));
        else
          k = std::string(r.key());
        r.colon();
        X x{};
        Codec<X>::read(r, x);
        out.insert_or_assign(std::move(k), std::move(x));
      }
    });
    r.leave();
  }
  static void from(const nlohmann::json& v, M& out) {
    if (!v.is_object()) TextReader::fail_later(invalid_type(unexpected_of(v), "a map"));
    out.clear();
    for (auto it = v.begin(); it != v.end(); ++it) {
      K k{};
      if constexpr (enum_keys)
        k = static_cast<K>(enum_key_index(it.key(), json_enum(Tag<K>{})));
      else
        k = it.key();
      X x{};
      Codec<X>::from(it.value(), x);
      out.insert_or_assign(std::move(k), std::move(x));
    }
  }
  static std::string_view key_text(const K& k) {
    if constexpr (enum_keys)
      return json_enum(Tag<K>{}).names.at(static_cast<std::size_t>(k));
    else
      return k;
  }
  static void write(Writer& w, const M& v) {
    w.begin_object();
    for (const auto& [k, x] : v) {
      w.key(key_text(k));
      Codec<X>::write(w, x);
    }
    w.end_object();
  }
  template <class J>
  static void to(J& out, const M& v) {
    out = J::object();
    for (const auto& [k, x] : v) {
      J item;
      Codec<X>::to(item, x);
      out[std::string(key_text(k))] = std::move(item);
    }
  }
};

template <class E>
struct Codec<E, std::enable_if_t<HasEnum<E>>> {
  static void read(TextReader& r, E& out) { out = static_cast<E>(read_enum(r, json_enum(Tag<E>{}))); }
  static void from(const nlohmann::json& v, E& out) {
    out = static_cast<E>(from_enum(v, json_enum(Tag<E>{})));
  }
  static std::string_view name(E v) { return json_enum(Tag<E>{}).names.at(static_cast<std::size_t>(v)); }
  static void write(Writer& w, E v) { w.string(name(v)); }
  template <class J>
  static void to(J& out, E v) { out = std::string(name(v)); }
};

template <class T>
struct Codec<T, std::enable_if_t<HasRecord<T>>> {
  static const RecordDescBase& desc() { return json_record(Tag<T>{}); }
  static void read(TextReader& r, T& out) { read_record(r, desc(), &out); }
  static void from(const nlohmann::json& v, T& out) { from_record(v, desc(), &out); }
  static void write(Writer& w, const T& v) { write_record(w, desc(), &v); }
  template <class J>
  static void to(J& out, const T& v) { to_record(out, desc(), &v); }
};

template <class V>
struct Codec<V, std::enable_if_t<HasTagged<V>>> {
  static const TaggedDescBase& desc() { return json_tagged(Tag<V>{}); }
  template <std::size_t... I>
  static void* emplace(V& v, std::size_t index, std::index_sequence<I...>) {
    using Fn = void* (*)(V&);
    static constexpr Fn table[] = {+[](V& x) -> void* { return &x.template emplace<I>(); }...};
    return table[index](v);
  }
  static void* emplace(V& v, std::size_t index) {
    return emplace(v, index, std::make_index_sequence<std::variant_size_v<V>>{});
  }
  static const void* get(const V& v) {
    return std::visit([](const auto& alt) -> const void* { return &alt; }, v);
  }
  static void read(TextReader& r, V& out) {
    const TaggedContent c = read_tagged(r, desc());
    read_tagged_body(c, desc(), emplace(out, c.index));
  }
  static void from(const nlohmann::json& v, V& out) {
    const TaggedContent c = from_tagged(v, desc());
    read_tagged_body(c, desc(), emplace(out, c.index));
  }
  static void write(Writer& w, const V& v) { write_tagged(w, desc(), v.index(), get(v)); }
  template <class J>
  static void to(J& out, const V& v) { to_tagged(out, desc(), v.index(), get(v)); }
};

// ------------------------------------------------------- field tables ----

template <class>
struct member_of;
template <class T, class M>
struct member_of<M T::*> {
  using record = T;
  using type = M;
};

template <class X>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};

template <auto M>
struct FieldOps {
  using T = typename member_of<decltype(M)>::record;
  using V = typename member_of<decltype(M)>::type;
  static V& at(void* o) { return static_cast<T*>(o)->*M; }
  static const V& at(const void* o) { return static_cast<const T*>(o)->*M; }

  static FieldDesc make(std::string key, Presence presence) {
    FieldDesc f;
    f.key = std::move(key);
    f.presence = presence;
    f.read = [](TextReader& r, void* o) { Codec<V>::read(r, at(o)); };
    f.from = [](const nlohmann::json& v, void* o) { Codec<V>::from(v, at(o)); };
    f.write = [](Writer& w, const void* o) { Codec<V>::write(w, at(o)); };
    f.to = [](nlohmann::json& j, const void* o) { Codec<V>::to(j, at(o)); };
    f.to_ordered = [](nlohmann::ordered_json& j, const void* o) { Codec<V>::to(j, at(o)); };
    f.is_none = [](const void* o) -> bool {
      if constexpr (is_optional<V>::value)
        return !at(o).has_value();
      else
        return false;
    };
    f.is_empty = [](const void* o) -> bool {
      if constexpr (is_optional<V>::value)
        return !at(o).has_value();
      else if constexpr (requires(const V& v) { v.empty(); })
        return at(o).empty();
      else
        return false;
    };
    if constexpr (is_optional<V>::value) f.reset = [](void* o) { at(o).reset(); };
    return f;
  }
};

/// A field whose key must be present (and a needed element of the array form).
template <auto M>
FieldDesc required(std::string key) {
  return FieldOps<M>::make(std::move(key), Presence::required);
}

/// A field that an absent key leaves as in a default-constructed record.
template <auto M>
FieldDesc defaulted(std::string key) {
  return FieldOps<M>::make(std::move(key), Presence::defaulted);
}

/// A field that an absent key sets to `value`.
template <auto M, class D>
FieldDesc defaulted(std::string key, D value) {
  FieldDesc f = FieldOps<M>::make(std::move(key), Presence::defaulted);
  using V = typename FieldOps<M>::V;
  f.fill_default = [v = V(std::move(value))](void* o) { FieldOps<M>::at(o) = v; };
  return f;
}

/// A std::optional field: null and an absent key both give none; the array
/// form still needs its element (null allowed).
template <auto M>
FieldDesc optional(std::string key) {
  static_assert(is_optional<typename FieldOps<M>::V>::value, "optional<> needs a std::optional member");
  return FieldOps<M>::make(std::move(key), Presence::optional);
}

/// The table of a record whose errors name "struct <name>" and, in the array
/// form, "struct <name> with <fields> elements".
template <class T, class... F>
RecordDesc<T> record(std::string_view name, F&&... fields) {
  static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
  RecordDesc<T> d;
  d.expected = "struct " + std::string(name);
  d.expected_len = d.expected + " with " + std::to_string(sizeof...(F)) + " elements";
  (d.fields.push_back(std::forward<F>(fields)), ...);
  return d;
}

/// The table of a record whose error texts are given whole.
template <class T, class... F>
RecordDesc<T> record_named(std::string expected, std::string expected_len, F&&... fields) {
  static_assert(sizeof...(F) <= 64, "a record holds at most 64 fields");
  RecordDesc<T> d;
  d.expected = std::move(expected);
  d.expected_len = std::move(expected_len);
  (d.fields.push_back(std::forward<F>(fields)), ...);
  return d;
}

/// The table of a tagged enum's struct variant: "struct variant <name>".
template <class T, class... F>
RecordDesc<T> struct_variant(std::string_view name, F&&... fields) {
  return record<T>("variant " + std::string(name), std::forward<F>(fields)...);
}

template <class A>
const RecordDescBase* variant_body() {
  if constexpr (HasRecord<A>)
    return &static_cast<const RecordDescBase&>(json_record(Tag<A>{}));
  else
    return nullptr;
}

template <class V, std::size_t... I>
std::vector<const RecordDescBase*> variant_bodies(std::index_sequence<I...>) {
  return {variant_body<std::variant_alternative_t<I, V>>()...};
}

/// A tagged variant V = std::variant<A...> whose tag key names each
/// alternative by `names` (in the alternatives' order). Alternatives with a
/// json_record hook are struct variants; the others are unit variants.
template <class V>
TaggedDesc<V> tagged(std::string_view name, std::string tag, std::vector<std::string> names) {
  TaggedDesc<V> d;
  d.expected = "internally tagged enum " + std::string(name);
  d.tag = std::move(tag);
  d.variants.names = std::move(names);
  d.bodies = variant_bodies<V>(std::make_index_sequence<std::variant_size_v<V>>{});
  return d;
}

// -------------------------------------------------------- entry points ----

/// Reads a whole document of JSON text as T. Errors end with
/// " at line L column C"; anything but whitespace after the value fails.
template <class T>
Result<T> read(std::string_view text) {
  T out{};
  try {
    TextReader r(text);
    Codec<T>::read(r, out);
    r.end_document();
  } catch (Fail& f) {
    return fail(f.error.text());
  }
  return out;
}

/// Reads T from an already parsed value (a command argument); same rules and
/// texts, without a position.
template <class T>
Result<T> from_value(const nlohmann::json& value) {
  T out{};
  try {
    Codec<T>::from(value, out);
  } catch (Fail& f) {
    return fail(f.error.text());
  }
  return out;
}

/// Writes T compact (no whitespace) or pretty (two spaces per level).
template <class T>
std::string write(const T& value, Style style = Style::compact) {
  Writer w(style);
  Codec<T>::write(w, value);
  return w.take();
}

/// T as a parsed value (a float field stays a float: 50 is written 50.0).
template <class T>
nlohmann::json to_value(const T& value) {
  nlohmann::json out;
  Codec<T>::to(out, value);
  return out;
}

/// T as a parsed value that keeps the keys in declaration order.
template <class T>
nlohmann::ordered_json to_ordered_value(const T& value) {
  nlohmann::ordered_json out;
  Codec<T>::to(out, value);
  return out;
}

}  // namespace qox::json
