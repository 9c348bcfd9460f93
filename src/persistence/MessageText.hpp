#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zelk {

/**
 * Bytes from a file or a file name, made fit for an error message: control characters
 * and every byte that is not part of valid UTF-8 are escaped as \xNN, so the message is
 * always valid UTF-8 (as a Python exception's text must be), and the text is cut after
 * `limit` characters (never inside one), with "..." marking the cut.
 */
std::string quoteForMessage(std::string_view text, std::size_t limit = 60);

/** A file name for a message, escaped the same way and whole up to the longest path the system takes. */
std::string quoteFileName(std::string_view name);

}  // namespace zelk
