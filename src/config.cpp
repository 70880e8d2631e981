#include "config.h"

#include <strings.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "config_internal.h"

namespace {

constexpr int kTokenBytes = 256;
constexpr uint32_t kDefaultPathBytes = 4096;
constexpr const char *kPathVariable = "QRV_CONFIG_PATH";
constexpr const char *kFallbackPath = "../wz4.cfg";
// Room for any formatted value: "%f" of the largest double has 317
// characters.
constexpr int kFormattedBytes = 320;
constexpr int kIndentStep = 4;

// Line-located parser message on stderr: "<base name>:<line> <message>".
__attribute__((format(printf, 2, 3))) void print_msg(const _Parser *parser, const char *format,
                                                     ...) {
    const char *slash = std::strrchr(parser->file_name, '/');
    std::fprintf(stderr, "%s:%d ", slash != nullptr ? slash + 1 : parser->file_name,
                 parser->line + 1);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

void unget_ch(_Parser *parser, int c) { parser->pushed_back = c; }

// Letters, digits, '_', '-' and '.', indexed by byte.
constexpr auto kWordChars = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) {
        table[static_cast<size_t>(c)] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                        (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                                        c == '.';
    }
    return table;
}();

// `c` is a character, 0 at the end of the input or -1 after an error.
bool is_word_char(int c) { return c > 0 && kWordChars[static_cast<size_t>(c)]; }

// The character source: the next byte, ' ' for any white space and for a
// line feed (counted), 0 at the end of the input, or -1 after reporting a
// non-printable byte. Comments are skipped here. Inlined into the
// tokenizer loops, where most of the parse time goes.
__attribute__((always_inline)) inline int get_ch_file(_Parser *parser) {
    if (parser->pushed_back != 0) {
        const int c = parser->pushed_back;
        parser->pushed_back = 0;
        return c;
    }
    for (;;) {
        const int c = getc_unlocked(parser->file);
        // The common case first: a printable byte outside a comment.
        if (c >= ' ' && c <= '~' && c != '#' && parser->in_comment == 0) return c;
        if (c == EOF) return 0;
        if (c == '\n') {
            ++parser->line;
            parser->in_comment = 0;
            return ' ';
        }
        if (parser->in_comment) continue;
        if (c == '#') {
            parser->in_comment = 1;
            continue;
        }
        if (c == '\t' || c == '\r' || c == '\v' || c == '\f') return ' ';
        print_msg(parser, "Error: Non-printable character 0x%02x\n", c);
        return -1;
    }
}

// Appends `c` to a token text; false, after the message, when the text
// would outgrow its buffer.
bool store_char(_Parser *parser, char *text, int size, int *length, int c) {
    if (*length == size - 1) {
        print_msg(parser, "Error: Token is too large for buffer (%d bytes)\n", size);
        return false;
    }
    text[(*length)++] = static_cast<char>(c);
    return true;
}

// Reads a string (backslash keeps a following double quote) or a
// parenthesised group up to its closing character.
int get_delimited(_Parser *parser, char close, bool escapes, char *text, int size) {
    int length = 0;
    int previous = 0;
    for (;;) {
        const int c = get_ch_file(parser);
        if (c < 0) return -1;
        if (c == 0) {
            print_msg(parser, "Error: Expected '%c' but got end-of-file\n", close);
            return -1;
        }
        if (c == close && !(escapes && previous == '\\')) break;
        if (!store_char(parser, text, size, &length, c)) return -1;
        previous = c;
    }
    text[length] = '\0';
    return 0;
}

int get_word(_Parser *parser, int first, char *text, int size) {
    int length = 0;
    int c = first;
    do {
        if (!store_char(parser, text, size, &length, c)) return -1;
        c = get_ch_file(parser);
    } while (is_word_char(c));
    if (c < 0) return -1;
    if (c > 0) unget_ch(parser, c);
    text[length] = '\0';
    return 0;
}

ConfigToken punctuation_token(int c) {
    switch (c) {
    case ';': return TOKEN_SEMICOLON;
    case '=': return TOKEN_EQUALS;
    case '[': return TOKEN_OPEN_BRACKET;
    case ']': return TOKEN_CLOSE_BRACKET;
    case '{': return TOKEN_OPEN_BRACE;
    case '}': return TOKEN_CLOSE_BRACE;
    case ',': return TOKEN_COMMA;
    default: return TOKEN_NONE;
    }
}

char *copy_text(const char *text) {
    const size_t bytes = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(bytes));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
    return copy;
}

// A value text is preceded by one byte that says who releases it.
constexpr char kInTextBlock = 0;
constexpr char kOwnAllocation = 1;
// Holds hundreds of tokens (of at most 255 characters each).
constexpr size_t kTextBlockBytes = 64 * 1024;

// A value text of its own allocation, as the setters store them.
char *new_text(const char *text) {
    const size_t bytes = std::strlen(text) + 1;
    char *owner = static_cast<char *>(std::malloc(bytes + 1));
    if (owner == nullptr) return nullptr;
    owner[0] = kOwnAllocation;
    std::memcpy(owner + 1, text, bytes);
    return owner + 1;
}

// A value text in the newest of `*blocks`, starting a new block when it
// is full. `text` has at most 255 characters.
char *block_text(ConfigTextBlock **blocks, const char *text) {
    const size_t bytes = std::strlen(text) + 2;
    ConfigTextBlock *block = *blocks;
    if (block == nullptr || block->size - block->used < bytes) {
        block = static_cast<ConfigTextBlock *>(
            std::malloc(sizeof(ConfigTextBlock) + kTextBlockBytes));
        if (block == nullptr) return nullptr;
        block->next = *blocks;
        block->used = 0;
        block->size = kTextBlockBytes;
        *blocks = block;
    }
    char *slot = reinterpret_cast<char *>(block + 1) + block->used;
    slot[0] = kInTextBlock;
    std::memcpy(slot + 1, text, bytes - 1);
    block->used += bytes;
    return slot + 1;
}

void free_text_blocks(ConfigTextBlock *blocks) {
    while (blocks != nullptr) {
        ConfigTextBlock *next = blocks->next;
        std::free(blocks);
        blocks = next;
    }
}

void release_text(char *text) {
    if (text[-1] == kOwnAllocation) std::free(text - 1);
}

void free_texts(char **texts, int32_t count) {
    for (int32_t i = 0; i < count; ++i) release_text(texts[i]);
    std::free(texts);
}

// Releases the values and their array, leaving the element without any.
void release_values(ConfigElement *element) {
    for (int32_t i = 0; i < element->num_values; ++i) release_text(element->values[i]);
    if (element->values != &element->single_value) std::free(element->values);
    element->values = nullptr;
    element->num_values = element->values_capacity = 0;
}

// A container with every field zero, named by a copy of the first `length`
// characters of `name` (no name when null); null when memory runs out. The
// name shares the element's allocation: one allocation less per element.
ConfigElement *new_element(const char *name, size_t length) {
    const size_t name_bytes = name != nullptr ? length + 1 : 0;
    auto *element =
        static_cast<ConfigElement *>(std::calloc(1, sizeof(ConfigElement) + name_bytes));
    if (element == nullptr || name == nullptr) return element;
    element->name = reinterpret_cast<char *>(element + 1);
    std::memcpy(element->name, name, length);
    return element;
}

// Releases `element` and everything below it. Walks the tree instead of
// recursing, so that nesting of any depth cannot exhaust the stack.
void free_element(ConfigElement *element) {
    ConfigElement *current = element;
    while (current != nullptr) {
        ConfigElement *child = current->first_child;
        if (child != nullptr) {
            current->first_child = child->next_sibling;
            current = child;
            continue;
        }
        ConfigElement *up = current == element ? nullptr : current->parent;
        release_values(current);
        std::free(current);
        current = up;
    }
}

void add_child(ConfigElement *container, ConfigElement *child) {
    child->parent = container;
    child->next_sibling = nullptr;
    if (container->last_child != nullptr) {
        container->last_child->next_sibling = child;
    } else {
        container->first_child = child;
    }
    container->last_child = child;
}

// Appends `text`, copied into the parse's text blocks; -1 when memory runs
// out (the element keeps its values).
int add_value(_Parser *parser, ConfigElement *element, const char *text) {
    if (element->values_capacity == 0) {
        element->values = &element->single_value;
        element->values_capacity = 1;
    } else if (element->num_values == element->values_capacity) {
        if (element->values_capacity > INT32_MAX / 2) return -1;
        const int32_t capacity = element->values_capacity * 2;
        const size_t bytes = static_cast<size_t>(capacity) * sizeof(char *);
        char **values;
        if (element->values == &element->single_value) {
            values = static_cast<char **>(std::malloc(bytes));
            if (values != nullptr) values[0] = element->single_value;
        } else {
            values = static_cast<char **>(std::realloc(element->values, bytes));
        }
        if (values == nullptr) return -1;
        element->values = values;
        element->values_capacity = capacity;
    }
    char *copy = block_text(&parser->texts, text);
    if (copy == nullptr) return -1;
    element->values[element->num_values++] = copy;
    return 0;
}

bool is_value(ConfigToken kind) { return kind == TOKEN_WORD || kind == TOKEN_STRING; }

// The values after '[' up to and including ']'.
int parse_array(_Parser *parser, ConfigElement *element) {
    char text[kTokenBytes];
    ConfigToken kind;
    for (;;) {
        if (get_token(parser, &kind, text, sizeof text) != 0) return -1;
        if (!is_value(kind)) {
            if (kind == TOKEN_CLOSE_BRACKET) return 0;
            print_msg(parser, "Error: unexpected token \"%s\", expected value or end of array\n",
                      text);
            return -1;
        }
        if (add_value(parser, element, text) != 0) return -1;
        if (get_token(parser, &kind, text, sizeof text) != 0) return -1;
        if (kind == TOKEN_CLOSE_BRACKET) return 0;
        if (kind != TOKEN_COMMA) {
            print_msg(parser, "Error: unexpected token \"%s\", expected comma or end of array\n",
                      text);
            return -1;
        }
    }
}

// Everything after '=' up to and including ';'.
int parse_right_side(_Parser *parser, ConfigElement *element) {
    char text[kTokenBytes];
    ConfigToken kind;
    if (get_token(parser, &kind, text, sizeof text) != 0) return -1;
    if (kind == TOKEN_PAREN_GROUP && get_token(parser, &kind, text, sizeof text) != 0) return -1;
    if (is_value(kind)) {
        if (add_value(parser, element, text) != 0) return -1;
    } else if (kind == TOKEN_OPEN_BRACKET) {
        if (parse_array(parser, element) != 0) return -1;
    } else {
        print_msg(parser, "Error: unexpected token \"%s\", expected right-hand side\n", text);
        return -1;
    }
    if (get_token(parser, &kind, text, sizeof text) != 0) return -1;
    if (kind != TOKEN_SEMICOLON) {
        print_msg(parser, "Error: unexpected token \"%s\", expected semicolon\n", text);
        return -1;
    }
    return 0;
}

// Fills `root` with the statements up to the end of the input. Nested
// containers are entered and left in a loop rather than by recursion, so
// that any depth parses in constant stack: a container being filled knows
// its enclosing one through `parent`, but is appended to it only at its
// closing '}', once its whole statement has parsed.
int parse_container(_Parser *parser, ConfigElement *root) {
    char text[kTokenBytes];
    ConfigElement *container = root;
    ConfigElement *pending = nullptr;
    for (;;) {
        ConfigToken kind;
        if (get_token(parser, &kind, text, sizeof text) != 0) break;
        if (pending == nullptr && kind == TOKEN_WORD) {
            pending = new_element(text, std::strlen(text));
            if (pending == nullptr) break;
            continue;
        }
        if (pending != nullptr && kind == TOKEN_EQUALS) {
            pending->kind = ELEMENT_ARRAY;
            if (parse_right_side(parser, pending) != 0) break;
            add_child(container, pending);
            pending = nullptr;
            continue;
        }
        if (pending != nullptr && kind == TOKEN_OPEN_BRACE) {
            pending->kind = ELEMENT_CONTAINER;
            pending->parent = container;
            container = pending;
            pending = nullptr;
            continue;
        }
        const ConfigToken end = container == root ? TOKEN_END_OF_FILE : TOKEN_CLOSE_BRACE;
        if (pending == nullptr && kind == end) {
            if (container == root) return 0;
            ConfigElement *closed = container;
            container = closed->parent;
            add_child(container, closed);
            continue;
        }
        print_msg(parser, "Error: unexpected token \"%s\"\n", text);
        break;
    }
    free_element(pending);
    // Containers still open are not yet children of their enclosing ones.
    while (container != root) {
        ConfigElement *enclosing = container->parent;
        free_element(container);
        container = enclosing;
    }
    return -1;
}

const char *default_path() {
    const char *path = std::getenv(kPathVariable);
    return path != nullptr ? path : kFallbackPath;
}

// The child of `container` named by the first `length` characters of
// `name`, or null.
ConfigElement *find_child(const ConfigElement *container, const char *name, size_t length) {
    for (ConfigElement *child = container->first_child; child != nullptr;
         child = child->next_sibling) {
        if (std::strncmp(child->name, name, length) == 0 && child->name[length] == '\0') {
            return child;
        }
    }
    return nullptr;
}

// Length of the first component of `path`; `*rest` is the text after its
// '.', or null when it is the last component.
size_t split_component(const char *path, const char **rest) {
    const char *dot = std::strchr(path, '.');
    *rest = dot != nullptr ? dot + 1 : nullptr;
    return dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
}

// The element that `path` names below `element`. With `inherit`, a missing
// last component is searched in each enclosing container in turn. Walks the
// components in a loop, so paths of any length take constant stack.
const ConfigElement *find_key(const ConfigElement *element, const char *path, bool inherit) {
    for (;;) {
        const char *rest;
        const ConfigElement *child = find_child(element, path, split_component(path, &rest));
        if (child != nullptr) {
            if (rest == nullptr) return child;
            element = child;
            path = rest;
            continue;
        }
        if (!inherit || rest != nullptr || element->parent == nullptr) return nullptr;
        element = element->parent;
    }
}

const ConfigElement *find_values(const Config *config, const char *key) {
    const ConfigElement *element = find_key(config->root, key, true);
    return element != nullptr && element->kind == ELEMENT_ARRAY ? element : nullptr;
}

int count_children(const ConfigElement *element) {
    int count = 0;
    for (const ConfigElement *child = element->first_child; child != nullptr;
         child = child->next_sibling) {
        ++count;
    }
    return count;
}

// A null or empty key names the root.
const ConfigElement *find_or_root(const Config *config, const char *key) {
    return key == nullptr || *key == '\0' ? config->root : find_key(config->root, key, true);
}

int cast_to_int(const char *key, const char *text, int *value) {
    char *end;
    const long converted = std::strtol(text, &end, 0);
    *value = static_cast<int>(converted);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "Error: key \"%s\" (\"%s\") did not cast properly to int\n", key,
                     text);
        return -1;
    }
    return 0;
}

int cast_to_boolean(const char *key, const char *text, int *value) {
    // Digits compare the same with or without case, so "1" and "0" match
    // only exactly.
    static constexpr struct {
        const char *word;
        int value;
    } kWords[] = {{"y", 1}, {"yes", 1}, {"true", 1}, {"1", 1},
                  {"n", 0}, {"no", 0},  {"false", 0}, {"0", 0}};
    for (const auto &entry : kWords) {
        if (strcasecmp(text, entry.word) == 0) {
            *value = entry.value;
            return 0;
        }
    }
    std::fprintf(stderr, "Error: key \"%s\" (\"%s\") did not cast properly to boolean\n", key,
                 text);
    return -1;
}

int cast_to_double(const char *key, const char *text, double *value) {
    char *end;
    *value = std::strtod(text, &end);
    if (end == text || *end != '\0') {
        std::fprintf(stderr, "Error: key \"%s\" (\"%s\") did not cast properly to double\n", key,
                     text);
        return -1;
    }
    return 0;
}

int cast_to_str(const char *, const char *text, const char **value) {
    *value = text;
    return 0;
}

template <typename T>
using Cast = int (*)(const char *key, const char *text, T *value);

template <typename T, Cast<T> cast>
int get_scalar(const Config *config, const char *key, T *value) {
    const ConfigElement *element = find_values(config, key);
    if (element == nullptr || element->num_values == 0) return -1;
    return cast(key, element->values[0], value);
}

template <typename T, Cast<T> cast>
T get_or_default(const Config *config, const char *key, T fallback) {
    T value;
    return get_scalar<T, cast>(config, key, &value) == 0 ? value : fallback;
}

// `cast_name` names the type in the cast-error warning, `short_name` in
// the short-read warning.
template <typename T, Cast<T> cast>
int get_array(const Config *config, const char *key, T *values, int capacity,
              const char *cast_name, const char *short_name) {
    const ConfigElement *element = find_values(config, key);
    if (element == nullptr) return -1;
    int count = 0;
    for (; count < element->num_values && count < capacity; ++count) {
        if (cast(key, element->values[count], &values[count]) != 0) {
            std::fprintf(stderr, "WARNING: Config: cast error parsing %s array %s\n", cast_name,
                         key);
            return -1;
        }
    }
    if (count < capacity) {
        std::fprintf(stderr,
                     "WARNING: Config: only read %d of %d values for %s array\n         %s\n",
                     count, capacity, short_name, key);
    }
    return count;
}

// Abnormal end of a failing query. The message is flushed first, since
// abort() does not flush the streams.
[[noreturn]] void fail_missing(const char *key) {
    std::printf("Missing config key: %s\n", key);
    std::fflush(stdout);
    std::abort();
}

// A new null-terminated list of copies of `count` texts, the i-th given by
// `text_at(i)`; null when memory runs out.
template <typename TextAt>
char **copy_list(size_t count, TextAt text_at) {
    auto **list = static_cast<char **>(std::calloc(count + 1, sizeof(char *)));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        list[i] = copy_text(text_at(i));
        if (list[i] == nullptr) {
            config_str_array_free(list);
            return nullptr;
        }
    }
    return list;
}

enum class Replace { first_value, all_values };

// Stores the prepared `texts` (owned, `count` entries) under `key`,
// creating what is missing of the path. Every allocation is made before the
// tree is touched, so that a failure leaves it unchanged; `texts` is
// consumed in every case.
int store(Config *config, const char *key, char **texts, int32_t count, Replace replace) {
    ConfigElement *element = config->root;
    const char *path = key;
    for (;;) {
        const char *rest;
        ConfigElement *child = find_child(element, path, split_component(path, &rest));
        if (child == nullptr) break;
        const bool through_values = rest != nullptr && child->kind != ELEMENT_CONTAINER;
        const bool names_container = rest == nullptr && child->kind == ELEMENT_CONTAINER;
        if (through_values || names_container) {
            free_texts(texts, count);
            return -1;
        }
        if (rest == nullptr) {
            if (replace == Replace::first_value && child->num_values > 0) {
                release_text(child->values[0]);
                child->values[0] = texts[0];
                std::free(texts);
            } else {
                release_values(child);
                child->values = texts;
                child->num_values = child->values_capacity = count;
            }
            return 1;
        }
        element = child;
        path = rest;
    }
    // The missing part of the path: a chain of new containers ending in the
    // value element, attached to the tree only once it is complete.
    ConfigElement *top = nullptr;
    ConfigElement *last = nullptr;
    while (path != nullptr) {
        const char *rest;
        ConfigElement *created = new_element(path, split_component(path, &rest));
        if (created == nullptr) {
            free_element(top);
            free_texts(texts, count);
            return -1;
        }
        if (last != nullptr) {
            add_child(last, created);
        } else {
            top = created;
        }
        last = created;
        path = rest;
    }
    last->kind = ELEMENT_ARRAY;
    last->values = texts;
    last->num_values = last->values_capacity = count;
    add_child(element, top);
    return 1;
}

template <typename T>
using Format = const char *(*)(T value, char *buffer);

const char *format_int(int value, char *buffer) {
    std::snprintf(buffer, kFormattedBytes, "%d", value);
    return buffer;
}

const char *format_boolean(int value, char *) { return value != 0 ? "true" : "false"; }

const char *format_double(double value, char *buffer) {
    std::snprintf(buffer, kFormattedBytes, "%f", value);
    return buffer;
}

const char *format_str(const char *value, char *) { return value; }

// Formatted copies of `count` values in `*texts` (null for none); false
// when memory runs out.
template <typename T, Format<T> format>
bool format_values(const T *values, int count, char ***texts) {
    *texts = nullptr;
    if (count == 0) return true;
    auto **copies = static_cast<char **>(std::malloc(static_cast<size_t>(count) * sizeof(char *)));
    if (copies == nullptr) return false;
    for (int i = 0; i < count; ++i) {
        char buffer[kFormattedBytes];
        copies[i] = new_text(format(values[i], buffer));
        if (copies[i] == nullptr) {
            free_texts(copies, i);
            return false;
        }
    }
    *texts = copies;
    return true;
}

template <typename T, Format<T> format>
int set_scalar(Config *config, const char *key, T value) {
    char **texts;
    if (!format_values<T, format>(&value, 1, &texts)) return -1;
    return store(config, key, texts, 1, Replace::first_value);
}

template <typename T, Format<T> format>
int set_array(Config *config, const char *key, const T *values, int count) {
    char **texts;
    if (count < 0 || !format_values<T, format>(values, count, &texts)) return -1;
    return store(config, key, texts, count, Replace::all_values);
}

void print_array(const ConfigElement *element, int indent) {
    std::printf("%*s%s = [", indent, "", element->name);
    for (int32_t i = 0; i < element->num_values; ++i) std::printf("\"%s\", ", element->values[i]);
    std::fputs("];\n", stdout);
}

// Prints the children of `top` at `indent` and everything below them,
// walking the tree in a loop so that any depth prints in constant stack.
// An element of unknown kind ends the output of its container, closing line
// included; -1 when that container is `top`.
int print_container(const ConfigElement *top, int indent) {
    const ConfigElement *container = top;
    const ConfigElement *element = top->first_child;
    for (;;) {
        bool closing_line = true;
        if (element != nullptr) {
            if (element->kind == ELEMENT_CONTAINER) {
                std::printf("%*s%s {\n", indent, "", element->name);
                container = element;
                element = element->first_child;
                indent += kIndentStep;
                continue;
            }
            if (element->kind == ELEMENT_ARRAY) {
                print_array(element, indent);
                element = element->next_sibling;
                continue;
            }
            std::fprintf(stderr, "Error: unknown child (%d)\n", static_cast<int>(element->kind));
            if (container == top) return -1;
            closing_line = false;
        } else if (container == top) {
            return 0;
        }
        indent -= kIndentStep;
        if (closing_line) std::printf("%*s}\n", indent, "");
        element = container->next_sibling;
        container = container->parent;
    }
}

}  // namespace

int get_token(_Parser *parser, ConfigToken *kind, char *text, int size) {
    if (size < 4) {
        std::fputs("Error: not enough space to store token\n", stderr);
        return -1;
    }
    *kind = TOKEN_NONE;
    int c;
    do {
        c = get_ch_file(parser);
    } while (c == ' ');
    if (c < 0) return -1;
    if (c == 0) {
        *kind = TOKEN_END_OF_FILE;
        std::strcpy(text, "EOF");
        return 0;
    }
    const ConfigToken punctuation = punctuation_token(c);
    if (punctuation != TOKEN_NONE) {
        *kind = punctuation;
        text[0] = static_cast<char>(c);
        text[1] = '\0';
        return 0;
    }
    if (c == '"') {
        *kind = TOKEN_STRING;
        return get_delimited(parser, '"', true, text, size);
    }
    if (c == '(') {
        *kind = TOKEN_PAREN_GROUP;
        return get_delimited(parser, ')', false, text, size);
    }
    if (is_word_char(c)) {
        *kind = TOKEN_WORD;
        return get_word(parser, c, text, size);
    }
    print_msg(parser, "Error: Unexpected character \"%c\"\n", c);
    return -1;
}

Config *config_parse_file(FILE *file, const char *name) {
    _Parser parser{};
    parser.file_name = name;
    parser.file = file;
    ConfigElement *root = new_element(nullptr, 0);
    if (root == nullptr) return nullptr;
    auto *config = static_cast<Config *>(std::malloc(sizeof(Config)));
    if (config == nullptr || parse_container(&parser, root) != 0) {
        std::free(config);
        free_element(root);
        free_text_blocks(parser.texts);
        return nullptr;
    }
    config->root = root;
    config->texts = parser.texts;
    return config;
}

Config *config_parse_default(void) {
    char path[kDefaultPathBytes];
    FILE *file = config_get_default_src(path, sizeof path) == 0 ? std::fopen(path, "r") : nullptr;
    if (file == nullptr) {
        std::fprintf(stderr, "Error: failed to open %s\n", default_path());
        std::fprintf(stderr,
                     "ERROR (%s:%d):  Unable to load config file.\n"
                     "    If this is a clean svn checkout, then you must create a\n"
                     "    symbolic link to master.cfg from the actual config file used.\n"
                     "    e.g.\n\n"
                     "   $ cd qrv/software/trunk/config\n"
                     "   $ ln -s wz4.cfg master.cfg\n\n",
                     __FILE__, __LINE__);
        return nullptr;
    }
    Config *config = config_parse_file(file, path);
    std::fclose(file);
    return config;
}

int config_get_default_src(char *buffer, uint32_t length) {
    const char *path = default_path();
    const size_t path_length = std::strlen(path);
    if (path_length >= length) return -1;
    std::memcpy(buffer, path, path_length + 1);
    return 0;
}

Config *config_alloc(void) {
    ConfigElement *root = new_element(nullptr, 0);
    auto *config = static_cast<Config *>(std::malloc(sizeof(Config)));
    if (root == nullptr || config == nullptr) {
        std::free(root);
        std::free(config);
        return nullptr;
    }
    config->root = root;
    config->texts = nullptr;
    return config;
}

void config_free(Config *config) {
    if (config == nullptr) return;
    free_element(config->root);
    free_text_blocks(config->texts);
    std::free(config);
}

int config_has_key(const Config *config, const char *key) {
    return find_key(config->root, key, true) != nullptr ? 1 : 0;
}

int config_get_num_subkeys(const Config *config, const char *key) {
    const ConfigElement *element = find_or_root(config, key);
    return element != nullptr ? count_children(element) : -1;
}

char **config_get_subkeys(const Config *config, const char *key) {
    const ConfigElement *element = find_or_root(config, key);
    if (element == nullptr) return nullptr;
    const ConfigElement *child = element->first_child;
    return copy_list(static_cast<size_t>(count_children(element)), [&child](size_t) {
        const char *name = child->name;
        child = child->next_sibling;
        return name;
    });
}

int config_get_int(const Config *config, const char *key, int *value) {
    return get_scalar<int, cast_to_int>(config, key, value);
}

int config_get_boolean(const Config *config, const char *key, int *value) {
    return get_scalar<int, cast_to_boolean>(config, key, value);
}

int config_get_double(const Config *config, const char *key, double *value) {
    return get_scalar<double, cast_to_double>(config, key, value);
}

int config_get_str(const Config *config, const char *key, const char **value) {
    return get_scalar<const char *, cast_to_str>(config, key, value);
}

double config_get_double_or_fail(const Config *config, const char *key) {
    double value;
    if (config_get_double(config, key, &value) != 0) fail_missing(key);
    return value;
}

const char *config_get_str_or_fail(const Config *config, const char *key) {
    const char *value;
    if (config_get_str(config, key, &value) != 0) fail_missing(key);
    return value;
}

int config_get_int_or_default(const Config *config, const char *key, int fallback) {
    return get_or_default<int, cast_to_int>(config, key, fallback);
}

int config_get_boolean_or_default(const Config *config, const char *key, int fallback) {
    return get_or_default<int, cast_to_boolean>(config, key, fallback);
}

double config_get_double_or_default(const Config *config, const char *key, double fallback) {
    return get_or_default<double, cast_to_double>(config, key, fallback);
}

const char *config_get_str_or_default(const Config *config, const char *key,
                                      const char *fallback) {
    return get_or_default<const char *, cast_to_str>(config, key, fallback);
}

int config_get_int_array(const Config *config, const char *key, int *values, int capacity) {
    return get_array<int, cast_to_int>(config, key, values, capacity, "int", "integer");
}

int config_get_boolean_array(const Config *config, const char *key, int *values, int capacity) {
    return get_array<int, cast_to_boolean>(config, key, values, capacity, "boolean", "boolean");
}

int config_get_double_array(const Config *config, const char *key, double *values,
                            int capacity) {
    return get_array<double, cast_to_double>(config, key, values, capacity, "double", "double");
}

int config_get_str_array(const Config *config, const char *key, const char **values,
                         int capacity) {
    return get_array<const char *, cast_to_str>(config, key, values, capacity, "string",
                                                "string");
}

int config_get_array_len(const Config *config, const char *key) {
    const ConfigElement *element = find_values(config, key);
    return element != nullptr ? element->num_values : -1;
}

char **config_get_str_array_alloc(const Config *config, const char *key) {
    const ConfigElement *element = find_values(config, key);
    if (element == nullptr) return nullptr;
    return copy_list(static_cast<size_t>(element->num_values),
                     [element](size_t i) { return element->values[i]; });
}

void config_str_array_free(char **list) {
    if (list == nullptr) return;
    for (char **entry = list; *entry != nullptr; ++entry) std::free(*entry);
    std::free(list);
}

int config_set_int(Config *config, const char *key, int value) {
    return set_scalar<int, format_int>(config, key, value);
}

int config_set_boolean(Config *config, const char *key, int value) {
    return set_scalar<int, format_boolean>(config, key, value);
}

int config_set_double(Config *config, const char *key, double value) {
    return set_scalar<double, format_double>(config, key, value);
}

int config_set_str(Config *config, const char *key, const char *value) {
    return set_scalar<const char *, format_str>(config, key, value);
}

int config_set_int_array(Config *config, const char *key, const int *values, int count) {
    return set_array<int, format_int>(config, key, values, count);
}

int config_set_boolean_array(Config *config, const char *key, const int *values, int count) {
    return set_array<int, format_boolean>(config, key, values, count);
}

int config_set_double_array(Config *config, const char *key, const double *values, int count) {
    return set_array<double, format_double>(config, key, values, count);
}

int config_set_str_array(Config *config, const char *key, const char *const *values, int count) {
    return set_array<const char *, format_str>(config, key, values, count);
}

int config_print(const Config *config) { return print_container(config->root, 0); }
