#pragma once

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

class QObject;

namespace velmora::gui {

// The platform's credential store is missing, locked or refused the request.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The outcome of a read: the stored token (nothing when there is no entry), or why the store
// could not be read.
struct TokenReadOutcome {
    std::optional<QString> token;
    std::optional<std::string> error;
};

// Where the access token is kept between runs.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored token, or nothing when there is no entry. Throws CredentialStoreError.
    virtual std::optional<QString> read_token() = 0;
    // Reads the token without blocking the caller: `done` runs later on the thread of
    // `context`, unless `context` is gone by then. By default a read_token() from the event
    // loop.
    virtual void start_read(QObject* context, std::function<void(TokenReadOutcome)> done);
    // Stores the token; an empty token removes the entry. Throws CredentialStoreError.
    virtual void write_token(const QString& token) = 0;
};

// The per-user credential store of the platform (Secret Service, Keychain, Credential
// Manager), one entry of the service "velmoraAIagent". Never falls back to a plain file.
class KeychainCredentialStore : public CredentialStore {
public:
    static constexpr const char* SERVICE = "velmoraAIagent";
    static constexpr const char* KEY = "access-token";

    explicit KeychainCredentialStore(std::chrono::milliseconds timeout = std::chrono::seconds(10))
        : timeout_(timeout) {}

    std::optional<QString> read_token() override;
    // The store's own asynchronous job: nothing waits for D-Bus meanwhile.
    void start_read(QObject* context, std::function<void(TokenReadOutcome)> done) override;
    void write_token(const QString& token) override;

private:
    std::chrono::milliseconds timeout_;
};

// The store the desktop program uses: the platform's, whose library is loaded at the first
// read or write where the build makes it a module (Linux), linked in elsewhere.
std::unique_ptr<CredentialStore> platform_credential_store();

}  // namespace velmora::gui
