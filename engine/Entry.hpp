#pragma once

#include <cstdint>

#include <Python.h>

#include "index/PointTraits.hpp"

namespace engine {

/**
 * One point of a `zelk.Index`: the user's object (a reference of its own) and its id.
 * The tree holds entries through `EntryRef`; the engine's id table owns them.
 */
struct Entry {
    PyObject* object;
    std::int64_t id;
    /** Scratch for walks of the engine (the ordinal of the entry in a file being written). */
    std::uint32_t scratch = 0;
    bool removed = false;
    /** Set while a walk of the engine finds the entry in the tree. */
    bool seen = false;
};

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
inline void prefetchCoordinates(const EntryRef& p) { __builtin_prefetch(p->object); }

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
