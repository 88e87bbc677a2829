/*
 * Moves records, enums, tagged variants and free-form values between JSON text, parsed values and
 * C++ objects, driven by descriptor tables instead of code per type. A codec passes a table and a
 * void pointer to the object; the workers here match keys or array places to table entries and
 * call each entry's function pointers, which may lead back here for nested values. Records from
 * text, parsed objects and buffered members share the same step for absent fields, so the rules
 * agree. Tagged variants take two steps: the content is collected with its variant index, then the
 * body is filled once the matching alternative exists. Failures travel as Fail; those raised
 * without a position get one in in_container when the source is text.
 */
#include "json/record.h"

#include <cstring>

namespace qox::json {

// ---------------------------------------------------------- parsed values ----

Unexpected unexpected_of(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return Unexpected::null();
    case T::boolean: return Unexpected::boolean(v.get<bool>());
    case T::number_unsigned: return Unexpected::unsigned_int(v.get<std::uint64_t>());
    // A parsed value may hold a non-negative number as signed; it is named as unsigned, so that 5
    // gives the same error text however it was stored.
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      return i >= 0 ? Unexpected::unsigned_int(static_cast<std::uint64_t>(i)) : Unexpected::signed_int(i);
    }
    case T::number_float: return Unexpected::floating(v.get<double>());
    case T::string: return Unexpected::string(v.get_ref<const std::string&>());
    case T::array:
    case T::binary: return Unexpected::sequence();
    default: return Unexpected::map();
  }
}

// Brings a parsed number to the form the text reader gives, so that the codecs need one range
// check for both sources. Kind i64 is used for negatives only: a signed 5 becomes u64 with u = 5,
// while -3 becomes i64 with i = -3.
Number number_of(const nlohmann::json& v, std::string_view expected) {
  Number n;
  if (v.is_number_unsigned()) {
    n.u = v.get<std::uint64_t>();
  } else if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0) {
      n.u = static_cast<std::uint64_t>(i);
    } else {
      n.kind = Number::Kind::i64;
      n.i = i;
    }
  } else if (v.is_number_float()) {
    n.kind = Number::Kind::f64;
    n.f = v.get<double>();
  } else {
    TextReader::fail_later(invalid_type(unexpected_of(v), expected));
  }
  return n;
}

// ---------------------------------------------------------------- records ----

namespace {

// Returns the table index of the key, or -1 when the table has no such field. The sizes are
// compared first, so memcmp reads no more than either text holds.
int find_field(const RecordDescBase& d, std::string_view key) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& k = d.fields[i].key;
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return static_cast<int>(i);
  }
  return -1;
}

// After the members: absent fields take their default or none, and the
// first absent required field in declaration order fails.
void finish_members(const RecordDescBase& d, std::uint64_t seen, void* obj) {
  // Bit i of `seen` stands for field i, which is why a table is limited to 64 fields. With three
  // fields and seen = 0b101, only field 1 is handled here.
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (seen & (std::uint64_t{1} << i)) continue;
    const FieldDesc& f = d.fields[i];
    switch (f.presence) {
      case Presence::required: TextReader::fail_later(missing_field(f.key));
      case Presence::optional: f.reset(obj); break;
      case Presence::defaulted:
        // Without a fill function the member keeps what it holds, so the object must come in
        // default-constructed.
        if (f.fill_default) f.fill_default(obj);
        break;
    }
  }
}

// The array form ended before field i.
void array_ended(const RecordDescBase& d, std::size_t i, void* obj) {
  // Only a defaulted field may be missing from the array form; an optional one fails like a
  // required one, although its absent key would be accepted in an object. Since i elements were
  // read before the end, i is also the length to report: [1] for two required fields fails with
  // length 1.
  const FieldDesc& f = d.fields[i];
  if (f.presence != Presence::defaulted) TextReader::fail_later(invalid_length(i, d.expected_len));
  if (f.fill_default) f.fill_default(obj);
}

// The one place that decides whether a key is left out, shared by the text writer and both parsed
// forms so that they agree. For if_empty, an optional that is none counts as empty, but one
// holding an empty text does not; a member type that has no notion of empty is written.
bool omitted(const FieldDesc& f, const void* obj) {
  switch (f.omit) {
    case Omit::never: return false;
    case Omit::if_none: return f.is_none(obj);
    case Omit::if_empty: return f.is_empty(obj);
  }
  return false;
}

// Keys mostly come in the order they were written, which is the table's:
// the field after the last one found is tried first.
int find_field_after(const RecordDescBase& d, std::string_view key, std::size_t next) {
  // After the last field `next` equals the table size, and the full search takes over.
  if (next < d.fields.size()) {
    const std::string& k = d.fields[next].key;
    if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return static_cast<int>(next);
  }
  return find_field(d, key);
}

void record_members(TextReader& r, const RecordDescBase& d, void* obj) {
  std::uint64_t seen = 0;
  bool first = true;
  std::size_t next = 0;
  while (r.next_key(first)) {
    // The key is a view that lasts only until the next string is read, so it must be looked up
    // before the value is touched.
    const std::string_view k = r.key();
    const int i = find_field_after(d, k, next);
    // For an unknown key i is -1, which makes `next` 0: the guess starts again at the head of the
    // table. After field 2 is found, field 3 is tried first.
    next = static_cast<std::size_t>(i + 1);
    if (i < 0) {
      r.colon();
      r.skip_value();
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << i;
    // Only known fields are checked for repeats; an unknown key may occur any number of times. The
    // check comes before the value is read, so a repeat never overwrites the first value.
    if (seen & bit) TextReader::fail_later(duplicate_field(d.fields[static_cast<std::size_t>(i)].key));
    seen |= bit;
    r.colon();
    d.fields[static_cast<std::size_t>(i)].read(r, obj);
  }
  finish_members(d, seen, obj);
}

// Walks the table rather than the array. At "]" next_element returns false without consuming it,
// so each remaining field also sees the end and goes through array_ended. Elements beyond the last
// field are left unread, for the closing step in in_container to meet.
void record_items(TextReader& r, const RecordDescBase& d, void* obj) {
  bool first = true;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (r.next_element(first))
      d.fields[i].read(r, obj);
    else
      array_ended(d, i, obj);
  }
}

// Members kept aside (a tagged variant's body): in their order, repeats included.
void record_from_members(const std::vector<std::pair<std::string, nlohmann::json>>& members,
                         const RecordDescBase& d, void* obj) {
  // Repeats have to be looked for again here, because the buffered list keeps them, unlike a
  // parsed object.
  std::uint64_t seen = 0;
  for (const auto& [k, v] : members) {
    const int i = find_field(d, k);
    if (i < 0) continue;
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) TextReader::fail_later(duplicate_field(k));
    seen |= bit;
    d.fields[static_cast<std::size_t>(i)].from(v, obj);
  }
  finish_members(d, seen, obj);
}

// Fills the fields by position from parsed elements. `kept` only picks the wording for surplus
// elements: true for the body of a tagged variant, false for a plain array.
void record_from_items(const std::vector<nlohmann::json>& items, const RecordDescBase& d, void* obj,
                       bool kept) {
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    if (i < items.size())
      d.fields[i].from(items[i], obj);
    else
      array_ended(d, i, obj);
  }
  // Checked after the fields are filled, so an error inside an element is reported before a
  // surplus. Three items for two fields fail with length 3.
  if (items.size() > d.fields.size()) {
    if (kept) TextReader::fail_later(invalid_length(items.size(), elements_in_sequence(d.fields.size())));
    TextReader::fail_later(invalid_length(items.size(), "fewer elements in array"));
  }
}

// Builds the object in table order. An ordered_json keeps that order, while nlohmann::json sorts
// its keys. The old content of `out` is dropped first, so a record with every field omitted gives
// an empty object rather than null.
template <class J>
void to_record_impl(J& out, const RecordDescBase& d, const void* obj) {
  out = J::object();
  for (const FieldDesc& f : d.fields) {
    if (omitted(f, obj)) continue;
    J item;
    if constexpr (std::is_same_v<J, nlohmann::json>)
      f.to(item, obj);
    else
      f.to_ordered(item, obj);
    out[f.key] = std::move(item);
  }
}

}  // namespace

// Reads a record from its object or array form. enter() comes before eat() so that a nesting error
// points at the bracket itself. leave() is skipped when the body throws, which is fine because the
// failure ends the whole read.
void read_record(TextReader& r, const RecordDescBase& d, void* obj) {
  const int c = r.ws();
  if (c == '{') {
    r.enter();
    r.eat();
    in_container(r, true, [&] { record_members(r, d, obj); });
    r.leave();
    return;
  }
  if (c == '[') {
    r.enter();
    r.eat();
    in_container(r, false, [&] { record_items(r, d, obj); });
    r.leave();
    return;
  }
  if (c < 0) r.fail_peek(Syntax::eof_value);
  r.fail_invalid_type(d.expected);
}

// The counterpart of read_record for a parsed value. It needs no repeat check, as a parsed object
// holds each key once. Members are visited in sorted key order, so with two bad fields the first
// by key is reported, not the first that was written.
void from_record(const nlohmann::json& v, const RecordDescBase& d, void* obj) {
  if (v.is_object()) {
    std::uint64_t seen = 0;
    for (auto it = v.begin(); it != v.end(); ++it) {
      const int i = find_field(d, it.key());
      if (i < 0) continue;
      seen |= std::uint64_t{1} << i;
      d.fields[static_cast<std::size_t>(i)].from(it.value(), obj);
    }
    finish_members(d, seen, obj);
    return;
  }
  if (v.is_array()) {
    record_from_items(v.get_ref<const nlohmann::json::array_t&>(), d, obj, false);
    return;
  }
  TextReader::fail_later(invalid_type(unexpected_of(v), d.expected));
}

void write_record(Writer& w, const RecordDescBase& d, const void* obj) {
  w.begin_object();
  for (const FieldDesc& f : d.fields) {
    if (omitted(f, obj)) continue;
    w.key(f.key);
    f.write(w, obj);
  }
  w.end_object();
}

void to_record(nlohmann::json& out, const RecordDescBase& d, const void* obj) { to_record_impl(out, d, obj); }

void to_record(nlohmann::ordered_json& out, const RecordDescBase& d, const void* obj) {
  to_record_impl(out, d, obj);
}

// ------------------------------------------------------------------ enums ----

namespace {

// For names read from text: the error is placed at once, where the reader stands after the name.
// The twin below serves parsed values, which have no position.
std::size_t variant_or_fail_here(TextReader& r, std::string_view name, const EnumDesc& d) {
  if (auto i = d.find(name)) return *i;
  r.fail_here(unknown_variant(name, d.names));
}

std::size_t variant_or_fail(std::string_view name, const EnumDesc& d) {
  if (auto i = d.find(name)) return *i;
  TextReader::fail_later(unknown_variant(name, d.names));
}

// A variant name where an identifier is due (a string only).
std::size_t read_identifier(TextReader& r, const EnumDesc& d) {
  const int c = r.ws();
  if (c == '"') {
    r.eat();
    return variant_or_fail_here(r, r.str(), d);
  }
  if (c < 0) r.fail_peek(Syntax::eof_value);
  // Unlike read_enum, the form {"name": null} is not accepted here: a tag must be a plain string.
  r.fail_invalid_type("variant identifier");
}

}  // namespace

// Reads a variant from "name" or {"name": null} and returns its index. The object form is closed
// by hand instead of through in_container, since exactly one member is allowed.
std::size_t read_enum(TextReader& r, const EnumDesc& d) {
  const int c = r.ws();
  if (c == '"') {
    r.eat();
    return variant_or_fail_here(r, r.str(), d);
  }
  if (c == '{') {
    // {"name": null}, closed right after the null.
    r.enter();
    r.eat();
    const std::size_t index = read_identifier(r, d);
    r.colon();
    const int u = r.ws();
    if (u == 'n') {
      r.eat();
      r.ident("ull");
    } else if (u < 0) {
      r.fail_peek(Syntax::eof_value);
    } else {
      r.fail_invalid_type("unit");
    }
    r.leave();
    const int e = r.ws();
    if (e == '}') {
      r.eat();
      return index;
    }
    // Even a comma is refused here: {"vercel": null, "x": 1} fails with expected_value.
    r.fail_now(e < 0 ? Syntax::eof_object : Syntax::expected_value);
  }
  if (c < 0) r.fail_peek(Syntax::eof_value);
  // Another value (null, a number, a list) is the wrong type, as from a
  // parsed value; only what is no value at all is a syntax error.
  if (c == 'n' || c == 't' || c == 'f' || c == '-' || c == '[' || (c >= '0' && c <= '9'))
    r.fail_invalid_type("string or map");
  r.fail_peek(Syntax::expected_value);
}

// The caller has the key's opening quote ahead, so the string branch is taken, and the colon is
// left for the caller.
std::size_t read_enum_key(TextReader& r, const EnumDesc& d) { return read_enum(r, d); }

std::size_t from_enum(const nlohmann::json& v, const EnumDesc& d) {
  if (v.is_string()) return variant_or_fail(v.get_ref<const std::string&>(), d);
  if (v.is_object()) {
    // Refuses both an empty object and one with several members, so begin() below is valid and
    // names the only candidate.
    if (v.size() != 1) TextReader::fail_later(invalid_value(Unexpected::map(), "map with a single key"));
    const auto it = v.begin();
    const std::size_t index = variant_or_fail(it.key(), d);
    if (!it.value().is_null()) TextReader::fail_later(invalid_type(unexpected_of(it.value()), "unit"));
    return index;
  }
  TextReader::fail_later(invalid_type(unexpected_of(v), "string or map"));
}

std::size_t enum_key_index(std::string_view key, const EnumDesc& d) { return variant_or_fail(key, d); }

// ------------------------------------------------------- tagged variants ----

TaggedContent read_tagged(TextReader& r, const TaggedDescBase& d) {
  // The tag may come after the members it governs, so their types are unknown while reading. They
  // are buffered as free-form values, and read_tagged_body applies the right table later.
  TaggedContent out;
  const int c = r.ws();
  if (c == '{') {
    r.enter();
    r.eat();
    in_container(r, true, [&] {
      bool first = true;
      bool have = false;
      while (r.next_key(first)) {
        const std::string_view k = r.key();
        if (k == d.tag) {
          // Only a second tag fails here. Other repeated members are kept, and rejected later only
          // if the chosen body has a field of that name.
          if (have) TextReader::fail_later(duplicate_field(d.tag));
          r.colon();
          out.index = read_identifier(r, d.variants);
          have = true;
        } else {
          // The key is copied because reading the value may read other strings, which would
          // invalidate the view.
          std::string key(k);
          r.colon();
          // Members that the variant will ignore are still parsed in full, so bad syntax or too
          // deep nesting in them fails the document.
          out.members.emplace_back(std::move(key), read_any(r));
        }
      }
      if (!have) TextReader::fail_later(missing_field(d.tag));
    });
    r.leave();
    return out;
  }
  if (c == '[') {
    r.enter();
    r.eat();
    out.array_form = true;
    in_container(r, false, [&] {
      bool first = true;
      // The first element is the variant name, so an empty array is reported as a missing tag.
      if (!r.next_element(first)) TextReader::fail_later(missing_field(d.tag));
      out.index = read_identifier(r, d.variants);
      // A value beyond the variant's fields trails, as in any record's array form.
      const RecordDescBase* body = d.bodies.at(out.index);
      const std::size_t fields = body ? body->fields.size() : 0;
      while (r.next_element(first)) {
        // Stops at the first byte of a surplus element, before reading it. For a two-field body,
        // ["panel","a","b","c"] fails at "c"; for a unit variant, ["manual",1] fails at 1. Content
        // read from text therefore never holds more items than the body has fields.
        if (out.items.size() == fields) r.fail_peek(Syntax::trailing_characters);
        out.items.push_back(read_any(r));
      }
    });
    r.leave();
    return out;
  }
  if (c < 0) r.fail_peek(Syntax::eof_value);
  r.fail_invalid_type(d.expected);
}

// Collects the same content from a parsed value. Surplus array elements are not refused here but
// copied along; read_tagged_body rejects them. ["panel","a","b"] gives the index of "panel" and
// the items "a" and "b".
TaggedContent from_tagged(const nlohmann::json& v, const TaggedDescBase& d) {
  TaggedContent out;
  auto identifier = [&](const nlohmann::json& name) {
    if (!name.is_string()) TextReader::fail_later(invalid_type(unexpected_of(name), "variant identifier"));
    return variant_or_fail(name.get_ref<const std::string&>(), d.variants);
  };
  if (v.is_object()) {
    bool have = false;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == d.tag) {
        out.index = identifier(it.value());
        have = true;
      } else {
        out.members.emplace_back(it.key(), it.value());
      }
    }
    if (!have) TextReader::fail_later(missing_field(d.tag));
    return out;
  }
  if (v.is_array()) {
    out.array_form = true;
    if (v.empty()) TextReader::fail_later(missing_field(d.tag));
    out.index = identifier(v[0]);
    out.items.assign(v.begin() + 1, v.end());
    return out;
  }
  TextReader::fail_later(invalid_type(unexpected_of(v), d.expected));
}

// `alt` must point to a newly constructed alternative of the type at c.index, as the table's
// functions cast it without a check. The variant names and `bodies` must run in the same order,
// because an index found in the one is used in the other.
void read_tagged_body(const TaggedContent& c, const TaggedDescBase& d, void* alt) {
  const RecordDescBase* body = d.bodies.at(c.index);
  if (!body) {
    // A unit variant ignores the members but takes no further array element.
    if (c.array_form && !c.items.empty())
      TextReader::fail_later(invalid_length(c.items.size(), elements_in_sequence(0)));
    return;
  }
  if (c.array_form)
    record_from_items(c.items, *body, alt, true);
  else
    record_from_members(c.members, *body, alt);
}

// Writes the tag first, then the fields of the body on the same level. `alt` must be the
// alternative that `index` names.
void write_tagged(Writer& w, const TaggedDescBase& d, std::size_t index, const void* alt) {
  w.begin_object();
  w.key(d.tag);
  w.string(d.variants.names.at(index));
  if (const RecordDescBase* body = d.bodies.at(index)) {
    for (const FieldDesc& f : body->fields) {
      if (omitted(f, alt)) continue;
      w.key(f.key);
      f.write(w, alt);
    }
  }
  w.end_object();
}

namespace {

// The body is built first and its values are then moved behind the tag, because an ordered_json
// keeps keys in the order they were added.
template <class J>
void to_tagged_impl(J& out, const TaggedDescBase& d, std::size_t index, const void* alt) {
  if (const RecordDescBase* body = d.bodies.at(index)) {
    to_record_impl(out, *body, alt);
    J tagged = J::object();
    tagged[d.tag] = d.variants.names.at(index);
    // A body field must not have the tag as its key: its value would replace the variant name set
    // above.
    for (auto it = out.begin(); it != out.end(); ++it) tagged[it.key()] = std::move(it.value());
    out = std::move(tagged);
  } else {
    out = J::object();
    out[d.tag] = d.variants.names.at(index);
  }
}

}  // namespace

void to_tagged(nlohmann::json& out, const TaggedDescBase& d, std::size_t index, const void* alt) {
  to_tagged_impl(out, d, index, alt);
}

void to_tagged(nlohmann::ordered_json& out, const TaggedDescBase& d, std::size_t index, const void* alt) {
  to_tagged_impl(out, d, index, alt);
}

// ------------------------------------------------------------- free-form ----

nlohmann::json read_any(TextReader& r) {
  // Nested values are read by recursion, whose depth is bounded by enter().
  const int c = r.ws();
  switch (c) {
    case 'n': r.eat(); r.ident("ull"); return nullptr;
    case 't': r.eat(); r.ident("rue"); return true;
    case 'f': r.eat(); r.ident("alse"); return false;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      if (c == '-') r.eat();
      const Number n = r.number(c != '-');
      // The kind decides how the value is stored: unsigned, signed or float. number_of later
      // recovers the same kind from it, so a buffered number passes the same range checks as one
      // read directly.
      switch (n.kind) {
        case Number::Kind::u64: return n.u;
        case Number::Kind::i64: return n.i;
        default: return n.f;
      }
    }
    case '"': r.eat(); return std::string(r.str());
    case '[': {
      r.enter();
      r.eat();
      nlohmann::json out = nlohmann::json::array();
      in_container(r, false, [&] {
        bool first = true;
        while (r.next_element(first)) out.push_back(read_any(r));
      });
      r.leave();
      return out;
    }
    case '{': {
      r.enter();
      r.eat();
      nlohmann::json out = nlohmann::json::object();
      in_container(r, true, [&] {
        bool first = true;
        while (r.next_key(first)) {
          // Copied for the same reason as in read_tagged: the value may contain strings of its
          // own.
          std::string key(r.key());
          r.colon();
          // A key met twice keeps the later value: {"a":1,"a":2} gives 2.
          out[std::move(key)] = read_any(r);
        }
      });
      r.leave();
      return out;
    }
    default: r.fail_peek(c < 0 ? Syntax::eof_value : Syntax::expected_value);
  }
}

namespace {

// Iterative: values parsed elsewhere may nest far deeper than the stack allows.
template <class J>
void write_any_impl(Writer& w, const J& root) {
  using T = nlohmann::json::value_t;
  // An open container and its next child to write. The frames point into the caller's value, which
  // must stay unchanged until the writing ends.
  struct Frame {
    const J* v;
    typename J::const_iterator it;
  };
  std::vector<Frame> stack;
  // Writes a scalar whole, but only opens a list or map and pushes a frame for it; the loop below
  // writes the children and the closing bracket. Binary values fall to the default and are written
  // as null.
  auto emit = [&](const J& v) {
    switch (v.type()) {
      case T::boolean: w.boolean(v.template get<bool>()); return;
      case T::number_integer: w.i64(v.template get<std::int64_t>()); return;
      case T::number_unsigned: w.u64(v.template get<std::uint64_t>()); return;
      case T::number_float: w.f64(v.template get<double>()); return;
      case T::string: w.string(v.template get_ref<const std::string&>()); return;
      case T::array: w.begin_array(); stack.push_back({&v, v.cbegin()}); return;
      case T::object: w.begin_object(); stack.push_back({&v, v.cbegin()}); return;
      default: w.null(); return;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.it == f.v->cend()) {
      if (f.v->is_object())
        w.end_object();
      else
        w.end_array();
      stack.pop_back();
      continue;
    }
    // The iterator is copied and advanced before emit, which may push a frame and reallocate the
    // stack. `f` must not be used after that call.
    const auto it = f.it++;
    if (f.v->is_object()) w.key(it.key());
    emit(*it);
  }
}

}  // namespace

void write_any(Writer& w, const nlohmann::json& v) { write_any_impl(w, v); }
void write_any(Writer& w, const nlohmann::ordered_json& v) { write_any_impl(w, v); }

// Copies a parsed value into the ordered type. Keys come in the sorted order of the source, which
// no longer knows the order of the text. Kinds without a case, binary included, become null.
nlohmann::ordered_json to_ordered_any(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& e : v) out.push_back(to_ordered_any(e));
      return out;
    }
    case T::object: {
      nlohmann::ordered_json out = nlohmann::ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = to_ordered_any(it.value());
      return out;
    }
    case T::boolean: return v.get<bool>();
    case T::number_integer: return v.get<std::int64_t>();
    case T::number_unsigned: return v.get<std::uint64_t>();
    case T::number_float: return v.get<double>();
    case T::string: return v.get_ref<const std::string&>();
    default: return nullptr;
  }
}

}  // namespace qox::json
