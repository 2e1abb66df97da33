// The interface language: what the parser refuses, with its one line, and the compatibility
// check between versions of a file.
#include <gtest/gtest.h>

#include "ifc/Describe.h"
#include "ifc/Parser.h"

namespace kelvo::ifc {
namespace {

// A source text paired with the exact one-line error that parse must give for it, in the form
// "file:line:column: message".
struct Malformed {
    const char* text;
    const char* error;
};

TEST(LanguageTest, EachMistakeIsOneLineWithItsPlace) {
    // Columns count from 1. In the first case, "interface a.I {" is 15 characters long, so column
    // 16 is just past its end, where '}' was expected. In "m() = 0;" the 0 sits at column 23: 16
    // characters of "interface a.I { ", then m at 17 and the 0 six places later.
    const Malformed cases[] = {
        {"interface a.I {", "f.kvi:1:16: interface a.I is not closed with '}'"},
        {"interface I {}", "f.kvi:1:11: a descriptor has a package and a name, such as a.b.IName"},
        {"interface a.I { m() = 0; }",
         "f.kvi:1:23: a method code is a whole number from 1 to 16777215"},
        {"interface a.I { m(); }", "f.kvi:1:20: expected '= CODE' after method m, found ';'"},
        {"interface a.I { m() = 1; n() = 1; }",
         "f.kvi:1:26: method code 1 is taken by another method"},
        {"interface a.I { m() = 1; m(int32 x) = 2; }", "f.kvi:1:26: 'm' is declared twice"},
        {"interface a.I { m(int32 x, int32 x) = 1; }",
         "f.kvi:1:34: parameter x is declared twice in m"},
        {"interface a.I { m(real x) = 1; }",
         "f.kvi:1:19: unknown type real (an interface is declared in the same file)"},
        {"interface a.I { m(list<list<int32>> x) = 1; }", "f.kvi:1:24: a list holds no lists"},
        {"interface a.I { oneway m() -> (int32 x) = 1; }",
         "f.kvi:1:28: a oneway method has no reply"},
        {"interface a.I { m(int32 x = 1, int32 y) = 1; }",
         "f.kvi:1:38: parameter y follows one with a default and needs one too"},
        {"interface a.I { m(int32 x = 3000000000) = 1; }",
         "f.kvi:1:29: expected a whole number that fits int32, found '3000000000'"},
        {"interface a.I { m(bool x = 1) = 1; }", "f.kvi:1:28: expected true or false, found '1'"},
        {"interface a.I { m(a.I x = []) = 1; }",
         "f.kvi:1:27: an interface reference has no default"},
        {"interface a.I { m(int32 x, fd f = 0) = 1; }", "f.kvi:1:35: a value of fd has no default"},
        {"interface a.I { const region R = 1; }",
         "f.kvi:1:17: a constant is a number, a bool or a string"},
        {"interface a.I { error E = 0; }",
         "f.kvi:1:27: an error code is a whole number from 1 to 2147483647"},
        {"interface a.I { error E = 1; error F = 1; }",
         "f.kvi:1:36: error code 1 is taken by another error"},
        {"interface a.I { const bytes B = []; }",
         "f.kvi:1:17: a constant is a number, a bool or a string"},
        {"interface a.I { const string8 S = \"\t\"; }",
         "f.kvi:1:36: a string holds printable ASCII only (write \\u{...})"},
        {"interface a.I { const string8 S = \"x; }",
         "f.kvi:1:35: string is not closed on its line"},
        {"interface a.I { m(int32 class) = 1; }",
         "f.kvi:1:25: 'class' is reserved and cannot name anything"},
        {"interface a.I { m(int32 x_) = 1; }",
         "f.kvi:1:25: 'x_' is reserved and cannot name anything"},
        {"interface a.I { binder() = 1; }",
         "f.kvi:1:17: 'binder' is reserved and cannot name anything"},
        {"interface a.I {}\ninterface a.I {}", "f.kvi:2:1: interface a.I is declared twice"},
        {"interface a.IFoo {}\ninterface a.Foo {}",
         "f.kvi:2:1: interface a.Foo would make a second class FooProxy"},
        {"interface a.I {} interface b.I {} interface c.J { m(I x) = 1; }",
         "f.kvi:1:53: I names two interfaces: write its descriptor"},
        {"/* open", "f.kvi:1:1: comment is not closed"},
        {"interface a.I { m() = 1; } $", "f.kvi:1:28: unexpected character '$'"},
    };
    // Each case gets a fresh File and error string. parse must fail with exactly that text, and
    // the case's source labels any mismatch.
    for (const Malformed& c : cases) {
        File file;
        std::string error;
        EXPECT_FALSE(parse("f.kvi", c.text, &file, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// A description parses back to itself, referring to other interfaces by descriptor.
TEST(LanguageTest, DescriptionIsCanonicalAndParsesBack) {
    // IS refers to IL by its short name and carries a line comment. Its constant writes the escape
    // in lower case, and get, with code 2, comes before watch, with code 1.
    const char* text =
        "interface a.IL { oneway told(string8 what) = 1; }\n"
        "interface a.IS { // the store\n error Gone = 2; const string8 Hi = \"h\\u{e9}\";\n"
        " get(string8 k, int32 d = 0) -> (bytes v) = 2; watch(IL l, list<IL> m) = 1; }";
    File file;
    std::string error;
    ASSERT_TRUE(parse("f.kvi", text, &file, &error)) << error;
    std::string description = describe(file.interfaces[1]);
    // The expected text drops the comment and indents by two spaces. It writes the escape in upper
    // case and qualifies a.IL in full. Errors and constants come first, then methods in order of
    // code.
    EXPECT_EQ(description,
              "interface a.IS {\n  error Gone = 2;\n  const string8 Hi = \"h\\u{E9}\";\n"
              "  watch(a.IL l, list<a.IL> m) = 1;\n"
              "  get(string8 k, int32 d = 0) -> (bytes v) = 2;\n}\n");
    File again;
    // The description names a.IL without declaring it. parse refuses it without the option and
    // accepts it with {true}.
    EXPECT_FALSE(parse("d", description, &again, &error));
    ASSERT_TRUE(parse("d", description, &again, &error, {true})) << error;
    // The description has the only interface in the file, so describing it again must give the
    // same text.
    EXPECT_EQ(describe(again.interfaces[0]), description);
    // A descriptor may start with a type's word, and is still a reference where a type goes.
    ASSERT_TRUE(parse("f.kvi", "interface int32.a.I { m(int32.a.I x, list<int32.a.I> y) = 1; }",
                      &file, &error))
        << error;
    description = describe(file.interfaces[0]);
    // The descriptor int32.a.I begins with a type's word, and it must still come back as a
    // reference in both places after a round trip.
    ASSERT_TRUE(parse("d", description, &again, &error, {true})) << error;
    EXPECT_EQ(describe(again.interfaces[0]), description);
}

// incompatibilities gives one line per problem, each ending in '\n', or an empty string when the
// new version may replace the old.
TEST(LanguageTest, CompatibilityAllowsAppendingWithDefaultsOnly) {
    // Each change is checked against this same old version.
    const char* old = "interface a.I { error E = 1; m(int32 x) -> (int32 y) = 1; }";
    struct Change {
        const char* text;
        // In the second change, 46 is the column of z in the new text. Parameter problems come
        // before reply problems, and the error code problem comes before the method code problem.
        // A removed interface is placed at its declaration in the old file.
        const char* found;
    } changes[] = {
        {"interface a.I { error E = 1; m(int32 x, bool z = true) -> (int32 y, string8 s = \"\") "
         "= 1; n() = 2; error F = 2; }",
         ""},
        {"interface a.I { error E = 1; m(int32 x, bool z) -> (int64 y) = 1; }",
         "new:1:46: parameter z was added to m without a default\n"
         "new:1:59: reply value y of m changed type from int32 to int64\n"},
        {"interface a.I { error E = 3; m(int32 x) -> (int32 y) = 2; }",
         "new:1:23: error E changed code from 1 to 3\nnew:1:30: method m changed code from 1 to "
         "2\n"},
        {"interface a.J {}", "old:1:1: interface a.I is gone from the new version\n"},
    };
    File before;
    std::string error;
    // Only valid texts are used, so any problem found comes from the check and not from parsing.
    ASSERT_TRUE(parse("old", old, &before, &error));
    for (const Change& change : changes) {
        File after;
        ASSERT_TRUE(parse("new", change.text, &after, &error)) << error;
        // "old" and "new" are the names that begin each reported location.
        EXPECT_EQ(incompatibilities("old", before, "new", after), change.found) << change.text;
    }
}

}  // namespace
}  // namespace kelvo::ifc
