// Text layers (.usda): a small recursive-descent reader of the parts of the
// grammar that layers use. Unknown metadata is read and dropped; the nesting
// of values and prims is bounded so hostile input cannot exhaust the stack.
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "importers/usd/usd_readers.h"

namespace qel::usd {
namespace {

// Shared limit for value nesting (lists, tuples, dictionaries) and for prim nesting, including
// variant bodies; exceeding it makes the parse fail with an error instead of recursing further.
constexpr int kMaxDepth = 64;

// A value as written, before the declared type gives it meaning.
struct Parsed {
    // Only the fields that match `kind` are filled: `number` for Number, `text` for String, Asset,
    // Path and Ident, `items` for Tuple and List and for the optional prim path that follows an
    // asset.
    enum Kind : uint8_t { None, Number, String, Asset, Path, Ident, Tuple, List, Dict } kind = None;
    double number = 0;
    std::string text;
    std::vector<Parsed> items;
    // The three entry vectors run in parallel, one slot per dictionary entry, so index i of each
    // gives the key, the parsed value and the declared type (empty when the entry had no type
    // word).
    std::vector<std::string> entryKeys;  // Dict: key -> value
    std::vector<Parsed> entryValues;
    std::vector<std::string> entryTypes;
};

// Reads the text once, front to back, writing descs straight into `mLayer`; every helper shares
// the cursor `mCur`, so each call begins where the previous one stopped.
class Parser {
public:
    Parser(const char* text, size_t size, Layer& layer) : mText(text), mEnd(text + size), mCur(text), mLayer(layer) {}

    // Drives the whole read: the header check, the layer metadata, then each top-level prim until
    // the text runs out. On failure, descs already added stay in the layer.
    bool parse(std::string& error) {
        // Only the first five bytes are checked; the rest of that first line (such as a version)
        // is skipped unread.
        if (size_t(mEnd - mCur) < 5 || std::strncmp(mCur, "#usda", 5) != 0) return fail(error, "not a text layer");
        while (mCur < mEnd && *mCur != '\n') ++mCur;
        // The pseudo-root is keyed "/" so that top-level prims and layer metadata attach to it.
        PathDesc& root = mLayer.descs["/"];
        root.type = DescType::PseudoRoot;
        skip_space();
        if (peek('(')) {
            // Errors from helpers are stored in `mError` by `err`; `fail` only prefixes the line
            // number of the cursor where reading stopped.
            if (!parse_metadata(root, "/", true)) return fail(error, mError.c_str());
        }
        // Names of top-level prims in source order, written as the root's `primChildren` once all
        // prims are read.
        std::vector<std::string> children;
        while (skip_space(), mCur < mEnd) {
            if (!parse_prim("/", children, 0)) return fail(error, mError.c_str());
        }
        // `set_tokens` skips an empty list, so a layer with no prims gets no `primChildren` field
        // at all.
        set_tokens(root, "primChildren", children);
        return true;
    }

private:
    bool fail(std::string& error, const char* what) {
        error = "line " + std::to_string(line()) + ": " + what;
        return false;
    }
    // Keeps only the first message: deeper calls fail first, and callers that fail after them must
    // not overwrite the precise cause.
    bool err(const std::string& what) {
        if (mError.empty()) mError = what;
        return false;
    }
    // Counts newlines from the start up to the cursor; it walks the whole prefix, but it runs only
    // when reporting an error.
    int line() const {
        int n = 1;
        for (const char* p = mText; p < mCur && p < mEnd; ++p) n += *p == '\n';
        return n;
    }

    void skip_space() {
        while (mCur < mEnd) {
            if (std::isspace(static_cast<unsigned char>(*mCur))) {
                ++mCur;
            } else if (*mCur == '#') {
                while (mCur < mEnd && *mCur != '\n') ++mCur;
            } else if (*mCur == '/' && mCur + 1 < mEnd && mCur[1] == '/') {
                while (mCur < mEnd && *mCur != '\n') ++mCur;
            } else if (*mCur == '/' && mCur + 1 < mEnd && mCur[1] == '*') {
                mCur += 2;
                while (mCur + 1 < mEnd && !(mCur[0] == '*' && mCur[1] == '/')) ++mCur;
                // An unterminated block comment ends the input: the loop stops one byte short of
                // the end, so adding 2 would pass `mEnd`, and the cursor is clamped to it.
                mCur = mCur + 2 <= mEnd ? mCur + 2 : mEnd;
            } else {
                // Any other byte is the start of a token.
                break;
            }
        }
    }
    // Skips space first, so `peek`, `accept` and `expect` all ignore comments and whitespace
    // before the character.
    bool peek(char c) {
        skip_space();
        return mCur < mEnd && *mCur == c;
    }
    // Consumes the character only when it is next; nothing moves otherwise.
    bool accept(char c) {
        if (!peek(c)) return false;
        ++mCur;
        return true;
    }
    // Like `accept`, but records an error message when the character is absent.
    bool expect(char c) {
        if (accept(c)) return true;
        return err(std::string("expected '") + c + "'");
    }
    // Allows ':', '.' and '-' inside a name, so namespaced names such as "primvars:st" and
    // suffixed ones such as "points.connect" are read as one identifier and split later.
    static bool ident_char(char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' || c == '-';
    }
    // True only when a letter or '_' comes next, which is how a prim's optional type name is told
    // from its quoted name.
    bool peek_ident() {
        skip_space();
        return mCur < mEnd && (std::isalpha(static_cast<unsigned char>(*mCur)) || *mCur == '_');
    }
    // Returns an empty string, without moving past anything but space, when no identifier starts
    // at the cursor; callers treat empty as "missing".
    std::string ident() {
        skip_space();
        const char* start = mCur;
        if (mCur < mEnd && (std::isalpha(static_cast<unsigned char>(*mCur)) || *mCur == '_')) {
            while (mCur < mEnd && ident_char(*mCur)) ++mCur;
        }
        return std::string(start, mCur);
    }
    // Looks at the next identifier without taking it.
    std::string peek_word() {
        // Saves and restores the cursor so the word can be tested (for a list-op verb, a specifier
        // or "reorder") before any branch consumes it.
        const char* save = mCur;
        std::string word = ident();
        mCur = save;
        return word;
    }

    // Reads a single- or triple-quoted string with either quote character. A single-quoted string
    // may not span lines; a triple-quoted one may.
    bool string_literal(std::string& out) {
        skip_space();
        if (mCur >= mEnd || (*mCur != '"' && *mCur != '\'')) return err("expected a string");
        char quote = *mCur;
        // Three quotes in a row open a triple-quoted string; a plain empty string "" is followed
        // by a different character and stays single.
        bool triple = mEnd - mCur >= 3 && mCur[1] == quote && mCur[2] == quote;
        mCur += triple ? 3 : 1;
        out.clear();
        while (mCur < mEnd) {
            if (triple ? (mEnd - mCur >= 3 && mCur[0] == quote && mCur[1] == quote && mCur[2] == quote)
                       : *mCur == quote) {
                mCur += triple ? 3 : 1;
                return true;
            }
            if (!triple && *mCur == '\n') return err("unterminated string");
            if (*mCur == '\\' && mCur + 1 < mEnd) {
                ++mCur;
                char c = *mCur++;
                switch (c) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    default: out += c; break;
                }
                continue;
            }
            out += *mCur++;
        }
        return err("unterminated string");
    }

    // Reads one value of any form, choosing the form by its first character, and recurses for the
    // contents of tuples, lists, dictionaries and the path after an asset, adding one to `depth`
    // each time.
    bool value(Parsed& out, int depth) {
        if (depth > kMaxDepth) return err("values nested too deeply");
        skip_space();
        if (mCur >= mEnd) return err("expected a value");
        char c = *mCur;
        if (c == '"' || c == '\'') {
            out.kind = Parsed::String;
            return string_literal(out.text);
        }
        // Asset paths use '@' or '@@@' delimiters and must end on the same line.
        if (c == '@') {
            out.kind = Parsed::Asset;
            bool triple = mEnd - mCur >= 3 && mCur[1] == '@' && mCur[2] == '@';
            mCur += triple ? 3 : 1;
            const char* start = mCur;
            while (mCur < mEnd) {
                if (triple ? (mEnd - mCur >= 3 && mCur[0] == '@' && mCur[1] == '@' && mCur[2] == '@') : *mCur == '@')
                    break;
                if (*mCur == '\n') return err("unterminated asset path");
                ++mCur;
            }
            if (mCur >= mEnd) return err("unterminated asset path");
            out.text.assign(start, mCur);
            mCur += triple ? 3 : 1;
            // An asset reference may name a prim right after it.
            skip_space();
            // A following "<...>" is the target prim of a reference, kept as `items[0]` of the
            // asset.
            if (mCur < mEnd && *mCur == '<') {
                Parsed path;
                if (!value(path, depth + 1)) return false;
                out.items.push_back(path);
            }
            // In references, payloads and sublayers a layer offset may follow; it plays no part here.
            if (mInArcList && peek('(')) {
                // The offset tuple is parsed only to move the cursor past it; its contents are
                // discarded.
                Parsed offset;
                if (!value(offset, depth + 1)) return false;
            }
            return true;
        }
        // A path runs to the next '>' on the same line and keeps its text exactly as written,
        // relative or absolute.
        if (c == '<') {
            out.kind = Parsed::Path;
            const char* start = ++mCur;
            while (mCur < mEnd && *mCur != '>' && *mCur != '\n') ++mCur;
            if (mCur >= mEnd || *mCur != '>') return err("unterminated path");
            out.text.assign(start, mCur++);
            return true;
        }
        // Tuples and lists share one loop; the only difference is the closing character and the
        // kind recorded. An empty "[]" or "()" yields no items.
        if (c == '(' || c == '[') {
            out.kind = c == '(' ? Parsed::Tuple : Parsed::List;
            char close = c == '(' ? ')' : ']';
            ++mCur;
            while (!accept(close)) {
                if (mCur >= mEnd) return err("unterminated list");
                Parsed item;
                if (!value(item, depth + 1)) return false;
                out.items.push_back(std::move(item));
                // After an item, a ',' or the closing character must come next; the other
                // separators are for layer offsets only.
                if (!accept(',') && !peek(close)) {
                    // Layer offsets inside a reference tuple use ';' and '='.
                    if (accept(';')) continue;
                    // For "offset = 10; scale = 2" the key was already pushed as an Ident item;
                    // the value after '=' is read and dropped, along with any trailing ';' or ','.
                    if (accept('=')) {
                        Parsed ignored;
                        if (!value(ignored, depth + 1)) return false;
                        accept(';');
                        accept(',');
                        continue;
                    }
                    return err(std::string("expected ',' or '") + close + "'");
                }
            }
            return true;
        }
        // Entries take one of four forms: "number: value" (time samples), "\"key\" = value",
        // "<source>: <target>" (relocates) or "type name = value" (custom data, variant
        // selections).
        if (c == '{') {
            out.kind = Parsed::Dict;
            ++mCur;
            while (!accept('}')) {
                if (mCur >= mEnd) return err("unterminated dictionary");
                std::string type;
                std::string key;
                skip_space();
                // A leading digit, '-' or '.' marks a time-sample key.
                if (mCur < mEnd && (std::isdigit(static_cast<unsigned char>(*mCur)) || *mCur == '-' || *mCur == '.')) {
                    // Time samples: "number: value".
                    Parsed number;
                    if (!value(number, depth + 1)) return false;
                    // Numeric keys become text through std::to_string, which prints six decimals:
                    // a sample at 1.5 is keyed "1.500000".
                    key = std::to_string(number.number);
                } else if (peek('"') || peek('\'')) {
                    if (!string_literal(key)) return false;
                } else if (peek('<')) {
                    // Relocates: "<source>: <target>".
                    Parsed path;
                    if (!value(path, depth + 1)) return false;
                    key = path.text;
                    // The "path" type is what the relocates reader checks for on each entry.
                    type = "path";
                } else {
                    type = ident();
                    if (type.empty()) return err("expected a dictionary entry");
                    // A type followed by "[]" becomes an array type name, as in "int[] ids".
                    if (accept('[')) {
                        if (!expect(']')) return false;
                        type += "[]";
                    }
                    if (peek('"') || peek('\'')) {
                        if (!string_literal(key)) return false;
                    } else {
                        key = ident();
                        if (key.empty()) {
                            // Time samples: "number: value".
                            Parsed number;
                            // When no name follows the type word, the key is read as a number
                            // instead.
                            if (!value(number, depth + 1)) return false;
                            key = std::to_string(number.number);
                        }
                    }
                }
                // Either '=' or ':' may separate key and value.
                if (!accept('=') && !expect(':')) return false;
                Parsed item;
                if (!value(item, depth + 1)) return false;
                out.entryKeys.push_back(key);
                out.entryValues.push_back(std::move(item));
                out.entryTypes.push_back(type);
                // Entries may be separated by ',' or ';', or only by whitespace.
                if (!accept(',')) accept(';');
            }
            return true;
        }
        // A number may start with a sign, a '.' or a digit; "-inf", "+inf" and "nan" after a sign
        // are also accepted.
        if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
            const char* start = mCur;
            if (*mCur == '-' || *mCur == '+') ++mCur;
            if (mEnd - mCur >= 3 && (std::strncmp(mCur, "inf", 3) == 0 || std::strncmp(mCur, "nan", 3) == 0)) {
                bool nan = mCur[0] == 'n';
                mCur += 3;
                out.kind = Parsed::Number;
                // The sign decides the sign of infinity; for nan it is ignored.
                out.number = nan ? NAN : (*start == '-' ? -INFINITY : INFINITY);
                return true;
            }
            // A '+' or '-' is taken only right after an exponent marker, so "1e-3" is one number
            // while "1-3" stops at the second '-'.
            while (mCur < mEnd && (std::isdigit(static_cast<unsigned char>(*mCur)) || *mCur == '.' ||
                                   *mCur == 'e' || *mCur == 'E' ||
                                   ((*mCur == '-' || *mCur == '+') && (mCur[-1] == 'e' || mCur[-1] == 'E'))))
                ++mCur;
            std::string number(start, mCur);
            char* endp = nullptr;
            out.kind = Parsed::Number;
            out.number = std::strtod(number.c_str(), &endp);
            // strtod must use the whole scanned text: "1.2.3" stops at the second '.' and is
            // refused, as is a lone sign.
            if (number.empty() || endp != number.c_str() + number.size()) return err("bad number '" + number + "'");
            return true;
        }
        // Bare words are kept as Ident; "true" and "false" stay words here and become 1 and 0 only
        // in `flatten_numbers` or in the bool metadata branch.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            out.kind = Parsed::Ident;
            out.text = ident();
            if (out.text == "inf" || out.text == "nan") {
                out.kind = Parsed::Number;
                out.number = out.text == "inf" ? INFINITY : NAN;
            } else if (out.text == "None") {
                out.kind = Parsed::None;
            }
            return true;
        }
        return err(std::string("unexpected character '") + c + "'");
    }

    // ---- conversion of parsed values to typed ones ----

    static uint32_t components_of(const std::string& type) {
        // Matrices and quaternions are tested by prefix before the digit scan, because their
        // digits do not give the component count (matrix4d has 16).
        if (type.rfind("matrix2", 0) == 0) return 4;
        if (type.rfind("matrix3", 0) == 0) return 9;
        if (type.rfind("matrix4", 0) == 0 || type.rfind("frame4", 0) == 0) return 16;
        if (type.rfind("quat", 0) == 0) return 4;
        // The 64 in these names would otherwise be read as 4 components by the digit scan below.
        if (type == "int64" || type == "uint64") return 1;  // widths, not vectors
        // The first 2, 3 or 4 in the name gives the width: "float3" and "color3f" give 3,
        // "texCoord2f" gives 2; a name with no such digit ("double", "half") is scalar.
        for (char c : type) {
            if (c == '2') return 2;
            if (c == '3') return 3;
            if (c == '4') return 4;
        }
        return 1;
    }
    static ValueType scalar_of(const std::string& type) {
        if (type == "bool") return ValueType::Bool;
        // The prefix test also maps "int2", "int3" and "int4" to Int.
        if (type == "int" || type == "uint" || type == "int64" || type == "uint64" || type == "uchar" ||
            type.rfind("int", 0) == 0)
            return ValueType::Int;
        if (type == "string") return ValueType::String;
        if (type == "token") return ValueType::Token;
        if (type == "asset") return ValueType::Asset;
        // Every other type name, such as float, half, double, timecode and the color and point
        // types, is stored as Double.
        return ValueType::Double;
    }

    // Flattens nested tuples and lists in row-major order into one number array: "[(1,2),(3,4)]"
    // gives 1,2,3,4.
    bool flatten_numbers(const Parsed& p, std::vector<double>& out, int depth) {
        if (depth > kMaxDepth) return err("values nested too deeply");
        if (p.kind == Parsed::Number) {
            out.push_back(p.number);
            return true;
        }
        if (p.kind == Parsed::Ident && (p.text == "true" || p.text == "false")) {
            out.push_back(p.text == "true" ? 1 : 0);
            return true;
        }
        if (p.kind == Parsed::Tuple || p.kind == Parsed::List) {
            for (const Parsed& item : p.items)
                if (!flatten_numbers(item, out, depth + 1)) return false;
            return true;
        }
        return err("expected a number");
    }

    // Gives a parsed value its meaning from the declared type name, filling `out.strings` for
    // text-like types and `out.numbers` otherwise, with `components` numbers per element.
    bool typed_value(const std::string& typeName, const Parsed& p, Value& out) {
        std::string type = typeName;
        // A trailing "[]" marks an array and is removed before looking up the scalar type and
        // width.
        bool isArray = type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
        if (isArray) type.resize(type.size() - 2);
        out = Value{};
        // "None" blocks the value whatever its declared type.
        if (p.kind == Parsed::None) {
            out.type = ValueType::Block;
            return true;
        }
        if (type == "dictionary" || type == "opaque" || type == "pathExpression" || type == "group") {
            out.type = ValueType::Block;  // kinds of value that import never reads
            return true;
        }
        out.isArray = isArray;
        out.type = scalar_of(type);
        out.components = components_of(type);
        // Text-like types always hold one string per element; a bare word is accepted as well as a
        // quoted string or an asset.
        if (out.type == ValueType::String || out.type == ValueType::Token || out.type == ValueType::Asset) {
            out.components = 1;
            auto add = [&](const Parsed& item) {
                if (item.kind != Parsed::String && item.kind != Parsed::Asset && item.kind != Parsed::Ident)
                    return err("expected a " + type);
                out.strings.push_back(item.text);
                return true;
            };
            if (isArray) {
                if (p.kind != Parsed::List) return err("expected a list");
                for (const Parsed& item : p.items)
                    if (!add(item)) return false;
                return true;
            }
            return add(p);
        }
        if (isArray && p.kind != Parsed::List) return err("expected a list");
        if (!flatten_numbers(p, out.numbers, 0)) return false;
        // Integer and bool values must be whole and below about 9.2e18 in magnitude; the negated
        // test also refuses nan, which fails every comparison.
        if (out.type == ValueType::Int || out.type == ValueType::Bool) {
            for (double x : out.numbers)
                if (!(std::fabs(x) < 9.2e18) || std::floor(x) != x) return err("expected a whole number");
        }
        // Arrays must hold whole elements: "int2[]" with 1,2,3 fails because 3 % 2 is not 0.
        if (out.components > 1 && out.numbers.size() % out.components != 0) return err("wrong number of components");
        // A single value must have exactly its width: "float3" given (1, 2) fails with 2 numbers
        // against 3.
        if (!isArray && out.numbers.size() != out.components) return err("wrong number of components");
        return true;
    }

    // ---- descs ----

    static void set_tokens(PathDesc& desc, const char* name, const std::vector<std::string>& items) {
        // An empty list leaves the field unset rather than writing an empty array.
        if (items.empty()) return;
        Field& field = desc.fields[name];
        field.value.type = ValueType::Token;
        field.value.isArray = true;
        field.value.strings = items;
    }
    // Overwrites any earlier value of the field; numbers go in `numbers`, text-like types in
    // `strings`.
    static void set_value(PathDesc& desc, const char* name, ValueType type, double number, const std::string& text = {}) {
        Field& field = desc.fields[name];
        field.value = Value{};
        field.value.type = type;
        if (type == ValueType::Token || type == ValueType::String || type == ValueType::Asset)
            field.value.strings.push_back(text);
        else
            field.value.numbers.push_back(number);
    }

    // Consumes the verb only when it is one of the five list-op words; otherwise the cursor is
    // left alone and `verb` is empty.
    bool list_op_verb(std::string& verb) {
        std::string word = peek_word();
        if (word == "add" || word == "prepend" || word == "append" || word == "delete" || word == "reorder") {
            verb = ident();
            return true;
        }
        verb.clear();
        return false;
    }

    // Maps a verb to the list of the list op it fills. No verb (or any other word) means an
    // explicit list and also sets `isExplicit`.
    template <typename T>
    static std::vector<T>& list_of(ListOp<T>& op, const std::string& verb) {
        if (verb == "add") return op.addedItems;
        if (verb == "prepend") return op.prependedItems;
        if (verb == "append") return op.appendedItems;
        if (verb == "delete") return op.deletedItems;
        if (verb == "reorder") return op.orderedItems;
        op.isExplicit = true;
        return op.explicitItems;
    }

    // Fills one verb's list of a references or payload list op; `anchor` makes relative prim paths
    // absolute.
    bool references_field(PathDesc& desc, const std::string& key, const std::string& verb, const Parsed& p,
                          const std::string& anchor) {
        Field& field = desc.fields[key];
        field.isReferenceListOp = true;
        std::vector<Reference>& list = list_of(field.references, verb);
        // The list is cleared first, so a later statement with the same verb replaces the earlier
        // one instead of adding to it.
        list.clear();
        auto add = [&](const Parsed& item) {
            Reference ref;
            // An asset gives an external reference, with the prim path it names when one followed
            // it.
            if (item.kind == Parsed::Asset) {
                ref.assetPath = item.text;
                if (!item.items.empty()) ref.primPath = make_absolute_path(item.items[0].text, anchor);
            } else if (item.kind == Parsed::Path) {
                ref.primPath = make_absolute_path(item.text, anchor);
            } else if (item.kind == Parsed::Tuple && !item.items.empty()) {
                // A reference followed by its layer offset or custom data.
                const Parsed& first = item.items[0];
                if (first.kind != Parsed::Asset && first.kind != Parsed::Path) return err("expected a reference");
                // The first tuple item is the reference itself; later items (offset, custom data)
                // are ignored.
                ref.assetPath = first.kind == Parsed::Asset ? first.text : std::string();
                std::string path = first.kind == Parsed::Path ? first.text
                                   : first.items.empty()   ? std::string()
                                                           : first.items[0].text;
                if (!path.empty()) ref.primPath = make_absolute_path(path, anchor);
            } else {
                return err("expected a reference");
            }
            list.push_back(ref);
            return true;
        };
        // "references = None" still went through `list_of`, so with no verb it leaves an explicit,
        // empty list.
        if (p.kind == Parsed::None) return true;
        if (p.kind == Parsed::List) {
            for (const Parsed& item : p.items)
                if (!add(item)) return false;
            return true;
        }
        return add(p);
    }

    // Fills one verb's list of a name or path list op; `paths` chooses whether items are made
    // absolute against `anchor`.
    bool names_field(PathDesc& desc, const std::string& key, const std::string& verb, const Parsed& p,
                     bool paths, const std::string& anchor) {
        Field& field = desc.fields[key];
        field.isListOp = true;
        std::vector<std::string>& list = list_of(field.names, verb);
        list.clear();
        auto add = [&](const Parsed& item) {
            // A None inside the value adds nothing; with no verb the list is still made explicit
            // and empty.
            if (item.kind == Parsed::None) return true;
            if (item.kind != Parsed::String && item.kind != Parsed::Path && item.kind != Parsed::Ident)
                return err("expected a name or a path");
            list.push_back(paths ? make_absolute_path(item.text, anchor) : item.text);
            return true;
        };
        if (p.kind == Parsed::List) {
            for (const Parsed& item : p.items)
                if (!add(item)) return false;
            return true;
        }
        return add(p);
    }

    // Metadata in "( ... )" of the layer, a prim or a property.
    bool parse_metadata(PathDesc& desc, const std::string& anchor, bool isLayer) {
        if (!expect('(')) return false;
        while (!accept(')')) {
            if (mCur >= mEnd) return err("unterminated metadata");
            // Empty statements between entries are allowed.
            if (accept(';')) continue;
            if (peek('"') || peek('\'')) {  // a bare string is the documentation
                std::string doc;
                if (!string_literal(doc)) return false;
                continue;
            }
            std::string verb;
            // The verb is optional; when absent, list ops below become explicit.
            list_op_verb(verb);
            std::string key = ident();
            if (key.empty()) return err("expected a metadata name");
            if (!expect('=')) return false;
            Parsed p;
            // Set only while reading this one value, so that an offset "( ... )" after an asset is
            // swallowed in arc lists and nowhere else.
            mInArcList = key == "references" || key == "payload" || key == "subLayers";
            bool ok = value(p, 0);
            mInArcList = false;
            if (!ok) return false;
            if (key == "references" || key == "payload") {
                if (!references_field(desc, key, verb, p, anchor)) return false;
            } else if (key == "inherits" || key == "specializes") {
                // Stored under the field names binary layers use.
                if (!names_field(desc, key == "inherits" ? "inheritPaths" : key, verb, p, true, anchor)) return false;
            } else if (key == "apiSchemas" || key == "variantSets") {
                // Schema and variant-set names are plain names, never made absolute.
                if (!names_field(desc, key == "variantSets" ? "variantSetNames" : key, verb, p, false, anchor))
                    return false;
            } else if (key == "variants") {
                // Only selections whose value is a quoted string are kept; a typed entry such as
                // "string shade = \"red\"" qualifies.
                Field& field = desc.fields["variantSelection"];
                field.isSelectionMap = true;
                for (size_t i = 0; i < p.entryKeys.size(); ++i)
                    if (p.entryValues[i].kind == Parsed::String) field.selections[p.entryKeys[i]] = p.entryValues[i].text;
            } else if (key == "subLayers" && isLayer) {
                // Each sublayer is an asset, alone or as the first item of a tuple; anything else
                // in the list is skipped.
                Field& field = desc.fields["subLayers"];
                field.value.type = ValueType::String;
                field.value.isArray = true;
                for (const Parsed& item : p.items) {
                    const Parsed& asset = item.kind == Parsed::Tuple && !item.items.empty() ? item.items[0] : item;
                    if (asset.kind == Parsed::Asset) field.value.strings.push_back(asset.text);
                }
            } else if (key == "active" || key == "instanceable" || key == "hidden") {
                // A word counts as true only when it is exactly "true"; a number is true when
                // non-zero.
                if (p.kind != Parsed::Ident && p.kind != Parsed::Number) return err("expected a bool for " + key);
                set_value(desc, key.c_str(), ValueType::Bool,
                          p.kind == Parsed::Number ? (p.number != 0) : (p.text == "true"));
            } else if (key == "metersPerUnit") {
                if (p.kind != Parsed::Number) return err("expected a number for metersPerUnit");
                set_value(desc, "metersPerUnit", ValueType::Double, p.number);
            } else if (key == "elementSize") {
                if (p.kind != Parsed::Number) return err("expected a number for elementSize");
                // Stored as Int without checking that the number is whole.
                set_value(desc, "elementSize", ValueType::Int, p.number);
            } else if (key == "upAxis" || key == "defaultPrim" || key == "kind" || key == "interpolation" ||
                       key == "bindMaterialAs") {
                if (p.kind != Parsed::String && p.kind != Parsed::Ident) return err("expected a token for " + key);
                // Token metadata may be written quoted or bare.
                set_value(desc, key.c_str(), ValueType::Token, 0, p.text);
            } else if (key == "relocates" && !isLayer) {
                // Relocates are accepted only in the layer's metadata block.
                return err("relocates are layer metadata, not prim metadata");
            } else if (key == "relocates") {
                // Stored as the binary form names it: source and target paths in turn.
                Field& field = desc.fields["layerRelocates"];
                // Stored as one flat path array of source, target, source, target, each made
                // absolute against the root.
                field.value.type = ValueType::Path;
                field.value.isArray = true;
                for (size_t i = 0; i < p.entryKeys.size(); ++i) {
                    if (p.entryTypes[i] != "path" || p.entryValues[i].kind != Parsed::Path)
                        return err("expected a path for a relocation");
                    field.value.strings.push_back(make_absolute_path(p.entryKeys[i], "/"));
                    field.value.strings.push_back(make_absolute_path(p.entryValues[i].text, "/"));
                }
            } else if (key == "clips") {
                // Only records that clips are present, so they can be reported as left out.
                desc.fields["clips"].value.type = ValueType::Block;  // present, not read
            }
            // Other metadata (doc, customData, offsets, ...) plays no part in import.
        }
        return true;
    }

    // Reads "def|over|class [Type] \"name\" (metadata) { body }", adds the prim desc and appends
    // its name to the parent's `siblings`.
    bool parse_prim(const std::string& parent, std::vector<std::string>& siblings, int depth) {
        if (depth > kMaxDepth) return err("prims nested too deeply");
        std::string word = ident();
        Specifier specifier;
        if (word == "def")
            specifier = Specifier::Def;
        else if (word == "over")
            specifier = Specifier::Over;
        else if (word == "class")
            specifier = Specifier::Class;
        else
            return err("expected def, over or class, found '" + word + "'");
        // The type name is optional: a quoted name right after the specifier means a typeless
        // prim.
        std::string typeName;
        if (peek_ident()) typeName = ident();
        std::string name;
        if (!string_literal(name)) return false;
        // Names containing path separators or delimiters are refused, so a name cannot produce a
        // path that reads as a property, a variant or a target.
        if (name.empty() || name.find_first_of("/.{}[]<>") != std::string::npos) return err("bad prim name '" + name + "'");
        // Under a variant the child is appended directly: "/Model{shade=red}" plus "Geom" gives
        // "/Model{shade=red}Geom".
        std::string path = append_child_path(parent, name);
        PathDesc& desc = mLayer.descs[path];
        // A second description of the same path in one layer is an error rather than a merge.
        if (desc.type != DescType::Unknown) return err("prim " + path + " is defined twice");
        desc.type = DescType::Prim;
        // The specifier is stored as the integer value of the enum.
        set_value(desc, "specifier", ValueType::Int, double(specifier));
        if (!typeName.empty()) set_value(desc, "typeName", ValueType::Token, 0, typeName);
        // The name is recorded before the body is read, so siblings keep source order even when
        // the body fails.
        siblings.push_back(name);
        if (peek('(')) {
            // Relative paths in prim metadata are anchored at the prim itself.
            if (!parse_metadata(mLayer.descs[path], prim_of(path), false)) return false;
        }
        return parse_prim_body(path, depth);
    }

    static std::string prim_of(const std::string& path) { return path; }

    // Reads a "{ ... }" body of a prim or variant, whose children, properties and variant sets
    // become token lists on the desc at `path`.
    bool parse_prim_body(const std::string& path, int depth) {
        if (!expect('{')) return false;
        std::vector<std::string> children;
        std::vector<std::string> properties;
        // Names of the variant sets declared in this body, written as `variantSetChildren` at the
        // end.
        std::vector<std::string> variantSets;
        while (!accept('}')) {
            if (mCur >= mEnd) return err("unterminated prim " + path);
            if (accept(';')) continue;
            std::string word = peek_word();
            if (word == "def" || word == "over" || word == "class") {
                if (!parse_prim(path, children, depth + 1)) return false;
            } else if (word == "variantSet") {
                // Consumes the "variantSet" keyword that was only peeked.
                ident();
                std::string setName;
                if (!string_literal(setName)) return false;
                if (!expect('=') || !expect('{')) return false;
                // The set's own desc has an empty selection: set "shade" on "/Model" is
                // "/Model{shade=}".
                std::string setPath = path + "{" + setName + "=}";
                PathDesc& setDesc = mLayer.descs[setPath];
                setDesc.type = DescType::VariantSet;
                std::vector<std::string> variants;
                while (!accept('}')) {
                    if (mCur >= mEnd) return err("unterminated variant set");
                    std::string variant;
                    if (!string_literal(variant)) return false;
                    // Each variant is a desc of its own, such as "/Model{shade=red}", whose body
                    // is read like a prim body.
                    std::string variantPath = path + "{" + setName + "=" + variant + "}";
                    PathDesc& variantDesc = mLayer.descs[variantPath];
                    variantDesc.type = DescType::Variant;
                    // Variant metadata is anchored at the owning prim, not at the variant path.
                    if (peek('(') && !parse_metadata(mLayer.descs[variantPath], path, false)) return false;
                    if (!parse_prim_body(variantPath, depth + 1)) return false;
                    variants.push_back(variant);
                }
                set_tokens(mLayer.descs[setPath], "variantChildren", variants);
                variantSets.push_back(setName);
            } else if (word == "reorder") {
                // "reorder nameChildren/properties = [...]" only orders names.
                ident();
                ident();
                if (!expect('=')) return false;
                Parsed ignored;
                if (!value(ignored, 0)) return false;
            } else {
                if (!parse_property(path, properties)) return false;
            }
        }
        PathDesc& desc = mLayer.descs[path];
        set_tokens(desc, "primChildren", children);
        set_tokens(desc, "properties", properties);
        set_tokens(desc, "variantSetChildren", variantSets);
        return true;
    }

    // Reads one attribute or relationship declaration; an optional list-op verb, "custom" and a
    // variability word may precede the type.
    bool parse_property(const std::string& primPath, std::vector<std::string>& properties) {
        std::string verb;
        list_op_verb(verb);
        bool custom = false;
        std::string word = ident();
        if (word == "custom") {
            custom = true;
            word = ident();
        }
        bool uniform = false;
        // All three variability words are accepted, but only "uniform" is recorded.
        if (word == "uniform" || word == "varying" || word == "config") {
            uniform = word == "uniform";
            word = ident();
        }
        if (word.empty()) return err("expected a property");
        // Relative target and connection paths are anchored at the owning prim.
        std::string anchor = primPath;
        // Inside a variant, relative paths are anchored at the owning prim.
        if (size_t brace = anchor.find('{'); brace != std::string::npos && anchor.back() == '}')
            anchor = anchor.substr(0, brace);
        if (word == "rel") {
            std::string name = ident();
            if (name.empty()) return err("expected a relationship name");
            std::string propPath = primPath + "." + name;
            PathDesc& desc = mLayer.descs[propPath];
            // A property is listed only the first time its path is seen in this body, so a later
            // declaration of the same name is not listed twice.
            if (desc.type == DescType::Unknown) properties.push_back(name);
            desc.type = DescType::Relationship;
            if (accept('=')) {
                Parsed p;
                if (!value(p, 0)) return false;
                if (!names_field(desc, "targetPaths", verb, p, true, anchor)) return false;
            }
            if (peek('(')) return parse_metadata(mLayer.descs[propPath], anchor, false);
            return true;
        }
        std::string typeName = word;
        if (accept('[')) {
            if (!expect(']')) return false;
            typeName += "[]";
        }
        std::string name = ident();
        if (name.empty()) return err("expected an attribute name");
        std::string suffix;
        // Splits a declaration suffix off the name: "inputs:st.connect" is the property
        // "inputs:st" with suffix "connect" (the leading '.' is dropped).
        for (const char* s : {".connect", ".timeSamples", ".spline"}) {
            size_t n = std::strlen(s);
            if (name.size() > n && name.compare(name.size() - n, n, s) == 0) {
                suffix = s + 1;
                name.resize(name.size() - n);
            }
        }
        std::string propPath = primPath + "." + name;
        PathDesc& desc = mLayer.descs[propPath];
        // An attribute and its ".connect" line share one path, so the name is listed once: "float
        // a = 1" then "float a.connect = </X.out>" give one property "a".
        if (desc.type == DescType::Unknown) properties.push_back(name);
        desc.type = DescType::Attribute;
        // Every declaration rewrites the type name, so the last one for a path wins.
        set_value(desc, "typeName", ValueType::Token, 0, typeName);
        if (uniform) set_value(desc, "variability", ValueType::Token, 0, "uniform");
        if (custom) set_value(desc, "custom", ValueType::Bool, 1);
        if (accept('=')) {
            Parsed p;
            if (!value(p, 0)) return false;
            if (suffix == "connect") {
                // Connections are a path list op, anchored like relationship targets.
                if (!names_field(desc, "connectionPaths", verb, p, true, anchor)) return false;
            } else if (suffix.empty()) {
                Value v;
                // Prefers the specific error from `typed_value`, falling back to naming the
                // property.
                if (!typed_value(typeName, p, v)) return err(mError.empty() ? "bad value of " + propPath : mError);
                desc.fields["default"].value = std::move(v);
            } else {
                // Both time samples and splines are only marked as present under "timeSamples";
                // their contents are parsed and dropped.
                desc.fields["timeSamples"].value.type = ValueType::Block;  // noted, not read
            }
        }
        if (peek('(')) return parse_metadata(mLayer.descs[propPath], anchor, false);
        return true;
    }

    // Start of the text, kept only so `line` can count newlines up to the cursor.
    const char* mText;
    const char* mEnd;
    // The read position; always between `mText` and `mEnd`, and moved only by the reading helpers.
    const char* mCur;
    // The layer being filled; descs are created in it as they are met.
    Layer& mLayer;
    // The first error recorded, or empty while reading succeeds.
    std::string mError;
    // True only while the value of references, payload or subLayers is being read.
    bool mInArcList = false;
};

}  // namespace

// Joins a parent path and a child name: "/" gives "/A", "/A" gives "/A/B", and a variant path
// "/A{v=x}" gives "/A{v=x}B".
std::string append_child_path(const std::string& parent, const std::string& name) {
    if (parent == "/") return "/" + name;
    if (!parent.empty() && parent.back() == '}') return parent + name;
    return parent + "/" + name;
}

// Returns the path one step up: "/A/B.points" gives "/A/B", "/A{v=x}" gives "/A", "/A{v=x}B" gives
// "/A{v=x}", "/A/B" gives "/A", "/A" gives "/". "/" and a name with no separators give an empty
// string.
std::string parent_path(const std::string& path) {
    if (path.empty() || path == "/") return std::string();
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    size_t close = path.rfind('}');
    // A dot splits off a property only when it comes after the last '/' and '}' and the path has
    // no '['.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        (close == std::string::npos || dot > close) && path.find('[') == std::string::npos)
        return path.substr(0, dot);
    if (!path.empty() && path.back() == '}') {
        size_t open = path.rfind('{');
        return open == std::string::npos ? std::string() : path.substr(0, open);
    }
    size_t cut = slash;
    // A prim inside a variant climbs to the variant path, keeping the closing '}'.
    if (close != std::string::npos && (slash == std::string::npos || close > slash)) return path.substr(0, close + 1);
    if (cut == std::string::npos) return std::string();
    return cut == 0 ? std::string("/") : path.substr(0, cut);
}

// Returns the last element: "/A/B" gives "B", "/A/B.points" gives "points", "/A{v=x}B" gives "B".
// A path with no parent is returned whole.
std::string path_name(const std::string& path) {
    std::string parent = parent_path(path);
    if (parent.empty()) return path;
    size_t start = parent.size();
    if (start < path.size() && (path[start] == '/' || path[start] == '.')) ++start;
    // Under the root, the name starts right after the single '/'.
    if (parent == "/") start = 1;
    return path.substr(start);
}

// Resolves a path written relative to `anchor`: "../Light" from "/World/Cam" gives "/World/Light",
// "./Geom" gives "/World/Cam/Geom" and ".size" gives "/World/Cam.size". Empty and absolute paths
// come back unchanged.
std::string make_absolute_path(const std::string& path, const std::string& anchor) {
    if (path.empty() || path[0] == '/') return path;
    std::string base = anchor.empty() ? std::string("/") : anchor;
    std::string rest = path;
    while (true) {
        // Each "../" climbs one level; climbing past the root stays at "/", so "../../X" from "/A"
        // gives "/X".
        if (rest.rfind("../", 0) == 0 || rest == "..") {
            base = parent_path(base);
            if (base.empty()) base = "/";
            rest = rest.size() > 3 ? rest.substr(3) : std::string();
        } else if (rest.rfind("./", 0) == 0) {
            rest = rest.substr(2);
        } else {
            break;
        }
    }
    // A path of only ".." or "./" steps resolves to the base itself.
    if (rest.empty()) return base;
    if (rest[0] == '.') return base + rest;  // a property of the anchor
    return append_child_path(base, rest);
}

// Parses `size` bytes of text into `layer`; on failure `error` reads "line N: message" and `layer`
// keeps whatever descs were added before the failure.
bool read_usda(const char* text, size_t size, Layer& layer, std::string& error) {
    Parser parser(text, size, layer);
    return parser.parse(error);
}

}  // namespace qel::usd
