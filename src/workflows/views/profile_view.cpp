#include "workflows/views/profile_view.hpp"

#include <algorithm>

#include "platform/text.hpp"
#include "records/mods/index.hpp"
#include "records/profiles/store.hpp"

namespace qelm::profiles {

std::size_t mod_count(const ProfileStore& store, std::string_view profile_id) {
    // A count never waits for a mod command of this or another process.
    return mods::count_installed(store, profile_id).value_or(0);
}

json::Value to_view(const ProfileStore& store, const Profile& profile) {
    json::Value v = json::to_value(profile);
    v["resolved_game_dir"] = text::decode_lossy(instance_dir(store, profile).native());
    v["mod_count"] = mod_count(store, profile.id);
    return v;
}

Result<json::Written> list_views(const ProfileStore& store) {
    struct Listed {
        Profile order;  // only what the list's order reads
        std::string view;
    };
    std::vector<Listed> listed;
    TRY(visit_profiles(store, [&](Profile p) {
        Listed& l = listed.emplace_back();
        l.order.id = p.id;
        l.order.last_played = p.last_played;
        l.order.created_at = p.created_at;
        json::Value v = to_view(store, p);
        p = Profile{};  // let go of before its text is made, as the view's tree is once written
        l.view = json::write(v);
        json::dismantle(v);
        l.view.shrink_to_fit();  // the writer's spare room would be held for the whole answer
    }));
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return profile_before(a.order, b.order); });
    json::Written out;
    out.pieces.reserve(2 * listed.size() + 1);
    out.pieces.emplace_back("[");
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (i) out.pieces.emplace_back(",");
        out.pieces.push_back(std::move(listed[i].view));
    }
    out.pieces.emplace_back("]");
    return out;
}

}  // namespace qelm::profiles
