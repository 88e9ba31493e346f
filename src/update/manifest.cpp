/*
 * Turns the release manifest's JSON into an `UpdateInfo` and rebuilds the text that its signature
 * covers. `read_update_info` feeds the parser's events to a `ManifestReader`, which takes either
 * an object with named fields or an array read by position. `key` or `begin_value` settles
 * `field_`, and the value that follows is checked and stored under it. The first refusal is kept
 * in `error_`, stops the parse and becomes the result. `signed_manifest_text` works from the
 * parsed fields alone, so the layout of the received JSON does not matter to it.
 */
#include "update/manifest.hpp"
#include "util/utf8.hpp"

#include <array>
#include <bitset>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kv::update {

namespace {

using Json = nlohmann::json;

// The position is the `Platform` value: `platform_id` indexes with it and `platform_from_id` casts
// the index back. Reordering the entries without the enumerators would swap platforms silently.
constexpr std::array<std::string_view, 9> kPlatformIds = {
    "macos",           "windows",        "plugin-macos",     "plugin-windows", "karvelt-macos",
    "karvelt-windows", "lentomir-macos", "lentomir-windows", "karvelt-linux",
};

// The manifest's fields in their order; the array form takes them by this index.
enum Field : std::size_t {
    VersionEpoch,
    VersionDisplay,
    Filename,
    Size,
    Sha256,
    Signature,
    Notes,
    PlatformField,
    ManifestSignature,
    // Besides being the count, this value in `field_` marks a key that is not a manifest field.
    FieldCount,
};
constexpr std::array<std::string_view, FieldCount> kFieldNames = {
    "version_epoch", "version_display", "filename",           "size", "sha256", "signature",
    "notes",         "platform",        "manifest_signature",
};
// The fields before `Notes` must be present; notes, platform and manifest signature may be left
// out. This relies on the required ones standing first in `Field`.
constexpr std::size_t kRequiredFields = 6;

std::string expected_platforms() {
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < kPlatformIds.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", kPlatformIds[i]);
    }
    return out;
}

// Reads the manifest from the parser's events. Depth counts the containers open around the
// current event; the manifest itself is depth 1.
class ManifestReader final : public nlohmann::json_sax<Json> {
  public:
    bool null() override { return scalar(Scalar::Null, "null"); }
    bool boolean(bool v) override {
        return scalar(Scalar::Other, v ? "boolean true" : "boolean false");
    }
    bool number_integer(number_integer_t v) override {
        // "-0" arrives as a signed integer of value 0 and is accepted as 0 like any other
        // non-negative number.
        if (v >= 0) return unsigned_value(static_cast<std::uint64_t>(v));
        return scalar(Scalar::Negative, fmt::format("{}", v));
    }
    bool number_unsigned(number_unsigned_t v) override { return unsigned_value(v); }
    // The parser also reports whole numbers too large for 64 bits here. 18446744073709551616
    // therefore ends as a `Fraction` and is refused instead of being rounded, and the message
    // shows the source text.
    bool number_float(number_float_t, const string_t& text) override {
        return scalar(Scalar::Fraction, text);
    }
    bool string(string_t& v) override {
        // Stored before the call because `scalar` is told only the kind and a word for messages;
        // it takes the value from `text_`.
        text_ = std::move(v);
        return scalar(Scalar::String, "string");
    }
    bool binary(binary_t&) override { return scalar(Scalar::Other, "binary"); }

    bool start_object(std::size_t) override {
        // Inside an unknown key's value only nesting is counted. For {"x":{"a":[1]}} the counter
        // goes 1, 2, 1, 0, and normal reading resumes at 0.
        if (skip_depth_) return ++skip_depth_, true;
        if (depth_ == 0) {
            depth_ = 1;
            array_form_ = false;
            return true;
        }
        if (platform_object_) return fail("invalid type: an object inside the platform");
        if (!begin_value()) return false;
        // The platform may also be written as an object with one key, the identifier, and the
        // value null, as in {"windows":null}. Its key and value are handled in `key` and `scalar`.
        if (field_ == PlatformField) {
            platform_object_ = true;
            platform_key_seen_ = false;
            platform_value_seen_ = false;
            return true;
        }
        if (field_ == FieldCount) return skip_depth_ = 1, true;
        return fail(type_error("an object"));
    }
    bool key(string_t& k) override {
        if (skip_depth_) return true;
        if (platform_object_) {
            if (platform_key_seen_) {
                return fail(
                    "invalid length: a platform object with more than one key, expected "
                    "one identifier");
            }
            platform_key_seen_ = true;
            // Kept in `platform_` for now; `end_object` copies it to `info_` once the object has
            // closed properly.
            auto p = platform_from_id(k);
            if (!p) return fail(unknown_platform(k));
            platform_ = p;
            return true;
        }
        field_ = FieldCount;
        for (std::size_t i = 0; i < FieldCount; ++i) {
            if (kFieldNames[i] == k) field_ = static_cast<Field>(i);
        }
        // Unknown keys are let through, even repeated ones, so a manifest may carry extra fields.
        // Only known fields are held to one appearance.
        if (field_ == FieldCount) return true;
        if (seen_[field_]) return fail(fmt::format("duplicate field `{}`", kFieldNames[field_]));
        seen_[field_] = true;
        return true;
    }
    bool end_object() override {
        if (skip_depth_) return --skip_depth_, true;
        if (platform_object_) {
            if (!platform_key_seen_) {
                return fail(fmt::format("invalid type: an empty object for `platform`, {}",
                                        expected_platforms()));
            }
            if (!platform_value_seen_) return fail("invalid platform object: no value");
            platform_object_ = false;
            info_.platform = platform_;
            return true;
        }
        // With skipped values and the platform object dealt with above, this can only be the
        // manifest's own end.
        depth_ = 2;  // past the manifest: the parser refuses anything after it
        return finish();
    }
    bool start_array(std::size_t) override {
        if (skip_depth_) return ++skip_depth_, true;
        if (depth_ == 0) {
            depth_ = 1;
            array_form_ = true;
            return true;
        }
        if (platform_object_) return fail("invalid type: an array inside the platform");
        if (!begin_value()) return false;
        if (field_ == FieldCount) return skip_depth_ = 1, true;
        return fail(type_error("an array"));
    }
    bool end_array() override {
        if (skip_depth_) return --skip_depth_, true;
        depth_ = 2;
        // Six elements are enough, and the rest keep their defaults; five fail with "invalid
        // length 5".
        if (elements_ < kRequiredFields) {
            return fail(fmt::format("invalid length {}, expected struct UpdateInfo with 9 elements",
                                    elements_));
        }
        return finish();
    }
    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& e) override {
        // An earlier refusal says more than a later syntax error, so it is kept.
        if (!error_.empty()) return false;
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string_view what = e.what();
        if (auto close = what.find("] "); what.starts_with("[json.") && close != what.npos) {
            what.remove_prefix(close + 2);
        }
        return fail(std::string(what));
    }

    // Callable on an rvalue only, since it moves the contents out and leaves the reader spent.
    Result<UpdateInfo> result() && {
        if (!error_.empty()) return Err{std::move(error_)};
        return std::move(info_);
    }

  private:
    enum class Scalar { Null, String, Unsigned, Negative, Fraction, Other };

    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }

    // Picks the field the next value belongs to; in the array form that is the next index.
    bool begin_value() {
        // In the object form `key` has already set `field_`.
        if (!array_form_) return true;
        if (elements_ >= FieldCount) {
            return fail(
                "invalid length: more than 9 elements, expected struct UpdateInfo with 9 "
                "elements");
        }
        // The third element, with `elements_` at 2, becomes `Filename`. `field_` is never
        // `FieldCount` in the array form, so nothing is skipped there.
        field_ = static_cast<Field>(elements_++);
        return true;
    }

    // `field_` must be a real field here, because it indexes `kFieldNames`; the callers deal with
    // `FieldCount` first.
    std::string type_error(std::string_view found) const {
        return fmt::format("invalid type: {} for `{}`, expected {}", found, kFieldNames[field_],
                           expected_for(field_));
    }
    static std::string_view expected_for(Field f) {
        switch (f) {
            case VersionEpoch:
            case Size:
                return "a non-negative whole number";
            case PlatformField:
                return "a platform identifier or null";
            case ManifestSignature:
                return "a string or null";
            default:
                return "a string";
        }
    }
    static std::string unknown_platform(std::string_view id) {
        return fmt::format("unknown variant `{}`, {}", id, expected_platforms());
    }

    bool unsigned_value(std::uint64_t v) {
        // Set before `scalar` runs, which copies it into the size or the epoch.
        number_ = v;
        return scalar(Scalar::Unsigned, fmt::format("integer {}", v));
    }

    // The common end of all single values. The order of the tests matters: skipped values first,
    // then a bare value in place of the manifest, then the platform object's null, and only then a
    // field, because `begin_value` uses up an array position.
    bool scalar(Scalar kind, std::string_view found) {
        if (skip_depth_) return true;
        if (depth_ == 0) {
            return fail(fmt::format("invalid type: {}, expected struct UpdateInfo", found));
        }
        if (platform_object_) {
            if (kind != Scalar::Null) {
                return fail(
                    fmt::format("invalid type: {} as the platform's value, expected null", found));
            }
            platform_value_seen_ = true;
            return true;
        }
        if (!begin_value()) return false;
        if (field_ == FieldCount) return true;  // an unknown key's value
        switch (field_) {
            case VersionEpoch:
            case Size:
                // A number of the wrong sort is reported as a bad value, so -1 gives "invalid
                // value"; a string or null gives "invalid type" below.
                if (kind == Scalar::Negative || kind == Scalar::Fraction) {
                    return fail(fmt::format(
                        "invalid value: {} for `{}`, expected a non-negative whole number that "
                        "fits 64 bits",
                        found, kFieldNames[field_]));
                }
                if (kind != Scalar::Unsigned) return fail(type_error(found));
                (field_ == Size ? info_.size : info_.version_epoch) = number_;
                return true;
            case PlatformField:
                // Null leaves the platform unset, the same as leaving the field out, and
                // `signed_manifest_text` then yields nothing.
                if (kind == Scalar::Null) return true;
                if (kind != Scalar::String) return fail(type_error(found));
                platform_ = platform_from_id(text_);
                if (!platform_) return fail(unknown_platform(text_));
                info_.platform = platform_;
                return true;
            case ManifestSignature:
                if (kind == Scalar::Null) return true;
                if (kind != Scalar::String) return fail(type_error(found));
                info_.manifest_signature = std::move(text_);
                return true;
            default:
                // Null is refused for these fields, `notes` included: it may be absent but not
                // null.
                if (kind != Scalar::String) return fail(type_error(found));
                text_field(field_) = std::move(text_);
                return true;
        }
    }

    std::string& text_field(Field f) {
        switch (f) {
            case VersionDisplay:
                return info_.version_display;
            case Filename:
                return info_.filename;
            case Sha256:
                return info_.sha256;
            case Signature:
                return info_.signature;
            // `Notes` is the one field that gets here, because `scalar` handles the non-text
            // fields itself.
            default:
                return info_.notes;
        }
    }

    bool finish() {
        if (array_form_) return true;  // the length check stands for the required fields
        for (std::size_t i = 0; i < kRequiredFields; ++i) {
            // A seen key is enough: a value of the wrong type would have stopped the parse
            // already.
            if (!seen_[i]) return fail(fmt::format("missing field `{}`", kFieldNames[i]));
        }
        return true;
    }

    UpdateInfo info_;
    std::string error_;
    std::bitset<FieldCount> seen_;
    // 0 before the manifest opens, 1 inside it, 2 after its end.
    int depth_ = 0;
    int skip_depth_ = 0;  // nesting inside an unknown key's value
    bool array_form_ = false;
    std::size_t elements_ = 0;
    Field field_ = FieldCount;
    bool platform_object_ = false;
    bool platform_key_seen_ = false;
    bool platform_value_seen_ = false;
    std::optional<Platform> platform_;
    std::string text_;
    std::uint64_t number_ = 0;
};

}  // namespace

std::string_view platform_id(Platform platform) {
    // The value must be one of the listed platforms; the index is not checked.
    return kPlatformIds[static_cast<std::size_t>(platform)];
}

std::optional<Platform> platform_from_id(std::string_view id) {
    // Compares exactly, case included: "windows" gives index 1, "Windows" gives nothing.
    for (std::size_t i = 0; i < kPlatformIds.size(); ++i) {
        if (kPlatformIds[i] == id) return static_cast<Platform>(i);
    }
    return std::nullopt;
}

Result<UpdateInfo> read_update_info(std::string_view json) {
    ManifestReader reader;
    // The returned flag is not needed, because every path that stops the parse leaves a text in
    // `error_`. In strict mode that includes text after the manifest's end, which is reported even
    // though `finish` has already succeeded.
    Json::sax_parse(json, &reader, Json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    return std::move(reader).result();
}

// The signature is checked over these exact bytes, so field order, the lack of spaces and the
// string escaping must match what the signer wrote; one changed character makes every signature
// fail. The text starts like {"platform":"windows","version_epoch":7, and ends with the digest.
// `notes`, `signature` and `manifest_signature` are not in it, so a change to them does not alter
// the signed text.
std::optional<std::string> signed_manifest_text(const UpdateInfo& info) {
    if (!info.platform) return std::nullopt;
    std::string out = "{\"platform\":";
    utf8::append_json_string(out, platform_id(*info.platform));
    out += fmt::format(",\"version_epoch\":{},\"version_display\":", info.version_epoch);
    utf8::append_json_string(out, info.version_display);
    out += ",\"filename\":";
    utf8::append_json_string(out, info.filename);
    out += fmt::format(",\"size\":{},\"sha256\":", info.size);
    utf8::append_json_string(out, info.sha256);
    out += '}';
    return out;
}

}  // namespace kv::update
