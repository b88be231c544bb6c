#include "records/mods/package.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/text.hpp"
#include "platform/zip.hpp"

namespace qelm::mods {
namespace {

constexpr std::string_view metadata_name = "qelm.mod.json";
constexpr std::string_view list_name = "META-INF/qelm.sha256";
// A metadata document is a few hundred bytes; anything near this is a hostile package,
// refused before it is decompressed further or parsed.
constexpr std::uint64_t max_metadata_bytes = 1ull << 20;

AppError read_error(const zip::ReadError& e) {
    if (e.kind == zip::ReadError::Kind::too_large) return AppError::from_zip(e.message);
    return AppError::io(e.message);
}

// Reads one entry whole as UTF-8 text, with the package's errors; a longer one is not a
// valid package.
Status read_text_entry(zip::Archive::Entry& entry, std::string& out, std::uint64_t max_bytes) {
    auto r = entry.read_all(out, max_bytes);
    if (!r) return fail(read_error(r.error()));
    if (!text::is_valid_utf8(out)) return fail(AppError::io("stream did not contain valid UTF-8"));
    return {};
}

// The SHA-256 of an entry's content, digested as it is decompressed: a large entry is
// never held in memory.
Result<std::string> entry_digest(zip::Archive::Entry& entry) {
    crypto::Hasher hasher(crypto::Digest::sha256);
    auto r = entry.read_each([&](std::string_view piece) { hasher.update(piece); }, max_entry_bytes);
    if (!r) return fail(read_error(r.error()));
    return hasher.hex();
}

std::string slashes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// path -> lower-case digest; the last line of a path wins.
Result<std::map<std::string, std::string>> parse_list(std::string_view list) {
    std::map<std::string, std::string> out;
    while (!list.empty()) {
        auto nl = list.find('\n');
        std::string_view line = list.substr(0, nl);
        list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
        if (text::trim(line).empty()) continue;
        auto sep = line.find("  ");
        if (sep == std::string_view::npos) return fail(AppError::integrity("malformed META-INF/qelm.sha256"));
        std::string digest = text::ascii_lower(text::trim(line.substr(0, sep)));
        out.insert_or_assign(slashes(text::trim(line.substr(sep + 2))), std::move(digest));
    }
    return out;
}

}  // namespace

bool is_valid_mod_id(std::string_view id) {
    if (id.size() < 2 || id.size() > 64) return false;
    if (id[0] < 'a' || id[0] > 'z') return false;
    for (char c : id.substr(1)) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<ModMetadata> read_package(std::string_view package) {
    auto archive = zip::Archive::open(package);
    if (!archive) return fail(AppError::from_zip(archive.error()));

    std::string content;
    auto not_a_mod = [] { return AppError::invalid("This file is not a Qelm mod (no qelm.mod.json at its root)"); };
    auto meta_index = archive->locate(metadata_name);
    if (!meta_index) return fail(not_a_mod());
    auto meta_entry = archive->open_entry(*meta_index);
    if (!meta_entry) return fail(not_a_mod());
    TRY(read_text_entry(*meta_entry, content, max_metadata_bytes));

    json::Decoded<ModMetadata> decoded = json::decode_text<ModMetadata>(content);
    if (!decoded) return fail(AppError::invalid(fmt::format("qelm.mod.json is invalid: {}", decoded.error())));
    ModMetadata meta = std::move(*decoded);
    if (!is_valid_mod_id(meta.id)) return fail(AppError::invalid(fmt::format("Invalid mod id `{}`", meta.id)));
    if (text::trim(meta.version).empty()) return fail(AppError::invalid("qelm.mod.json has no version"));

    auto list_index = archive->locate(list_name);
    if (!list_index) return meta;
    auto list_entry = archive->open_entry(*list_index);
    if (!list_entry) return meta;
    TRY(read_text_entry(*list_entry, content, max_entry_bytes));
    auto listed = TRY(parse_list(content));

    for (std::size_t i = 0; i < archive->size(); ++i) {
        auto entry = archive->open_entry(i);
        if (!entry) return fail(AppError::from_zip(entry.error()));
        std::string stored = archive->name(i);
        if (stored.ends_with('/') || stored.ends_with('\\')) continue;
        std::string name = slashes(stored);
        if (name == list_name) continue;
        auto it = listed.find(name);
        if (it == listed.end())
            return fail(AppError::integrity(fmt::format("entry `{}` is not listed in META-INF/qelm.sha256", name)));
        std::string digest = std::move(it->second);
        listed.erase(it);
        if (TRY(entry_digest(*entry)) != digest)
            return fail(AppError::integrity(
                fmt::format("entry `{}` does not match its SHA-256 - the package was modified after it was packed",
                            name)));
    }
    if (!listed.empty())
        return fail(
            AppError::integrity(fmt::format("listed entry `{}` is missing from the package", listed.begin()->first)));
    return meta;
}

Result<std::string> pack_package(const std::vector<PackageFile>& files) {
    zip::Writer w;
    std::string list;
    for (const auto& f : files) {
        list += fmt::format("{}  {}\n", crypto::sha256_hex(f.content), f.name);
        w.add(f.name, f.content);
    }
    w.add(std::string(list_name), std::move(list));
    auto bytes = w.finish();
    if (!bytes) return fail(AppError::internal(fmt::format("could not pack the package: {}", bytes.error())));
    return std::move(*bytes);
}

}  // namespace qelm::mods
