/*
 * Cuts entries from the last block by advancing its offset. The room check is in reserve; take and
 * copy test nothing, so room must be reserved before them. Rollback restores offsets and counts
 * without visiting entries.
 */
#include "bindings/engine/EntryArena.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace engine {

void EntryArena::reserve(std::size_t bytes)
{
    if (!blocks_.empty() && blocks_.back().size - blocks_.back().used >= bytes)
        return;
    blocks_.reserve(blocks_.size() + 1);
    // A 100-byte request gets a 65536-byte block, a 100000-byte one exactly its size; the previous
    // block's tail then stays unused.
    const std::size_t size = std::max(kBlockBytes, bytes);
    // Not zeroed: every byte is written before it is read.
    blocks_.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[size]), size, 0});
    capacity_ += size;
}

std::byte* EntryArena::take(std::size_t bytes) noexcept
{
    Block& block = blocks_.back();
    std::byte* at = block.memory.get() + block.used;
    block.used += bytes;
    held_ += bytes;
    return at;
}

Entry* EntryArena::make(std::int64_t id, Payload payload, std::size_t length)
{
    const std::size_t bytes = Entry::bytesFor(payload, length);
    reserve(bytes);
    Entry* entry = new (take(bytes)) Entry{id};
    entry->payload = payload;
    entry->length = static_cast<std::uint32_t>(length);
    return entry;
}

Entry* EntryArena::copy(const Entry& entry) noexcept
{
    const std::size_t bytes = entry.bytes();
    std::byte* at = take(bytes);
    // An object's pointer is copied without raising its count, so both entries share one
    // reference.
    std::memcpy(at, &entry, bytes);
    return std::launder(reinterpret_cast<Entry*>(at));
}

EntryArena::Mark EntryArena::mark() const noexcept
{
    return Mark{blocks_.size(), blocks_.empty() ? 0 : blocks_.back().used, held_};
}

void EntryArena::rollback(const Mark& mark) noexcept
{
    // Blocks are only appended, so those beyond the mark's count hold nothing older than it.
    while (blocks_.size() > mark.blocks) {
        capacity_ -= blocks_.back().size;
        blocks_.pop_back();
    }
    if (!blocks_.empty())
        blocks_.back().used = mark.used;
    held_ = mark.held;
}

}  // namespace engine
