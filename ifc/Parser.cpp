// The interface language: a hand-written scanner and a recursive-descent parser that stop at
// the first mistake, then the checks of what the grammar alone cannot say.
#include "ifc/Parser.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace kelvo::ifc {
namespace {

// Words that cannot name anything: C++ would not take them, or the generated classes use them.
const std::set<std::string, std::less<>> kReserved = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
    "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
    "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
    "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto", "if",
    "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq", "nullptr",
    "operator", "or", "or_eq", "private", "protected", "public", "register", "reinterpret_cast",
    "requires", "return", "short", "signed", "sizeof", "static", "static_assert", "static_cast",
    "struct", "switch", "template", "this", "thread_local", "throw", "true", "try", "typedef",
    "typeid", "typename", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
    "while", "xor", "xor_eq", "final", "override", "std", "int32_t", "int64_t", "uint8_t",
    "uint32_t", "size_t",
    // Members of the generated classes and of the classes they derive from.
    "binder", "setTimeout", "watchDeath", "unwatchDeath", "lastError", "raise", "onTransaction",
    "kDescriptor", "kDescription", "Error", "Codes", "descriptor", "sendTransaction",
    "sendTransactionWithin", "startTransaction", "peerAddress", "localBinder", "onPeersGone",
    "dispatchTransaction", "dispatchesDescriptorQuery", "descriptorQueryAnsweredByHost",
    "setInterfaceDescription", "interfaceDescription", "incStrong", "decStrong", "strongCount"};

// The kinds of lexeme the scanner makes; End marks the end of the text and is what the parser's
// loops stop on.
enum class Token { End, Word, Number, String, Symbol };

// The one token of lookahead: the parser decides each step from current_ alone, and at is where
// the token starts, which every message about it reports.
struct Lexeme {
    Token token = Token::End;
    std::string text;  // a string's resolved text, a symbol's one or two characters
    Position at;
};

// One Parser reads one text once: offset_ and here_ only move forward, current_ holds the next
// unconsumed token, and message_ keeps the first mistake. It holds string_views of the file name
// and the text, so both must outlive it, which parse() ensures by building and running it in one
// expression.
class Parser {
  public:
    Parser(std::string_view fileName, std::string_view text, ParseOptions options)
        : fileName_(fileName), text_(text), options_(options) {}

    // Reads the first token before anything else, parses interface after interface until End, and
    // only then runs check(), because a reference may name an interface declared later in the
    // file. On failure file keeps the interfaces parsed so far.
    bool run(File* file, std::string* error) {
        if (!next()) return fail(error);
        while (current_.token != Token::End) {
            Interface interface;
            if (!parseInterface(&interface)) return fail(error);
            file->interfaces.push_back(std::move(interface));
        }
        if (!check(*file)) return fail(error);
        return true;
    }

  private:
    // Every false return inside the parser has already gone through mistake(), so message_ is set
    // by the time run() gets here.
    bool fail(std::string* error) {
        *error = message_;
        return false;
    }

    // Returns false so callers can write return mistake(...). Only the first call sets message_,
    // as "name:line:column: what", e.g. "a.kvi:3:7: expected ';', found '}'"; calls made while the
    // failure unwinds do not overwrite it.
    bool mistake(Position at, const std::string& what) {
        if (message_.empty()) {
            message_ = std::string(fileName_) + ":" + std::to_string(at.line) + ":" +
                       std::to_string(at.column) + ": " + what;
        }
        return false;
    }

    // --- Scanning ------------------------------------------------------------------------

    char peek(size_t ahead = 0) const {
        // Past the end it returns '\0', so two-character lookaheads such as peek(1) == '/' need no
        // bounds check of their own.
        return offset_ + ahead < text_.size() ? text_[offset_ + ahead] : '\0';
    }
    void advance() {
        // Callers keep offset_ below the text's size. A newline moves here_ to column 1 of the
        // next line and any other byte adds one column, so columns count bytes.
        if (text_[offset_] == '\n') {
            ++here_.line;
            here_.column = 1;
        } else {
            ++here_.column;
        }
        ++offset_;
    }

    // Returns false only for a block comment that runs to the end, reported where it opened. A
    // line comment stops before its newline, which the next pass of the loop takes as space.
    bool skipSpaceAndComments() {
        while (offset_ < text_.size()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                advance();
            } else if (c == '/' && peek(1) == '/') {
                while (offset_ < text_.size() && peek() != '\n') advance();
            } else if (c == '/' && peek(1) == '*') {
                Position start = here_;
                advance();
                advance();
                while (offset_ < text_.size() && !(peek() == '*' && peek(1) == '/')) advance();
                if (offset_ >= text_.size()) return mistake(start, "comment is not closed");
                advance();
                advance();
            } else {
                return true;
            }
        }
        return true;
    }

    static bool isWordStart(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    static bool isWordPart(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }

    // Skips space and comments, then records the token's start in current_ before reading it; at
    // the end of the text current_ becomes an End lexeme and next() still succeeds. Each branch
    // leaves offset_ just past the token.
    bool next() {
        if (!skipSpaceAndComments()) return false;
        current_ = Lexeme{Token::End, "", here_};
        if (offset_ >= text_.size()) return true;
        char c = peek();
        if (isWordStart(c)) {
            current_.token = Token::Word;
            while (isWordPart(peek())) {
                current_.text += peek();
                advance();
            }
            return true;
        }
        // A '-' begins a number only when a digit follows, so "-3" is one token while "->" is a
        // symbol.
        if ((c >= '0' && c <= '9') || (c == '-' && peek(1) >= '0' && peek(1) <= '9')) {
            current_.token = Token::Number;
            // Takes letters, digits, '.' and signs, so the text may be something strtoll or strtod
            // later refuses; it is checked only where a number is used. Trace "2.5e-3,": '2', '.',
            // '5', 'e' are taken, '-' follows 'e' and is taken, then '3'; ',' ends it. In "3-4"
            // the '-' follows '3', so "3" ends and "-4" is the next token.
            while (isWordPart(peek()) || peek() == '.' || peek() == '-' || peek() == '+') {
                // A sign only leads the number or its exponent.
                char d = peek();
                if ((d == '-' || d == '+') && !current_.text.empty() &&
                    current_.text.back() != 'e' && current_.text.back() != 'E') {
                    break;
                }
                current_.text += d;
                advance();
            }
            return true;
        }
        if (c == '"') return scanString();
        // Checked before the single symbols since '-' is not one of them; a '-' followed by
        // neither a digit nor '>' falls through to the unexpected-character message.
        if (c == '-' && peek(1) == '>') {
            current_ = Lexeme{Token::Symbol, "->", here_};
            advance();
            advance();
            return true;
        }
        if (std::string_view("{}()<>,;=.[]").find(c) != std::string_view::npos) {
            current_ = Lexeme{Token::Symbol, std::string(1, c), here_};
            advance();
            return true;
        }
        // Control and non-ASCII bytes are named by their hex value instead of being printed, e.g.
        // a tab gives "unexpected byte 0x09".
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            return mistake(here_, "unexpected byte " + hexByte(c));
        }
        return mistake(here_, std::string("unexpected character '") + c + "'");
    }

    // Two lowercase digits from the high and low nibble: 9 gives "0x09", 200 gives "0xc8".
    static std::string hexByte(char c) {
        const char* digits = "0123456789abcdef";
        auto byte = static_cast<unsigned char>(c);
        return std::string("0x") + digits[byte >> 4] + digits[byte & 15];
    }

    // Called with peek() on the opening quote; builds current_.text from literal characters and
    // resolved escapes and leaves offset_ past the closing quote. A string must close on its own
    // line, and only printable ASCII is taken literally.
    bool scanString() {
        current_.token = Token::String;
        advance();
        for (;;) {
            char c = peek();
            if (offset_ >= text_.size() || c == '\n') {
                // Reported at the opening quote, whose position current_.at holds.
                return mistake(current_.at, "string is not closed on its line");
            }
            if (c == '"') break;
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
                return mistake(here_, "a string holds printable ASCII only (write \\u{...})");
            }
            if (c == '\\') {
                // Position of the backslash, where any bad escape is reported.
                Position at = here_;
                advance();
                char e = peek();
                if (e == '"' || e == '\\') {
                    current_.text += e;
                } else if (e == 'n') {
                    current_.text += '\n';
                } else if (e == 't') {
                    current_.text += '\t';
                } else if (e == 'u' && peek(1) == '{') {
                    advance();
                    advance();
                    std::string digits;
                    // Reads at most seven characters up to '}'; with more, peek() is not '}'
                    // afterwards and the check below fails.
                    while (offset_ < text_.size() && peek() != '}' && digits.size() < 7) {
                        digits += peek();
                        advance();
                    }
                    char* end = nullptr;
                    unsigned long point = std::strtoul(digits.c_str(), &end, 16);
                    if (peek() != '}' || digits.empty() || *end != '\0' || point > 0x10FFFF ||
                        (point >= 0xD800 && point <= 0xDFFF) || point == 0) {
                        return mistake(at, "\\u{...} takes a code point in hexadecimal");
                    }
                    appendUtf8(static_cast<uint32_t>(point), &current_.text);
                } else {
                    return mistake(at, "unknown escape in string");
                }
                // Consumes the escape's last character: the letter, the quote or backslash, or the
                // closing '}'.
                advance();
                continue;
            }
            current_.text += c;
            advance();
        }
        // Consumes the closing quote.
        advance();
        return true;
    }

    // UTF-8: one byte below 0x80, two below 0x800, three below 0x10000, else four. For 0xE9: 0xC0
    // | (0xE9 >> 6) is 0xC3, and 0x80 | (0xE9 & 0x3F) is 0xA9.
    static void appendUtf8(uint32_t point, std::string* out) {
        if (point < 0x80) {
            *out += static_cast<char>(point);
        } else if (point < 0x800) {
            *out += static_cast<char>(0xC0 | (point >> 6));
            *out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            *out += static_cast<char>(0xE0 | (point >> 12));
            *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (point >> 18));
            *out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }

    // --- Parsing -------------------------------------------------------------------------

    bool isSymbol(const char* symbol) const {
        return current_.token == Token::Symbol && current_.text == symbol;
    }
    bool isWord(const char* word) const {
        return current_.token == Token::Word && current_.text == word;
    }

    // Words, numbers and symbols are quoted with their text; a string is described only as a
    // string, so its resolved text, which may hold newlines, stays out of the one-line message.
    std::string describeCurrent() const {
        switch (current_.token) {
            case Token::End:
                return "the end of the file";
            case Token::String:
                return "a string";
            case Token::Number:
                return "'" + current_.text + "'";
            default:
                return "'" + current_.text + "'";
        }
    }

    // On a match consumes the symbol and reads the next token; otherwise reports, at the current
    // token, what was found instead.
    bool expect(const char* symbol) {
        if (!isSymbol(symbol)) {
            return mistake(current_.at,
                           std::string("expected '") + symbol + "', found " + describeCurrent());
        }
        return next();
    }

    // Takes one word as a name, refusing the reserved words and any word with "__" or ending in
    // '_'. out and at are written only on success; the message says "a part of a descriptor" only
    // when what is exactly "a descriptor".
    bool name(const char* what, std::string* out, Position* at) {
        if (current_.token != Token::Word) {
            return mistake(current_.at,
                           std::string("expected ") + what + ", found " + describeCurrent());
        }
        // Names with "__" or a trailing '_' are the generated code's.
        if (kReserved.count(current_.text) != 0 || current_.text.find("__") != std::string::npos ||
            current_.text.back() == '_') {
            return mistake(current_.at, "'" + current_.text + "' is reserved and cannot name " +
                                            std::string(what == std::string("a descriptor")
                                                            ? "a part of a descriptor"
                                                            : "anything"));
        }
        *out = current_.text;
        *at = current_.at;
        return next();
    }

    // A dotted name: parts joined by '.'.
    bool dotted(const char* what, std::string* out, Position* at) {
        // Positions of later parts are not kept; at holds the first part's.
        Position part;
        if (!name(what, out, at)) return false;
        while (isSymbol(".")) {
            if (!next()) return false;
            std::string more;
            if (!name(what, &more, &part)) return false;
            *out += "." + more;
        }
        return true;
    }

    // Reads "interface a.b.IName { members }". A descriptor needs at least one dot, so a lone
    // "ISettings" is refused at its start. Reaching End before '}' is reported as the interface
    // not being closed, naming its descriptor.
    bool parseInterface(Interface* interface) {
        if (!isWord("interface")) {
            return mistake(current_.at, "expected 'interface', found " + describeCurrent());
        }
        interface->at = current_.at;
        if (!next()) return false;
        Position at;
        if (!dotted("a descriptor", &interface->descriptor, &at)) return false;
        if (interface->descriptor.find('.') == std::string::npos) {
            return mistake(at, "a descriptor has a package and a name, such as a.b.IName");
        }
        if (!expect("{")) return false;
        while (!isSymbol("}")) {
            if (current_.token == Token::End) {
                return mistake(current_.at,
                               "interface " + interface->descriptor + " is not closed with '}'");
            }
            if (!parseMember(interface)) return false;
        }
        return next();
    }

    // The leading word picks the member: "error NAME = CODE;", "const TYPE NAME = VALUE;", or else
    // a method "[oneway] name(in...) [-> (out...)] = CODE;". Each member's at is first its start
    // and is then replaced by its name's position once the name is read.
    bool parseMember(Interface* interface) {
        if (isWord("error")) {
            ErrorDecl error;
            error.at = current_.at;
            int64_t code = 0;
            // The chain stops at the first failing step, which has already set the message.
            if (!next() || !name("an error name", &error.name, &error.at) || !expect("=") ||
                !integer(&code, 1, std::numeric_limits<int32_t>::max(), "an error code") ||
                !expect(";")) {
                return false;
            }
            // integer() kept code within 1 to the largest int32, so this cast keeps the value.
            error.code = static_cast<int32_t>(code);
            interface->errors.push_back(std::move(error));
            return true;
        }
        if (isWord("const")) {
            Constant constant;
            constant.at = current_.at;
            if (!next() || !type(&constant.type)) return false;
            // Checked before the name is read, so this message points at 'const'.
            if (constant.type.kind == Kind::List || constant.type.kind == Kind::Interface ||
                constant.type.kind == Kind::Bytes || constant.type.kind == Kind::FileDescriptor ||
                constant.type.kind == Kind::Region) {
                return mistake(constant.at, "a constant is a number, a bool or a string");
            }
            if (!name("a constant name", &constant.name, &constant.at) || !expect("=") ||
                !value(constant.type, &constant.value) || !expect(";")) {
                return false;
            }
            interface->constants.push_back(std::move(constant));
            return true;
        }
        Method method;
        method.at = current_.at;
        if (isWord("oneway")) {
            method.oneWay = true;
            if (!next()) return false;
        }
        if (!name("a method, 'error' or 'const'", &method.name, &method.at) ||
            !parameters(&method.in)) {
            return false;
        }
        // The out list is parsed before the oneway check, so a oneway method with a reply is
        // reported at the arrow once that list is well formed.
        if (isSymbol("->")) {
            Position arrow = current_.at;
            if (!next() || !parameters(&method.out)) return false;
            if (method.oneWay) return mistake(arrow, "a oneway method has no reply");
        }
        int64_t code = 0;
        if (!isSymbol("=")) {
            return mistake(current_.at, "expected '= CODE' after method " + method.name +
                                            ", found " + describeCurrent());
        }
        // Method codes run from 1 to kLastMethodCode, which is 16777215.
        if (!next() || !integer(&code, 1, kLastMethodCode, "a method code") || !expect(";")) {
            return false;
        }
        method.code = static_cast<uint32_t>(code);
        interface->methods.push_back(std::move(method));
        return true;
    }

    static constexpr int64_t kLastMethodCode = 0x00FFFFFF;

    // Reads "(a, b, ...)": a comma is expected only before the second and later parameters, so
    // "()" is an empty list and a trailing comma reaches type() and fails there. Once a parameter
    // has a default, each later one in the same list needs one.
    bool parameters(std::vector<Parameter>* list) {
        if (!expect("(")) return false;
        while (!isSymbol(")")) {
            if (!list->empty() && !expect(",")) return false;
            Parameter parameter;
            parameter.at = current_.at;
            if (!type(&parameter.type) ||
                !name("a parameter name", &parameter.name, &parameter.at)) {
                return false;
            }
            if (isSymbol("=")) {
                Value given;
                if (!next() || !value(parameter.type, &given)) return false;
                // A list of interfaces takes "[]" in value() and is refused here.
                if (parameter.type.kind == Kind::Interface ||
                    (parameter.type.kind == Kind::List && !parameter.type.reference.empty())) {
                    return mistake(parameter.at, "parameter " + parameter.name +
                                                     " refers to an interface and has no default");
                }
                parameter.defaultValue = given;
            } else if (!list->empty() && list->back().defaultValue) {
                return mistake(parameter.at, "parameter " + parameter.name +
                                                 " follows one with a default and needs one too");
            }
            list->push_back(std::move(parameter));
        }
        return next();
    }

    // A type is a word or a dotted descriptor. Each interface reference, bare or dotted, goes into
    // references_ with its position, to be checked in check() once the whole file is known.
    bool type(Type* out) {
        Position at = current_.at;
        if (current_.token != Token::Word) {
            return mistake(at, "expected a type, found " + describeCurrent());
        }
        // A type's word followed by '.' starts a descriptor ("int32.example.IName").
        std::string word = current_.text;
        if (!next()) return false;
        // Computed here but applied only on the interface paths, because "bool" and "double" are
        // reserved words and still have to work as type words.
        bool reserved = kReserved.count(word) != 0 || word.find("__") != std::string::npos ||
                        word.back() == '_';
        if (isSymbol(".")) {
            if (reserved) return mistake(at, "'" + word + "' is reserved and cannot name anything");
            out->kind = Kind::Interface;
            out->reference = word;
            while (isSymbol(".")) {
                std::string part;
                Position ignored;
                if (!next() || !name("a type", &part, &ignored)) return false;
                out->reference += "." + part;
            }
            references_.push_back({out->reference, at});
            return true;
        }
        // The element may not itself be a list; the list keeps the element's kind and, for
        // interfaces, its reference, e.g. list<IListener> gives kind List, element Interface,
        // reference "IListener". The recursive type() call records that reference.
        if (word == "list") {
            if (!expect("<")) return false;
            Type element;
            Position elementAt = current_.at;
            if (!type(&element)) return false;
            if (element.kind == Kind::List) {
                return mistake(elementAt, "a list holds no lists");
            }
            out->kind = Kind::List;
            out->element = element.kind;
            out->reference = element.reference;
            return expect(">");
        }
        static const std::pair<const char*, Kind> kNames[] = {
            {"int32", Kind::Int32},   {"int64", Kind::Int64},       {"bool", Kind::Bool},
            {"double", Kind::Double}, {"string16", Kind::String16}, {"string8", Kind::String8},
            {"bytes", Kind::Bytes},   {"fd", Kind::FileDescriptor}, {"region", Kind::Region}};
        for (const auto& [typeWord, kind] : kNames) {
            if (word == typeWord) {
                out->kind = kind;
                return true;
            }
        }
        // Anything else names an interface, declared in this file or by its last part.
        if (reserved) return mistake(at, "'" + word + "' is reserved and cannot name anything");
        out->kind = Kind::Interface;
        out->reference = word;
        references_.push_back({out->reference, at});
        return true;
    }

    // Accepts the current number only within low to high, both included, and reads the next token.
    bool integer(int64_t* out, int64_t low, int64_t high, const char* what) {
        if (current_.token != Token::Number) {
            return mistake(current_.at,
                           std::string("expected ") + what + ", found " + describeCurrent());
        }
        if (!parseInteger(current_.text, out) || *out < low || *out > high) {
            return mistake(current_.at, std::string(what) + " is a whole number from " +
                                            std::to_string(low) + " to " + std::to_string(high));
        }
        return next();
    }

    // Hex when the text contains "0x" or "0X", else decimal; the whole text must be used and errno
    // stay clear, so "12ab" and values beyond long long fail. A decimal with a leading zero is
    // refused, e.g. "007" and "-01", while "0" and "-0" pass.
    static bool parseInteger(const std::string& text, int64_t* out) {
        errno = 0;
        char* end = nullptr;
        bool hex = text.find("0x") != std::string::npos || text.find("0X") != std::string::npos;
        long long parsed = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
        if (errno != 0 || end == text.c_str() || *end != '\0') return false;
        // No leading zeros that would read as octal elsewhere.
        size_t digits = text[0] == '-' ? 1 : 0;
        if (!hex && text.size() > digits + 1 && text[digits] == '0') return false;
        *out = parsed;
        return true;
    }

    // A value for type: a default or a constant. Written back canonically.
    bool value(const Type& type, Value* out) {
        // Each mistake below is reported at the value's start. On success out->text is rewritten
        // in one spelling, so "0x10" and "16" both become "16" and "-0" becomes "0".
        Position at = current_.at;
        switch (type.kind) {
            case Kind::Int32:
            case Kind::Int64: {
                int64_t number = 0;
                int64_t low = type.kind == Kind::Int32 ? std::numeric_limits<int32_t>::min()
                                                       : std::numeric_limits<int64_t>::min();
                int64_t high = type.kind == Kind::Int32 ? std::numeric_limits<int32_t>::max()
                                                        : std::numeric_limits<int64_t>::max();
                if (current_.token != Token::Number || !parseInteger(current_.text, &number) ||
                    number < low || number > high) {
                    return mistake(at, "expected a whole number that fits " + typeName(type) +
                                           ", found " + describeCurrent());
                }
                out->text = std::to_string(number);
                return next();
            }
            case Kind::Double: {
                char* end = nullptr;
                errno = 0;
                double number =
                    current_.token == Token::Number ? std::strtod(current_.text.c_str(), &end) : 0;
                // Past the largest double is a mistake; below the smallest, it is what reads.
                bool overflow = errno == ERANGE && std::isinf(number);
                if (current_.token != Token::Number || *end != '\0' || overflow ||
                    current_.text.find_first_of("xX") != std::string::npos) {
                    return mistake(at, "expected a decimal number, found " + describeCurrent());
                }
                // The shortest %g form that reads back as the same double.
                for (int digits = 1; digits <= 17; ++digits) {
                    char text[32];
                    // Tries 1 to 17 significant digits and stops at the first that reads back as
                    // the same double; 17 suffices for any double. For "0.10", "%.1g" gives "0.1",
                    // which reads back equal, so "0.1" is kept.
                    std::snprintf(text, sizeof text, "%.*g", digits, number);
                    out->text = text;
                    if (std::strtod(text, nullptr) == number) break;
                }
                return next();
            }
            case Kind::Bool:
                // Only the words true and false, kept as written.
                if (!isWord("true") && !isWord("false")) {
                    return mistake(at, "expected true or false, found " + describeCurrent());
                }
                out->text = current_.text;
                return next();
            // The string's resolved text, its escapes already turned into characters.
            case Kind::String16:
            case Kind::String8:
                if (current_.token != Token::String) {
                    return mistake(at, "expected a string, found " + describeCurrent());
                }
                out->text = current_.text;
                return next();
            case Kind::Bytes:
            case Kind::List:
                // Bytes and lists take only the empty default "[]", read as two symbol tokens.
                if (!isSymbol("[")) {
                    return mistake(at, "the only default of " + typeName(type) + " is []");
                }
                out->text = "[]";
                return next() && expect("]");
            case Kind::Interface:
                return mistake(at, "an interface reference has no default");
            case Kind::FileDescriptor:
            case Kind::Region:
                return mistake(at, "a value of " + typeName(type) + " has no default");
        }
        // Reached only for a value outside the enumeration.
        return false;
    }

    // --- Checks ---------------------------------------------------------------------------

    bool check(File& file) {
        // Order matters: duplicate descriptors first, then clashing class names, then references,
        // and only then checkInterface, whose resolve() relies on each bare reference naming
        // exactly one interface.
        std::set<std::string> descriptors;
        for (const Interface& interface : file.interfaces) {
            if (!descriptors.insert(interface.descriptor).second) {
                return mistake(interface.at,
                               "interface " + interface.descriptor + " is declared twice");
            }
        }
        // The classes generated for the file, each once in its namespace.
        std::set<std::string> classes;
        // Each interface makes its own class, BaseProxy and BaseStub, plus BaseMethodReply for
        // each method with more than one out parameter, keyed by C++ namespace. E.g. a.b.ISettings
        // and a.b.Settings both yield a::b::SettingsProxy, which is refused.
        for (const Interface& interface : file.interfaces) {
            std::vector<std::string> names = {interface.name(), interface.baseName() + "Proxy",
                                              interface.baseName() + "Stub"};
            for (const Method& method : interface.methods) {
                std::string reply = method.name;
                // Capitalizes only the first letter: method get of ISettings gives
                // SettingsGetReply.
                if (reply[0] >= 'a' && reply[0] <= 'z') reply[0] = char(reply[0] - 'a' + 'A');
                if (method.out.size() > 1) names.push_back(interface.baseName() + reply + "Reply");
            }
            for (const std::string& name : names) {
                if (!classes.insert(interface.cppNamespace() + "::" + name).second) {
                    return mistake(interface.at, "interface " + interface.descriptor +
                                                     " would make a second class " + name);
                }
            }
        }
        // A reference by last part names the file's interface of that name.
        for (auto& [reference, at] : references_) {
            // A reference is first matched against full descriptors, then by last part: "IFoo"
            // finds a.IFoo, but with both a.IFoo and b.IFoo it is ambiguous. A dotted reference
            // never matches by last part, since name() holds no dot.
            if (file.find(reference) != nullptr) continue;
            const Interface* byName = nullptr;
            for (const Interface& interface : file.interfaces) {
                if (interface.name() != reference) continue;
                if (byName != nullptr) {
                    return mistake(at, reference + " names two interfaces: write its descriptor");
                }
                byName = &interface;
            }
            // With externalReferences a dotted descriptor may name an interface outside the file;
            // a bare name must still be declared here.
            if (byName == nullptr && reference.find('.') != std::string::npos &&
                options_.externalReferences) {
                continue;
            }
            if (byName == nullptr) {
                return mistake(at, "unknown type " + reference +
                                       " (an interface is declared in the same file)");
            }
        }
        for (Interface& interface : file.interfaces) {
            if (!checkInterface(file, interface)) return false;
        }
        return true;
    }

    // Replaces a bare reference with the descriptor of the interface of that name; dotted
    // references and types without a reference are left alone.
    void resolve(const File& file, Type* type) {
        if (type->reference.empty() || type->reference.find('.') != std::string::npos) return;
        for (const Interface& interface : file.interfaces) {
            if (interface.name() == type->reference) type->reference = interface.descriptor;
        }
    }

    // Errors, constants and methods share one name set, but errors go in as "error NAME", so an
    // error may share a name with a constant or method while constants and methods may not. Error
    // codes must differ among errors, method codes among methods.
    bool checkInterface(const File& file, Interface& interface) {
        std::set<std::string> members;
        std::set<int64_t> codes;
        for (const ErrorDecl& error : interface.errors) {
            if (!members.insert("error " + error.name).second) {
                return mistake(error.at, "error " + error.name + " is declared twice");
            }
            if (!codes.insert(error.code).second) {
                return mistake(error.at, "error code " + std::to_string(error.code) +
                                             " is taken by another error");
            }
        }
        // Emptied so method codes are checked on their own: an error and a method may use the same
        // number.
        codes.clear();
        for (const Constant& constant : interface.constants) {
            if (!members.insert(constant.name).second) {
                return mistake(constant.at, "'" + constant.name + "' is declared twice");
            }
        }
        for (Method& method : interface.methods) {
            // The interface's name is the C++ class name, and C++ reads a member of that name as a
            // constructor.
            if (method.name == interface.name()) {
                return mistake(method.at, "a method cannot have its interface's name");
            }
            // Catches both orders: with x first, xAsync is already in the set when a method xAsync
            // comes; with xAsync first, the count finds it when x comes. A constant named xAsync
            // is caught too, since all constants are inserted before any method.
            if (!members.insert(method.name).second || members.count(method.name + "Async") != 0) {
                return mistake(method.at, "'" + method.name + "' is declared twice");
            }
            // The generated proxy has nameAsync beside name.
            members.insert(method.name + "Async");
            if (!codes.insert(method.code).second) {
                return mistake(method.at, "method code " + std::to_string(method.code) +
                                              " is taken by another method");
            }
            // Names must be unique within the in list and within the out list, but one name may
            // appear in both; no parameter may take a constant's name. Types are resolved here,
            // after the reference check in check().
            for (auto* list : {&method.in, &method.out}) {
                std::set<std::string> names;
                for (Parameter& parameter : *list) {
                    resolve(file, &parameter.type);
                    for (const Constant& constant : interface.constants) {
                        if (constant.name == parameter.name) {
                            return mistake(parameter.at, "parameter " + parameter.name +
                                                             " has the name of a constant");
                        }
                    }
                    if (!names.insert(parameter.name).second) {
                        return mistake(parameter.at, "parameter " + parameter.name +
                                                         " is declared twice in " + method.name);
                    }
                }
            }
        }
        return true;
    }

    // fileName_: The name given to parse(), put in front of every message.
    std::string_view fileName_;
    std::string_view text_;
    ParseOptions options_;
    // Index of the next unread byte in text_; here_ is its line and column.
    size_t offset_ = 0;
    Position here_;
    // The token under examination; next() replaces it.
    Lexeme current_;
    // The first mistake as "file:line:column: what", empty until one is made.
    std::string message_;
    // Every interface reference met while parsing, with where it was written, checked against the
    // whole file by check().
    std::vector<std::pair<std::string, Position>> references_;
};

}  // namespace

// The text after the last dot: "kelvo.example.ISettings" gives "ISettings"; without a dot, the
// whole descriptor.
std::string Interface::name() const {
    size_t dot = descriptor.rfind('.');
    return dot == std::string::npos ? descriptor : descriptor.substr(dot + 1);
}

std::string Interface::baseName() const {
    std::string base = name();
    // Drops the 'I' only when a capital follows: "ISettings" gives "Settings", "Item" stays
    // "Item", and a lone "I" stays.
    if (base.size() > 1 && base[0] == 'I' && base[1] >= 'A' && base[1] <= 'Z') base.erase(0, 1);
    return base;
}

std::string Interface::cppNamespace() const {
    size_t dot = descriptor.rfind('.');
    // Without a dot there is no namespace, and the result is empty.
    if (dot == std::string::npos) return "";
    std::string space = descriptor.substr(0, dot);
    // Each '.' becomes "::" and the search resumes past the two inserted characters:
    // "kelvo.example" gives "kelvo::example".
    for (size_t next = space.find('.'); next != std::string::npos;
         next = space.find('.', next + 2)) {
        space.replace(next, 1, "::");
    }
    return space;
}

// The first method of that name, or null.
const Method* Interface::method(const std::string& methodName) const {
    for (const Method& candidate : methods) {
        if (candidate.name == methodName) return &candidate;
    }
    return nullptr;
}

// Exact match on the full descriptor, or null.
const Interface* File::find(const std::string& descriptor) const {
    for (const Interface& interface : interfaces) {
        if (interface.descriptor == descriptor) return &interface;
    }
    return nullptr;
}

// Gives the language's own type words. For a list the element type is built from the element kind
// and the list's reference, so list<IListener> prints that reference, which after checking is the
// full descriptor.
std::string typeName(const Type& type) {
    switch (type.kind) {
        case Kind::Int32:
            return "int32";
        case Kind::Int64:
            return "int64";
        case Kind::Bool:
            return "bool";
        case Kind::Double:
            return "double";
        case Kind::String16:
            return "string16";
        case Kind::String8:
            return "string8";
        case Kind::Bytes:
            return "bytes";
        case Kind::FileDescriptor:
            return "fd";
        case Kind::Region:
            return "region";
        case Kind::Interface:
            return type.reference;
        case Kind::List: {
            Type element{type.element, Kind::Int32, type.reference};
            return "list<" + typeName(element) + ">";
        }
    }
    // Reached only for a kind outside the enumeration.
    return "";
}

// Resets *file first, so nothing from an earlier parse remains; on failure it may hold the
// interfaces read before the mistake.
bool parse(std::string_view fileName, std::string_view text, File* file, std::string* error,
           ParseOptions options) {
    *file = File();
    return Parser(fileName, text, options).run(file, error);
}

bool parseFile(const std::string& path, File* file, std::string* error) {
    // Opened in binary so the parser gets the bytes as stored; a '\r' from CRLF line ends is
    // skipped as space.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // If opening failed, in is false and the read was skipped; the message takes the same
    // "path:line:column:" form as parse mistakes.
    if (!in) {
        *error = path + ":1:1: cannot read the file";
        return false;
    }
    std::string contents = text.str();
    // contents lives until parse() returns, which the Parser's string_view of the text needs.
    return parse(path, contents, file, error);
}

}  // namespace kelvo::ifc
