#include "selection.h"

#include "failure.h"

namespace ostrel {
namespace {

std::regex compile(const std::string &expression) {
    try {
        return std::regex(expression, std::regex::ECMAScript | std::regex::optimize);
    } catch (const std::regex_error &e) {
        throw Failure("bad channel expression '" + expression + "': " + e.what(), kExitUsage);
    }
}

}  // namespace

void ChannelFilter::include(const std::string &expression) {
    includes_.push_back(compile(expression));
    known_.clear();
}

void ChannelFilter::exclude(const std::string &expression) {
    excludes_.push_back(compile(expression));
    known_.clear();
}

bool ChannelFilter::matches(std::string_view channel) {
    if (empty()) return true;
    const std::string name(channel);
    const auto known = known_.find(name);
    if (known != known_.end()) return known->second;
    bool selected = includes_.empty();
    for (const std::regex &re : includes_)
        if (std::regex_search(name, re)) selected = true;
    for (const std::regex &re : excludes_)
        if (std::regex_search(name, re)) selected = false;
    known_.emplace(name, selected);
    return selected;
}

}  // namespace ostrel
