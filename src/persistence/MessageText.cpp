/*
 * Walks the bytes from the front, one character a step: utf8Length() measures the sequence there,
 * and quoteForMessage() either copies it whole or escapes a single byte and tries again at the
 * next one. quoteFileName() is the same walk with a higher limit.
 */
#include "persistence/MessageText.hpp"

namespace zelk {

namespace {

/** The length of the valid UTF-8 sequence at the start of text, or 0 if none starts there. */
std::size_t utf8Length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte; it excludes overlong forms and surrogates
    unsigned char high = 0xBF;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // The bytes ED A0 80 would encode the surrogate U+D800; A0 lies above the 9F allowed after
        // ED, so the result is 0.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // The size is tested first, so a sequence cut off by the end of the text is rejected before
    // any byte past it is read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    return length;
}

}  // namespace

std::string quoteForMessage(std::string_view text, std::size_t limit)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    std::size_t characters = 0;
    while (!text.empty() && characters < limit) {
        const auto c = static_cast<unsigned char>(text.front());
        const std::size_t length = utf8Length(text);
        if (length == 0 || c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
        }
        ++characters;
    }
    // Text of exactly `limit` characters is used up by the loop and gets no dots.
    if (!text.empty())
        out += "...";
    return out;
}

std::string quoteFileName(std::string_view name)
{
    constexpr std::size_t kLongestPath = 4096;
    return quoteForMessage(name, kLongestPath);
}

}  // namespace zelk
