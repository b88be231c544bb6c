#pragma once
// The login keyring of the private bus's gnome-keyring (tests/support/with-secret-service.sh)
// made locked, where no prompt can unlock it again: there is no display to show one.
#include <sys/types.h>

namespace qelm::test {

// Locks it over the bus, as a screen lock would; the store keeps what it already knew of
// its items. True when it is locked.
bool lock_login_keyring();

// A fresh gnome-keyring in place of the running one, as after a log-in that did not unlock
// the keyring: it is locked and was never unlocked since the store started. Ended with the
// object (the wrapper's own store has gone).
class RestartedStore {
public:
    RestartedStore();
    ~RestartedStore();
    RestartedStore(const RestartedStore&) = delete;
    RestartedStore& operator=(const RestartedStore&) = delete;

    // It answers on the bus in place of the old one.
    bool serving() const { return serving_; }

private:
    pid_t pid_ = -1;
    bool serving_ = false;
};

}  // namespace qelm::test
