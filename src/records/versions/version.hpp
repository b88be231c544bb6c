#pragma once
// The launcher's one notion of which version is newer, the requirement language built on
// it, and a sort that stays correct for it. The updater, the profiles and the mods all
// compare versions this way, so it sits below all three.
//
// The order: numeric parts by value, then a release above its pre-releases, then the
// pre-release identifiers one by one; a text that does not parse compares byte by byte.
// Mixing parsed and unparsed texts can make the order cyclic, so sorting with it must
// never rely on a strict weak order: use sort_by_version / stable_merge_sort below.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json_fwd.hpp"

namespace qelm::versions {

struct ParsedVersion {
    std::vector<std::uint64_t> numbers;  // at least one when valid, empty when not
    std::string text;                    // the trimmed input, build part included
    std::optional<std::string> pre;      // after the first "-"; may be empty
    bool valid = false;
};

ParsedVersion parse_version(std::string_view text);
// less: a is older than b.
std::strong_ordering compare_versions(const ParsedVersion& a, const ParsedVersion& b);
// Parses both texts and compares them.
std::strong_ordering compare_version_texts(std::string_view a, std::string_view b);

// A requirement is a JSON value: null (any version), a string of comparators that must
// all hold, or an array of such strings of which one must hold; anything else never holds.
bool requirement_matches(const json::Value& requirement, const ParsedVersion& version);
bool comparators_match(std::string_view requirement, const ParsedVersion& version);
bool version_matches(const json::Value& requirement, std::string_view version);
// The requirement as text for messages.
std::string describe_requirement(const json::Value& requirement);

// A stable merge sort. Whatever `less` answers, it finishes, stays in bounds and keeps
// every element exactly once; for a strict weak order it is an ordinary stable sort.
template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, Less less) {
    const std::size_t n = items.size();
    if (n < 2) return;
    std::vector<T> buf;
    buf.reserve(n);
    for (std::size_t width = 1; width < n; width *= 2) {
        buf.clear();
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            std::size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
            std::size_t i = lo, j = mid;
            while (i < mid && j < hi) {
                // Take from the right only when it is strictly before the left: stability.
                if (less(items[j], items[i])) buf.push_back(std::move(items[j++]));
                else buf.push_back(std::move(items[i++]));
            }
            while (i < mid) buf.push_back(std::move(items[i++]));
            while (j < hi) buf.push_back(std::move(items[j++]));
        }
        for (std::size_t k = 0; k < n; ++k) items[k] = std::move(buf[k]);
    }
}

// Sorts items by the version text that `key` gives for each, oldest first or newest
// first; equal versions keep their order. Each text is parsed once.
template <class T, class Key>
void sort_by_version(std::vector<T>& items, Key key, bool newest_first = false) {
    std::vector<std::pair<ParsedVersion, T>> keyed;
    keyed.reserve(items.size());
    for (auto& it : items) {
        ParsedVersion pv = parse_version(key(it));
        keyed.emplace_back(std::move(pv), std::move(it));
    }
    stable_merge_sort(keyed, [newest_first](const auto& a, const auto& b) {
        auto c = compare_versions(a.first, b.first);
        return newest_first ? c > 0 : c < 0;
    });
    items.clear();
    for (auto& [pv, it] : keyed) items.push_back(std::move(it));
}

}  // namespace qelm::versions
