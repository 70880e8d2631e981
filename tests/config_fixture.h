// Helpers shared by the configuration tests: parsing from a text, a compact
// rendering of a tree, captured output and scoped environment changes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"
#include "config_internal.h"

namespace ostrel::test {

struct ConfigDeleter {
    void operator()(Config *config) const { config_free(config); }
};
using ConfigPtr = std::unique_ptr<Config, ConfigDeleter>;

// Standard output and error written while `run` ran.
struct Output {
    std::string out;
    std::string err;
};

template <typename Run>
Output capture(Run &&run) {
    std::fflush(stdout);
    std::fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run();
    std::fflush(stdout);
    std::fflush(stderr);
    Output output;
    output.out = testing::internal::GetCapturedStdout();
    output.err = testing::internal::GetCapturedStderr();
    return output;
}

// A stream holding `text`, positioned at its start.
inline FILE *stream_of(std::string_view text) {
    FILE *file = std::tmpfile();
    if (file == nullptr) return nullptr;
    std::fwrite(text.data(), 1, text.size(), file);
    std::rewind(file);
    return file;
}

// Parses `text` under the name `name`; what the parser printed on stderr
// goes to `*errors` when given.
inline ConfigPtr parse_text(std::string_view text, std::string *errors = nullptr,
                            const char *name = "cfg/t.cfg") {
    FILE *file = stream_of(text);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return nullptr;
    Config *config = nullptr;
    const Output output = capture([&] { config = config_parse_file(file, name); });
    std::fclose(file);
    if (errors != nullptr) {
        *errors = output.err;
    } else {
        EXPECT_EQ(output.err, "");
    }
    EXPECT_EQ(output.out, "");
    return ConfigPtr(config);
}

// Parses a text that must parse without a message.
inline ConfigPtr parsed(const std::string &text) {
    ConfigPtr config = parse_text(text);
    EXPECT_NE(config, nullptr) << text;
    return config;
}

// The children of `element`, space separated: `name{children}` for a
// container, `name["v1","v2"]` for values. Checks the links on the way.
inline std::string dump(const ConfigElement *element) {
    std::string text;
    const ConfigElement *last = nullptr;
    for (const ConfigElement *child = element->first_child; child != nullptr;
         child = child->next_sibling) {
        EXPECT_EQ(child->parent, element) << child->name;
        if (!text.empty()) text += ' ';
        text += child->name;
        if (child->kind == ELEMENT_CONTAINER) {
            EXPECT_EQ(child->num_values, 0);
            text += '{' + dump(child) + '}';
        } else {
            EXPECT_EQ(child->first_child, nullptr);
            text += '[';
            for (int32_t i = 0; i < child->num_values; ++i) {
                text += (i > 0 ? ",\"" : "\"") + std::string(child->values[i]) + '"';
            }
            text += ']';
        }
        last = child;
    }
    EXPECT_EQ(element->last_child, last);
    return text;
}

inline std::string dump(const Config *config) {
    EXPECT_EQ(config->root->parent, nullptr);
    EXPECT_EQ(config->root->name, nullptr);
    return dump(config->root);
}

// Sets (a value) or unsets (nullopt) an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    void apply(const std::optional<std::string> &value) const {
        if (value) {
            setenv(name_, value->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    const char *name_;
    std::optional<std::string> old_;
};

}  // namespace ostrel::test
