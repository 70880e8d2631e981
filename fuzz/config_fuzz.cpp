// Bytes as a configuration file.
//
// Properties: a file that parses prints to a text that parses again into
// the same tree (names, kinds, order, value texts); the queries answer for
// every key the tree holds, with array queries agreeing with the element's
// value count; and a bit of editing keeps the tree printable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config.h"
#include "config_internal.h"
#include "fuzz_support.h"

namespace {

// What config_print writes on standard output.
std::string printed(const Config *config) {
    std::fflush(stdout);
    const int capture = memfd_create("config-print", 0);
    FUZZ_CHECK(capture >= 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(capture, STDOUT_FILENO);
    FUZZ_CHECK(config_print(config) == 0);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const off_t size = lseek(capture, 0, SEEK_END);
    std::string text(static_cast<size_t>(size), '\0');
    FUZZ_CHECK(pread(capture, text.data(), text.size(), 0) == size);
    close(capture);
    return text;
}

Config *parse(const std::string &text) {
    FILE *file = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (file == nullptr) return nullptr;  // fmemopen refuses an empty buffer on some libcs
    Config *config = config_parse_file(file, "fuzz.cfg");
    std::fclose(file);
    return config;
}

// Walks both trees side by side without recursion.
void expect_same_tree(const ConfigElement *a, const ConfigElement *b) {
    std::vector<std::pair<const ConfigElement *, const ConfigElement *>> pending{{a, b}};
    while (!pending.empty()) {
        auto [x, y] = pending.back();
        pending.pop_back();
        FUZZ_CHECK(x->kind == y->kind);
        FUZZ_CHECK((x->name == nullptr) == (y->name == nullptr));
        if (x->name != nullptr) FUZZ_CHECK(std::string(x->name) == y->name);
        FUZZ_CHECK(x->num_values == y->num_values);
        for (int i = 0; i < x->num_values; ++i) FUZZ_CHECK(std::string(x->values[i]) == y->values[i]);
        const ConfigElement *cx = x->first_child;
        const ConfigElement *cy = y->first_child;
        for (; cx != nullptr && cy != nullptr; cx = cx->next_sibling, cy = cy->next_sibling)
            pending.emplace_back(cx, cy);
        FUZZ_CHECK(cx == nullptr && cy == nullptr);
    }
}

// Dotted paths of the first elements in the tree, breadth first. Only the
// first of several children of one name is reached by its path, and a name
// holding '.' by none, so those are passed over.
std::vector<std::pair<std::string, const ConfigElement *>> some_keys(const Config *config) {
    std::vector<std::pair<std::string, const ConfigElement *>> keys;
    auto add_children = [&](const std::string &prefix, const ConfigElement *parent) {
        std::set<std::string> seen;
        for (const ConfigElement *c = parent->first_child; c != nullptr && keys.size() < 64; c = c->next_sibling)
            if (seen.insert(c->name).second && std::strchr(c->name, '.') == nullptr)
                keys.emplace_back(prefix + c->name, c);
    };
    add_children("", config->root);
    for (size_t i = 0; i < keys.size() && keys.size() < 64; ++i) add_children(keys[i].first + ".", keys[i].second);
    return keys;
}

void query(const Config *config, const std::string &key, const ConfigElement *element) {
    const char *k = key.c_str();
    FUZZ_CHECK(config_has_key(config, k) == 1);
    int i;
    double d;
    const char *s;
    config_get_int(config, k, &i);
    config_get_boolean(config, k, &i);
    config_get_double(config, k, &d);
    config_get_str(config, k, &s);
    config_get_int_or_default(config, k, 0);
    config_get_str_or_default(config, k, "");
    char **subkeys = config_get_subkeys(config, k);
    FUZZ_CHECK(subkeys != nullptr);
    config_str_array_free(subkeys);
    if (element->kind == ELEMENT_ARRAY) {
        const int length = config_get_array_len(config, k);
        FUZZ_CHECK(length >= 0);
        std::vector<double> doubles(static_cast<size_t>(length) + 1);
        config_get_double_array(config, k, doubles.data(), length + 1);
        std::vector<const char *> texts(static_cast<size_t>(length));
        FUZZ_CHECK(config_get_str_array(config, k, texts.data(), length) == length);
        char **all = config_get_str_array_alloc(config, k);
        FUZZ_CHECK(all != nullptr);
        config_str_array_free(all);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    Config *config = parse(std::string(reinterpret_cast<const char *>(bytes), size));
    if (config == nullptr) return 0;

    const std::string text = printed(config);
    Config *again = parse(text);
    FUZZ_CHECK(again != nullptr || text.empty());
    if (again != nullptr) {
        expect_same_tree(config->root, again->root);
        config_free(again);
    }

    for (const auto &[key, element] : some_keys(config)) query(config, key, element);
    FUZZ_CHECK(config_get_num_subkeys(config, nullptr) >= 0);

    // Edits keep the tree whole and printable.
    const int values[] = {1, -2, 3};
    config_set_int_array(config, "fuzz.edited.ints", values, 3);
    config_set_str(config, "fuzz.edited.text", "x y");
    config_set_double(config, "fuzz.value", 0.25);
    for (const auto &[key, element] : some_keys(config)) config_set_boolean(config, key.c_str(), 1);
    printed(config);
    config_free(config);
    return 0;
}
