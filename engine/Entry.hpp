#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include <Python.h>

#include "index/PointTraits.hpp"

namespace engine {

/**
 * One point of a `zelk.Index`: the user's object (a reference of its own) and its id, or, under a
 * compiled metric, no object and the point itself right after the entry in the same block (`length`
 * doubles or code points), so that a leaf's scan reads the entry and its coordinates together.
 * The tree holds entries through `EntryRef`; the engine's id table owns them. Made by `newEntry`,
 * freed by `freeEntry`.
 */
struct Entry {
    PyObject* object;
    std::int64_t id;
    /** Scratch for walks of the engine (the ordinal of the entry in a file being written). */
    std::uint32_t scratch = 0;
    /** The coordinates or code points held after the entry. */
    std::uint32_t length = 0;
    bool removed = false;
    /** Set while a walk of the engine finds the entry in the tree. */
    bool seen = false;

    const double* row() const { return reinterpret_cast<const double*>(this + 1); }
    double* row() { return reinterpret_cast<double*>(this + 1); }
    const std::uint32_t* text() const { return reinterpret_cast<const std::uint32_t*>(this + 1); }
    std::uint32_t* text() { return reinterpret_cast<std::uint32_t*>(this + 1); }
};

static_assert(sizeof(Entry) % alignof(double) == 0, "a row after an entry must be aligned");

/** An entry of `object` (whose reference the caller hands over, or null) with `bytes` of point after it. */
inline Entry* newEntry(PyObject* object, std::int64_t id, std::size_t bytes = 0)
{
    void* block = ::operator new(sizeof(Entry) + bytes);
    return new (block) Entry{object, id};
}

/** Frees an entry; the caller drops its object's reference. */
inline void freeEntry(Entry* entry) noexcept
{
    entry->~Entry();
    ::operator delete(entry);
}

/** Frees an entry that holds no object (a query's, or one not yet handed over). */
struct FreeEntry {
    void operator()(Entry* entry) const noexcept { freeEntry(entry); }
};
using OwnedEntry = std::unique_ptr<Entry, FreeEntry>;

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

/** Scan hints (see Point.hpp): the entry a step ahead, then the object it holds. */
inline void prefetchPoint(const EntryRef& p) { __builtin_prefetch(p.get()); }
inline void prefetchCoordinates(const EntryRef& p)
{
    // A held point ends at most a line past the entry's own line: its last byte.
    if (p->object != nullptr)
        __builtin_prefetch(p->object);
    else if (p->length > 0)
        __builtin_prefetch(reinterpret_cast<const char*>(p->row() + p->length) - 1);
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
};

}  // namespace zelk
