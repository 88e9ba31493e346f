#pragma once
// Codecs of the standard types, and the descriptions from which records and enums get theirs.
// See README.md in this folder for how to describe a record or an enum.
#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ron/reader.hpp"
#include "ron/writer.hpp"
#include "util/result.hpp"
#include "util/workers.hpp"

namespace kv::ron {

// ---- Scalars ----

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.write_bool(v); }
    static void read(Reader& r, bool& v) { v = r.read_bool(); }
};

template <class I>
requires(std::integral<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char> &&
         !std::is_same_v<I, wchar_t> && !std::is_same_v<I, char8_t> &&
         !std::is_same_v<I, char16_t> && !std::is_same_v<I, char32_t>) struct Codec<I> {
    static void write(Writer& w, I v) { w.write_int(v); }
    static void read(Reader& r, I& v) { v = r.read_int<I>(); }
};

template <>
struct Codec<float> {
    static void write(Writer& w, float v) { w.write_f32(v); }
    static void read(Reader& r, float& v) { v = r.read_f32(); }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.write_f64(v); }
    static void read(Reader& r, double& v) { v = r.read_f64(); }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.write_str(v); }
    static void read(Reader& r, std::string& v) { r.read_string(v); }
};

// The unit value `()`.
template <>
struct Codec<kv::Unit> {
    static void write(Writer& w, const kv::Unit&) { w.write_unit(); }
    static void read(Reader& r, kv::Unit&) {
        r.open_paren();
        r.expect(')', "Expected unit");
        r.leave();
    }
};

// ---- Containers ----

// Lists whose elements are many and dear to read (a season's traces): a long one's elements are
// read on several threads at once. A type opts in by specialising this to true.
template <class T>
inline constexpr bool read_in_parts = false;

namespace detail {

// A list under this much text is read in order: threads would cost more than they save.
inline constexpr std::size_t kPartsMinBytes = std::size_t{1} << 20;
std::size_t part_threads();

// Reads a long list's elements in parts, right after its "[". False with the reader untouched
// when it cannot or when any part fails: the list is read in order then, which finds the same
// values and the same first error.
template <class T, class A>
bool read_items_in_parts(Reader& r, std::vector<T, A>& v) {
    const auto spans = r.item_spans(kPartsMinBytes);
    if (!spans) return false;
    const auto& items = spans->items;
    const std::size_t n = items.size();
    const std::size_t own = n * sizeof(T);
    if (own > r.memory_left()) return false;
    // Runs of elements of about equal text, one to a thread.
    const std::size_t threads = std::min(part_threads(), n);
    const std::size_t text = items.back().second - items.front().first;
    std::vector<std::size_t> first{0};
    for (std::size_t i = 0; i < n && first.size() < threads; ++i)
        if (items[i].first - items.front().first >= text * first.size() / threads)
            if (i > first.back()) first.push_back(i);
    first.push_back(n);
    const std::size_t parts = first.size() - 1;
    const std::size_t budget = (r.memory_left() - own) / parts;

    std::vector<T, A> out(n);
    std::vector<std::size_t> used(parts, 0);
    std::atomic<bool> failed{false};
    run_workers(parts, [&](std::size_t part) {
        try {
            std::size_t left = budget;
            for (std::size_t i = first[part]; i < first[part + 1]; ++i) {
                if (failed.load(std::memory_order_relaxed)) return;
                Reader element = r.part(items[i].first, items[i].second, left);
                element.read(out[i]);
                if (!element.at_end()) {
                    failed = true;
                    return;
                }
                left = element.memory_left();
            }
            used[part] = budget - left;
        } catch (...) {
            failed = true;
        }
    });
    if (failed) return false;
    v = std::move(out);
    std::size_t total = own;
    for (const std::size_t u : used)
        total += u;
    r.finish_read_list(spans->end, total);
    return true;
}

}  // namespace detail

template <class T, class A>
struct Codec<std::vector<T, A>> {
    static void write(Writer& w, const std::vector<T, A>& v) {
        if (!w.open_list()) return;
        for (const auto& e : v) {
            w.item();
            w.write(static_cast<const T&>(e));
        }
        w.close_list();
    }
    static void read(Reader& r, std::vector<T, A>& v) {
        v.clear();
        r.open_list();
        if constexpr (read_in_parts<T>) {
            if (detail::read_items_in_parts(r, v)) return;
        }
        // Sized once: a long list grown by doubling would hold up to twice what it needs, and
        // three times while it moves.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
            grow(r, v, r.number_list_length());
        bool first = true;
        while (r.next_item(first, ']')) {
            if (v.size() == v.capacity()) grow(r, v, 2 * std::max<std::size_t>(v.size(), 4));
            if constexpr (std::is_same_v<T, bool>) {
                v.push_back(r.read_bool());
            } else {
                r.read(v.emplace_back());
            }
        }
    }

  private:
    // To `want` elements, or as many as the memory limit leaves room for. The whole capacity
    // counts, and while the elements move the old block counts too.
    static void grow(Reader& r, std::vector<T, A>& v, std::size_t want) {
        const std::size_t had = v.capacity();
        const std::size_t cap = std::max(std::min(want, r.memory_left() / sizeof(T)), had + 1);
        r.charge(cap * sizeof(T));
        v.reserve(cap);
        r.refund(had * sizeof(T));
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (!v) {
            w.write_ident("None");
            return;
        }
        w.write_ident("Some");
        if (!w.open_tuple()) return;
        w.item();
        w.write(*v);
        w.close_tuple();
    }
    static void read(Reader& r, std::optional<T>& v) {
        switch (r.open_option()) {
            case Reader::OptionForm::none:
                v.reset();
                return;
            case Reader::OptionForm::some:
                r.read(v.emplace());
                r.close_paren();
                return;
            case Reader::OptionForm::implicit:
                r.read(v.emplace());
                return;
        }
    }
};

// A RON map `{key:value,...}`; a key given twice keeps its last value.
template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
    static void write(Writer& w, const std::map<K, V, C, A>& m) {
        if (!w.open_map()) return;
        for (const auto& [k, v] : m) {
            w.item();
            w.write(k);
            w.map_colon();
            w.write(v);
        }
        w.close_map();
    }
    static void read(Reader& r, std::map<K, V, C, A>& m) {
        m.clear();
        r.open_map();
        bool first = true;
        while (r.next_item(first, '}')) {
            r.charge(kNodeBytes);
            K k{};
            r.read(k);
            r.expect(':', "Expected colon");
            V v{};
            r.read(v);
            m.insert_or_assign(std::move(k), std::move(v));
        }
    }

  private:
    // An entry with the tree's links and colour.
    static constexpr std::size_t kNodeBytes =
        sizeof(typename std::map<K, V, C, A>::value_type) + 32;
};

namespace detail {
// Tuple-like values: `(a,b,...)` with exactly their number of elements.
template <class T, class Elems>
struct TupleLike {
    static constexpr std::size_t n = std::tuple_size_v<T>;

    static void write(Writer& w, const T& v) {
        if (!w.open_tuple()) return;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((w.item(), w.write(std::get<I>(v))), ...);
        }
        (std::make_index_sequence<n>{});
        w.close_tuple();
    }
    static void read(Reader& r, T& v) {
        r.open_paren();
        read_body(r, v);
        r.close_paren();
    }
    // The elements alone, inside parentheses that the caller opens and closes.
    static void read_body(Reader& r, T& v) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((r.tuple_item(I, n, Elems::expectation), r.read(std::get<I>(v))), ...);
        }
        (std::make_index_sequence<n>{});
    }
};
struct TupleWords {
    static constexpr Expectation expectation{Expectation::tuple};
};
struct ArrayWords {
    static constexpr Expectation expectation{Expectation::array};
};
}  // namespace detail

template <class A, class B>
struct Codec<std::pair<A, B>> : detail::TupleLike<std::pair<A, B>, detail::TupleWords> {};
template <class... T>
struct Codec<std::tuple<T...>> : detail::TupleLike<std::tuple<T...>, detail::TupleWords> {};
template <class T, std::size_t N>
struct Codec<std::array<T, N>> : detail::TupleLike<std::array<T, N>, detail::ArrayWords> {};

// `Ok(value)` or `Err(error)`.
template <class T, class E>
struct Codec<kv::Result<T, E>> {
    static void write(Writer& w, const kv::Result<T, E>& v) {
        w.write_ident(v.ok() ? "Ok" : "Err");
        if (!w.open_tuple()) return;
        w.item();
        if (v.ok()) {
            w.write(v.value());
        } else {
            w.write(v.error());
        }
        w.close_tuple();
    }
    static void read(Reader& r, kv::Result<T, E>& v) {
        std::size_t at = 0;
        const std::string_view name = r.variant_name(at);
        if (name == "Ok") {
            r.open_paren();
            T value{};
            r.read(value);
            r.close_paren();
            v = kv::Result<T, E>(std::move(value));
        } else if (name == "Err") {
            r.open_paren();
            E error{};
            r.read(error);
            r.close_paren();
            v = kv::Err<E>{std::move(error)};
        } else {
            static constexpr std::string_view names[] = {"Ok", "Err"};
            r.unknown_variant(name, at, "Result", names, 2);
        }
    }
};

// ---- Records ----

namespace detail {
struct Required {};
struct Keep {};
struct Zero {};
template <class V>
struct OrValue {
    V value;
};
struct Always {};
struct Never {};
struct Plain {};
}  // namespace detail

// One field of a record: its name, its member, when it is written, what a missing field takes
// and, when the plain text form of the member's type does not fit, its own writer or reader.
template <class T, class M, class Missing = detail::Required, class When = detail::Always,
          class W = detail::Plain, class R = detail::Plain>
struct Field {
    std::string_view name;
    M T::*member;
    Missing missing{};
    When when{};
    W writer{};
    R reader{};

    // Missing: keeps the value the record has when made with T{}.
    constexpr auto optional() const { return with_missing(detail::Keep{}); }
    // Missing: takes `v`.
    template <class V>
    constexpr auto or_value(V v) const {
        return with_missing(detail::OrValue<V>{std::move(v)});
    }
    // Missing: takes the value-initialised member (0, false, empty).
    constexpr auto or_zero() const { return with_missing(detail::Zero{}); }
    // Written only when `p` holds; `p` takes the member's value or the whole record.
    template <class P>
    constexpr auto write_if(P p) const {
        return Field<T, M, Missing, P, W, R>{name, member, missing, p, writer, reader};
    }
    // Read, never written.
    constexpr auto read_only() const { return write_if(detail::Never{}); }
    // Own value writer: f(Writer&, const M&) or f(Writer&, const T&); the name is written first.
    template <class F>
    constexpr auto write_with(F f) const {
        return Field<T, M, Missing, When, F, R>{name, member, missing, when, f, reader};
    }
    // Own value reader: f(Reader&, M&) or f(Reader&, T&), called after the colon.
    template <class F>
    constexpr auto read_with(F f) const {
        return Field<T, M, Missing, When, W, F>{name, member, missing, when, writer, f};
    }

    template <class X>
    constexpr auto with_missing(X x) const {
        return Field<T, M, X, When, W, R>{name, member, x, when, writer, reader};
    }

    bool written(const T& obj) const {
        if constexpr (std::is_same_v<When, detail::Always>) {
            return true;
        } else if constexpr (std::is_same_v<When, detail::Never>) {
            return false;
        } else if constexpr (std::is_invocable_r_v<bool, const When&, const M&>) {
            return when(obj.*member);
        } else {
            return when(obj);
        }
    }
    void write_value(Writer& w, const T& obj) const {
        if constexpr (std::is_same_v<W, detail::Plain>) {
            w.write(obj.*member);
        } else if constexpr (std::is_invocable_v<const W&, Writer&, const M&>) {
            writer(w, obj.*member);
        } else {
            writer(w, obj);
        }
    }
    void read_value(Reader& r, T& obj) const {
        if constexpr (std::is_same_v<R, detail::Plain>) {
            r.read(obj.*member);
        } else if constexpr (std::is_invocable_v<const R&, Reader&, M&>) {
            reader(r, obj.*member);
        } else {
            reader(r, obj);
        }
    }
    // False when the field is required.
    bool fill_missing(T& obj) const {
        if constexpr (std::is_same_v<Missing, detail::Required>) {
            return false;
        } else if constexpr (std::is_same_v<Missing, detail::Zero>) {
            obj.*member = M{};
        } else if constexpr (!std::is_same_v<Missing, detail::Keep>) {
            obj.*member = missing.value;
        }
        return true;
    }
};

// A required field; chain .optional(), .or_value(v), .write_if(p), ... to change that.
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
    return {name, member};
}

namespace detail {
[[noreturn]] void missing_field(Reader& r, std::size_t at, std::string_view field,
                                std::string_view record);
[[noreturn]] void duplicate_field(Reader& r, std::size_t at, std::string_view field,
                                  std::string_view record);

template <class T, class Fields>
void write_fields(Writer& w, const T& obj, const Fields& fields) {
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    if (f.written(obj)) {
                        w.field(f.name);
                        f.write_value(w, obj);
                    }
                }(),
                ...);
        },
        fields);
}

// The fields up to and including ")", after "(" (or after a variant's "(" for struct variants
// and unwrapped newtype variants). Unknown fields are skipped; repeats and missing required
// fields are errors naming `record`.
template <class T, class Fields>
void read_fields(Reader& r, T& obj, const Fields& fields, std::string_view record) {
    constexpr std::size_t n = std::tuple_size_v<Fields>;
    std::bitset<n == 0 ? 1 : n> seen;
    bool first = true;
    std::string_view key;
    std::size_t at = 0;
    auto take = [&]<std::size_t I>() {
        const auto& f = std::get<I>(fields);
        if (key != f.name) return false;
        if (seen[I]) duplicate_field(r, at, key, record);
        seen[I] = true;
        f.read_value(r, obj);
        return true;
    };
    while (r.next_field(first, key, at)) {
        const bool known = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return (take.template operator()<I>() || ...);
        }
        (std::make_index_sequence<n>{});
        if (!known) r.skip_value();
    }
    // `at` is now the closing parenthesis: a missing field is reported there.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                const auto& f = std::get<I>(fields);
                if (!seen[I] && !f.fill_missing(obj)) missing_field(r, at, f.name, record);
            }(),
            ...);
    }
    (std::make_index_sequence<n>{});
}
}  // namespace detail

// Base of a record's codec. The specialisation gives
//   static constexpr std::string_view name = "Band";      // accepted before "(" and in errors
//   static inline const auto fields = std::tuple{field("hz", &Band::hz), ...};
template <class T>
struct Record {
    static void write(Writer& w, const T& v) {
        if (!w.open_struct()) return;
        detail::write_fields(w, v, Codec<T>::fields);
        w.close_struct();
    }
    static void read(Reader& r, T& v) {
        r.open_struct(Codec<T>::name);
        detail::read_fields(r, v, Codec<T>::fields, Codec<T>::name);
    }
};

// Base of a newtype record's codec `(value)`, which the unwrap_newtypes extension lets stand
// bare. The specialisation gives `name` and `static constexpr auto member = &T::value;`.
template <class T>
struct Newtype {
    static void write(Writer& w, const T& v) {
        if (!w.open_tuple()) return;
        w.item();
        w.write(v.*Codec<T>::member);
        w.close_tuple();
    }
    static void read(Reader& r, T& v) {
        if (r.options().unwrap_newtypes) {
            std::string_view id;
            const char c = r.peek();
            if (c != '(' && !(r.peek_ident(id) && id == Codec<T>::name)) {
                r.read(v.*Codec<T>::member);
                return;
            }
        }
        r.open_struct(Codec<T>::name);
        r.read(v.*Codec<T>::member);
        r.close_paren();
    }
};

// ---- Enums ----

// A C++ enum: each name with its value; an alias is accepted on reading and never written.
template <class E>
struct EnumName {
    std::string_view name;
    E value;
    bool is_alias = false;
};
template <class E>
requires std::is_enum_v<E>
constexpr EnumName<E> unit(std::string_view name, E value) {
    return {name, value, false};
}
template <class E>
requires std::is_enum_v<E>
constexpr EnumName<E> alias(std::string_view name, E value) {
    return {name, value, true};
}

// Base of a C++ enum's codec (unit variants only). The specialisation gives `name` and
//   static constexpr std::array variants{unit("Flat", Curve::Flat), alias("LivePaB", ...)};
// listed in the order the unknown-variant error names them.
template <class E>
struct Enum {
    static void write(Writer& w, E v) {
        for (const auto& x : Codec<E>::variants) {
            if (!x.is_alias && x.value == v) {
                w.write_ident(x.name);
                return;
            }
        }
        w.fail("No variant of `" + std::string(Codec<E>::name) + "` has the value " +
               std::to_string(static_cast<long long>(v)));
    }
    static void read(Reader& r, E& v) {
        std::size_t at = 0;
        const std::string_view found = r.variant_name(at);
        constexpr std::size_t n = std::size(Codec<E>::variants);
        for (const auto& x : Codec<E>::variants) {
            if (x.name == found) {
                v = x.value;
                return;
            }
        }
        std::array<std::string_view, n> names;
        for (std::size_t i = 0; i < n; ++i)
            names[i] = Codec<E>::variants[i].name;
        r.unknown_variant(found, at, Codec<E>::name, names.data(), n);
    }
};

namespace detail {
template <class P>
concept RecordCodec = std::is_base_of_v<Record<P>, Codec<P>>;
template <class P>
concept TupleBody = requires(Reader& r, P& p) {
    Codec<P>::read_body(r, p);
};

// The content of a newtype variant or of Some: "(" value ")"; under unwrap_variant_newtypes a
// record's fields or a tuple's elements may stand without their own parentheses.
template <class P>
void read_newtype_content(Reader& r, P& p) {
    r.open_paren();
    if constexpr (RecordCodec<P>) {
        if (r.options().unwrap_variant_newtypes && r.fields_follow()) {
            read_fields(r, p, Codec<P>::fields, Codec<P>::name);
            return;
        }
    } else if constexpr (TupleBody<P>) {
        // A first element in parentheses is taken as the tuple's own parentheses.
        if (r.options().unwrap_variant_newtypes && r.peek() != '(') {
            Codec<P>::read_body(r, p);
            r.close_paren();
            return;
        }
    }
    r.read(p);
    r.close_paren();
}

template <class A>
struct AltBase {
    using alternative = A;
    std::string_view name;
    bool is_alias = false;
};

template <class A>
struct UnitAlt : AltBase<A> {
    constexpr UnitAlt alias() const { return {{this->name, true}}; }
    void write(Writer& w, const A&) const { w.write_ident(this->name); }
    void read(Reader&, A&, std::string_view) const {}
};

// Content is the alternative itself (member == nullptr) or one of its members.
template <class A, class P>
struct NewtypeAlt : AltBase<A> {
    P A::*member = nullptr;
    constexpr NewtypeAlt alias() const { return {{this->name, true}, member}; }
    const P& payload(const A& a) const {
        if constexpr (std::is_same_v<A, P>) {
            return a;
        } else {
            return a.*member;
        }
    }
    void write(Writer& w, const A& a) const {
        w.write_ident(this->name);
        if (!w.open_tuple()) return;
        w.item();
        w.write(payload(a));
        w.close_tuple();
    }
    void read(Reader& r, A& a, std::string_view) const {
        if constexpr (std::is_same_v<A, P>) {
            read_newtype_content(r, a);
        } else {
            read_newtype_content(r, a.*member);
        }
    }
};

template <class A, class Fields>
struct StructAlt : AltBase<A> {
    Fields fields;
    constexpr StructAlt alias() const { return {{this->name, true}, fields}; }
    void write(Writer& w, const A& a) const {
        w.write_ident(this->name);
        if (!w.open_struct()) return;
        write_fields(w, a, fields);
        w.close_struct();
    }
    void read(Reader& r, A& a, std::string_view) const {
        r.open_paren();
        read_fields(r, a, fields, this->name);
    }
};

template <class A, class... M>
struct TupleAlt : AltBase<A> {
    std::tuple<M A::*...> members;
    constexpr TupleAlt alias() const { return {{this->name, true}, members}; }
    void write(Writer& w, const A& a) const {
        w.write_ident(this->name);
        if (!w.open_tuple()) return;
        std::apply([&](auto... m) { ((w.item(), w.write(a.*m)), ...); }, members);
        w.close_tuple();
    }
    void read(Reader& r, A& a, std::string_view enum_name) const {
        const Expectation what{Expectation::tuple_variant, enum_name, this->name};
        r.open_paren();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((r.tuple_item(I, sizeof...(M), what), r.read(a.*std::get<I>(members))), ...);
        }
        (std::index_sequence_for<M...>{});
        r.close_paren();
    }
};
}  // namespace detail

// Variants of an enum with content, held as a std::variant of one type per variant.
//   unit<Start>("Start")                         Start
//   newtype<EngineSettings>("SetSettings")       SetSettings((...)): the alternative is the content
//   newtype("SetDelay", &SetDelay::ms)           SetDelay(2.0): the content is one member
//   struct_variant<Rename>("Rename", field("from", &Rename::from), ...)   Rename(from:"a",to:"b")
//   tuple_variant("Name", &Name::a, &Name::b)    Name(1,2)
// `.alias()` on any of them: accepted on reading, never written.
template <class A>
constexpr detail::UnitAlt<A> unit(std::string_view name) {
    return {{name}};
}
template <class A>
constexpr detail::NewtypeAlt<A, A> newtype(std::string_view name) {
    return {{name}, nullptr};
}
template <class A, class P>
constexpr detail::NewtypeAlt<A, P> newtype(std::string_view name, P A::*member) {
    return {{name}, member};
}
template <class A, class... F>
constexpr auto struct_variant(std::string_view name, F... fields) {
    return detail::StructAlt<A, std::tuple<F...>>{{name}, std::tuple<F...>{fields...}};
}
template <class A, class... M>
constexpr auto tuple_variant(std::string_view name, M A::*... members) {
    return detail::TupleAlt<A, M...>{{name}, std::tuple<M A::*...>{members...}};
}

// Base of the codec of an enum with content. The specialisation gives `name` and
//   static inline const auto variants = std::tuple{unit<Start>("Start"), ...};
// listed in the order the unknown-variant error names them.
template <class V>
struct Variant {
    static void write(Writer& w, const V& v) {
        bool done = false;
        std::apply(
            [&](const auto&... d) {
                (
                    [&] {
                        using A = typename std::decay_t<decltype(d)>::alternative;
                        if (!done && !d.is_alias && std::holds_alternative<A>(v)) {
                            d.write(w, std::get<A>(v));
                            done = true;
                        }
                    }(),
                    ...);
            },
            Codec<V>::variants);
        if (!done) w.fail("No variant of `" + std::string(Codec<V>::name) + "` holds this value");
    }
    static void read(Reader& r, V& v) {
        std::size_t at = 0;
        const std::string_view found = r.variant_name(at);
        bool done = false;
        std::apply(
            [&](const auto&... d) {
                (
                    [&] {
                        using A = typename std::decay_t<decltype(d)>::alternative;
                        if (!done && d.name == found) {
                            d.read(r, v.template emplace<A>(), Codec<V>::name);
                            done = true;
                        }
                    }(),
                    ...);
            },
            Codec<V>::variants);
        if (done) return;
        const auto names = std::apply(
            [](const auto&... d) { return std::array<std::string_view, sizeof...(d)>{d.name...}; },
            Codec<V>::variants);
        r.unknown_variant(found, at, Codec<V>::name, names.data(), names.size());
    }
};

}  // namespace kv::ron
