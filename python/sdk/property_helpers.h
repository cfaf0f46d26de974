#pragma once
// Shapes shared by the asset classes: the default constructor, texts held as
// string-cache ids, fields guarded by the record's tag, and a raw bool read
// that accepts any byte.
#include <cstring>
#include <new>
#include <stdexcept>

#include <nanobind/nanobind.h>

#include "core/string_cache.h"
#include "python/sdk/sdk_state.h"

namespace qel::sdk {

// Zero-fills the record (padding and union bytes included), then writes its defaults.
template <typename T>
void construct_zeroed(T* self) {
    std::memset(static_cast<void*>(self), 0, sizeof(T));
    new (self) T();
}

// The no-argument constructor of a record class.
template <typename T>
void def_default_init(nanobind::class_<T>& cls, const char* doc) {
    cls.def("__init__", &construct_zeroed<T>, doc);
}

// A read-write str property over the StringId that `field(record)` names.
template <typename Owner, typename Field>
void def_text(nanobind::class_<Owner>& cls, const char* name, Field field, const char* doc) {
    cls.def_prop_rw(
        name, [field](Owner& o) { return py_text(text_of(field(o))); },
        [field](Owner& o, const nanobind::str& text) {
            const StringId id = intern_text(text);
            field(o) = id;
        },
        doc);
}

// A property valid under one tag only. The value converts before the tag is
// checked, and a refused call leaves the record as it was. The getter returns
// a copy, never a view.
template <typename Value, typename Owner, typename Valid, typename Field>
void def_guarded(nanobind::class_<Owner>& cls, const char* name, Valid valid, const char* message, Field field,
                 const char* doc) {
    cls.def_prop_rw(
        name,
        [valid, message, field](Owner& o) -> Value {
            if (!valid(o)) throw std::runtime_error(message);
            return field(o);
        },
        [valid, message, field](Owner& o, const Value& value) {
            if (!valid(o)) throw std::runtime_error(message);
            field(o) = value;
        },
        doc);
}

// A stored bool reads true for any non-zero byte (union bytes may hold any).
inline bool read_bool_byte(const bool& stored) {
    unsigned char byte = 0;
    std::memcpy(&byte, &stored, 1);
    return byte != 0;
}

}  // namespace qel::sdk
