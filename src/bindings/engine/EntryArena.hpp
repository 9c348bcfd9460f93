#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/engine/Entry.hpp"

namespace engine {

/**
 * The memory of an engine's entries: blocks that entries are cut from one after another, so a
 * batch of points lies in one allocation with no allocator header per entry. An entry freed
 * (`release`) is only counted: its bytes come back when the engine moves every entry into a
 * fresh arena (Engine::relayout), which it does after every whole-tree build and once freed
 * bytes outweigh held ones.
 */
class EntryArena {
public:
    /** Where the arena stood, for `rollback`. */
    struct Mark {
        std::size_t blocks;
        std::size_t used;
        std::size_t held;
    };

    EntryArena() = default;
    EntryArena(const EntryArena&) = delete;
    EntryArena& operator=(const EntryArena&) = delete;
    EntryArena(EntryArena&&) noexcept = default;
    EntryArena& operator=(EntryArena&&) noexcept = default;

    /** Room for `bytes` of entries in one run, so that a batch of that size is contiguous. */
    void reserve(std::size_t bytes);

    /** A new entry with room for its payload (not filled). \throws std::bad_alloc */
    Entry* make(std::int64_t id, Payload payload, std::size_t length);

    /** A copy of an entry, header and payload; needs room reserved for it. Cannot fail. */
    Entry* copy(const Entry& entry) noexcept;

    /** Counts an entry as freed; the caller dropped its object's reference, if any. */
    void release(const Entry& entry) noexcept
    {
        held_ -= entry.bytes();
        freed_ += entry.bytes();
    }

    Mark mark() const noexcept;
    /** Forgets every entry made since `mark`; the caller dropped their references. */
    void rollback(const Mark& mark) noexcept;

    /** The bytes of entries made and not released. */
    std::size_t held() const noexcept { return held_; }
    /** The bytes of entries released, which the blocks still take. */
    std::size_t freed() const noexcept { return freed_; }
    /** The bytes of every block. */
    std::size_t capacity() const noexcept { return capacity_; }

private:
    struct Block {
        std::unique_ptr<std::byte[]> memory;
        std::size_t size;
        std::size_t used;
    };
    /** Small batches (one point at a time) share blocks of this size. */
    static constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

    std::byte* take(std::size_t bytes) noexcept;

    std::vector<Block> blocks_;
    std::size_t held_ = 0;
    std::size_t freed_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace engine
