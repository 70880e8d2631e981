/* The vehicle's hierarchical configuration.

   A configuration file is a sequence of statements `key = value;`,
   `key = [v1, v2, ...];` and `key { statements }`; '#' starts a comment
   that runs to the end of the line. It is loaded into a tree behind the
   opaque handle Config, queried by dotted key paths ("calibration.velodyne.
   position"), changed in memory and printed back.

   Key paths: the components are child names separated by '.'. The last
   component is inherited: when it is missing where the path leads, it is
   searched in each enclosing container in turn up to the top level. Every
   earlier component must exist exactly where the path says. When several
   children share a name, the first one counts.

   Values are texts; the typed queries convert them on every call. Texts
   returned by the queries are borrowed from the tree: they stay valid until
   config_free, or until a setter replaces that value. Key paths and texts
   passed in must not be null unless a function says otherwise.

   Nothing is locked: a handle may be read from several threads at once as
   long as no setter runs on it. Nothing here recurses on the nesting depth
   or on the number of path components, so both may be arbitrarily large. */
#ifndef OSTREL_CONFIG_H
#define OSTREL_CONFIG_H

#include <stdint.h>
#include <stdio.h>

#include "ostrel_export.h"

OSTREL_BEGIN_C

typedef struct _Config Config;

/* Loading and releasing ------------------------------------------------- */

/* Parses the configuration read from `file`, from its current position to
   its end. `name` is used only in messages (cut after its last '/'); it is
   not kept. The caller keeps and closes the stream. Returns a new handle
   owned by the caller (release with config_free), or null after a syntax
   error, which is printed on stderr as "<name>:<line> <message>", or when
   memory runs out (nothing printed). Nothing of a failed parse stays
   allocated. */
OSTREL_API Config *config_parse_file(FILE *file, const char *name);

/* Parses the default configuration file named by config_get_default_src.
   Returns a new handle owned by the caller, or null when the file cannot be
   opened (two lines "Error: failed to open <path>" and "ERROR (...): Unable
   to load config file. ..." on stderr; also when the path does not fit
   4096 bytes) or parsed (the parser's message). */
OSTREL_API Config *config_parse_default(void);

/* Copies the default configuration path, with its terminator, into `buffer`
   of `length` bytes: the value of the environment variable QRV_CONFIG_PATH
   when it is set (even to the empty text), else "../wz4.cfg", relative to
   the working directory. Returns 0, or -1 with the buffer untouched when
   the path needs more than `length` bytes. Prints nothing. */
OSTREL_API int config_get_default_src(char *buffer, uint32_t length);

/* Returns a new handle with an empty tree, owned by the caller, or null
   when memory runs out. */
OSTREL_API Config *config_alloc(void);

/* Releases the handle and the whole tree; every text borrowed from it
   becomes invalid. A null handle is ignored. */
OSTREL_API void config_free(Config *config);

/* Queries --------------------------------------------------------------- *
   A query fails without a message when the key is missing, names a
   container or holds no values. A value that does not convert prints
   "Error: key \"<key>\" (\"<value>\") did not cast properly to <type>" on
   stderr. Integers accept decimal, 0x hexadecimal and leading-zero octal,
   converted at 64 bits and narrowed to 32; booleans accept y, yes, true,
   n, no, false in any case and exactly 1 or 0; doubles accept what strtod
   accepts. Leading white space is allowed, leftover text is not. A single
   value is read as an array of one; an array is read as a single value
   through its first entry. */

/* Returns 1 when `key` names an element (a value or a container), else 0. */
OSTREL_API int config_has_key(const Config *config, const char *key);

/* Returns the number of children of the container `key` (a null or empty
   key means the top level), 0 for a value element, or -1 when missing. */
OSTREL_API int config_get_num_subkeys(const Config *config, const char *key);

/* Returns a new null-terminated list of copies of the children's names of
   the container `key` (a null or empty key means the top level), in order;
   just the null entry for a value element. Null when the key is missing or
   memory runs out. Release with config_str_array_free. */
OSTREL_API char **config_get_subkeys(const Config *config, const char *key);

/* Converts the first value of `key` into `*value`. Return 0, or -1. On a
   failed conversion the int and double forms have stored the converted
   prefix ("12abc" leaves 12); the boolean form leaves `*value` untouched. */
OSTREL_API int config_get_int(const Config *config, const char *key, int *value);
OSTREL_API int config_get_boolean(const Config *config, const char *key, int *value);
OSTREL_API int config_get_double(const Config *config, const char *key, double *value);

/* Stores the first value's text (borrowed from the tree) in `*value`.
   Returns 0, or -1 with `*value` untouched. */
OSTREL_API int config_get_str(const Config *config, const char *key, const char **value);

/* Return the value of `key`. When it is missing or does not convert, print
   "Missing config key: <key>" on stdout (after the conversion message on
   stderr, if any) and end the process with abort(). */
OSTREL_API double config_get_double_or_fail(const Config *config, const char *key);
OSTREL_API const char *config_get_str_or_fail(const Config *config, const char *key);

/* Return the value of `key`, or `fallback` when it is missing or does not
   convert (the conversion message is still printed). The text form returns
   the tree's text or the `fallback` pointer itself. */
OSTREL_API int config_get_int_or_default(const Config *config, const char *key, int fallback);
OSTREL_API int config_get_boolean_or_default(const Config *config, const char *key, int fallback);
OSTREL_API double config_get_double_or_default(const Config *config, const char *key,
                                               double fallback);
OSTREL_API const char *config_get_str_or_default(const Config *config, const char *key,
                                                 const char *fallback);

/* Convert the values of `key`, in order, into `values`, which has room for
   `capacity` entries; surplus values are ignored. Return the number
   stored, or -1 when the key is missing or a container (no message), or
   after a value that does not convert: then the conversion message and
   "WARNING: Config: cast error parsing <type> array <key>" go to stderr,
   and the entries before it (for int and double also the failing one) have
   been written. When fewer values than `capacity` exist, "WARNING: Config:
   only read <n> of <capacity> values for <type> array" and the key on a
   second line are printed on stderr. A negative capacity reads nothing.
   The text form stores pointers borrowed from the tree. */
OSTREL_API int config_get_int_array(const Config *config, const char *key, int *values,
                                    int capacity);
OSTREL_API int config_get_boolean_array(const Config *config, const char *key, int *values,
                                        int capacity);
OSTREL_API int config_get_double_array(const Config *config, const char *key, double *values,
                                       int capacity);
OSTREL_API int config_get_str_array(const Config *config, const char *key, const char **values,
                                    int capacity);

/* Returns the number of values of `key`, or -1 when missing or a
   container. */
OSTREL_API int config_get_array_len(const Config *config, const char *key);

/* Returns a new null-terminated list of copies of all values of `key`, or
   null when missing, a container, or memory runs out. Release with
   config_str_array_free. */
OSTREL_API char **config_get_str_array_alloc(const Config *config, const char *key);

/* Releases a list from config_get_subkeys or config_get_str_array_alloc:
   every entry up to the null one, then the list. A null list is ignored. */
OSTREL_API void config_str_array_free(char **list);

/* Editing --------------------------------------------------------------- *
   The setters look `key` up without inheritance and create the missing
   containers and the element on the way. They return 1 when the value is
   stored, or -1 with the tree unchanged when the key names a container,
   when the path runs through a value element, or when memory runs out.
   Values are stored as text: "%d" for integers, "true" or "false" for
   booleans (nonzero is true), "%f" for doubles (six decimals, so 1e-7
   becomes 0.000000), texts copied unchanged. The caller keeps its
   arguments. Replacing a value invalidates the text a query returned for
   it. Nothing is printed. */

/* Replace the first value of `key` (a new element gets it as its only
   value); any further values stay. */
OSTREL_API int config_set_int(Config *config, const char *key, int value);
OSTREL_API int config_set_boolean(Config *config, const char *key, int value);
OSTREL_API int config_set_double(Config *config, const char *key, double value);
OSTREL_API int config_set_str(Config *config, const char *key, const char *value);

/* Replace all values of `key` by the `count` given ones, one value per
   entry (zero entries leave it empty). A negative count is refused with
   -1. */
OSTREL_API int config_set_int_array(Config *config, const char *key, const int *values,
                                    int count);
OSTREL_API int config_set_boolean_array(Config *config, const char *key, const int *values,
                                        int count);
OSTREL_API int config_set_double_array(Config *config, const char *key, const double *values,
                                       int count);
OSTREL_API int config_set_str_array(Config *config, const char *key, const char *const *values,
                                    int count);

/* Printing -------------------------------------------------------------- */

/* Prints the tree on stdout in the file format, indented by four blanks a
   level, every value quoted and unescaped: "name {" ... "}" for
   containers, `name = ["v1", "v2", ];` for values. The output parses back
   into the same tree when every value is printable, holds no '#', holds a
   double quote only after a backslash, does not end with a backslash and
   has at most 255 characters. Returns 0, or -1 when an element of unknown
   kind stood at the top level; such an element prints "Error: unknown
   child (<kind>)" on stderr and ends its container's output, closing line
   included. */
OSTREL_API int config_print(const Config *config);

OSTREL_END_C

#endif
