#pragma once

#include <cstddef>
#include <cstdint>

#include <Python.h>

#include "core/PointTraits.hpp"

namespace engine {

/** What an entry holds after its header. */
enum class Payload : std::uint8_t {
    /** The user's object: one reference of its own. */
    Object,
    /** `length` float64 coordinates. */
    Row,
    /** `length` code points. */
    Text,
    /** `length` float64 coordinates, then the row divided by its norm (angular's unit vector, made once). */
    UnitRow,
};

/**
 * One point of a `zelk.Index`: its id and, right after this header in the same block, its
 * payload: a reference to the user's object, or under a compiled metric the point itself
 * (`length` doubles or code points), so that a leaf's scan reads the entry and its
 * coordinates together. The header is 16 bytes: at a million 8-D points every byte of it
 * is a megabyte. The tree holds entries through `EntryRef`; the engine's id table owns
 * them, and their memory is its EntryArena's.
 */
struct Entry {
    std::int64_t id;
    /** The coordinates or code points held after the entry (0 for an object). */
    std::uint32_t length = 0;
    Payload payload = Payload::Object;
    bool removed = false;
    /** Set while a walk of the engine finds the entry in the tree, or once a relayout moved it. */
    bool seen = false;

    PyObject* object() const
    {
        return payload == Payload::Object ? *reinterpret_cast<PyObject* const*>(this + 1) : nullptr;
    }
    void setObject(PyObject* object) { *reinterpret_cast<PyObject**>(this + 1) = object; }
    const double* row() const { return reinterpret_cast<const double*>(this + 1); }
    double* row() { return reinterpret_cast<double*>(this + 1); }
    const std::uint32_t* text() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }
    std::uint32_t* text() { return reinterpret_cast<std::uint32_t*>(this + 1); }
    /** The unit vector of a UnitRow, after its row. */
    const double* unit() const { return row() + length; }
    double* unit() { return row() + length; }

    /** The bytes an entry of this payload takes, header included, kept a multiple of 8 so the next is aligned. */
    static std::size_t bytesFor(Payload payload, std::size_t length)
    {
        const std::size_t body = payload == Payload::Object    ? sizeof(PyObject*)
                                 : payload == Payload::Row     ? length * sizeof(double)
                                 : payload == Payload::UnitRow ? 2 * length * sizeof(double)
                                                               : length * sizeof(std::uint32_t);
        return sizeof(Entry) + (body + 7) / 8 * 8;
    }
    std::size_t bytes() const { return bytesFor(payload, length); }
};

static_assert(sizeof(Entry) == 16, "an entry's header is two words");
static_assert(sizeof(Entry) % alignof(double) == 0, "a row after an entry must be aligned");

/** A query's entry of an object, on the stack for the length of one search. */
struct ObjectEntry {
    Entry entry;
    PyObject* object;
};

static_assert(offsetof(ObjectEntry, object) == sizeof(Entry), "the object lies where Entry::object reads it");

inline ObjectEntry queryEntry(PyObject* object) { return ObjectEntry{Entry{-1}, object}; }

/** The tree's point type: a plain, non-owning handle of an entry. */
class EntryRef {
public:
    using element_type = Entry;

    EntryRef() = default;
    explicit EntryRef(Entry* entry) : entry_(entry) {}

    Entry* get() const { return entry_; }
    Entry* operator->() const { return entry_; }
    explicit operator bool() const { return entry_ != nullptr; }

private:
    Entry* entry_ = nullptr;
};

/** Scan hints (see Point.hpp): the entry a step ahead, then the object or the end of the point it holds. */
inline void prefetchPoint(const EntryRef& p) { __builtin_prefetch(p.get()); }
inline void prefetchCoordinates(const EntryRef& p)
{
    // A held point ends at most a line past the entry's own line: its last byte.
    if (p->payload == Payload::Object)
        __builtin_prefetch(p->object());
    else if (p->length > 0)
        __builtin_prefetch(reinterpret_cast<const char*>(p.get()) + p->bytes() - 1);
}

}  // namespace engine

namespace zelk {

/** Entries carry their own removal mark, and ties go by id. */
template <>
struct PointTraits<engine::EntryRef> {
    static bool removed(const engine::EntryRef& p) { return p->removed; }
    static void setRemoved(const engine::EntryRef& p, bool removed) noexcept { p->removed = removed; }
    static std::int64_t rank(const engine::EntryRef* slot) { return (*slot)->id; }
    static constexpr bool kTiesByRank = true;
    static constexpr bool kDatasetIndices = false;
    static constexpr bool kRemovedBySlot = false;
};

}  // namespace zelk
