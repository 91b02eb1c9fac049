/*
 * Supplies the application's credential store in one of two ways, chosen at build time. With
 * VELMORA_KEYCHAIN_MODULE defined, a wrapper loads the real store from a shared library at first
 * use and forwards calls to it; otherwise the keychain store is created directly.
 */
#include "gui/credential_store.h"

#if defined(VELMORA_KEYCHAIN_MODULE)
#include <QCoreApplication>
#include <QLibrary>
#include <QTimer>
#endif

#include <memory>
#include <utility>

namespace velmora::gui {

#if defined(VELMORA_KEYCHAIN_MODULE)

namespace {

using MakeStore = CredentialStore* (*)();

// The platform's store from the keychain module in the package's private library folder, loaded
// at the first read or write.
class ModuleCredentialStore : public CredentialStore {
public:
    std::optional<QString> read_token() override { return store().read_token(); }

    void start_read(QObject* context, std::function<void(TokenReadOutcome)> done) override {
        CredentialStore* loaded = nullptr;
        try {
            // Only the loading is inside the try block, so an exception from the loaded store's
            // own start_read() is not caught here. `done` is moved from only on the path that
            // returns, so it is still intact for the call below.
            loaded = &store();
        } catch (const CredentialStoreError& e) {
            // Reported as any failed read: later, on the caller's event loop.
            QTimer::singleShot(0, context, [done = std::move(done), error = std::string(e.what())] {
                done({std::nullopt, error});
            });
            return;
        }
        loaded->start_read(context, std::move(done));
    }

    void write_token(const QString& token) override { store().write_token(token); }

private:
    CredentialStore& store();

    std::unique_ptr<CredentialStore> store_;
};

// Returns the cached store or loads it. A failure throws and caches nothing, so the next call
// tries again.
CredentialStore& ModuleCredentialStore::store() {
    if (store_) return *store_;
    QLibrary module(QCoreApplication::applicationDirPath() + "/" VELMORA_PRIVATE_LIBRARY_DIR
                                                             "/" VELMORA_KEYCHAIN_MODULE);
    // resolve() loads the library if needed and gives null when either the library or the symbol
    // is not found. QLibrary's destructor does not unload it, so the store's code stays available
    // after `module` is gone.
    auto make = reinterpret_cast<MakeStore>(module.resolve("velmora_make_keychain_store"));
    if (!make) {
        throw CredentialStoreError("The credential store cannot be used: " +
                                   module.errorString().toStdString());
    }
    store_.reset(make());
    return *store_;
}

}  // namespace

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<ModuleCredentialStore>();
}

#else

std::unique_ptr<CredentialStore> platform_credential_store() {
    return std::make_unique<KeychainCredentialStore>();
}

#endif

}  // namespace velmora::gui
