// The configuration tree and the parser state, reachable by the tests.
#ifndef OSTREL_CONFIG_INTERNAL_H
#define OSTREL_CONFIG_INTERNAL_H

#include <cstdint>
#include <cstdio>

#include "config.h"

enum ConfigElementKind : int32_t {
    ELEMENT_CONTAINER = 0,  // holds named children
    ELEMENT_ARRAY = 1,      // holds values
};

typedef struct _ConfigElement ConfigElement;
struct _ConfigElement {
    ConfigElementKind kind;
    ConfigElement *parent;        // null for the root
    char *name;                   // owned; null for the root
    ConfigElement *next_sibling;  // in the order the children were added
    ConfigElement *first_child;   // owns the chain of children
    int32_t num_values;
    char **values;                // owned texts; null when there is none
    // Appending a child or a value must not walk or copy the whole list,
    // so the last child and the room in `values` are kept as well.
    ConfigElement *last_child;
    int32_t values_capacity;
};

struct _Config {
    ConfigElement *root;  // an unnamed container without a parent, owned
};

enum ConfigToken {
    TOKEN_NONE,
    TOKEN_WORD,
    TOKEN_OPEN_BRACE,
    TOKEN_CLOSE_BRACE,
    TOKEN_OPEN_BRACKET,
    TOKEN_CLOSE_BRACKET,
    TOKEN_COMMA,
    TOKEN_EQUALS,
    TOKEN_STRING,
    TOKEN_SEMICOLON,
    TOKEN_PAREN_GROUP,
    TOKEN_END_OF_FILE,
};

// The state of one parse.
struct _Parser {
    // Next character: a byte, ' ' for any white space, 0 at the end of the
    // input, or -1 after an error it has reported.
    int (*read_char)(_Parser *parser);
    int pushed_back;        // 0 when none
    const char *file_name;  // borrowed, for messages only
    FILE *file;             // borrowed
    int line;               // line feeds read so far
    int in_comment;
};

// The character source over `parser->file` (comments skipped, white space
// mapped to ' ', non-printable bytes reported on stderr).
int get_ch_file(_Parser *parser);

// Reads one token into `text` (`size` bytes, at least 4) and its kind into
// `*kind`. Returns 0, or -1 after printing the error on stderr.
int get_token(_Parser *parser, ConfigToken *kind, char *text, int size);

#endif
