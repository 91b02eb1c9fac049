#include "gui/credential_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

namespace velmora::gui {

namespace {

// Runs a keychain job to its end, processing events meanwhile; false on time-out.
bool run_job(QKeychain::Job& job, std::chrono::milliseconds timeout) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job.start();
    if (!finished) loop.exec();
    return finished;
}

[[noreturn]] void fail(const char* what, const QKeychain::Job& job) {
    throw CredentialStoreError(std::string(what) + ": " + job.errorString().toStdString());
}

}  // namespace

std::optional<QString> KeychainCredentialStore::read_token() {
    QKeychain::ReadPasswordJob job(SERVICE);
    job.setKey(KEY);
    if (!run_job(job, timeout_)) throw CredentialStoreError("The credential store did not answer");
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError) fail("Unable to read the access token", job);
    return job.textData();
}

void KeychainCredentialStore::write_token(const QString& token) {
    if (token.isEmpty()) {
        QKeychain::DeletePasswordJob job(SERVICE);
        job.setKey(KEY);
        if (!run_job(job, timeout_)) {
            throw CredentialStoreError("The credential store did not answer");
        }
        if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound) {
            fail("Unable to remove the access token", job);
        }
        return;
    }
    QKeychain::WritePasswordJob job(SERVICE);
    job.setKey(KEY);
    job.setTextData(token);
    if (!run_job(job, timeout_)) throw CredentialStoreError("The credential store did not answer");
    if (job.error() != QKeychain::NoError) fail("Unable to store the access token", job);
}

}  // namespace velmora::gui
