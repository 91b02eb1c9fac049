// The keychain module's one entry: a new store of the platform, owned by the caller.
#include "gui/credential_store.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT velmora::gui::CredentialStore* velmora_make_keychain_store();

velmora::gui::CredentialStore* velmora_make_keychain_store() {
    return new velmora::gui::KeychainCredentialStore();
}
