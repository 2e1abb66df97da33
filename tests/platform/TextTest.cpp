// String16 decoding, UTF-8 encoding and the ordering of the console streams.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text/String16.h"
#include "platform/text/String8.h"
#include "platform/text/TextOutput.h"
#include "platform/text/Unicode.h"

namespace kelvo {
namespace {

// Copies exactly size() code units from data() into a std::u16string, so that EXPECT_EQ can
// compare the result and print it when a case fails.
std::u16string units(const String16& text) { return std::u16string(text.data(), text.size()); }

TEST(String16Decoding, Utf8BecomesUtf16) {
    struct Case {
        const char* what;
        std::string utf8;
        std::u16string expected;
    };
    // In every invalid case below, the decoder writes one U+FFFD for each byte it cannot use, and
    // then goes on with the next byte. So an overlong form, an encoded surrogate or a too-high
    // lead yields one U+FFFD per byte, a sequence cut short yields one per byte that did arrive,
    // and an ASCII byte after it is kept.
    const std::vector<Case> cases = {
        {"empty", "", u""},
        {"ascii", "list", u"list"},
        {"two bytes", "\xC3\xA9", u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
        {"four bytes make a surrogate pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
        {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
        {"lone continuation",
         "a\x80"
         "b",
         u"a\xFFFD"
         "b"},
        {"each invalid byte is one replacement", "\xFF\xFE", u"\xFFFD\xFFFD"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"past the last code point", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"truncated at the end", "x\xE2\x82", u"x\xFFFD\xFFFD"},
        {"truncated before ascii", "\xE2\x82z", u"\xFFFD\xFFFDz"},
    };
    for (const Case& c : cases) {
        // The explicit length makes the decoder work from c.utf8.size(), with no reliance on the
        // terminator.
        EXPECT_EQ(units(String16(c.utf8.c_str(), c.utf8.size())), c.expected) << c.what;
    }
    // A null pointer decodes to an empty string.
    EXPECT_EQ(String16(static_cast<const char*>(nullptr)).size(), 0u);
}

TEST(String16Decoding, ValidTextSurvivesTheRoundTrip) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    String16 wide(text.c_str());
    // Well-formed UTF-8 comes back byte for byte after going through UTF-16.
    EXPECT_EQ(utf8FromUtf16(wide.data(), wide.size()), text);
    // Unpaired high and low surrogates are each encoded as the three-byte form of U+FFFD, and the
    // letters around them are kept.
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00};
    EXPECT_EQ(utf8FromUtf16(lone, 4),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

TEST(String8Append, AddsBytesUpToTheTerminator) {
    String8 text;
    // append returns the same String8, so the calls chain; the empty string and nullptr add no
    // bytes, which keeps size() at 3.
    text.append("ab").append("").append(nullptr).append("c");
    EXPECT_STREQ(text.c_str(), "abc");
    EXPECT_EQ(text.size(), 3u);
}

TEST(TextOutputFormatting, NumbersAndLines) {
    BufferOutput out;
    // 4294967295 is the largest 32-bit unsigned value, so the check shows it is not printed as
    // negative; endl puts a newline into the buffer.
    out << "n=" << 0u << " " << 4294967295u << " " << -5 << " " << static_cast<size_t>(12) << endl;
    EXPECT_EQ(out.text(), "n=0 4294967295 -5 12\n");
}

// Reads until read returns 0 or less. On this non-blocking pipe, the whole text is only seen when
// every write end was closed before the call.
std::string drain(int fd) {
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
}

TEST(ConsoleStreams, SharedPipeKeepsTheOrderOfWriting) {
    int fds[2];
    // O_NONBLOCK keeps drain from blocking if the pipe holds less than expected.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    {
        // Both streams write to the same pipe end, so the order of bytes in the pipe is the order
        // in which the two streams flush.
        ConsoleOutput out(fds[1]);
        ConsoleOutput err(fds[1]);
        out << "Result: ";
        err << "kelvo: diagnostic" << endl;  // pushes out's partial line ahead of it
        out << "first" << endl;
        err << "kelvo: unknown option x" << endl;
        // With no endl this text stays buffered, and it reaches the pipe only when out is
        // destroyed at the closing brace.
        out << "Usage: tail without newline";
    }  // destruction writes the unfinished text
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]),
              "Result: kelvo: diagnostic\nfirst\nkelvo: unknown option x\nUsage: tail without "
              "newline");
    ::close(fds[0]);
}

}  // namespace
}  // namespace kelvo
