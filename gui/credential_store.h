#pragma once

#include <QString>

#include <chrono>
#include <optional>
#include <stdexcept>

namespace velmora::gui {

// The platform's credential store is missing, locked or refused the request.
class CredentialStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the access token is kept between runs.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored token, or nothing when there is no entry. Throws CredentialStoreError.
    virtual std::optional<QString> read_token() = 0;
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
    void write_token(const QString& token) override;

private:
    std::chrono::milliseconds timeout_;
};

}  // namespace velmora::gui
