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
    char *name;                   // stored after the element; null for the root
    ConfigElement *next_sibling;  // in the order the children were added
    ConfigElement *first_child;   // owns the chain of children
    int32_t num_values;
    // Room in `values`: appending a value must not copy the array each time.
    int32_t values_capacity;
    // Null when there is none; else `&single_value` or an owned array. A
    // text is owned by the element, or lives in the tree's text blocks.
    char **values;
    // Appending a child must not walk the whole list.
    ConfigElement *last_child;
    // The array of an element of one value, which most elements are.
    char *single_value;
};

// Parsed value texts are carved out of large blocks owned by the tree
// rather than taking an allocation each: most values are a few bytes, and
// an allocation apiece dominated the parse time. The text follows this
// header.
typedef struct _ConfigTextBlock ConfigTextBlock;
struct _ConfigTextBlock {
    ConfigTextBlock *next;
    size_t used;
    size_t size;
};

struct _Config {
    ConfigElement *root;      // an unnamed container without a parent, owned
    ConfigTextBlock *texts;   // the blocks holding the parsed values, owned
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
    ConfigTextBlock *texts; // the values parsed so far, owned
    int pushed_back;        // 0 when none
    const char *file_name;  // borrowed, for messages only
    FILE *file;             // borrowed
    int line;               // line feeds read so far
    int in_comment;
};

// Reads one token into `text` (`size` bytes, at least 4) and its kind into
// `*kind`. Returns 0, or -1 after printing the error on stderr.
int get_token(_Parser *parser, ConfigToken *kind, char *text, int size);

#endif
