/*
 * Turns text into words, integers and doubles by moving a pointer through a range of characters,
 * and loads whole files into memory. The word and number reads skip white space first and then
 * advance pos_ over what they accept. Both readers share parseUnsigned, while readDouble and
 * convertToken share strtodC, which pins the conversion to the C locale. Lines and words come back
 * as views into the scanned range, not as copies. TextReader also counts the line feeds it passes,
 * which LineScanner does not.
 */
#include "persistence/TextReader.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zelk {

namespace {

// White space as the C locale classifies it.
inline bool isSpace(char c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

/** The C locale, made once: strtod_l then ignores whatever locale the process has set. */
locale_t cLocale()
{
    // A failed creation is remembered too: the static stays null and each later call throws again.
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
    // Taken after the sign, so a lone "-" leaves pos equal to start and fails below.
    const char* start = pos;
    std::uint64_t v = 0;
    bool overflow = false;
    while (pos != end && isDigit(*pos)) {
        v = v * 10 + static_cast<std::uint64_t>(*pos - '0');
        // Clamping keeps v * 10 + 9 far below 2^64 however many digits follow, so the 64-bit sum
        // cannot wrap. The flag remembers the failure while the loop goes on consuming digits.
        if (v > 0xFFFFFFFFull) {
            overflow = true;
            v = 0xFFFFFFFFull;
        }
        ++pos;
    }
    if (pos == start || overflow)
        return false;
    // Unsigned subtraction wraps by definition: "-1" gives 0 - 1 = 4294967295, and "-0" stays 0.
    value = static_cast<std::uint32_t>(negative ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v));
    return true;
}

/** strtod on a copy that ends in a NUL; the text may contain anything. */
double strtodC(std::string_view text, bool& converted, bool& rangeError)
{
    const std::string copy(text);
    char* stop = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise be taken for this call's.
    errno = 0;
    const double value = ::strtod_l(copy.c_str(), &stop, cLocale());
    converted = stop != copy.c_str();
    rangeError = errno == ERANGE;
    return value;
}

}  // namespace

void TextReader::skipWhiteSpace()
{
    while (pos_ != end_ && isSpace(*pos_)) {
        if (*pos_ == '\n')
            ++line_;
        ++pos_;
    }
}

bool TextReader::readLine(std::string_view& line)
{
    if (pos_ == end_)
        return false;
    const void* found = std::memchr(pos_, '\n', static_cast<std::size_t>(end_ - pos_));
    // A last line without a line feed runs to the end. The text "a\n\nb" gives "a", "" and "b",
    // and a final line feed adds no extra empty line.
    const char* stop = found ? static_cast<const char*>(found) : end_;
    line = std::string_view(pos_, static_cast<std::size_t>(stop - pos_));
    pos_ = stop;
    if (pos_ != end_) {
        ++pos_;
        ++line_;
    }
    return true;
}

bool TextReader::readWord(std::string_view& word)
{
    skipWhiteSpace();
    const char* start = pos_;
    // Stops in front of the white space, so a line feed there is still unread and uncounted: a
    // readLine straight after returns the rest of this line, possibly empty.
    while (pos_ != end_ && !isSpace(*pos_))
        ++pos_;
    word = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    return pos_ != start;
}

bool TextReader::readUnsigned(std::uint32_t& value)
{
    skipWhiteSpace();
    return parseUnsigned(pos_, end_, value);
}

bool TextReader::onlyWhiteSpaceLeft() const
{
    // Looks ahead with its own pointer, so the position and the line count stay as they are.
    for (const char* p = pos_; p != end_; ++p)
        if (!isSpace(*p))
            return false;
    return true;
}

std::string TextReader::describeNext() const
{
    const char* p = pos_;
    // Stops at a line feed, unlike the skip before a read, so that an empty rest of line is
    // reported as such and not as the text of a later line.
    while (p != end_ && isSpace(*p) && *p != '\n')
        ++p;
    if (p == end_)
        return "the end of the file";
    const char* stop = p;
    while (stop != end_ && *stop != '\n')
        ++stop;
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
    const char* start = pos_;
    while (pos_ != end_ && !isSpace(*pos_))
        ++pos_;
    word = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    return pos_ != start;
}

bool LineScanner::readUnsigned(std::uint32_t& value)
{
    skipWhiteSpace();
    return parseUnsigned(pos_, end_, value);
}

bool LineScanner::readDouble(double& value)
{
    skipWhiteSpace();
    // Collect what the stream's extractor collects: [sign] digits [. digits] [e [sign] digits],
    // where the exponent is taken only after a mantissa digit. Then it converts the
    // collected text and fails unless all of it is a number.
    const char* start = pos_;
    if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-'))
        ++pos_;
    bool mantissaDigits = false;
    bool point = false;
    bool exponent = false;
    bool exponentDigits = false;
    // The flags admit one point, and only before the exponent, and one exponent. "1.2.3" therefore
    // stops after "1.2" and leaves ".3" unread, while ".5" and "5." both pass.
    while (pos_ != end_) {
        const char c = *pos_;
        if (isDigit(c)) {
            (exponent ? exponentDigits : mantissaDigits) = true;
            ++pos_;
        } else if (c == '.' && !point && !exponent) {
            point = true;
            ++pos_;
        } else if ((c == 'e' || c == 'E') && !exponent && mantissaDigits) {
            exponent = true;
            ++pos_;
            if (pos_ != end_ && (*pos_ == '+' || *pos_ == '-'))
                ++pos_;
        } else {
            break;
        }
    }
    // Refuses a sign or point without digits, and an exponent without digits such as "1e" or
    // "1e+".
    if (!mantissaDigits || (exponent && !exponentDigits))
        return false;

    // from_chars accepts a leading minus but no leading plus, so the plus is stepped over.
    const char* first = *start == '+' ? start + 1 : start;
    double v = 0.0;
    const auto result = std::from_chars(first, pos_, v);
    if (result.ec == std::errc() && result.ptr == pos_) {
        value = v;
        return true;
    }
    // Out of range for from_chars: an underflow keeps strtod's result, an overflow fails.
    bool converted = false;
    bool rangeError = false;
    v = strtodC(std::string_view(start, static_cast<std::size_t>(pos_ - start)), converted, rangeError);
    // rangeError cannot decide here, because strtod may set ERANGE for underflow as well. Infinity
    // marks overflow alone: "1e400" fails, while "1e-400" stores 0.
    if (!converted || std::isinf(v))
        return false;
    value = v;
    return true;
}

double convertToken(std::string_view token)
{
    if (token == "inf")
        return HUGE_VAL;
    if (token == "-inf")
        return -HUGE_VAL;
    bool converted = false;
    bool rangeError = false;
    const double value = strtodC(token, converted, rangeError);
    // Tested before the range error. An empty token ends up here, since strtod then stops where it
    // started.
    if (!converted)
        throw std::invalid_argument("stod");
    if (rangeError)
        throw std::out_of_range("stod");
    return value;
}

std::string readWholeFile(const std::string& filename)
{
    const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("Could not open file for reading.");
    // Closes the descriptor on every way out, including the throw below and a failed allocation in
    // resize.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st;
    std::size_t expected = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::size_t>(st.st_size);

    std::string text;
    // The spare byte lets the read that reports the end of the file fit without growing the
    // buffer: for 100 bytes the first read can fill 100 of 101, and the next asks for 1 and gets
    // 0.
    text.resize(expected + 1);
    std::size_t used = 0;
    for (;;) {
        // Never asks read for zero bytes, since the 0 it returns would look like the end of the
        // file. With no known size the buffer grows from 1 to 65538 and then to 196612 bytes.
        if (used == text.size())
            text.resize(text.size() * 2 + 65536);
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the same read is simply
            // repeated.
            if (errno == EINTR)
                continue;
            throw std::runtime_error("Could not read file '" + filename + "': " + std::strerror(errno));
        }
        if (n == 0)
            break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    return text;
}

std::string quoteForMessage(std::string_view text)
{
    // Counts input bytes, not output: sixty control characters become 240 characters plus the
    // dots.
    constexpr std::size_t kLimit = 60;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < kLimit; ++i) {
        // As a signed char, a byte of 0x80 or more would be negative, pass the control character
        // test and give a negative index into hex. As unsigned it is copied unchanged.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            static const char hex[] = "0123456789abcdef";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kLimit)
        out += "...";
    return out;
}

}  // namespace zelk
