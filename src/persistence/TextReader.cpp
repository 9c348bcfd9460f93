#include "persistence/TextReader.hpp"

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "persistence/MessageText.hpp"

namespace zelk {

namespace {

// White space as the C locale classifies it.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::size_t kChunk = std::size_t{1} << 20;
// A decimal of at most 15 significant digits is an exact double, and so is every power of
// ten up to 10^22: one multiplication or division of the two then rounds correctly.
constexpr int kExactDigits = 15;
constexpr int kExactPowerOfTen = 22;
// An exponent past any double's; reading more digits of it changes nothing.
constexpr int kExponentCap = 1000;

/** The C locale, made once: strtod_l then ignores whatever locale the process has set. */
locale_t cLocale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr))
        throw std::runtime_error("could not create the C locale for reading numbers");
    return locale;
}

/**
 * An optional sign and decimal digits, as a stream reads an unsigned integer: every digit
 * is consumed, a magnitude above 32 bits fails, and a minus sign negates modulo 2^32.
 */
bool parseUnsigned(const char*& pos, const char* end, std::uint32_t& value)
{
    const bool negative = pos != end && *pos == '-';
    if (pos != end && (*pos == '+' || *pos == '-'))
        ++pos;
    const char* start = pos;
    std::uint64_t v = 0;
    bool overflow = false;
    while (pos != end && isDigit(*pos)) {
        v = v * 10 + static_cast<std::uint64_t>(*pos - '0');
        if (v > 0xFFFFFFFFull) {
            overflow = true;
            v = 0xFFFFFFFFull;
        }
        ++pos;
    }
    if (pos == start || overflow)
        return false;
    value = static_cast<std::uint32_t>(negative ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v));
    return true;
}

/**
 * The common short decimal ([-]digits[.digits][e[sign]digits], at most 15 digits, a
 * power of ten within 1e-22..1e22): the digits are an exact double and so is the
 * power, so one multiplication or division rounds exactly as a full conversion would.
 * \return false, having consumed nothing, for anything else.
 */
bool parseShortDecimal(const char*& pos, const char* end, double& value)
{
    static constexpr double kPowers[kExactPowerOfTen + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* p = pos;
    const bool negative = p != end && *p == '-';
    if (negative)
        ++p;
    std::uint64_t mantissa = 0;
    int digits = 0;
    int exponent = 0;
    for (; p != end && isDigit(*p); ++p) {
        if (++digits > kExactDigits)
            return false;
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (p != end && *p == '.') {
        for (++p; p != end && isDigit(*p); ++p) {
            if (++digits > kExactDigits)
                return false;
            mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p - '0');
            --exponent;
        }
    }
    if (digits == 0)
        return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negativeExponent = p != end && *p == '-';
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        if (p == end || !isDigit(*p))
            return false;
        int e = 0;
        for (; p != end && isDigit(*p); ++p)
            if (e < kExponentCap)
                e = e * 10 + (*p - '0');
        exponent += negativeExponent ? -e : e;
    }
    if (exponent < -kExactPowerOfTen || exponent > kExactPowerOfTen)
        return false;
    double v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / kPowers[-exponent] : v * kPowers[exponent];
    value = negative ? -v : v;
    pos = p;
    return true;
}

/** The characters up to the next white space (none when pos is at white space). \return whether there were any. */
bool takeWord(const char*& pos, const char* end, std::string_view& word)
{
    const char* start = pos;
    while (pos != end && !isSpace(*pos))
        ++pos;
    word = std::string_view(start, static_cast<std::size_t>(pos - start));
    return pos != start;
}

/** strtod on a copy that ends in a NUL; the text may contain anything. */
double strtodC(std::string_view text)
{
    const std::string copy(text);
    return ::strtod_l(copy.c_str(), nullptr, cLocale());
}

}  // namespace

TextReader::TextReader(const std::string& filename) : filename_(filename)
{
    fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("Could not open file for reading.");
    struct stat st;
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_size > 0)
        sizeHint_ = static_cast<std::size_t>(st.st_size);
    // A small file gets a buffer of its own size (plus the byte that finds its end): a
    // large one for every small file would cost more than reading it.
    try {
        buffer_.resize(regular ? std::min(kChunk, sizeHint_ + 1) : kChunk);
    } catch (...) {
        ::close(fd_);
        throw;
    }
    pos_ = limit_ = buffer_.data();
}

TextReader::~TextReader()
{
    ::close(fd_);
}

bool TextReader::fill()
{
    if (pos_ != limit_)
        return true;
    if (atEnd_)
        return false;
    // Keep the unfinished last line and read on until a line feed ends what is stored.
    char* base = buffer_.data();
    const auto consumed = static_cast<std::size_t>(limit_ - base);
    std::memmove(base, limit_, stored_ - consumed);
    stored_ -= consumed;
    for (;;) {
        if (stored_ == buffer_.size())
            buffer_.resize(buffer_.size() * 2);  // a line longer than the buffer
        base = buffer_.data();
        const ssize_t n = ::read(fd_, base + stored_, buffer_.size() - stored_);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Could not read file '" + quoteFileName(filename_) +
                                     "': " + std::strerror(errno));
        }
        pos_ = base;
        if (n == 0) {
            atEnd_ = true;
            limit_ = base + stored_;
            return pos_ != limit_;
        }
        const char* fresh = base + stored_;
        stored_ += static_cast<std::size_t>(n);
        if (const void* last = ::memrchr(fresh, '\n', static_cast<std::size_t>(n))) {
            limit_ = static_cast<const char*>(last) + 1;
            return true;
        }
        limit_ = base;
    }
}

void TextReader::skipWhiteSpace()
{
    for (;;) {
        while (pos_ != limit_ && isSpace(*pos_)) {
            if (*pos_ == '\n')
                ++line_;
            ++pos_;
        }
        if (pos_ != limit_ || !fill())
            return;
    }
}

bool TextReader::readLine(std::string_view& line)
{
    if (!fill())
        return false;
    // The stored lines end in a line feed, except the file's last one.
    const void* found = std::memchr(pos_, '\n', static_cast<std::size_t>(limit_ - pos_));
    const char* stop = found ? static_cast<const char*>(found) : limit_;
    line = std::string_view(pos_, static_cast<std::size_t>(stop - pos_));
    pos_ = stop;
    if (found) {
        ++pos_;
        ++line_;
    }
    return true;
}

bool TextReader::readWord(std::string_view& word)
{
    skipWhiteSpace();
    return takeWord(pos_, limit_, word);
}

bool TextReader::readUnsigned(std::uint32_t& value)
{
    skipWhiteSpace();
    const char* start = pos_;
    if (parseUnsigned(pos_, limit_, value))
        return true;
    pos_ = start;
    return false;
}

bool TextReader::onlyWhiteSpaceLeft()
{
    skipWhiteSpace();
    return pos_ == limit_;
}

std::string TextReader::describeNext()
{
    fill();
    const char* p = pos_;
    while (p != limit_ && isSpace(*p) && *p != '\n')
        ++p;
    if (p == limit_)
        return "the end of the file";
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(limit_ - p));
    const char* stop = found ? static_cast<const char*>(found) : limit_;
    if (stop == p)
        return "an empty line";
    return "'" + quoteForMessage(std::string_view(p, static_cast<std::size_t>(stop - p))) + "'";
}

void LineScanner::skipWhiteSpace()
{
    while (pos_ != end_ && isSpace(*pos_))
        ++pos_;
}

bool LineScanner::readWord(std::string_view& word)
{
    skipWhiteSpace();
    return takeWord(pos_, end_, word);
}

bool LineScanner::readUnsigned(std::uint32_t& value)
{
    skipWhiteSpace();
    return parseUnsigned(pos_, end_, value);
}

std::string_view LineScanner::rest()
{
    skipWhiteSpace();
    return std::string_view(pos_, static_cast<std::size_t>(end_ - pos_));
}

NumberToken parseDouble(std::string_view token, double& value)
{
    const bool negative = !token.empty() && token.front() == '-';
    if (!token.empty() && (token.front() == '+' || token.front() == '-'))
        token.remove_prefix(1);
    if (token == "inf" || token == "nan") {
        const double v = token == "inf" ? HUGE_VAL : std::numeric_limits<double>::quiet_NaN();
        value = negative ? -v : v;
        return NumberToken::number;
    }
    // from_chars would also take "infinity", "nan(...)" and a hexadecimal mantissa after
    // "0x" only as a prefix; what starts with a digit or a point is a decimal number.
    if (token.empty() || !(isDigit(token.front()) || token.front() == '.'))
        return NumberToken::notANumber;
    const char* const end = token.data() + token.size();
    const char* pos = token.data();
    double v = 0.0;
    if (!parseShortDecimal(pos, end, v) || pos != end) {
        const auto result = std::from_chars(token.data(), end, v);
        if (result.ptr != end)
            return NumberToken::notANumber;
        if (result.ec == std::errc::result_out_of_range) {
            // Too large, or too small even for a subnormal: strtod tells which, and gives
            // the zero or subnormal that the text rounds to.
            v = strtodC(token);
            if (std::isinf(v))
                return NumberToken::tooLarge;
        } else if (result.ec != std::errc()) {
            return NumberToken::notANumber;
        }
    }
    value = negative ? -v : v;
    return NumberToken::number;
}

}  // namespace zelk
